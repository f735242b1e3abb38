/*
 * engine_faults_test.cpp - faults that come from outside the tool, on the
 * server engines: another session that makes the engine roll the tool's
 * transaction back (a deadlock) or keep a statement waiting (a lock
 * timeout), an operator's interrupt while a statement waits on the server,
 * and a network that goes silent.  Whatever happens, what the tool says is
 * what the database holds, and nothing of a run outlives it on the server.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <string.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "check_testdb.h"
#include "engines.h"
#include "faultproxy.h"
#include "harness.h"

using namespace ct;

namespace {

using Clock = std::chrono::steady_clock;

bool IsMySql(const vt::TestDb &db)
{
   return db.engine == vt::Engine::MySQL;
}

/* A statement of the tool's, whose text is like the pattern, waits on the
   server for a lock (a row's or a table's) that somebody else holds. */
bool WaitsForLock(const vt::TestDb &db, const std::string &like)
{
   std::string query =
      IsMySql(db) ? "SELECT count(*) FROM information_schema.PROCESSLIST WHERE DB='" + db.name + "' AND INFO LIKE '" +
                       like + "' AND STATE IN ('Updating','Waiting for table metadata lock') AND TIME_MS>=100"
                  : "SELECT count(*) FROM pg_stat_activity WHERE datname='" + db.name + "' AND query LIKE '" + like +
                       "' AND wait_event_type='Lock' AND now()-query_start>=interval '100 milliseconds'";
   return vt::QueryValue(db, query) != "0";
}

/* A statement whose text is like the pattern runs on the test database. */
bool Runs(const vt::TestDb &db, const std::string &like)
{
   std::string query = IsMySql(db) ? "SELECT count(*) FROM information_schema.PROCESSLIST WHERE DB='" + db.name +
                                        "' AND INFO LIKE '" + like + "' AND ID<>CONNECTION_ID()"
                                   : "SELECT count(*) FROM pg_stat_activity WHERE datname='" + db.name +
                                        "' AND state='active' AND query LIKE '" + like + "' AND pid<>pg_backend_pid()";
   return vt::QueryValue(db, query) != "0";
}

/* Sessions of the tool on the test database: on PostgreSQL those it named,
   on MySQL those that run a statement (apart from the one asking). */
int ToolSessions(const vt::TestDb &db)
{
   std::string query = IsMySql(db) ? "SELECT count(*) FROM information_schema.PROCESSLIST WHERE DB='" + db.name +
                                        "' AND ID<>CONNECTION_ID() AND INFO IS NOT NULL"
                                   : "SELECT count(*) FROM pg_stat_activity WHERE datname='" + db.name +
                                        "' AND application_name LIKE 'vldbmgr%'";
   return atoi(vt::QueryValue(db, query).c_str());
}

/* A properties row of an object whose timestamp the check repairs. */
std::string Stale(int id)
{
   return Props(id, "stale" + std::to_string(id), 0, 0);
}

struct EngineRollback : ::testing::TestWithParam<vt::Engine>
{
};

/*
 * Another session locks the row of the second repair, waits until the
 * check waits for it, and then asks for the row of the first repair: a
 * deadlock, and the engine makes the check its victim (the other session
 * has changed more).  PostgreSQL undoes the failed statement only: the
 * first repair is committed.  MariaDB undoes the whole transaction: every
 * later statement fails, and the check stops at its next read, saying that
 * no repair is stored, rather than report the first repair as committed.  Either way the
 * tool's words match what the database holds.
 */
