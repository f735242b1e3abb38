/*
 * faultseam.cpp - the table of driver operations through which the
 * library runs statements and transaction control, and the fault seam
 * that tests set in it.
 *
 * The table (g_pCalls) is a copy of the loaded driver's descriptor in
 * which the operations that reach the engine with a statement (query,
 * select, sending ahead, begin, commit) are wrapped: the wrapper counts
 * the statement, may fail it or kill the process, and calls the driver's
 * own operation.  Everything else is the driver's, unchanged; so is every
 * operation when no fault is asked for, apart from one test per call.
 * The library's statement code calls the table and knows nothing of the
 * seam, as an OS layer calls through a system-call table that a test may
 * override.
 *
 * The seam, for tests only: VLDBMGR_FAULT="fail:K" makes the K-th
 * statement sent fail without sending it, "kill:K" kills the process with
 * SIGKILL before it is sent, "killafter:K" right after the engine ran it.
 * Statements are counted over every query, select, BEGIN and COMMIT of the
 * run, from 1; with VLDBMGR_FAULT_FROM set, only those after the first
 * statement whose text holds that string (so that a test can name a point
 * inside a later step of a run that resumes an earlier one), and that
 * statement itself is number 0.  VLDBMGR_FAULT_LOG names a file that gets
 * one line per statement: its number, its kind and its text (cut at a line
 * end), so that a test can choose its points.  The environment is read at
 * the first statement after a driver is loaded.
 * Statements sent ahead meet the seam as they would one by one: they are
 * parted before the statement at the point, which runs alone; a COMMIT sent
 * with statements goes alone when it, or one of them, is the point; a
 * select sent ahead is counted when its result is taken (TakeAheadFault).
 * A ROLLBACK is not counted: a test that kills or fails a statement wants
 * to see the failure path run to its end.
 */
#include "internal.h"

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

using namespace vlsrv;

