/*
 * pgsql.cpp - the PostgreSQL driver, on libpq.
 *
 * Connection settings: DBServer is the host name or address (a path names
 * the folder of the server's socket), DBName, DBLogin and DBPassword as
 * usual, and DBDrvParams extra libpq connection keywords in conninfo form
 * ("port=5433 sslmode=require").  The explicit settings win over the same
 * keywords in DBDrvParams; DBServer, DBName and DBLogin that the
 * configuration left out (the library's defaults) yield to DBDrvParams: to
 * host, dbname and user there, and to a service (service=NAME), which
 * then supplies them from its pg_service.conf section, or libpq its own
 * defaults.
 *
 * PostgreSQL aborts a whole transaction at its first failed statement.  The
 * tool, however, lets a failed statement be reported and the work go on (the
 * -X option, tolerated failures of upgrade steps, per-row selects of
 * "check").  So inside an open transaction every statement runs under a
 * savepoint, rolled back to when the statement fails, which leaves the
 * transaction as it was before the statement.  The savepoint is set before
 * the statement is sent: the message of a statement is the statement, then
 * the release of its savepoint and the savepoint of the next one
 * ("<statement>;RELEASE SAVEPOINT vl_stmt;SAVEPOINT vl_stmt"), one simple
 * query and one round trip; only a statement of a megabyte or more goes
 * alone, with the savepoint commands after it, so that its text is not
 * copied once more.  A statement that does not even parse, and so makes the
 * whole message fail, still finds its savepoint in place.  Only a failure
 * costs a second round trip (the rollback to the savepoint).
 *
 * BEGIN is not sent on its own: it waits, with the transaction's first
 * savepoint, for the transaction's first statement and travels in front of
 * it, in the same message or pipeline.  PostgreSQL takes no snapshot and no
 * lock at BEGIN, so nothing can tell the difference but the round trip
 * saved.  A transaction that ends before any statement has sent nothing:
 * its COMMIT and ROLLBACK send nothing either.
 *
 * Rows are taken from libpq one at a time (single-row mode) and passed on
 * to the sink at once, so a large result is never held twice.
 *
 * A peer that goes silent is noticed on both sides: libpq's TCP keepalive
 * (keepalives_idle 20 s, keepalives_interval 5 s, keepalives_count 4) and
 * tcp_user_timeout (60 s) are on by default and give up a dead connection
 * within about a minute, and the session asks the server to do the same
 * (tcp_keepalives_* settings) and to look for a client that has gone while
 * a statement runs (client_connection_check_interval, PostgreSQL 14 and
 * later), so that the statement of a killed run does not go on for long.
 * A server that works on a long statement answers the probes: such a
 * statement is never cut.  DBDrvParams may set other libpq values.
 */
#include <libpq-fe.h>
#include <vldriver.h>
#include "../sqltext.h"

#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <mutex>
#include <new>
#include <string>
#include <vector>