TEST_P(EngineRollback, DeadlockInCheck)
{
   vt::TestDb db = MaintDb(GetParam());
   vt::Exec(db, Stale(60) + Stale(61) + "CREATE TABLE scratch (a integer)" +
                   (IsMySql(db) ? " ENGINE=InnoDB;\n" : ";\n"));
   vt::EngineSession other(db);
   ASSERT_TRUE(other.Exec(IsMySql(db) ? "START TRANSACTION" : "BEGIN"));
   std::string heavy = "INSERT INTO scratch VALUES (0)";
   for (int i = 1; i < 200; i++)
      heavy += IsMySql(db) ? ",(" + std::to_string(i) + ")" : "";
   for (int i = 0; i < (IsMySql(db) ? 1 : 200); i++)
      ASSERT_TRUE(other.Exec(heavy));
   ASSERT_TRUE(other.Exec("SELECT * FROM object_properties WHERE object_id=61 FOR UPDATE"));

   std::thread asker;
   vt::RunResult r = vt::RunWatched(db, { "-f", "check" }, [&](const std::string &, pid_t, int) {
      if (!WaitsForLock(db, "%object_id=61%"))
         return true;
      // The check waits for row 61: now ask for row 60, which it holds.
      asker = std::thread([&] { other.Exec("SELECT * FROM object_properties WHERE object_id=60 FOR UPDATE"); });
      return false;
   });
   asker.join();
   other.Exec("ROLLBACK");

   EXPECT_EQ(r.status, 0);
   std::string fixed = vt::QueryValue(db, "SELECT count(*) FROM object_properties WHERE last_modified<>0");
   if (IsMySql(db))
   {
      EXPECT_NE(r.out.find("SQL query failed (Deadlock found when trying to get lock; try restarting transaction):\n"
                           "UPDATE object_properties SET last_modified="),
                std::string::npos)
         << r.out;
      // The next read fails as every statement of the lost transaction
      // does, and the check stops there rather than go on as if it held.
      const std::string tail = "The check cannot go on (the server rolled the transaction back at an earlier error "
                               "(Deadlock found when trying to get lock; try restarting transaction)): it stops "
                               "here, and no repair of this run is stored\nDatabase check aborted\n";
      EXPECT_EQ(r.out.substr(r.out.size() - std::min(r.out.size(), tail.size())), tail) << r.out;
      EXPECT_EQ(r.out.find("committed"), std::string::npos) << r.out;
      EXPECT_EQ(fixed, "0") << "the engine undid the whole check";
   }
   else
   {
      // The engine's detail names the processes, on lines of their own.
      EXPECT_TRUE(std::regex_search(r.out, std::regex("SQL query failed \\(deadlock detected\nDETAIL:  Process [0-9]+ "
                                                      "waits [^\n]*\nProcess [0-9]+ waits [^\n]*\nHINT:  [^\n]*\\):\n"
                                                      "UPDATE object_properties SET last_modified=")))
         << r.out;
      EXPECT_NE(r.out.find("2 errors was found, 1 errors was corrected\n"), std::string::npos) << r.out;
      const std::string tail = "Changes was successfully committed to database\nDatabase check completed\n";
      EXPECT_EQ(r.out.substr(r.out.size() - std::min(r.out.size(), tail.size())), tail) << r.out;
      EXPECT_EQ(vt::QueryValue(db, "SELECT last_modified FROM object_properties WHERE object_id=61"), "0");
      EXPECT_EQ(fixed, "1") << "the first repair stays";
   }
}

/*
 * A lock wait timeout on MariaDB: under the server's default only the
 * statement is undone, the failed repair is shown and the others are
 * committed; a server that runs with innodb_rollback_on_timeout undoes the
 * whole transaction, and the check then says that nothing was committed.
 */
TEST(MySqlRollback, LockTimeoutInCheck)
{
   if (!vt::EngineAvailable(vt::Engine::MySQL))
      GTEST_SKIP() << "no MariaDB test server";
   vt::TestDb db = MaintDb(vt::Engine::MySQL);
   vt::Exec(db, Stale(60) + Stale(61));
   bool bWhole = vt::QueryValue(db, "SELECT @@innodb_rollback_on_timeout") == "1";
   // The tool's session waits one second for a lock.
   std::string config = vt::ReadFile(db.config);
   config.replace(config.find("DBDrvParams = "), 14, "DBDrvParams = init_command=SET@@innodb_lock_wait_timeout=1 ");
   vt::WriteFile(db.config, config);
   vt::EngineSession other(db);
   ASSERT_TRUE(other.Exec("START TRANSACTION"));
   ASSERT_TRUE(other.Exec("SELECT * FROM object_properties WHERE object_id=61 FOR UPDATE"));

   vt::RunResult r = vt::Run(db, { "-f", "check" });
   other.Exec("ROLLBACK");
   EXPECT_NE(r.out.find("SQL query failed (Lock wait timeout exceeded; try restarting transaction):\n"
                        "UPDATE object_properties SET last_modified="),
             std::string::npos)
      << r.out;
   const std::string tail =
      bWhole ? "Unable to commit changes; the database keeps its state from before the check\nDatabase check completed\n"
             : "Changes was successfully committed to database\nDatabase check completed\n";
   EXPECT_EQ(r.out.substr(r.out.size() - std::min(r.out.size(), tail.size())), tail) << r.out << r.err;
   EXPECT_EQ(vt::QueryValue(db, "SELECT last_modified FROM object_properties WHERE object_id=61"), "0");
   EXPECT_EQ(vt::QueryValue(db, "SELECT last_modified FROM object_properties WHERE object_id=60") == "0", bWhole);
}

