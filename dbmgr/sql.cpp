/*
 * sql.cpp - statement execution: the traced and error-reporting wrappers
 * around the database library, batch scripts with the per-syntax type
 * macros, CREATE TABLE with the MySQL table-type suffix, the bounded
 * statement formatter, and the statement queue of the upgrade steps'
 * per-row loops.
 */
#include "vldbmgr.h"

#include <ctype.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

static int FlushBeforeDisplay(void);
static void FlushBeforeStatement(void);

/* Type macros: [dialect][0] replaces "$SQL:TEXT", [dialect][1] "$SQL:INT64". */
const char *g_sqlTypeNames[DIALECT_COUNT][2] =
{
   { "text", "bigint" },          /* DIALECT_MYSQL */
   { "varchar", "bigint" },       /* DIALECT_PGSQL */
   { "text", "bigint" },          /* DIALECT_MSSQL */
   { "clob", "number(20)" },      /* DIALECT_ORACLE */
   { "varchar", "number(20)" },   /* DIALECT_SQLITE */
};

/* How much of an over-long statement is shown when it is refused. */
#define LONG_STATEMENT_SHOWN 200

/* A failed statement longer than this is shown by its start and its length:
   a quote never closed in a command file makes one statement of the rest of
   the file, and its display would bury everything else. */
#define FAILED_STATEMENT_SHOWN_WHOLE 65536

/* The second line of every failure display: the statement in yellow.  It
   may hold text copied from rows, so control characters are shown. */
static void ShowStatementLine(const char *pszQuery)
{
   ConsoleSetColor(CONSOLE_YELLOW);
   ConsoleWriteText(pszQuery);
   ConsoleWrite("\n");
   ConsoleSetColor(CONSOLE_GREY);
}

/*
 * The statement line for a statement too long to show whole: its first
 * LONG_STATEMENT_SHOWN bytes (not cutting a UTF-8 character in two), then
 * "..." and pszAfter when there is more.
 */
static void ShowStatementStart(const char *pszQuery, size_t nLength, const char *pszAfter)
{
   char szShown[LONG_STATEMENT_SHOWN + 68];
   size_t nShown = nLength > LONG_STATEMENT_SHOWN ? LONG_STATEMENT_SHOWN : nLength;
   if (nShown < nLength)
   {
      // The first byte left out continues a character: leave all of it out.
      while (nShown > 0 && ((unsigned char)pszQuery[nShown] & 0xC0) == 0x80)
         nShown--;
      memcpy(szShown, pszQuery, nShown);
      snprintf(szShown + nShown, sizeof(szShown) - nShown, "...%s", pszAfter);
   }
   else
   {
      memcpy(szShown, pszQuery, nShown);
      szShown[nShown] = 0;
   }
   ShowStatementLine(szShown);
}

/*
 * Refuses, before it is traced or sent, a statement longer than the
 * database takes (SQLite's SQL length limit, MySQL's max_allowed_packet,
 * the 1 GB of PostgreSQL): the display shows its length and its start, not
 * the whole text.
 */
static int FitsDatabase(const char *pszQuery)
{
   size_t nLimit = DBMaxStatementLength(g_hDatabase);
   if (nLimit == 0)
      return 1;
   size_t nLength = strlen(pszQuery);
   if (nLength <= nLimit)
      return 1;
   ConsolePrintf("SQL query failed (statement is too long: %zu characters, the database takes at most %zu):\n",
                 nLength, nLimit);
   ShowStatementStart(pszQuery, nLength, "");
   return 0;
}

/* The statement line of a failure display: the statement, or the start of
   a very long one with its length. */
static void ShowFailedStatementLine(const char *pszQuery)
{
   size_t nLength = strlen(pszQuery);
   if (nLength <= FAILED_STATEMENT_SHOWN_WHOLE)
   {
      ShowStatementLine(pszQuery);
      return;
   }
   char szLength[64];
   snprintf(szLength, sizeof(szLength), " (%zu characters)", nLength);
   ShowStatementStart(pszQuery, nLength, szLength);
}

