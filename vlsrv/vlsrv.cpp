/*
 * vlsrv.cpp - the database access library's public calls: the connection
 * handle, statements and selects (also those sent ahead), transaction
 * control, and the fault seam that the tests use.  The driver loader is in
 * loader.cpp, the result store in results.cpp, the session lock in
 * lock.cpp.
 */
#include "internal.h"
#include <platform.h>

#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>

using namespace vlsrv;

namespace {

/*
 * The fault seam, for tests only: VLDBMGR_FAULT="fail:K" makes the K-th
 * statement sent fail without sending it, "kill:K" kills the process with
 * SIGKILL before it is sent, "killafter:K" right after the engine ran it.
 * Statements are counted over every query, select, BEGIN and COMMIT of the
 * run, from 1; with VLDBMGR_FAULT_FROM set, only those after the first
 * statement whose text holds that string (so that a test can name a point
 * inside a later step of a run that resumes an earlier one), and that
 * statement itself is number 0.
 * VLDBMGR_FAULT_LOG names a file that gets one line per
 * statement: its number, its kind and its text (cut at a line end), so that
 * a test can choose its points.  Unset, the seam costs one test per call.
 * The environment is read at the first statement after a driver is loaded.
 * Statements sent ahead meet the seam as they would one by one: a batch is
 * cut before the statement at the point (see DBQueryBatch), and a select
 * sent ahead is counted when its result is asked for.
 */
enum FaultMode { kFaultNone, kFaultFail, kFaultKill, kFaultKillAfter };

struct FaultPlan
{
   bool bRead = false;
   FaultMode nMode = kFaultNone;
   long nAt = 0;              // statement number of the fault
   long nCount = 0;           // statements counted so far
   long nLogged = 0;          // statements logged so far
   bool bAtPoint = false;     // the statement being run is the fault point
   const char *pszFrom = nullptr;   // counting starts after a statement holding this
   FILE *pLog = nullptr;
};

FaultPlan g_fault;

void ReadFaultPlan()
{
   g_fault.bRead = true;
   const char *pszPlan = getenv("VLDBMGR_FAULT");
   if (pszPlan != nullptr)
   {
      static const struct { const char *pszName; FaultMode nMode; } kModes[] = {
         { "fail:", kFaultFail }, { "kill:", kFaultKill }, { "killafter:", kFaultKillAfter } };
      for (const auto &m : kModes)
         if (strncmp(pszPlan, m.pszName, strlen(m.pszName)) == 0)
         {
            g_fault.nMode = m.nMode;
            g_fault.nAt = strtol(pszPlan + strlen(m.pszName), nullptr, 10);
         }
   }
   const char *pszFrom = getenv("VLDBMGR_FAULT_FROM");
   if (pszFrom != nullptr && *pszFrom != 0)
      g_fault.pszFrom = pszFrom;
   const char *pszLog = getenv("VLDBMGR_FAULT_LOG");
   if (pszLog != nullptr && *pszLog != 0)
      g_fault.pLog = fopen(pszLog, "ae");
}

/*
 * The number of a statement with the given text, counted on the counter
 * state given: -1 while counting has not begun (VLDBMGR_FAULT_FROM).
 */
long CountStatement(const char *pszText, const char **ppszFrom, long *pnCount)
{
   if (*ppszFrom != nullptr)
   {
      if (strstr(pszText, *ppszFrom) == nullptr)
         return -1;
      *ppszFrom = nullptr;   // this one is number 0; counting starts with the next one
      return 0;
   }
   return ++*pnCount;
}

/* Where the seam stands, for looking ahead without counting. */
struct FaultCursor
{
   const char *pszFrom;
   long nCount;
};

FaultCursor FaultPosition()
{
   if (!g_fault.bRead)
      ReadFaultPlan();
   return FaultCursor{ g_fault.pszFrom, g_fault.nCount };
}

/* True when the next statement counted from *pCursor is the fault point;
   moves the cursor past it. */
bool IsFaultPoint(FaultCursor *pCursor, const char *pszText)
{
   if (g_fault.nMode == kFaultNone)
      return false;
   return CountStatement(pszText, &pCursor->pszFrom, &pCursor->nCount) == g_fault.nAt;
}

/* Counts one statement; true when it must fail (the error text is set). */
bool FaultBefore(const char *pszKind, const char *pszText, char *pszError, size_t nErrorSize)
{
   if (!g_fault.bRead)
      ReadFaultPlan();
   if (g_fault.nMode == kFaultNone && g_fault.pLog == nullptr)
      return false;
   long nLogged = ++g_fault.nLogged;
   if (g_fault.pLog != nullptr)
   {
      size_t nShown = strcspn(pszText, "\r\n");
      fprintf(g_fault.pLog, "%ld\t%s\t%.*s\n", nLogged, pszKind, (int)(nShown > 300 ? 300 : nShown), pszText);
      fflush(g_fault.pLog);
   }
   long n = CountStatement(pszText, &g_fault.pszFrom, &g_fault.nCount);
   if (n < 0)
      return false;
   g_fault.bAtPoint = (n == g_fault.nAt);
   if (!g_fault.bAtPoint)
      return false;
   if (g_fault.nMode == kFaultKill)
      raise(SIGKILL);
   if (g_fault.nMode == kFaultFail)
   {
      snprintf(pszError, nErrorSize, "fault injected at statement %ld", n);
      return true;
   }
   return false;
}

void FaultAfter()
{
   if (g_fault.nMode == kFaultKillAfter && g_fault.bAtPoint)
      raise(SIGKILL);
}

}  // namespace

