/*
 * vlsrv.cpp - the connection and what runs on it one statement at a time:
 * connect and disconnect, statements, selects and transaction control.
 * They reach the driver through the table of faultseam.cpp.  Statements
 * and selects sent ahead are in sendahead.cpp, the driver loader in
 * loader.cpp, the result store in results.cpp, the session lock in
 * lock.cpp.
 */
#include "internal.h"

#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>

using namespace vlsrv;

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

extern "C" db_handle_t DBConnectEx(char *pszErrorText)
{
   char szError[DBDRV_MAX_ERROR_TEXT] = "";
   if (g_pDriver == nullptr)
   {
      SetFailureText(szError, sizeof(szError), "no driver loaded", pszErrorText);
      return nullptr;
   }
   VlDbConnUsed used;
   memset(&used, 0, sizeof(used));
   VlDbConnParams params = { g_szDbServer, g_szDbName, g_szDbLogin, g_szDbPassword, g_szDbDrvParams, 0, &used };
   if (g_nDbDefaults & DB_DEFAULT_SERVER)
      params.nDefaults |= VL_CONN_DEFAULT_SERVER;
   if (g_nDbDefaults & DB_DEFAULT_NAME)
      params.nDefaults |= VL_CONN_DEFAULT_NAME;
   if (g_nDbDefaults & DB_DEFAULT_LOGIN)
      params.nDefaults |= VL_CONN_DEFAULT_LOGIN;
   int nLimit = ConnectLimit();
   void *pConn = nLimit > 0 ? ConnectWithin(params, nLimit, szError, sizeof(szError))
                            : g_pDriver->pfnConnect(&params, szError, sizeof(szError));
   TakeUsed(used);
   if (pConn == nullptr)
   {
      SetFailureText(szError, sizeof(szError), "connection failed", pszErrorText);
      return nullptr;
   }
   db_handle_t hConn = new (std::nothrow) db_handle_struct;
   if (hConn == nullptr)
   {
      g_pDriver->pfnDisconnect(pConn);
      szError[0] = 0;
      SetFailureText(szError, sizeof(szError), "out of memory", pszErrorText);
      return nullptr;
   }
   hConn->pConn = pConn;
   return hConn;
}

extern "C" db_handle_t DBConnect(void)
{
   return DBConnectEx(nullptr);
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

namespace vlsrv {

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

}  // namespace vlsrv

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
   else if (DiscardAhead(hConn), FitsEngine(hConn, pszQuery, szError, sizeof(szError)))
      bResult = g_pCalls->pfnQuery(hConn->pConn, pszQuery, szError, sizeof(szError));
   if (!bResult)
      SetFailureText(szError, sizeof(szError), "unknown error", pszErrorText);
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
   if (!FitsEngine(hConn, pszQuery, pszError, nErrorSize))
      return false;
   VlResultSink sink = { hResult, SinkColumns, SinkField };
   return g_pCalls->pfnSelect(hConn->pConn, pszQuery, &sink, pszError, nErrorSize) && !hResult->bOutOfMemory;
}

}  // namespace vlsrv


extern "C" db_result_t DBSelectEx(db_handle_t hConn, const char *pszQuery, char *pszErrorText)
{
   char szError[DBDRV_MAX_ERROR_TEXT] = "";
   db_result_t hResult = nullptr;
   bool bFault = false;
   if (hConn == nullptr || g_pDriver == nullptr)
      snprintf(szError, sizeof(szError), "not connected");
   else if (HasKeptSelects(hConn) &&
            ((hResult = TakeAhead(hConn, pszQuery, &bFault, szError, sizeof(szError))) != nullptr || bFault))
      ;
   else if ((hResult = new (std::nothrow) db_result_struct) == nullptr)
      snprintf(szError, sizeof(szError), "out of memory");
   else if (!SelectInto(hConn, pszQuery, hResult, szError, sizeof(szError)))
   {
      delete hResult;
      hResult = nullptr;
   }
   if (hResult == nullptr)
      SetFailureText(szError, sizeof(szError), "unknown error", pszErrorText);
   return hResult;
}

