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
#include <string.h>

#include <algorithm>
#include <new>

using namespace vlsrv;

namespace {

bool CanSendAhead(db_handle_t hConn)
{
   return hConn != nullptr && g_pDriver != nullptr && g_pDriver->pfnRunAhead != nullptr && g_bSendAhead &&
          hConn->bInTransaction;
}

/*
 * The pending selects at the head of what DBSelectAhead keeps, as many as go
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

/* Sends the pending selects at the head of what DBSelectAhead keeps. */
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
   size_t nDone = g_pCalls->pfnRunAhead(hConn->pConn, texts.data(), sinkPointers.data(), texts.size(), szError,
                                         sizeof(szError));
   KeepPending(hConn, results, nDone);
}

/* True when DBSelectAhead keeps selects and none of them has been sent yet. */
bool OnlyPending(db_handle_t hConn)
{
   if (hConn->ahead.empty())
      return false;
   for (const AheadSelect &a : hConn->ahead)
      if (a.nState != kAheadPending)
         return false;
   return true;
}

}  // namespace

namespace vlsrv {

/* Throws away the selects sent ahead and their results. */
void DiscardAhead(db_handle_t hConn)
{
   for (AheadSelect &a : hConn->ahead)
      delete a.hResult;
   hConn->ahead.clear();
}


}  // namespace vlsrv

namespace vlsrv {

/*
 * The result of a select that DBSelectAhead sent ahead, taken from what is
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
      size_t nWrites = (size_t)(nEnd - i);
      std::vector<const char *> texts(ppszQueries + i, ppszQueries + nEnd);
      std::vector<db_result_struct *> selects;
      if (nEnd == nCount && OnlyPending(hConn))
         TakePending(hConn, kAheadStatements - std::min(nWrites, kAheadStatements), &texts, &selects);
      std::vector<VlResultSink> sinks;
      std::vector<VlResultSink *> sinkPointers = MakeSinks(nWrites, selects, &sinks);
      szError[0] = 0;
      size_t nDone = g_pCalls->pfnRunAhead(hConn->pConn, texts.data(), sinkPointers.data(), texts.size(), szError,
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
