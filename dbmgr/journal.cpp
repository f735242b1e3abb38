/*
 * journal.cpp - the journal of an upgrade step on MySQL and MariaDB: where
 * the step stands, kept in a config row so that a later run can resume.
 *
 * Those servers commit the open transaction at every schema change (CREATE,
 * ALTER, DROP, RENAME, TRUNCATE), so a step that fails, or a run that is
 * killed, after its first such statement cannot be rolled back as a whole.
 * The step runner therefore numbers the operations of a step (the code
 * before the operation list is operation 0, the list's entries 1, 2, ...),
 * and the statement layer numbers the statements that change something
 * within each operation.  Right before each schema change, inside the
 * transaction that the change is about to commit, the position is stored in
 * the config row DBUpgradeCheckpoint as "<version> <operation> <statement>
 * <state>": state 1 while the outcome of that statement is not known, 0
 * once it is known to have failed.  Everything before the position is then
 * committed together with it.  The step's own commit removes the row, in
 * the same transaction that stores the new version.
 *
 * A run that finds the row for the version it is about to upgrade resumes
 * there: operations before the stored one are not run at all, statements
 * before the stored one within it are passed over, and the stored statement
 * is run again.  With state 1 an error that means "already so" (the table,
 * column or index exists, or is already gone) counts as success, because
 * the interrupted run may have completed that statement.
 *
 * On other engines a step is one transaction in full and none of this is
 * done.
 */
#include "vldbmgr.h"

#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <ctype.h>

/* Name of the config row that holds the journal. */
#define JOURNAL_ROW "DBUpgradeCheckpoint"

/* The journal of the step that runs now. */
typedef struct StepJournal
{
   int bActive;               /* a step runs on MySQL */
   int nVersion;              /* the step's from-version */
   int iOp;                   /* operation that runs now */
   int nWrite;                /* statements of it that change something, so far */
   int bPaused;               /* statements are neither numbered nor recorded */
   int bRowStored;            /* the config row exists (in the transaction) */

   int bResuming;             /* passing over what the stored position says is done */
   int iResumeOp;             /* the stored position */
   int nResumeWrite;
   int bResumeUncertain;      /* its statement may have completed */

   int bRowFromEarlierRun;    /* the journal's row was there when the step began */
   int bPendingChange;        /* a change since the last schema change, not committed yet */
   int bWorkCommitted;        /* the server has committed some of the step's work */

   int bFailedDdl;            /* the last schema change failed */
   int iFailedOp;             /* ... at this position */
   int nFailedWrite;
} StepJournal;

static StepJournal s_journal;

/* The journal found at the start of the walk: version, position, state; version 0 for none. */
static int s_nLoadedVersion;
static int s_iLoadedOp;
static int s_nLoadedWrite;
static int s_nLoadedState;

/* Errors of a schema change that mean its work is already there. */
static const char *const s_pszAlreadyDone[] =
{
   "already exists",          /* table, index */
   "Duplicate column name",
   "Duplicate key name",
   "Unknown table",           /* DROP of a table that is gone */
   "Can't DROP",              /* column or index that is gone */
   "doesn't exist",           /* RENAME of a table that is gone */
   NULL
};

int IsSchemaChange(const char *pszQuery)
{
   static const char *const s_pszWords[] = { "ALTER", "CREATE", "DROP", "RENAME", "TRUNCATE", NULL };
   while (isspace((unsigned char)*pszQuery))
      pszQuery++;
   for (int i = 0; s_pszWords[i] != NULL; i++)
   {
      size_t nLength = strlen(s_pszWords[i]);
      if ((strncasecmp(pszQuery, s_pszWords[i], nLength) == 0) && isspace((unsigned char)pszQuery[nLength]))
         return 1;
   }
   return 0;
}

/* The statement that stores the position in the config row. */
static void FormatJournalWrite(char *pszQuery, int iOp, int nWrite, int nState)
{
   if (s_journal.bRowStored)
      snprintf(pszQuery, JOURNAL_WRITE_SIZE,
               DB_BOOKKEEPING_MARK "UPDATE config SET var_value='%d %d %d %d' WHERE var_name='" JOURNAL_ROW "'",
               s_journal.nVersion, iOp, nWrite, nState);
   else
      snprintf(pszQuery, JOURNAL_WRITE_SIZE,
               DB_BOOKKEEPING_MARK "INSERT INTO config (var_name,var_value,is_visible,need_server_restart) VALUES ('" JOURNAL_ROW
               "','%d %d %d %d',0,0)",
               s_journal.nVersion, iOp, nWrite, nState);
}

