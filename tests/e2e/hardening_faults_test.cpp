/*
 * hardening_faults_test.cpp - an upgrade that does not end normally: the
 * tool killed with SIGKILL at many points, the server connection gone in
 * the middle of an upgrade and of a check, and (SQLite) a full disk.  After
 * each, the stored version must be that of a committed step whose schema
 * and data equal an uninterrupted upgrade stopped at that version, and a
 * second run must complete to the tool's version with the same result as an uninterrupted
 * one.
 *
 * The reference for version V is made independently of the fault: a
 * trigger on the config table refuses the statement that would store V+1,
 * so the walk from the fixture fails in the step from V and rolls it back,
 * exactly at the end of the committed step V.  The trigger is dropped
 * before the database is looked at.
 *
 * The fixture is tests/fixtures/v48.sql.  MySQL is left out of the kills:
 * its DDL commits on its own, so a step cut short leaves part of its work
 * and the next run resumes it from the step's journal;
 * resume_test.cpp covers that engine.  A connection cut after a COMMIT
 * reached the server (through a relay, faultproxy.h) runs on PostgreSQL and
 * MariaDB: the tool must not claim an outcome it cannot know.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <regex>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

#include "check_testdb.h"
#include "faultproxy.h"
#include "harness.h"

namespace {

const int kFixtureVersion = 48;

vt::TestDb Fixture(vt::Engine e)
{
   return vt::FixtureDb(e, kFixtureVersion);
}

using vt::Snapshot;

using vt::BlockVersion;
using vt::UnblockVersion;

/* The state of an uninterrupted upgrade from the fixture, stopped at the
   end of the committed step to nVersion (made once per engine and version). */
const std::string &Reference(vt::Engine e, int nVersion)
{
   static std::map<std::pair<vt::Engine, int>, std::string> s_cache;
   auto key = std::make_pair(e, nVersion);
   auto it = s_cache.find(key);
   if (it != s_cache.end())
      return it->second;
   vt::TestDb db = Fixture(e);
   if (nVersion < vt::kToolVersion)
      BlockVersion(db, nVersion + 1);
   vt::RunResult r = vt::Run(db, { "-f", "upgrade" });
   std::string tail = nVersion < vt::kToolVersion ? "Database upgrade failed\n" : "Database upgrade succeeded\n";
   EXPECT_EQ(r.out.substr(r.out.size() - std::min(r.out.size(), tail.size())), tail)
      << "reference run to " << nVersion << ":\n" << r.out;
   if (nVersion < vt::kToolVersion)
      UnblockVersion(db);
   EXPECT_EQ(vt::ConfigValue(db, "DBFormatVersion"), std::to_string(nVersion));
   return s_cache[key] = Snapshot(db);
}

using vt::RunWatched;
using vt::WaitsForKey;
using vt::WatchedRun;

size_t CountTraceLines(const std::string &out)
{
   size_t n = 0;
   for (size_t pos = 0; (pos = out.find("\n>>> ", pos)) != std::string::npos; pos += 5)
      n++;
   return n;
}

/* The stored version equals a committed step and the whole state equals
   the reference there; a second upgrade then ends as an uninterrupted one. */
void ExpectCommittedThenResumes(const vt::TestDb &db, const std::string &what)
{
   if (db.engine == vt::Engine::SQLite)
      vt::Exec(db, "SELECT count(*) FROM sqlite_master;\n");   // rolls back a hot journal
   if (db.engine == vt::Engine::PgSQL)
   {
      // The killed tool's server process may still be finishing what it was
      // sent (a COMMIT among it): what it leaves is known once it is gone.
      for (int i = 0; i < 200; i++)
      {
         if (vt::QueryValue(db, "SELECT count(*) FROM pg_stat_activity WHERE datname='" + db.name +
                                   "' AND pid<>pg_backend_pid()") == "0")
            break;
         usleep(50 * 1000);
      }
   }
   std::string stored = vt::ConfigValue(db, "DBFormatVersion");
   int nVersion = atoi(stored.c_str());
   ASSERT_TRUE(nVersion >= kFixtureVersion && nVersion <= vt::kToolVersion)
      << what << ": stored version \"" << stored << "\"";
   EXPECT_EQ(Snapshot(db), Reference(db.engine, nVersion)) << what << ": state at version " << nVersion;

   vt::RunResult r = vt::Run(db, { "-f", "upgrade" });
   std::string tail =
      nVersion == vt::kToolVersion ? "Your database format is up to date\n" : "Database upgrade succeeded\n";
   EXPECT_EQ(r.out.substr(r.out.size() - std::min(r.out.size(), tail.size())), tail) << what << ":\n" << r.out;
   if (nVersion < vt::kToolVersion)
   {
      EXPECT_EQ(r.out.find(vt::StepLines(nVersion, nVersion + 1)), std::string(vt::kBanner).size() + 22)
         << what << ": the rerun must resume at " << nVersion << ":\n" << r.out;
   }
   EXPECT_EQ(Snapshot(db), Reference(db.engine, vt::kToolVersion)) << what << ": state after the rerun";
}

