/*
 * sendahead.cpp - sending ahead: statements that go to the database before
 * the tool has the answer to the ones before them, several in one round
 * trip (DBQueryAhead, DBQueryAheadCommit, DBSelectAhead).  Here are the one
 * rule that decides what may go ahead (MaySendAhead), the statements of an
 * upgrade step that wait to go ahead, the one loop that sends them
 * (SendAheadInOrder), and the lists of statements sent ahead by the step loops
 * (RunStatementsAhead).
 *
 * What the operator and the database see is that of running the
 * statements one by one through ExecQuery (sql.cpp): the same statements
 * in the same order, each failure shown with the same display at the point
 * where it happens in that order, nothing after a failure sent unless -X
 * is given, and the journal of a MySQL step kept statement by statement.
 * So what waits is sent before anything else goes to the database or to
 * the console (SelectQuery, ExecQuery, a failure display of FormatSql or
 * QuoteSqlValue, a question), and a loop sends what is left with
 * SendWaitingAhead when it ends.
 */
#include "vldbmgr.h"

#include <ctype.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>

/* At most this many statements, and this many bytes of them, wait at once. */
#define AHEAD_STATEMENTS 1000
#define AHEAD_BYTES (512 * 1024)

/* Size of the list of non-transactional MySQL tables, names comma-separated. */
#define TABLE_LIST_SIZE 16384

static char s_szWaitingText[AHEAD_BYTES];   /* the waiting statements, NUL-ended one after another */
static const char *s_pszWaiting[AHEAD_STATEMENTS];
static int s_nWaiting = 0;
static size_t s_nWaitingBytes = 0;
static int s_bWaitingFailed = 0;   /* a waiting statement failed when something else sent them */
static int s_nAheadFailures = 0;   /* statements handed to ExecQueryAhead that failed, over the run */

/* MySQL tables whose writes stand at once (MyISAM and the like), from
   FindNonTransactionalTables: ",name,name,...,"; every table counts as such
   when the list could not be made or new tables get such an engine. */
static char s_szNonTransactional[TABLE_LIST_SIZE] = "";
static int s_bAllNonTransactional = 0;

/*** What may go ahead ***/

/* 1 when the statement writes to a table listed in pszList (",a,b,"), or
   its table cannot be told. */
static int WritesListedTable(const char *pszQuery, const char *pszList)
{
   static const char *const s_pszVerbs[] = { "INSERT INTO", "UPDATE", "DELETE FROM", NULL };
   while (isspace((unsigned char)*pszQuery))
      pszQuery++;
   for (int i = 0; s_pszVerbs[i] != NULL; i++)
   {
      size_t nVerb = strlen(s_pszVerbs[i]);
      if (strncasecmp(pszQuery, s_pszVerbs[i], nVerb) != 0 || !isspace((unsigned char)pszQuery[nVerb]))
         continue;
      const char *pszTable = pszQuery + nVerb;
      while (isspace((unsigned char)*pszTable))
         pszTable++;
      size_t nName = 0;
      while (isalnum((unsigned char)pszTable[nName]) || pszTable[nName] == '_')
         nName++;
      if (nName == 0 || nName > 128)
         return 1;
      char szName[132];
      snprintf(szName, sizeof(szName), ",%.*s,", (int)nName, pszTable);
      return strcasestr(pszList, szName) != NULL;
   }
   return 1;
}

int MaySendAhead(const char *pszStatement)
{
   // -t shows each statement as it runs; outside a transaction, or with a
   // driver that lacks the means, nothing goes ahead.
   if (g_bTraceQueries || !DBCanSendAhead(g_hDatabase))
      return 0;
   if (pszStatement == NULL)
      return 1;
   size_t nLength = strlen(pszStatement);
   size_t nLimit = DBMaxStatementLength(g_hDatabase);
   if (nLength >= AHEAD_BYTES || (nLimit != 0 && nLength > nLimit))
      return 0;   // refused as too long when it runs, one by one
   // PostgreSQL's schema changes wait for the COMMIT like any other write;
   // MySQL commits one at once, and the journal of the step counts those
   // one by one.
   if (g_nDbSyntax != DIALECT_PGSQL && IsSchemaChange(pszStatement))
      return 0;
   // A write sent ahead to a MySQL table whose changes stand at once could
   // be in force before the tool knows that it should run.
   if (g_nDbSyntax == DIALECT_MYSQL)
   {
      if (s_bAllNonTransactional || strcasestr(g_pszMySqlTableType, "MyISAM") != NULL)
         return 0;
      if (s_szNonTransactional[0] != 0 && WritesListedTable(pszStatement, s_szNonTransactional))
         return 0;
   }
   return 1;
}