/* A write of the journal failed: said so. */
static void ShowJournalFailure(const char *pszError)
{
   ConsoleWrite("Unable to record the progress of the upgrade step (");
   ConsoleWriteText(pszError);
   ConsoleWrite(")\n");
}

void JournalWriteSent(int bSuccess, const char *pszError)
{
   if (bSuccess)
      s_journal.bRowStored = 1;
   else
      ShowJournalFailure(pszError);
}

int JournalSendWrite(const char *pszJournalWrite)
{
   char szError[SQL_ERROR_TEXT_SIZE];
   int bSuccess = DBQueryEx(g_hDatabase, pszJournalWrite, szError);
   JournalWriteSent(bSuccess, szError);
   return bSuccess;
}

void LoadStepJournal(void)
{
   char szValue[JOURNAL_WRITE_SIZE];
   s_nLoadedVersion = 0;
   if (g_nDbSyntax != DIALECT_MYSQL)
      return;
   if (ProbeConfigValue("SELECT var_value FROM config WHERE var_name='" JOURNAL_ROW "'", szValue, sizeof(szValue)) != 1)
      return;
   int nVersion, iOp, nWrite, nState;
   if ((sscanf(szValue, "%d %d %d %d", &nVersion, &iOp, &nWrite, &nState) == 4) && (nVersion > 0) && (iOp >= 0) &&
       (nWrite >= 0))
   {
      s_nLoadedVersion = nVersion;
      s_iLoadedOp = iOp;
      s_nLoadedWrite = nWrite;
      s_nLoadedState = nState;
   }
}

int BeginStepJournal(int nVersion)
{
   memset(&s_journal, 0, sizeof(s_journal));
   if (g_nDbSyntax != DIALECT_MYSQL)
      return 0;
   s_journal.bActive = 1;
   s_journal.nVersion = nVersion;
   if (s_nLoadedVersion != nVersion)
      return 0;
   s_journal.bRowStored = 1;
   s_journal.bRowFromEarlierRun = 1;
   s_journal.bResuming = 1;
   s_journal.iResumeOp = s_iLoadedOp;
   s_journal.nResumeWrite = s_nLoadedWrite;
   s_journal.bResumeUncertain = (s_nLoadedState != 0);
   s_nLoadedVersion = 0;   /* a later step of this run starts afresh */
   return 1;
}

void SetJournalOperation(int iOp)
{
   s_journal.iOp = iOp;
   s_journal.nWrite = 0;
   if (s_journal.bResuming && (iOp > s_journal.iResumeOp))
      s_journal.bResuming = 0;
}

int JournalSkipsOperation(int iOp)
{
   return s_journal.bActive && s_journal.bResuming && (iOp < s_journal.iResumeOp);
}

int JournalResumeStatement(void)
{
   if (s_journal.bActive && s_journal.bResuming && (s_journal.iOp == s_journal.iResumeOp))
      return s_journal.nResumeWrite;
   return -1;
}

void PauseStepJournal(int bPause)
{
   s_journal.bPaused = bPause;
}

void JournalRewindWrite(char *pszJournalWrite)
{
   pszJournalWrite[0] = 0;
   if (!s_journal.bActive || !s_journal.bRowStored)
      return;
   FormatJournalWrite(pszJournalWrite, s_journal.iOp, 0, 0);
   s_journal.bFailedDdl = 0;   /* the failed step's end must leave the journal so */
}

void JournalRestartOperation(void)
{
   if (s_journal.bActive && s_journal.bResuming && (s_journal.iOp == s_journal.iResumeOp))
   {
      s_journal.nResumeWrite = 0;
      s_journal.bResumeUncertain = 0;
   }
}