namespace vlsrv {

void ResetFaultPlan()
{
   if (g_fault.pLog != nullptr)
      fclose(g_fault.pLog);
   g_fault = FaultPlan();
}

/* Throws away the selects sent ahead and their results. */
void DiscardAhead(db_handle_t hConn)
{
   for (AheadSelect &a : hConn->ahead)
      delete a.hResult;
   hConn->ahead.clear();
}


}  // namespace vlsrv

namespace {

/* A connect that runs on a thread of its own, so that it can be given up. */
struct ConnectJob
{
   VlDbConnParams params;
   VlDbConnUsed used;
   void *pConn = nullptr;
   char szError[DBDRV_MAX_ERROR_TEXT] = "";
   bool bDone = false;
   bool bAbandoned = false;
   std::mutex lock;
   std::condition_variable done;
};

/* Seconds a connect may take: the driver's limit, or VLDBMGR_CONNECT_LIMIT. */
int ConnectLimit()
{
   const char *pszLimit = getenv("VLDBMGR_CONNECT_LIMIT");
   if (pszLimit != nullptr && *pszLimit != 0)
   {
      char *pszEnd = nullptr;
      long n = strtol(pszLimit, &pszEnd, 10);
      if (*pszEnd == 0 && n > 0 && n <= 3600)
         return (int)n;
   }
   return g_pDriver->nConnectLimitSeconds;
}

/*
 * pfnConnect, given up after nSeconds: the thread that waits in it is left
 * alone (it owns the job from then on, and the driver stays loaded), and
 * the connect fails with a message that says where it was going.
 */
void *ConnectWithin(const VlDbConnParams &params, int nSeconds, char *pszError, size_t nErrorSize)
{
   ConnectJob *pJob = new (std::nothrow) ConnectJob;
   if (pJob == nullptr)
   {
      snprintf(pszError, nErrorSize, "out of memory");
      return nullptr;
   }
   pJob->params = params;
   memset(&pJob->used, 0, sizeof(pJob->used));
   if (params.pUsed != nullptr)
      pJob->params.pUsed = &pJob->used;   // the job's own: the thread may outlive the caller's
   sigset_t all, previous;
   sigfillset(&all);
   pthread_sigmask(SIG_BLOCK, &all, &previous);   // signals stay with the main thread
   pthread_t thread;
   int rc = pthread_create(
      &thread, nullptr,
      [](void *p) -> void * {
         ConnectJob *job = static_cast<ConnectJob *>(p);
         char szError[DBDRV_MAX_ERROR_TEXT] = "";
         void *pConn = g_pDriver->pfnConnect(&job->params, szError, sizeof(szError));
         std::unique_lock<std::mutex> guard(job->lock);
         if (job->bAbandoned)
         {
            guard.unlock();
            delete job;   // nobody waits for it any more; the connection goes with the process
            return nullptr;
         }
         job->pConn = pConn;
         memcpy(job->szError, szError, sizeof(szError));
         job->bDone = true;
         job->done.notify_all();
         return nullptr;
      },
      pJob);
   pthread_sigmask(SIG_SETMASK, &previous, nullptr);
   if (rc != 0)
   {
      delete pJob;
      return g_pDriver->pfnConnect(&params, pszError, nErrorSize);
   }
   std::unique_lock<std::mutex> guard(pJob->lock);
   if (!pJob->done.wait_for(guard, std::chrono::seconds(nSeconds), [&] { return pJob->bDone; }))
   {
      pJob->bAbandoned = true;
      guard.unlock();
      pthread_detach(thread);
      g_bConnectAbandoned = true;
      snprintf(pszError, nErrorSize, "no answer within %d s while connecting to %s%s%s", nSeconds,
               *params.pszServer != 0 ? params.pszServer : "the default server",
               *params.pszName != 0 ? ", database " : "", params.pszName);
      return nullptr;
   }
   guard.unlock();
   pthread_join(thread, nullptr);
   void *pConn = pJob->pConn;
   snprintf(pszError, nErrorSize, "%s", pJob->szError);
   if (params.pUsed != nullptr)
      *params.pUsed = pJob->used;
   delete pJob;
   return pConn;
}

/* Replaces the settings that hold the library's defaults with what the
   connection used, when the driver told (an empty text then: nothing
   named it, and the client library chose). */
void TakeUsed(const VlDbConnUsed &used)
{
   if (used.szServer[0] == 0 && used.szName[0] == 0 && used.szLogin[0] == 0)
      return;   // the driver does not tell
   if (g_nDbDefaults & DB_DEFAULT_SERVER)
      snprintf(g_szDbServer, sizeof(g_szDbServer), "%s", used.szServer);
   if (g_nDbDefaults & DB_DEFAULT_NAME)
      snprintf(g_szDbName, sizeof(g_szDbName), "%s", used.szName);
   if (g_nDbDefaults & DB_DEFAULT_LOGIN)
      snprintf(g_szDbLogin, sizeof(g_szDbLogin), "%s", used.szLogin);
}

}  // namespace