/* The two-line display of a failed statement. */
static void ShowFailedStatement(const char *pszError, const char *pszQuery)
{
   ConsoleWrite("SQL query failed (");
   ConsoleWriteText(pszError);
   ConsoleWrite("):\n");
   ShowFailedStatementLine(pszQuery);
}

/* Replaces the type macros of the current syntax, in place. */
static void TranslateTypeMacros(char *pszText)
{
   TranslateStr(pszText, "$SQL:TEXT", g_sqlTypeNames[g_nDbSyntax][0]);
   TranslateStr(pszText, "$SQL:INT64", g_sqlTypeNames[g_nDbSyntax][1]);
}

int FormatSql(char *pszBuffer, size_t nSize, const char *pszFormat, ...)
{
   va_list args;
   va_start(args, pszFormat);
   int nLength = vsnprintf(pszBuffer, nSize, pszFormat, args);
   va_end(args);
   if (nLength >= 0 && (size_t)nLength < nSize)
      return 1;

   // Never leave a cut statement behind for a careless caller to send.
   if (nSize > 0)
      pszBuffer[0] = 0;
   if (!FlushBeforeDisplay())
      return 0;

   // One byte more than is shown, to see whether a character is cut there.
   char szShown[LONG_STATEMENT_SHOWN + 2];
   va_start(args, pszFormat);
   vsnprintf(szShown, sizeof(szShown), pszFormat, args);
   va_end(args);
   ConsolePrintf("SQL query failed (statement is too long: %d characters, the limit is %d):\n", nLength,
                 (int)nSize - 1);
   ShowStatementStart(szShown, nLength < 0 ? 0 : (size_t)nLength, "");
   return 0;
}

char *QuoteSqlValue(const char *pszValue)
{
   char *pszLiteral = DBQuoteString(g_hDatabase, pszValue);
   if (pszLiteral == NULL && FlushBeforeDisplay())
      ShowFailedStatement("value cannot be quoted for this connection", pszValue);
   return pszLiteral;
}

int g_nFailedSelects = 0;

db_result_t SelectQuery(const char *pszQuery)
{
   FlushBeforeStatement();
   if (!FitsDatabase(pszQuery))
   {
      g_nFailedSelects++;
      return NULL;
   }
   if (g_bTraceQueries)
      ShowTrace(pszQuery);
   ConsoleFlush();
   db_result_t hResult = DBSelect(g_hDatabase, pszQuery);
   if (hResult == NULL)
   {
      g_nFailedSelects++;
      ConsolePrintf("SQL query failed:\n");
      ShowFailedStatementLine(pszQuery);
   }
   return hResult;
}

/*
 * Sends one statement that changes something, once the step's progress
 * record has said what to do with it (nJournal, from JournalBeforeWrite):
 * traced, its failure shown.
 */
/*
 * The outcome of a statement that changes something: an "already so"
 * error of a statement the interrupted run may have completed counts as
 * success; any other failure is shown; the progress record learns it.
 */
static int TakeOutcome(const char *pszQuery, int nJournal, int bResult, const char *pszError)
{
   if (!bResult && (nJournal == JOURNAL_SEND_TOLERANT) && IsAlreadyDoneError(pszError))
      bResult = 1;   // the interrupted run got this far
   else if (!bResult)
      ShowFailedStatement(pszError, pszQuery);
   JournalAfterWrite(pszQuery, bResult);
   return bResult;
}

static int SendJournaled(const char *pszQuery, int nJournal, char *pszError)
{
   if (nJournal == JOURNAL_SKIP)
      return 1;
   if (nJournal == JOURNAL_FAIL)
      return 0;
   if (g_bTraceQueries)
      ShowTrace(pszQuery);
   ConsoleFlush();
   pszError[0] = 0;
   return TakeOutcome(pszQuery, nJournal, DBQueryEx(g_hDatabase, pszQuery, pszError), pszError);
}

static int RunBatch(const char *const *ppszQueries, int nCount, char *pszError, int *pnCommitted = NULL);

/*
 * SendWithRecord - a schema change of a MySQL step and the write of the
 * step's progress record that must precede it, in one batch: the server
 * runs them in order and stops at the first that fails, so the schema
 * change runs only once the record is stored, as one by one, and the pair
 * costs one round trip.  Shown and recorded as SendJournaled does.
 */