std::vector<vt::Engine> SqliteAndPostgres()
{
   std::vector<vt::Engine> out;
   for (vt::Engine e : vt::TestEngines())
      if (e == vt::Engine::SQLite || e == vt::Engine::PgSQL)
         out.push_back(e);
   return out;
}

/* Kill points: after the N-th traced statement, for N spread over the
   whole walk, in four groups so that each test stays short. */
struct KillGroup
{
   vt::Engine engine;
   int nGroup;
};

void PrintTo(const KillGroup &g, std::ostream *os)
{
   *os << vt::EngineName(g.engine) << " group " << g.nGroup;
}

const int kGroups = 4;
const int kPointsPerGroup = 5;

/* Traced statements of an uninterrupted walk from the fixture on SQLite,
   counted once: the kill points are spread over that many. */
size_t WalkStatements()
{
   static size_t s_nStatements = 0;
   if (s_nStatements == 0)
      s_nStatements = CountTraceLines(vt::Run(Fixture(vt::Engine::SQLite), { "-t", "-f", "upgrade" }).out);
   return s_nStatements;
}

struct KilledUpgrade : ::testing::TestWithParam<KillGroup>
{
};

TEST_P(KilledUpgrade, LeavesACommittedStepAndResumes)
{
   const KillGroup &g = GetParam();
   const int nPoints = kGroups * kPointsPerGroup;
   for (int i = 0; i < kPointsPerGroup; i++)
   {
      // Points g, g + kGroups, ... interleave the groups over the walk.
      int nPoint = g.nGroup + i * kGroups;
      size_t nAfter = 1 + (size_t)nPoint * (WalkStatements() - 1) / (nPoints - 1);
      vt::TestDb db = Fixture(g.engine);
      bool bKilled = false;
      WatchedRun run = RunWatched(db, { "-t", "-f", "upgrade" }, [&](const std::string &out, pid_t pid, int) {
         if (CountTraceLines(out) >= nAfter)
         {
            kill(pid, SIGKILL);
            bKilled = true;
            return false;
         }
         return true;
      });
      std::string what = "killed after statement " + std::to_string(nAfter);
      // Only the last point may come too late, when the walk is already over.
      if (nPoint < nPoints - 1)
      {
         EXPECT_TRUE(bKilled) << what << ": the walk ended before the kill point";
      }
      if (bKilled)
      {
         EXPECT_EQ(run.status, 128 + SIGKILL) << what;
      }
      ExpectCommittedThenResumes(db, what);
   }
}

std::vector<KillGroup> KillGroups()
{
   std::vector<KillGroup> out;
   for (vt::Engine e : SqliteAndPostgres())
      for (int g = 0; g < kGroups; g++)
         out.push_back({ e, g });
   return out;
}

INSTANTIATE_TEST_SUITE_P(Points, KilledUpgrade, ::testing::ValuesIn(KillGroups()),
                         [](const ::testing::TestParamInfo<KillGroup> &info) {
                            return std::string(vt::EngineName(info.param.engine)) + "_" +
                                   std::to_string(info.param.nGroup);
                         });



/*** The server goes away ***/