extern "C" db_handle_t DBConnect(void)
{
   if (g_pDriver == nullptr)
      return nullptr;
   VlDbConnUsed used;
   memset(&used, 0, sizeof(used));
   VlDbConnParams params = { g_szDbServer, g_szDbName, g_szDbLogin, g_szDbPassword, g_szDbDrvParams, 0, &used };
   if (g_nDbDefaults & DB_DEFAULT_SERVER)
      params.nDefaults |= VL_CONN_DEFAULT_SERVER;
   if (g_nDbDefaults & DB_DEFAULT_NAME)
      params.nDefaults |= VL_CONN_DEFAULT_NAME;
   if (g_nDbDefaults & DB_DEFAULT_LOGIN)
      params.nDefaults |= VL_CONN_DEFAULT_LOGIN;
   char szError[DBDRV_MAX_ERROR_TEXT] = "";
   int nLimit = ConnectLimit();
   void *pConn = nLimit > 0 ? ConnectWithin(params, nLimit, szError, sizeof(szError))
                            : g_pDriver->pfnConnect(&params, szError, sizeof(szError));
   TakeUsed(used);
   if (pConn == nullptr)
   {
      ConsoleErrorPrintf("Database driver \"%s\": %s\n", g_driverName.c_str(),
                  szError[0] != 0 ? szError : "connection failed");
      return nullptr;
   }
   db_handle_t hConn = new (std::nothrow) db_handle_struct;
   if (hConn == nullptr)
   {
      g_pDriver->pfnDisconnect(pConn);
      return nullptr;
   }
   hConn->pConn = pConn;
   return hConn;
}

extern "C" void DBDisconnect(db_handle_t hConn)
{
   if (hConn == nullptr)
      return;
   DiscardAhead(hConn);
   if (g_pDriver != nullptr)
      g_pDriver->pfnDisconnect(hConn->pConn);
   delete hConn;
}