void FindNonTransactionalTables(void)
{
   s_szNonTransactional[0] = 0;
   s_bAllNonTransactional = 0;
   if (g_nDbSyntax != DIALECT_MYSQL || g_bTraceQueries || strcasestr(g_pszMySqlTableType, "MyISAM") != NULL)
      return;   // nothing is sent ahead there in any case
   // The tables of this schema on an engine without transactions, and an
   // empty name when new tables get such an engine by default.
   db_result_t hResult = DBSelect(g_hDatabase,
      "SELECT t.table_name FROM information_schema.tables t LEFT JOIN information_schema.engines e "
      "ON e.engine=t.engine WHERE t.table_schema=DATABASE() AND t.table_type='BASE TABLE' "
      "AND COALESCE(e.transactions,'NO')<>'YES' "
      "UNION ALL SELECT '' FROM information_schema.engines "
      "WHERE engine=@@default_storage_engine AND COALESCE(transactions,'NO')<>'YES'");
   if (hResult == NULL)
   {
      s_bAllNonTransactional = 1;
      return;
   }
   int nRows = DBGetNumRows(hResult);
   size_t nUsed = 0;
   for (int i = 0; i < nRows && !s_bAllNonTransactional; i++)
   {
      char szName[132];
      DBGetField(hResult, i, 0, szName, sizeof(szName));
      size_t nName = strlen(szName);
      if (nName == 0 || nName > 128 || nUsed + nName + 3 > sizeof(s_szNonTransactional))
         s_bAllNonTransactional = 1;
      else
         nUsed += (size_t)snprintf(s_szNonTransactional + nUsed, sizeof(s_szNonTransactional) - nUsed,
                                   nUsed == 0 ? ",%s," : "%s,", szName);
   }
   DBFreeResult(hResult);
}

/*** The one loop that sends statements ahead ***/

int SendTogether(const char *const *ppszQueries, int nCount, char *pszError, int *pnCommitted)
{
   pszError[0] = 0;
   int nOutcome = DB_COMMIT_NOT_SENT;
   int nDone = (pnCommitted != NULL) ? DBQueryAheadCommit(g_hDatabase, ppszQueries, nCount, pszError, &nOutcome)
                                     : DBQueryAhead(g_hDatabase, ppszQueries, nCount, pszError);
   if (pnCommitted != NULL && nDone == nCount)
   {
      ShowCommitOutcome(nOutcome, pszError);
      *pnCommitted = nOutcome;
   }
   if (nDone < 0)
      nDone = 0;
   else if (nDone > nCount)
      nDone = nCount;
   if ((nDone < nCount) && (pszError[0] == 0))
      snprintf(pszError, SQL_ERROR_TEXT_SIZE, "unknown error");
   return nDone;
}

/*
 * What SendAheadInOrder does with the outcome of statement i, in order: it ran
 * (bSuccess 1), or it failed (bSuccess 0, its message in pszError).
 * Returns 0 to stop at that failure, the statements after it dropped
 * unsent; 1 to go on with the next.
 */
typedef int (*AheadOutcome)(int i, int bSuccess, const char *pszError, const void *pContext);

/*
 * SendAheadInOrder - ppszQueries in order, in as few round trips as
 * failures allow, each outcome handed to pfnOutcome.  Returns 1 when every
 * statement that ran succeeded.  With pnCommitted, the transaction's
 * COMMIT goes with the statements that run to the end (SendTogether;
 * DB_COMMIT_NOT_SENT stays when it did not go: a failure stopped the loop,
 * or there was nothing to send).
 */
static int SendAheadInOrder(const char *const *ppszQueries, int nCount, int *pnCommitted,
                            AheadOutcome pfnOutcome, const void *pContext)
{
   int bOk = 1;
   int iNext = 0;
   if (nCount > 0)
      ConsoleFlush();
   while (iNext < nCount)
   {
      char szError[SQL_ERROR_TEXT_SIZE];
      int nDone = SendTogether(ppszQueries + iNext, nCount - iNext, szError, pnCommitted);
      for (int i = iNext; i < iNext + nDone; i++)
         pfnOutcome(i, 1, NULL, pContext);
      iNext += nDone;
      if (iNext == nCount)
         break;

      // The statement at iNext failed; the ones after it were not run.
      bOk = 0;
      if (!pfnOutcome(iNext++, 0, szError, pContext))
         break;
   }
   return bOk;
}

/*** The statements that wait to go ahead ***/

/* The outcome of a waiting statement: shown and counted as ExecQuery shows
   it, the journal told; without -X the first failure stops the rest. */
static int TakeWaitingOutcome(int i, int bSuccess, const char *pszError, const void *pContext)
{
   (void)pContext;
   if (!bSuccess)
   {
      ShowFailedStatement(pszError, s_pszWaiting[i]);
      s_nAheadFailures++;
   }
   JournalAfterWrite(s_pszWaiting[i], bSuccess);
   return bSuccess || g_bIgnoreSqlErrors;
}

/* Sends what waits; 1 when every statement that ran succeeded.  Nothing
   waits afterwards.  With pnCommitted as SendAheadInOrder. */
static int SendWaiting(int *pnCommitted = NULL)
{
   int bOk = SendAheadInOrder(s_pszWaiting, s_nWaiting, pnCommitted, TakeWaitingOutcome, NULL);
   s_nWaiting = 0;
   s_nWaitingBytes = 0;
   return bOk;
}