namespace {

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

/* The loaded driver's descriptor with the counted operations wrapped. */
VlDbDriver g_seamTable;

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

/* True when the seam does nothing in this run: no fault, no log. */
bool SeamIdle()
{
   if (!g_fault.bRead)
      ReadFaultPlan();
   return g_fault.nMode == kFaultNone && g_fault.pLog == nullptr;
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
   if (SeamIdle())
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

/* Counts the statements sent ahead that reached the engine: the first
   nRan, of which those without a sink (the selects are counted when they
   are taken). */
void CountRan(const char *const *ppszQueries, VlResultSink *const *ppSinks, size_t nRan)
{
   char szIgnored[DBDRV_MAX_ERROR_TEXT];
   for (size_t k = 0; k < nRan; k++)
      if (ppSinks == nullptr || ppSinks[k] == nullptr)
         FaultBefore("query", ppszQueries[k], szIgnored, sizeof(szIgnored));
}

/*** The wrapped operations ***/

int SeamQuery(void *pConn, const char *pszQuery, char *pszError, size_t nErrorSize)
{
   if (FaultBefore("query", pszQuery, pszError, nErrorSize))
      return 0;
   int bResult = g_pDriver->pfnQuery(pConn, pszQuery, pszError, nErrorSize);
   FaultAfter();
   return bResult;
}

int SeamSelect(void *pConn, const char *pszQuery, VlResultSink *pSink, char *pszError, size_t nErrorSize)
{
   if (FaultBefore("select", pszQuery, pszError, nErrorSize))
      return 0;
   int bResult = g_pDriver->pfnSelect(pConn, pszQuery, pSink, pszError, nErrorSize);
   FaultAfter();
   return bResult;
}

/* A transaction-control operation of the driver, counted as pszWhat. */
int SeamControl(const char *pszWhat, int (*pfnControl)(void *, char *, size_t), void *pConn, char *pszError,
                size_t nErrorSize)
{
   if (FaultBefore(pszWhat, pszWhat, pszError, nErrorSize))
      return 0;
   int nResult = pfnControl(pConn, pszError, nErrorSize);
   FaultAfter();
   return nResult;
}

int SeamBegin(void *pConn, char *pszError, size_t nErrorSize)
{
   return SeamControl("BEGIN", g_pDriver->pfnBegin, pConn, pszError, nErrorSize);
}

int SeamCommit(void *pConn, char *pszError, size_t nErrorSize)
{
   return SeamControl("COMMIT", g_pDriver->pfnCommit, pConn, pszError, nErrorSize);
}

/*
 * pfnRunAhead through the seam: the statements before the fault point go
 * together, the statement at the point runs alone as pfnQuery (so that a
 * kill before statement N finds those before it done and none after it),
 * and the rest go together again.
 */
size_t SeamRunAhead(void *pConn, const char *const *ppszQueries, VlResultSink *const *ppSinks, size_t nCount,
                    char *pszError, size_t nErrorSize)
{
   if (SeamIdle())
      return g_pDriver->pfnRunAhead(pConn, ppszQueries, ppSinks, nCount, pszError, nErrorSize);
   size_t i = 0;
   while (i < nCount)
   {
      FaultCursor cursor = FaultPosition();
      size_t nEnd = i;
      while (nEnd < nCount && (ppSinks[nEnd] != nullptr || !IsFaultPoint(&cursor, ppszQueries[nEnd])))
         nEnd++;
      if (nEnd == i)
      {
         if (!SeamQuery(pConn, ppszQueries[i], pszError, nErrorSize))
            return i;
         i++;
         continue;
      }
      size_t nDone = g_pDriver->pfnRunAhead(pConn, ppszQueries + i, ppSinks + i, nEnd - i, pszError, nErrorSize);
      if (nDone > nEnd - i)
         nDone = nEnd - i;
      // The failed statement reached the engine too.
      CountRan(ppszQueries + i, ppSinks + i, nDone < nEnd - i ? nDone + 1 : nDone);
      if (nDone < nEnd - i)
         return i + nDone;
      i = nEnd;
   }
   return nCount;
}

/* Sinks for statements that change something: none (the library sends at
   most kAheadStatements at once). */
VlResultSink *const kNoSinks[kAheadStatements] = {};

/*
 * pfnCommitAhead through the seam: when the fault point is among the
 * statements or at the COMMIT, the statements go as SeamRunAhead sends
 * them and no COMMIT is sent (-1): the library commits by itself, through
 * SeamCommit.
 */
size_t SeamCommitAhead(void *pConn, const char *const *ppszQueries, size_t nCount, int *pnCommitOutcome,
                       char *pszError, size_t nErrorSize)
{
   if (SeamIdle())
      return g_pDriver->pfnCommitAhead(pConn, ppszQueries, nCount, pnCommitOutcome, pszError, nErrorSize);
   FaultCursor cursor = FaultPosition();
   bool bPoint = false;
   for (size_t i = 0; i < nCount && !bPoint; i++)
      bPoint = IsFaultPoint(&cursor, ppszQueries[i]);
   if (bPoint || IsFaultPoint(&cursor, "COMMIT"))
   {
      *pnCommitOutcome = -1;
      return SeamRunAhead(pConn, ppszQueries, kNoSinks, nCount, pszError, nErrorSize);
   }
   size_t nDone = g_pDriver->pfnCommitAhead(pConn, ppszQueries, nCount, pnCommitOutcome, pszError, nErrorSize);
   if (nDone > nCount)
      nDone = nCount;
   CountRan(ppszQueries, nullptr, nDone < nCount ? nDone + 1 : nDone);
   if (nDone == nCount && *pnCommitOutcome >= 0)
   {
      char szIgnored[DBDRV_MAX_ERROR_TEXT];
      FaultBefore("COMMIT", "COMMIT", szIgnored, sizeof(szIgnored));
      FaultAfter();
   }
   return nDone;
}

}  // namespace

namespace vlsrv {

const VlDbDriver *g_pCalls = nullptr;

void ResetFaultPlan()
{
   if (g_fault.pLog != nullptr)
      fclose(g_fault.pLog);
   g_fault = FaultPlan();
   g_pCalls = nullptr;
   if (g_pDriver == nullptr)
      return;
   g_seamTable = *g_pDriver;
   g_seamTable.pfnQuery = SeamQuery;
   g_seamTable.pfnSelect = SeamSelect;
   g_seamTable.pfnBegin = SeamBegin;
   g_seamTable.pfnCommit = SeamCommit;
   if (g_pDriver->pfnRunAhead != nullptr)
      g_seamTable.pfnRunAhead = SeamRunAhead;
   if (g_pDriver->pfnCommitAhead != nullptr)
      g_seamTable.pfnCommitAhead = SeamCommitAhead;
   g_pCalls = &g_seamTable;
}

bool TakeAheadFault(const char *pszQuery, char *pszError, size_t nErrorSize)
{
   if (FaultBefore("select", pszQuery, pszError, nErrorSize))
      return true;
   FaultAfter();
   return false;
}

}  // namespace vlsrv
