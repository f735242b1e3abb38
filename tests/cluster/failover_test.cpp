/*
 * failover_test.cpp - the server the tool writes to dies in the middle of
 * an upgrade, and another takes over: a plain rerun against the new one
 * ends where an uninterrupted walk ends (the same tables, columns, indexes
 * and rows), on PostgreSQL with streaming replication and on Galera.
 *
 * The point of death is a chosen statement of the walk: the tool talks to
 * the server through a relay (faultproxy.h) that stops right before it
 * (what the tool sent before it has reached the server, the statement and
 * whatever was sent ahead with it have not) or right after it, and passes
 * nothing more either way; the server has a moment to act on what it got,
 * and then dies.
 *
 *   PostgreSQL: every point gets a pair of its own (scripts/clusters.sh
 *   pgpair: a copy of the suite's primary, with a streaming standby); the
 *   primary stops at once, without a checkpoint (immediate shutdown), the
 *   standby is promoted, and the rerun goes to it.
 *   Galera: node 3 is killed (SIGKILL) and the rerun goes through node 2;
 *   node 3 then rejoins (getting what it missed) and must hold the same.
 *
 * A few points run by default.  VLT_FAILOVER_POINTS=N adds N points spread
 * evenly over the statements of a whole walk, on each engine (a PostgreSQL
 * point takes some 5 s, a Galera one some 20 s).  Every test prints its
 * figures: points tried, divergences, seconds.
 */
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "clusters.h"
#include "faultproxy.h"
#include "harness.h"

