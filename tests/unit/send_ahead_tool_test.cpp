// The tool's side of sending ahead (dbmgr/sendahead.cpp): the statements
// that wait to go ahead, the rule that decides what may, and the loop that
// sends them, on every engine with a driver of its own.  Each case is a
// step-like loop run twice on fresh databases, once with the library
// sending everything one by one and once as it chooses, and both runs must
// show the same: the same output, the same outcome and the same rows left.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "internal.h"
#include "tool_db.h"

namespace {

/* A step-like loop: its statements, and how it runs them. */
struct LoopCase
{
   const char *name;
   std::vector<const char *> statements;   // "SELECT ..." runs through SelectQuery, the rest through ExecQueryAhead
   bool ignoreErrors;                      // -X
   int failuresShown;                      // "SQL query failed" lines expected
   const char *rowsLeft;                   // column a of t after the loop's transaction, joined by ","
};

const LoopCase kLoops[] = {
   { "AllSucceed", { "INSERT INTO t VALUES (1)", "INSERT INTO t VALUES (2)", "UPDATE t SET a=3 WHERE a=2" }, false, 0,
     "1,3" },
   // Without -X the loop stops at the failure, nothing after it is sent,
   // and the step is rolled back.
   { "StopsAtTheFirstFailure",
     { "INSERT INTO t VALUES (1)", "INSERT INTO t VALUES (1)", "INSERT INTO t VALUES (2)" }, false, 1, "" },
   // Under -X every failure is shown where it happens and the rest runs.
   { "IgnoreErrorsShowsEach",
     { "INSERT INTO t VALUES (1)", "INSERT INTO t VALUES (1)", "INSERT INTO t VALUES (2)", "INSERT INTO nowhere VALUES (3)",
       "INSERT INTO t VALUES (4)" },
     true, 2, "1,2,4" },
   // A select sends what waits first, and sees it.
   { "SelectSeesWhatWaited",
     { "INSERT INTO t VALUES (1)", "SELECT count(*) FROM t", "INSERT INTO t VALUES (2)" }, false, 0, "1,2" },
   // A failure found by the select's send is reported by the next call.
   { "FailureFoundBySelectIsReported",
     { "INSERT INTO t VALUES (1)", "INSERT INTO t VALUES (1)", "SELECT count(*) FROM t", "INSERT INTO t VALUES (2)" },
     true, 1, "1,2" },
   // A schema change goes ahead on PostgreSQL only; the loop's outcome is
   // the same everywhere.
   { "SchemaChangeInTheMiddle",
     { "INSERT INTO t VALUES (1)", "CREATE TABLE u (b integer)", "INSERT INTO u VALUES (5)", "INSERT INTO t VALUES (2)" },
     false, 0, "1,2" },
};

struct Outcome
{
   std::string output;
   int bOk = 0;
   std::string rows;
};

struct SendAheadToolTest : ::testing::TestWithParam<vt::Engine>
{
   void TearDown() override { vlsrv::g_bSendAhead = true; }