namespace {

/* The longest statement the connection takes; 0 when no limit is known. */
size_t StatementLimit(db_handle_t hConn)
{
   if (!hConn->bLimitRead)
   {
      hConn->nStatementLimit =
         g_pDriver->pfnMaxStatementLength != nullptr ? g_pDriver->pfnMaxStatementLength(hConn->pConn) : 0;
      hConn->bLimitRead = true;
   }
   return hConn->nStatementLimit;
}

/*
 * False, with the reason, for a statement longer than the engine takes: it
 * is never handed to the driver, where it would crash the client library or
 * break the connection.
 */
bool FitsEngine(db_handle_t hConn, const char *pszQuery, char *pszError, size_t nErrorSize)
{
   size_t nLimit = StatementLimit(hConn);
   if (nLimit == 0 || strnlen(pszQuery, nLimit + 1) <= nLimit)
      return true;
   snprintf(pszError, nErrorSize, "statement is too long: %zu characters, the database takes at most %zu",
            strlen(pszQuery), nLimit);
   return false;
}

}  // namespace

extern "C" size_t DBMaxStatementLength(db_handle_t hConn)
{
   if (hConn == nullptr || g_pDriver == nullptr)
      return 0;
   return StatementLimit(hConn);
}

extern "C" int DBQueryEx(db_handle_t hConn, const char *pszQuery, char *pszErrorText)
{
   char szError[DBDRV_MAX_ERROR_TEXT] = "";
   int bResult = 0;
   if (hConn == nullptr || g_pDriver == nullptr)
      snprintf(szError, sizeof(szError), "not connected");
   else if (DiscardAhead(hConn), FitsEngine(hConn, pszQuery, szError, sizeof(szError)) &&
            !FaultBefore("query", pszQuery, szError, sizeof(szError)))
   {
      bResult = g_pDriver->pfnQuery(hConn->pConn, pszQuery, szError, sizeof(szError));
      FaultAfter();
   }
   szError[sizeof(szError) - 1] = 0;
   if (!bResult)
   {
      if (szError[0] == 0)
         snprintf(szError, sizeof(szError), "unknown error");
      if (pszErrorText != nullptr)
         memcpy(pszErrorText, szError, strlen(szError) + 1);
   }
   return bResult;
}

extern "C" char *DBQuoteString(db_handle_t hConn, const char *pszValue)
{
   if (hConn == nullptr || g_pDriver == nullptr || pszValue == nullptr)
      return nullptr;
   char szError[DBDRV_MAX_ERROR_TEXT] = "";
   return g_pDriver->pfnQuoteString(hConn->pConn, pszValue, szError, sizeof(szError));
}

extern "C" int DBQuery(db_handle_t hConn, const char *pszQuery)
{
   char szError[DBDRV_MAX_ERROR_TEXT];
   return DBQueryEx(hConn, pszQuery, szError);
}

namespace vlsrv {

bool SelectInto(db_handle_t hConn, const char *pszQuery, db_result_t hResult, char *pszError, size_t nErrorSize)
{
   if (!FitsEngine(hConn, pszQuery, pszError, nErrorSize) || FaultBefore("select", pszQuery, pszError, nErrorSize))
      return false;
   VlResultSink sink = { hResult, SinkColumns, SinkField };
   bool bOk = g_pDriver->pfnSelect(hConn->pConn, pszQuery, &sink, pszError, nErrorSize) && !hResult->bOutOfMemory;
   FaultAfter();
   return bOk;
}

}  // namespace vlsrv