namespace {

using vc::Env;

const int kFirstVersion = 14;

/* The server has this long to act on the statement before it dies. */
const int kActMs = 300;

/* A point of death: the n-th statement (over the run) whose text holds
   `text` has reached the server (bBefore false: with whatever the tool sent
   with it), or everything before it has and it has not (bBefore true). */
struct DeathPoint
{
   std::string where;   // what the point is, for messages
   std::string text;
   int nth;
   bool bBefore;
   int nHeld;           // the version the server holds once it has run what it got
};

/* An uninterrupted walk from the fixture: its statements (as the database
   library's seam logs them) and its end state. */
struct Walk
{
   std::string out;
   std::vector<std::string> statements;
   std::string state;
};

/* The walk on the engine, made once; MySQL walks with -I (InnoDB, the only
   table type Galera replicates). */
const Walk &ReferenceWalk(vt::Engine e)
{
   static std::map<vt::Engine, Walk> s_walks;
   auto it = s_walks.find(e);
   if (it != s_walks.end())
      return it->second;
   Walk &walk = s_walks[e];
   vt::TestDb db = vt::FixtureDb(e, kFirstVersion);
   std::string logPath = db.dir + "/statements.log";
   vt::RunOptions opt;
   opt.env = { "VLDBMGR_FAULT_LOG=" + logPath };
   vt::RunResult r = vt::Run(db, e == vt::Engine::MySQL ? std::vector<std::string>{ "-I", "upgrade" }
                                                       : std::vector<std::string>{ "upgrade" },
                             opt);
   EXPECT_EQ(r.out.substr(r.out.size() - std::min<size_t>(r.out.size(), 27)), "Database upgrade succeeded\n")
      << "the uninterrupted walk:\n" << r.out;
   walk.out = r.out;
   std::ifstream in(logPath);
   for (std::string line; std::getline(in, line);)
   {
      // number, kind, text
      size_t a = line.find('\t'), b = a == std::string::npos ? a : line.find('\t', a + 1);
      if (b != std::string::npos)
         walk.statements.push_back(line.substr(b + 1));
   }
   walk.state = vc::WalkState(db);
   return walk;
}

/* The n that makes the walk's statement number `at` (from 0) the n-th one
   holding its own text. */
int NthOf(const Walk &walk, size_t at)
{
   int n = 0;
   for (size_t k = 0; k <= at; k++)
      n += walk.statements[k].find(walk.statements[at]) != std::string::npos ? 1 : 0;
   return n;
}

/* The first statement of the walk holding `text` after the first one
   holding `after` (anywhere with `after` empty); its number from 0. */
size_t StatementAfter(const Walk &walk, const std::string &text, const std::string &after)
{
   bool bAfter = after.empty();
   for (size_t k = 0; k < walk.statements.size(); k++)
   {
      if (bAfter && walk.statements[k].find(text) != std::string::npos)
         return k;
      bAfter = bAfter || walk.statements[k].find(after) != std::string::npos;
   }
   ADD_FAILURE() << "no statement holding \"" << text << "\" after \"" << after << "\" in the walk";
   return 0;
}

/* The version a database holds once the walk's statements before number
   `end` have run: that of the last version update that a COMMIT followed. */
int HeldBefore(const Walk &walk, size_t end)
{
   static const std::regex update("^UPDATE config SET var_value='([0-9]+)' WHERE var_name='DBFormatVersion'");
   int nHeld = kFirstVersion, nPending = 0;
   std::smatch m;
   for (size_t k = 0; k < end && k < walk.statements.size(); k++)
      if (std::regex_search(walk.statements[k], m, update))
         nPending = atoi(m[1].str().c_str());
      else if (walk.statements[k] == "COMMIT" && nPending != 0)
         nHeld = nPending, nPending = 0;
   return nHeld;
}

/* The first statement from number k on whose text the relay can count:
   not a BEGIN, which the library logs under that name but the drivers send
   with the next statement (and the PostgreSQL driver's lock connection
   sends too), nor on MySQL a COMMIT, which the Galera lock's session sends
   too. */
size_t Countable(const Walk &walk, size_t k, vt::Engine e)
{
   while (k + 1 < walk.statements.size() &&
          (walk.statements[k] == "BEGIN" || (e == vt::Engine::MySQL && walk.statements[k] == "COMMIT")))
      k++;
   return k;
}

/* The server dies right before the statement number k runs, or right after
   it reached the server. */
DeathPoint Before(const Walk &walk, const std::string &where, size_t k)
{
   return { where, walk.statements[k], NthOf(walk, k), true, HeldBefore(walk, k) };
}
DeathPoint After(const Walk &walk, const std::string &where, size_t k)
{
   return { where, walk.statements[k], NthOf(walk, k), false, HeldBefore(walk, k + 1) };
}

/* Without VLT_FAILOVER_POINTS: none; with N: right before each of N
   statements spread evenly over the walk. */
std::vector<DeathPoint> SpreadPoints(const Walk &walk, vt::Engine e)
{
   std::vector<DeathPoint> points;
   int nPoints = atoi(Env("VLT_FAILOVER_POINTS").c_str());
   size_t nStatements = walk.statements.size();
   for (int i = 0; i < nPoints && nStatements > 0; i++)
   {
      size_t at = Countable(walk, (size_t)((i + 0.5) * nStatements / nPoints), e);
      points.push_back(
         Before(walk, "before statement " + std::to_string(at + 1) + " of " + std::to_string(nStatements), at));
   }
   return points;
}

/* The version the database holds, as a number. */
int StoredVersion(const vt::TestDb &db)
{
   return atoi(vt::ConfigValue(db, "DBFormatVersion").c_str());
}

/* What a plain rerun prints on a database that holds nVersion: what the
   uninterrupted walk printed from that version's step on.  The lists of
   names that a step prints (the tables step 52 reindexes) come in the
   server's row order, which may differ after a resumed walk: they are
   compared sorted (see Listed). */
std::string RerunOutput(const Walk &walk, const vt::TestDb &db)
{
   int nVersion = StoredVersion(db);
   std::string out = std::string(vt::kBanner) + "Upgrading database...\n";
   if (nVersion == vt::kToolVersion)
      return out + "Your database format is up to date\n";
   std::string step = vt::StepLines(nVersion, nVersion + 1);
   size_t at = walk.out.find(step);
   if (at == std::string::npos)
      return "(no step from " + std::to_string(nVersion) + " in the walk)";
   // A step that MySQL stopped in has left its progress record (its
   // version first): the rerun says it resumes it.
   std::string progress = vt::ConfigValue(db, "DBUpgradeCheckpoint"), prefix = std::to_string(nVersion) + " ";
   if (progress.compare(0, prefix.size(), prefix) == 0)
      return out + step + "Resuming the step where an earlier run stopped\n" + walk.out.substr(at + step.size());
   return out + walk.out.substr(at);
}

/* An output with every list of "   * name" lines sorted. */
std::string Listed(const std::string &out)
{
   std::istringstream in(out);
   std::string result;
   std::vector<std::string> list;
   auto flush = [&] {
      std::sort(list.begin(), list.end());
      for (const std::string &item : list)
         result += item + "\n";
      list.clear();
   };
   for (std::string line; std::getline(in, line);)
   {
      if (line.compare(0, 5, "   * ") == 0)
      {
         list.push_back(line);
         continue;
      }
      flush();
      result += line + "\n";
   }
   flush();
   return result;
}

/*
 * Runs the walk on db through a relay that stops right after the point and
 * calls die() once the server has had kActMs to act on it; the tool then
 * loses its connection.  Returns the run; *pbReached tells whether the
 * point was reached.
 */
template <typename Die>
vt::RunResult WalkUntilDeath(const vt::TestDb &db, const std::string &serverPort, const std::vector<std::string> &args,
                             const DeathPoint &point, Die die, bool *pbReached)
{
   vt::FaultProxy relay(atoi(serverPort.c_str()));
   // The relay closes the tool's connection well after the server died.
   if (point.bBefore)
      relay.CutBefore(point.text, point.nth, kActMs + 1500);
   else
      relay.CutAfter(point.text, point.nth, kActMs + 1500);
   bool bDied = false;
   vt::RunResult run = vt::RunWatched(vc::ToolThrough(db, std::to_string(relay.Port())), args,
                                      [&](const std::string &, pid_t, int) {
                                         if (!relay.HasCut())
                                            return true;
                                         usleep(kActMs * 1000);
                                         die();
                                         bDied = true;
                                         return false;
                                      });
   *pbReached = bDied;
   return run;
}

/*** PostgreSQL: the primary dies, the standby is promoted ***/

class PgFailover : public testing::Test
{
protected:
   void SetUp() override
   {
      if (Env("VLT_CLUSTERS_DIR").empty() || Env("VLT_PGREPL_PORT").empty())
         GTEST_SKIP() << "no PostgreSQL primary (scripts/clusters.sh sets VLT_CLUSTERS_DIR and VLT_PGREPL_*)";
   }
};

/* A primary with a standby of its own, copied from the suite's primary, so
   holding every database made on it before; ended with the object. */
class PgPair
{
public:
   PgPair()
   {
      vt::RunResult r = vc::ClustersScript("pgpair");
      std::istringstream in(r.out);
      in >> primary >> standby;
      if (r.status != 0 || standby.empty())
      {
         ADD_FAILURE() << "no PostgreSQL pair: " << r.out << r.err;
         primary.clear();
         standby.clear();
      }
   }
   ~PgPair()
   {
      if (!primary.empty())
         vc::ClustersScript("pgpair-stop", { primary });
   }
   PgPair(const PgPair &) = delete;
   PgPair &operator=(const PgPair &) = delete;

