/*
 * resume_test.cpp - an upgrade that fails or dies at any statement resumes
 * with a plain rerun, on every engine, and ends exactly where an
 * uninterrupted walk ends: the same tables, columns, indexes and rows.
 *
 * The walk is the whole one, from the fixture tests/fixtures/v14.sql to the tool's version,
 * without -X.  Faults come from the database library's test seam
 * (VLDBMGR_FAULT): the k-th statement fails, or the process is killed
 * right before or right after the engine ran it.
 *
 * The chains below touch every step in one database: each run has its
 * fault inside the next step (counted from the version update that opens
 * it, VLDBMGR_FAULT_FROM), so it also resumes what the run before it left.
 * The full matrix (every statement of the walk, each in a database of its
 * own) runs with VLT_FULL_MATRIX=1; see docs/upgrade-safety.md.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>
#include <string.h>
#include <time.h>

#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "harness.h"

namespace {

const int kFirstVersion = 14;
const int kLastVersion = vt::kToolVersion;

double Now()
{
   struct timespec ts;
   clock_gettime(CLOCK_MONOTONIC, &ts);
   return ts.tv_sec + ts.tv_nsec / 1e9;
}

vt::TestDb Fixture14(vt::Engine e)
{
   return vt::FixtureDb(e, kFirstVersion);
}

/* One statement of a run as the seam logs it. */
struct Statement
{
   long n;
   std::string kind;   // query, select, BEGIN, COMMIT
   std::string text;
};

std::vector<Statement> ReadLog(const std::string &path)
{
   std::vector<Statement> log;
   std::ifstream in(path);
   for (std::string line; std::getline(in, line);)
   {
      size_t a = line.find('\t');
      size_t b = line.find('\t', a + 1);
      if (a == std::string::npos || b == std::string::npos)
         continue;
      log.push_back({ atol(line.substr(0, a).c_str()), line.substr(a + 1, b - a - 1), line.substr(b + 1) });
   }
   return log;
}

/* The version update that ends the step to nVersion. */
std::string VersionUpdate(int nVersion)
{
   return "UPDATE config SET var_value='" + std::to_string(nVersion) + "' WHERE var_name='DBFormatVersion'";
}

bool IsSchemaChange(const std::string &text)
{
   for (const char *word : { "CREATE ", "ALTER ", "DROP ", "RENAME ", "TRUNCATE " })
      if (text.compare(0, strlen(word), word) == 0)
         return true;
   return false;
}

/*
 * Statements whose failure does not fail the walk, by design: the trial
 * table of the check of rights before the walk, the per-node indexes of
 * step 52 (dropped and created ignoring failures), and the widening of
 * nodes.community in step 64, which falls back to a copy of the column on
 * PostgreSQL (leaving the column last).
 */
bool HasFallback(const std::string &text)
{
   // Step 52 to 53 goes on past a failed index change of a node's table;
   // on MySQL that includes the journal written before it.
   bool bStep52Record = text.find("/*bookkeeping*/") != std::string::npos &&
                        (text.find("'52 0 ") != std::string::npos || text.find("='52 0 ") != std::string::npos);
   return text.find("vldbmgr_rights_probe") != std::string::npos || text.find(" idx_idata_") != std::string::npos ||
          text.find("ALTER TABLE nodes ALTER COLUMN community") != std::string::npos || bStep52Record;
}

/* An uninterrupted walk: its output, its statements, and the end state. */
struct Walk
{
   vt::RunResult run;
   std::vector<Statement> log;
   std::string state;
   double seconds = 0;
};

/* The state of a database, aside from what every walk makes anew: the
   GUIDs and the times of the run. */
std::string State(const vt::TestDb &db)
{
   return vt::WithoutRunMarks(vt::Snapshot(db));
}

const Walk &ReferenceWalk(vt::Engine e, int nFixture = kFirstVersion)
{
   static std::map<std::pair<vt::Engine, int>, Walk> s_cache;
   auto it = s_cache.find({ e, nFixture });
   if (it != s_cache.end())
      return it->second;
   Walk &walk = s_cache[{ e, nFixture }];
   vt::TestDb db = vt::FixtureDb(e, nFixture);
   std::string logPath = db.dir + "/statements.log";
   double t0 = Now();
   vt::RunOptions opt;
   opt.env = { "VLDBMGR_FAULT_LOG=" + logPath };
   opt.timeoutSec = 600;
   walk.run = vt::Run(db, { "upgrade" }, opt);
   walk.seconds = Now() - t0;
   walk.log = ReadLog(logPath);
   walk.state = State(db);
   return walk;
}