void SendWaitingBeforeStatement(void)
{
   if (s_nWaiting > 0 && !SendWaiting())
      s_bWaitingFailed = 1;
}

int SendWaitingBeforeDisplay(void)
{
   if (s_nWaiting == 0 || SendWaiting())
      return 1;
   if (!g_bIgnoreSqlErrors)
      return 0;
   s_bWaitingFailed = 1;
   return 1;
}

/* The bytes that may wait: statements sent together must also fit the
   engine's statement limit, with room to spare. */
static size_t AheadByteBudget(void)
{
   size_t nLimit = DBMaxStatementLength(g_hDatabase) / 2;
   return (nLimit != 0 && nLimit < AHEAD_BYTES) ? nLimit : AHEAD_BYTES;
}

/* The failure that an earlier, unasked-for send of what waits found. */
static int TakeEarlierFailure(void)
{
   int bFailed = s_bWaitingFailed;
   s_bWaitingFailed = 0;
   return !bFailed;
}

int ExecQueryAhead(const char *pszQuery)
{
   if (*pszQuery == 0)
      return TakeEarlierFailure();
   size_t nLength = strlen(pszQuery);
   if (!MaySendAhead(pszQuery))
   {
      int bOk = SendWaitingAhead();
      if (!bOk && !g_bIgnoreSqlErrors)
         return 0;   // one by one, this statement would never have been sent
      int bSent = ExecQuery(pszQuery);
      if (!bSent)
         s_nAheadFailures++;
      return bOk && bSent;
   }

   int bOk = TakeEarlierFailure();
   if (s_nWaiting == AHEAD_STATEMENTS || s_nWaitingBytes + nLength + 1 > AheadByteBudget())
      bOk = SendWaiting() && bOk;
   if (!bOk && !g_bIgnoreSqlErrors)
      return 0;

   int nJournal = JournalBeforeWrite(pszQuery);
   if (nJournal == JOURNAL_SKIP)
      return bOk;
   if (nJournal != JOURNAL_SEND)
   {
      // Never so for a statement that is no schema change; sent alone all the same.
      char szError[SQL_ERROR_TEXT_SIZE];
      bOk = SendWaiting() && bOk;
      szError[0] = 0;
      int bSent = SendJournaled(pszQuery, nJournal, szError);
      if (!bSent)
         s_nAheadFailures++;
      return bOk && bSent;
   }

   char *pszCopy = s_szWaitingText + s_nWaitingBytes;
   memcpy(pszCopy, pszQuery, nLength + 1);
   s_pszWaiting[s_nWaiting++] = pszCopy;
   s_nWaitingBytes += nLength + 1;
   return bOk;
}

int SendWaitingAhead(void)
{
   int bOk = TakeEarlierFailure();
   return SendWaiting() && bOk;
}

int SendWaitingAheadAndCommit(int *pnCommitted)
{
   *pnCommitted = DB_COMMIT_NOT_SENT;
   int bOk = TakeEarlierFailure();
   if (!bOk && !g_bIgnoreSqlErrors)
      return 0;   // the step fails: no commit
   return SendWaiting(pnCommitted) && bOk;
}

void DiscardWaitingAhead(void)
{
   s_nWaiting = 0;
   s_nWaitingBytes = 0;
   s_bWaitingFailed = 0;
}

void SendWaitingBeforeQuestion(void)
{
   SendWaitingBeforeStatement();
}

int CountAheadFailures(void)
{
   return s_nAheadFailures;
}

/*** Lists of statements sent ahead ***/

/* The texts and display flags of a RunStatementsAhead list. */
typedef struct
{
   const char *const *ppszQueries;
   const int *pbSilent;
   const char *const *ppszBefore;
} AheadList;

/* The outcome of a listed statement: its line, then its failure unless it
   is silent; the list goes on. */
static int ShowListedOutcome(int i, int bSuccess, const char *pszError, const void *pContext)
{
   const AheadList *pList = (const AheadList *)pContext;
   if (pList->ppszBefore[i] != NULL)
      ConsoleWrite(pList->ppszBefore[i]);
   if (!bSuccess && !pList->pbSilent[i])
      ShowFailedStatement(pszError, pList->ppszQueries[i]);
   return 1;
}

void RunStatementsAhead(const char *const *ppszQueries, const int *pbSilent, const char *const *ppszBefore,
                        int nCount)
{
   SendWaitingBeforeStatement();
   int bAhead = 1;
   for (int i = 0; i < nCount && bAhead; i++)
      bAhead = MaySendAhead(ppszQueries[i]);
   if (bAhead)
   {
      AheadList list = { ppszQueries, pbSilent, ppszBefore };
      SendAheadInOrder(ppszQueries, nCount, NULL, ShowListedOutcome, &list);
      return;
   }
   for (int i = 0; i < nCount; i++)
   {
      if (ppszBefore[i] != NULL)
         ConsoleWrite(ppszBefore[i]);
      if (pbSilent[i])
         DBQuery(g_hDatabase, ppszQueries[i]);
      else
         ExecQuery(ppszQueries[i]);
   }
}