   /* The primary stops at once; the standby is promoted. */
   bool Failover() const
   {
      vt::RunResult r = vc::ClustersScript("failover", { primary });
      EXPECT_EQ(r.status, 0) << r.out << r.err;
      return r.status == 0;
   }

   std::string primary;
   std::string standby;
};

/*
 * The primary dies at a chosen statement of a walk from 14: inside the
 * first step after its first schema change, between two steps, inside a
 * step after its version update, and with the last step's COMMIT sent but
 * its answer lost.  The standby is promoted; a plain upgrade against it goes
 * on from the version it holds (what the primary had committed and
 * streamed) and ends equal to an uninterrupted walk.
 */
TEST_F(PgFailover, PrimaryDiesInAWalkAndTheRerunOnThePromotedStandbyCompletesIt)
{
   double t0 = vc::Now();
   const Walk &walk = ReferenceWalk(vt::Engine::PgSQL);
   std::vector<DeathPoint> points = {
      Before(walk, "inside the step from 14: its first schema change made, not committed",
             StatementAfter(walk, "", "ALTER TABLE items ADD instance")),
      Before(walk, "between steps: the step to 31 committed, the next one not begun",
             Countable(walk, StatementAfter(walk, "BEGIN", vc::VersionUpdate(31)), vt::Engine::PgSQL)),
      Before(walk, "inside the step from 49: its version update made, not committed",
             StatementAfter(walk, "COMMIT", vc::VersionUpdate(50))),
      After(walk, "the last step's COMMIT sent, its answer lost",
            StatementAfter(walk, "COMMIT", vc::VersionUpdate(vt::kToolVersion))),
   };
   for (const DeathPoint &point : SpreadPoints(walk, vt::Engine::PgSQL))
      points.push_back(point);

   int nPoints = 0, nDivergent = 0, nLagging = 0;
   for (const DeathPoint &point : points)
   {
      SCOPED_TRACE(point.where + " (\"" + point.text.substr(0, 60) + "\" #" + std::to_string(point.nth) + ")");
      vt::TestDb db = vt::FixtureDb(vt::Engine::PgSQL, kFirstVersion);
      PgPair pair;
      if (pair.primary.empty())
         break;
      bool bReached = false;
      int nPrimaryHeld = 0;
      vt::RunResult run = WalkUntilDeath(vc::OnServer(db, pair.primary), pair.primary, { "upgrade" }, point,
                                         [&] {
                                            nPrimaryHeld = StoredVersion(vc::OnServer(db, pair.primary));
                                            pair.Failover();
                                         },
                                         &bReached);
      ASSERT_TRUE(bReached) << "the walk ended before the point:\n" << run.out;
      nPoints++;
      // The run that lost its server ends, and says that the upgrade failed.
      EXPECT_EQ(run.status, 0) << run.out << run.err;
      EXPECT_EQ(run.out.substr(run.out.size() - std::min<size_t>(run.out.size(), 24)), "Database upgrade failed\n")
         << run.out << run.err;

      // The primary held what the statements before the point committed
      // (the relay stopped where it was told); the standby holds that, or
      // (its replication being asynchronous) what the primary held a moment
      // before: never more.
      EXPECT_EQ(nPrimaryHeld, point.nHeld);
      vt::TestDb promoted = vc::OnServer(db, pair.standby);
      int nHeld = StoredVersion(promoted);
      EXPECT_LE(nHeld, nPrimaryHeld);
      if (nHeld < nPrimaryHeld)
      {
         nLagging++;
         printf("PostgreSQL failover %s: the primary held %d, the promoted standby %d\n", point.where.c_str(),
                nPrimaryHeld, nHeld);
      }
      std::string expected = RerunOutput(walk, promoted);
      vt::RunResult rerun = vt::Run(promoted, { "upgrade" });
      EXPECT_EQ(rerun.status, 0);
      EXPECT_EQ(Listed(rerun.out), Listed(expected)) << rerun.err;
      std::string state = vc::WalkState(promoted);
      EXPECT_EQ(StoredVersion(promoted), vt::kToolVersion);
      if (state != walk.state)
      {
         nDivergent++;
         ADD_FAILURE() << "the promoted server's state differs from an uninterrupted walk's:\n"
                       << vt::StateDifference(state, walk.state);
      }
   }
   printf("PostgreSQL failover: %d points, %d divergences, %d where the standby had not received the last "
          "committed step, %.1f s\n",
          nPoints, nDivergent, nLagging, vc::Now() - t0);
}

/*** Galera: the node the tool is connected to dies ***/

class GaleraFailover : public testing::Test
{
protected:
   void SetUp() override
   {
      ports = vc::GaleraPorts();
      if (ports.size() != 3 || Env("VLT_CLUSTERS_DIR").empty())
         GTEST_SKIP() << "no Galera cluster (scripts/clusters.sh sets VLT_CLUSTERS_DIR and VLT_GALERA_*)";
   }
   void TearDown() override
   {
      // The other tests need all three nodes.
      if (bNode3Down)
         Rejoin();
   }