namespace {

/* One connection of this driver. */
struct PgConn
{
   PGconn *pConn;
   bool bSavepoint;     // vl_stmt is set in the open transaction
   bool bBeginPending;  // BEGIN asked for and not sent yet: it goes with the next statement
   PGcancel *pCancel;   // for PgCancel, made when connecting
   PgConn *pLock;       // the run lock's own connection (PgLockRun), or null
   std::mutex side;     // around every use of pLock once the lock is taken (PgDescribeWait)
   int nBackendPid;     // the server process of pConn as the connection told it
   std::string appName; // its application_name, to find the session from pLock
   bool bPooled;        // a pooler serves the connection (nBackendPid is none of the server's)
   bool bLimitEach;     // the lock wait limit goes into each transaction (a pooler)
   long nLockLimitMs;   // the session's lock_timeout (0: none)
};

void PgDisconnect(void *pConn);
bool LockLost(PgConn *pc, char *pszError, size_t nErrorSize, bool bAsk);

const char kSavepoint[] = "SAVEPOINT vl_stmt";
// A transaction and its first savepoint.
const char kBegin[] = "BEGIN;SAVEPOINT vl_stmt";
// The same with the lock wait limit for the transaction (see PgConnect).
#define PG_LOCK_LIMIT_LOCAL "SET LOCAL lock_timeout='120s'"
const char kBeginLimited[] = "BEGIN;" PG_LOCK_LIMIT_LOCAL ";SAVEPOINT vl_stmt";

const char *BeginText(const PgConn *pc)
{
   return pc->bLimitEach ? kBeginLimited : kBegin;
}
// Sent after every statement inside a transaction; the line end first ends
// a "--" comment that the statement's text may close with.
const char kNextSavepoint[] = "\n;RELEASE SAVEPOINT vl_stmt;SAVEPOINT vl_stmt";
// From this length on a statement inside a transaction is sent on its own,
// and the savepoint commands after it.
const size_t kLargeStatement = 1024 * 1024;
// Keeps the savepoint, for the next statement.
const char kUndo[] = "ROLLBACK TO SAVEPOINT vl_stmt";

/* A message of libpq's as a text of our own: its lines stay lines
   (DETAIL and HINT, the indented continuations); carriage returns and the
   line ends and blanks at its end go.  At most nLimit bytes are looked at. */
std::string MessageText(const char *pszText, size_t nLimit = (size_t)-1)
{
   std::string text;
   for (const char *p = pszText; *p != 0 && text.size() < nLimit; p++)
      if (*p != '\r')
         text += *p;
   while (!text.empty() && (text.back() == '\n' || text.back() == ' ' || text.back() == '\t'))
      text.pop_back();
   return text;
}

/* Copies a message into the caller's error buffer (see MessageText). */
void SetError(char *pszError, size_t nErrorSize, const char *pszText)
{
   if (pszError == nullptr || nErrorSize == 0)
      return;
   if (pszText == nullptr || *pszText == 0)
      pszText = "unknown PostgreSQL error";
   CopyErrorText(pszError, nErrorSize, MessageText(pszText, nErrorSize).c_str());
}

/* The engine's message for a failed result: its primary text, then its
   detail and hint lines as libpq writes them; the connection's message
   when the result carries none (lost connection).  Neither the statement
   nor its position is repeated. */
void SetResultError(PgConn *pc, const PGresult *pResult, char *pszError, size_t nErrorSize)
{
   std::string text;
   if (pResult != nullptr)
   {
      const char *pszPrimary = PQresultErrorField(pResult, PG_DIAG_MESSAGE_PRIMARY);
      if (pszPrimary != nullptr && *pszPrimary != 0)
      {
         text = pszPrimary;
         const char *pszDetail = PQresultErrorField(pResult, PG_DIAG_MESSAGE_DETAIL);
         const char *pszHint = PQresultErrorField(pResult, PG_DIAG_MESSAGE_HINT);
         if (pszDetail != nullptr && *pszDetail != 0)
            text.append("\nDETAIL:  ").append(pszDetail);
         if (pszHint != nullptr && *pszHint != 0)
            text.append("\nHINT:  ").append(pszHint);
      }
      else
         text = PQresultErrorMessage(pResult);
   }
   if (text.empty())
      text = PQerrorMessage(pc->pConn);
   SetError(pszError, nErrorSize, text.c_str());
}

/* Notices ("table does not exist, skipping") are not for the console. */
void IgnoreNotice(void *, const char *)
{
}

bool ResultOk(const PGresult *pResult)
{
   if (pResult == nullptr)
      return false;
   ExecStatusType s = PQresultStatus(pResult);
   return s == PGRES_COMMAND_OK || s == PGRES_TUPLES_OK || s == PGRES_EMPTY_QUERY;
}

bool InTransaction(PgConn *pc)
{
   return PQtransactionStatus(pc->pConn) == PQTRANS_INTRANS;
}

/* Runs one command with PQexec and reports its failure. */
bool ExecSimple(PgConn *pc, const char *pszQuery, char *pszError, size_t nErrorSize)
{
   PGresult *pResult = PQexec(pc->pConn, pszQuery);
   bool bOk = ResultOk(pResult);
   if (!bOk)
      SetResultError(pc, pResult, pszError, nErrorSize);
   PQclear(pResult);
   return bOk;
}

/* Sends the BEGIN that waits, with its savepoint, on its own. */
bool SendPendingBegin(PgConn *pc, char *pszError, size_t nErrorSize)
{
   if (!pc->bBeginPending)
      return true;
   pc->bBeginPending = false;
   if (!ExecSimple(pc, BeginText(pc), pszError, nErrorSize))
      return false;
   pc->bSavepoint = InTransaction(pc);
   return true;
}

/*
 * Passes the rows of one result into the sink, the column count first when
 * it has not been sent yet; stops for good once the sink is full.
 */
void PushRows(const PGresult *r, VlResultSink *pSink, bool *pbColumnsSent, bool *pbSinkFull)
{
   int nColumns = PQnfields(r);
   if (!*pbColumnsSent)
   {
      pSink->pfnColumns(pSink->pContext, nColumns);
      *pbColumnsSent = true;
   }
   int nRows = PQntuples(r);
   for (int iRow = 0; iRow < nRows && !*pbSinkFull; iRow++)
      for (int iCol = 0; iCol < nColumns && !*pbSinkFull; iCol++)
      {
         bool bNull = PQgetisnull(r, iRow, iCol) != 0;
         if (!pSink->pfnField(pSink->pContext, bNull ? nullptr : PQgetvalue(r, iRow, iCol),
                              bNull ? 0 : (size_t)PQgetlength(r, iRow, iCol), bNull ? 1 : 0))
            *pbSinkFull = true;
      }
}

/*
 * Sends one query text and reads all its results.  With a sink, the rows
 * of the first statement that returns rows go into it as they arrive
 * (single-row mode); the rows of any further statement are dropped.
 * Returns true when every statement of the text succeeded; otherwise the
 * first error is in the buffer.
 */
bool SendAndCollect(PgConn *pc, const char *pszText, VlResultSink *pSink, char *pszError, size_t nErrorSize)
{
   PGconn *c = pc->pConn;
   if (!PQsendQuery(c, pszText))
   {
      SetError(pszError, nErrorSize, PQerrorMessage(c));
      return false;
   }
   if (pSink != nullptr)
      PQsetSingleRowMode(c);   // refused only when nothing is pending

   bool bOk = true, bColumnsSent = false, bRowsDone = false, bSinkFull = false;
   for (PGresult *r = PQgetResult(c); r != nullptr; r = PQgetResult(c))
   {
      ExecStatusType st = PQresultStatus(r);
      if (st == PGRES_SINGLE_TUPLE || st == PGRES_TUPLES_OK)
      {
         if (pSink != nullptr && !bRowsDone)
         {
            PushRows(r, pSink, &bColumnsSent, &bSinkFull);
            if (st == PGRES_TUPLES_OK)
               bRowsDone = true;
         }
      }
      else if (!ResultOk(r) && bOk)
      {
         SetResultError(pc, r, pszError, nErrorSize);
         bOk = false;
      }
      PQclear(r);
   }
   if (bOk && PQstatus(c) != CONNECTION_OK)
   {
      SetError(pszError, nErrorSize, PQerrorMessage(c));
      bOk = false;
   }
   if (bOk && bSinkFull)
   {
      SetError(pszError, nErrorSize, "out of memory");
      bOk = false;
   }
   if (bOk && pSink != nullptr && !bColumnsSent)
      pSink->pfnColumns(pSink->pContext, 0);
   return bOk;
}

/*
 * Runs one statement: bare outside a transaction (and when it is itself
 * transaction control), under the savepoint inside one.  Rows go into the
 * sink when there is one.  Returns 1 on success, 0 after filling the error
 * buffer.
 */
int Run(PgConn *pc, const char *pszQuery, VlResultSink *pSink, char *pszError, size_t nErrorSize)
{
   if (pc == nullptr || pc->pConn == nullptr || pszQuery == nullptr)
   {
      SetError(pszError, nErrorSize, "not connected");
      return 0;
   }
   if (pszError != nullptr && nErrorSize > 0)
      *pszError = 0;
   size_t nLength = strlen(pszQuery);
   if (pc->bBeginPending && (IsPgTransactionControl(pszQuery) || nLength >= kLargeStatement))
   {
      if (!SendPendingBegin(pc, pszError, nErrorSize))
         return 0;
   }
   if ((!InTransaction(pc) && !pc->bBeginPending) || IsPgTransactionControl(pszQuery))
   {
      if (!InTransaction(pc) && LockLost(pc, pszError, nErrorSize, false))
         return 0;
      bool bOk = SendAndCollect(pc, pszQuery, pSink, pszError, nErrorSize);
      // Whatever the statement did to the transaction, a savepoint of ours
      // is set anew before the next statement needs one.
      pc->bSavepoint = false;
      return bOk ? 1 : 0;
   }
   // The BEGIN that waits goes in front of the statement (never a large one).
   bool bWithBegin = pc->bBeginPending;
   pc->bBeginPending = false;
   if (bWithBegin)
      pc->bSavepoint = true;
   else if (!pc->bSavepoint)
   {
      if (!ExecSimple(pc, kSavepoint, pszError, nErrorSize))
         return 0;
      pc->bSavepoint = true;
   }

   bool bOk;
   if (nLength < kLargeStatement)
   {
      std::string text;
      text.reserve(sizeof(kBeginLimited) + 1 + nLength + sizeof(kNextSavepoint));
      if (bWithBegin)
         text.append(BeginText(pc)).append(";");
      text.append(pszQuery, nLength);
      text += kNextSavepoint;
      bOk = SendAndCollect(pc, text.c_str(), pSink, pszError, nErrorSize);
      if (!bOk && bWithBegin && PQtransactionStatus(pc->pConn) == PQTRANS_IDLE &&
          PQstatus(pc->pConn) == CONNECTION_OK)
      {
         // The message did not parse, so even its BEGIN did not run: the
         // transaction is opened now, and the statement's error stands.
         char szIgnored[256];
         pc->bSavepoint = ExecSimple(pc, BeginText(pc), szIgnored, sizeof(szIgnored)) && InTransaction(pc);
         return 0;
      }
   }
   else
   {
      // Not copied once more only to save a round trip: libpq holds two
      // copies of the text already while it is sent.
      bOk = SendAndCollect(pc, pszQuery, pSink, pszError, nErrorSize) &&
            (!InTransaction(pc) || ExecSimple(pc, kNextSavepoint + 2, pszError, nErrorSize));
   }
   if (bOk)
   {
      if (!InTransaction(pc))
         pc->bSavepoint = false;   // the statement ended the transaction itself
      return 1;
   }
   // Back to the state before the statement; the savepoint stays for the
   // next one.  When even that fails (connection lost, or the statement
   // ended the transaction), the statement's own error is what is reported.
   PGresult *pResult = PQexec(pc->pConn, kUndo);
   if (!ResultOk(pResult) || !InTransaction(pc))
      pc->bSavepoint = false;
   PQclear(pResult);
   return 0;
}

/*
 * Statements sent ahead.  libpq's pipeline mode sends many commands before
 * it reads the first answer; its extended protocol takes one statement per
 * command, so each statement goes as three commands: the statement, then
 * "RELEASE SAVEPOINT vl_stmt" and "SAVEPOINT vl_stmt", which keep the
 * guarantee of Run (a failed statement undoes only itself).  At the first
 * failure the server skips every command after it up to the sync point
 * (PGRES_PIPELINE_ABORTED), so the statements after a failed one are not
 * run; the rollback to the savepoint then leaves the transaction as it was
 * before the failed statement.
 */
const char kRelease[] = "RELEASE SAVEPOINT vl_stmt";

/* Queues one command of a pipeline. */
bool SendCommand(PGconn *c, const char *pszText)
{
   return PQsendQueryParams(c, pszText, 0, nullptr, nullptr, nullptr, nullptr, 0) != 0;
}

/*
 * Reads the results of one command of a pipeline, up to the NULL that ends
 * them; rows go into the sink as in SendAndCollect.  Returns 1 on success,
 * 0 on failure with the message set, -1 when the command was skipped after
 * an earlier failure (or nothing came: the connection is gone).
 */
int CollectCommand(PgConn *pc, VlResultSink *pSink, char *pszError, size_t nErrorSize, char *pszState,
                   size_t nStateSize)
{
   PGconn *c = pc->pConn;
   if (pSink != nullptr)
      PQsetSingleRowMode(c);
   int nResult = 1;
   bool bAny = false, bColumnsSent = false, bSinkFull = false;
   for (PGresult *r = PQgetResult(c); r != nullptr; r = PQgetResult(c))
   {
      bAny = true;
      ExecStatusType st = PQresultStatus(r);
      if (st == PGRES_SINGLE_TUPLE || st == PGRES_TUPLES_OK)
      {
         if (pSink != nullptr)
         {
            PushRows(r, pSink, &bColumnsSent, &bSinkFull);
         }
      }
      else if (st == PGRES_PIPELINE_ABORTED)
      {
         if (nResult == 1)
            nResult = -1;
      }
      else if (!ResultOk(r) && nResult == 1)
      {
         SetResultError(pc, r, pszError, nErrorSize);
         const char *pszCode = PQresultErrorField(r, PG_DIAG_SQLSTATE);
         snprintf(pszState, nStateSize, "%s", pszCode != nullptr ? pszCode : "");
         nResult = 0;
      }
      PQclear(r);
      if (st == PGRES_PIPELINE_SYNC)
         break;   // no NULL follows a sync point
   }
   if (!bAny)
      return -1;
   if (nResult == 1 && bSinkFull)
   {
      SetError(pszError, nErrorSize, "out of memory");
      return 0;
   }
   if (nResult == 1 && pSink != nullptr && !bColumnsSent)
      pSink->pfnColumns(pSink->pContext, 0);
   return nResult;
}

/*
 * Runs nCount ordinary statements (no transaction control, none of
 * kLargeStatement or more) in one pipeline inside the open transaction.
 * Returns how many succeeded; at a failure its message is set and
 * *pbSyntax tells whether the engine refused the statement's text (a
 * syntax error: nothing of it ran).  With pbCommitted, a COMMIT ends the
 * pipeline: the server runs it only when every statement succeeded, and
 * *pbCommitted tells how it went (its message set when it failed); it stays
 * -1 when the COMMIT did not run.
 */
size_t RunPipeline(PgConn *pc, const char *const *ppszQueries, VlResultSink *const *ppSinks, size_t nCount,
                   char *pszError, size_t nErrorSize, bool *pbSyntax, int *pbCommitted = nullptr)
{
   PGconn *c = pc->pConn;
   *pbSyntax = false;
   if (!PQenterPipelineMode(c))
   {
      SetError(pszError, nErrorSize, PQerrorMessage(c));
      return 0;
   }
   // A BEGIN that waits opens the pipeline, its savepoint after it.
   bool bWithBegin = pc->bBeginPending;
   pc->bBeginPending = false;
   if (bWithBegin)
      pc->bSavepoint = false;
   bool bSetSavepoint = !pc->bSavepoint;
   bool bLimit = bWithBegin && pc->bLimitEach;
   bool bSent = (!bWithBegin || SendCommand(c, "BEGIN")) && (!bLimit || SendCommand(c, PG_LOCK_LIMIT_LOCAL)) &&
                (!bSetSavepoint || SendCommand(c, kSavepoint));
   size_t nSent = 0;
   while (bSent && nSent < nCount)
   {
      bSent = SendCommand(c, ppszQueries[nSent]) && SendCommand(c, kRelease) && SendCommand(c, kSavepoint);
      if (bSent)
         nSent++;
   }
   bool bCommitSent = pbCommitted != nullptr && bSent && SendCommand(c, "COMMIT");
   char szSendError[256] = "";
   if (!bSent)
      SetError(szSendError, sizeof(szSendError), PQerrorMessage(c));
   bool bSynced = PQpipelineSync(c) != 0;

   // The answers, command by command, in the order sent.
   char szState[8] = "";
   size_t nDone = 0;
   bool bFailed = false;
   bool bServerError = false;   // the server refused a command: the COMMIT did not run
   for (int k = 0; k < (bWithBegin ? 1 : 0) + (bLimit ? 1 : 0); k++)
   {
      int n = CollectCommand(pc, nullptr, bFailed ? nullptr : pszError, nErrorSize, szState, sizeof(szState));
      if (n != 1 && !bFailed)
      {
         bFailed = true;
         bServerError = n == 0 && szState[0] != 0;   // not a message of libpq's own
         if (n < 0)
            SetError(pszError, nErrorSize, PQerrorMessage(c));
      }
   }
   if (bSetSavepoint)
   {
      int n = CollectCommand(pc, nullptr, bFailed ? nullptr : pszError, nErrorSize, szState, sizeof(szState));
      if (n == 1)
         pc->bSavepoint = true;
      else if (!bFailed)
      {
         bFailed = true;
         bServerError = n == 0 && szState[0] != 0;   // not a message of libpq's own
         if (n < 0)
            SetError(pszError, nErrorSize, PQerrorMessage(c));
      }
   }
   for (size_t i = 0; i < nSent; i++)
   {
      int n = CollectCommand(pc, bFailed ? nullptr : ppSinks[i], pszError, nErrorSize, szState, sizeof(szState));
      // The release and the savepoint belong to the statement, as in Run.
      for (int k = 0; k < 2; k++)
      {
         int nMore = CollectCommand(pc, nullptr, bFailed || n != 1 ? nullptr : pszError, nErrorSize, szState,
                                    sizeof(szState));
         if (n == 1 && nMore != 1)
            n = nMore;
      }
      if (bFailed)
         continue;
      if (n == 1)
         nDone++;
      else
      {
         bFailed = true;
         bServerError = n == 0 && szState[0] != 0;   // not a message of libpq's own
         if (n < 0)
            SetError(pszError, nErrorSize, PQerrorMessage(c));
         *pbSyntax = strcmp(szState, "42601") == 0;
      }
   }
   // The connection broke with the COMMIT sent and no statement refused by
   // the server: whatever was not answered may have run, the COMMIT too.
   if (bCommitSent && !bServerError && PQstatus(c) == CONNECTION_BAD)
   {
      PQexitPipelineMode(c);
      *pbCommitted = VL_COMMIT_UNKNOWN;
      pc->bSavepoint = false;
      return nCount;
   }
   bool bCommitRan = false;
   if (bCommitSent)
   {
      // Skipped after a failed statement; otherwise it ended the transaction.
      int n = CollectCommand(pc, nullptr, bFailed ? nullptr : pszError, nErrorSize, szState, sizeof(szState));
      bCommitRan = !bFailed && nDone == nCount;
      if (bCommitRan)
      {
         if (n < 0)
            SetError(pszError, nErrorSize, PQerrorMessage(c));
         *pbCommitted = n == 1 ? 1 : 0;
         pc->bSavepoint = false;
      }
   }
   if (bSynced)
   {
      PGresult *r = PQgetResult(c);
      while (r != nullptr && PQresultStatus(r) != PGRES_PIPELINE_SYNC)
      {
         PQclear(r);
         r = PQgetResult(c);
      }
      PQclear(r);
   }
   PQexitPipelineMode(c);
   if (bCommitRan)
      return nDone;   // the transaction is over, committed or not
   if (!bFailed && nDone < nCount)
   {
      SetError(pszError, nErrorSize, szSendError[0] != 0 ? szSendError : PQerrorMessage(c));
      bFailed = true;
   }
   if (bFailed)
   {
      // As in Run: back to the state before the failed statement.
      PGresult *pResult = PQexec(c, kUndo);
      if (!ResultOk(pResult) || !InTransaction(pc))
         pc->bSavepoint = false;
      PQclear(pResult);
   }
   return nDone;
}

/* True for a statement that Run must take alone. */
bool RunsAlone(const char *pszQuery)
{
   return IsPgTransactionControl(pszQuery) || strnlen(pszQuery, kLargeStatement) >= kLargeStatement;
}

size_t PgRunAhead(void *pConn, const char *const *ppszQueries, VlResultSink *const *ppSinks, size_t nCount,
                  char *pszError, size_t nErrorSize)
{
   PgConn *pc = static_cast<PgConn *>(pConn);
   size_t i = 0;
   while (i < nCount)
   {
      if (pc == nullptr || pc->pConn == nullptr || (!InTransaction(pc) && !pc->bBeginPending) ||
          RunsAlone(ppszQueries[i]) ||
          PQpipelineStatus(pc->pConn) != PQ_PIPELINE_OFF)
      {
         if (!Run(pc, ppszQueries[i], ppSinks[i], pszError, nErrorSize))
            return i;
         i++;
         continue;
      }
      size_t nEnd = i + 1;
      while (nEnd < nCount && !RunsAlone(ppszQueries[nEnd]))
         nEnd++;
      if (pszError != nullptr && nErrorSize > 0)
         *pszError = 0;
      bool bSyntax = false;
      size_t nDone = RunPipeline(pc, ppszQueries + i, ppSinks + i, nEnd - i, pszError, nErrorSize, &bSyntax);
      i += nDone;
      if (i == nEnd)
         continue;
      // A text the server refused to parse did nothing: it is run once more
      // as Run sends it (as a simple query, which takes several statements
      // in one text), so that it fails, or succeeds, as it would alone.
      if (!bSyntax || !Run(pc, ppszQueries[i], ppSinks[i], pszError, nErrorSize))
         return i;
      i++;
   }
   return nCount;
}

/*
 * The statements and the COMMIT in one pipeline, when they all go in one;
 * otherwise, and after a text the server refused to parse, the statements
 * as PgRunAhead runs them, and the library commits.
 */
size_t PgCommitAhead(void *pConn, const char *const *ppszQueries, size_t nCount, int *pbCommitted, char *pszError,
                     size_t nErrorSize)
{
   PgConn *pc = static_cast<PgConn *>(pConn);
   *pbCommitted = -1;
   std::vector<VlResultSink *> noSinks(nCount, nullptr);
   bool bPlain = pc != nullptr && pc->pConn != nullptr && (InTransaction(pc) || pc->bBeginPending) && nCount > 0 &&
                 PQpipelineStatus(pc->pConn) == PQ_PIPELINE_OFF;
   for (size_t i = 0; i < nCount && bPlain; i++)
      bPlain = !RunsAlone(ppszQueries[i]);
   if (!bPlain)
      return PgRunAhead(pConn, ppszQueries, noSinks.data(), nCount, pszError, nErrorSize);
   if (pszError != nullptr && nErrorSize > 0)
      *pszError = 0;
   if (LockLost(pc, pszError, nErrorSize, true))
   {
      // Nothing goes out: the transaction ends as after a failed COMMIT.
      if (!pc->bBeginPending)
         PQclear(PQexec(pc->pConn, "ROLLBACK"));
      pc->bBeginPending = false;
      pc->bSavepoint = false;
      *pbCommitted = 0;
      return nCount;
   }
   bool bSyntax = false;
   size_t nDone = RunPipeline(pc, ppszQueries, noSinks.data(), nCount, pszError, nErrorSize, &bSyntax, pbCommitted);
   if (nDone == nCount || !bSyntax)
      return nDone;
   return nDone + PgRunAhead(pConn, ppszQueries + nDone, noSinks.data() + nDone, nCount - nDone, pszError,
                             nErrorSize);
}

/* Sent once after connecting: the server notices a client that is gone. */
const char kServerSideChecks[] =
   "SELECT set_config('tcp_keepalives_idle','20',false),set_config('tcp_keepalives_interval','5',false),"
   "set_config('tcp_keepalives_count','4',false),"
   "set_config('client_connection_check_interval','2000',false)"
   " FROM pg_settings WHERE name='client_connection_check_interval'";

/*
 * The bound on a wait for another session's lock.  PostgreSQL waits for
 * ever by default; this driver gives up after 120 s (lock_timeout), unless
 * the session has a lock_timeout of its own (DBDrvParams "options='-c
 * lock_timeout=30s'", a setting of the role or the database), which stays
 * as it is, 0 included.  On a direct connection the limit is the session's.
 * Through a pooler (the server process is not the one that the connection
 * named when it was made) a session setting would land on whichever server
 * connection the pooler picked, and stay there for other clients: there it
 * goes into each transaction instead (SET LOCAL, sent with the BEGIN), so
 * it holds for every change this tool makes.
 */
void SetLockLimit(PgConn *pc)
{
   pc->bPooled = false;
   pc->bLimitEach = false;
   pc->nLockLimitMs = 120000;
   std::string pid = std::to_string(pc->nBackendPid);
   std::string query = "SELECT pg_backend_pid()=" + pid +
                       ",source='default',CASE WHEN source='default' THEN 120000 ELSE setting::bigint END,"
                       "CASE WHEN source='default' AND pg_backend_pid()=" + pid +
                       " THEN set_config('lock_timeout','120s',false) END FROM pg_settings WHERE name='lock_timeout'";
   PGresult *pResult = PQexec(pc->pConn, query.c_str());
   if (PQresultStatus(pResult) == PGRES_TUPLES_OK && PQntuples(pResult) == 1)
   {
      pc->bPooled = strcmp(PQgetvalue(pResult, 0, 0), "f") == 0;
      pc->bLimitEach = pc->bPooled && strcmp(PQgetvalue(pResult, 0, 1), "t") == 0;
      pc->nLockLimitMs = atol(PQgetvalue(pResult, 0, 2));
   }
   PQclear(pResult);
}

/* Appends one keyword and value for PQconnectdbParams. */
void AddKeyword(std::vector<std::string> *pKeys, std::vector<std::string> *pValues,
                const char *pszKey, const char *pszValue)
{
   for (size_t i = 0; i < pKeys->size(); i++)
      if ((*pKeys)[i] == pszKey)
      {
         (*pValues)[i] = pszValue;
         return;
      }
   pKeys->push_back(pszKey);
   pValues->push_back(pszValue);
}

/* Tells the caller where the attempt went, as libpq resolved it. */
void ReportUsed(PGconn *c, VlDbConnUsed *pUsed)
{
   if (pUsed == nullptr || c == nullptr)
      return;
   const char *pszHost = PQhost(c), *pszName = PQdb(c), *pszLogin = PQuser(c);
   snprintf(pUsed->szServer, sizeof(pUsed->szServer), "%s", pszHost != nullptr ? pszHost : "");
   snprintf(pUsed->szName, sizeof(pUsed->szName), "%s", pszName != nullptr ? pszName : "");
   snprintf(pUsed->szLogin, sizeof(pUsed->szLogin), "%s", pszLogin != nullptr ? pszLogin : "");
}

void *PgConnect(const VlDbConnParams *pParams, char *pszError, size_t nErrorSize)
{
   std::vector<std::string> keys, values, given;
   AddKeyword(&keys, &values, "fallback_application_name", "vldbmgr");
   AddKeyword(&keys, &values, "client_encoding", "UTF8");
   AddKeyword(&keys, &values, "connect_timeout", "30");
   AddKeyword(&keys, &values, "keepalives", "1");
   AddKeyword(&keys, &values, "keepalives_idle", "20");
   AddKeyword(&keys, &values, "keepalives_interval", "5");
   AddKeyword(&keys, &values, "keepalives_count", "4");
   AddKeyword(&keys, &values, "tcp_user_timeout", "60000");

   // Keywords of DBDrvParams come first, so that the explicit settings win.
   if (pParams->pszParams != nullptr && *pParams->pszParams != 0)
   {
      char *pszParseError = nullptr;
      PQconninfoOption *pOptions = PQconninfoParse(pParams->pszParams, &pszParseError);
      if (pOptions == nullptr)
      {
         // libpq's text names an unknown keyword, which it may; any other
         // repeats a word of the parameters ("missing "=" after ..."), which
         // may be a password typed there by mistake.
         static const char kUnknownKeyword[] = "invalid connection option \"";
         std::string text = "invalid DBDrvParams: ";
         if (pszParseError == nullptr)
            text += "out of memory";
         else if (strncmp(pszParseError, kUnknownKeyword, sizeof(kUnknownKeyword) - 1) == 0)
            text += pszParseError;
         else
            text += "libpq takes keyword=value words (a word without \"=\", or a quote left open)";
         PQfreemem(pszParseError);
         SetError(pszError, nErrorSize, text.c_str());
         return nullptr;
      }
      for (PQconninfoOption *o = pOptions; o->keyword != nullptr; o++)
         if (o->val != nullptr)
         {
            AddKeyword(&keys, &values, o->keyword, o->val);
            given.push_back(o->keyword);
         }
      PQconninfoFree(pOptions);
   }
   // A setting that is only the library's default yields to DBDrvParams:
   // to the same keyword, and to a service, whose file (or else libpq)
   // decides.
   auto Given = [&given](const char *pszKey) {
      for (const std::string &key : given)
         if (key == pszKey)
            return true;
      return false;
   };
   auto Use = [&](const char *pszValue, unsigned int nDefault, const char *pszKey) {
      if (pszValue != nullptr && *pszValue != 0 &&
          ((pParams->nDefaults & nDefault) == 0 || (!Given("service") && !Given(pszKey))))
         AddKeyword(&keys, &values, pszKey, pszValue);
   };
   Use(pParams->pszServer, VL_CONN_DEFAULT_SERVER, "host");
   Use(pParams->pszName, VL_CONN_DEFAULT_NAME, "dbname");
   Use(pParams->pszLogin, VL_CONN_DEFAULT_LOGIN, "user");
   if (pParams->pszPassword != nullptr && *pParams->pszPassword != 0)
      AddKeyword(&keys, &values, "password", pParams->pszPassword);

   std::vector<const char *> k, v;
   for (size_t i = 0; i < keys.size(); i++)
   {
      k.push_back(keys[i].c_str());
      v.push_back(values[i].c_str());
   }
   k.push_back(nullptr);
   v.push_back(nullptr);

   // expand_dbname 0: a database name is only ever a name.
   PGconn *c = PQconnectdbParams(k.data(), v.data(), 0);
   // The password must not stay in our memory longer than needed.
   for (size_t i = 0; i < keys.size(); i++)
      if (keys[i] == "password")
         for (char &ch : values[i])
            ch = 0;
   if (c == nullptr)
   {
      SetError(pszError, nErrorSize, "out of memory");
      return nullptr;
   }
   ReportUsed(c, pParams->pUsed);
   if (PQstatus(c) != CONNECTION_OK)
   {
      SetError(pszError, nErrorSize, MaskEchoedValues(PQerrorMessage(c), pParams->pszParams).c_str());
      PQfinish(c);
      return nullptr;
   }
   // libpq keeps its own copy for a reset of the connection, which this
   // driver never asks for: wipe it too.
   char *pszKept = PQpass(c);
   if (pszKept != nullptr)
      explicit_bzero(pszKept, strlen(pszKept));
   PQsetNoticeProcessor(c, IgnoreNotice, nullptr);
   // Text travels as UTF-8: a client_encoding of DBDrvParams, of the
   // environment or of the login's settings (GBK, SJIS, BIG5) would hand
   // out text in which a character may end in the byte of a backslash.
   const char *pszEncoding = PQparameterStatus(c, "client_encoding");
   if ((pszEncoding == nullptr || strcmp(pszEncoding, "UTF8") != 0) && PQsetClientEncoding(c, "UTF8") != 0)
   {
      SetError(pszError, nErrorSize, PQerrorMessage(c));
      PQfinish(c);
      return nullptr;
   }
   // The server's side of noticing a client that has gone.  Older servers
   // lack the check interval; the settings are a help, not a condition.
   PQclear(PQexec(c, kServerSideChecks));
   PgConn *pc = new (std::nothrow) PgConn;
   if (pc == nullptr)
   {
      SetError(pszError, nErrorSize, "out of memory");
      PQfinish(c);
      return nullptr;
   }
   pc->pConn = c;
   pc->bSavepoint = false;
   pc->bBeginPending = false;
   pc->pCancel = PQgetCancel(c);
   pc->pLock = nullptr;
   pc->nBackendPid = PQbackendPID(c);
   const char *pszApp = PQparameterStatus(c, "application_name");
   pc->appName = pszApp != nullptr ? pszApp : "";
   SetLockLimit(pc);
   return pc;
}

void PgDisconnect(void *pConn)
{
   PgConn *pc = static_cast<PgConn *>(pConn);
   if (pc == nullptr)
      return;
   // Closing the session makes the server roll back what is still open;
   // the lock's connection goes last, so that no other run starts before
   // this one's session has ended.
   PQfreeCancel(pc->pCancel);
   PQfinish(pc->pConn);
   if (pc->pLock != nullptr)
   {
      // Released before this process ends, not when a pooler gets round
      // to closing the server connection.
      PQclear(PQexec(pc->pLock->pConn, "ROLLBACK"));
      PgDisconnect(pc->pLock);
   }
   delete pc;
}

int PgQuery(void *pConn, const char *pszQuery, char *pszError, size_t nErrorSize)
{
   return Run(static_cast<PgConn *>(pConn), pszQuery, nullptr, pszError, nErrorSize);
}

int PgSelect(void *pConn, const char *pszQuery, VlResultSink *pSink, char *pszError,
             size_t nErrorSize)
{
   return Run(static_cast<PgConn *>(pConn), pszQuery, pSink, pszError, nErrorSize);
}

int PgBegin(void *pConn, char *pszError, size_t nErrorSize)
{
   PgConn *pc = static_cast<PgConn *>(pConn);
   if (pc == nullptr)
   {
      SetError(pszError, nErrorSize, "not connected");
      return 0;
   }
   // On a connection that is idle and sound the BEGIN waits for the first
   // statement; otherwise it goes now, and fails (or warns) as it will.
   pc->bSavepoint = false;
   pc->bBeginPending = true;
   if (pc->pConn != nullptr && PQstatus(pc->pConn) == CONNECTION_OK &&
       PQtransactionStatus(pc->pConn) == PQTRANS_IDLE)
      return 1;
   return SendPendingBegin(pc, pszError, nErrorSize) ? 1 : 0;
}

int PgCommit(void *pConn, char *pszError, size_t nErrorSize)
{
   PgConn *pc = static_cast<PgConn *>(pConn);
   if (pc == nullptr)
   {
      SetError(pszError, nErrorSize, "not connected");
      return 0;
   }
   if (pc->bBeginPending)
   {
      pc->bBeginPending = false;   // nothing was sent: nothing to commit
      return 1;
   }
   if (LockLost(pc, pszError, nErrorSize, true))
   {
      PQclear(PQexec(pc->pConn, "ROLLBACK"));
      pc->bSavepoint = false;
      return 0;
   }
   // COMMIT of an aborted transaction "succeeds" by rolling it back; that
   // must not pass for a commit.
   bool bAborted = PQtransactionStatus(pc->pConn) == PQTRANS_INERROR;
   bool bSound = PQstatus(pc->pConn) == CONNECTION_OK;
   pc->bSavepoint = false;
   PGresult *pResult = PQexec(pc->pConn, "COMMIT");
   bool bOk = ResultOk(pResult);
   // Sent on a sound connection and no answer came (not even the server's
   // message that it ends the session): the server may have committed
   // before the connection broke.
   if (!bOk && bSound && !bAborted && PQstatus(pc->pConn) == CONNECTION_BAD &&
       (pResult == nullptr || PQresultErrorField(pResult, PG_DIAG_SQLSTATE) == nullptr))
   {
      SetResultError(pc, pResult, pszError, nErrorSize);
      PQclear(pResult);
      return VL_COMMIT_UNKNOWN;
   }
   if (!bOk)
      SetResultError(pc, pResult, pszError, nErrorSize);
   else if (bAborted || strcmp(PQcmdStatus(pResult), "ROLLBACK") == 0)
   {
      SetError(pszError, nErrorSize, "the transaction was aborted and has been rolled back");
      bOk = false;
   }
   PQclear(pResult);
   return bOk ? 1 : 0;
}

int PgRollback(void *pConn, char *pszError, size_t nErrorSize)
{
   PgConn *pc = static_cast<PgConn *>(pConn);
   if (pc == nullptr)
   {
      SetError(pszError, nErrorSize, "not connected");
      return 0;
   }
   pc->bSavepoint = false;
   if (pc->bBeginPending)
   {
      pc->bBeginPending = false;   // nothing was sent: nothing to undo
      return 1;
   }
   return ExecSimple(pc, "ROLLBACK", pszError, nErrorSize) ? 1 : 0;
}

/* libpq's cancel request, which is safe in a signal handler: it opens a
   connection of its own and waits until the server has taken it. */
void PgCancel(void *pConn)
{
   PgConn *pc = static_cast<PgConn *>(pConn);
   char szIgnored[256];
   if (pc != nullptr && pc->pCancel != nullptr)
      PQcancel(pc->pCancel, szIgnored, sizeof(szIgnored));
}

/*
 * A value as one string literal.  PQescapeStringConn knows the session's
 * client encoding (it never splits a character, and refuses a byte sequence
 * that is not valid in it) and whether standard_conforming_strings is on,
 * as the server last reported it.  With it off, a backslash in a plain
 * literal is an escape: libpq then doubles every backslash, and the literal
 * is written as E'...', which reads backslash escapes whatever the setting
 * (and draws no warning about them).
 */
char *PgQuoteString(void *pConn, const char *pszValue, char *pszError, size_t nErrorSize)
{
   PgConn *pc = static_cast<PgConn *>(pConn);
   if (pc == nullptr || pc->pConn == nullptr || pszValue == nullptr)
   {
      SetError(pszError, nErrorSize, "not connected");
      return nullptr;
   }
   size_t nLength = strlen(pszValue);
   const char *pszStandard = PQparameterStatus(pc->pConn, "standard_conforming_strings");
   bool bEscapes = pszStandard == nullptr || strcmp(pszStandard, "on") != 0;
   bool bPrefix = bEscapes && strchr(pszValue, '\\') != nullptr;
   // Every byte doubled at most, the prefix, two quotes and the NUL.
   if (nLength > (((size_t)-1) - 4) / 2)
   {
      SetError(pszError, nErrorSize, "out of memory");
      return nullptr;
   }
   char *pszLiteral = static_cast<char *>(malloc(nLength * 2 + 4));
   if (pszLiteral == nullptr)
   {
      SetError(pszError, nErrorSize, "out of memory");
      return nullptr;
   }
   char *p = pszLiteral;
   if (bPrefix)
      *p++ = 'E';
   *p++ = '\'';
   int nError = 0;
   p += PQescapeStringConn(pc->pConn, p, pszValue, nLength, &nError);
   if (nError != 0)
   {
      SetError(pszError, nErrorSize, PQerrorMessage(pc->pConn));
      free(pszLiteral);
      return nullptr;
   }
   *p++ = '\'';
   *p = 0;
   return pszLiteral;
}

/*
 * The server takes a query message of at most 1 GB - 2 bytes (its length
 * word, the text and its NUL included) and drops the connection at a
 * longer one.  A statement of that size travels without the savepoint
 * commands (see kLargeStatement).
 */
const size_t kMaxMessageLength = 0x3FFFFFFE;
const size_t kMessageOverhead = 4 + 1;

size_t PgMaxStatementLength(void *)
{
   return kMaxMessageLength - kMessageOverhead;
}

/*
 * The run lock.  A session advisory lock would stay behind on the server
 * connection of a pooler in transaction mode (and in session mode unless
 * the pooler resets it), where the next client of that server connection
 * finds it taken, or takes it once more.  So the lock is a transaction's:
 * a connection of its own opens a transaction, takes the advisory lock for
 * that transaction and stays idle in it for the whole run.  A pooler keeps
 * a server connection to a client for as long as the client's transaction
 * is open, and ends it (closing it, or rolling back) when the client goes,
 * with SIGKILL too; a direct connection behaves the same.  The session
 * keeps its open transaction whatever the server's idle-in-transaction
 * limit says.  The transaction takes no snapshot between statements and
 * has no transaction id: it holds back no vacuum.  Keys: "VLDB", 1, the
 * keys that earlier versions took as a session lock (the two kinds
 * exclude each other).
 */
const char kLockTake[] =
   "SELECT set_config('application_name',$1,true),"
   "set_config('idle_in_transaction_session_timeout','0',true),"
   "CASE WHEN pg_try_advisory_xact_lock(1447838786,1) THEN 1 ELSE 0 END";
const char kLockHolder[] =
   "SELECT a.application_name,a.pid,a.client_addr FROM pg_locks l JOIN pg_stat_activity a ON a.pid=l.pid "
   "WHERE l.locktype='advisory' AND l.granted AND l.classid=1447838786 AND l.objid=1 AND l.objsubid=2 "
   "AND l.database=(SELECT oid FROM pg_database WHERE datname=current_database())";

/* The statement-mode pooler's refusal, in a clear line. */
void SetLockError(char *pszText, size_t nTextSize, const char *pszReason)
{
   std::string text;
   if (strstr(pszReason, "statement pooling mode") != nullptr)
      text = "the connection goes through a pooler in statement mode, which keeps no transaction open: connect "
             "to the server directly or through a pool in session or transaction mode";
   else
      text = "the run lock could not be taken: " + std::string(pszReason);
   SetError(pszText, nTextSize, text.c_str());
}

/*
 * True, with the reason in pszError, when the lock's transaction has gone
 * (the server ended its session, a pooler dropped it): then nothing more
 * is committed.  bAsk: a round trip on the lock's connection makes sure (a
 * pooler keeps its side of the connection open after the server's side
 * has gone, until the next statement), as before a COMMIT; otherwise only
 * what has arrived is read, as before each statement outside a
 * transaction.
 */
bool LockLost(PgConn *pc, char *pszError, size_t nErrorSize, bool bAsk)
{
   if (pc == nullptr || pc->pLock == nullptr)
      return false;
   std::lock_guard<std::mutex> guard(pc->side);
   PGconn *c = pc->pLock->pConn;
   bool bHeld = PQconsumeInput(c) == 1 && PQstatus(c) == CONNECTION_OK && PQtransactionStatus(c) == PQTRANS_INTRANS;
   if (bHeld && bAsk)
   {
      PGresult *pResult = PQexec(c, "SELECT 1");
      bHeld = ResultOk(pResult) && PQtransactionStatus(c) == PQTRANS_INTRANS;
      PQclear(pResult);
   }
   if (bHeld)
      return false;
   std::string text = "the connection that holds the run lock was lost (";
   text += PQerrorMessage(c)[0] != 0 ? MessageText(PQerrorMessage(c)) : "its transaction has ended";
   text += "): nothing more is committed";
   SetError(pszError, nErrorSize, text.c_str());
   return true;
}

int PgLockRun(void *pConn, const VlDbConnParams *pParams, const char *pszOwner, char *pszText, size_t nTextSize)
{
   PgConn *pc = static_cast<PgConn *>(pConn);
   if (pc == nullptr || pc->pConn == nullptr)
   {
      SetError(pszText, nTextSize, "not connected");
      return VL_LOCK_FAILED;
   }
   char szError[1024];
   if (pc->pLock == nullptr)
   {
      pc->pLock = static_cast<PgConn *>(PgConnect(pParams, szError, sizeof(szError)));
      if (pc->pLock == nullptr)
      {
         std::string text = "a second connection, for the run lock, failed: " + std::string(szError);
         SetError(pszText, nTextSize, text.c_str());
         return VL_LOCK_FAILED;
      }
   }
   PGconn *c = pc->pLock->pConn;
   PQclear(PQexec(c, "ROLLBACK"));   // an earlier try's transaction
   std::string owner = PlainText(pszOwner);
   const char *ppszValues[1] = { owner.c_str() };
   PGresult *pResult = PQexec(c, "BEGIN");
   bool bOk = ResultOk(pResult);
   PQclear(pResult);
   pResult = nullptr;
   if (bOk)
   {
      pResult = PQexecParams(c, kLockTake, 1, nullptr, ppszValues, nullptr, nullptr, 0);
      bOk = ResultOk(pResult) && PQntuples(pResult) == 1;
   }
   if (!bOk || PQtransactionStatus(c) != PQTRANS_INTRANS)
   {
      SetResultError(pc->pLock, pResult, szError, sizeof(szError));
      PQclear(pResult);
      SetLockError(pszText, nTextSize, szError);
      PgDisconnect(pc->pLock);
      pc->pLock = nullptr;
      return VL_LOCK_FAILED;
   }
   bool bTaken = strcmp(PQgetvalue(pResult, 0, 2), "1") == 0;
   PQclear(pResult);
   if (bTaken)
      return VL_LOCK_TAKEN;
   pResult = PQexec(c, kLockHolder);
   if (ResultOk(pResult) && PQntuples(pResult) > 0 && PQnfields(pResult) == 3)
   {
      std::string holder = PQgetvalue(pResult, 0, 0);
      if (holder.empty())
         holder = "a session";
      holder += ", server process " + std::string(PQgetvalue(pResult, 0, 1));
      if (*PQgetvalue(pResult, 0, 2) != 0)
         holder += " for " + std::string(PQgetvalue(pResult, 0, 2));
      SetError(pszText, nTextSize, holder.c_str());
   }
   else if (nTextSize > 0)
      *pszText = 0;
   PQclear(pResult);
   PQclear(PQexec(c, "ROLLBACK"));
   return VL_LOCK_HELD;
}

/* A hot standby answers queries and takes no writes. */
int PgIsReadOnly(void *pConn)
{
   PgConn *pc = static_cast<PgConn *>(pConn);
   if (pc == nullptr || pc->pConn == nullptr)
      return 0;
   PGresult *pResult = PQexec(pc->pConn, "SELECT pg_is_in_recovery()");
   bool bStandby = ResultOk(pResult) && PQntuples(pResult) == 1 && strcmp(PQgetvalue(pResult, 0, 0), "t") == 0;
   PQclear(pResult);
   return bStandby ? 1 : 0;
}

/* The messages of a schema change whose work is there already or gone. */
const char *const kAlreadyThere[] = { "already exists", nullptr };
const char *const kAlreadyGone[] = { "does not exist", nullptr };

int PgAlreadyDone(void *, const char *pszError)
{
   return AlreadyDoneKind(pszError, kAlreadyThere, kAlreadyGone);
}

/*
 * Who holds the lock that the statement of pConn waits for, asked on the
 * run lock's connection (pConn's own is busy with the statement).  The
 * waiting session is the server process that pConn named when it was made;
 * through a pooler (which names none of the server's) the session of
 * pConn's application name that waits.  The
 * question runs under a savepoint of the lock's transaction, so that not
 * even a failure of it ends that transaction.
 */
const char kWaitQuery[] =
   "SELECT h.pid,h.application_name,coalesce(host(h.client_addr),''),coalesce(h.state,''),"
   "CASE WHEN clock_timestamp()-coalesce(h.xact_start,h.backend_start)<interval '20 hours' "
   "THEN to_char(coalesce(h.xact_start,h.backend_start),'HH24:MI:SS') "
   "ELSE to_char(coalesce(h.xact_start,h.backend_start),'YYYY-MM-DD HH24:MI') END,"
   "h.xact_start IS NOT NULL,"
   "coalesce((SELECT c.relname FROM pg_locks l JOIN pg_class c ON c.oid=l.relation WHERE l.pid=w.pid "
   "AND (NOT l.granted OR l.locktype='tuple') ORDER BY l.granted LIMIT 1),''),"
   "coalesce((SELECT l.locktype FROM pg_locks l WHERE l.pid=w.pid AND NOT l.granted LIMIT 1),'') "
   "FROM pg_stat_activity w CROSS JOIN LATERAL unnest(pg_blocking_pids(w.pid)) AS b(pid) "
   "JOIN pg_stat_activity h ON h.pid=b.pid "
   "WHERE w.datname=current_database() AND w.application_name=$1 AND w.pid<>pg_backend_pid() "
   "AND (w.pid=$2::int OR $3::boolean) AND w.wait_event_type='Lock' ORDER BY h.xact_start NULLS LAST LIMIT 1";

/* "120 s", "1.5 s". */
std::string Seconds(long nMs)
{
   char szText[32];
   if (nMs % 1000 == 0)
      snprintf(szText, sizeof(szText), "%ld s", nMs / 1000);
   else
      snprintf(szText, sizeof(szText), "%.1f s", nMs / 1000.0);
   return szText;
}

int PgDescribeWait(void *pConn, char *pszText, size_t nTextSize)
{
   PgConn *pc = static_cast<PgConn *>(pConn);
   if (pc == nullptr || pc->pLock == nullptr)
      return 0;
   std::lock_guard<std::mutex> guard(pc->side);
   PGconn *c = pc->pLock->pConn;
   if (PQstatus(c) != CONNECTION_OK || PQtransactionStatus(c) != PQTRANS_INTRANS)
      return 0;
   char szIgnored[256];
   if (!ExecSimple(pc->pLock, "SAVEPOINT vl_wait;SET LOCAL statement_timeout='5s'", szIgnored, sizeof(szIgnored)))
      return 0;
   std::string pid = std::to_string(pc->nBackendPid);
   const char *ppszValues[3] = { pc->appName.c_str(), pid.c_str(), pc->bPooled ? "true" : "false" };
   PGresult *r = PQexecParams(c, kWaitQuery, 3, nullptr, ppszValues, nullptr, nullptr, 0);
   std::string text;
   if (PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) == 1 && PQnfields(r) == 8)
   {
      std::string table = PQgetvalue(r, 0, 6), type = PQgetvalue(r, 0, 7);
      if (type == "relation")
         text = "a lock on table " + table;
      else if ((type == "transactionid" || type == "tuple") && !table.empty())
         text = "a row lock in table " + table;
      else
         text = "a lock" + (table.empty() ? std::string() : " in table " + table);
      text += " held by server process " + std::string(PQgetvalue(r, 0, 0)) + " (";
      if (*PQgetvalue(r, 0, 1) != 0)
         text += std::string(PQgetvalue(r, 0, 1)) + ", ";
      text += *PQgetvalue(r, 0, 2) != 0 ? PQgetvalue(r, 0, 2) : "local";
      std::string state = PQgetvalue(r, 0, 3);
      bool bTransaction = strcmp(PQgetvalue(r, 0, 5), "t") == 0;
      if (state == "idle in transaction")
         text += ", idle in a transaction since ";
      else if (state == "idle in transaction (aborted)")
         text += ", idle in a failed transaction since ";
      else
         text += (state.empty() ? std::string() : ", " + state) +
                 (bTransaction ? ", in a transaction since " : ", connected since ");
      text += PQgetvalue(r, 0, 4);
      text += ")";
      if (pc->nLockLimitMs > 0)
         text += "; the statement gives up after " + Seconds(pc->nLockLimitMs);
      else
         text += "; the statement waits without a time limit (lock_timeout 0)";
   }
   bool bOk = ResultOk(r);
   PQclear(r);
   ExecSimple(pc->pLock, bOk ? "RELEASE SAVEPOINT vl_wait" : "ROLLBACK TO SAVEPOINT vl_wait;RELEASE SAVEPOINT vl_wait",
              szIgnored, sizeof(szIgnored));
   if (text.empty())
      return 0;
   SetError(pszText, nTextSize, text.c_str());
   return 1;
}

const VlDbDriver kDriver = {
   .pszName = "pgsql",
   .nApiVersion = VL_DRIVER_API_VERSION,
   .pfnConnect = PgConnect,
   .pfnDisconnect = PgDisconnect,
   .pfnQuery = PgQuery,
   .pfnSelect = PgSelect,
   .pfnBegin = PgBegin,
   .pfnCommit = PgCommit,
   .pfnRollback = PgRollback,
   .pfnQuoteString = PgQuoteString,
   .pfnMaxStatementLength = PgMaxStatementLength,
   .pfnRunAhead = PgRunAhead,
   .pfnCommitAhead = PgCommitAhead,
   .pfnCancel = PgCancel,
   .nConnectLimitSeconds = 0,
   .pfnLockRun = PgLockRun,
   .pfnIsReadOnly = PgIsReadOnly,
   .pfnSchemaChangesCommit = nullptr,
   .pfnAlreadyDone = PgAlreadyDone,
   .pfnDescribeWait = PgDescribeWait,
};

}  // namespace

extern "C" __attribute__((visibility("default"))) const VlDbDriver *VlDbDriverEntry(void)
{
   return &kDriver;
}