/* Ends every other connection to the test database on the server: for the
   tool this is the server going away under it (the connection drops in
   the middle of its transaction), without stopping the server that the
   other tests share. */
void DropToolConnection(const vt::TestDb &db)
{
   if (db.engine == vt::Engine::MySQL)
   {
      for (const auto &row : vt::Query(db, "SELECT id FROM information_schema.processlist WHERE db='" + db.name +
                                              "' AND id<>CONNECTION_ID()"))
         vt::TryExec(db, "KILL " + row[0]);
      return;
   }
   vt::Query(db, "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname='" + db.name +
                    "' AND pid<>pg_backend_pid()");
}

std::vector<vt::Engine> Postgres()
{
   std::vector<vt::Engine> out;
   for (vt::Engine e : vt::TestEngines())
      if (e == vt::Engine::PgSQL)
         out.push_back(e);
   return out;
}

struct ServerGone : ::testing::TestWithParam<vt::Engine>
{
};

struct CheckServerGone : ::testing::TestWithParam<vt::Engine>
{
};

/* The connection is dropped while the tool waits (stopped) after tracing
   the N-th statement: that statement fails with the engine's reason, the
   step is rolled back by the server, the walk ends "failed", and the next
   run resumes at the step that failed. */
TEST_P(ServerGone, DuringUpgrade)
{
   for (size_t nAfter : { (size_t)3, (size_t)60, (size_t)150 })
   {
      vt::TestDb db = Fixture(GetParam());
      WatchedRun run = RunWatched(db, { "-t", "-f", "upgrade" }, [&](const std::string &out, pid_t pid, int) {
         if (CountTraceLines(out) < nAfter)
            return true;
         kill(pid, SIGSTOP);
         DropToolConnection(db);
         kill(pid, SIGCONT);
         return false;
      });
      std::string what = "connection dropped after statement " + std::to_string(nAfter);
      EXPECT_EQ(run.status, 0) << what;
      // The drop lands on a statement or on the commit, as it happens, or
      // on the start of the next step (its begin, or the read of the stored
      // version inside it) when the tool got past the last statement of a
      // step and its commit before it was stopped.  When it lands on the
      // round trip that carries a step's COMMIT and the connection's end
      // wipes the server's last words, the tool cannot know whether the
      // COMMIT ran before the end, and says so.
      bool bOnBegin =
         run.out.find("Unable to start a transaction for the upgrade from version ") != std::string::npos ||
         run.out.find("Unable to read the stored format version before the upgrade from version ") != std::string::npos;
      bool bUnknown = run.out.find(" was being committed:\nwhether the server stored it is unknown.") != std::string::npos;
      EXPECT_TRUE(run.out.find("SQL query failed (") != std::string::npos ||
                  run.out.find("Unable to commit the upgrade from version ") != std::string::npos || bOnBegin || bUnknown)
         << what << ":\n" << run.out;
      const std::string tail = bOnBegin   ? "Database upgrade failed\n"
                               : bUnknown ? "version the database holds.\nDatabase upgrade failed\n"
                                          : "Rolling back last stage due to upgrade errors...\nDatabase upgrade failed\n";
      EXPECT_EQ(run.out.substr(run.out.size() - std::min(run.out.size(), tail.size())), tail)
         << what << ":\n" << run.out;
      ExpectCommittedThenResumes(db, what);
   }
}

/* In the middle of a check: the stage that met the loss and the one after
   it end in "ERROR ", the check stops with the reason and reports nothing
   as sound or committed; the repairs made before are gone with the
   transaction, and a second check finds and repairs the same problems. */
