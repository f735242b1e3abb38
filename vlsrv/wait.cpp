/*
 * wait.cpp - what a statement of the connection waits for (DBDescribeWait),
 * asked from another thread while the statement runs.
 */
#include "internal.h"

using namespace vlsrv;

extern "C" int DBDescribeWait(db_handle_t hConn, char *pszText, size_t nTextSize)
{
   if (pszText == nullptr || nTextSize == 0)
      return 0;
   *pszText = 0;
   if (hConn == nullptr || g_pDriver == nullptr || g_pDriver->pfnDescribeWait == nullptr)
      return 0;
   if (g_pDriver->pfnDescribeWait(hConn->pConn, pszText, nTextSize) != 1)
   {
      *pszText = 0;
      return 0;
   }
   pszText[nTextSize - 1] = 0;
   return *pszText != 0 ? 1 : 0;
}