int JournalPrepareWrite(const char *pszQuery, char *pszJournalWrite)
{
   pszJournalWrite[0] = 0;
   if (!s_journal.bActive || s_journal.bPaused)
      return JOURNAL_SEND;
   int nWrite = s_journal.nWrite++;
   int bTolerant = 0;
   if (s_journal.bResuming && (s_journal.iOp == s_journal.iResumeOp))
   {
      if (nWrite < s_journal.nResumeWrite)
         return JOURNAL_SKIP;
      s_journal.bResuming = 0;
      bTolerant = s_journal.bResumeUncertain;
   }
   if (!IsSchemaChange(pszQuery))
      return JOURNAL_SEND;
   FormatJournalWrite(pszJournalWrite, s_journal.iOp, nWrite, 1);
   return bTolerant ? JOURNAL_SEND_TOLERANT : JOURNAL_SEND;
}

int JournalBeforeWrite(const char *pszQuery)
{
   char szJournalWrite[JOURNAL_WRITE_SIZE];
   int nJournal = JournalPrepareWrite(pszQuery, szJournalWrite);
   if (szJournalWrite[0] != 0 && !JournalSendWrite(szJournalWrite))
      return JOURNAL_FAIL;
   return nJournal;
}

int IsAlreadyDoneError(const char *pszError)
{
   for (int i = 0; s_pszAlreadyDone[i] != NULL; i++)
   {
      if (strstr(pszError, s_pszAlreadyDone[i]) != NULL)
         return 1;
   }
   return 0;
}

void JournalAfterWrite(const char *pszQuery, int bSuccess)
{
   if (!s_journal.bActive || s_journal.bPaused)
      return;
   if (!IsSchemaChange(pszQuery))
   {
      s_journal.bPendingChange |= bSuccess;
      return;
   }
   /* The server committed what was pending before it ran the statement,
      and the statement itself when it succeeded. */
   if (bSuccess || s_journal.bPendingChange)
      s_journal.bWorkCommitted = 1;
   s_journal.bPendingChange = 0;
   s_journal.bFailedDdl = !bSuccess;
   s_journal.iFailedOp = s_journal.iOp;
   s_journal.nFailedWrite = s_journal.nWrite - 1;
}

int FinishStepJournal(void)
{
   if (!s_journal.bActive || !s_journal.bRowStored)
      return 1;
   char szError[SQL_ERROR_TEXT_SIZE];
   if (!DBQueryEx(g_hDatabase, DB_BOOKKEEPING_MARK "DELETE FROM config WHERE var_name='" JOURNAL_ROW "'", szError))
   {
      ShowJournalFailure(szError);
      return 0;
   }
   return 1;
}

int StepJournalIsStored(void)
{
   return s_journal.bActive && s_journal.bRowStored;
}

int StepJournalCommittedWork(void)
{
   return s_journal.bActive && (s_journal.bWorkCommitted || s_journal.bRowFromEarlierRun);
}

void EndStepJournal(int bRolledBack)
{
   /* After a failed step, now outside any transaction: when the server
      committed nothing of the step's work, the journal's row goes too and the
      database is as it was.  Otherwise a schema change that failed did not
      happen: the journal says so, and the next run runs it again strictly
      rather than taking "already exists" for its own work. */
   if (bRolledBack && s_journal.bActive && s_journal.bRowStored)
   {
      char szQuery[JOURNAL_WRITE_SIZE];
      if (!StepJournalCommittedWork())
         snprintf(szQuery, sizeof(szQuery), DB_BOOKKEEPING_MARK "DELETE FROM config WHERE var_name='" JOURNAL_ROW "'");
      else if (s_journal.bFailedDdl)
         snprintf(szQuery, sizeof(szQuery),
                  DB_BOOKKEEPING_MARK "UPDATE config SET var_value='%d %d %d 0' WHERE var_name='" JOURNAL_ROW
                  "' AND var_value='%d %d %d 1'",
                  s_journal.nVersion, s_journal.iFailedOp, s_journal.nFailedWrite, s_journal.nVersion,
                  s_journal.iFailedOp, s_journal.nFailedWrite);
      else
         szQuery[0] = 0;
      if (szQuery[0] != 0)
         DBQuery(g_hDatabase, szQuery);
   }
   memset(&s_journal, 0, sizeof(s_journal));
}