   void Kill()
   {
      vt::RunResult r = vc::ClustersScript("galera-kill", { "3" });
      EXPECT_EQ(r.status, 0) << r.out << r.err;
      bNode3Down = true;
   }
   void Rejoin()
   {
      vt::RunResult r = vc::ClustersScript("galera-start", { "3" });
      ASSERT_EQ(r.status, 0) << "node 3 did not rejoin:\n" << r.out << r.err;
      bNode3Down = false;
   }

   std::vector<std::string> ports;
   bool bNode3Down = false;
};

/*
 * Node 3 dies (SIGKILL) while the tool works through it: inside a step,
 * right after one of its schema changes (which MySQL commits at once, and
 * the cluster has replicated) and before the tool recorded its progress.
 * A plain rerun through node 2 goes on from what the cluster holds, without
 * waiting for the dead node or being stopped by its run's lock; nodes 1 and
 * 2 end equal to an uninterrupted walk, and so does node 3 once it has
 * rejoined.
 */
TEST_F(GaleraFailover, NodeDiesInAWalkAndTheRerunThroughAnotherNodeCompletesIt)
{
   double t0 = vc::Now();
   const Walk &walk = ReferenceWalk(vt::Engine::MySQL);
   std::vector<DeathPoint> points = {
      Before(walk, "inside the step from 20: a column dropped (committed at once), its progress record not written",
             StatementAfter(walk, "", "ALTER TABLE nodes DROP COLUMN is_agent")),
   };
   for (const DeathPoint &point : SpreadPoints(walk, vt::Engine::MySQL))
      points.push_back(point);

   int nPoints = 0, nDivergent = 0;
   for (const DeathPoint &point : points)
   {
      SCOPED_TRACE(point.where + " (\"" + point.text.substr(0, 60) + "\" #" + std::to_string(point.nth) + ")");
      vt::TestDb node1 = vt::FixtureDb(vt::Engine::MySQL, kFirstVersion);
      vt::TestDb node2 = vc::OnServer(node1, ports[1]), node3 = vc::OnServer(node1, ports[2]);
      vc::NodeSnapshot(node3);   // the fixture has reached node 3
      bool bReached = false;
      vt::RunResult run =
         WalkUntilDeath(node3, ports[2], { "-I", "upgrade" }, point, [&] { Kill(); }, &bReached);
      ASSERT_TRUE(bReached) << "the walk ended before the point:\n" << run.out;
      nPoints++;
      EXPECT_EQ(run.out.substr(run.out.size() - std::min<size_t>(run.out.size(), 24)), "Database upgrade failed\n")
         << run.out << run.err;

      // The cluster committed everything the dead node got, at once.
      EXPECT_EQ(StoredVersion(node2), point.nHeld);
      std::string expected = RerunOutput(walk, node2);
      vt::RunResult rerun = vt::Run(node2, { "-I", "upgrade" });
      EXPECT_EQ(rerun.status, 0);
      EXPECT_EQ(Listed(rerun.out), Listed(expected)) << rerun.err;
      bool bDivergent = false;
      for (const vt::TestDb &node : { node1, node2 })
      {
         std::string state = vc::WalkState(node);
         if (state != walk.state)
         {
            bDivergent = true;
            ADD_FAILURE() << "node " << (node.port.empty() ? 1 : 2)
                          << " differs from an uninterrupted walk:\n" << vt::StateDifference(state, walk.state);
         }
      }
      Rejoin();
      std::string state = vc::WalkState(node3);
      if (state != walk.state)
      {
         bDivergent = true;
         ADD_FAILURE() << "node 3, rejoined, differs from an uninterrupted walk:\n"
                       << vt::StateDifference(state, walk.state);
      }
      nDivergent += bDivergent ? 1 : 0;
   }
   printf("Galera node loss: %d points, %d divergences, %.1f s\n", nPoints, nDivergent, vc::Now() - t0);
}

}  // namespace
