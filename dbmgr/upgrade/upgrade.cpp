/*
 * upgrade.cpp - the upgrade command: reads the stored format version, keeps
 * off a locked database, and walks the step table from the stored version to
 * TOOL_DB_VERSION, one transaction per step.
 *
 * The steps are registered in steplist.h; their routines live in the
 * steps_*.cpp files, by version range, and the runner they share in
 * steprunner.cpp.
 */
#include "upgrade.h"
#include <string.h>

/*
 * The step table, made from the step list: the routine of the record for
 * version N moves the database from N to N+1.  Its shape is checked when
 * the tool is compiled (see below).
 */
#define UPGRADE_STEP_RECORD(nFrom) { nFrom, UpgradeStep##nFrom },
extern constexpr UpgradeStepRecord g_upgradeSteps[] =
{
   UPGRADE_STEP_LIST(UPGRADE_STEP_RECORD)
   { 0, NULL }
};
#undef UPGRADE_STEP_RECORD

/*
 * IsStepTableContiguous - true when the table holds exactly one record for
 * every version from OLDEST_UPGRADABLE_VERSION to TOOL_DB_VERSION - 1, in
 * order, followed by the terminating record: the step list has no gap, so
 * TOOL_DB_VERSION is one past its last entry.
 */
static constexpr bool IsStepTableContiguous(void)
{
   int i = 0;
   for (int nVersion = OLDEST_UPGRADABLE_VERSION; nVersion < TOOL_DB_VERSION; nVersion++, i++)
   {
      // Only the versions are compared: under -fsanitize=undefined the
      // compiler no longer treats "function address == NULL" as a constant,
      // and every record names its routine anyway.
      if (g_upgradeSteps[i].nVersion != nVersion)
         return false;
   }
   return g_upgradeSteps[i].nVersion == 0;
}

static_assert(IsStepTableContiguous(),
              "the step list must name every version from OLDEST_UPGRADABLE_VERSION on, in order, without a gap");

/* Size of the buffer the lock value is read into. */
#define LOCK_STATUS_SIZE 256

/*
 * IsUpgradeLocked - the lock test of the upgrade: locked unless the row
 * DBLockStatus holds exactly "UNLOCKED", compared as stored (not decoded).
 * A failed query or a missing row counts as unlocked.  Not traced.
 */
static int IsUpgradeLocked(void)
{
   char szStatus[LOCK_STATUS_SIZE];
   int bLocked = 0;

   db_result_t hResult = DBSelect(g_hDatabase, "SELECT var_value FROM config WHERE var_name='DBLockStatus'");
   if (hResult != NULL)
   {
      if (DBGetNumRows(hResult) > 0)
      {
         DBGetField(hResult, 0, 0, szStatus, sizeof(szStatus));
         bLocked = (strcmp(szStatus, "UNLOCKED") != 0);
      }
      DBFreeResult(hResult);
   }
   return bLocked;
}

/* FindUpgradeStep - the routine that moves the database from nVersion, or NULL. */
static int (*FindUpgradeStep(int32_t nVersion))(void)
{
   for (int i = 0; g_upgradeSteps[i].nVersion != 0; i++)
   {
      if (g_upgradeSteps[i].nVersion == nVersion)
         return g_upgradeSteps[i].pfnUpgrade;
   }
   return NULL;
}

/*
 * WarnPartlyApplied - MySQL and MariaDB commit at every schema change, so
 * the rollback of a failed step cannot undo what the server committed of
 * it.  Said only when the server did commit some of the step's work; the
 * step's journal lets the next run carry on from there.
 */
static void WarnPartlyApplied(int32_t nVersion)
{
   if (!StepJournalCommittedWork())
      return;
   ConsolePrintf("WARNING: MySQL commits every schema change at once: what the step from version %d to %d\n"
                 "changed before the error stays, and the next upgrade resumes the step after it.\n",
                 (int)nVersion, (int)nVersion + 1);
}

/*
 * IsStoredVersion - the stored format version still equals the walk's
 * counter.  Read inside the step's transaction before its first statement,
 * so that a walk never applies a step to a database that another program
 * has moved on (or back) since the walk began.  Not traced.
 */
