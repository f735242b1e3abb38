/*
 * cluster_test.cpp - the tool on clustered servers: a three-node MariaDB
 * Galera cluster (directly and through HAProxy) and a PostgreSQL primary
 * with a streaming standby, as scripts/clusters.sh starts them (its
 * VLT_GALERA_* and VLT_PGREPL_* variables).  A cluster whose variables are
 * missing is skipped.  What happens when a server dies in the middle of a
 * walk is in failover_test.cpp.
 *
 * The harness's MariaDB engine is pointed at Galera node 1 and its
 * PostgreSQL engine at the primary; the other nodes and the standby are
 * reached as the same database on another port (TestDb::port).
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "clusters.h"
#include "harness.h"

namespace {

using vc::Env;
using vc::GaleraPorts;
using vc::kCheckClean;
using vc::kCheckRepairs;
using vc::NodeSnapshot;
using vc::OnServer;
using vc::StandbySnapshot;

int CountOf(const std::string &text, const std::string &what)
{
   int n = 0;
   for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1))
      n++;
   return n;
}

class Galera : public testing::Test
{
protected:
   void SetUp() override
   {
      ports = GaleraPorts();
      if (ports.size() != 3)
         GTEST_SKIP() << "no Galera cluster (scripts/clusters.sh sets VLT_GALERA_*)";
   }
   std::vector<std::string> ports;
};

/* Walked through node 1, checked through node 3: every node ends equal. */
TEST_F(Galera, WalkThroughOneNodeReachesEveryNode)
{
   vt::TestDb node1 = vt::FixtureDb(vt::Engine::MySQL, 14);
   vt::TestDb node3 = OnServer(node1, ports[2]);

   vt::RunResult walk = vt::Run(node1, { "-I", "upgrade" });
   EXPECT_EQ(walk.status, 0);
   EXPECT_NE(walk.out.find(vt::StepLines(vt::kToolVersion - 1)), std::string::npos) << walk.out;
   EXPECT_EQ(walk.out.substr(walk.out.size() - 27), "Database upgrade succeeded\n") << walk.out;

   // check -f through node 3 repairs the fixture's two faults, and node 1
   // then finds none.
   vt::RunResult check3 = vt::Run(node3, { "-f", "check" });
   EXPECT_EQ(check3.status, 0);
   EXPECT_EQ(check3.out, std::string(vt::kBanner) + kCheckRepairs);
   vt::RunResult check1 = vt::Run(node1, { "-f", "check" });
   EXPECT_EQ(check1.out, std::string(vt::kBanner) + kCheckClean);

   std::string reference = NodeSnapshot(node1);
   EXPECT_NE(reference.find("DBFormatVersion|" + vt::ToolVersion()), std::string::npos);
   for (size_t i = 1; i < ports.size(); i++)
      EXPECT_EQ(NodeSnapshot(OnServer(node1, ports[i])), reference) << "node " << i + 1;
}

/* Walked and checked through HAProxy in front of the cluster, which sends
   each new connection to the next node: every node ends equal, at the
   tool's version, as through one node. */
TEST_F(Galera, WalkAndCheckThroughTheProxyReachEveryNode)
{
   std::string proxy = Env("VLT_GALERA_PROXY_PORT");
   if (proxy.empty())
      GTEST_SKIP() << "no proxy in front of the Galera cluster (scripts/clusters.sh sets VLT_GALERA_PROXY_PORT)";
   vt::TestDb node1 = vt::FixtureDb(vt::Engine::MySQL, 14);
   vt::TestDb viaProxy = vc::ToolThrough(node1, proxy);

   vt::RunResult walk = vt::Run(viaProxy, { "-I", "upgrade" });
   EXPECT_EQ(walk.status, 0);
   const std::string question = "Create indexes on existing IDATA tables? (Y/N) N\n";
   EXPECT_EQ(walk.out, std::string(vt::kBanner) + "Upgrading database...\n" +
                          vt::StepLines(14, vt::kToolVersion,
                                        { { 20, question },
                                          { 24, question },
                                          { 26, "WARNING: Invalid built-in object ID 7\n"
                                                "WARNING: object with ID 99 presented in access control tables "
                                                "but cannot be found in data tables\n" },
                                          { 40, "Generating GUIDs...\n" },
                                          { 52, "Reindexing database:\n   * idata_10\n   * idata_11\n   * idata_12\n" } }) +
                          "Database upgrade succeeded\n");
   vt::RunResult check = vt::Run(viaProxy, { "-f", "check" });
   EXPECT_EQ(check.status, 0);
   EXPECT_EQ(check.out, std::string(vt::kBanner) + kCheckRepairs);
   check = vt::Run(viaProxy, { "-f", "check" });
   EXPECT_EQ(check.out, std::string(vt::kBanner) + kCheckClean);
   EXPECT_EQ(vt::Run(viaProxy, { "-I", "upgrade" }).out,
             std::string(vt::kBanner) + "Upgrading database...\nYour database format is up to date\n");

   std::string reference = NodeSnapshot(node1);
   EXPECT_NE(reference.find("DBFormatVersion|" + vt::ToolVersion()), std::string::npos);
   for (size_t i = 1; i < ports.size(); i++)
      EXPECT_EQ(NodeSnapshot(OnServer(node1, ports[i])), reference) << "node " << i + 1;
}

