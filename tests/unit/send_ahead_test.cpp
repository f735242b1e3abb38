// Statements sent ahead (DBQueryAhead, DBSelectAhead) through the database
// library on every engine: each case runs twice on fresh databases, once
// with VLDBMGR_SEND_AHEAD=0 (one statement at a time) and once as the
// library chooses, and both runs must tell the same: the same return
// values and error texts, the same rows seen inside the transaction and
// left after it, the same statements met by the fault seam.  Each run is a
// child process of its own, so that the driver and the fault seam start
// fresh and a run may be killed.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "engines.h"
#include "library_db.h"

namespace {

/*
 * What a run tells.  Lines starting "=" are facts every engine must show;
 * lines starting "~" (error texts, engine-specific outcomes) are only
 * compared between the two runs of a case; lines starting "!" are facts
 * that differ between the two runs.
 */
struct Transcript
{
   db_handle_t h = nullptr;
   std::string text;

   void Fact(const std::string &line) { text += "=" + line + "\n"; }
   /* A fact that differs between the two runs. */
   void ModeFact(const std::string &line) { text += "!" + line + "\n"; }
   void Note(const std::string &line) { text += "~" + line + "\n"; }

   void Run(const std::string &sql)
   {
      char err[DBDRV_MAX_ERROR_TEXT] = "";
      if (!DBQueryEx(h, sql.c_str(), err))
         Fact("failed: " + sql + ": " + err);
   }

   /* Column 0 of every row, joined by ","; "failed: <error>" on failure. */
   std::string Select(const std::string &query)
   {
      char err[DBDRV_MAX_ERROR_TEXT] = "";
      db_result_t r = DBSelectEx(h, query.c_str(), err);
      if (r == nullptr)
         return std::string("failed: ") + err;
      std::string out;
      char buf[256];
      for (int i = 0; i < DBGetNumRows(r); i++)
         out += (i > 0 ? "," : "") + std::string(DBGetField(r, i, 0, buf, sizeof(buf)));
      DBFreeResult(r);
      return out;
   }

   /* How a batch's outcome is told. */
   enum BatchCheck
   {
      kRetry,      // also whether its error is the one DBQueryEx gives for the failed statement
      kNoRetry,    // the failed statement is not run again
      kNoteOnly,   // its outcome differs between engines
   };

   /* A batch: the count that succeeded, and with kRetry whether its error
      is the one DBQueryEx gives for the failed statement run again after
      the batch (as a failed insert of a duplicate key allows). */
   void Batch(const std::vector<std::string> &sql, BatchCheck nCheck = kRetry)
   {
      std::vector<const char *> texts;
      for (const std::string &s : sql)
         texts.push_back(s.c_str());
      char err[DBDRV_MAX_ERROR_TEXT] = "";
      int n = DBQueryAhead(h, texts.data(), (int)texts.size(), err);
      std::string outcome = "batch " + std::to_string(n) + " of " + std::to_string(sql.size());
      if (nCheck == kNoteOnly)
         Note(outcome);
      else
         Fact(outcome);
      if (n < (int)sql.size())
      {
         Note(std::string("batch error: ") + err);
         char again[DBDRV_MAX_ERROR_TEXT] = "";
         if (nCheck == kRetry)
            Fact(std::string("same error alone: ") +
                 (DBQueryEx(h, texts[n], again) == 0 && strcmp(err, again) == 0 ? "yes" : again));
      }
   }

   /* A batch with the commit after it: the count and whether it committed. */
   void BatchCommit(const std::vector<std::string> &sql)
   {
      std::vector<const char *> texts;
      for (const std::string &s : sql)
         texts.push_back(s.c_str());
      char err[DBDRV_MAX_ERROR_TEXT] = "";
      int nOutcome = DB_COMMIT_NOT_SENT;
      int n = DBQueryAheadCommit(h, texts.data(), (int)texts.size(), err, &nOutcome);
      Fact("batch " + std::to_string(n) + " of " + std::to_string(sql.size()) + ", committed " +
           std::to_string(nOutcome));
      if (n < (int)sql.size())
         Note(std::string("batch error: ") + err);
   }

