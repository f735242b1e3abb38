/*
 * sql.cpp - statement execution: the traced and error-reporting wrappers
 * around the database library, batch scripts with the per-syntax type
 * macros, CREATE TABLE with the MySQL table-type suffix, the bounded
 * statement formatter, and transaction control: everything that runs one
 * statement at a time.  Sending ahead is in sendahead.cpp.
 */
#include "vldbmgr.h"

#include <ctype.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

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

void ShowFailedStatement(const char *pszError, const char *pszQuery)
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
   if (!SendWaitingBeforeDisplay())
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
   if (pszLiteral == NULL && SendWaitingBeforeDisplay())
      ShowFailedStatement("value cannot be quoted for this connection", pszValue);
   return pszLiteral;
}

int g_nFailedSelects = 0;

db_result_t SelectQuery(const char *pszQuery)
{
   SendWaitingBeforeStatement();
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
 * The outcome of a statement that changes something: an "already so"
 * error of a statement the interrupted run may have completed counts as
 * success; any other failure is shown; the journal learns it.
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

int SendJournaled(const char *pszQuery, int nJournal, char *pszError)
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

/*
 * SendWithJournalWrite - a schema change of a MySQL step and the write of the
 * step's journal that must precede it, sent together: the server
 * runs them in order and stops at the first that fails, so the schema
 * change runs only once the journal is stored, as one by one, and the pair
 * costs one round trip.  Shown and recorded as SendJournaled does.
 */
static int SendWithJournalWrite(const char *pszQuery, const char *pszJournalWrite, int nJournal, char *pszError)
{
   const char *pszPair[2] = { pszJournalWrite, pszQuery };
   ConsoleFlush();
   int nDone = SendTogether(pszPair, 2, pszError, NULL);
   JournalWriteSent(nDone > 0, pszError);
   if (nDone == 0)
      return 0;   // the statement did not run
   return TakeOutcome(pszQuery, nJournal, nDone == 2, pszError);
}

/*
 * Sends one statement that changes something, after what waits to go
 * ahead.  During an upgrade step on MySQL the step's journal
 * decides first (see journal.cpp): a statement an earlier run completed is
 * passed over as a success.
 */
static int SendStatementEx(const char *pszQuery, char *pszError)
{
   SendWaitingBeforeStatement();
   pszError[0] = 0;
   if (!FitsDatabase(pszQuery))
      return 0;   // never sent: nothing for the journal
   char szJournalWrite[JOURNAL_WRITE_SIZE];
   int nJournal = JournalPrepareWrite(pszQuery, szJournalWrite);
   if (szJournalWrite[0] == 0)
      return SendJournaled(pszQuery, nJournal, pszError);
   if (MaySendAhead(NULL))
      return SendWithJournalWrite(pszQuery, szJournalWrite, nJournal, pszError);
   return SendJournaled(pszQuery, JournalSendWrite(szJournalWrite) ? nJournal : JOURNAL_FAIL, pszError);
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
 * each through pfnSend (SendStatement, or ExecQueryAhead for a step's list);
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

int RunSqlBatchAhead(const char *pszScript)
{
   return RunScript(pszScript, ExecQueryAhead);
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

int CreateTableSqlAhead(const char *pszStatement)
{
   return CreateTable(pszStatement, ExecQueryAhead);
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

/* DBBeginEx or DBRollbackEx, its failure shown as pszWhat's. */
static int RunControl(int (*pfnControl)(db_handle_t, char *), const char *pszWhat)
{
   char szError[SQL_ERROR_TEXT_SIZE];
   if (pfnControl(g_hDatabase, szError))
      return 1;
   ShowControlFailure(pszWhat, szError);
   return 0;
}

int BeginTransaction(void)
{
   return RunControl(DBBeginEx, "BEGIN");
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
   return RunControl(DBRollbackEx, "ROLLBACK");
}
