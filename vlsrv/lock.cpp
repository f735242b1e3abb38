/*
 * lock.cpp - the one-writer lock of a run (DBLockSession) and the facts of
 * the connected engine that the tool asks for.  Each engine's lock is its
 * driver's (pfnLockRun); here it is only tried again while another run
 * holds it for a moment.
 */
#include "internal.h"

#include <stdio.h>
#include <unistd.h>

using namespace vlsrv;

/* How long DBLockSession waits for a lock held by another run. */
static const int kLockRetries = 30;
static const useconds_t kLockRetryMicroseconds = 100000;

extern "C" int DBLockSession(db_handle_t hConn, const char *pszOwner, char *pszHolder, size_t nHolderSize)
{
   char szText[DBDRV_MAX_ERROR_TEXT] = "";
   int nResult = VL_LOCK_FAILED;
   if (hConn == nullptr || g_pDriver == nullptr)
      snprintf(szText, sizeof(szText), "not connected");
   else if (g_pDriver->pfnLockRun == nullptr)
   {
      snprintf(szText, sizeof(szText), "the %s driver offers no lock", g_driverName.c_str());
      nResult = VL_LOCK_NONE;
   }
   else
   {
      DiscardAhead(hConn);
      // After connecting, the settings hold what the connection used (a
      // service's or data source's values in place of the defaults).
      VlDbConnParams params = { g_szDbServer, g_szDbName, g_szDbLogin, g_szDbPassword, g_szDbDrvParams, 0, nullptr };
      // A run that has just ended may still hold the lock for a moment: its
      // server process releases it when it notices the closed connection.
      for (int nTry = 0;; nTry++)
      {
         szText[0] = 0;
         nResult = g_pDriver->pfnLockRun(hConn->pConn, &params, pszOwner, szText, sizeof(szText));
         if (nResult != VL_LOCK_HELD || nTry >= kLockRetries)
            break;
         usleep(kLockRetryMicroseconds);
      }
      if (nResult != VL_LOCK_TAKEN && nResult != VL_LOCK_HELD && nResult != VL_LOCK_NONE)
         nResult = VL_LOCK_FAILED;
      if (nResult != VL_LOCK_HELD && nResult != VL_LOCK_TAKEN && szText[0] == 0)
         snprintf(szText, sizeof(szText), "unknown error");
   }
   if (pszHolder != nullptr && nHolderSize > 0)
      snprintf(pszHolder, nHolderSize, "%s", szText);
   return nResult;
}

extern "C" int DBServerIsStandby(db_handle_t hConn)
{
   if (hConn == nullptr || g_pDriver == nullptr || g_pDriver->pfnIsReadOnly == nullptr)
      return 0;
   DiscardAhead(hConn);
   return g_pDriver->pfnIsReadOnly(hConn->pConn) == 1;
}

extern "C" int DBSchemaChangesCommit(db_handle_t hConn)
{
   if (hConn == nullptr || g_pDriver == nullptr || g_pDriver->pfnSchemaChangesCommit == nullptr)
      return 0;
   return g_pDriver->pfnSchemaChangesCommit(hConn->pConn) == 1;
}

extern "C" int DBAlreadyDone(db_handle_t hConn, const char *pszError)
{
   if (hConn == nullptr || g_pDriver == nullptr || g_pDriver->pfnAlreadyDone == nullptr || pszError == nullptr)
      return 0;
   int nKind = g_pDriver->pfnAlreadyDone(hConn->pConn, pszError);
   return nKind == VL_ALREADY_THERE ? DB_ALREADY_THERE : nKind == VL_ALREADY_GONE ? DB_ALREADY_GONE : 0;
}