static int IsStoredVersion(int32_t nVersion)
{
   int32_t nStored = 0;
   if (!ReadFormatVersion(&nStored))
   {
      ConsolePrintf("Unable to read the stored format version before the upgrade from version %d to %d\n",
                    (int)nVersion, (int)nVersion + 1);
      return 0;
   }
   if (nStored != nVersion)
   {
      ConsolePrintf("The stored format version is %d, not %d: the database was changed by another program "
                    "during the upgrade\n", (int)nStored, (int)nVersion);
      return 0;
   }
   return 1;
}

/*
 * RunOneStep - one step in a transaction of its own: 1 when it committed,
 * 0 when it failed (rolled back, with the reason shown).
 */
static int RunOneStep(int32_t nVersion, int (*pfnUpgrade)(void))
{
   /* Without a transaction the step's statements would stand one by one
      and a failure could not be undone: do not run it at all. */
   if (!BeginTransaction())
   {
      ConsolePrintf("Unable to start a transaction for the upgrade from version %d to %d\n",
                    (int)nVersion, (int)nVersion + 1);
      return 0;
   }

   if (!IsStoredVersion(nVersion))
   {
      RollbackTransaction();
      return 0;
   }

   if (BeginStepJournal(nVersion))
      ConsolePrintf("Resuming the step where an earlier run stopped\n");
   SetJournalOperation(0);

   int bDone = pfnUpgrade();
   if (bDone)
      bDone = FinishUpgradeStep(nVersion + 1);
   ConsoleProgressCount(0, 0);   // a loop of the step may have left its count
   /* What waits to go ahead goes before the commit, and the commit with
      its last statements where it can. */
   int nCommitted = DB_COMMIT_NOT_SENT;
   if (bDone && StepFailed(SendWaitingAheadAndCommit(&nCommitted)))
      bDone = 0;
   DiscardWaitingAhead();
   if (bDone && nCommitted == DB_COMMIT_NOT_SENT)
      nCommitted = CommitTransaction();
   /* The connection broke with the COMMIT on its way: the step may be
      stored or not, and nothing can be rolled back any more. */
   if (bDone && nCommitted == DB_COMMIT_UNKNOWN)
   {
      ConsolePrintf("The connection was lost while the upgrade from version %d to %d was being committed:\n"
                    "whether the server stored it is unknown. Run the upgrade again: it goes on from the\n"
                    "version the database holds.\n", (int)nVersion, (int)nVersion + 1);
      EndStepJournal(0);
      return 0;
   }
   /* A step counts only once its commit has stored the new version. */
   if (bDone && nCommitted != DB_COMMIT_DONE)
   {
      ConsolePrintf("Unable to commit the upgrade from version %d to %d\n", (int)nVersion, (int)nVersion + 1);
      bDone = 0;
   }
   if (!bDone)
   {
      ConsolePrintf("Rolling back last stage due to upgrade errors...\n");
      WarnPartlyApplied(nVersion);
      RollbackTransaction();
   }
   EndStepJournal(!bDone);
   return bDone;
}

void RunUpgradeCommand(void)
{
   int32_t nVersion = 0;

   ConsolePrintf("Upgrading database...\n");

   if (ReadFormatVersion(&nVersion))
   {
      if (nVersion == TOOL_DB_VERSION)
      {
         ConsolePrintf("Your database format is up to date\n");
         return;
      }
      if (nVersion > TOOL_DB_VERSION)
      {
         PrintNewerFormatVersion(nVersion);
         return;
      }
   }

   if (IsUpgradeLocked())
   {
      ConsolePrintf("Database is locked\n");
      return;
   }

   if (!CheckUpgradePrerequisites(nVersion))
   {
      ConsolePrintf("Database upgrade %s\n", "failed");
      return;
   }

   LoadStepJournal();
   FindNonTransactionalTables();

   while (nVersion < TOOL_DB_VERSION)
   {
      int (*pfnUpgrade)(void) = FindUpgradeStep(nVersion);
      if (pfnUpgrade == NULL)
      {
         ConsolePrintf("Unable to find upgrade procedure for version %d\n", (int)nVersion);
         break;
      }

      ConsolePrintf("Upgrading from version %d to %d\n", (int)nVersion, (int)nVersion + 1);
      if (!RunOneStep(nVersion, pfnUpgrade))
         break;
      nVersion++;
   }

   ConsolePrintf("Database upgrade %s\n", (nVersion == TOOL_DB_VERSION) ? "succeeded" : "failed");
}