static int SendWithRecord(const char *pszQuery, const char *pszRecord, int nJournal, char *pszError)
{
   const char *pszPair[2] = { pszRecord, pszQuery };
   ConsoleFlush();
   int nDone = RunBatch(pszPair, 2, pszError);
   JournalRecordSent(nDone > 0, pszError);
   if (nDone == 0)
      return 0;   // the statement did not run
   return TakeOutcome(pszQuery, nJournal, nDone == 2, pszError);
}

/*
 * Sends one statement that changes something, after what waits in the
 * queue.  During an upgrade step on MySQL the step's progress record
 * decides first (see journal.cpp): a statement an earlier run completed is
 * passed over as a success.
 */
static int SendStatementEx(const char *pszQuery, char *pszError)
{
   FlushBeforeStatement();
   pszError[0] = 0;
   if (!FitsDatabase(pszQuery))
      return 0;   // never sent: nothing for the progress record
   char szRecord[JOURNAL_RECORD_SIZE];
   int nJournal = JournalPrepareWrite(pszQuery, szRecord);
   if (szRecord[0] == 0)
      return SendJournaled(pszQuery, nJournal, pszError);
   if (!g_bTraceQueries && DBCanSendAhead(g_hDatabase))
      return SendWithRecord(pszQuery, szRecord, nJournal, pszError);
   return SendJournaled(pszQuery, JournalStoreRecord(szRecord) ? nJournal : JOURNAL_FAIL, pszError);
}

static int SendStatement(const char *pszQuery)
{
   char szError[SQL_ERROR_TEXT_SIZE];
   return SendStatementEx(pszQuery, szError);
}

int ExecCreateIndex(const char *pszQuery)
{
   char szError[SQL_ERROR_TEXT_SIZE];
   if (SendStatementEx(pszQuery, szError))
      return 1;
   // Shown as any failure, but the index of that name is there already.
   return ((g_nDbSyntax == DIALECT_SQLITE) || (g_nDbSyntax == DIALECT_PGSQL)) &&
          (strstr(szError, "already exists") != NULL);
}

int ExecQuery(const char *pszQuery)
{
   if (*pszQuery == 0)
      return 1;
   return SendStatement(pszQuery);
}

/*
 * RunScript - the lines of a script in the batch format, up to "<END>",
 * each through pfnSend (SendStatement, or QueueQuery for a step's list);
 * without -X the first failure ends it.
 */
static int RunScript(const char *pszScript, int (*pfnSend)(const char *))
{
   char *pszCopy = strdup(pszScript);
   if (pszCopy == NULL)
   {
      ConsolePrintf("Out of memory while preparing SQL script\n");
      return 0;
   }
   TranslateTypeMacros(pszCopy);

   char *pszLine = pszCopy;
   while (pszLine != NULL)
   {
      char *pszNext = strchr(pszLine, '\n');
      if (pszNext != NULL)
         *pszNext++ = 0;
      if (strcmp(pszLine, "<END>") == 0)
         break;
      if (!pfnSend(pszLine))
      {
         if (!g_bIgnoreSqlErrors)
         {
            free(pszCopy);
            return 0;
         }
      }
      pszLine = pszNext;
   }
   free(pszCopy);
   return 1;
}

int RunSqlBatch(const char *pszScript)
{
   return RunScript(pszScript, SendStatement);
}

int QueueSqlBatch(const char *pszScript)
{
   return RunScript(pszScript, QueueQuery);
}

/* CreateTable - one CREATE TABLE, its macros translated and the MySQL
   table type added, through pfnSend. */
static int CreateTable(const char *pszStatement, int (*pfnSend)(const char *))
{
   size_t nSize = strlen(pszStatement) + 256;
   char *pszQuery = (char *)malloc(nSize);
   if (pszQuery == NULL)
   {
      ConsolePrintf("Out of memory while preparing SQL statement\n");
      return 0;
   }
   strcpy(pszQuery, pszStatement);
   TranslateTypeMacros(pszQuery);
   if (g_nDbSyntax == DIALECT_MYSQL)
      strcat(pszQuery, g_pszMySqlTableType);
   int bResult = pfnSend(pszQuery);
   free(pszQuery);
   return bResult;
}