   /* Runs the loop in a transaction of its own, as the step runner does,
      with sending ahead on or off. */
   Outcome RunLoop(const LoopCase &c, bool bAhead)
   {
      Outcome out;
      vt::TestDb db = vt::NewDb(GetParam());
      vt::Exec(db, "CREATE TABLE t (a integer not null primary key)");
      if (!ut::ConnectTool(db, ut::SyntaxOf(GetParam()), 0, c.ignoreErrors))
         return out;
      vlsrv::g_bSendAhead = bAhead;
      FindNonTransactionalTables();
      fflush(stdout);
      testing::internal::CaptureStdout();
      int bDone = BeginTransaction();
      EXPECT_EQ(MaySendAhead("INSERT INTO t VALUES (1)"), bAhead && GetParam() != vt::Engine::SQLite);
      // The failure rule of the step runner: a failure ends the loop and
      // the step unless -X is given.
      for (size_t i = 0; i < c.statements.size() && bDone; i++)
      {
         const char *s = c.statements[i];
         if (strncmp(s, "SELECT", 6) == 0)
            DBFreeResult(SelectQuery(s));
         else if (!ExecQueryAhead(s) && !c.ignoreErrors)
            bDone = 0;
      }
      int nCommitted = DB_COMMIT_NOT_SENT;
      if (bDone && !SendWaitingAheadAndCommit(&nCommitted) && !c.ignoreErrors)
         bDone = 0;
      DiscardWaitingAhead();
      if (bDone && nCommitted == DB_COMMIT_NOT_SENT)
         nCommitted = CommitTransaction();
      if (!bDone || nCommitted != DB_COMMIT_DONE)
      {
         RollbackTransaction();
         bDone = 0;
      }
      fflush(stdout);
      out.output = testing::internal::GetCapturedStdout();
      // Each run has a database of its own, which MySQL names in its messages.
      for (size_t at = out.output.find(db.name); at != std::string::npos; at = out.output.find(db.name, at))
         out.output.replace(at, db.name.size(), "<db>");
      out.bOk = bDone;
      ut::DisconnectTool();
      for (const auto &row : vt::Query(db, "SELECT a FROM t ORDER BY a"))
         out.rows += (out.rows.empty() ? "" : ",") + row[0];
      return out;
   }
};

/* The failure displays in an output: the lines that open one. */
int FailuresShown(const std::string &output)
{
   std::istringstream lines(output);
   int n = 0;
   for (std::string line; std::getline(lines, line);)
      n += line.rfind("SQL query failed", 0) == 0 ? 1 : 0;
   return n;
}

TEST_P(SendAheadToolTest, LoopsSeeWhatOneByOneShows)
{
   for (const LoopCase &c : kLoops)
   {
      SCOPED_TRACE(c.name);
      Outcome oneByOne = RunLoop(c, false);
      Outcome ahead = RunLoop(c, true);
      EXPECT_EQ(ahead.output, oneByOne.output);
      EXPECT_EQ(ahead.bOk, oneByOne.bOk);
      EXPECT_EQ(ahead.rows, oneByOne.rows);
      EXPECT_EQ(FailuresShown(oneByOne.output), c.failuresShown) << oneByOne.output;
      EXPECT_EQ(oneByOne.rows, c.rowsLeft);
   }
}

/* What may go ahead, statement by statement, inside a transaction of an
   engine that sends ahead; outside one, and under -t, nothing may. */
TEST_P(SendAheadToolTest, TheOneRuleForWhatMayGoAhead)
{
   vt::TestDb db = vt::NewDb(GetParam());
   vt::Exec(db, "CREATE TABLE t (a integer not null primary key)");
   ASSERT_TRUE(ut::ConnectTool(db, ut::SyntaxOf(GetParam())));
   FindNonTransactionalTables();
   bool bSends = GetParam() != vt::Engine::SQLite;
   bool bPg = GetParam() == vt::Engine::PgSQL;
   EXPECT_EQ(MaySendAhead(nullptr), 0) << "outside a transaction";
   ASSERT_EQ(BeginTransaction(), 1);
   const struct
   {
      const char *statement;
      bool may;
   } kRules[] = {
      { nullptr, bSends },                                   // selects
      { "INSERT INTO t VALUES (1)", bSends },
      { "UPDATE t SET a=2", bSends },
      { "CREATE TABLE u (b integer)", bSends && bPg },       // schema changes commit at once on MySQL
      { "  drop INDEX idx_x", bSends && bPg },
   };
   for (const auto &r : kRules)
      EXPECT_EQ(MaySendAhead(r.statement), r.may ? 1 : 0) << (r.statement ? r.statement : "(select)");
   std::string huge(600 * 1024, ' ');
   EXPECT_EQ(MaySendAhead(("INSERT INTO t VALUES (1)" + huge).c_str()), 0) << "too long to wait";
   g_bTraceQueries = 1;
   EXPECT_EQ(MaySendAhead(nullptr), 0) << "-t";
   EXPECT_EQ(MaySendAhead("INSERT INTO t VALUES (1)"), 0) << "-t";
   g_bTraceQueries = 0;
   RollbackTransaction();
   ut::DisconnectTool();
}

INSTANTIATE_TEST_SUITE_P(Engines, SendAheadToolTest, ::testing::ValuesIn(ut::NativeEngines()), vt::EngineParamName());

}  // namespace