/* Two upgrades started at once on nodes 1 and 2: one walks, the other
   waits for the lock and then finds nothing to do, or is refused before any
   change (when the walk outlasts its wait); no step runs twice. */
TEST_F(Galera, UpgradesStartedAtOnceOnTwoNodesApplyEveryStepOnce)
{
   vt::TestDb node1 = vt::FixtureDb(vt::Engine::MySQL, 14);
   vt::TestDb node2 = OnServer(node1, ports[1]);
   NodeSnapshot(node2);   // the fixture has reached node 2

   // The run on node 2 starts as soon as the one on node 1 has started,
   // and runs while it works.
   vt::RunResult second;
   vt::RunResult first = vt::RunWatched(node1, { "-I", "upgrade" }, [&](const std::string &, pid_t, int) {
      second = vt::Run(node2, { "-I", "upgrade" });
      return false;
   });
   std::string out[2] = { first.out, second.out };
   int status[2] = { first.status, second.status };

   // One run walks; the other is refused, or (when the walk ended while it
   // waited for the lock) finds the database up to date.
   int winner = CountOf(out[0], "Database upgrade succeeded\n") == 1 ? 0 : 1, loser = 1 - winner;
   EXPECT_EQ(status[winner], 0) << out[0] << "\n----\n" << out[1];
   EXPECT_EQ(out[winner].substr(out[winner].size() - 27), "Database upgrade succeeded\n") << out[winner];
   static const std::regex refused(std::string(vt::kBanner) +
                                   "Database is in use by another vldbmgr run \\(vldbmgr (upgrade|check), process "
                                   "[0-9]+ on host [^,]+, on the Galera cluster; its lease ends in [0-9]+ s unless "
                                   "renewed\\)\n");
   if (status[loser] == 7)
      EXPECT_TRUE(std::regex_match(out[loser], refused)) << out[loser];
   else
      EXPECT_EQ(out[loser], std::string(vt::kBanner) + "Upgrading database...\nYour database format is up to date\n");
   for (int v = 14; v < vt::kToolVersion; v++)
      EXPECT_EQ(CountOf(out[0] + out[1], "Upgrading from version " + std::to_string(v) + " to "), 1) << v;

   std::string reference = NodeSnapshot(node1);
   EXPECT_EQ(NodeSnapshot(node2), reference);
   EXPECT_EQ(vt::Run(node2, { "-I", "upgrade" }).out,
             std::string(vt::kBanner) + "Upgrading database...\nYour database format is up to date\n");
}

/* While a run on node 1 holds the database (a check waiting at its first
   question), every run on the other nodes is refused before it reads or
   changes anything.  The holder logs in nowhere but where it was pointed:
   nodes 2 and 3 see no session of it. */
TEST_F(Galera, RunsOnOtherNodesRefusedWhileOneHoldsTheDatabase)
{
   vt::TestDb node1 = vt::FixtureDb(vt::Engine::MySQL, 14);
   ASSERT_EQ(vt::Run(node1, { "-I", "upgrade" }).status, 0);
   std::string before = NodeSnapshot(node1);

   static const std::regex refused(std::string(vt::kBanner) +
                                   "Database is in use by another vldbmgr run \\(vldbmgr (upgrade|check), process "
                                   "[0-9]+ on host [^,]+, on the Galera cluster; its lease ends in [0-9]+ s unless "
                                   "renewed\\)\n");
   const std::vector<vc::ToolRun> runs = { { OnServer(node1, ports[1]), { "-I", "upgrade" } },
                                           { OnServer(node1, ports[2]), { "-f", "check" } } };
   std::string sessionsElsewhere;
   vt::RunResult holder;
   std::vector<vt::RunResult> results = vc::RunsWhileHeld(node1, runs, &holder, [&]() {
      for (size_t i = 1; i < ports.size(); i++)
         sessionsElsewhere += vt::QueryValue(OnServer(node1, ports[i]),
                                             "SELECT count(*) FROM information_schema.PROCESSLIST WHERE "
                                             "DB=DATABASE() AND ID<>CONNECTION_ID()");
   });
   EXPECT_EQ(holder.status, 0);
   EXPECT_EQ(sessionsElsewhere, "00");
   ASSERT_EQ(results.size(), runs.size());
   for (size_t i = 0; i < runs.size(); i++)
   {
      EXPECT_EQ(results[i].status, 7) << runs[i].args.back();
      EXPECT_TRUE(std::regex_match(results[i].out, refused)) << results[i].out;
   }
   EXPECT_EQ(NodeSnapshot(node1), before);
}