namespace {

/* Not more than this many statements, or bytes of their texts, are sent
   ahead at once, so that what is in flight and kept stays bounded. */
const size_t kAheadStatements = 1000;
const size_t kAheadBytes = 4 * 1024 * 1024;

bool CanSendAhead(db_handle_t hConn)
{
   return hConn != nullptr && g_pDriver != nullptr && g_pDriver->pfnRunAhead != nullptr && g_bSendAhead &&
          hConn->bInTransaction;
}

/*
 * The pending selects at the head of what DBPrefetch keeps, as many as go
 * at once, with a fresh result for each: appended to texts and results.
 * One that the engine would not take (too long) is left to run live, and
 * ends the group.  nRoom is how many more statements may go.
 */
void TakePending(db_handle_t hConn, size_t nRoom, std::vector<const char *> *pTexts,
                 std::vector<db_result_struct *> *pResults)
{
   std::deque<AheadSelect> &ahead = hConn->ahead;
   size_t nBytes = 0;
   char szError[DBDRV_MAX_ERROR_TEXT];
   for (size_t i = 0; i < ahead.size() && ahead[i].nState == kAheadPending && pResults->size() < nRoom; i++)
   {
      const std::string &text = ahead[i].text;
      if (!FitsEngine(hConn, text.c_str(), szError, sizeof(szError)))
      {
         if (i == 0)
            ahead[i].nState = kAheadLive;
         break;
      }
      if (i > 0 && nBytes + text.size() > kAheadBytes)
         break;
      db_result_struct *pResult = new (std::nothrow) db_result_struct;
      if (pResult == nullptr)
         break;
      nBytes += text.size();
      pTexts->push_back(text.c_str());
      pResults->push_back(pResult);
   }
   if (pResults->empty() && !ahead.empty() && ahead[0].nState == kAheadPending)
      ahead[0].nState = kAheadLive;   // no memory even for one result
}

/*
 * Keeps the results of the pending selects that TakePending took, of which
 * nDone ran: those are ready; the one that failed (or ran out of memory)
 * runs live when asked for; the ones after it stay pending, to be sent
 * after it has run again.
 */
void KeepPending(db_handle_t hConn, const std::vector<db_result_struct *> &results, size_t nDone)
{
   std::deque<AheadSelect> &ahead = hConn->ahead;
   for (size_t i = 0; i < results.size(); i++)
   {
      if (i < nDone && !results[i]->bOutOfMemory)
      {
         ahead[i].nState = kAheadReady;
         ahead[i].hResult = results[i];
         continue;
      }
      if (i == nDone || (i < nDone && results[i]->bOutOfMemory))
         ahead[i].nState = kAheadLive;
      delete results[i];
   }
}

/* Sinks that fill the results, after nBefore statements without one. */
std::vector<VlResultSink *> MakeSinks(size_t nBefore, const std::vector<db_result_struct *> &results,
                                      std::vector<VlResultSink> *pSinks)
{
   pSinks->clear();
   pSinks->reserve(results.size());
   std::vector<VlResultSink *> pointers(nBefore, nullptr);
   for (db_result_struct *pResult : results)
   {
      pSinks->push_back(VlResultSink{ pResult, SinkColumns, SinkField });
      pointers.push_back(&pSinks->back());
   }
   return pointers;
}

/* Sends the pending selects at the head of what DBPrefetch keeps. */
void SendAhead(db_handle_t hConn)
{
   std::vector<const char *> texts;
   std::vector<db_result_struct *> results;
   TakePending(hConn, kAheadStatements, &texts, &results);
   if (texts.empty())
      return;
   std::vector<VlResultSink> sinks;
   std::vector<VlResultSink *> sinkPointers = MakeSinks(0, results, &sinks);
   char szError[DBDRV_MAX_ERROR_TEXT] = "";
   size_t nDone = g_pDriver->pfnRunAhead(hConn->pConn, texts.data(), sinkPointers.data(), texts.size(), szError,
                                         sizeof(szError));
   KeepPending(hConn, results, nDone);
}

/* True when DBPrefetch keeps selects and none of them has been sent yet. */
bool OnlyPending(db_handle_t hConn)
{
   if (hConn->ahead.empty())
      return false;
   for (const AheadSelect &a : hConn->ahead)
      if (a.nState != kAheadPending)
         return false;
   return true;
}

/*
 * The result of a select that DBPrefetch sent ahead, taken from what is
 * kept; nullptr when there is none, and the select then runs live.  The
 * kept selects before it are thrown away; when it is not among them, all
 * are.  A kept result meets the fault seam as the live select would.
 */
db_result_t TakeAhead(db_handle_t hConn, const char *pszQuery, bool *pbFault, char *pszError, size_t nErrorSize)
{
   std::deque<AheadSelect> &ahead = hConn->ahead;
   size_t nAt = 0;
   while (nAt < ahead.size() && ahead[nAt].text != pszQuery)
      nAt++;
   for (size_t i = 0; i < nAt; i++)
      delete ahead[i].hResult;
   ahead.erase(ahead.begin(), ahead.begin() + (ptrdiff_t)nAt);
   if (ahead.empty())
      return nullptr;
   if (ahead.front().nState == kAheadPending)
      SendAhead(hConn);
   AheadSelect taken = ahead.front();
   ahead.pop_front();
   if (taken.nState != kAheadReady)
      return nullptr;
   if (FaultBefore("select", pszQuery, pszError, nErrorSize))
   {
      delete taken.hResult;
      *pbFault = true;
      return nullptr;
   }
   FaultAfter();
   return taken.hResult;
}

}  // namespace