/* The statements of the step from nVersion in a fresh walk, numbered from 1
   after the statement that opens it (see VLDBMGR_FAULT_FROM). */
std::vector<Statement> StepStatements(const Walk &walk, int nVersion)
{
   std::vector<Statement> step;
   bool bIn = nVersion == kFirstVersion;
   for (const auto &s : walk.log)
   {
      if (bIn)
      {
         step.push_back(s);
         step.back().n = (long)step.size();
         if (s.text.find(VersionUpdate(nVersion + 1)) != std::string::npos)
         {
            // and the COMMIT right after it
            continue;
         }
         if (s.kind == "COMMIT" && step.size() >= 2 &&
             step[step.size() - 2].text.find(VersionUpdate(nVersion + 1)) != std::string::npos)
            break;
      }
      else if (s.text.find(VersionUpdate(nVersion)) != std::string::npos)
         bIn = true;
   }
   return step;
}

std::string LastLine(const std::string &out)
{
   size_t end = out.size();
   if (end > 0 && out[end - 1] == '\n')
      end--;
   size_t start = out.rfind('\n', end == 0 ? 0 : end - 1);
   start = start == std::string::npos ? 0 : start + 1;
   return out.substr(start, end - start);
}

class ResumeTest : public testing::TestWithParam<vt::Engine>
{
};

/* The walk from 14 passes on every engine without -X. */
TEST_P(ResumeTest, WalkFrom14WithoutIgnoringErrors)
{
   const Walk &walk = ReferenceWalk(GetParam());
   EXPECT_EQ(walk.run.status, 0);
   EXPECT_EQ(LastLine(walk.run.out), "Database upgrade succeeded") << walk.run.out;
   EXPECT_EQ(walk.run.err, "");
   EXPECT_NE(walk.state.find("DBFormatVersion|" + vt::ToolVersion() + "|"), std::string::npos);
   long nSchema = 0;
   for (const auto &s : walk.log)
      nSchema += IsSchemaChange(s.text) ? 1 : 0;
   printf("walk 14 to %d on %s: %zu statements (%ld schema changes), %.1f s\n", kLastVersion,
          vt::EngineName(GetParam()), walk.log.size(), nSchema, walk.seconds);
}

/* The version stored in the database, as a number (0 when unreadable). */
int StoredVersion(const vt::TestDb &db)
{
   return atoi(vt::ConfigValue(db, "DBFormatVersion").c_str());
}

/* One fault: where, and how. */
struct FaultPoint
{
   int nStep;           // from-version of the step it is in
   long nAt;            // statement number, counted from the start of the step
   std::string mode;    // fail, kill, killafter
   std::string text;    // the statement, for messages
};

/* Runs the upgrade with a fault; with bFromStep the count starts at the
   version update that opens the step, else at the run's first statement. */
vt::RunResult RunWithFault(const vt::TestDb &db, const FaultPoint &p, bool bFromStep)
{
   vt::RunOptions opt;
   opt.env = { "VLDBMGR_FAULT=" + p.mode + ":" + std::to_string(p.nAt) };
   if (bFromStep && p.nStep > kFirstVersion)
      opt.env.push_back("VLDBMGR_FAULT_FROM=" + VersionUpdate(p.nStep));
   return vt::Run(db, { "upgrade" }, opt);
}

/* A plain rerun must end the walk (unless the run with the fault did). */
void ExpectRerunCompletes(const vt::TestDb &db, const std::string &what)
{
   vt::RunResult r = vt::Run(db, { "upgrade" });
   std::string last = LastLine(r.out);
   if (last != "Your database format is up to date")
   {
      EXPECT_EQ(last, "Database upgrade succeeded") << what << "\n" << r.out << r.err;
   }
   EXPECT_EQ(StoredVersion(db), kLastVersion) << what << "\n" << r.out << r.err;
}

/* The point of a step a chain uses: fail at its first schema change, die
   right after its last
   schema change, or die in the middle; without schema changes, at its
   version update. */