extern "C" db_result_t DBSelect(db_handle_t hConn, const char *pszQuery)
{
   return DBSelectEx(hConn, pszQuery, nullptr);
}

namespace vlsrv {

int CommitOutcome(int nDriverResult)
{
   return nDriverResult == VL_COMMIT_UNKNOWN ? DB_COMMIT_UNKNOWN
                                              : nDriverResult != 0 ? DB_COMMIT_DONE : DB_COMMIT_FAILED;
}

void SetFailureText(char *pszError, size_t nErrorSize, const char *pszNone, char *pszErrorText)
{
   pszError[nErrorSize - 1] = 0;
   if (pszError[0] == 0)
      snprintf(pszError, nErrorSize, "%s", pszNone);
   if (pszErrorText != nullptr)
      memcpy(pszErrorText, pszError, strlen(pszError) + 1);
}

}  // namespace vlsrv

namespace {

/*
 * Runs one transaction-control call of the driver and returns what the
 * driver answered (for a commit, VL_COMMIT_UNKNOWN too), the reason of a
 * failure in pszErrorText when it is given.
 */
int RunTransactionControl(db_handle_t hConn, int (*pfnControl)(void *, char *, size_t), char *pszErrorText)
{
   char szError[DBDRV_MAX_ERROR_TEXT] = "";
   int nResult = 0;
   if (hConn == nullptr || g_pDriver == nullptr)
      snprintf(szError, sizeof(szError), "not connected");
   else
   {
      DiscardAhead(hConn);
      nResult = pfnControl(hConn->pConn, szError, sizeof(szError));
   }
   if (nResult == 0 || nResult == VL_COMMIT_UNKNOWN)
      SetFailureText(szError, sizeof(szError), "no reason given", pszErrorText);
   return nResult;
}

}  // namespace

extern "C" int DBBeginEx(db_handle_t hConn, char *pszErrorText)
{
   int bOk = RunTransactionControl(hConn, g_pDriver != nullptr ? g_pCalls->pfnBegin : nullptr, pszErrorText) != 0;
   if (bOk)
      hConn->bInTransaction = true;
   return bOk ? 1 : 0;
}

extern "C" int DBBegin(db_handle_t hConn)
{
   return DBBeginEx(hConn, nullptr);
}

/* Whatever their outcome, a commit and a rollback end the transaction. */
extern "C" int DBCommitEx(db_handle_t hConn, char *pszErrorText)
{
   int nResult = RunTransactionControl(hConn, g_pDriver != nullptr ? g_pCalls->pfnCommit : nullptr, pszErrorText);
   if (hConn != nullptr)
      hConn->bInTransaction = false;
   return CommitOutcome(nResult);
}

extern "C" int DBCommit(db_handle_t hConn)
{
   return DBCommitEx(hConn, nullptr) == DB_COMMIT_DONE ? 1 : 0;
}

extern "C" int DBRollbackEx(db_handle_t hConn, char *pszErrorText)
{
   int bOk = RunTransactionControl(hConn, g_pDriver != nullptr ? g_pCalls->pfnRollback : nullptr, pszErrorText) != 0;
   if (hConn != nullptr)
      hConn->bInTransaction = false;
   return bOk ? 1 : 0;
}

extern "C" int DBRollback(db_handle_t hConn)
{
   return DBRollbackEx(hConn, nullptr);
}

extern "C" const char *DBDriverName(void)
{
   return g_driverName.c_str();
}

extern "C" void DBCancel(db_handle_t hConn)
{
   if (hConn != nullptr && g_pDriver != nullptr && g_pDriver->pfnCancel != nullptr)
      g_pDriver->pfnCancel(hConn->pConn);
}
