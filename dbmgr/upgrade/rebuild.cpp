/*
 * rebuild.cpp - table rebuilds of the upgrade steps that change a table's
 * key (17 to 18, 76 to 77, 80 to 81): the old rows are selected, the table
 * is dropped (on MySQL set aside) and created anew, and the rows go back in.
 */
#include "upgrade.h"
#include <stdio.h>
#include <string.h>

/* Suffix of the name under which MySQL keeps a table's old rows during its rebuild. */
#define OLD_TABLE_SUFFIX "_vlold"

/* Suffix of the name that the part-made new table gets while it is dropped
   after a failure (MySQL). */
#define NEW_TABLE_SUFFIX "_vlnew"

/*
 * On MySQL every schema change commits at once, so the old table is never
 * dropped before its rows are committed in the new one: it is renamed to
 * <table>_vlold, the new table is created and filled, and the old one is
 * dropped last.  The step's journal numbers the three schema
 * changes of the rebuild 0, 1 and 2; a run resuming inside the rebuild
 * reads the rows from wherever they are now.
 *
 * When the rebuild fails after the rename (the new table cannot be made, or
 * a row does not go back), the old table is put back under its own name in
 * one atomic RENAME, the part-made new table is dropped, and the journal is
 * set to the start of the rebuild: the operator mends the rows where they
 * always were, and the next run starts the rebuild afresh, as on the
 * engines that roll the step back.
 */
enum { REBUILD_RENAME = 0, REBUILD_CREATE = 1, REBUILD_DROP_OLD = 2 };

/* 1 when table pszTable can be read (untraced, silent). */
static int TableIsThere(const char *pszTable)
{
   char szQuery[REBUILD_QUERY_SIZE];
   snprintf(szQuery, sizeof(szQuery), "SELECT * FROM %s WHERE 1=0", pszTable);
   db_result_t hResult = DBSelect(g_hDatabase, szQuery);
   if (hResult == NULL)
      return 0;
   DBFreeResult(hResult);
   return 1;
}

/*
 * The rebuild's select, reading from <table>_vlold instead of the table:
 * the select names the table once, after " FROM ".  0 when it does not fit.
 */
static int SelectFromOldTable(const TableRebuild *pRebuild, char *pszQuery, size_t nSize)
{
   char szFrom[128];
   snprintf(szFrom, sizeof(szFrom), " FROM %s", pRebuild->pszTable);
   const char *pszFrom = strstr(pRebuild->pszSelect, szFrom);
   if (pszFrom == NULL)
      return 0;
   const char *pszRest = pszFrom + strlen(szFrom);
   int nLength = snprintf(pszQuery, nSize, "%.*s" OLD_TABLE_SUFFIX "%s",
                          (int)(pszRest - pRebuild->pszSelect), pRebuild->pszSelect, pszRest);
   return (nLength > 0) && ((size_t)nLength < nSize);
}

/*
 * PutTableBack - MySQL, after a failure inside the rebuild: the old table
 * (pszOldTable) under the table's name again, the part-made new table
 * (bNewMade) gone, and the journal rewound to the start of the rebuild (the
 * drop of the new table commits it; a run killed before that finds the
 * table back and restarts the rebuild, see RebuildTable).  Says what it did.
 */
static void PutTableBack(const TableRebuild *pRebuild, const char *pszOldTable, int bNewMade)
{
   char szQuery[REBUILD_QUERY_SIZE];
   char szNewTable[128];
   char szJournalWrite[JOURNAL_WRITE_SIZE];
   snprintf(szNewTable, sizeof(szNewTable), "%s" NEW_TABLE_SUFFIX, pRebuild->pszTable);
   PauseStepJournal(1);
   if (bNewMade)
      snprintf(szQuery, sizeof(szQuery), "RENAME TABLE %s TO %s, %s TO %s", pRebuild->pszTable, szNewTable,
               pszOldTable, pRebuild->pszTable);
   else
      snprintf(szQuery, sizeof(szQuery), "RENAME TABLE %s TO %s", pszOldTable, pRebuild->pszTable);
   int bBack = ExecQuery(szQuery);
   if (bBack)
   {
      JournalRewindWrite(szJournalWrite);
      if (szJournalWrite[0] != 0)
         JournalSendWrite(szJournalWrite);
      snprintf(szQuery, sizeof(szQuery), "DROP TABLE IF EXISTS %s", szNewTable);
      ExecQuery(szQuery);
   }
   PauseStepJournal(0);
   if (bBack)
      ConsolePrintf("Table %s is back as it was before this step\n", pRebuild->pszTable);
   else
      ConsolePrintf("The rows of table %s as they were before this step are kept in table %s\n",
                    pRebuild->pszTable, pszOldTable);
}

/*
 * RebuildTable - select, drop (on MySQL: set aside), create and refill one
 * table.  Returns 0 when the step must end (a failure without -X); under -X
 * every failure is shown and the work goes on, and rows that could not be
 * copied back are counted in a warning.  The result set is released on
 * every path.
 */
