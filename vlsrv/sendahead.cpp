/*
 * sendahead.cpp - statements and selects sent ahead: several of them go to
 * the engine before the first answer comes back (the driver's pfnRunAhead
 * and pfnCommitAhead), inside an open transaction, and what the caller
 * sees stays that of running them one by one.  DBQueryAhead and
 * DBQueryAheadCommit send statements that change something, DBSelectAhead
 * selects whose results are kept for DBSelect; the selects go behind the
 * next statements sent ahead or when the first of them is asked for.
 */
#include "internal.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <new>

using namespace vlsrv;

namespace {

bool CanSendAhead(db_handle_t hConn)
{
   return hConn != nullptr && g_pDriver != nullptr && g_pDriver->pfnRunAhead != nullptr && g_bSendAhead &&
          hConn->bInTransaction;
}

/*** What DBSelectAhead keeps ***/

size_t KeptCount(db_handle_t hConn)
{
   return hConn->ahead.nCount - hConn->ahead.nFirst;
}

/* The i-th kept select, from the one to be asked for next. */
AheadSelect &Kept(db_handle_t hConn, size_t i)
{
   return hConn->ahead.pItems[hConn->ahead.nFirst + i];
}

/* Forgets the first n kept selects (their texts and results). */
void DropKept(db_handle_t hConn, size_t n)
{
   for (size_t i = 0; i < n; i++)
   {
      free(Kept(hConn, i).pszText);
      delete Kept(hConn, i).hResult;
   }
   hConn->ahead.nFirst += n;
}

/* Keeps one more select, pending; false when there is no room or memory
   (it then runs live when asked for). */
bool KeepSelect(db_handle_t hConn, const char *pszQuery)
{
   AheadList &list = hConn->ahead;
   if (list.pItems == nullptr)
   {
      list.pItems = new (std::nothrow) AheadSelect[kAheadStatements];
      list.nFirst = list.nCount = 0;
      if (list.pItems == nullptr)
         return false;
   }
   if (list.nCount == kAheadStatements && list.nFirst > 0)
   {
      memmove(list.pItems, list.pItems + list.nFirst, KeptCount(hConn) * sizeof(AheadSelect));
      list.nCount -= list.nFirst;
      list.nFirst = 0;
   }
   char *pszText = list.nCount < kAheadStatements ? strdup(pszQuery) : nullptr;
   if (pszText == nullptr)
      return false;
   list.pItems[list.nCount++] = AheadSelect{ pszText, kAheadPending, nullptr };
   return true;
}

/*
 * The pending selects at the head of what DBSelectAhead keeps, as many as
 * go at once, with a fresh result for each: their texts stored from
 * ppszTexts[0], their results from ppResults[0], at most nRoom; returns
 * how many.  One that the engine would not take (too long) is left to run
 * live, and ends the group.
 */
size_t TakePending(db_handle_t hConn, size_t nRoom, const char **ppszTexts, db_result_struct **ppResults)
{
   size_t nTaken = 0;
   size_t nBytes = 0;
   char szError[DBDRV_MAX_ERROR_TEXT];
   for (size_t i = 0; i < KeptCount(hConn) && Kept(hConn, i).nState == kAheadPending && nTaken < nRoom; i++)
   {
      const char *pszText = Kept(hConn, i).pszText;
      size_t nLength = strlen(pszText);
      if (!FitsEngine(hConn, pszText, szError, sizeof(szError)))
      {
         if (i == 0)
            Kept(hConn, i).nState = kAheadLive;
         break;
      }
      if (i > 0 && nBytes + nLength > kAheadBytes)
         break;
      db_result_struct *pResult = new (std::nothrow) db_result_struct;
      if (pResult == nullptr)
         break;
      nBytes += nLength;
      ppszTexts[nTaken] = pszText;
      ppResults[nTaken++] = pResult;
   }
   if (nTaken == 0 && KeptCount(hConn) > 0 && Kept(hConn, 0).nState == kAheadPending)
      Kept(hConn, 0).nState = kAheadLive;   // no memory even for one result
   return nTaken;
}

/*
 * Keeps the results of the nTaken pending selects that TakePending took,
 * of which nDone ran: those are ready; the one that failed (or ran out of
 * memory) runs live when asked for; the ones after it stay pending, to be
 * sent after it has run again.
 */
void KeepPending(db_handle_t hConn, db_result_struct *const *ppResults, size_t nTaken, size_t nDone)
{
   for (size_t i = 0; i < nTaken; i++)
   {
      if (i < nDone && !ppResults[i]->bOutOfMemory)
      {
         Kept(hConn, i).nState = kAheadReady;
         Kept(hConn, i).hResult = ppResults[i];
         continue;
      }
      if (i == nDone || (i < nDone && ppResults[i]->bOutOfMemory))
         Kept(hConn, i).nState = kAheadLive;
      delete ppResults[i];
   }
}

/*
 * The statements of one round trip: nBefore without a row sink (they come
 * first in ppszTexts), then selects, each with a sink that fills its
 * result.  Bounded by kAheadStatements, so it lives on the stack and
 * allocates nothing.
 */
struct AheadTrip
{
   const char *ppszTexts[kAheadStatements];
   db_result_struct *ppResults[kAheadStatements];
   VlResultSink sinks[kAheadStatements];
   VlResultSink *ppSinks[kAheadStatements];
   size_t nBefore;
   size_t nSelects;
};

/* Runs a trip whose texts and results are filled; returns what the driver
   returned. */
size_t RunTrip(db_handle_t hConn, AheadTrip *pTrip, char *pszError, size_t nErrorSize)
{
   for (size_t i = 0; i < pTrip->nBefore; i++)
      pTrip->ppSinks[i] = nullptr;
   for (size_t i = 0; i < pTrip->nSelects; i++)
   {
      pTrip->sinks[i] = VlResultSink{ pTrip->ppResults[i], SinkColumns, SinkField };
      pTrip->ppSinks[pTrip->nBefore + i] = &pTrip->sinks[i];
   }
   return g_pCalls->pfnRunAhead(hConn->pConn, pTrip->ppszTexts, pTrip->ppSinks, pTrip->nBefore + pTrip->nSelects,
                                pszError, nErrorSize);
}

/* Sends the pending selects at the head of what DBSelectAhead keeps. */
void SendAhead(db_handle_t hConn)
{
   AheadTrip trip;
   trip.nBefore = 0;
   trip.nSelects = TakePending(hConn, kAheadStatements, trip.ppszTexts, trip.ppResults);
   if (trip.nSelects == 0)
      return;
   char szError[DBDRV_MAX_ERROR_TEXT] = "";
   size_t nDone = RunTrip(hConn, &trip, szError, sizeof(szError));
   KeepPending(hConn, trip.ppResults, trip.nSelects, nDone);
}

/* True when DBSelectAhead keeps selects and none of them has been sent yet. */
bool OnlyPending(db_handle_t hConn)
{
   if (KeptCount(hConn) == 0)
      return false;
   for (size_t i = 0; i < KeptCount(hConn); i++)
      if (Kept(hConn, i).nState != kAheadPending)
         return false;
   return true;
}

}  // namespace