INSTANTIATE_TEST_SUITE_P(Engines, EngineRollback, ::testing::ValuesIn(vt::ServerEngines()), vt::EngineParamName());
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(EngineRollback);

struct Interrupt : ::testing::TestWithParam<vt::Engine>
{
};

/*
 * SIGINT and SIGTERM, at a terminal, while an upgrade step waits on the server for a table
 * that another session holds: the tool has the server stop the statement
 * before it exits, so its session is gone at once (it would otherwise wait
 * on for as long as the other session holds the table, and hold the run's
 * lock with it): the next run starts at once, and once the other session
 * lets go, a plain rerun completes the walk.
 */
TEST_P(Interrupt, WhileAStatementWaitsOnTheServer)
{
   for (int nSignal : { SIGINT, SIGTERM })
   {
      vt::TestDb db = vt::FixtureDb(GetParam(), 48);
      vt::EngineSession other(db);
      ASSERT_TRUE(other.Exec(IsMySql(db) ? "START TRANSACTION" : "BEGIN"));
      ASSERT_TRUE(other.Exec("SELECT count(*) FROM items"));
      std::string what = std::string("signal ") + strsignal(nSignal);

      vt::RunResult r = vt::RunWatched(db, { "-f", "upgrade" }, [&](const std::string &, pid_t pid, int) {
         if (!WaitsForLock(db, "ALTER TABLE items%"))
            return true;
         kill(pid, nSignal);
         return false;
      }, true);   // at a terminal, as an operator presses Ctrl-C
      EXPECT_EQ(r.status, 128 + nSignal) << what << ":\n" << r.out << r.err;
      Clock::time_point end = Clock::now();
      while (ToolSessions(db) > 0 && Clock::now() - end < std::chrono::seconds(10))
         usleep(20 * 1000);
      double seconds = std::chrono::duration<double>(Clock::now() - end).count();
      EXPECT_LT(seconds, 2.0) << what << ": the tool's session outlived it";

      // While the other session still holds the table: not refused.
      vt::RunResult next = vt::Run(db, { "check" });
      EXPECT_EQ(next.out, std::string(vt::kBanner) + "Checking database:\n" + vt::OtherVersionRefusal("48") +
                             "Database check aborted\n")
         << what;
      other.Exec("ROLLBACK");
      vt::RunResult rerun = vt::Run(db, { "-f", "upgrade" });
      EXPECT_NE(rerun.out.find("Database upgrade succeeded\n"), std::string::npos) << what << ":\n" << rerun.out;
      EXPECT_EQ(vt::ConfigValue(db, "DBFormatVersion"), vt::ToolVersion()) << what;
   }
}

/*
 * The same while a statement keeps the server busy (it would work on for
 * half a minute, and the engine does not look for a client that is gone
 * while it computes): the server stops it at the interrupt, and the next
 * run is not refused.
 */