TEST_P(CheckServerGone, StopsWithoutReportingSuccess)
{
   vt::TestDb db = vt::InitDb(GetParam());
   vt::Exec(db, "INSERT INTO nodes (id,primary_ip,community) VALUES (10,'0.0.0.0','public');\n"
                "INSERT INTO nodes (id,primary_ip,community) VALUES (11,'0.0.0.0','public');\n");
   // On a terminal, so that the tool waits at each question: yes to the
   // first repair; at the second the connection is dropped, then yes.
   const std::string first = "Missing node object 10 properties. Create? (Y/N) ";
   const std::string second = "Missing node object 11 properties. Create? (Y/N) ";
   bool bDropped = false;
   int nAnswered = 0;
   WatchedRun run = RunWatched(
      db, { "check" },
      [&](const std::string &out, pid_t, int fdTerminal) {
         if (!WaitsForKey(fdTerminal))
            return true;
         const std::string *questions[] = { &first, &second };
         if (nAnswered < 2 && out.size() >= questions[nAnswered]->size() &&
             out.compare(out.size() - questions[nAnswered]->size(), questions[nAnswered]->size(),
                         *questions[nAnswered]) == 0)
         {
            if (nAnswered == 1)
            {
               DropToolConnection(db);
               bDropped = true;
            }
            if (write(fdTerminal, "y", 1) == 1)
               nAnswered++;
         }
         return nAnswered < 2;
      },
      true);
   EXPECT_TRUE(bDropped) << run.out;
   EXPECT_EQ(run.status, 0);
   // The engine's reason differs from engine to engine.
   std::string out = std::regex_replace(run.out, std::regex("SQL query failed \\([\\s\\S]*?\\):\n"),
                                        "SQL query failed (<reason>):\n");
   out = std::regex_replace(out, std::regex("The check cannot go on \\([\\s\\S]*\\): it stops here"),
                            "The check cannot go on (<reason>): it stops here");
   EXPECT_EQ(out, std::string(vt::kBanner) + "Checking database:\n" + ct::Stage(ct::kNodes) + "\r" + first + "Y\n\r" +
                     second + "Y\nSQL query failed (<reason>):\nINSERT INTO object_properties (object_id,name,status,"
                     "is_deleted,image_id,inherit_access_rights,last_modified,status_calc_alg,status_prop_alg,"
                     "status_fixed_val,status_shift,status_translation,status_single_threshold,status_thresholds) "
                     "VALUES (11,'lost_node_11',5,0,0,1,0,0,0,0,0,0,0,'00000000')\n" +
                     ct::Error(ct::kNodes) + ct::Stage(ct::kInterfaces) +
                     "SQL query failed:\nSELECT id,node_id FROM interfaces\n" + ct::Error(ct::kInterfaces) +
                     "The check cannot go on (<reason>): it stops here, and no repair of this run is stored\n"
                     "Database check aborted\n");
   EXPECT_EQ(vt::QueryValue(db, "SELECT count(*) FROM object_properties WHERE object_id IN (10,11)"), "0");

   vt::RunResult r = vt::Run(db, { "-f", "check" });
   EXPECT_NE(r.out.find("Missing node object 10 properties. Create? (Y/N) Y\n"), std::string::npos) << r.out;
   EXPECT_NE(r.out.find("Changes was successfully committed to database\nDatabase check completed\n"),
             std::string::npos)
      << r.out;
   EXPECT_EQ(vt::QueryValue(db, "SELECT count(*) FROM object_properties WHERE object_id IN (10,11)"), "2");
}

INSTANTIATE_TEST_SUITE_P(Engines, CheckServerGone, ::testing::ValuesIn(vt::ServerEngines()), vt::EngineParamName());
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(CheckServerGone);

INSTANTIATE_TEST_SUITE_P(Engines, ServerGone, ::testing::ValuesIn(Postgres()), vt::EngineParamName());
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(ServerGone);

/*** The answer to a COMMIT is lost ***/

/* The test database reached through a relay: the same database, another port. */
vt::TestDb Relayed(const vt::TestDb &db, const vt::FaultProxy &relay)
{
   vt::TestDb relayed = db;
   relayed.config = vt::ConfigThroughPort(db, relay.Port());
   return relayed;
}

struct LostCommitAnswer : ::testing::TestWithParam<vt::Engine>
{
};

/*
 * A relay cuts the connection right after the k-th COMMIT of a walk reached
 * the server, alone or riding with a step's last statements: the tool
 * cannot know whether the step was stored and says so; it neither rolls
 * back nor claims anything.  The server did commit the step, and a plain
 * rerun completes the walk as an uninterrupted one.
 */
