// The journal of an upgrade step (dbmgr/journal.cpp), the way a step on
// MySQL drives it, against a real SQLite database whose syntax is set to
// MySQL: the journal switches on by the syntax and keeps its row in the
// config table as on the server.  What the row holds after each call is
// read directly from the file, never through the tool.
#include <gtest/gtest.h>

#include <string>

#include "tool_db.h"

namespace {

struct JournalTest : ::testing::Test
{
   vt::TestDb db;

   void SetUp() override
   {
      db = ut::ConfigDb();
      ASSERT_TRUE(ut::ConnectTool(db, DIALECT_MYSQL));
      LoadStepJournal();   // none stored: no earlier test's position lingers
   }
   void TearDown() override
   {
      EndStepJournal(0);
      ut::DisconnectTool();
   }

   /* The journal's row as stored, "" when there is none. */
   std::string Row()
   {
      auto rows = vt::Query(db, "SELECT var_value FROM config WHERE var_name='DBUpgradeCheckpoint'");
      return rows.empty() ? "" : rows[0][0];
   }
   void Store(const std::string &value)
   {
      vt::Exec(db, "INSERT INTO config VALUES ('DBUpgradeCheckpoint','" + value + "',0,0)");
   }
};

/* Right before each schema change the position is written: version,
   operation, statement, state 1 (outcome unknown); a write that is no
   schema change counts but writes nothing; the step's end removes it. */
TEST_F(JournalTest, PositionIsWrittenBeforeEachSchemaChange)
{
   LoadStepJournal();
   EXPECT_EQ(BeginStepJournal(50), 0);
   SetJournalOperation(1);
   EXPECT_EQ(JournalBeforeWrite("INSERT INTO t VALUES (1)"), JOURNAL_SEND);
   JournalAfterWrite("INSERT INTO t VALUES (1)", 1);
   EXPECT_EQ(Row(), "");
   EXPECT_EQ(StepJournalIsStored(), 0);

   EXPECT_EQ(JournalBeforeWrite("CREATE TABLE a (x integer)"), JOURNAL_SEND);
   EXPECT_EQ(Row(), "50 1 1 1");
   JournalAfterWrite("CREATE TABLE a (x integer)", 1);
   EXPECT_EQ(StepJournalCommittedWork(), 1);

   SetJournalOperation(2);
   EXPECT_EQ(JournalBeforeWrite("  alter TABLE a ADD y integer"), JOURNAL_SEND);
   EXPECT_EQ(Row(), "50 2 0 1");
   JournalAfterWrite("  alter TABLE a ADD y integer", 1);
   EXPECT_EQ(StepJournalIsStored(), 1);

   EXPECT_EQ(FinishStepJournal(), 1);
   EXPECT_EQ(Row(), "");
}

/* A stored position resumes the step of its version: earlier operations
   and statements are passed over, and the stored statement runs again,
   tolerant of "already so" only while its outcome was unknown. */
TEST_F(JournalTest, StoredPositionResumesItsStep)
{
   struct Case
   {
      const char *stored;    // the row before the run
      int version;           // the step that begins
      int resumes;           // BeginStepJournal's answer
      int skipsOp1;          // operation 1 passed over
      int firstWrite;        // JOURNAL_ value of operation 2's statement 0
      int secondWrite;       // ... and of its statement 1
   };
   const Case cases[] = {
      { "50 2 1 1", 50, 1, 1, JOURNAL_SKIP, JOURNAL_SEND_TOLERANT },
      { "50 2 1 0", 50, 1, 1, JOURNAL_SKIP, JOURNAL_SEND },
      { "50 2 0 1", 50, 1, 1, JOURNAL_SEND_TOLERANT, JOURNAL_SEND },
      { "49 2 1 1", 50, 0, 0, JOURNAL_SEND, JOURNAL_SEND },      // another step's journal
      { "not a position", 50, 0, 0, JOURNAL_SEND, JOURNAL_SEND },
   };
   for (const Case &c : cases)
   {
      SCOPED_TRACE(c.stored);
      vt::Exec(db, "DELETE FROM config");
      Store(c.stored);
      LoadStepJournal();
      EXPECT_EQ(BeginStepJournal(c.version), c.resumes);
      if (!c.resumes)
         vt::Exec(db, "DELETE FROM config");   // a fresh step writes a row of its own
      EXPECT_EQ(JournalSkipsOperation(1), c.skipsOp1);
      SetJournalOperation(2);
      EXPECT_EQ(JournalBeforeWrite("DROP TABLE a"), c.firstWrite);
      EXPECT_EQ(JournalBeforeWrite("DROP TABLE b"), c.secondWrite);
      EndStepJournal(0);
   }
}

/* After a failed step: with nothing of it committed the row goes; after
   a change the server committed, a failed schema change is stored as known
   to have failed (state 0), so the next run runs it strictly. */
TEST_F(JournalTest, FailedStepLeavesTheRowTheNextRunNeeds)
{
   BeginStepJournal(50);
   SetJournalOperation(1);
   EXPECT_EQ(JournalBeforeWrite("CREATE TABLE a (x integer)"), JOURNAL_SEND);
   JournalAfterWrite("CREATE TABLE a (x integer)", 0);
   EXPECT_EQ(StepJournalCommittedWork(), 0);
   EndStepJournal(1);
   EXPECT_EQ(Row(), "");

   BeginStepJournal(50);
   SetJournalOperation(1);
   JournalBeforeWrite("INSERT INTO t VALUES (1)");
   JournalAfterWrite("INSERT INTO t VALUES (1)", 1);
   EXPECT_EQ(JournalBeforeWrite("CREATE TABLE a (x integer)"), JOURNAL_SEND);
   EXPECT_EQ(Row(), "50 1 1 1");
   JournalAfterWrite("CREATE TABLE a (x integer)", 0);
   EXPECT_EQ(StepJournalCommittedWork(), 1);   // the INSERT went with the implicit commit
   EndStepJournal(1);
   EXPECT_EQ(Row(), "50 1 1 0");
}

/* Paused, and on every other syntax, nothing is numbered or written. */
TEST_F(JournalTest, NothingIsKeptWhenPausedOrOnOtherEngines)
{
   BeginStepJournal(50);
   SetJournalOperation(1);
   PauseStepJournal(1);
   EXPECT_EQ(JournalBeforeWrite("CREATE TABLE a (x integer)"), JOURNAL_SEND);
   PauseStepJournal(0);
   EXPECT_EQ(Row(), "");
   EndStepJournal(0);

   for (SqlDialect syntax : { DIALECT_PGSQL, DIALECT_SQLITE, DIALECT_MSSQL, DIALECT_ORACLE })
   {
      g_nDbSyntax = syntax;
      Store("50 1 0 1");
      LoadStepJournal();
      EXPECT_EQ(BeginStepJournal(50), 0) << syntax;
      SetJournalOperation(1);
      EXPECT_EQ(JournalBeforeWrite("CREATE TABLE a (x integer)"), JOURNAL_SEND) << syntax;
      EXPECT_EQ(StepJournalIsStored(), 0) << syntax;
      EndStepJournal(1);
      EXPECT_EQ(Row(), "50 1 0 1") << syntax;   // left alone
      vt::Exec(db, "DELETE FROM config");
   }
}

}  // namespace