FaultPoint ChainPoint(const Walk &walk, int nStep, const std::string &mode)
{
   std::vector<Statement> step = StepStatements(walk, nStep);
   const Statement *pFirst = nullptr, *pLast = nullptr, *pVersion = nullptr;
   for (const auto &s : step)
   {
      if (IsSchemaChange(s.text) && !HasFallback(s.text))
      {
         if (pFirst == nullptr)
            pFirst = &s;
         pLast = &s;
      }
      if (s.text.find(VersionUpdate(nStep + 1)) != std::string::npos)
         pVersion = &s;
   }
   const Statement *pChosen;
   if (mode == "fail")
      pChosen = pFirst;
   else if (mode == "killafter")
      pChosen = pLast != nullptr ? pLast : pVersion;
   else
      pChosen = step.empty() ? nullptr : &step[step.size() / 2];
   if (pChosen == nullptr)
      pChosen = pVersion;
   return pChosen == nullptr ? FaultPoint{ nStep, 0, mode, "" }
                             : FaultPoint{ nStep, pChosen->n, mode, pChosen->text };
}

/*
 * Every step, three times: a chain of runs each with a fault in the next
 * step, then a plain rerun; the end state equals the uninterrupted walk's.
 */
TEST_P(ResumeTest, FaultInEveryStepThenPlainRerun)
{
   const Walk &walk = ReferenceWalk(GetParam());
   ASSERT_EQ(LastLine(walk.run.out), "Database upgrade succeeded");
   for (const char *mode : { "fail", "killafter", "kill" })
   {
      SCOPED_TRACE(mode);
      vt::TestDb db = Fixture14(GetParam());
      int nFaults = 0;
      for (int nStep = kFirstVersion; nStep < kLastVersion; nStep++)
      {
         FaultPoint p = ChainPoint(walk, nStep, mode);
         ASSERT_GT(p.nAt, 0) << "no statements found for step " << nStep;
         if (StoredVersion(db) >= kLastVersion)
         {
            // The fault before did not end its run: check, and start afresh.
            EXPECT_EQ(State(db), walk.state) << "after a fault in step " << nStep - 1;
            db = Fixture14(GetParam());
         }
         vt::RunResult r = RunWithFault(db, p, true);
         nFaults++;
         EXPECT_EQ(r.out.find("Database upgrade succeeded"), std::string::npos)
            << mode << " at " << p.nAt << " in step " << nStep << " (" << p.text << ") went unnoticed:\n" << r.out;
      }
      ExpectRerunCompletes(db, mode);
      EXPECT_EQ(State(db), walk.state) << "state after the " << mode << " chain differs";
      printf("%s: %s in each of %d steps, resumed\n", vt::EngineName(GetParam()), mode, nFaults);
   }
}

/*
 * The full matrix, for VLT_FULL_MATRIX=1: every statement of the walk
 * fails in a database of its own, then a plain rerun; every schema change
 * and every version update is also killed before and right after it runs.
 */
TEST_P(ResumeTest, FullMatrix)
{
   if (getenv("VLT_FULL_MATRIX") == nullptr)
      GTEST_SKIP() << "set VLT_FULL_MATRIX=1 to run every fault point";
   const Walk &walk = ReferenceWalk(GetParam());
   ASSERT_EQ(LastLine(walk.run.out), "Database upgrade succeeded");
   const char *pszOnly = getenv("VLT_MATRIX_MODES");   // e.g. "fail" or "kill,killafter"
   std::string only = pszOnly != nullptr ? pszOnly : "fail,kill,killafter";
   std::set<long> chosen;   // VLT_MATRIX_POINTS=812,815: only these statements
   if (const char *pszPoints = getenv("VLT_MATRIX_POINTS"))
      for (const char *p = pszPoints; *p != 0; p += strcspn(p, ","), p += (*p == ',') ? 1 : 0)
         chosen.insert(strtol(p, nullptr, 10));
   std::map<std::string, int> points, diverged, fallback;
   double t0 = Now();
   for (const auto &s : walk.log)
   {
      for (const char *mode : { "fail", "kill", "killafter" })
      {
         if (only.find(mode) == std::string::npos)
            continue;
         bool bDdl = IsSchemaChange(s.text) || s.text.find("WHERE var_name='DBFormatVersion'") != std::string::npos;
         if ((std::string(mode) != "fail" && !bDdl) || (!chosen.empty() && chosen.count(s.n) == 0))
            continue;
         vt::TestDb db = Fixture14(GetParam());
         RunWithFault(db, FaultPoint{ kFirstVersion, s.n, mode, s.text }, false);
         std::string where = std::string(mode) + " at " + std::to_string(s.n) + " (" + s.text + ")";
         ExpectRerunCompletes(db, where);
         points[mode]++;
         if (State(db) != walk.state)
         {
            if (std::string(mode) == "fail" && HasFallback(s.text))
               fallback[mode]++;   // the walk went on by design
            else
            {
               diverged[mode]++;
               ADD_FAILURE() << "state differs after " << where << "\n" << vt::StateDifference(State(db), walk.state);
            }
         }
      }
   }
   for (const auto &m : points)
      printf("%s: %s at %d points, %d diverged, %d took a fallback by design\n", vt::EngineName(GetParam()),
             m.first.c_str(), m.second, diverged[m.first], fallback[m.first]);
   printf("%s: %.0f s\n", vt::EngineName(GetParam()), Now() - t0);
}