/* -M on any node is refused before the first change. */
/*
 * The lease row of the cluster lock, as a run elsewhere left it: a run of
 * another host whose lease has not ended refuses the run; one whose lease
 * has ended, and one of this host whose process is gone, are taken over at
 * once.  The row is written through node 2, the run goes through node 1.
 */
TEST_F(Galera, LeaseOfAnotherRunHoldsUntilItEnds)
{
   vt::TestDb node1 = vt::FixtureDb(vt::Engine::MySQL, 14);
   ASSERT_EQ(vt::Run(node1, { "-I", "upgrade" }).status, 0);   // makes the table
   vt::TestDb node2 = OnServer(node1, ports[1]);
   char szHost[256] = "";
   gethostname(szHost, sizeof(szHost) - 1);
   pid_t nGone = fork();   // a process number that is free once it has ended
   if (nGone == 0)
      _exit(0);
   waitpid(nGone, nullptr, 0);
   struct Case
   {
      std::string host, pid, expires;
      bool bRefused;
   };
   const Case cases[] = {
      { "elsewhere", "4242", "UNIX_TIMESTAMP()+100", true },
      { "elsewhere", "4242", "UNIX_TIMESTAMP()-1", false },
      { szHost, std::to_string(nGone), "UNIX_TIMESTAMP()+100", false },
   };
   for (const Case &c : cases)
   {
      vt::Exec(node2, "DELETE FROM vldbmgr_lock;\nINSERT INTO vldbmgr_lock VALUES (1,'00','vldbmgr upgrade, process " +
                         c.pid + " on host " + c.host + "','" + c.host + "'," + c.pid + ",0," + c.expires + ");\n");
      vt::RunResult r = vt::Run(node1, { "-I", "upgrade" });
      if (c.bRefused)
      {
         EXPECT_EQ(r.status, 7) << c.host;
         EXPECT_TRUE(std::regex_match(r.out, std::regex(std::string(vt::kBanner) +
                                                        "Database is in use by another vldbmgr run \\(vldbmgr upgrade, "
                                                        "process 4242 on host elsewhere, on the Galera cluster; its "
                                                        "lease ends in [0-9]+ s unless renewed\\)\n")))
            << r.out;
      }
      else
      {
         EXPECT_EQ(r.status, 0) << c.host << " " << c.expires;
         EXPECT_EQ(r.out, std::string(vt::kBanner) + "Upgrading database...\nYour database format is up to date\n");
         EXPECT_EQ(vt::QueryValue(node2, "SELECT count(*) FROM vldbmgr_lock"), "0");   // given up at the end
      }
   }
}

/*
 * A run whose lease another has taken over (here: written over through
 * node 3 while the run waits at a question) changes nothing more: its
 * repairs fail and none is stored.
 */
TEST_F(Galera, RunThatLostItsLeaseStoresNothing)
{
   vt::TestDb node1 = vt::FixtureDb(vt::Engine::MySQL, 14);
   ASSERT_EQ(vt::Run(node1, { "-I", "upgrade" }).status, 0);
   vt::TestDb shortLease = node1;
   shortLease.dir = vt::TempDir();
   shortLease.config = vt::WriteFile(
      shortLease.dir + "/velmord.conf",
      std::regex_replace(vt::ReadFile(node1.config), std::regex("port=([0-9]+)"), "port=$1 lock_lease=5"));
   vt::TestDb node3 = OnServer(node1, ports[2]);
   std::string before = NodeSnapshot(node3);
   bool bTaken = false;
   vt::RunResult run = vt::RunWatched(
      shortLease, { "check" },
      [&](const std::string &, pid_t, int fdTerminal) {
         if (!vt::WaitsForKey(fdTerminal))
            return true;
         if (!bTaken)
         {
            vt::Exec(node3, "UPDATE vldbmgr_lock SET token='taken over';\n");
            sleep(3);   // the run renews every second: it finds the row is no longer its own
            bTaken = true;
         }
         return write(fdTerminal, "y", 1) == 1;
      },
      true);
   EXPECT_NE(run.out.find("the run lock on the cluster was lost (another run has taken it over): nothing more is "
                          "changed"),
             std::string::npos)
      << run.out << run.err;
   EXPECT_EQ(run.out.find("Changes was successfully committed"), std::string::npos) << run.out;
   EXPECT_EQ(NodeSnapshot(node3), before);
}