TEST_P(Interrupt, WhileAStatementWorksOnTheServer)
{
   vt::TestDb db = MaintDb(GetParam());
   const std::string heavy = IsMySql(db) ? "SELECT count(*) FROM seq_1_to_1000000 a, seq_1_to_1000 b"
                                         : "SELECT count(*) FROM generate_series(1,2000000000)";
   std::string file = vt::WriteFile(db.dir + "/heavy.sql", heavy + "\n");
   const std::string like = "SELECT count(*) FROM %";
   vt::RunResult r = vt::RunWatched(db, { "batch", file }, [&](const std::string &, pid_t pid, int) {
      if (!Runs(db, like))
         return true;
      kill(pid, SIGINT);
      return false;
   }, true);
   EXPECT_EQ(r.status, 128 + SIGINT) << r.out << r.err;
   Clock::time_point end = Clock::now();
   while (Runs(db, like) && Clock::now() - end < std::chrono::seconds(10))
      usleep(20 * 1000);
   double seconds = std::chrono::duration<double>(Clock::now() - end).count();
   EXPECT_LT(seconds, 2.0) << "the statement went on after the tool was interrupted";
   if (Runs(db, like) && IsMySql(db))   // leave no work behind for the other tests
      vt::Exec(db, "KILL QUERY " + vt::QueryValue(db, "SELECT ID FROM information_schema.PROCESSLIST WHERE INFO "
                                                     "LIKE '" + like + "' AND ID<>CONNECTION_ID()"));
   else if (Runs(db, like))
      vt::Query(db, "SELECT pg_cancel_backend(pid) FROM pg_stat_activity WHERE query LIKE '" + like +
                       "' AND pid<>pg_backend_pid()");

   vt::RunResult next = vt::Run(db, { "batch", vt::WriteFile(db.dir + "/empty.sql", "") });
   EXPECT_EQ(next.status, 0) << next.out;
   EXPECT_EQ(next.out.find("in use"), std::string::npos) << next.out;
}

/*
 * A holder whose process is gone: a session that holds the run's lock and
 * names a process of this host that no longer runs (as a run killed with
 * SIGKILL leaves behind until its last statement ends).  The refusal says
 * that the process has ended; a holder that runs gets no such line.
 */
TEST(PgHolder, RefusalTellsAHolderWhoseProcessIsGone)
{
   if (!vt::EngineAvailable(vt::Engine::PgSQL))
      GTEST_SKIP() << "no PostgreSQL test server (the only engine whose lock names the holder's process)";
   vt::TestDb db = MaintDb(vt::Engine::PgSQL);
   char szHost[128] = "";
   gethostname(szHost, sizeof(szHost) - 1);
   pid_t gone = fork();
   if (gone == 0)
      _exit(0);
   waitpid(gone, nullptr, 0);   // a process number that no process has now
   // A live run: a process named vldbmgr (a copy of sleep under that name).
   std::string sleeper = db.dir + "/vldbmgr";
   vt::WriteFile(sleeper, vt::ReadFile("/bin/sleep"));
   chmod(sleeper.c_str(), 0700);
   pid_t live = fork();
   if (live == 0)
   {
      execl(sleeper.c_str(), "vldbmgr", "30", (char *)nullptr);
      _exit(127);
   }
   for (pid_t holder : { gone, live })
   {
      vt::EngineSession other(db);
      std::string owner = "vldbmgr upgrade, process " + std::to_string(holder) + " on host " + szHost;
      ASSERT_TRUE(other.Exec("SELECT set_config('application_name','" + owner + "',false)"));
      ASSERT_TRUE(other.Exec("SELECT pg_advisory_lock(1447838786,1)"));
      vt::RunResult r = vt::Run(db, { "unlock" });
      EXPECT_EQ(r.status, 7);
      std::string ended = "Process " + std::to_string(holder) + " of that run has ended: the server ends its "
                          "session once the statement it left\nrunning there is over.\n";
      bool bGone = holder == gone;
      EXPECT_EQ(r.out.find(ended) != std::string::npos, bGone) << r.out;
      EXPECT_NE(r.out.find("Database is in use by another vldbmgr run (" + owner), std::string::npos) << r.out;
   }
   kill(live, SIGKILL);
   waitpid(live, nullptr, 0);
}

INSTANTIATE_TEST_SUITE_P(Engines, Interrupt, ::testing::ValuesIn(vt::ServerEngines()), vt::EngineParamName());
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(Interrupt);