using vt::BlockVersion;
using vt::UnblockVersion;

/* A table that a step rebuilds: its old columns, and the same in the new table. */
struct RebuiltTable
{
   const char *pszName;
   const char *pszOldColumns;
   const char *pszNewColumns;
};

const RebuiltTable kRebuilt[] = {
   { "policy_event_list", "rule_id,event_id", "rule_id,event_code" },
   { "cond_dci_map", "condition_id,dci_id,node_id,dci_func,num_polls", "condition_id,dci_id,node_id,dci_func,num_polls" },
   { "dci_schedules", "item_id,schedule", "item_id,schedule" },
   { "address_lists", "list_type,addr_type,addr1,addr2", "list_type,addr_type,addr1,addr2" },
};

/* Every row of a rebuilt table wherever it is now: in the table (old or
   new), and in the old table kept aside on MySQL; as a sorted set. */
std::set<std::string> RowsAnywhere(const vt::TestDb &db, const RebuiltTable &t)
{
   std::set<std::string> rows;
   std::string kept = std::string(t.pszName) + "_vlold";
   for (const auto &from : { std::make_pair(std::string(t.pszName), std::string(t.pszNewColumns)),
                             std::make_pair(std::string(t.pszName), std::string(t.pszOldColumns)),
                             std::make_pair(kept, std::string(t.pszOldColumns)) })
   {
      if (!vt::TryExec(db, "SELECT " + from.second + " FROM " + from.first + ";\n"))
         continue;
      for (const auto &row : vt::Query(db, "SELECT " + from.second + " FROM " + from.first))
      {
         std::string line;
         for (const auto &field : row)
            line += field + "|";
         rows.insert(line);
      }
   }
   return rows;
}

/* What an operator's bad day did, and what removes its cause. */
struct Scenario
{
   const char *pszName;
   int nFixture;                              // 14 or 65
   std::function<void(const vt::TestDb &)> cause;
   std::vector<std::string> env;              // a fault of the seam, if any
   std::function<void(const vt::TestDb &)> cure;
};

std::vector<Scenario> Scenarios()
{
   auto none = [](const vt::TestDb &) {};
   auto killAt = [](const std::string &statement, int k) {
      return std::vector<std::string>{ "VLDBMGR_FAULT=kill:" + std::to_string(k), "VLDBMGR_FAULT_FROM=" + statement };
   };
   return {
      { "the version update of step 76 refused", 65, [](const vt::TestDb &db) { BlockVersion(db, 77); }, {},
        UnblockVersion },
      { "the version update of step 80 refused", 65, [](const vt::TestDb &db) { BlockVersion(db, 81); }, {},
        UnblockVersion },
      { "killed in the copy of step 76", 65, none, killAt("INSERT INTO cond_dci_map", 1), none },
      { "killed before the old table of step 80 goes", 65, none,
        killAt("INSERT INTO address_lists (list_type,community_id,addr_type,addr1,addr2) VALUES(2", 1), none },
      { "killed right after step 17 set its table aside", 14, none, killAt("SELECT rule_id,event_id FROM policy_event_list", 2),
        none },
      { "killed in the copy of step 17", 14, none, killAt("INSERT INTO policy_event_list", 1), none },
      { "a modules table in the way of step 17", 14,
        [](const vt::TestDb &db) { vt::Exec(db, "CREATE TABLE modules (x integer);\n"); }, {},
        [](const vt::TestDb &db) { vt::Exec(db, "DROP TABLE modules;\n"); } },
      { "a failure after the first column of step 65", 65, none,
        { "VLDBMGR_FAULT=fail:1", "VLDBMGR_FAULT_FROM=ALTER TABLE submap_links ADD port1" }, none },
   };
}