extern "C" db_result_t DBSelectEx(db_handle_t hConn, const char *pszQuery, char *pszErrorText)
{
   char szError[DBDRV_MAX_ERROR_TEXT] = "";
   db_result_t hResult = nullptr;
   bool bFault = false;
   if (hConn == nullptr || g_pDriver == nullptr)
      snprintf(szError, sizeof(szError), "not connected");
   else if (!hConn->ahead.empty() &&
            ((hResult = TakeAhead(hConn, pszQuery, &bFault, szError, sizeof(szError))) != nullptr || bFault))
      ;
   else if ((hResult = new (std::nothrow) db_result_struct) == nullptr)
      snprintf(szError, sizeof(szError), "out of memory");
   else if (!SelectInto(hConn, pszQuery, hResult, szError, sizeof(szError)))
   {
      delete hResult;
      hResult = nullptr;
   }
   szError[sizeof(szError) - 1] = 0;
   if (hResult == nullptr)
   {
      if (szError[0] == 0)
         snprintf(szError, sizeof(szError), "unknown error");
      if (pszErrorText != nullptr)
         memcpy(pszErrorText, szError, strlen(szError) + 1);
   }
   return hResult;
}

extern "C" db_result_t DBSelect(db_handle_t hConn, const char *pszQuery)
{
   return DBSelectEx(hConn, pszQuery, nullptr);
}

extern "C" int DBQueryBatch(db_handle_t hConn, const char *const *ppszQueries, int nCount, char *pszErrorText)
{
   if (!CanSendAhead(hConn))
   {
      for (int i = 0; i < nCount; i++)
         if (!DBQueryEx(hConn, ppszQueries[i], pszErrorText))
            return i;
      return nCount;
   }
   // Selects that DBPrefetch keeps but has not sent yet will be asked for
   // after these statements: they go behind them, in the same round trip.
   // Anything already sent is out of date once these have run.
   if (!OnlyPending(hConn))
      DiscardAhead(hConn);
   char szError[DBDRV_MAX_ERROR_TEXT];
   int i = 0;
   while (i < nCount)
   {
      // The statements that go together: up to the bounds, and up to one
      // that must run by itself, through DBQueryEx, to meet what it would
      // meet one by one: a statement too long for the engine, or the fault
      // seam's point (so that a kill before statement N finds those before
      // it done and none after it).
      FaultCursor cursor = FaultPosition();
      int nEnd = i;
      size_t nBytes = 0;
      while (nEnd < nCount && (size_t)(nEnd - i) < kAheadStatements)
      {
         const char *pszQuery = ppszQueries[nEnd];
         size_t nLength = strlen(pszQuery);
         if ((nEnd > i && nBytes + nLength > kAheadBytes) || !FitsEngine(hConn, pszQuery, szError, sizeof(szError)) ||
             IsFaultPoint(&cursor, pszQuery))
            break;
         nBytes += nLength;
         nEnd++;
      }
      if (nEnd == i)
      {
         if (!DBQueryEx(hConn, ppszQueries[i], pszErrorText))
            return i;
         i++;
         continue;
      }
      size_t nWrites = (size_t)(nEnd - i);
      std::vector<const char *> texts(ppszQueries + i, ppszQueries + nEnd);
      std::vector<db_result_struct *> selects;
      if (nEnd == nCount && OnlyPending(hConn))
         TakePending(hConn, kAheadStatements - std::min(nWrites, kAheadStatements), &texts, &selects);
      std::vector<VlResultSink> sinks;
      std::vector<VlResultSink *> sinkPointers = MakeSinks(nWrites, selects, &sinks);
      szError[0] = 0;
      size_t nDone = g_pDriver->pfnRunAhead(hConn->pConn, texts.data(), sinkPointers.data(), texts.size(), szError,
                                            sizeof(szError));
      KeepPending(hConn, selects, nDone > nWrites ? nDone - nWrites : 0);
      if (nDone < nWrites)
      {
         // The selects did not run: they stay pending (KeepPending marked
         // the first to run live; it goes back to waiting its turn).
         if (!selects.empty())
            hConn->ahead.front().nState = kAheadPending;
      }
      else
         nDone = nWrites;
      // The seam counts what reached the engine, the failed one included.
      size_t nCounted = nDone < nWrites ? nDone + 1 : nDone;
      char szIgnored[DBDRV_MAX_ERROR_TEXT];
      for (size_t k = 0; k < nCounted; k++)
         FaultBefore("query", ppszQueries[i + k], szIgnored, sizeof(szIgnored));
      if (nDone < nWrites)
      {
         szError[sizeof(szError) - 1] = 0;
         if (szError[0] == 0)
            snprintf(szError, sizeof(szError), "unknown error");
         if (pszErrorText != nullptr)
            memcpy(pszErrorText, szError, strlen(szError) + 1);
         return i + (int)nDone;
      }
      i = nEnd;
   }
   return nCount;
}