   void Prefetch(const std::vector<std::string> &sql)
   {
      std::vector<const char *> texts;
      for (const std::string &s : sql)
         texts.push_back(s.c_str());
      DBSelectAhead(h, texts.data(), (int)texts.size());
   }
};

std::vector<std::string> Inserts(int nFrom, int nTo)
{
   std::vector<std::string> out;
   for (int i = nFrom; i <= nTo; i++)
      out.push_back("INSERT INTO t (a) VALUES (" + std::to_string(i) + ")");
   return out;
}

/* A batch stops at its failed statement, with that statement's own
   message; the ones before it stay, none after it ran, and the
   transaction goes on and commits. */
void BatchStopsAtTheFailure(Transcript &t, const vt::TestDb &)
{
   t.Run("CREATE TABLE t (a integer PRIMARY KEY)");
   t.Run("INSERT INTO t (a) VALUES (1)");
   if (!DBBegin(t.h))
      t.Fact("BEGIN failed");
   t.ModeFact(std::string("send ahead: ") + (DBCanSendAhead(t.h) ? "yes" : "no"));
   t.Batch({ "INSERT INTO t (a) VALUES (2)", "INSERT INTO t (a) VALUES (3)", "INSERT INTO t (a) VALUES (1)",
             "INSERT INTO t (a) VALUES (4)" });
   t.Fact("rows " + t.Select("SELECT a FROM t ORDER BY a"));

   // More than go at once, failing in a later group.
   std::vector<std::string> many = Inserts(100, 2599);
   many[1700] = "INSERT INTO t (a) VALUES (3)";
   t.Batch(many);
   t.Fact("rows " + t.Select("SELECT count(*) FROM t") + " up to " + t.Select("SELECT max(a) FROM t"));

   // A statement the engine cannot parse; one ending in a comment.
   t.Batch({ "INSERT INTO t (a) VALUES (5)", "INSRT INTO t (a) VALUES (6)", "INSERT INTO t (a) VALUES (7)" });
   t.Batch({ "INSERT INTO t (a) VALUES (8) -- eight", "INSERT INTO t (a) VALUES (10)" });
   // Two statements in one text: whatever the engine makes of it alone.
   t.Batch({ "INSERT INTO t (a) VALUES (11); INSERT INTO t (a) VALUES (12)", "INSERT INTO t (a) VALUES (13)" },
           Transcript::kNoteOnly);
   // A statement of more than a megabyte (which some engines take alone),
   // and one longer than MariaDB's packet limit (refused unsent there).
   std::string big = "INSERT INTO t (a) VALUES (21) /*" + std::string(1100 * 1000, 'x') + "*/";
   std::string huge = "INSERT INTO t (a) VALUES (23) /*" + std::string(17 * 1000 * 1000, 'x') + "*/";
   t.Batch({ "INSERT INTO t (a) VALUES (20)", big, "INSERT INTO t (a) VALUES (22)" });
   t.Batch({ "INSERT INTO t (a) VALUES (24)", huge, "INSERT INTO t (a) VALUES (25)" }, Transcript::kNoteOnly);
   t.Note("rows " + t.Select("SELECT a FROM t WHERE a < 100 ORDER BY a"));
   t.Run("INSERT INTO t (a) VALUES (14)");
   t.Fact(std::string("commit ") + (DBCommit(t.h) ? "ok" : "failed"));
   t.Fact("rows " + t.Select("SELECT count(*) FROM t WHERE a < 5 OR a = 14"));
}

/* A kept result is that of the moment the select is asked for: a write
   before it throws it away; a select asked out of order throws away the
   ones before it. */
void PrefetchSeesWrites(Transcript &t, const vt::TestDb &)
{
   t.Run("CREATE TABLE t (a integer PRIMARY KEY, b varchar(20))");
   t.Run("INSERT INTO t (a, b) VALUES (1, 'one')");
   DBBegin(t.h);
   t.Prefetch({ "SELECT count(*) FROM t", "SELECT b FROM t WHERE a=1" });
   t.Run("INSERT INTO t (a, b) VALUES (2, 'two')");
   t.Run("UPDATE t SET b='uno' WHERE a=1");
   t.Fact("count " + t.Select("SELECT count(*) FROM t"));
   t.Fact("b " + t.Select("SELECT b FROM t WHERE a=1"));

   t.Prefetch({ "SELECT b FROM t WHERE a=1", "SELECT b FROM t WHERE a=2", "SELECT count(*) FROM t" });
   t.Fact("count " + t.Select("SELECT count(*) FROM t"));
   t.Fact("b " + t.Select("SELECT b FROM t WHERE a=2"));

   // Many more than go at once, an empty result and a NULL among them.
   std::vector<std::string> many;
   for (int i = 0; i < 2500; i++)
      many.push_back("SELECT b FROM t WHERE a=" + std::to_string(i % 4));
   many[1200] = "SELECT NULL";
   t.Prefetch(many);
   const char *const kExpected[] = { "", "uno", "two", "" };
   int nRight = 0;
   for (size_t i = 0; i < many.size(); i++)
      nRight += t.Select(many[i]) == kExpected[i % 4] ? 1 : 0;
   t.Fact("right " + std::to_string(nRight));
   t.Prefetch({ "SELECT a FROM t WHERE a > 100" });
   t.Fact("empty [" + t.Select("SELECT a FROM t WHERE a > 100") + "]");
   t.Fact(std::string("commit ") + (DBCommit(t.h) ? "ok" : "failed"));
}

/* Selects kept but not yet sent go behind the statements of a batch that
   comes first, and see what it did; when the batch stops at a failure they
   have not run, and go with the next batch. */
void PrefetchRidesABatch(Transcript &t, const vt::TestDb &)
{
   t.Run("CREATE TABLE t (a integer PRIMARY KEY, b varchar(20))");
   t.Run("INSERT INTO t (a, b) VALUES (1, 'one')");
   DBBegin(t.h);
   t.Prefetch({ "SELECT count(*) FROM t", "SELECT b FROM t WHERE a=2", "SELECT b FROM t WHERE a=1" });
   t.Batch({ "INSERT INTO t (a, b) VALUES (2, 'two')", "UPDATE t SET b='uno' WHERE a=1" });
   t.Fact("count " + t.Select("SELECT count(*) FROM t"));
   t.Fact("b " + t.Select("SELECT b FROM t WHERE a=2"));
   t.Fact("b " + t.Select("SELECT b FROM t WHERE a=1"));

   t.Prefetch({ "SELECT count(*) FROM t", "SELECT max(a) FROM t", "SELECT a FROM nowhere", "SELECT min(a) FROM t" });
   t.Batch({ "INSERT INTO t (a, b) VALUES (3, 'three')", "INSERT INTO t (a, b) VALUES (1, 'dup')",
             "INSERT INTO t (a, b) VALUES (4, 'four')" },
           Transcript::kNoRetry);
   t.Batch({ "INSERT INTO t (a, b) VALUES (5, 'five')" }, Transcript::kNoRetry);
   t.Fact("count " + t.Select("SELECT count(*) FROM t"));
   t.Fact("max " + t.Select("SELECT max(a) FROM t"));
   std::string failed = t.Select("SELECT a FROM nowhere");
   t.Fact(std::string("nowhere ") + (failed.compare(0, 7, "failed:") == 0 ? "failed" : failed));
   t.Fact("min " + t.Select("SELECT min(a) FROM t"));
   t.Fact(std::string("commit ") + (DBCommit(t.h) ? "ok" : "failed"));
   t.Fact("rows " + t.Select("SELECT a FROM t ORDER BY a"));
}

/* The last statements of a batch and the COMMIT together: committed when
   all succeeded; at a failure nothing is committed and the transaction
   goes on; more statements than one batch takes. */
void BatchWithItsCommit(Transcript &t, const vt::TestDb &)
{
   t.Run("CREATE TABLE t (a integer PRIMARY KEY)");
   t.Run("INSERT INTO t (a) VALUES (1)");
   DBBegin(t.h);
   // A ";" in a text keeps it apart on MySQL: there the library commits after it.
   t.BatchCommit({ "INSERT INTO t (a) VALUES (2)", "INSERT INTO t (a) VALUES (3)", "UPDATE t SET a=a WHERE ';'=';'" });
   t.Fact("rows " + t.Select("SELECT a FROM t ORDER BY a"));
   DBBegin(t.h);
   t.BatchCommit({ "INSERT INTO t (a) VALUES (4)", "INSERT INTO t (a) VALUES (1)", "INSERT INTO t (a) VALUES (5)" });
   t.Run("INSERT INTO t (a) VALUES (6)");
   t.Fact(std::string("rollback ") + (DBRollback(t.h) ? "ok" : "failed"));
   t.Fact("rows " + t.Select("SELECT a FROM t ORDER BY a"));
   std::vector<std::string> many = Inserts(100, 2599);
   many.back() += " /* start here */";
   DBBegin(t.h);
   t.BatchCommit(many);
   // After a commit that failed the transaction is to be rolled back.
   t.Note(std::string("rollback ") + (DBRollback(t.h) ? "ok" : "failed"));
   t.Fact("count " + t.Select("SELECT count(*) FROM t"));
}

/* A select that fails when sent ahead fails again when asked for, with
   the same message, and leaves the transaction usable. */
void FailedPrefetchRunsAgain(Transcript &t, const vt::TestDb &)
{
   t.Run("CREATE TABLE t (a integer PRIMARY KEY)");
   t.Run("INSERT INTO t (a) VALUES (1)");
   DBBegin(t.h);
   t.Prefetch({ "SELECT count(*) FROM t", "SELECT a FROM nowhere", "SELECT max(a) FROM t", "SELECT 1/0",
                "SELECT min(a) FROM t" });
   t.Fact("count " + t.Select("SELECT count(*) FROM t"));
   std::string failed = t.Select("SELECT a FROM nowhere");
   t.Fact(std::string("nowhere ") + (failed.compare(0, 7, "failed:") == 0 ? "failed" : failed));
   t.Note(failed);
   t.Fact("max " + t.Select("SELECT max(a) FROM t"));
   t.Note("division " + t.Select("SELECT 1/0"));
   t.Fact("min " + t.Select("SELECT min(a) FROM t"));
   t.Run("INSERT INTO t (a) VALUES (2)");
   t.Fact(std::string("commit ") + (DBCommit(t.h) ? "ok" : "failed"));
   t.Fact("rows " + t.Select("SELECT a FROM t ORDER BY a"));
   t.Fact(std::string("same error alone: ") + (t.Select("SELECT a FROM nowhere") == failed ? "yes" : "no"));
}

/* Outside a transaction nothing is sent ahead: another session's write
   shows, and a batch's statements before a failure stay on their own. */
void NothingAheadOutsideATransaction(Transcript &t, const vt::TestDb &db)
{
   t.Run("CREATE TABLE t (a integer PRIMARY KEY)");
   t.Run("INSERT INTO t (a) VALUES (1)");
   t.Fact(std::string("send ahead: ") + (DBCanSendAhead(t.h) ? "yes" : "no"));
   t.Prefetch({ "SELECT count(*) FROM t" });
   vt::Exec(db, "INSERT INTO t (a) VALUES (2)");
   t.Fact("count " + t.Select("SELECT count(*) FROM t"));
   t.Batch({ "INSERT INTO t (a) VALUES (3)", "INSERT INTO t (a) VALUES (1)", "INSERT INTO t (a) VALUES (4)" });

   // Nor after the transaction ended.
   DBBegin(t.h);
   t.Prefetch({ "SELECT count(*) FROM t" });
   DBCommit(t.h);
   t.Fact(std::string("send ahead: ") + (DBCanSendAhead(t.h) ? "yes" : "no"));
   vt::Exec(db, "INSERT INTO t (a) VALUES (5)");
   t.Fact("count " + t.Select("SELECT count(*) FROM t"));
}

/* The fault seam meets the statements sent ahead as it meets them one by
   one (numbers counted from the statement holding "start here"). */
void UnderTheFaultSeam(Transcript &t, const vt::TestDb &)
{
   t.Run("CREATE TABLE t (a integer PRIMARY KEY)");
   t.Run("INSERT INTO t (a) VALUES (1)");
   DBBegin(t.h);
   t.Batch({ "INSERT INTO t (a) VALUES (2) /* start here */", "INSERT INTO t (a) VALUES (3)",
             "INSERT INTO t (a) VALUES (4)", "INSERT INTO t (a) VALUES (5)", "INSERT INTO t (a) VALUES (6)" },
           Transcript::kNoRetry);
   t.Prefetch({ "SELECT count(*) FROM t", "SELECT max(a) FROM t", "SELECT min(a) FROM t" });
   t.Fact("count " + t.Select("SELECT count(*) FROM t"));
   t.Fact("max " + t.Select("SELECT max(a) FROM t"));
   t.Fact("min " + t.Select("SELECT min(a) FROM t"));
   t.Fact(std::string("commit ") + (DBCommit(t.h) ? "ok" : "failed"));
   t.Fact("rows " + t.Select("SELECT a FROM t ORDER BY a"));
}

struct Case
{
   const char *name;
   void (*pfnRun)(Transcript &, const vt::TestDb &);
   std::string fault;   // VLDBMGR_FAULT for the run, counted from "start here"
   /* The facts; "@" stands for the engine's answer to DBCanSendAhead in
      the run that sends ahead. */
   std::string facts;
};

const Case kCases[] = {
   { "batch stops at the failure", BatchStopsAtTheFailure, "",
     "send ahead: @\n"
     "batch 2 of 4\nsame error alone: yes\nrows 1,2,3\n"
     "batch 1700 of 2500\nsame error alone: yes\nrows 1703 up to 1799\n"
     "batch 1 of 3\nsame error alone: yes\n"
     "batch 2 of 2\n"
     "batch 3 of 3\n"
     "commit ok\nrows 4\n" },
   { "prefetch sees writes", PrefetchSeesWrites, "",
     "count 2\nb uno\ncount 2\nb two\nright 2500\nempty []\ncommit ok\n" },
   { "prefetch rides a batch", PrefetchRidesABatch, "",
     "batch 2 of 2\ncount 2\nb two\nb uno\nbatch 1 of 3\nbatch 1 of 1\ncount 4\nmax 5\nnowhere failed\nmin 1\n"
     "commit ok\nrows 1,2,3,5\n" },
   { "batch with its commit", BatchWithItsCommit, "",
     "batch 3 of 3, committed 1\nrows 1,2,3\nbatch 1 of 3, committed -1\nrollback ok\nrows 1,2,3\n"
     "batch 2500 of 2500, committed 1\ncount 2503\n" },
   // The seam's point at the last commit: it fails, and nothing of that
   // transaction stays.
   { "fault at the commit", BatchWithItsCommit, "fail:1",
     "batch 3 of 3, committed 1\nrows 1,2,3\nbatch 1 of 3, committed -1\nrollback ok\nrows 1,2,3\n"
     "batch 2500 of 2500, committed 0\ncount 3\n" },
   { "failed prefetch runs again", FailedPrefetchRunsAgain, "",
     "count 1\nnowhere failed\nmax 1\nmin 1\ncommit ok\nrows 1,2\nsame error alone: yes\n" },
   { "nothing ahead outside a transaction", NothingAheadOutsideATransaction, "",
     "send ahead: no\ncount 2\nbatch 1 of 3\nsame error alone: yes\nsend ahead: no\ncount 4\n" },
   { "fault in a batch", UnderTheFaultSeam, "fail:3",
     "batch 3 of 5\ncount 4\nmax 4\nmin 1\ncommit ok\nrows 1,2,3,4\n" },
   { "fault at a prefetched select", UnderTheFaultSeam, "fail:6",
     "batch 5 of 5\ncount 6\nmax failed: fault injected at statement 6\nmin 1\ncommit ok\nrows 1,2,3,4,5,6\n" },
   { "kill in a batch", UnderTheFaultSeam, "kill:3", "killed\n" },
   { "kill after a prefetched select", UnderTheFaultSeam, "killafter:5", "killed\n" },
};

struct RunOutcome
{
   std::string transcript;   // "killed" when the seam killed the run
   std::string faultLog;     // the statements the seam met
   std::string rows;         // the table afterwards, read directly
};

/* Runs a case in a child process on a fresh database. */
RunOutcome RunCase(vt::Engine e, const Case &c, bool bSendAhead)
{
   vt::TestDb db = vt::NewDb(e);
   std::string dir = vt::TempDir();
   std::string out = dir + "/transcript", log = dir + "/fault.log";
   // The connection settings, from the configuration file's "Key = Value" lines.
   struct Setting
   {
      char *pszTarget;
      size_t nSize;
      std::string key, value;
   } settings[] = {
      { g_szDbDriver, sizeof(g_szDbDriver), "DBDriver", "" },       { g_szDbServer, sizeof(g_szDbServer), "DBServer", "" },
      { g_szDbName, sizeof(g_szDbName), "DBName", "" },             { g_szDbLogin, sizeof(g_szDbLogin), "DBLogin", "" },
      { g_szDbPassword, sizeof(g_szDbPassword), "DBPassword", "" }, { g_szDbDrvParams, sizeof(g_szDbDrvParams), "DBDrvParams", "" },
   };
   std::string config = "\n" + vt::ReadFile(db.config);
   for (Setting &s : settings)
   {
      size_t nAt = config.find("\n" + s.key + " = ");
      if (nAt == std::string::npos)
         continue;
      size_t nStart = nAt + 1 + s.key.size() + 3;
      s.value = config.substr(nStart, config.find('\n', nStart) - nStart);
   }
   fflush(nullptr);
   pid_t pid = fork();
   if (pid == 0)
   {
      setenv("VLDBMGR_DRIVER_DIR", vt::ToolPath().substr(0, vt::ToolPath().rfind('/')).c_str(), 1);
      setenv("VLDBMGR_SEND_AHEAD", bSendAhead ? "1" : "0", 1);
      setenv("VLDBMGR_FAULT_LOG", log.c_str(), 1);
      if (!c.fault.empty())
      {
         setenv("VLDBMGR_FAULT", c.fault.c_str(), 1);
         setenv("VLDBMGR_FAULT_FROM", "start here", 1);
      }
      for (const auto &s : settings)
         snprintf(s.pszTarget, s.nSize, "%s", s.value.c_str());
      Transcript t;
      if (!DBInit(0, 0, 0, nullptr) || (t.h = DBConnect()) == nullptr)
         _exit(2);
      c.pfnRun(t, db);
      DBDisconnect(t.h);
      DBUnloadDriver();
      vt::WriteFile(out, t.text);
      _exit(0);
   }
   RunOutcome o;
   int status = 0;
   EXPECT_EQ(waitpid(pid, &status, 0), pid);
   if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
      o.transcript = "killed\n";
   else
   {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "run ended with status " << status;
      o.transcript = access(out.c_str(), F_OK) == 0 ? vt::ReadFile(out) : "";
   }
   // An engine's message may name the database, which differs between runs.
   for (size_t at = o.transcript.find(db.name); !db.name.empty() && at != std::string::npos;
        at = o.transcript.find(db.name, at))
      o.transcript.replace(at, db.name.size(), "<db>");
   o.faultLog = access(log.c_str(), F_OK) == 0 ? vt::ReadFile(log) : "";
   for (const auto &row : vt::Query(db, "SELECT a FROM t ORDER BY a"))
      o.rows += row[0] + ",";
   return o;
}

/* The transcript without the lines that differ between the runs. */
std::string Comparable(const std::string &transcript)
{
   std::string out;
   size_t nStart = 0;
   while (nStart < transcript.size())
   {
      size_t nEnd = transcript.find('\n', nStart);
      std::string line = transcript.substr(nStart, nEnd - nStart);
      if (line.empty() || line[0] != '!')
         out += line + "\n";
      nStart = nEnd + 1;
   }
   return out;
}

/* The facts of a transcript, without their marks. */
std::string Facts(const std::string &transcript)
{
   std::string out;
   size_t nStart = 0;
   while (nStart < transcript.size())
   {
      size_t nEnd = transcript.find('\n', nStart);
      std::string line = transcript.substr(nStart, nEnd - nStart);
      if (line == "killed")
         out += line + "\n";
      else if (!line.empty() && (line[0] == '=' || line[0] == '!'))
         out += line.substr(1) + "\n";
      nStart = nEnd + 1;
   }
   return out;
}

struct SendAheadTest : ::testing::TestWithParam<vt::Engine>
{
};

TEST_P(SendAheadTest, SameAsOneByOne)
{
   bool bEngineSendsAhead = GetParam() == vt::Engine::PgSQL || GetParam() == vt::Engine::MySQL;
   for (const Case &c : kCases)
   {
      SCOPED_TRACE(c.name);
      RunOutcome one = RunCase(GetParam(), c, false);
      RunOutcome ahead = RunCase(GetParam(), c, true);
      std::string expected = c.facts;
      for (size_t at = expected.find('@'); at != std::string::npos; at = expected.find('@'))
         expected.replace(at, 1, bEngineSendsAhead ? "yes" : "no");
      EXPECT_EQ(Facts(ahead.transcript), expected) << ahead.transcript;
      EXPECT_EQ(Comparable(ahead.transcript), Comparable(one.transcript));
      EXPECT_EQ(ahead.faultLog, one.faultLog);
      EXPECT_EQ(ahead.rows, one.rows);
   }
}

INSTANTIATE_TEST_SUITE_P(Engines, SendAheadTest, ::testing::ValuesIn(ut::NativeEngines()), vt::EngineParamName());

}  // namespace