/*
 * Each scenario: the run fails or dies; every row of the rebuilt tables is
 * still in the database; once the cause is removed, a plain rerun ends at
 * the tool's version in the state of an uninterrupted walk.
 */
TEST_P(ResumeTest, ScenariosEndLikeAnUninterruptedWalk)
{
   for (const Scenario &sc : Scenarios())
   {
      SCOPED_TRACE(sc.pszName);
      const Walk &reference = ReferenceWalk(GetParam(), sc.nFixture);
      ASSERT_EQ(LastLine(reference.run.out), "Database upgrade succeeded") << reference.run.out;
      vt::TestDb db = vt::FixtureDb(GetParam(), sc.nFixture);
      std::map<std::string, std::set<std::string>> before;
      for (const auto &t : kRebuilt)
         before[t.pszName] = RowsAnywhere(db, t);
      sc.cause(db);
      vt::RunOptions opt;
      opt.env = sc.env;
      vt::RunResult r = vt::Run(db, { "upgrade" }, opt);
      EXPECT_EQ(r.out.find("Database upgrade succeeded"), std::string::npos) << r.out;
      for (const auto &t : kRebuilt)
         for (const auto &row : before[t.pszName])
            EXPECT_EQ(RowsAnywhere(db, t).count(row), 1u) << t.pszName << " lost " << row << " after:\n" << r.out;
      sc.cure(db);
      r = vt::Run(db, { "upgrade" });
      EXPECT_EQ(LastLine(r.out), "Database upgrade succeeded") << r.out;
      EXPECT_EQ(State(db), reference.state);
   }
}

/*
 * A stored value that cannot be read is never replaced by a default: the
 * step that reads it fails, and the rerun copies the stored value.  The
 * delete of step 52's old index template may fail and the step still stores
 * the new template.  Each fails once, at its statement.
 */
TEST_P(ResumeTest, FailedReadsNeverTakeTheDefault)
{
   struct
   {
      int nFixture;
      const char *pszFrom;       // the fault is at this statement (0) or the k-th after it
      int nAt;
      const char *pszLastLine;   // of the run with the failure
   } cases[] = {
      // Step 25's read of the index command: commit, begin, version check, then the read.
      { 14, "SET var_value='25' WHERE var_name='DBFormatVersion'", 4, "Database upgrade failed" },
      { 14, "SELECT var_value FROM config WHERE var_name='TopologyRootObjectName'", 0, "Database upgrade failed" },
      { 14, "SELECT var_value FROM config WHERE var_name='TopologyRootImageId'", 0, "Database upgrade failed" },
      { 14, "SELECT id FROM users", 0, "Database upgrade failed" },
      { 14, "SELECT id FROM user_groups", 0, "Database upgrade failed" },
      { 65, "SELECT var_value FROM config WHERE var_name='SyslogRetentionTime'", 0, "Database upgrade failed" },
      { 14, "DELETE FROM config WHERE var_name='IDataIndexCreationCommand_1'", 0, "Database upgrade succeeded" },
   };
   for (const auto &c : cases)
   {
      SCOPED_TRACE(c.pszFrom);
      const Walk &reference = ReferenceWalk(GetParam(), c.nFixture);
      vt::TestDb db = vt::FixtureDb(GetParam(), c.nFixture);
      vt::RunOptions opt;
      opt.env = { "VLDBMGR_FAULT=fail:" + std::to_string(c.nAt), std::string("VLDBMGR_FAULT_FROM=") + c.pszFrom };
      vt::RunResult r = vt::Run(db, { "upgrade" }, opt);
      EXPECT_EQ(LastLine(r.out), c.pszLastLine) << r.out;
      r = vt::Run(db, { "upgrade" });
      EXPECT_NE(LastLine(r.out), "Database upgrade failed") << r.out;
      EXPECT_EQ(State(db), reference.state);
   }
}

/*
 * Ctrl-C at the question of step 20: the run ends inside the step; a plain
 * rerun (no terminal, so the answer is "N") ends like an uninterrupted walk.
 */