namespace {

/* A driver's commit outcome as the library's, a failure or an unknown
   outcome reported on standard error with the driver's reason. */
int ReportCommit(int nDriverResult, const char *pszError)
{
   const char *pszReason = pszError[0] != 0 ? pszError : "no reason given";
   if (nDriverResult == VL_COMMIT_UNKNOWN)
   {
      ConsoleErrorPrintf("Database driver \"%s\": no answer to COMMIT: %s\n", g_driverName.c_str(), pszReason);
      return DB_COMMIT_UNKNOWN;
   }
   if (nDriverResult == 0)
   {
      ConsoleErrorPrintf("Database driver \"%s\": %s failed: %s\n", g_driverName.c_str(), "COMMIT", pszReason);
      return DB_COMMIT_FAILED;
   }
   return DB_COMMIT_DONE;
}

}  // namespace

extern "C" int DBQueryBatchCommit(db_handle_t hConn, const char *const *ppszQueries, int nCount, char *pszErrorText,
                                  int *pbCommitted)
{
   *pbCommitted = 0;
   bool bTogether = nCount > 0 && CanSendAhead(hConn) && g_pDriver->pfnCommitAhead != nullptr;
   // The last statements go with the COMMIT: as many as one batch takes.
   // The fault seam's point among them or at the COMMIT keeps them apart,
   // so that each meets the seam as it would one by one.
   int nFirst = nCount;
   if (bTogether)
   {
      FaultCursor cursor = FaultPosition();
      for (int i = 0; i < nCount && bTogether; i++)
         bTogether = !IsFaultPoint(&cursor, ppszQueries[i]);
      bTogether = bTogether && !IsFaultPoint(&cursor, "COMMIT");
      char szError[DBDRV_MAX_ERROR_TEXT];
      size_t nBytes = 0;
      while (bTogether && nFirst > 0 && (size_t)(nCount - nFirst) < kAheadStatements)
      {
         size_t nLength = strlen(ppszQueries[nFirst - 1]);
         if (nFirst < nCount && nBytes + nLength > kAheadBytes)
            break;
         if (!FitsEngine(hConn, ppszQueries[nFirst - 1], szError, sizeof(szError)))
            bTogether = false;
         nBytes += nLength;
         nFirst--;
      }
   }
   if (!bTogether)
   {
      int nDone = DBQueryBatch(hConn, ppszQueries, nCount, pszErrorText);
      if (nDone == nCount)
         *pbCommitted = DBCommitEx(hConn);
      return nDone;
   }

   DiscardAhead(hConn);   // the commit throws away what is kept in any case
   if (nFirst > 0)
   {
      int nDone = DBQueryBatch(hConn, ppszQueries, nFirst, pszErrorText);
      if (nDone < nFirst)
         return nDone;
   }
   size_t nLast = (size_t)(nCount - nFirst);
   char szError[DBDRV_MAX_ERROR_TEXT] = "";
   int bCommitted = -1;
   size_t nDone = g_pDriver->pfnCommitAhead(hConn->pConn, ppszQueries + nFirst, nLast, &bCommitted, szError,
                                            sizeof(szError));
   if (nDone > nLast)
      nDone = nLast;
   // The seam counts what reached the engine, as DBQueryBatch and DBCommit do.
   char szIgnored[DBDRV_MAX_ERROR_TEXT];
   for (size_t k = 0; k < (nDone < nLast ? nDone + 1 : nDone); k++)
      FaultBefore("query", ppszQueries[nFirst + (int)k], szIgnored, sizeof(szIgnored));
   szError[sizeof(szError) - 1] = 0;
   if (nDone < nLast)
   {
      if (szError[0] == 0)
         snprintf(szError, sizeof(szError), "unknown error");
      if (pszErrorText != nullptr)
         memcpy(pszErrorText, szError, strlen(szError) + 1);
      return nFirst + (int)nDone;
   }
   if (bCommitted < 0)
   {
      // The driver could not carry the COMMIT with them.
      *pbCommitted = DBCommitEx(hConn);
      return nCount;
   }
   FaultBefore("COMMIT", "COMMIT", szIgnored, sizeof(szIgnored));
   FaultAfter();
   hConn->bInTransaction = false;
   *pbCommitted = ReportCommit(bCommitted, szError);
   return nCount;
}

