/*
 * vlsrv.cpp - the database access library: driver loading, the connection
 * handle, materialised results and their field readers.
 *
 * A driver is a shared module "<name>.ddr".  The module is looked up in the
 * folder that VLDBMGR_DRIVER_DIR names, then beside the executable, then in
 * the installed driver folder.  Only one driver and one connection are in
 * use at a time, as the tools that use the library need no more.
 */
#include <vlsrv.h>
#include "vldriver.h"
#include <platform.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <ctype.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <new>
#include <stdarg.h>
#include <stdint.h>
#include <set>
#include <string>
#include <vector>

#ifndef VL_DRIVER_DIR
#define VL_DRIVER_DIR "/usr/local/lib/velmor"
#endif
#ifndef VL_DRIVER_RELDIR
#define VL_DRIVER_RELDIR "../lib/velmor"
#endif

char g_szDbDriver[DB_DRIVER_SIZE] = "sqlite";
char g_szDbDrvParams[DB_DRVPARAMS_SIZE] = "";
char g_szDbServer[DB_SERVER_SIZE] = "localhost";
char g_szDbLogin[DB_LOGIN_SIZE] = "velmor";
char g_szDbPassword[DB_PASSWORD_SIZE] = "";
char g_szDbName[DB_NAME_SIZE] = "velmor.db";

struct db_handle_struct
{
   void *pConn;            // the driver's connection object
   int fdLock = -1;        // SQLite: the database file, flock()ed by DBLockSession
   bool bLimitRead = false;         // nStatementLimit has been asked for
   size_t nStatementLimit = 0;      // longest statement the engine takes; 0: no known limit
   std::vector<db_handle_struct *> nodeConns;   // Galera: one per node, holding the cluster lock
};

/*
 * A result, kept compact because a select may return millions of rows and
 * the tool holds its result while it works through it.  The rows are
 * stored one after the other in blocks; a row never straddles two blocks.
 * Each field is its length plus one as a variable-length number (7 bits a
 * byte, low bits first; 0 stands for NULL), then its bytes and a NUL.  Per
 * row there is the offset of its first field inside its block; each block
 * knows the number of its first row.  So a field costs its text, a NUL and
 * (for texts shorter than 127 bytes) one byte, and a row four more.  The
 * blocks grow from small (a one-row lookup allocates little) to
 * kMaxBlockSize, so that the last, partly filled block wastes little.
 */
struct ResultBlock
{
   char *pData;
   size_t nSize;
   size_t nUsed;
   int nFirstRow;
};

struct db_result_struct
{
   int nColumns = 0;
   int nRows = 0;                      // complete rows
   int nFieldsInRow = 0;               // fields of the row being stored
   size_t nRowStart = 0;               // its offset in the last block
   std::vector<ResultBlock> blocks;
   std::vector<uint32_t> rowOffsets;   // one per complete row
   bool bOutOfMemory = false;

   ~db_result_struct()
   {
      for (ResultBlock &b : blocks)
         free(b.pData);
   }
};