TEST_P(LostCommitAnswer, DuringUpgrade)
{
   static const std::regex unknown(
      "The connection was lost while the upgrade from version ([0-9]+) to ([0-9]+) was being committed:\n"
      "whether the server stored it is unknown\\. Run the upgrade again: it goes on from the\n"
      "version the database holds\\.\nDatabase upgrade failed\n$");
   for (int nCommit : { 1, 5, 12 })
   {
      vt::TestDb db = Fixture(GetParam());
      vt::FaultProxy relay(vt::ServerPort(db));
      relay.CutAfter("COMMIT", nCommit);
      vt::RunResult r = vt::Run(Relayed(db, relay), { "-f", "upgrade" });
      std::string what = "cut after COMMIT " + std::to_string(nCommit);
      ASSERT_TRUE(relay.HasCut()) << what << ":\n" << r.out;
      EXPECT_EQ(r.status, 0) << what;
      std::smatch m;
      ASSERT_TRUE(std::regex_search(r.out, m, unknown)) << what << ":\n" << r.out << r.err;
      EXPECT_EQ(r.out.find("Rolling back"), std::string::npos) << what << ":\n" << r.out;
      EXPECT_NE(r.err.find("no answer to COMMIT"), std::string::npos) << what << ":\n" << r.err;
      EXPECT_EQ(vt::ConfigValue(db, "DBFormatVersion"), m[2].str()) << what;

      vt::RunResult rerun = vt::Run(db, { "-f", "upgrade" });
      EXPECT_EQ(rerun.out.find(vt::StepLines(atoi(m[2].str().c_str()), atoi(m[2].str().c_str()) + 1)),
                std::string(vt::kBanner).size() + 22)
         << what << ": the rerun must go on from the committed step:\n" << rerun.out;
      EXPECT_EQ(Snapshot(db), Reference(db.engine, vt::kToolVersion)) << what << ": state after the rerun";
   }
}

/*
 * Cuts anywhere in a walk: after the n-th read of what the tool sends, for
 * points spread over a whole walk (every point with VLT_ALL_CUT_POINTS=1).
 * Whatever the point, what the tool says is what the database holds: a step
 * it rolled back or could not commit is not stored, a step whose commit
 * lost its answer is stored or not, and a plain rerun completes the walk as
 * an uninterrupted one.
 */
TEST_P(LostCommitAnswer, AnywhereInAWalk)
{
   int nReads = 0;
   {
      vt::TestDb db = Fixture(GetParam());
      vt::FaultProxy relay(vt::ServerPort(db));
      vt::RunResult r = vt::Run(Relayed(db, relay), { "-f", "upgrade" });
      ASSERT_NE(r.out.find("Database upgrade succeeded\n"), std::string::npos) << r.out;
      nReads = relay.Reads();
   }
   const char *pszAll = getenv("VLT_ALL_CUT_POINTS");
   int nStep = pszAll != nullptr && strcmp(pszAll, "1") == 0 ? 1 : std::max(1, nReads / 9);
   static const std::regex stepLine("Upgrading from version ([0-9]+) to [0-9]+\n");
   int nPoints = 0, nMisreported = 0;
   for (int nPoint = nStep / 2 + 1; nPoint <= nReads; nPoint += nStep)
   {
      vt::TestDb db = Fixture(GetParam());
      vt::FaultProxy relay(vt::ServerPort(db));
      relay.CutAfterReads(nPoint);
      vt::RunResult r = vt::Run(Relayed(db, relay), { "-f", "upgrade" });
      std::string what = "cut after read " + std::to_string(nPoint) + " of " + std::to_string(nReads);
      int nLast = kFixtureVersion;
      for (std::sregex_iterator it(r.out.begin(), r.out.end(), stepLine), end; it != end; ++it)
         nLast = atoi((*it)[1].str().c_str());
      int nStored = atoi(vt::ConfigValue(db, "DBFormatVersion").c_str());
      bool bUnknown = r.out.find(" was being committed:\n") != std::string::npos;
      bool bSucceeded = r.out.find("Database upgrade succeeded\n") != std::string::npos;
      bool bHonest = bSucceeded ? nStored == vt::kToolVersion
                                : (nStored == nLast || (bUnknown && nStored == nLast + 1));
      nPoints++;
      if (!bHonest)
         nMisreported++;
      EXPECT_TRUE(bHonest) << what << ": stored version " << nStored << " after:\n" << r.out << r.err;

      vt::RunResult rerun = vt::Run(db, { "-f", "upgrade" });
      EXPECT_EQ(Snapshot(db), Reference(db.engine, vt::kToolVersion)) << what << ": state after the rerun";
   }
   printf("%s: %d cut points of %d, %d outcomes misreported\n", vt::EngineName(GetParam()), nPoints, nReads,
          nMisreported);
}