int RebuildTable(const TableRebuild *pRebuild)
{
   char szRow[REBUILD_ROW_SIZE];
   char szQuery[REBUILD_QUERY_SIZE];
   char szOldTable[128];
   int bMySql = (g_nDbSyntax == DIALECT_MYSQL);
   snprintf(szOldTable, sizeof(szOldTable), "%s" OLD_TABLE_SUFFIX, pRebuild->pszTable);

   /* Resuming inside this rebuild: where the rows are, and whether they
      are already in the new table (its last schema change was reached,
      which committed the copy). */
   int nResume = bMySql ? JournalResumeStatement() : -1;
   if ((nResume == REBUILD_CREATE) && !TableIsThere(szOldTable) && TableIsThere(pRebuild->pszTable))
   {
      // An earlier run put the table back (PutTableBack) and was stopped
      // before its journal said so: the rebuild starts afresh.
      char szNewTable[128];
      snprintf(szNewTable, sizeof(szNewTable), "%s" NEW_TABLE_SUFFIX, pRebuild->pszTable);
      snprintf(szQuery, sizeof(szQuery), "DROP TABLE IF EXISTS %s", szNewTable);
      PauseStepJournal(1);
      ExecQuery(szQuery);
      PauseStepJournal(0);
      JournalRestartOperation();
      nResume = REBUILD_RENAME;
   }
   int bCopyDone = (nResume >= REBUILD_DROP_OLD);
   int bFromOld = (nResume > REBUILD_RENAME) || ((nResume == REBUILD_RENAME) && !TableIsThere(pRebuild->pszTable));

   db_result_t hResult = NULL;
   if (!bCopyDone)
   {
      if (bFromOld && !SelectFromOldTable(pRebuild, szQuery, sizeof(szQuery)))
         return StepFailed(0) ? 0 : 1;
      hResult = SelectQuery(bFromOld ? szQuery : pRebuild->pszSelect);
      if (hResult == NULL)
      {
         if (StepFailed(0))
            return 0;
         if (pRebuild->bSkipWhenUnreadable)
            return 1;
      }
   }

   int bSetAside = 0;
   if (bMySql)
   {
      snprintf(szQuery, sizeof(szQuery), "ALTER TABLE %s RENAME TO %s", pRebuild->pszTable, szOldTable);
      bSetAside = ExecQuery(szQuery);
      if (StepFailed(bSetAside))
      {
         DBFreeResult(hResult);
         return 0;
      }
      bSetAside = bSetAside || bFromOld;
   }
   else if (StepFailed(ExecQuery(pRebuild->pszDrop)))
   {
      DBFreeResult(hResult);
      return 0;
   }
   if (StepFailed(pRebuild->bCreateWithoutSuffix ? ExecQuery(pRebuild->pszCreate) : CreateTableSql(pRebuild->pszCreate)))
   {
      if (bSetAside)
         PutTableBack(pRebuild, szOldTable, TableIsThere(pRebuild->pszTable));
      DBFreeResult(hResult);
      return 0;
   }

   /* The copy is not numbered in the journal: it is committed as
      a whole by the drop of the old table (or by the step's commit). */
   int nRows = DBGetNumRows(hResult);
   int nLost = 0;
   int nState = 0;
   int nFailedBefore = CountAheadFailures();
   PauseStepJournal(1);
   for (int i = 0; i <= nRows; i++)
   {
      int bCopied;
      int bComposed = 1;
      if (i < nRows)
      {
         ConsoleProgressCount(i, nRows);
         int nLength = pRebuild->pfnComposeRow(hResult, i, &nState, szRow, sizeof(szRow));
         bComposed = (nLength >= 0) && ((size_t)nLength < sizeof(szRow)) &&
                     FormatSql(szQuery, sizeof(szQuery), "%s", szRow);
         bCopied = bComposed && ExecQueryAhead(szQuery);
      }
      else
      {
         bCopied = SendWaitingAhead();   // the rows still waiting
      }
      if (!bCopied)
      {
         if (StepFailed(0))
         {
            PauseStepJournal(0);
            if (bSetAside)
               PutTableBack(pRebuild, szOldTable, 1);
            DBFreeResult(hResult);
            return 0;
         }
         if (!bComposed)
            nLost++;   // the failed statements are counted by ExecQueryAhead
      }
   }
   nLost += CountAheadFailures() - nFailedBefore;
   PauseStepJournal(0);
   DBFreeResult(hResult);
   if (nLost > 0)
   {
      if (bSetAside)
      {
         ConsolePrintf("WARNING: %d of %d rows of table %s could not be copied back; the table as it was before this step is kept as %s\n",
                       nLost, nRows, pRebuild->pszTable, szOldTable);
         return 1;
      }
      ConsolePrintf("WARNING: %d of %d rows of table %s could not be copied back and are lost\n",
                    nLost, nRows, pRebuild->pszTable);
   }
   if (bMySql && (bSetAside || bCopyDone))
   {
      snprintf(szQuery, sizeof(szQuery), "DROP TABLE %s", szOldTable);
      if (StepFailed(ExecQuery(szQuery)))
         return 0;
   }
   return 1;
}
