/*
 * lock_wait_test.cpp - a statement of the tool that waits for a lock which
 * another session holds (an open transaction that read the table the
 * upgrade step alters, or that changed the row the step writes): at a
 * terminal a line says, while it waits, what for and who holds it; the wait
 * ends at the limit set in DBDrvParams with a failed step; once the other
 * session has let go, a plain rerun reaches the end.  A pipe gets none of
 * the report.
 */
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "engines.h"
#include "harness.h"

namespace {

bool IsMySql(const vt::TestDb &db)
{
   return db.engine == vt::Engine::MySQL;
}

/* Sets one setting of the tool's configuration (a line "Name = value"). */
void SetSetting(const vt::TestDb &db, const std::string &name, const std::string &value)
{
   std::string config = vt::ReadFile(db.config);
   size_t at = config.find(name + " = ");
   size_t end = config.find('\n', at);
   config.replace(at, end - at, name + " = " + value);
   vt::WriteFile(db.config, config);
}

/* The tool's statements wait at most nSeconds for another session's lock. */
void LimitLockWait(const vt::TestDb &db, int nSeconds)
{
   std::string config = vt::ReadFile(db.config);
   size_t at = config.find('\n', config.find("DBDrvParams = "));
   std::string n = std::to_string(nSeconds);
   config.insert(at, IsMySql(db) ? " lock_wait=" + n : " options='-c lock_timeout=" + n + "s'");
   vt::WriteFile(db.config, config);
}

/* The first line a statement gives on the MariaDB test server as its
   administrator (over the server's socket); "" when that fails. */
std::string AdminQuery(const std::string &sql)
{
   const char *pszSocket = getenv("VLT_MYSQL_SOCKET");
   if (pszSocket == nullptr || *pszSocket == 0)
      return "";
   std::string file = vt::WriteFile(vt::TempDir() + "/admin.sql", sql + ";\n");
   std::string command = "mariadb --no-defaults -N -B -uroot --socket='" + std::string(pszSocket) + "' <'" + file +
                         "' 2>/dev/null";
   FILE *pPipe = popen(command.c_str(), "r");
   if (pPipe == nullptr)
      return "";
   std::string out;
   char buffer[512];
   size_t n;
   while ((n = fread(buffer, 1, sizeof(buffer), pPipe)) > 0)
      out.append(buffer, n);
   if (pclose(pPipe) != 0)
      return "";
   return out.substr(0, out.find('\n'));
}

/* A login of the test databases that may also see other sessions'
   transactions (PROCESS), for the tool's configuration; false when the
   server's administrator is not reachable. */
bool UseWatchingLogin(const vt::TestDb &db)
{
   static const char kPassword[] = "w4tch-Pa55";
   std::string ok = AdminQuery(
      "CREATE USER IF NOT EXISTS 'vlt_watch'@'127.0.0.1' IDENTIFIED BY '" + std::string(kPassword) +
      "';GRANT ALL PRIVILEGES ON `vlt\\_%`.* TO 'vlt_watch'@'127.0.0.1';"
      "GRANT PROCESS ON *.* TO 'vlt_watch'@'127.0.0.1';SELECT 'ok'");
   if (ok != "ok")
      return false;
   SetSetting(db, "DBLogin", "vlt_watch");
   SetSetting(db, "DBPassword", kPassword);
   return true;
}

/*
 * The other session: an open transaction that ran pszStatement.  Returns
 * how the report names it ("server process 4711 (psql, 127.0.0.1, idle in
 * a transaction since 12:03:11)", "session 96 (vlt_test, 127.0.0.1:41620,
 * in a transaction since 12:03:11)").
 */
std::string Hold(const vt::TestDb &db, vt::EngineSession &other, const char *pszStatement)
{
   bool bMy = IsMySql(db);
   if (!bMy)
   {
      EXPECT_TRUE(other.Exec("SET application_name='psql'"));
   }
   EXPECT_TRUE(other.Exec(bMy ? "START TRANSACTION" : "BEGIN"));
   EXPECT_TRUE(other.Exec(pszStatement));
   if (bMy)
      return AdminQuery("SELECT CONCAT('session ',t.trx_mysql_thread_id,' (',p.USER,', ',p.HOST,"
                        "', in a transaction since ',DATE_FORMAT(t.trx_started,'%H:%i:%s'),')') "
                        "FROM information_schema.INNODB_TRX t JOIN information_schema.PROCESSLIST p "
                        "ON p.ID=t.trx_mysql_thread_id WHERE p.DB='" + db.name + "'");
   return vt::QueryValue(db, "SELECT 'server process '||pid||' (psql, '||host(client_addr)||"
                             "', idle in a transaction since '||to_char(xact_start,'HH24:MI:SS')||')' "
                             "FROM pg_stat_activity WHERE datname='" + db.name + "' AND application_name='psql'");
}

/* What the other session holds, and the report that names it ({holder}),
   by engine and login; "" for none. */
struct Holder
{
   const char *pszName;
   const char *pszStatement;    // run in the other session's open transaction
   const char *pszPg;
   const char *pszMyWatching;   // a login with the PROCESS privilege
   const char *pszMyPlain;      // one without
};

const Holder kHolders[] = {
   { "ReadsTheAlteredTable", "SELECT count(*) FROM items", "Waiting for a lock on table items held by {holder}",
     "Waiting for a table metadata lock probably held by the oldest open transaction, {holder}",
     "Waiting for a table metadata lock whose holder the server names only to a login with the PROCESS privilege" },
   // Without PROCESS, MariaDB does not tell a row lock's wait from work.
   { "ChangedTheVersionRow", "UPDATE config SET var_value=var_value WHERE var_name='DBFormatVersion'",
     "Waiting for a row lock in table config held by {holder}", "Waiting for a row lock in table config held by {holder}",
     "" },
};

struct LockWait : ::testing::TestWithParam<vt::Engine>
{
};

/*
 * For each kind of holder (and on MariaDB each kind of login): a run on a
 * pipe fails its step when the limit has passed, and writes no report; the
 * same run at a terminal, on a twin database, shows the same screen with
 * the report below the line that was open, which is shown again under it;
 * once the holder rolls back, a plain rerun completes the walk.
 */
TEST_P(LockWait, ReportedAtATerminalBoundedAndResumed)
{
   for (const Holder &h : kHolders)
      for (bool bWatching : { true, false })
      {
         if (GetParam() != vt::Engine::MySQL && !bWatching)
            continue;
         SCOPED_TRACE(std::string(h.pszName) + (bWatching ? "" : ", a login without PROCESS"));
         vt::TestDb piped = vt::FixtureDb(GetParam(), 48);
         vt::TestDb db = vt::FixtureDb(GetParam(), 48);
         bool bMy = IsMySql(db);
         if (bMy && bWatching && (!UseWatchingLogin(piped) || !UseWatchingLogin(db)))
         {
            ADD_FAILURE() << "the MariaDB administrator is not reachable over VLT_MYSQL_SOCKET";
            continue;
         }
         LimitLockWait(piped, 1);
         LimitLockWait(db, 8);
         std::string report = bMy ? (bWatching ? h.pszMyWatching : h.pszMyPlain) : h.pszPg;

         // The reference: the same run on a pipe, where nothing is reported.
         vt::RunResult plain;
         {
            vt::EngineSession other(piped);
            Hold(piped, other, h.pszStatement);
            plain = vt::Run(piped, { "-f", "upgrade" });
            other.Exec("ROLLBACK");
         }
         EXPECT_NE(plain.out.find(bMy ? "SQL query failed (Lock wait timeout exceeded; try restarting transaction):\n"
                                      : "SQL query failed (canceling statement due to lock timeout):\n"),
                   std::string::npos)
            << plain.out;
         EXPECT_NE(plain.out.find("Database upgrade failed\n"), std::string::npos) << plain.out;
         EXPECT_EQ(plain.out.find("Waiting"), std::string::npos) << plain.out;

         vt::EngineSession other(db);
         std::string holder = Hold(db, other, h.pszStatement);
         ASSERT_FALSE(holder.empty());
         vt::RunResult shown = vt::RunWatched(db, { "-f", "upgrade" }, [](const std::string &, pid_t, int) {
            return true;
         }, true);
         EXPECT_EQ(shown.status, plain.status);
         std::string expected = vt::Screen(plain.out);
         if (!report.empty())
         {
            size_t nHolder = report.find("{holder}");
            if (nHolder != std::string::npos)
               report.replace(nHolder, strlen("{holder}"), holder);
            report += "; the statement gives up after 8 s";
            // Below the line of the step, which was open (empty) while the step waited.
            size_t at = expected.find("Upgrading from version 48 to 49\n");
            ASSERT_NE(at, std::string::npos) << expected;
            expected.insert(at + strlen("Upgrading from version 48 to 49\n"), report + "\n");
         }
         EXPECT_EQ(vt::Screen(shown.out), expected);
         EXPECT_EQ(vt::ConfigValue(db, "DBFormatVersion"), "48");

         other.Exec("ROLLBACK");
         vt::RunResult rerun = vt::Run(db, { "-f", "upgrade" });
         EXPECT_NE(rerun.out.find("Database upgrade succeeded\n"), std::string::npos) << rerun.out;
         EXPECT_EQ(vt::ConfigValue(db, "DBFormatVersion"), vt::ToolVersion());
      }
}

INSTANTIATE_TEST_SUITE_P(Engines, LockWait, ::testing::ValuesIn(vt::ServerEngines()), vt::EngineParamName());
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(LockWait);

}  // namespace