namespace vlsrv {

void DiscardAhead(db_handle_t hConn)
{
   if (hConn->ahead.pItems == nullptr)
      return;
   DropKept(hConn, KeptCount(hConn));
   delete[] hConn->ahead.pItems;
   hConn->ahead = AheadList();
}

bool HasKeptSelects(db_handle_t hConn)
{
   return KeptCount(hConn) > 0;
}

db_result_t TakeAhead(db_handle_t hConn, const char *pszQuery, bool *pbFault, char *pszError, size_t nErrorSize)
{
   size_t nAt = 0;
   while (nAt < KeptCount(hConn) && strcmp(Kept(hConn, nAt).pszText, pszQuery) != 0)
      nAt++;
   DropKept(hConn, nAt);
   if (KeptCount(hConn) == 0)
   {
      DiscardAhead(hConn);
      return nullptr;
   }
   if (Kept(hConn, 0).nState == kAheadPending)
      SendAhead(hConn);
   AheadSelect taken = Kept(hConn, 0);
   free(taken.pszText);
   hConn->ahead.nFirst++;
   if (KeptCount(hConn) == 0)
      DiscardAhead(hConn);
   if (taken.nState != kAheadReady)
      return nullptr;
   if (TakeAheadFault(pszQuery, pszError, nErrorSize))
   {
      delete taken.hResult;
      *pbFault = true;
      return nullptr;
   }
   return taken.hResult;
}

}  // namespace vlsrv

