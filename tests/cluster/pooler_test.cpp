/*
 * pooler_test.cpp - the tool through PgBouncer in front of the PostgreSQL
 * primary of the cluster suite, in each of its pool modes, as
 * scripts/clusters.sh starts it (VLT_PGBOUNCER_SESSION_PORT,
 * VLT_PGBOUNCER_TRANSACTION_PORT, VLT_PGBOUNCER_STATEMENT_PORT: one pooler
 * per mode, each passing any database name on to the primary).  Missing
 * variables skip the tests.
 *
 * What is shown: one writer at a time through the pooler, no lock of the
 * tool left on a pooled server connection once a run has ended (also after
 * SIGKILL), and a pooler in statement mode refused before any change.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <vector>

#include "clusters.h"
#include "harness.h"

namespace {

using vc::Env;

int CountOf(const std::string &text, const std::string &what)
{
   int n = 0;
   for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1))
      n++;
   return n;
}

/* Advisory locks of the tool's key that the server holds for anybody. */
std::string ToolLocks(const vt::TestDb &direct)
{
   return vt::QueryValue(direct, "SELECT count(*) FROM pg_locks WHERE locktype='advisory' AND classid=1447838786");
}

const char *const kUpToDate = "Upgrading database...\nYour database format is up to date\n";

struct PoolMode
{
   const char *pszName;
   const char *pszPortVariable;
};

void PrintTo(const PoolMode &mode, std::ostream *pOut)
{
   *pOut << mode.pszName;
}

class PgBouncer : public testing::TestWithParam<PoolMode>
{
protected:
   void SetUp() override
   {
      port = Env(GetParam().pszPortVariable);
      if (port.empty())
         GTEST_SKIP() << "no PgBouncer (scripts/clusters.sh sets " << GetParam().pszPortVariable << ")";
   }
   std::string port;
};

/* Advisory locks of the tool on the server, once a run that has ended is
   gone from it too (a pooler closes its server connection a moment later). */
std::string ToolLocksAfterRun(const vt::TestDb &direct)
{
   for (int i = 0; i < 50 && ToolLocks(direct) != "0"; i++)
      usleep(100000);
   return ToolLocks(direct);
}

/*
 * While a check through the pooler waits at its first question, every other
 * command through the pooler is refused before it reads or changes
 * anything, naming the holder.  Once it has ended, none is refused by a
 * lock that outlived it, and the server holds no lock of the tool.
 */
TEST_P(PgBouncer, OneWriterAndNoLockOutlivesItsRun)
{
   vt::TestDb direct = vt::FixtureDb(vt::Engine::PgSQL, 14);
   vt::TestDb pooled = vc::ToolThrough(direct, port);
   vt::RunResult walk = vt::Run(pooled, { "-I", "upgrade" });
   EXPECT_EQ(walk.status, 0) << walk.out << walk.err;
   EXPECT_EQ(walk.out.substr(walk.out.size() - 27), "Database upgrade succeeded\n") << walk.out;
   EXPECT_EQ(ToolLocks(direct), "0");
   std::string before = vt::Snapshot(direct);

   static const std::regex refused(std::string(vt::kBanner) +
                                   "Database is in use by another vldbmgr run \\(vldbmgr check, process [0-9]+ on "
                                   "host [^,]+, server process [0-9]+ for 127\\.0\\.0\\.1\\)\n");
   const std::vector<vc::ToolRun> runs = { { pooled, { "-I", "upgrade" } }, { pooled, { "-f", "check" } },
                                           { pooled, { "unlock" } } };
   vt::RunResult holder;
   std::vector<vt::RunResult> results = vc::RunsWhileHeld(pooled, runs, &holder);
   EXPECT_EQ(holder.status, 0) << holder.out;
   ASSERT_EQ(results.size(), runs.size());
   for (size_t i = 0; i < runs.size(); i++)
   {
      EXPECT_EQ(results[i].status, 7) << runs[i].args.back();
      EXPECT_TRUE(std::regex_match(results[i].out, refused)) << results[i].out;
   }
   EXPECT_EQ(vt::Snapshot(direct), before);
   EXPECT_EQ(ToolLocks(direct), "0");

   vt::RunResult check = vt::Run(pooled, { "-f", "check" });
   EXPECT_EQ(check.status, 0) << check.out;
   EXPECT_EQ(CountOf(check.out, "Database check completed\n"), 1) << check.out;
   vt::RunResult unlock = vt::Run(pooled, { "unlock" });
   EXPECT_EQ(unlock.out, std::string(vt::kBanner) + "Database is not locked\n");
   EXPECT_EQ(unlock.status, 0);
   EXPECT_EQ(vt::Run(pooled, { "-I", "upgrade" }).out, std::string(vt::kBanner) + kUpToDate);
   EXPECT_EQ(ToolLocks(direct), "0");
}

/* Two walks from 14 started at once through the pooler: one walks, the
   other is refused before any change or, when the walk ended while it
   waited for the lock, finds nothing to do; no step runs twice. */
