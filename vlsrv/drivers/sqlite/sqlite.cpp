/*
 * sqlite.cpp - SQLite driver.
 *
 * DBName is the database file's path; the other settings are not used.  A
 * file that does not exist yet is created only by the first statement that
 * writes (the init command's first CREATE), so a mistyped path for any
 * other command leaves no empty file behind: a select on it fails.  A
 * database locked by another process is waited for a few seconds.
 */
#include "vldriver.h"
#include "../sqltext.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>
#include <sqlite3.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <new>
#include <string>

namespace {

const int kBusyTimeoutMs = 5000;

struct SqliteConnection
{
   sqlite3 *pDb = nullptr;       // null while the file is still to be created
   std::string path;
   bool bInTransaction = false;  // between Begin and Commit or Rollback
   std::string lost;             // the error at which SQLite left the transaction by itself
   int fdLock = -1;              // the database file, flock()ed by SqliteLockRun
};

void SetError(char *pszError, size_t nSize, const char *pszText)
{
   CopyErrorText(pszError, nSize, pszText);
}

bool OpenDatabase(SqliteConnection *pConn, int nFlags, char *pszError, size_t nErrorSize)
{
   sqlite3 *pDb = nullptr;
   int rc = sqlite3_open_v2(pConn->path.c_str(), &pDb, nFlags, nullptr);
   if (rc != SQLITE_OK)
   {
      snprintf(pszError, nErrorSize, "%s: %s", pConn->path.c_str(),
               pDb != nullptr ? sqlite3_errmsg(pDb) : sqlite3_errstr(rc));
      sqlite3_close(pDb);
      return false;
   }
   sqlite3_busy_timeout(pDb, kBusyTimeoutMs);
   sqlite3_extended_result_codes(pDb, 0);
   pConn->pDb = pDb;
   return true;
}

/*
 * Creates and opens a file that did not exist at connect time.  The file
 * holds the server's secrets (SNMP communities, ...): it is made readable
 * by its owner only, or also by the folder's group where the folder hands
 * its group down (set-group-ID), whatever the umask; and it is made right
 * at DBName, never through a symbolic link planted there.
 */
bool EnsureCreated(SqliteConnection *pConn, char *pszError, size_t nErrorSize)
{
   if (pConn->pDb != nullptr)
      return true;
   std::string dir = ".";
   size_t slash = pConn->path.find_last_of('/');
   if (slash != std::string::npos)
      dir = slash == 0 ? "/" : pConn->path.substr(0, slash);
   struct stat st;
   mode_t mode = stat(dir.c_str(), &st) == 0 && (st.st_mode & S_ISGID) != 0 ? 0640 : 0600;
   int fd = open(pConn->path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
   if (fd < 0)
   {
      snprintf(pszError, nErrorSize, "%s: %s", pConn->path.c_str(),
               errno == EEXIST || errno == ELOOP ? "appeared after the connection was made (or is a symbolic link): "
                                                   "not created"
                                                 : strerror(errno));
      return false;
   }
   fchmod(fd, mode);   // exactly so, whatever the umask
   close(fd);
   return OpenDatabase(pConn, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW, pszError, nErrorSize);
}

void *SqliteConnect(const VlDbConnParams *pParams, char *pszError, size_t nErrorSize)
{
   if (pParams->pszName == nullptr || *pParams->pszName == 0)
   {
      SetError(pszError, nErrorSize, "no database file given (DBName)");
      return nullptr;
   }
   SqliteConnection *pConn = new (std::nothrow) SqliteConnection;
   if (pConn == nullptr)
   {
      SetError(pszError, nErrorSize, "out of memory");
      return nullptr;
   }
   pConn->path = pParams->pszName;

   struct stat st;
   if (stat(pConn->path.c_str(), &st) == 0)
   {
      if (!S_ISREG(st.st_mode))
      {
         snprintf(pszError, nErrorSize, "%s: not a regular file", pConn->path.c_str());
         delete pConn;
         return nullptr;
      }
      if (!OpenDatabase(pConn, SQLITE_OPEN_READWRITE, pszError, nErrorSize))
      {
         delete pConn;
         return nullptr;
      }
      return pConn;
   }
   if (errno != ENOENT)
   {
      snprintf(pszError, nErrorSize, "%s: %s", pConn->path.c_str(), strerror(errno));
      delete pConn;
      return nullptr;
   }
   if (lstat(pConn->path.c_str(), &st) == 0)
   {
      snprintf(pszError, nErrorSize, "%s: a symbolic link to nothing; a new database is never created through a link",
               pConn->path.c_str());
      delete pConn;
      return nullptr;
   }

   // The file is missing: its folder must exist, or nothing could ever be created.
   std::string dir = ".";
   size_t slash = pConn->path.find_last_of('/');
   if (slash != std::string::npos)
      dir = slash == 0 ? "/" : pConn->path.substr(0, slash);
   if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
   {
      snprintf(pszError, nErrorSize, "%s: folder %s does not exist", pConn->path.c_str(), dir.c_str());
      delete pConn;
      return nullptr;
   }
   return pConn;
}

void SqliteDisconnect(void *pHandle)
{
   SqliteConnection *pConn = static_cast<SqliteConnection *>(pHandle);
   if (pConn == nullptr)
      return;
   if (pConn->pDb != nullptr)
   {
      if (!sqlite3_get_autocommit(pConn->pDb))
         sqlite3_exec(pConn->pDb, "ROLLBACK", nullptr, nullptr, nullptr);
      sqlite3_close_v2(pConn->pDb);
   }
   if (pConn->fdLock >= 0)
      close(pConn->fdLock);
   delete pConn;
}

/*
 * Runs every statement of the text; pSink receives the rows of the first
 * statement that returns columns (a query), or nothing when pSink is null.
 */
int Execute(SqliteConnection *pConn, const char *pszQuery, VlResultSink *pSink, char *pszError,
            size_t nErrorSize)
{
   const char *pszTail = pszQuery;
   bool bColumnsSent = false;
   while (pszTail != nullptr && *pszTail != 0)
   {
      sqlite3_stmt *pStmt = nullptr;
      const char *pszNext = nullptr;
      if (sqlite3_prepare_v2(pConn->pDb, pszTail, -1, &pStmt, &pszNext) != SQLITE_OK)
      {
         SetError(pszError, nErrorSize, sqlite3_errmsg(pConn->pDb));
         return 0;
      }
      pszTail = pszNext;
      if (pStmt == nullptr)   // only white space or a comment was left
         continue;

      int nColumns = sqlite3_column_count(pStmt);
      bool bCollect = pSink != nullptr && !bColumnsSent && nColumns > 0;
      if (bCollect)
      {
         pSink->pfnColumns(pSink->pContext, nColumns);
         bColumnsSent = true;
      }
      int rc;
      while ((rc = sqlite3_step(pStmt)) == SQLITE_ROW)
      {
         if (!bCollect)
            continue;
         for (int i = 0; i < nColumns; i++)
         {
            const unsigned char *pText = sqlite3_column_text(pStmt, i);
            int bNull = sqlite3_column_type(pStmt, i) == SQLITE_NULL;
            size_t nLength = (size_t)sqlite3_column_bytes(pStmt, i);
            if (!pSink->pfnField(pSink->pContext, (const char *)pText, bNull ? 0 : nLength, bNull))
            {
               sqlite3_finalize(pStmt);
               SetError(pszError, nErrorSize, "out of memory");
               return 0;
            }
         }
      }
      if (rc != SQLITE_DONE)
      {
         SetError(pszError, nErrorSize, sqlite3_errmsg(pConn->pDb));
         sqlite3_finalize(pStmt);
         return 0;
      }
      sqlite3_finalize(pStmt);
   }
   if (pSink != nullptr && !bColumnsSent)
      pSink->pfnColumns(pSink->pContext, 0);
   return 1;
}

/*
 * Execute inside the transaction rules: after some errors (a full disk, out
 * of memory, an interrupt) SQLite has rolled the whole transaction back by
 * itself, and every later statement would commit on its own; they fail
 * instead, as does the COMMIT, until the transaction ends.
 */
int Run(SqliteConnection *pConn, const char *pszQuery, VlResultSink *pSink, char *pszError, size_t nErrorSize)
{
   if (pConn->bInTransaction && !pConn->lost.empty())
   {
      snprintf(pszError, nErrorSize, "SQLite rolled the transaction back at an earlier error (%s)",
               pConn->lost.c_str());
      return 0;
   }
   int bOk = Execute(pConn, pszQuery, pSink, pszError, nErrorSize);
   if (!bOk && pConn->bInTransaction && pConn->pDb != nullptr && sqlite3_get_autocommit(pConn->pDb))
      pConn->lost = pszError;
   return bOk;
}

int SqliteQuery(void *pHandle, const char *pszQuery, char *pszError, size_t nErrorSize)
{
   SqliteConnection *pConn = static_cast<SqliteConnection *>(pHandle);
   if (!EnsureCreated(pConn, pszError, nErrorSize))
      return 0;
   return Run(pConn, pszQuery, nullptr, pszError, nErrorSize);
}

int SqliteSelect(void *pHandle, const char *pszQuery, VlResultSink *pSink, char *pszError, size_t nErrorSize)
{
   SqliteConnection *pConn = static_cast<SqliteConnection *>(pHandle);
   if (pConn->pDb == nullptr)
   {
      snprintf(pszError, nErrorSize, "%s: database file does not exist", pConn->path.c_str());
      return 0;
   }
   return Run(pConn, pszQuery, pSink, pszError, nErrorSize);
}

int SqliteBegin(void *pHandle, char *pszError, size_t nErrorSize)
{
   SqliteConnection *pConn = static_cast<SqliteConnection *>(pHandle);
   pConn->bInTransaction = false;
   pConn->lost.clear();
   if (!SqliteQuery(pHandle, "BEGIN", pszError, nErrorSize))
      return 0;
   pConn->bInTransaction = true;
   return 1;
}

/* Ends the transaction: COMMIT or ROLLBACK, which ends it whatever its outcome. */
int EndTransaction(SqliteConnection *pConn, const char *pszEnd, char *pszError, size_t nErrorSize)
{
   int bOk = SqliteQuery(pConn, pszEnd, pszError, nErrorSize);
   pConn->bInTransaction = false;
   pConn->lost.clear();
   return bOk;
}

int SqliteCommit(void *pHandle, char *pszError, size_t nErrorSize)
{
   return EndTransaction(static_cast<SqliteConnection *>(pHandle), "COMMIT", pszError, nErrorSize);
}

int SqliteRollback(void *pHandle, char *pszError, size_t nErrorSize)
{
   // After some errors (a full disk, out of memory) SQLite has already
   // rolled the transaction back itself; then there is nothing left to do.
   SqliteConnection *pConn = static_cast<SqliteConnection *>(pHandle);
   if (pConn->pDb != nullptr && sqlite3_get_autocommit(pConn->pDb))
   {
      pConn->bInTransaction = false;
      pConn->lost.clear();
      return 1;
   }
   return EndTransaction(pConn, "ROLLBACK", pszError, nErrorSize);
}

/* A value as one string literal: SQLite knows no escapes inside a literal,
   only the doubled quote. */
char *SqliteQuoteString(void *, const char *pszValue, char *pszError, size_t nErrorSize)
{
   char *pszQuoted = sqlite3_mprintf("%Q", pszValue != nullptr ? pszValue : "");
   char *pszLiteral = pszQuoted != nullptr ? strdup(pszQuoted) : nullptr;
   sqlite3_free(pszQuoted);
   if (pszLiteral == nullptr)
      SetError(pszError, nErrorSize, "out of memory");
   return pszLiteral;
}

/*
 * SQLite's own limit on the length of a statement.  It is checked only for
 * statements whose length is given, and the driver gives none: a longer
 * text would run the parser past its int offsets.  A connection whose file
 * is still to be created asks a database in memory, which has the same
 * limit.
 */
size_t SqliteMaxStatementLength(void *pHandle)
{
   SqliteConnection *pConn = static_cast<SqliteConnection *>(pHandle);
   sqlite3 *pDb = pConn->pDb;
   if (pDb == nullptr && sqlite3_open_v2(":memory:", &pDb, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK)
   {
      sqlite3_close(pDb);
      return 0;
   }
   int nLimit = sqlite3_limit(pDb, SQLITE_LIMIT_SQL_LENGTH, -1);
   if (pDb != pConn->pDb)
      sqlite3_close(pDb);
   return nLimit > 0 ? (size_t)nLimit : 0;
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

/*
 * The run lock: an exclusive flock() on the database file, which dies with
 * the process.  A file that does not exist yet has nothing to guard.
 */
int SqliteLockRun(void *pHandle, const VlDbConnParams *, const char *, char *pszText, size_t nTextSize)
{
   SqliteConnection *pConn = static_cast<SqliteConnection *>(pHandle);
   if (pConn->fdLock >= 0)
      return VL_LOCK_TAKEN;
   int fd = open(pConn->path.c_str(), O_RDONLY | O_CLOEXEC);
   if (fd < 0)
   {
      if (errno == ENOENT)
         return VL_LOCK_TAKEN;
      snprintf(pszText, nTextSize, "%s: %s", pConn->path.c_str(), strerror(errno));
      return VL_LOCK_FAILED;
   }
   if (flock(fd, LOCK_EX | LOCK_NB) != 0)
   {
      int nError = errno;
      struct stat st;
      if (nError == EWOULDBLOCK && fstat(fd, &st) == 0)
         CopyErrorText(pszText, nTextSize, FlockHolder(st).c_str());
      else
         snprintf(pszText, nTextSize, "%s: %s", pConn->path.c_str(), strerror(nError));
      close(fd);
      return nError == EWOULDBLOCK ? VL_LOCK_HELD : VL_LOCK_FAILED;
   }
   pConn->fdLock = fd;
   return VL_LOCK_TAKEN;
}

const VlDbDriver kDriver = {
   .pszName = "sqlite",
   .nApiVersion = VL_DRIVER_API_VERSION,
   .pfnConnect = SqliteConnect,
   .pfnDisconnect = SqliteDisconnect,
   .pfnQuery = SqliteQuery,
   .pfnSelect = SqliteSelect,
   .pfnBegin = SqliteBegin,
   .pfnCommit = SqliteCommit,
   .pfnRollback = SqliteRollback,
   .pfnQuoteString = SqliteQuoteString,
   .pfnMaxStatementLength = SqliteMaxStatementLength,
   .pfnRunAhead = nullptr,   // one process, one file: no round trips to save
   .pfnCommitAhead = nullptr,
   .pfnCancel = nullptr,     // nothing runs anywhere else once the process is gone
   .nConnectLimitSeconds = 0,
   .pfnLockRun = SqliteLockRun,
   .pfnIsReadOnly = nullptr,
   .pfnSchemaChangesCommit = nullptr,
};

}  // namespace

extern "C" __attribute__((visibility("default"))) const VlDbDriver *VlDbDriverEntry(void)
{
   return &kDriver;
}