extern "C" void DBPrefetch(db_handle_t hConn, const char *const *ppszQueries, int nCount)
{
   if (!CanSendAhead(hConn))
      return;
   for (int i = 0; i < nCount; i++)
   {
      AheadSelect a;
      a.text = ppszQueries[i];
      hConn->ahead.push_back(std::move(a));
   }
}

extern "C" int DBCanSendAhead(db_handle_t hConn)
{
   return CanSendAhead(hConn) ? 1 : 0;
}

namespace {

/*
 * Runs one transaction-control call of the driver and returns what the
 * driver answered (for a commit, VL_COMMIT_UNKNOWN too).  The callers only
 * learn the outcome, so a failure's reason (a dropped connection, a full
 * disk) goes to standard error, as a failed connection's does.
 */
int RunTransactionControl(db_handle_t hConn, int (*pfnControl)(void *, char *, size_t), const char *pszWhat)
{
   if (hConn == nullptr || g_pDriver == nullptr)
      return 0;
   DiscardAhead(hConn);
   char szError[DBDRV_MAX_ERROR_TEXT] = "";
   // A rollback is not counted: a test that kills or fails a statement
   // wants to see the failure path run to its end.
   bool bCounted = strcmp(pszWhat, "ROLLBACK") != 0;
   int nResult = 0;
   if (!bCounted || !FaultBefore(pszWhat, pszWhat, szError, sizeof(szError)))
   {
      nResult = pfnControl(hConn->pConn, szError, sizeof(szError));
      if (bCounted)
         FaultAfter();
   }
   if (strcmp(pszWhat, "COMMIT") == 0)
      return ReportCommit(nResult, szError);
   if (nResult != 0)
      return 1;
   ConsoleErrorPrintf("Database driver \"%s\": %s failed: %s\n", g_driverName.c_str(), pszWhat,
                      szError[0] != 0 ? szError : "no reason given");
   return 0;
}

}  // namespace

extern "C" int DBBegin(db_handle_t hConn)
{
   int bOk = RunTransactionControl(hConn, g_pDriver != nullptr ? g_pDriver->pfnBegin : nullptr, "BEGIN");
   if (bOk)
      hConn->bInTransaction = true;
   return bOk;
}

/* Whatever their outcome, a commit and a rollback end the transaction. */
extern "C" int DBCommitEx(db_handle_t hConn)
{
   int nOutcome = RunTransactionControl(hConn, g_pDriver != nullptr ? g_pDriver->pfnCommit : nullptr, "COMMIT");
   if (hConn != nullptr)
      hConn->bInTransaction = false;
   return nOutcome;
}

extern "C" int DBCommit(db_handle_t hConn)
{
   return DBCommitEx(hConn) == DB_COMMIT_DONE ? 1 : 0;
}

extern "C" int DBRollback(db_handle_t hConn)
{
   int bOk = RunTransactionControl(hConn, g_pDriver != nullptr ? g_pDriver->pfnRollback : nullptr, "ROLLBACK");
   if (hConn != nullptr)
      hConn->bInTransaction = false;
   return bOk;
}

extern "C" void DBCancel(db_handle_t hConn)
{
   if (hConn != nullptr && g_pDriver != nullptr && g_pDriver->pfnCancel != nullptr)
      g_pDriver->pfnCancel(hConn->pConn);
}