TEST_P(PgBouncer, UpgradesStartedAtOnceApplyEveryStepOnce)
{
   vt::TestDb direct = vt::FixtureDb(vt::Engine::PgSQL, 14);
   vt::TestDb pooled = vc::ToolThrough(direct, port);
   vt::RunResult second;
   vt::RunResult first = vt::RunWatched(pooled, { "-I", "upgrade" }, [&](const std::string &out, pid_t, int) {
      if (out.find("Upgrading from version 15") == std::string::npos)
         return true;
      second = vt::Run(pooled, { "-I", "upgrade" });
      return false;
   });
   EXPECT_EQ(first.status, 0) << first.out;
   EXPECT_EQ(first.out.substr(first.out.size() - 27), "Database upgrade succeeded\n") << first.out;
   if (second.status == 7)
      EXPECT_NE(second.out.find("Database is in use by another vldbmgr run (vldbmgr upgrade, process "),
                std::string::npos) << second.out;
   else
      EXPECT_EQ(second.out, std::string(vt::kBanner) + kUpToDate);
   for (int v = 14; v < vt::kToolVersion; v++)
      EXPECT_EQ(CountOf(first.out + second.out, "Upgrading from version " + std::to_string(v) + " to "), 1) << v;
   EXPECT_EQ(ToolLocksAfterRun(direct), "0");
}

/* A run killed with SIGKILL in the middle of its walk leaves nothing that
   blocks the next: a plain rerun through the pooler finishes the walk. */
TEST_P(PgBouncer, KilledRunBlocksNothing)
{
   vt::TestDb direct = vt::FixtureDb(vt::Engine::PgSQL, 14);
   vt::TestDb pooled = vc::ToolThrough(direct, port);
   vt::RunResult killed = vt::RunWatched(pooled, { "-I", "upgrade" }, [&](const std::string &out, pid_t pid, int) {
      if (out.find("Upgrading from version 30") == std::string::npos)
         return true;
      kill(pid, SIGKILL);
      return false;
   });
   EXPECT_EQ(killed.status, 128 + SIGKILL);
   vt::RunResult rerun = vt::Run(pooled, { "-I", "upgrade" });
   EXPECT_EQ(rerun.status, 0) << rerun.out << rerun.err;
   EXPECT_EQ(rerun.out.substr(rerun.out.size() - 27), "Database upgrade succeeded\n") << rerun.out;
   EXPECT_EQ(vt::Run(pooled, { "-I", "upgrade" }).out, std::string(vt::kBanner) + kUpToDate);
   EXPECT_EQ(ToolLocksAfterRun(direct), "0");
}

/*
 * The session that holds the run lock ends while a check through the
 * pooler waits at its first question (the server ends it, as an
 * administrator or a pooler's recycling may): the run no longer holds the
 * database, and none of its repairs is committed.
 */
TEST_P(PgBouncer, RunThatLostItsLockStoresNothing)
{
   vt::TestDb direct = vt::FixtureDb(vt::Engine::PgSQL, 14);
   vt::TestDb pooled = vc::ToolThrough(direct, port);
   ASSERT_EQ(vt::Run(pooled, { "-I", "upgrade" }).status, 0);
   std::string before = vt::Snapshot(direct);
   bool bEnded = false;
   vt::RunResult run = vt::RunWatched(
      pooled, { "check" },
      [&](const std::string &, pid_t, int fdTerminal) {
         if (!vt::WaitsForKey(fdTerminal))
            return true;
         if (!bEnded)
         {
            vt::Exec(direct, "SELECT pg_terminate_backend(pid) FROM pg_locks WHERE locktype='advisory' AND "
                             "classid=1447838786 AND granted;\n");
            // Gone from the server; the pooler may still keep its client side.
            bEnded = ToolLocksAfterRun(direct) == "0";
         }
         return write(fdTerminal, "y", 1) == 1;
      },
      true);
   EXPECT_TRUE(bEnded);
   EXPECT_NE((run.out + run.err).find("the connection that holds the run lock was lost ("), std::string::npos)
      << run.out << run.err;
   EXPECT_EQ(run.out.find("Changes was successfully committed"), std::string::npos) << run.out;
   EXPECT_EQ(vt::Snapshot(direct), before);
   EXPECT_EQ(ToolLocksAfterRun(direct), "0");
}

INSTANTIATE_TEST_SUITE_P(Modes, PgBouncer,
                         testing::Values(PoolMode{ "session", "VLT_PGBOUNCER_SESSION_PORT" },
                                         PoolMode{ "transaction", "VLT_PGBOUNCER_TRANSACTION_PORT" }),
                         [](const testing::TestParamInfo<PoolMode> &info) { return std::string(info.param.pszName); });

/* A pooler in statement mode keeps no transaction: every command is
   refused before it changes anything, with what to configure. */
TEST(PgBouncerStatementMode, RefusedBeforeAnyChange)
{
   std::string port = Env("VLT_PGBOUNCER_STATEMENT_PORT");
   if (port.empty())
      GTEST_SKIP() << "no PgBouncer (scripts/clusters.sh sets VLT_PGBOUNCER_STATEMENT_PORT)";
   vt::TestDb direct = vt::FixtureDb(vt::Engine::PgSQL, 14);
   vt::TestDb pooled = vc::ToolThrough(direct, port);
   std::string before = vt::Snapshot(direct);
   static const std::regex refused(
      std::string(vt::kBanner) +
      "Unable to make sure that no other vldbmgr works on this database: the connection goes through a pooler in "
      "statement mode, which keeps no transaction open: connect to the server directly or through a pool in "
      "session or transaction mode\nNothing was changed\\.\n");
   for (const std::vector<std::string> &args :
        std::vector<std::vector<std::string>>{ { "-I", "upgrade" }, { "-f", "check" }, { "unlock" } })
   {
      vt::RunResult r = vt::Run(pooled, args);
      EXPECT_EQ(r.status, 7) << args.back();
      EXPECT_TRUE(std::regex_match(r.out, refused)) << r.out;
   }
   EXPECT_EQ(vt::Snapshot(direct), before);
   EXPECT_EQ(ToolLocks(direct), "0");
}

}  // namespace