TEST_P(ResumeTest, InterruptedAtAQuestionThenRerun)
{
   const Walk &reference = ReferenceWalk(GetParam());
   vt::TestDb db = Fixture14(GetParam());
   vt::WatchedRun run = vt::RunWatched(
      db, { "upgrade" },
      [](const std::string &out, pid_t pid, int fd) {
         if (vt::WaitsForKey(fd) && out.find("(Y/N) ") != std::string::npos)
         {
            kill(pid, SIGINT);
            return false;
         }
         return true;
      },
      true);
   EXPECT_EQ(run.status, 128 + SIGINT) << run.out;
   EXPECT_EQ(StoredVersion(db), 20);
   vt::RunResult r = vt::Run(db, { "upgrade" });
   EXPECT_EQ(LastLine(r.out), "Database upgrade succeeded") << r.out;
   EXPECT_EQ(State(db), reference.state);
}

/*
 * Two runs at once, with and without -X: while the first waits at the
 * question of step 20 (holding its lock), the second says who holds the
 * database and changes nothing; the first then ends like a single run.
 */
TEST_P(ResumeTest, SecondRunAtOnceIsRefused)
{
   const Walk &reference = ReferenceWalk(GetParam());
   for (bool bIgnore : { false, true })
   {
      SCOPED_TRACE(bIgnore ? "with -X" : "without -X");
      std::vector<std::string> args = bIgnore ? std::vector<std::string>{ "-X", "upgrade" }
                                              : std::vector<std::string>{ "upgrade" };
      vt::TestDb db = Fixture14(GetParam());
      vt::RunResult second;
      pid_t firstPid = 0;
      vt::WatchedRun first = vt::RunWatched(
         db, args,
         [&](const std::string &out, pid_t pid, int fd) {
            if (!vt::WaitsForKey(fd) || out.size() < 6 || out.compare(out.size() - 6, 6, "(Y/N) ") != 0)
               return true;
            if (firstPid == 0)
            {
               firstPid = pid;
               second = vt::Run(db, args);
            }
            return write(fd, "N", 1) == 1;
         },
         true);
      EXPECT_EQ(LastLine(first.out), "Database upgrade succeeded") << first.out;
      ASSERT_NE(firstPid, 0);
      // MySQL names the holder by its connection, the others by its process.
      std::string holder = GetParam() == vt::Engine::MySQL ? "connection [0-9]+ of .* from .*"
                                                           : ".*process " + std::to_string(firstPid) + "[ ,:].*";
      std::regex refused(std::string(vt::kBanner) + "Database is in use by another vldbmgr run \\(" + holder +
                         "\\)\n");
      EXPECT_TRUE(std::regex_match(second.out, refused)) << second.out;
      EXPECT_EQ(second.status, 7);
      EXPECT_EQ(second.err, "");
      EXPECT_EQ(State(db), reference.state);
   }
}

/* MySQL: -M on a character set of 4 bytes a character is refused before
   the first change. */
TEST_P(ResumeTest, MyIsamWithWideCharacterSetRefusedBeforeAnyChange)
{
   if (GetParam() != vt::Engine::MySQL)
      GTEST_SKIP() << "MySQL only";
   vt::TestDb db = Fixture14(GetParam());
   std::string before = State(db);
   vt::RunResult r = vt::Run(db, { "-M", "upgrade" });
   EXPECT_EQ(r.out, std::string(vt::kBanner) + "Upgrading database...\n"
                    "The MyISAM table type (-M) cannot hold the keys of this upgrade: the database's character set "
                    "utf8mb4 takes up to 4 bytes a character,\n"
                    "and MyISAM keys are limited to 1000 bytes (the schema has keys of varchar(255) columns).\n"
                    "Nothing was changed.  Upgrade with -I (InnoDB), or give the database a character set of at most\n"
                    "3 bytes a character (ALTER DATABASE ... CHARACTER SET utf8mb3), then run the upgrade again.\n"
                    "Database upgrade failed\n");
   EXPECT_EQ(State(db), before);
}

/* A login that may change rows but not the schema is refused before the
   first change, with the engine's reason. */