/* The same cut at the COMMIT of a check's repairs: stored, and said to be
   unknown rather than "keeps its state from before the check"; a second
   check finds nothing left to repair. */
TEST_P(LostCommitAnswer, DuringCheck)
{
   vt::TestDb db = vt::InitDb(GetParam());
   vt::Exec(db, "INSERT INTO nodes (id,primary_ip,community) VALUES (10,'0.0.0.0','public');\n");
   vt::FaultProxy relay(vt::ServerPort(db));
   relay.CutAfter("COMMIT");
   vt::RunResult r = vt::Run(Relayed(db, relay), { "-f", "check" });
   EXPECT_TRUE(relay.HasCut());
   EXPECT_EQ(r.status, 0);
   const std::string tail = "Commit changes (Y/N) Y\nCommitting changes...\n"
                            "The connection was lost while the changes were being committed: whether they were\n"
                            "stored is unknown. Run \"check\" again: it finds what is still to be repaired.\n"
                            "Database check completed\n";
   EXPECT_EQ(r.out.substr(r.out.size() - std::min(r.out.size(), tail.size())), tail) << r.out << r.err;
   EXPECT_EQ(vt::QueryValue(db, "SELECT count(*) FROM object_properties WHERE object_id=10"), "1");

   r = vt::Run(db, { "-f", "check" });
   EXPECT_NE(r.out.find("Database doesn't contain any errors\n"), std::string::npos) << r.out;
}

INSTANTIATE_TEST_SUITE_P(Engines, LostCommitAnswer, ::testing::ValuesIn(vt::ServerEngines()), vt::EngineParamName());
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(LostCommitAnswer);

/*** A full disk (SQLite) ***/

/*
 * A small tmpfs of its own holds the database: a real file system that
 * runs out of space, as a full disk does (a limit inside SQLite would not
 * be the same thing).  Mounting needs root; without it the tests skip.
 */
class SmallFileSystem
{
public:
   explicit SmallFileSystem(size_t nBytes)
   {
      m_dir = vt::TempDir() + "/small";
      mkdir(m_dir.c_str(), 0700);
      std::string options = "size=" + std::to_string(nBytes);
      m_bMounted = mount("tmpfs", m_dir.c_str(), "tmpfs", 0, options.c_str()) == 0;
   }
   ~SmallFileSystem()
   {
      if (m_bMounted)
         umount2(m_dir.c_str(), MNT_DETACH);
   }
   bool Mounted() const { return m_bMounted; }
   const std::string &Dir() const { return m_dir; }