extern "C" int DBQueryAhead(db_handle_t hConn, const char *const *ppszQueries, int nCount, char *pszErrorText)
{
   if (!CanSendAhead(hConn))
   {
      for (int i = 0; i < nCount; i++)
         if (!DBQueryEx(hConn, ppszQueries[i], pszErrorText))
            return i;
      return nCount;
   }
   // Selects that DBSelectAhead keeps but has not sent yet will be asked for
   // after these statements: they go behind them, in the same round trip.
   // Anything already sent is out of date once these have run.
   if (!OnlyPending(hConn))
      DiscardAhead(hConn);
   char szError[DBDRV_MAX_ERROR_TEXT];
   int i = 0;
   while (i < nCount)
   {
      // The statements that go together: up to the bounds, and up to one
      // that the engine would not take, which runs by itself through
      // DBQueryEx to fail as it would one by one.
      int nEnd = i;
      size_t nBytes = 0;
      while (nEnd < nCount && (size_t)(nEnd - i) < kAheadStatements)
      {
         const char *pszQuery = ppszQueries[nEnd];
         size_t nLength = strlen(pszQuery);
         if ((nEnd > i && nBytes + nLength > kAheadBytes) || !FitsEngine(hConn, pszQuery, szError, sizeof(szError)))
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
      AheadTrip trip;
      trip.nBefore = (size_t)(nEnd - i);
      for (size_t k = 0; k < trip.nBefore; k++)
         trip.ppszTexts[k] = ppszQueries[i + (int)k];
      trip.nSelects = (nEnd == nCount && OnlyPending(hConn))
                         ? TakePending(hConn, kAheadStatements - trip.nBefore, trip.ppszTexts + trip.nBefore,
                                       trip.ppResults)
                         : 0;
      size_t nWrites = trip.nBefore;
      szError[0] = 0;
      size_t nDone = RunTrip(hConn, &trip, szError, sizeof(szError));
      KeepPending(hConn, trip.ppResults, trip.nSelects, nDone > nWrites ? nDone - nWrites : 0);
      if (nDone < nWrites)
      {
         // The selects did not run: they stay pending (KeepPending marked
         // the first to run live; it goes back to waiting its turn).
         if (trip.nSelects > 0)
            Kept(hConn, 0).nState = kAheadPending;
      }
      else
         nDone = nWrites;
      if (nDone < nWrites)
      {
         SetFailureText(szError, sizeof(szError), "unknown error", pszErrorText);
         return i + (int)nDone;
      }
      i = nEnd;
   }
   return nCount;
}

extern "C" int DBQueryAheadCommit(db_handle_t hConn, const char *const *ppszQueries, int nCount, char *pszErrorText,
                                  int *pnCommitOutcome)
{
   *pnCommitOutcome = DB_COMMIT_NOT_SENT;
   bool bTogether = nCount > 0 && CanSendAhead(hConn) && g_pDriver->pfnCommitAhead != nullptr;
   // The last statements go with the COMMIT: as many as go at once.
   int nFirst = nCount;
   if (bTogether)
   {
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
      int nDone = DBQueryAhead(hConn, ppszQueries, nCount, pszErrorText);
      if (nDone == nCount)
         *pnCommitOutcome = DBCommitEx(hConn, pszErrorText);
      return nDone;
   }

   DiscardAhead(hConn);   // the commit throws away what is kept in any case
   if (nFirst > 0)
   {
      int nDone = DBQueryAhead(hConn, ppszQueries, nFirst, pszErrorText);
      if (nDone < nFirst)
         return nDone;
   }
   size_t nLast = (size_t)(nCount - nFirst);
   char szError[DBDRV_MAX_ERROR_TEXT] = "";
   int nDriverOutcome = -1;
   size_t nDone = g_pCalls->pfnCommitAhead(hConn->pConn, ppszQueries + nFirst, nLast, &nDriverOutcome, szError,
                                           sizeof(szError));
   if (nDone > nLast)
      nDone = nLast;
   if (nDone < nLast)
   {
      SetFailureText(szError, sizeof(szError), "unknown error", pszErrorText);
      return nFirst + (int)nDone;
   }
   if (nDriverOutcome < 0)
   {
      // The driver could not carry the COMMIT with them.
      *pnCommitOutcome = DBCommitEx(hConn, pszErrorText);
      return nCount;
   }
   hConn->bInTransaction = false;
   *pnCommitOutcome = CommitOutcome(nDriverOutcome);
   if (*pnCommitOutcome != DB_COMMIT_DONE)
      SetFailureText(szError, sizeof(szError), "no reason given", pszErrorText);
   return nCount;
}

extern "C" void DBSelectAhead(db_handle_t hConn, const char *const *ppszQueries, int nCount)
{
   if (!CanSendAhead(hConn))
      return;
   for (int i = 0; i < nCount && KeepSelect(hConn, ppszQueries[i]); i++)
      ;
}

extern "C" int DBCanSendAhead(db_handle_t hConn)
{
   return CanSendAhead(hConn) ? 1 : 0;
}