int CreateTableSql(const char *pszStatement)
{
   return CreateTable(pszStatement, ExecQuery);
}

int QueueCreateTable(const char *pszStatement)
{
   return CreateTable(pszStatement, QueueQuery);
}

/*** Transaction control ***/

/* The standard-error line of a transaction-control call that failed. */
static void ShowControlFailure(const char *pszWhat, const char *pszError)
{
   ConsoleErrorPrintf("Database driver \"%s\": %s failed: %s\n", DBDriverName(), pszWhat, pszError);
}

void ShowCommitOutcome(int nOutcome, const char *pszError)
{
   if (nOutcome == DB_COMMIT_UNKNOWN)
      ConsoleErrorPrintf("Database driver \"%s\": no answer to COMMIT: %s\n", DBDriverName(), pszError);
   else if (nOutcome == DB_COMMIT_FAILED)
      ShowControlFailure("COMMIT", pszError);
}

int BeginTransaction(void)
{
   char szError[SQL_ERROR_TEXT_SIZE];
   if (DBBeginEx(g_hDatabase, szError))
      return 1;
   ShowControlFailure("BEGIN", szError);
   return 0;
}

int CommitTransaction(void)
{
   char szError[SQL_ERROR_TEXT_SIZE];
   int nOutcome = DBCommitEx(g_hDatabase, szError);
   ShowCommitOutcome(nOutcome, szError);
   return nOutcome;
}

int RollbackTransaction(void)
{
   char szError[SQL_ERROR_TEXT_SIZE];
   if (DBRollbackEx(g_hDatabase, szError))
      return 1;
   ShowControlFailure("ROLLBACK", szError);
   return 0;
}

/*** The statement queue of the upgrade steps ***/

/*
 * The operation list of an upgrade step (steprunner.cpp), the statement
 * that stores the step's new version, and the per-row loops of the steps
 * hand their statements to QueueQuery instead of ExecQuery.  Where the connection can send statements ahead
 * (DBCanSendAhead: a transaction is open and the driver has the means),
 * they wait here and go to the database together through DBQueryBatch;
 * elsewhere each one runs at once, exactly as ExecQuery runs it.  What the
 * operator and the database see is that of ExecQuery one by one: the same
 * statements in the same order, each failure shown with the same display
 * at the point where it happens in that order, nothing after a failure
 * sent unless -X is given, and the progress record of a MySQL step kept
 * statement by statement.  So the queue is sent before anything else goes
 * to the database or to the console (SelectQuery, ExecQuery, a failure
 * display of FormatSql or QuoteSqlValue, a question), and the loop sends
 * what is left with FlushQueries when it ends.
 */

/* At most this many statements, and this many bytes of them, wait at once. */
#define QUEUE_STATEMENTS 1000
#define QUEUE_BYTES (512 * 1024)

/* Size of the list of non-transactional MySQL tables, names comma-separated. */
#define TABLE_LIST_SIZE 16384

static char s_szQueueText[QUEUE_BYTES];         /* the queued statements, NUL-ended one after another */
static const char *s_pszQueued[QUEUE_STATEMENTS];
static int s_nQueued = 0;
static size_t s_nQueuedBytes = 0;
static int s_bQueueFailed = 0;     /* a queued statement failed when something else sent the queue */
static int s_nQueueFailures = 0;   /* statements handed to QueueQuery that failed, over the run */

/* MySQL tables whose writes stand at once (MyISAM and the like), from
   FindNonTransactionalTables: ",name,name,...,"; every table counts as such
   when the list could not be made or new tables get such an engine. */
static char s_szNonTransactional[TABLE_LIST_SIZE] = "";
static int s_bAllNonTransactional = 0;

/*
 * RunBatch - DBQueryBatch on nCount statements: how many succeeded (0 to
 * nCount); when fewer, pszError (SQL_ERROR_TEXT_SIZE bytes) holds the
 * failed one's message.  With pnCommitted, DBQueryBatchCommit: when all
 * succeeded, *pnCommitted is the COMMIT's outcome, shown as
 * CommitTransaction shows it (else it stays as it was).
 */