namespace {

const VlDbDriver *g_pDriver = nullptr;   // the loaded driver
void *g_pModule = nullptr;               // its module handle
std::string g_driverName;                // normalised name of the loaded driver

const char *const kDriverSuffix = ".ddr";

/* "/usr/lib/velmor/SQLite.ddr" -> "sqlite"; "" -> "sqlite". */
std::string NormaliseDriverName(const char *pszName)
{
   std::string name(pszName);
   size_t slash = name.find_last_of("/\\");
   if (slash != std::string::npos)
      name = name.substr(slash + 1);
   size_t nSuffix = strlen(kDriverSuffix);
   if (name.size() > nSuffix && strcasecmp(name.c_str() + name.size() - nSuffix, kDriverSuffix) == 0)
      name.resize(name.size() - nSuffix);
   for (char &c : name)
      if (c >= 'A' && c <= 'Z')
         c = (char)(c - 'A' + 'a');
   if (name.empty())
      name = "sqlite";
   return name;
}

std::vector<std::string> DriverDirectories()
{
   std::vector<std::string> dirs;
   const char *pszEnv = getenv("VLDBMGR_DRIVER_DIR");
   if (pszEnv != nullptr && *pszEnv != 0)
      dirs.push_back(pszEnv);
   char szExe[PATH_MAX];
   ssize_t n = readlink("/proc/self/exe", szExe, sizeof(szExe) - 1);
   if (n > 0)
   {
      szExe[n] = 0;
      std::string exe(szExe);
      size_t slash = exe.find_last_of('/');
      if (slash != std::string::npos)
      {
         std::string dir = exe.substr(0, slash);
         dirs.push_back(dir);
         dirs.push_back(dir + "/" VL_DRIVER_RELDIR);
      }
   }
   dirs.push_back(VL_DRIVER_DIR);
   return dirs;
}

bool ValidName(const std::string &name)
{
   for (char c : name)
      if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-'))
         return false;
   return true;
}

std::string KnownDrivers(const std::vector<std::string> &dirs)
{
   std::set<std::string> names;
   for (const std::string &dir : dirs)
   {
      DIR *d = opendir(dir.c_str());
      if (d == nullptr)
         continue;
      while (struct dirent *e = readdir(d))
      {
         std::string file(e->d_name);
         size_t nSuffix = strlen(kDriverSuffix);
         if (file.size() > nSuffix && file.compare(file.size() - nSuffix, nSuffix, kDriverSuffix) == 0)
            names.insert(file.substr(0, file.size() - nSuffix));
      }
      closedir(d);
   }
   std::string list;
   for (const std::string &name : names)
      list += (list.empty() ? "" : ", ") + name;
   return list.empty() ? std::string("none") : list;
}

const size_t kFirstBlockSize = 256;
const size_t kMaxBlockSize = 1024 * 1024;
const size_t kMaxLengthBytes = 10;   // of a size_t as a variable-length number

void SinkColumns(void *pContext, int nColumns)
{
   static_cast<db_result_struct *>(pContext)->nColumns = nColumns;
}

/*
 * Makes room for nNeeded more bytes of the row being stored: when the last
 * block is too small, a new block takes the part of the row stored so far.
 */
bool ReserveRowSpace(db_result_struct *pResult, size_t nNeeded)
{
   ResultBlock *pLast = pResult->blocks.empty() ? nullptr : &pResult->blocks.back();
   if (pLast != nullptr && pLast->nSize - pLast->nUsed >= nNeeded)
      return true;

   size_t nPartial = pLast != nullptr ? pLast->nUsed - pResult->nRowStart : 0;
   size_t nSize = pLast != nullptr ? pLast->nSize * 2 : kFirstBlockSize;
   if (nSize > kMaxBlockSize)
      nSize = kMaxBlockSize;
   if (nSize < (nPartial + nNeeded) * 2)
      nSize = (nPartial + nNeeded) * 2;   // an outsized row gets a block to itself
   // Offsets inside a block are 32-bit.
   if (nSize > UINT32_MAX)
      return false;
   char *pData = static_cast<char *>(malloc(nSize));
   if (pData == nullptr)
      return false;
   if (nPartial > 0)
      memcpy(pData, pLast->pData + pResult->nRowStart, nPartial);
   if (pLast != nullptr)
   {
      pLast->nUsed = pResult->nRowStart;
      if (pLast->nUsed == 0 && pLast->nFirstRow == pResult->nRows)
      {
         // The block holds no complete row: replace it.
         free(pLast->pData);
         pResult->blocks.pop_back();
      }
   }
   ResultBlock block = { pData, nSize, nPartial, pResult->nRows };
   pResult->blocks.push_back(block);
   pResult->nRowStart = 0;
   return true;
}

int SinkField(void *pContext, const char *pData, size_t nLength, int bIsNull)
{
   db_result_struct *pResult = static_cast<db_result_struct *>(pContext);
   if (pResult->bOutOfMemory || pResult->nColumns <= 0)
      return 0;
   if (bIsNull)
      nLength = 0;
   if (!ReserveRowSpace(pResult, kMaxLengthBytes + nLength + 1))
   {
      pResult->bOutOfMemory = true;
      return 0;
   }
   ResultBlock &b = pResult->blocks.back();
   if (pResult->nFieldsInRow == 0)
      pResult->nRowStart = b.nUsed;
   unsigned char *p = reinterpret_cast<unsigned char *>(b.pData + b.nUsed);
   size_t nCode = bIsNull ? 0 : nLength + 1;
   do
   {
      *p = (unsigned char)(nCode & 0x7F);
      nCode >>= 7;
      if (nCode != 0)
         *p |= 0x80;
      p++;
   } while (nCode != 0);
   if (!bIsNull)
   {
      if (nLength > 0)
         memcpy(p, pData, nLength);
      p[nLength] = 0;
      p += nLength + 1;
   }
   b.nUsed = (size_t)(reinterpret_cast<char *>(p) - b.pData);

   if (++pResult->nFieldsInRow == pResult->nColumns)
   {
      if (pResult->nRows == INT32_MAX)
      {
         pResult->bOutOfMemory = true;
         return 0;
      }
      pResult->rowOffsets.push_back((uint32_t)pResult->nRowStart);
      pResult->nRows++;
      pResult->nFieldsInRow = 0;
   }
   return 1;
}

/* The text of a field, or nullptr when the field does not exist or is NULL. */
const char *FieldText(db_result_t hResult, int iRow, int iColumn)
{
   if (hResult == nullptr || iRow < 0 || iRow >= hResult->nRows || iColumn < 0 || iColumn >= hResult->nColumns)
      return nullptr;
   // The block of the row: the last one whose first row is not after it.
   const std::vector<ResultBlock> &blocks = hResult->blocks;
   size_t lo = 0, hi = blocks.size();
   while (hi - lo > 1)
   {
      size_t mid = (lo + hi) / 2;
      if (blocks[mid].nFirstRow <= iRow)
         lo = mid;
      else
         hi = mid;
   }
   const unsigned char *p = reinterpret_cast<const unsigned char *>(blocks[lo].pData + hResult->rowOffsets[iRow]);
   for (int c = 0;; c++)
   {
      size_t nCode = 0;
      int nShift = 0;
      unsigned char byte;
      do
      {
         byte = *p++;
         nCode |= (size_t)(byte & 0x7F) << nShift;
         nShift += 7;
      } while (byte & 0x80);
      if (c == iColumn)
         return nCode == 0 ? nullptr : reinterpret_cast<const char *>(p);
      if (nCode != 0)
         p += nCode;   // the text and its NUL
   }
}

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
   long n;
   if (g_fault.pszFrom != nullptr)
   {
      if (strstr(pszText, g_fault.pszFrom) == nullptr)
         return false;
      g_fault.pszFrom = nullptr;   // this one is number 0; counting starts with the next one
      n = 0;
   }
   else
   {
      n = ++g_fault.nCount;
   }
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

extern "C" int DBInit(int, int, int, DB_EVENT_HANDLER)
{
   if (g_pDriver != nullptr)
      return 1;

   std::string name = NormaliseDriverName(g_szDbDriver);
   std::vector<std::string> dirs = DriverDirectories();
   if (!ValidName(name))
   {
      ConsoleErrorPrintf("Database driver \"%s\": invalid driver name; known drivers: %s\n",
                  g_szDbDriver, KnownDrivers(dirs).c_str());
      return 0;
   }

   for (const std::string &dir : dirs)
   {
      std::string path = dir + "/" + name + kDriverSuffix;
      struct stat st;
      if (stat(path.c_str(), &st) != 0)
         continue;
      void *pModule = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
      if (pModule == nullptr)
      {
         ConsoleErrorPrintf("Database driver \"%s\": cannot load %s: %s\n", name.c_str(), path.c_str(), dlerror());
         return 0;
      }
      VlDbDriverEntryFn pfnEntry = (VlDbDriverEntryFn)dlsym(pModule, VL_DRIVER_ENTRY_SYMBOL);
      const VlDbDriver *pDriver = pfnEntry != nullptr ? pfnEntry() : nullptr;
      if (pDriver == nullptr || pDriver->nApiVersion != VL_DRIVER_API_VERSION)
      {
         ConsoleErrorPrintf("Database driver \"%s\": %s is not a driver module of this version\n",
                     name.c_str(), path.c_str());
         dlclose(pModule);
         return 0;
      }
      g_pDriver = pDriver;
      g_pModule = pModule;
      g_driverName = name;
      return 1;
   }

   ConsoleErrorPrintf("Database driver \"%s\": unknown driver; known drivers: %s\n", name.c_str(),
               KnownDrivers(dirs).c_str());
   return 0;
}

extern "C" db_handle_t DBConnect(void)
{
   if (g_pDriver == nullptr)
      return nullptr;
   VlDbConnParams params = { g_szDbServer, g_szDbName, g_szDbLogin, g_szDbPassword, g_szDbDrvParams };
   char szError[DBDRV_MAX_ERROR_TEXT] = "";
   void *pConn = g_pDriver->pfnConnect(&params, szError, sizeof(szError));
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
   if (g_pDriver != nullptr)
      g_pDriver->pfnDisconnect(hConn->pConn);
   if (hConn->fdLock >= 0)
      close(hConn->fdLock);
   for (db_handle_t hNode : hConn->nodeConns)
      DBDisconnect(hNode);
   delete hConn;
}

extern "C" void DBUnloadDriver(void)
{
#ifndef VL_SANITIZE_BUILD
   if (g_pModule != nullptr)
      dlclose(g_pModule);
#endif
   // Under the sanitizers the module stays mapped, so that what the
   // engines' client libraries leave allocated at exit is reported with
   // their names (and suppressed by name), not as an unknown module.
   g_pModule = nullptr;
   g_pDriver = nullptr;
   g_driverName.clear();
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
   else if (FitsEngine(hConn, pszQuery, szError, sizeof(szError)) &&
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

namespace {

/* Runs a select of the driver into a result, through the fault seam. */
bool SelectInto(db_handle_t hConn, const char *pszQuery, db_result_t hResult, char *pszError, size_t nErrorSize)
{
   if (!FitsEngine(hConn, pszQuery, pszError, nErrorSize) || FaultBefore("select", pszQuery, pszError, nErrorSize))
      return false;
   VlResultSink sink = { hResult, SinkColumns, SinkField };
   bool bOk = g_pDriver->pfnSelect(hConn->pConn, pszQuery, &sink, pszError, nErrorSize) && !hResult->bOutOfMemory;
   FaultAfter();
   return bOk;
}

}  // namespace

extern "C" db_result_t DBSelectEx(db_handle_t hConn, const char *pszQuery, char *pszErrorText)
{
   char szError[DBDRV_MAX_ERROR_TEXT] = "";
   db_result_t hResult = nullptr;
   if (hConn == nullptr || g_pDriver == nullptr)
      snprintf(szError, sizeof(szError), "not connected");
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
   // One by one until the drivers can send ahead.
   for (int i = 0; i < nCount; i++)
      if (!DBQueryEx(hConn, ppszQueries[i], pszErrorText))
         return i;
   return nCount;
}

extern "C" void DBPrefetch(db_handle_t, const char *const *, int)
{
}

extern "C" int DBCanSendAhead(db_handle_t)
{
   return 0;
}

extern "C" int DBGetNumRows(db_result_t hResult)
{
   if (hResult == nullptr || hResult->nColumns <= 0)
      return 0;
   return hResult->nRows;
}

extern "C" size_t Utf8CutLength(const char *pszText, size_t nMax)
{
   const unsigned char *p = reinterpret_cast<const unsigned char *>(pszText);
   size_t nLength = strnlen(pszText, nMax);
   if (nLength < nMax || (p[nMax] & 0xC0) != 0x80)
      return nLength;   // whole, or the cut falls between two characters
   // The byte after the cut continues a character: find where it starts.
   size_t nStart = nMax;
   while (nStart > 0 && nMax - nStart < 3 && (p[nStart - 1] & 0xC0) == 0x80)
      nStart--;
   if (nStart == 0)
      return nMax;
   unsigned char lead = p[nStart - 1];
   size_t nSequence = lead >= 0xF0 && lead <= 0xF4 ? 4 : lead >= 0xE0 && lead <= 0xEF ? 3 : lead >= 0xC2 && lead <= 0xDF ? 2 : 0;
   nStart--;
   if (nSequence == 0 || nStart + nSequence <= nMax)
      return nMax;      // no lead byte of a character reaching past the cut: stored as it is
   for (size_t i = 1; i < nSequence; i++)
      if ((p[nStart + i] & 0xC0) != 0x80)
         return nMax;   // a broken sequence is not a character to keep whole
   return nStart;
}

extern "C" char *DBGetField(db_result_t hResult, int iRow, int iColumn, char *pszBuffer, int nBufSize)
{
   if (pszBuffer == nullptr || nBufSize <= 0)
      return pszBuffer;
   const char *pszText = FieldText(hResult, iRow, iColumn);
   size_t nLength = pszText != nullptr ? Utf8CutLength(pszText, (size_t)nBufSize - 1) : 0;
   if (nLength > 0)
      memcpy(pszBuffer, pszText, nLength);
   pszBuffer[nLength] = 0;
   return pszBuffer;
}

extern "C" int32_t DBGetFieldLong(db_result_t hResult, int iRow, int iColumn)
{
   const char *pszText = FieldText(hResult, iRow, iColumn);
   if (pszText == nullptr)
      return 0;
   // A damaged value beyond 32 bits must not wrap round into a plausible
   // number (4294967379 reading as 83): it stops at the nearest limit.
   long long nValue = strtoll(pszText, nullptr, 10);
   if (nValue > INT32_MAX)
      return INT32_MAX;
   if (nValue < INT32_MIN)
      return INT32_MIN;
   return (int32_t)nValue;
}

extern "C" uint32_t DBGetFieldULong(db_result_t hResult, int iRow, int iColumn)
{
   const char *pszText = FieldText(hResult, iRow, iColumn);
   return pszText != nullptr ? (uint32_t)strtoul(pszText, nullptr, 10) : 0;
}

extern "C" uint32_t DBGetFieldIPAddr(db_result_t hResult, int iRow, int iColumn)
{
   const char *pszText = FieldText(hResult, iRow, iColumn);
   struct in_addr addr;
   if (pszText == nullptr || inet_pton(AF_INET, pszText, &addr) != 1)
      return 0;
   return ntohl(addr.s_addr);
}

extern "C" void DBFreeResult(db_result_t hResult)
{
   delete hResult;
}

namespace {

/*
 * Runs one transaction-control call of the driver.  The callers only learn
 * success or failure, so a failure's reason (a dropped connection, a full
 * disk) goes to standard error, as a failed connection's does.
 */
int RunTransactionControl(db_handle_t hConn, int (*pfnControl)(void *, char *, size_t), const char *pszWhat)
{
   if (hConn == nullptr || g_pDriver == nullptr)
      return 0;
   char szError[DBDRV_MAX_ERROR_TEXT] = "";
   // A rollback is not counted: a test that kills or fails a statement
   // wants to see the failure path run to its end.
   bool bCounted = strcmp(pszWhat, "ROLLBACK") != 0;
   if (!bCounted || !FaultBefore(pszWhat, pszWhat, szError, sizeof(szError)))
   {
      int bOk = pfnControl(hConn->pConn, szError, sizeof(szError));
      if (bCounted)
         FaultAfter();
      if (bOk)
         return 1;
   }
   ConsoleErrorPrintf("Database driver \"%s\": %s failed: %s\n", g_driverName.c_str(), pszWhat,
               szError[0] != 0 ? szError : "no reason given");
   return 0;
}

}  // namespace

extern "C" int DBBegin(db_handle_t hConn)
{
   return RunTransactionControl(hConn, g_pDriver != nullptr ? g_pDriver->pfnBegin : nullptr, "BEGIN");
}

extern "C" int DBCommit(db_handle_t hConn)
{
   return RunTransactionControl(hConn, g_pDriver != nullptr ? g_pDriver->pfnCommit : nullptr, "COMMIT");
}

extern "C" int DBRollback(db_handle_t hConn)
{
   return RunTransactionControl(hConn, g_pDriver != nullptr ? g_pDriver->pfnRollback : nullptr, "ROLLBACK");
}

/* ------------------------------------------------------------------------
 * The one-writer lock of a session.
 */

namespace {

/* Keys of the PostgreSQL advisory lock: "VLDB", 1. */
/* As a number: ODBC drivers show booleans in ways of their own. */
const char *const kPgTryLock = "SELECT CASE WHEN pg_try_advisory_lock(1447838786,1) THEN 1 ELSE 0 END";
const char *const kPgHolder =
   "SELECT a.application_name,a.pid,a.client_addr FROM pg_locks l JOIN pg_stat_activity a ON a.pid=l.pid "
   "WHERE l.locktype='advisory' AND l.granted AND l.classid=1447838786 AND l.objid=1 AND l.objsubid=2 "
   "AND l.database=(SELECT oid FROM pg_database WHERE datname=current_database())";

/* The MySQL lock name: one per database, within the 64 characters allowed. */
#define MY_LOCK_NAME "CONCAT('vldbmgr.',LEFT(MD5(DATABASE()),32))"
const char *const kMyTryLock = "SELECT GET_LOCK(" MY_LOCK_NAME ",0)";
const char *const kMyHolder =
   "SELECT ID,USER,HOST FROM information_schema.PROCESSLIST WHERE ID=IS_USED_LOCK(" MY_LOCK_NAME ")";

/*
 * Runs a select and returns its first row (empty when there is none).
 * False with the engine's reason in *pError when it fails.
 */
bool SelectRow(db_handle_t hConn, const char *pszQuery, std::vector<std::string> *pRow, std::string *pError)
{
   db_result_struct result;
   char szError[DBDRV_MAX_ERROR_TEXT] = "";
   pRow->clear();
   if (!SelectInto(hConn, pszQuery, &result, szError, sizeof(szError)))
   {
      *pError = szError[0] != 0 ? szError : "unknown error";
      return false;
   }
   if (result.nRows > 0)
      for (int c = 0; c < result.nColumns; c++)
      {
         const char *pszText = FieldText(&result, 0, c);
         pRow->push_back(pszText != nullptr ? pszText : "");
      }
   return true;
}

/* Keeps letters, digits and a few harmless marks: the text goes into a literal. */
std::string PlainText(const char *pszText)
{
   std::string text;
   for (const char *p = pszText; *p != 0 && text.size() < 60; p++)
      if (isalnum((unsigned char)*p) || strchr(" .,:_()-", *p) != nullptr)
         text += *p;
   return text;
}

/* A command line for a message: printable ASCII, the rest as '?', at most 120 characters. */
std::string CommandText(const char *pszCommand, size_t nLength)
{
   std::string text;
   for (size_t i = 0; i < nLength && text.size() < 120; i++)
   {
      unsigned char ch = (unsigned char)pszCommand[i];
      text += ch == 0 ? ' ' : (ch >= 0x20 && ch < 0x7F) ? (char)ch : '?';
   }
   while (!text.empty() && text.back() == ' ')
      text.pop_back();
   return text;
}

/* 1 taken, 0 held (pHolder describes the holder), -1 failed (pHolder: reason). */
int PgLock(db_handle_t hConn, const char *pszOwner, std::string *pHolder)
{
   std::vector<std::string> row;
   std::string error;
   std::string setName = "SELECT set_config('application_name','" + PlainText(pszOwner) + "',false)";
   if (!SelectRow(hConn, setName.c_str(), &row, &error) || !SelectRow(hConn, kPgTryLock, &row, &error))
   {
      *pHolder = error;
      return -1;
   }
   if (!row.empty() && row[0] == "1")
      return 1;
   if (SelectRow(hConn, kPgHolder, &row, &error) && row.size() == 3)
   {
      *pHolder = row[0].empty() ? "a session" : row[0];
      *pHolder += ", server process " + row[1];
      if (!row[2].empty())
         *pHolder += " for " + row[2];
   }
   return 0;
}

/*
 * One GET_LOCK through hConn; as MyLock.  A holder's description ends with
 * pszWhere ("" or " on cluster node ...").
 */
int TryMyLock(db_handle_t hConn, const char *pszTry, const char *pszHolderQuery, const std::string &where,
              std::string *pHolder)
{
   std::vector<std::string> row;
   std::string error;
   if (!SelectRow(hConn, pszTry, &row, &error) || row.empty() || row[0].empty())
   {
      *pHolder = error.empty() ? "GET_LOCK failed" : error;
      return -1;
   }
   if (row[0] == "1")
      return 1;
   if (SelectRow(hConn, pszHolderQuery, &row, &error) && row.size() == 3)
      *pHolder = "connection " + row[0] + " of " + row[1] + " from " + row[2] + where;
   else if (!where.empty())
      *pHolder = "a session" + where;
   return 0;
}

int MyLock(db_handle_t hConn, std::string *pHolder)
{
   return TryMyLock(hConn, kMyTryLock, kMyHolder, "", pHolder);
}

/*
 * On a Galera cluster GET_LOCK is local to the node it runs on: a run on
 * another node would not see it.  There the lock is also taken on every
 * member of the cluster, through a connection of its own to each, in the
 * order of their addresses (so that of two runs started at once the one
 * that gets the first node wins).  These locks die with their connections
 * as the local one does.
 */
#define MY_CLUSTER_LOCK_NAME "CONCAT('vldbmgr.cluster.',LEFT(MD5(DATABASE()),32))"
const char *const kMyClusterMembers = "SHOW STATUS LIKE 'wsrep_incoming_addresses'";
const char *const kMyClusterTryLock = "SELECT GET_LOCK(" MY_CLUSTER_LOCK_NAME ",0)";
const char *const kMyClusterHolder =
   "SELECT ID,USER,HOST FROM information_schema.PROCESSLIST WHERE ID=IS_USED_LOCK(" MY_CLUSTER_LOCK_NAME ")";

/* DBDrvParams without the words that choose the server's port or socket. */
std::string ParamsWithoutEndpoint(const char *pszParams)
{
   std::string params = pszParams, out;
   size_t i = 0;
   while (i < params.size())
   {
      while (i < params.size() && (params[i] == ';' || isspace((unsigned char)params[i])))
         i++;
      size_t nStart = i;
      while (i < params.size() && params[i] != ';' && !isspace((unsigned char)params[i]))
         i++;
      std::string word = params.substr(nStart, i - nStart);
      std::string key = word.substr(0, word.find('='));
      for (char &ch : key)
         ch = (char)tolower((unsigned char)ch);
      if (word.empty() || key == "port" || key == "socket" || strspn(word.c_str(), "0123456789") == word.size())
         continue;
      out += word + ";";
   }
   return out;
}

/* Takes the cluster lock on one member ("host:port"); as MyLock. */
int MyNodeLock(db_handle_t hConn, const std::string &address, std::string *pHolder)
{
   size_t nColon = address.rfind(':');
   std::string host = address.substr(0, nColon), port = nColon != std::string::npos ? address.substr(nColon + 1) : "";
   if (host.size() > 2 && host.front() == '[' && host.back() == ']')
      host = host.substr(1, host.size() - 2);
   if (nColon == std::string::npos || host.empty() || port.empty() ||
       strspn(port.c_str(), "0123456789") != port.size())
   {
      *pHolder = "the Galera cluster names a node without a usable address (" + address + ")";
      return -1;
   }
   std::string params = ParamsWithoutEndpoint(g_szDbDrvParams) + "port=" + port;
   VlDbConnParams conn = { host.c_str(), g_szDbName, g_szDbLogin, g_szDbPassword, params.c_str() };
   char szError[DBDRV_MAX_ERROR_TEXT] = "";
   void *pConn = g_pDriver->pfnConnect(&conn, szError, sizeof(szError));
   db_handle_t hNode = pConn != nullptr ? new (std::nothrow) db_handle_struct : nullptr;
   if (hNode == nullptr)
   {
      if (pConn != nullptr)
         g_pDriver->pfnDisconnect(pConn);
      *pHolder = "node " + address + " of the Galera cluster cannot be reached: " + szError;
      return -1;
   }
   hNode->pConn = pConn;
   hConn->nodeConns.push_back(hNode);
   int nResult = TryMyLock(hNode, kMyClusterTryLock, kMyClusterHolder, " on cluster node " + address, pHolder);
   if (nResult < 0)
      *pHolder = "node " + address + " of the Galera cluster: " + *pHolder;
   return nResult;
}

/* The cluster part of the MySQL lock: 1 when taken or not a cluster; as MyLock. */
int MyClusterLock(db_handle_t hConn, std::string *pHolder)
{
   std::vector<std::string> row;
   std::string error;
   if (!SelectRow(hConn, kMyClusterMembers, &row, &error) || row.size() < 2 || row[1].empty())
      return 1;
   std::set<std::string> members;
   size_t nStart = 0;
   while (nStart <= row[1].size())
   {
      size_t nEnd = row[1].find(',', nStart);
      if (nEnd == std::string::npos)
         nEnd = row[1].size();
      if (nEnd > nStart)
         members.insert(row[1].substr(nStart, nEnd - nStart));
      nStart = nEnd + 1;
   }
   // Connections of an earlier try are closed, their locks with them.
   for (db_handle_t hNode : hConn->nodeConns)
      DBDisconnect(hNode);
   hConn->nodeConns.clear();
   int nResult = 1;
   for (auto it = members.begin(); (it != members.end()) && (nResult == 1); ++it)
      nResult = MyNodeLock(hConn, *it, pHolder);
   if (nResult != 1)
   {
      for (db_handle_t hNode : hConn->nodeConns)
         DBDisconnect(hNode);
      hConn->nodeConns.clear();
      return nResult;
   }
   // A node applies what the others commit a moment later: the run reads
   // only after its node has caught up (an upgrade run on another node just
   // before, or the server's own writes).
   if (!DBQueryEx(hConn, "SET SESSION wsrep_sync_wait=1", nullptr))
   {
      *pHolder = "the session could not be made to wait for the cluster's writes";
      return -1;
   }
   return 1;
}

/* The holder of an flock() on the file with this device and inode, from /proc/locks. */
std::string FlockHolder(const struct stat &st)
{
   FILE *pFile = fopen("/proc/locks", "re");
   if (pFile == nullptr)
      return "";
   char szWanted[64];
   snprintf(szWanted, sizeof(szWanted), "%02x:%02x:%llu", major(st.st_dev), minor(st.st_dev),
            (unsigned long long)st.st_ino);
   char szLine[512];
   long nPid = 0;
   while (nPid == 0 && fgets(szLine, sizeof(szLine), pFile) != nullptr)
   {
      char szType[32], szMode[32], szAccess[32], szFile[64];
      long nLinePid;
      if (sscanf(szLine, "%*s %31s %31s %31s %ld %63s", szType, szMode, szAccess, &nLinePid, szFile) == 5 &&
          strcmp(szType, "FLOCK") == 0 && strcmp(szFile, szWanted) == 0 && nLinePid != (long)getpid())
         nPid = nLinePid;
   }
   fclose(pFile);
   if (nPid == 0)
      return "";
   std::string holder = "process " + std::to_string(nPid);
   char szPath[64];
   snprintf(szPath, sizeof(szPath), "/proc/%ld/cmdline", nPid);
   pFile = fopen(szPath, "re");
   if (pFile != nullptr)
   {
      char szCommand[256];
      size_t n = fread(szCommand, 1, sizeof(szCommand) - 1, pFile);
      fclose(pFile);
      std::string command = CommandText(szCommand, n);
      if (!command.empty())
         holder += ": " + command;
   }
   return holder;
}

int SqliteLock(db_handle_t hConn, std::string *pHolder)
{
   int fd = open(g_szDbName, O_RDONLY | O_CLOEXEC);
   if (fd < 0)
   {
      if (errno == ENOENT)
         return 1;   // nothing there yet to guard
      *pHolder = std::string(g_szDbName) + ": " + strerror(errno);
      return -1;
   }
   if (flock(fd, LOCK_EX | LOCK_NB) != 0)
   {
      int nError = errno;
      struct stat st;
      if (nError == EWOULDBLOCK && fstat(fd, &st) == 0)
         *pHolder = FlockHolder(st);
      else
         *pHolder = std::string(g_szDbName) + ": " + strerror(nError);
      close(fd);
      return nError == EWOULDBLOCK ? 0 : -1;
   }
   hConn->fdLock = fd;
   return 1;
}

}  // namespace

/* How long DBLockSession waits for a lock held by another session. */
const int kLockRetries = 30;
const useconds_t kLockRetryMicroseconds = 100000;

/* One try of DBLockSession. */
static int TryLockSession(db_handle_t hConn, const char *pszOwner, std::string *pHolder)
{
   std::string &holder = *pHolder;
   int nResult = -1;
   if (g_driverName == "sqlite")
      nResult = SqliteLock(hConn, &holder);
   else if (g_driverName == "pgsql")
      nResult = PgLock(hConn, pszOwner, &holder);
   else if (g_driverName == "mysql")
   {
      nResult = MyLock(hConn, &holder);
      if (nResult == 1)
         nResult = MyClusterLock(hConn, &holder);
   }
   else
   {
      // Behind ODBC: whichever of the two locks the engine knows.
      std::string pgReason, myReason;
      nResult = PgLock(hConn, pszOwner, &pgReason);
      holder = pgReason;
      if (nResult < 0)
      {
         nResult = MyLock(hConn, &myReason);
         holder = nResult < 0 ? "the engine knows neither a PostgreSQL advisory lock nor GET_LOCK" : myReason;
      }
   }
   return nResult;
}

extern "C" int DBServerIsStandby(db_handle_t hConn)
{
   // Behind ODBC the engine may be another one: the select then fails.
   if (hConn == nullptr || g_pDriver == nullptr || (g_driverName != "pgsql" && g_driverName != "odbc"))
      return 0;
   std::vector<std::string> row;
   std::string error;
   return SelectRow(hConn, "SELECT CASE WHEN pg_is_in_recovery() THEN 1 ELSE 0 END", &row, &error) &&
          !row.empty() && row[0] == "1";
}

extern "C" int DBLockSession(db_handle_t hConn, const char *pszOwner, char *pszHolder, size_t nHolderSize)
{
   std::string holder;
   int nResult = -1;
   if (hConn == nullptr || g_pDriver == nullptr)
      holder = "not connected";
   else
   {
      // A run that has just ended may still hold the lock for a moment: its
      // server process releases it when it notices the closed connection.
      for (int nTry = 0;; nTry++)
      {
         holder.clear();
         nResult = TryLockSession(hConn, pszOwner, &holder);
         if (nResult != 0 || nTry >= kLockRetries)
            break;
         usleep(kLockRetryMicroseconds);
      }
   }
   if (pszHolder != nullptr && nHolderSize > 0)
      snprintf(pszHolder, nHolderSize, "%s", holder.c_str());
   return nResult;
}
