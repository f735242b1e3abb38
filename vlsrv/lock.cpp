/*
 * lock.cpp - the one-writer lock of a session (DBLockSession) and the
 * standby probe, on each engine's own means.
 */
#include "internal.h"

#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <new>
#include <set>

using namespace vlsrv;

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
      DiscardAhead(hConn);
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

