/*
 * check.cpp - the check command: look for broken references between the
 * server's object and policy tables and repair what the user confirms.
 *
 * The driver refuses a database of another format version, deals with a
 * lock, runs the six stages of checkstages.cpp in a fixed order inside one
 * transaction, and ends with a summary that decides between commit and
 * rollback.  No repair is permanent before the final commit.
 */
#include "../vldbmgr.h"

int g_nErrorsFound = 0;   /* problems found by the stages of this run */
int g_nErrorsFixed = 0;   /* problems the stages counted as corrected */
static int s_nFailedReads = 0;   /* selects of the stages that failed */

/*
 * FinishCheck - the summary after the stages: commit when nothing was
 * wrong, roll back silently when nothing was corrected, and otherwise ask
 * before committing the corrections.
 */
static void FinishCheck(void)
{
   if (s_nFailedReads > 0)
      ConsolePrintf("The check is incomplete (failed selects: %d): what could not be read may hold errors\n",
                    s_nFailedReads);
   if (g_nErrorsFound == 0 && s_nFailedReads > 0)
   {
      RollbackTransaction();
      return;
   }
   if (g_nErrorsFound == 0)
   {
      ConsolePrintf("Database doesn't contain any errors\n");
      CommitTransaction();
      return;
   }

   ConsolePrintf("%d errors was found, %d errors was corrected\n", g_nErrorsFound, g_nErrorsFixed);
   if (g_nErrorsFound == g_nErrorsFixed)
      ConsolePrintf("All errors in database was fixed\n");
   else
      ConsolePrintf("Database still contain errors\n");

   if (g_nErrorsFixed == 0)
   {
      RollbackTransaction();
      return;
   }

   ConsolePrintf("Commit changes (Y/N) ");
   if (AskYesNo())
   {
      ConsolePrintf("Committing changes...\n");
      int nOutcome = CommitTransaction();
      if (nOutcome == DB_COMMIT_DONE)
         ConsolePrintf("Changes was successfully committed to database\n");
      else if (nOutcome == DB_COMMIT_UNKNOWN)
         // The COMMIT went out and its answer never came.
         ConsolePrintf("The connection was lost while the changes were being committed: whether they were\n"
                       "stored is unknown. Run \"check\" again: it finds what is still to be repaired.\n");
      else
         // The engine refused the commit (or had rolled the transaction back
         // before it): say so, rather than let "completed" suggest the
         // repairs were stored.
         ConsolePrintf("Unable to commit changes; the database keeps its state from before the check\n");
   }
   else
   {
      ConsolePrintf("Rolling back changes...\n");
      if (RollbackTransaction())
         ConsolePrintf("All changes made to database was cancelled\n");
   }
}

/*
 * RunCheckCommand - the check command.  Ends with "Database check aborted"
 * when it could not start, "Database check completed" otherwise.
 */
void RunCheckCommand(void)
{
   ConsolePrintf("Checking database:\n");

   if (!RequireCurrentFormatVersion())
   {
      ConsolePrintf("Database check %s\n", "aborted");
      return;
   }

   char szHolder[LOCK_TEXT_SIZE], szInfo[LOCK_TEXT_SIZE];
   if (ReadDatabaseLock(szHolder, szInfo) && !ConfirmForcedUnlock(szHolder, szInfo))
   {
      ConsolePrintf("Database check %s\n", "aborted");
      return;
   }

   /* Every repair must stay undoable until the final question: without a
      transaction they would stand at once, so the check does not start. */
   if (!BeginTransaction())
   {
      ConsolePrintf("ERROR: Cannot begin a transaction, and the check makes no repair outside one\n");
      ConsolePrintf("Database check %s\n", "aborted");
      return;
   }

   PrepareCheckRepairs();
   int nFailedBefore = g_nFailedSelects;
   VerifyNodeObjects();
   VerifyNodeChildren("interface", "interfaces");
   VerifyNodeChildren("network service", "network_services");
   VerifyClusterMembers();
   VerifyObjectTimestamps();
   VerifyEventPolicy();
   s_nFailedReads = g_nFailedSelects - nFailedBefore;

   if (CheckConnectionLost())
   {
      // Whatever was repaired went with the connection (or with the
      // transaction the engine rolled back); nothing more can be read, so
      // no summary could be true.
      RollbackTransaction();
      ConsoleWrite("The check cannot go on (");
      ConsoleWriteText(CheckLostReason());
      ConsoleWrite("): it stops here, and no repair of this run is stored\n");
      ConsolePrintf("Database check %s\n", "aborted");
      return;
   }
   FinishCheck();
   ConsolePrintf("Database check %s\n", "completed");
}