/* A run killed with SIGKILL in the middle of its walk through node 1 leaves
   no lock that blocks a rerun through node 2 (same host, process gone). */
TEST_F(Galera, KilledRunBlocksNoRerunOnAnotherNode)
{
   vt::TestDb node1 = vt::FixtureDb(vt::Engine::MySQL, 14);
   vt::TestDb node2 = OnServer(node1, ports[1]);
   vt::RunResult killed = vt::RunWatched(node1, { "-I", "upgrade" }, [&](const std::string &out, pid_t pid, int) {
      if (out.find("Upgrading from version 30") == std::string::npos)
         return true;
      kill(pid, SIGKILL);
      return false;
   });
   EXPECT_EQ(killed.status, 128 + SIGKILL);
   vt::RunResult rerun = vt::Run(node2, { "-I", "upgrade" });
   EXPECT_EQ(rerun.status, 0) << rerun.out << rerun.err;
   EXPECT_EQ(rerun.out.substr(rerun.out.size() - 27), "Database upgrade succeeded\n") << rerun.out;
   std::string reference = NodeSnapshot(node2);
   EXPECT_NE(reference.find("DBFormatVersion|" + vt::ToolVersion()), std::string::npos);
   for (const std::string &port : ports)
      EXPECT_EQ(NodeSnapshot(OnServer(node1, port)), reference) << port;
}

/*
 * HAProxy in TCP mode in front of the three nodes (VLT_GALERA_PROXY_PORT):
 * while a check through the proxy waits at its first question, an upgrade
 * and a check through the proxy, wherever it sends them, are refused
 * before any change.
 */
TEST_F(Galera, RunsThroughTheProxyAreOneWriter)
{
   std::string proxyPort = Env("VLT_GALERA_PROXY_PORT");
   if (proxyPort.empty())
      GTEST_SKIP() << "no HAProxy in front of the cluster (scripts/clusters.sh sets VLT_GALERA_PROXY_PORT)";
   vt::TestDb node1 = vt::FixtureDb(vt::Engine::MySQL, 14);
   ASSERT_EQ(vt::Run(node1, { "-I", "upgrade" }).status, 0);
   vt::TestDb proxied = OnServer(node1, proxyPort);
   std::string before = NodeSnapshot(node1);

   // Refused by the lease (another node) or by GET_LOCK (the same node).
   static const std::regex refused(std::string(vt::kBanner) +
                                   "Database is in use by another vldbmgr run \\((vldbmgr check, process [0-9]+ on "
                                   "host [^,]+, on the Galera cluster; its lease ends in [0-9]+ s unless renewed|"
                                   "connection [0-9]+ of vlt_test from [^ ]+:[0-9]+)\\)\n");
   const std::vector<vc::ToolRun> runs = { { proxied, { "-I", "upgrade" } }, { proxied, { "-f", "check" } },
                                           { proxied, { "-I", "upgrade" } }, { proxied, { "-f", "check" } } };
   vt::RunResult holder;
   std::vector<vt::RunResult> results = vc::RunsWhileHeld(proxied, runs, &holder);
   EXPECT_EQ(holder.status, 0) << holder.out;
   ASSERT_EQ(results.size(), runs.size());
   for (size_t i = 0; i < runs.size(); i++)
   {
      EXPECT_EQ(results[i].status, 7) << runs[i].args.back();
      EXPECT_TRUE(std::regex_match(results[i].out, refused)) << results[i].out;
   }
   EXPECT_EQ(NodeSnapshot(node1), before);
}

TEST_F(Galera, MyIsamRefusedOnEveryNode)
{
   vt::TestDb node1 = vt::FixtureDb(vt::Engine::MySQL, 14);
   std::string before = NodeSnapshot(node1);
   for (const std::string &port : ports)
   {
      vt::TestDb node = OnServer(node1, port);
      vt::RunResult run = vt::Run(node, { "-M", "upgrade" });
      EXPECT_EQ(run.status, 0) << port;
      EXPECT_EQ(run.out, std::string(vt::kBanner) +
                            "Upgrading database...\n"
                            "This server is a node of a Galera cluster, and MyISAM tables are not replicated: the "
                            "tables\nthat -M would create would exist on this node only.\n"
                            "Nothing was changed.  Upgrade with -I (InnoDB), the only table type the cluster "
                            "replicates.\n"
                            "Database upgrade failed\n");
      EXPECT_EQ(NodeSnapshot(node), before) << port;
   }
}