static int RunBatch(const char *const *ppszQueries, int nCount, char *pszError, int *pnCommitted)
{
   pszError[0] = 0;
   int nOutcome = DB_COMMIT_NOT_SENT;
   int nDone = (pnCommitted != NULL) ? DBQueryBatchCommit(g_hDatabase, ppszQueries, nCount, pszError, &nOutcome)
                                     : DBQueryBatch(g_hDatabase, ppszQueries, nCount, pszError);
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
 * SendQueue - run the queued statements in order, in as few batches as
 * failures allow.  Each failure is shown as SendStatement shows it; without
 * -X the statements after the first failure are dropped unsent.  Returns 1
 * when every statement that ran succeeded.  The queue is empty afterwards.
 * With pnCommitted, the transaction's COMMIT goes with the last batch that
 * runs to the end of the queue (DB_COMMIT_NOT_SENT stays when it did not
 * go: a failure stopped the queue, or the queue was empty).
 */
static int SendQueue(int *pnCommitted = NULL)
{
   int bOk = 1;
   int iNext = 0;
   if (s_nQueued > 0)
      ConsoleFlush();
   while (iNext < s_nQueued)
   {
      char szError[SQL_ERROR_TEXT_SIZE];
      int nDone = RunBatch(s_pszQueued + iNext, s_nQueued - iNext, szError, pnCommitted);
      for (int i = iNext; i < iNext + nDone; i++)
         JournalAfterWrite(s_pszQueued[i], 1);
      iNext += nDone;
      if (iNext == s_nQueued)
         break;

      // The statement at iNext failed; the ones after it were not run.
      ShowFailedStatement(szError, s_pszQueued[iNext]);
      JournalAfterWrite(s_pszQueued[iNext], 0);
      s_nQueueFailures++;
      bOk = 0;
      iNext++;
      if (!g_bIgnoreSqlErrors)
         break;
   }
   s_nQueued = 0;
   s_nQueuedBytes = 0;
   return bOk;
}

/* Before any other statement: the queue goes first; a failure in it is
   kept for the loop's next QueueQuery or FlushQueries to report. */
static void FlushBeforeStatement(void)
{
   if (s_nQueued > 0 && !SendQueue())
      s_bQueueFailed = 1;
}

/*
 * Before a failure display of the statement layer: the queue goes first.
 * Returns 0 when a queued statement failed and, without -X, the loop stops
 * there: one by one, the loop would never have come to the display, so the
 * caller leaves it out and reports failure.
 */
static int FlushBeforeDisplay(void)
{
   if (s_nQueued == 0 || SendQueue())
      return 1;
   if (!g_bIgnoreSqlErrors)
      return 0;
   s_bQueueFailed = 1;
   return 1;
}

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

/*
 * MayQueue - whether a statement may wait in the queue.  Not under -t (the
 * trace shows each statement as it runs); not when the connection cannot
 * send ahead (no transaction, or a driver without the means); not a
 * statement the database would refuse as too long; a schema change only on
 * PostgreSQL, whose schema changes wait for the COMMIT like any other write
 * (MySQL commits one at once, and the progress record of the step handles
 * those one by one); and on MySQL not a write to a table whose changes
 * stand at once: a statement sent ahead there could be in force before the
 * tool knows that it should run.
 */
static int MayQueue(const char *pszQuery, size_t nLength)
{
   if (g_bTraceQueries || nLength >= QUEUE_BYTES)
      return 0;
   if (g_nDbSyntax != DIALECT_PGSQL && IsSchemaChange(pszQuery))
      return 0;
   size_t nLimit = DBMaxStatementLength(g_hDatabase);
   if (nLimit != 0 && nLength > nLimit)
      return 0;
   if (!DBCanSendAhead(g_hDatabase))
      return 0;
   if (g_nDbSyntax == DIALECT_MYSQL)
   {
      if (s_bAllNonTransactional || strcasestr(g_pszMySqlTableType, "MyISAM") != NULL)
         return 0;
      if (s_szNonTransactional[0] != 0 && WritesListedTable(pszQuery, s_szNonTransactional))
         return 0;
   }
   return 1;
}

/* The bytes a batch may take: a multi-statement batch must also fit the
   engine's statement limit, with room to spare. */
static size_t QueueByteBudget(void)
{
   size_t nLimit = DBMaxStatementLength(g_hDatabase) / 2;
   return (nLimit != 0 && nLimit < QUEUE_BYTES) ? nLimit : QUEUE_BYTES;
}

/* The failure that an earlier, unasked-for send of the queue found. */
static int TakeQueueFailure(void)
{
   int bFailed = s_bQueueFailed;
   s_bQueueFailed = 0;
   return !bFailed;
}

int QueueQuery(const char *pszQuery)
{
   if (*pszQuery == 0)
      return TakeQueueFailure();
   size_t nLength = strlen(pszQuery);
   if (!MayQueue(pszQuery, nLength))
   {
      int bOk = FlushQueries();
      if (!bOk && !g_bIgnoreSqlErrors)
         return 0;   // one by one, this statement would never have been sent
      int bSent = SendStatement(pszQuery);
      if (!bSent)
         s_nQueueFailures++;
      return bOk && bSent;
   }

   int bOk = TakeQueueFailure();
   if (s_nQueued == QUEUE_STATEMENTS || s_nQueuedBytes + nLength + 1 > QueueByteBudget())
      bOk = SendQueue() && bOk;
   if (!bOk && !g_bIgnoreSqlErrors)
      return 0;

   int nJournal = JournalBeforeWrite(pszQuery);
   if (nJournal == JOURNAL_SKIP)
      return bOk;
   if (nJournal != JOURNAL_SEND)
   {
      // Never so for a statement that is no schema change; sent alone all the same.
      char szError[SQL_ERROR_TEXT_SIZE];
      bOk = SendQueue() && bOk;
      szError[0] = 0;
      int bSent = SendJournaled(pszQuery, nJournal, szError);
      if (!bSent)
         s_nQueueFailures++;
      return bOk && bSent;
   }

   char *pszCopy = s_szQueueText + s_nQueuedBytes;
   memcpy(pszCopy, pszQuery, nLength + 1);
   s_pszQueued[s_nQueued++] = pszCopy;
   s_nQueuedBytes += nLength + 1;
   return bOk;
}

int FlushQueries(void)
{
   int bOk = TakeQueueFailure();
   return SendQueue() && bOk;
}

int FlushQueriesAndCommit(int *pnCommitted)
{
   *pnCommitted = DB_COMMIT_NOT_SENT;
   int bOk = TakeQueueFailure();
   if (!bOk && !g_bIgnoreSqlErrors)
      return 0;   // the step fails: no commit
   return SendQueue(pnCommitted) && bOk;
}

void DiscardQueries(void)
{
   s_nQueued = 0;
   s_nQueuedBytes = 0;
   s_bQueueFailed = 0;
}

void SendQueuedQueries(void)
{
   FlushBeforeStatement();
}

int CountQueuedFailures(void)
{
   return s_nQueueFailures;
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

/*
 * RunStatementsAhead - run statements whose failures neither stop the
 * caller nor decide what it sends next, each after its text to print
 * (ppszBefore[i], NULL for none); a failure is shown unless pbSilent[i].
 * Sent in batches where the connection can send ahead; what is printed is
 * that of running them one by one.
 */
void RunStatementsAhead(const char *const *ppszQueries, const int *pbSilent, const char *const *ppszBefore,
                        int nCount)
{
   FlushBeforeStatement();
   ConsoleFlush();
   int iNext = 0;
   while (iNext < nCount)
   {
      char szError[SQL_ERROR_TEXT_SIZE];
      int nDone = RunBatch(ppszQueries + iNext, nCount - iNext, szError);
      for (int i = iNext; i < iNext + nDone; i++)
         if (ppszBefore[i] != NULL)
            ConsoleWrite(ppszBefore[i]);
      iNext += nDone;
      if (iNext == nCount)
         break;

      // The statement at iNext failed; the ones after it were not run.
      if (ppszBefore[iNext] != NULL)
         ConsoleWrite(ppszBefore[iNext]);
      if (!pbSilent[iNext])
         ShowFailedStatement(szError, ppszQueries[iNext]);
      iNext++;
   }
}