TEST_P(ResumeTest, MissingRightsRefusedBeforeAnyChange)
{
   const char *pszReader = getenv(GetParam() == vt::Engine::MySQL ? "VLT_MYSQL_READER" : "VLT_PGSQL_READER");
   if (GetParam() == vt::Engine::SQLite || pszReader == nullptr)
      GTEST_SKIP() << "needs a server with a login of row rights only";
   vt::TestDb db = Fixture14(GetParam());
   if (GetParam() == vt::Engine::PgSQL)
      vt::Exec(db, std::string("GRANT SELECT, INSERT, UPDATE, DELETE ON ALL TABLES IN SCHEMA public TO ") + pszReader +
                      ";\n");
   std::string before = State(db);
   vt::TestDb reader = db;
   reader.config = std::regex_replace(db.config, std::regex("velmord\\.conf$"), "reader.conf");
   std::string text = vt::ReadFile(db.config);
   vt::WriteFile(reader.config, std::regex_replace(text, std::regex("DBLogin = [^\n]*"),
                                                   std::string("DBLogin = ") + pszReader));

   vt::RunResult r = vt::Run(reader, { "upgrade" });
   std::regex refused(std::string(vt::kBanner) + "Upgrading database...\nThe login " + pszReader +
                      " may not create, alter and drop tables in this database \\([^\n]+\\)\\.\n"
                      "Nothing was changed\\.  Grant it those rights" +
                      (GetParam() == vt::Engine::MySQL ? " \\(CREATE, ALTER, DROP and INDEX\\)" : "") +
                      ", then run the upgrade again\\.\nDatabase upgrade failed\n");
   EXPECT_TRUE(std::regex_match(r.out, refused)) << r.out;
   EXPECT_EQ(State(db), before);
}

/* PostgreSQL: a database with more nodes than the server's lock table
   can hold the reindex step's locks for is refused before the first change
   (the step would fail half-way with "out of shared memory"), and the
   refusal names the setting that makes room. */
TEST_P(ResumeTest, TooManyNodesForTheLockTableRefusedBeforeAnyChange)
{
   if (GetParam() != vt::Engine::PgSQL)
      GTEST_SKIP() << "PostgreSQL only: its locks stay in a shared table until the commit";
   vt::TestDb db = Fixture14(GetParam());
   int nPerTransaction = atoi(vt::QueryValue(db, "SELECT current_setting('max_locks_per_transaction')").c_str());
   int nSlots = atoi(vt::QueryValue(db, "SELECT current_setting('max_connections')::integer+"
                                        "current_setting('max_prepared_transactions')::integer")
                        .c_str());
   ASSERT_GT(nPerTransaction * nSlots, 0);
   // Three nodes are in the fixture; this many more need one lock too many.
   int nNodes = (nPerTransaction * nSlots - 200) / 3 + 1;
   vt::Exec(db, "INSERT INTO nodes SELECT 1000+n,'n',0,0,'10.1.0.1','public',0,0,0,0,0,0,0,'',1 "
                "FROM generate_series(1," + std::to_string(nNodes - 3) + ") AS n;\n");
   std::string before = State(db);
   int nNeeded = nNodes * 3 + 200;
   vt::RunResult r = vt::Run(db, { "upgrade" });
   EXPECT_EQ(r.out, std::string(vt::kBanner) + "Upgrading database...\n"
                    "Step 52 to 53 rebuilds the index of all " + std::to_string(nNodes) +
                    " node data tables in one transaction, which holds\n"
                    "about " + std::to_string(nNeeded) + " locks until it commits; this PostgreSQL server has room for " +
                    std::to_string(nPerTransaction * nSlots) + "\n"
                    "(max_locks_per_transaction " + std::to_string(nPerTransaction) + " x " + std::to_string(nSlots) +
                    " sessions).\n"
                    "Nothing was changed.  Set max_locks_per_transaction to at least " +
                    std::to_string((nNeeded + nSlots - 1) / nSlots) + " in postgresql.conf,\n"
                    "restart the server, then run the upgrade again.\n"
                    "Database upgrade failed\n");
   EXPECT_EQ(State(db), before);
}

INSTANTIATE_TEST_SUITE_P(Engines, ResumeTest,
                         testing::ValuesIn([] {
                            std::vector<vt::Engine> engines;
                            for (vt::Engine e : vt::TestEngines())
                               if (e != vt::Engine::ODBC)
                                  engines.push_back(e);
                            return engines;
                         }()),
                         vt::EngineParamName());

}  // namespace