class PgStandby : public testing::Test
{
protected:
   void SetUp() override
   {
      standbyPort = Env("VLT_PGREPL_STANDBY_PORT");
      if (standbyPort.empty())
         GTEST_SKIP() << "no PostgreSQL standby (scripts/clusters.sh sets VLT_PGREPL_*)";
   }
   std::string standbyPort;
};

/* The walk and check -f on the primary reach the standby. */
TEST_F(PgStandby, WalkAndCheckOnThePrimaryReachTheStandby)
{
   vt::TestDb primary = vt::FixtureDb(vt::Engine::PgSQL, 14);
   vt::TestDb standby = OnServer(primary, standbyPort);

   vt::RunResult walk = vt::Run(primary, { "upgrade" });
   EXPECT_EQ(walk.status, 0);
   EXPECT_EQ(walk.out.substr(walk.out.size() - 27), "Database upgrade succeeded\n") << walk.out;
   vt::RunResult check = vt::Run(primary, { "-f", "check" });
   EXPECT_EQ(check.status, 0);
   EXPECT_EQ(check.out, std::string(vt::kBanner) + kCheckRepairs);

   std::string reference = vt::Snapshot(primary);
   EXPECT_NE(reference.find("DBFormatVersion|" + vt::ToolVersion()), std::string::npos);
   EXPECT_EQ(StandbySnapshot(primary, standby), reference);
}

/* Every command pointed at the standby is refused in one line before it
   takes the lock or reads anything of the database. */
TEST_F(PgStandby, EveryCommandOnTheStandbyIsRefused)
{
   vt::TestDb primary = vt::FixtureDb(vt::Engine::PgSQL, 14);
   vt::TestDb standby = OnServer(primary, standbyPort);
   std::string batch = vt::WriteFile(vt::TempDir() + "/batch.sql", "DELETE FROM config\n");
   std::string before = StandbySnapshot(primary, standby);

   const std::vector<std::vector<std::string>> commands = {
      { "upgrade" }, { "-f", "check" }, { "-f", "unlock" }, { "reindex" },
      { "batch", batch }, { "init", vt::ShippedSchema(vt::Engine::PgSQL) },
   };
   for (const std::vector<std::string> &args : commands)
   {
      vt::RunResult run = vt::Run(standby, args);
      EXPECT_EQ(run.status, 8) << args.back();
      EXPECT_EQ(run.out, std::string(vt::kBanner) +
                            "Database server is read-only (a hot standby): run vldbmgr against the primary server\n")
         << args.back();
   }
   EXPECT_EQ(vt::Snapshot(standby), before);
   EXPECT_EQ(vt::Snapshot(primary), before);
}

}  // namespace

/* The harness's engines become the clusters: MariaDB on Galera node 1,
   PostgreSQL on the primary; nothing else. */
int main(int argc, char **argv)
{
   std::vector<std::string> ports = GaleraPorts();
   unsetenv("VLT_ENGINES");
   unsetenv("VLT_ODBC_DRIVER");
   unsetenv("VLT_MYSQL_HOST");
   unsetenv("VLT_PGSQL_HOST");
   if (!ports.empty())
   {
      setenv("VLT_MYSQL_HOST", Env("VLT_GALERA_HOST").c_str(), 1);
      setenv("VLT_MYSQL_PORT", ports[0].c_str(), 1);
      setenv("VLT_MYSQL_USER", Env("VLT_GALERA_USER").c_str(), 1);
      setenv("VLT_MYSQL_PASSWORD", Env("VLT_GALERA_PASSWORD").c_str(), 1);
   }
   if (!Env("VLT_PGREPL_PORT").empty())
   {
      setenv("VLT_PGSQL_HOST", Env("VLT_PGREPL_HOST").c_str(), 1);
      setenv("VLT_PGSQL_PORT", Env("VLT_PGREPL_PORT").c_str(), 1);
      setenv("VLT_PGSQL_USER", Env("VLT_PGREPL_USER").c_str(), 1);
      setenv("VLT_PGSQL_PASSWORD", Env("VLT_PGREPL_PASSWORD").c_str(), 1);
   }
   testing::InitGoogleTest(&argc, argv);
   return RUN_ALL_TESTS();
}