   /* Fills the file system up to nFree bytes (whole pages) of free space. */
   void LeaveFree(size_t nFree)
   {
      std::string filler = m_dir + "/filler";
      int fd = open(filler.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      static const char block[4096] = { 0 };
      while (write(fd, block, sizeof(block)) == (ssize_t)sizeof(block))
         ;
      close(fd);
      struct stat st;
      stat(filler.c_str(), &st);
      off_t nSize = st.st_size > (off_t)nFree ? st.st_size - (off_t)nFree : 0;
      truncate(filler.c_str(), nSize & ~(off_t)4095);
   }
   void Free() { unlink((m_dir + "/filler").c_str()); }

private:
   std::string m_dir;
   bool m_bMounted = false;
};

/* A SQLite database in the folder, with its configuration file outside. */
vt::TestDb DbIn(const std::string &dir)
{
   vt::TestDb db;
   db.engine = vt::Engine::SQLite;
   db.dir = vt::TempDir();
   db.name = dir + "/velmor.db";
   db.config = vt::WriteFile(db.dir + "/velmord.conf", "DBDriver = sqlite\nDBName = " + db.name + "\n");
   return db;
}

/* The upgrade runs out of space at different steps (by the room left):
   the failing statement or commit is reported with the engine's reason,
   the step is rolled back, and with room again the next run resumes. */
TEST(FullDisk, DuringUpgrade)
{
   for (size_t nFree : { (size_t)8 << 10, (size_t)48 << 10, (size_t)96 << 10, (size_t)160 << 10 })
   {
      SmallFileSystem fs(2 << 20);
      if (!fs.Mounted())
         GTEST_SKIP() << "cannot mount a tmpfs here (needs root)";
      vt::TestDb db = DbIn(fs.Dir());
      vt::Exec(db, vt::ReadFile(vt::SourceDir() + "/tests/fixtures/v48.sql"));
      vt::SetConfigValue(db, "DBSyntax", "SQLITE");
      fs.LeaveFree(nFree);

      vt::RunResult r = vt::Run(db, { "-f", "upgrade" });
      std::string what = std::to_string(nFree >> 10) + " KiB free";
      EXPECT_EQ(r.status, 0) << what;
      // The reason is given: with the failed statement, or for a failed
      // commit on standard error.
      EXPECT_TRUE(r.out.find("SQL query failed (database or disk is full):") != std::string::npos ||
                  (r.out.find("Unable to commit the upgrade from version ") != std::string::npos &&
                   r.err == "Database driver \"sqlite\": COMMIT failed: database or disk is full\n"))
         << what << ":\n" << r.out << r.err;
      const std::string tail = "Rolling back last stage due to upgrade errors...\nDatabase upgrade failed\n";
      EXPECT_EQ(r.out.substr(r.out.size() - std::min(r.out.size(), tail.size())), tail) << what << ":\n" << r.out;

      fs.Free();
      ExpectCommittedThenResumes(db, what);
   }
}

/* The repairs of a check on a full disk: they fail or their commit does;
   either way nothing is stored and the output says so; with room again
   the same check repairs everything. */
TEST(FullDisk, DuringCheck)
{
   SmallFileSystem fs(4 << 20);
   if (!fs.Mounted())
      GTEST_SKIP() << "cannot mount a tmpfs here (needs root)";
   vt::TestDb db = DbIn(fs.Dir());
   vt::RunResult r = vt::Run(db, { "init", vt::ShippedSchema(vt::Engine::SQLite) });
   ASSERT_EQ(r.out, std::string(vt::kBanner) + "Initializing database...\nDatabase initialized successfully\n");
   std::string sql = "BEGIN;\n";
   for (int id = 1000; id < 3000; id++)
      sql += "INSERT INTO nodes (id,primary_ip,community) VALUES (" + std::to_string(id) + ",'0.0.0.0','public');\n";
   vt::Exec(db, sql + "COMMIT;\n");
   fs.LeaveFree(16 << 10);

   r = vt::Run(db, { "-f", "check" });
   EXPECT_EQ(r.status, 0);
   EXPECT_EQ(r.out.find("Changes was successfully committed to database"), std::string::npos) << r.out;
   EXPECT_TRUE(r.out.find("SQL query failed (database or disk is full):") != std::string::npos ||
               (r.out.find("Unable to commit changes; the database keeps its state from before the check\n") !=
                   std::string::npos &&
                r.err == "Database driver \"sqlite\": COMMIT failed: database or disk is full\n"))
      << r.out.substr(0, 3000) << r.err;
   EXPECT_EQ(r.out.substr(r.out.size() - 25), "Database check completed\n");
   EXPECT_EQ(vt::QueryValue(db, "SELECT count(*) FROM object_properties WHERE object_id>=1000"), "0");

   fs.Free();
   r = vt::Run(db, { "-f", "check" });
   EXPECT_NE(r.out.find("Changes was successfully committed to database\nDatabase check completed\n"),
             std::string::npos)
      << r.out.substr(r.out.size() - std::min<size_t>(r.out.size(), 2000));
   EXPECT_EQ(vt::QueryValue(db, "SELECT count(*) FROM object_properties WHERE object_id>=1000"), "2000");
}

}  // namespace