/*
 * Loopback traffic of one port made to crawl (8 bits a second), with the
 * kernel's traffic control: for the tool, a network that has gone silent
 * without closing anything.  Needs root and the htb queue discipline;
 * otherwise the test skips.  Everything else on loopback passes as before.
 */
class SilencedPort
{
public:
   explicit SilencedPort(int port) : m_port(std::to_string(port)) {}
   ~SilencedPort()
   {
      if (m_bOn)
         Tc("qdisc del dev lo root handle 1:");
   }
   bool Silence()
   {
      m_bOn = Tc("qdisc add dev lo root handle 1: htb default 10");
      return m_bOn && Tc("class add dev lo parent 1: classid 1:10 htb rate 10gbit") &&
             Tc("class add dev lo parent 1: classid 1:20 htb rate 8bit ceil 8bit burst 1 cburst 1") &&
             Tc("filter add dev lo parent 1: protocol ip prio 1 u32 match ip dport " + m_port + " 0xffff flowid 1:20") &&
             Tc("filter add dev lo parent 1: protocol ip prio 1 u32 match ip sport " + m_port + " 0xffff flowid 1:20");
   }

private:
   static bool Tc(const std::string &args)
   {
      std::vector<std::string> words;
      size_t start = 0;
      for (size_t i = 0; i <= args.size(); i++)
         if (i == args.size() || args[i] == ' ')
         {
            words.push_back(args.substr(start, i - start));
            start = i + 1;
         }
      return vt::RunProgram("tc", words).status == 0;
   }
   std::string m_port;
   bool m_bOn = false;
};

/* The tool's keepalive settings made short, for a test that waits for them. */
vt::TestDb WithShortKeepalive(const vt::TestDb &db, int relayPort)
{
   vt::TestDb quick = db;
   std::string config = vt::ReadFile(vt::ConfigThroughPort(db, relayPort));
   config.replace(config.find("DBDrvParams = "), 14,
                  "DBDrvParams = keepalives_idle=1 keepalives_interval=1 keepalives_count=2 tcp_user_timeout=3000 ");
   quick.config = vt::WriteFile(db.dir + "/quick.conf", config);
   return quick;
}

/*
 * A network that goes silent while the tool waits for a statement's answer
 * ends in a failure within seconds (here with short keepalive settings; by
 * default within about a minute), while a statement that the server really
 * works on for longer than those settings is never cut.
 */
TEST(SilentNetwork, EndsInAFailureButNeverCutsALongStatement)
{
   for (vt::Engine e : vt::ServerEngines())
   {
      vt::TestDb db = MaintDb(e);
      vt::FaultProxy relay(vt::ServerPort(db));
      vt::TestDb quick = WithShortKeepalive(db, relay.Port());
      std::string sleep = e == vt::Engine::MySQL ? "SELECT SLEEP(%d)" : "SELECT pg_sleep(%d)";
      std::string longOne = sleep.replace(sleep.find("%d"), 2, "6");
      std::string file = vt::WriteFile(db.dir + "/long.sql", longOne + "\n");
      vt::RunResult r = vt::Run(quick, { "batch", file });
      EXPECT_EQ(r.out, std::string(vt::kBanner)) << vt::EngineName(e) << ": a long statement was cut:\n" << r.err;

      SilencedPort silenced(relay.Port());
      bool bSilenced = false;
      Clock::time_point at;
      r = vt::RunWatched(quick, { "batch", file }, [&](const std::string &, pid_t, int) {
         if (!Runs(db, "SELECT %sleep(6)%"))
            return true;
         bSilenced = silenced.Silence();
         at = Clock::now();
         return false;
      });
      if (!bSilenced)
         GTEST_SKIP() << "cannot shape loopback traffic here (needs root and the htb queue discipline)";
      double seconds = std::chrono::duration<double>(Clock::now() - at).count();
      EXPECT_NE(r.out.find("SQL query failed ("), std::string::npos) << vt::EngineName(e) << ":\n" << r.out << r.err;
      EXPECT_LT(seconds, 20.0) << vt::EngineName(e);
   }
}

}  // namespace
