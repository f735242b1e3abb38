/*
 * mysql.cpp - the MySQL and MariaDB driver, on MariaDB Connector/C.
 *
 * Connection settings: DBServer is the host name or address, or the path
 * of the server's socket (anything starting with "/"); DBName, DBLogin and
 * DBPassword as usual; DBDrvParams a list of "key=value" words separated by
 * ";" or blanks:
 *
 *   port=N             TCP port (a bare number means the same)
 *   socket=PATH        socket path
 *   charset=NAME       accepted for the server's sake and not used: the
 *                      session speaks utf8mb4 whatever it says (or whatever
 *                      init_command or the server's init_connect set), and
 *                      the server converts to and from each table's own
 *                      character set.  Text travels as UTF-8, and a value
 *                      read and written again keeps its characters: in a
 *                      character set such as GBK a character may end in the
 *                      byte of a backslash or a quote, which text handled
 *                      byte by byte would split.
 *   connect_timeout=S  seconds to wait for the server, 30 by default
 *   ssl=1              require TLS: a connection that ends up without TLS
 *                      (a server or a relay that offers none) fails; ssl_ca,
 *                      ssl_cert, ssl_key name files; ssl_verify=1 checks the
 *                      server's certificate and name against ssl_ca (and
 *                      requires TLS too).  Yes/no words take 1/0, yes/no,
 *                      true/false, on/off in any case; anything else is an
 *                      error.  Under TLS whose certificate is not verified,
 *                      no authentication that sends the password itself
 *                      (mysql_clear_password, dialog, sha256_password) is
 *                      allowed: the far end may not be the server.
 *   init_command=SQL   a statement run right after connecting (without
 *                      ";" or blanks, e.g. "SET sql_mode=ANSI_QUOTES")
 *   keepalives_idle=S, keepalives_interval=S, keepalives_count=N,
 *   tcp_user_timeout=MS
 *                      how a connection whose peer has gone silent is given
 *                      up (TCP keepalive, as libpq names it): by default a
 *                      probe after 20 s without traffic, then every 5 s, 4
 *                      unanswered probes or 60 s of unacknowledged data end
 *                      it; keepalives_idle=0 turns keepalive off.  A server
 *                      that works on a long statement still answers the
 *                      probes, so such a statement is never cut.
 *   lock_lease=S       Galera: how long the run lock outlives a run that
 *                      stopped renewing it (killed, its host or node gone),
 *                      30 s by default, 5 to 3600 (see MyLockRun)
 *   lock_wait=S        how long a statement waits for a lock that another
 *                      session holds before it fails, 1 to 31536000: sets
 *                      both lock_wait_timeout (table metadata locks) and
 *                      innodb_lock_wait_timeout (rows).  Without it, a
 *                      metadata lock is waited for at most 120 s (less when
 *                      the session's lock_wait_timeout says so; the server's
 *                      default is a day or a year) and a row lock as long as
 *                      the server's innodb_lock_wait_timeout says (50 s by
 *                      default).
 *
 * Transactions run with autocommit switched off rather than under START
 * TRANSACTION: MySQL commits implicitly at every DDL statement, and with
 * autocommit off the statements after such a commit still belong to a
 * transaction that a rollback undoes.  What came before the implicit
 * commit stays, and the rollback then says so by failing with a message.
 */
#include <mysql.h>
#include <vldriver.h>
#include "../sqltext.h"

#include <ctype.h>
#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <new>

#include <string>
#include <vector>

namespace {

/* Galera: the run lock's lease, 30 s unless DBDrvParams says otherwise. */
const int kDefaultLeaseSeconds = 30;

struct MyConn;
void EndLease(MyConn *pc);

/* One connection of this driver. */
struct MyConn
{
   MYSQL *pConn;
   bool bInTransaction;    /* between Begin and Commit or Rollback */
   bool bImplicitCommit;   /* a statement of the transaction committed a change */
   bool bDirty;            /* a change since the transaction (or its last implicit commit) began */
   size_t nMaxStatement;   /* longest statement the server takes; 0: unknown */
   bool bMultiStatements;  /* the server takes several statements in one text (MyRunAhead) */
   bool bAutocommitOff;    /* the session's autocommit is off: in a transaction, or since its end */
   bool bLost;             /* the server has rolled the open transaction back by itself */
   char szLost[512];       /* ... at this error */
   unsigned int nFailure;  /* error number of the last failed statement */
   MYSQL *pCancelConn;     /* second session for MyCancel and MyDescribeWait, or NULL */
   int fdCancel;           /* its socket, -1 when it cannot cancel (TLS) */
   std::atomic<int> nSideUse;   /* SIDE_IDLE, SIDE_DESCRIBING or SIDE_CANCELLED */
   unsigned long nThreadId;     /* the server's number of pConn's session */
   long nMetadataLimit;         /* the session's lock_wait_timeout, seconds */
   long nRowLimit;              /* its innodb_lock_wait_timeout, seconds */
   char cancelPacket[64];  /* the KILL QUERY command, ready to be written */
   size_t nCancelPacket;
   struct Lease *pLease;   /* Galera: the run lock's lease (MyLockRun), or NULL */
   int nLeaseSeconds;      /* lock_lease of DBDrvParams */
};

bool LeaseLost(MyConn *pc, char *pszError, size_t nErrorSize);

/* Who uses the second session: MyDescribeWait asks its questions from
   another thread, MyCancel writes to it from a signal handler, after which
   it serves nothing more. */
enum { SIDE_IDLE, SIDE_DESCRIBING, SIDE_CANCELLED };

/* Errors after which the server has certainly ended the transaction: a
   deadlock (the victim's whole transaction is undone; Galera reports a
   failed certification so too) and a session that is gone (the server
   rolls back what the session had open). */
const unsigned int kDeadlock = 1213;              // ER_LOCK_DEADLOCK
const unsigned int kSessionGone[] = { 2006,       // CR_SERVER_GONE_ERROR
                                      2013,       // CR_SERVER_LOST
                                      2055 };     // CR_SERVER_LOST_EXTENDED

bool IsSessionGone(unsigned int nError)
{
   for (unsigned int n : kSessionGone)
      if (n == nError)
         return true;
   return false;
}

/* The caller's bookkeeping: no change that a rollback must account for. */
bool IsBookkeeping(const char *pszQuery)
{
   return strncmp(pszQuery, VL_BOOKKEEPING_MARK, strlen(VL_BOOKKEEPING_MARK)) == 0;
}

void SetError(char *pszError, size_t nErrorSize, const char *pszText)
{
   if (pszError == nullptr || nErrorSize == 0)
      return;
   if (pszText == nullptr || *pszText == 0)
      pszText = "unknown MySQL error";
   CopyErrorText(pszError, nErrorSize, pszText);
}

void SetEngineError(MyConn *pc, char *pszError, size_t nErrorSize)
{
   SetError(pszError, nErrorSize, mysql_error(pc->pConn));
}

/* Server status flags of the last statement. */
unsigned int ServerStatus(MyConn *pc)
{
   unsigned int nStatus = 0;
   if (mariadb_get_infov(pc->pConn, MARIADB_CONNECTION_SERVER_STATUS, &nStatus) != 0)
      return SERVER_STATUS_IN_TRANS;   // unknown: assume nothing happened
   return nStatus;
}

/* True for the statements at which the server commits implicitly: data
   definition, account and table maintenance, locking, and the transaction
   statements themselves. */
bool CommitsImplicitly(const char *pszQuery)
{
   static const char *const kWords[] = { "ALTER", "CREATE", "DROP", "RENAME", "TRUNCATE", "GRANT", "REVOKE",
                                         "LOCK", "UNLOCK", "ANALYZE", "OPTIMIZE", "REPAIR", "CHECK", "FLUSH",
                                         "RESET", "LOAD", "CACHE", "INSTALL", "UNINSTALL", "BEGIN", "START",
                                         nullptr };
   const char *p = nullptr;
   int i = LeadingKeyword(pszQuery, kWords, &p);
   if (i < 0)
      return false;
   // A temporary table lives in the session and commits nothing.
   while (isspace((unsigned char)*p))
      p++;
   return !((i == 1 || i == 2) && strncasecmp(p, "TEMPORARY", 9) == 0);
}

bool CommitsImplicitly(const char *pszQuery);

/*
 * After a statement of the transaction failed with nError and pszError:
 * notes whether the server has rolled the whole transaction back.  Certain
 * for a deadlock and a lost session; after any other error of a statement
 * that had changes before it, the server's status after a statement that
 * touches no table tells whether a transaction is still open (a lock wait
 * timeout under innodb_rollback_on_timeout undoes the whole transaction,
 * and so may errors this list does not know).  A statement that commits
 * implicitly has ended the transaction in any case (NoteFailure accounts
 * for it).
 */
void NoteEngineRollback(MyConn *pc, const char *pszQuery, unsigned int nError, const char *pszError)
{
   if (!pc->bInTransaction || pc->bLost)
      return;
   bool bLost = nError == kDeadlock || IsSessionGone(nError);
   if (!bLost && pc->bDirty && !CommitsImplicitly(pszQuery))
      bLost = mysql_real_query(pc->pConn, "DO 0", 4) != 0 || (ServerStatus(pc) & SERVER_STATUS_IN_TRANS) == 0;
   if (!bLost)
      return;
   pc->bLost = true;
   pc->bDirty = false;
   snprintf(pc->szLost, sizeof(pc->szLost), "%s", pszError != nullptr && *pszError != 0 ? pszError : "unknown error");
}

/* Fails a statement of a transaction that the server has rolled back, and
   every statement once the run lock's lease is lost. */
bool TransactionUsable(MyConn *pc, char *pszError, size_t nErrorSize)
{
   if (LeaseLost(pc, pszError, nErrorSize))
      return false;
   if (!pc->bInTransaction || !pc->bLost)
      return true;
   if (pszError != nullptr && nErrorSize > 0)
      snprintf(pszError, nErrorSize, "the server rolled the transaction back at an earlier error (%s)", pc->szLost);
   return false;
}

/* Notes what a successful statement did to the transaction: a statement
   that commits implicitly has committed itself and what came before it; any
   other change is pending. */
void NoteImplicitCommit(MyConn *pc, const char *pszQuery)
{
   if (!pc->bInTransaction)
      return;
   if (CommitsImplicitly(pszQuery) && (ServerStatus(pc) & SERVER_STATUS_IN_TRANS) == 0)
   {
      pc->bImplicitCommit = true;
      pc->bDirty = false;
   }
   else if (!IsBookkeeping(pszQuery))
   {
      pc->bDirty = true;
   }
}

/*
 * Notes what a failed statement (its error number and message, nothing of
 * its results left to read) did to the transaction.  The server commits before
 * it runs a statement that commits implicitly, so even a failed one (short
 * of a syntax error) has committed the changes before it; when there were
 * none, nothing is lost.  Any other may have made the server roll the whole
 * transaction back.
 */
void NoteFailure(MyConn *pc, const char *pszQuery, unsigned int nError, const char *pszError)
{
   pc->nFailure = nError;
   if (!pc->bInTransaction)
      return;
   if (CommitsImplicitly(pszQuery))
   {
      if (pc->bDirty)
         pc->bImplicitCommit = true;
      pc->bDirty = false;
   }
   NoteEngineRollback(pc, pszQuery, nError, pszError);
}

/* Reads and drops every further result of a statement (procedures). */
bool DrainResults(MyConn *pc)
{
   for (;;)
   {
      int rc = mysql_next_result(pc->pConn);
      if (rc == -1)
         return true;
      if (rc > 0)
         return false;
      MYSQL_RES *pResult = mysql_store_result(pc->pConn);
      if (pResult != nullptr)
         mysql_free_result(pResult);
   }
}

/* A yes/no word of DBDrvParams: 1 or 0, -1 when it is neither. */
int YesNo(const std::string &value)
{
   static const char *const kYes[] = { "1", "yes", "true", "on" };
   static const char *const kNo[] = { "0", "no", "false", "off" };
   for (const char *p : kYes)
      if (strcasecmp(value.c_str(), p) == 0)
         return 1;
   for (const char *p : kNo)
      if (strcasecmp(value.c_str(), p) == 0)
         return 0;
   return -1;
}

/* What DBDrvParams asked of TLS. */
struct TlsWish
{
   bool bRequired = false;   // ssl=1 or ssl_verify=1
   bool bVerify = false;     // ssl_verify=1
};

/* Authentication plugins that never send the password itself. */
const char kHashedAuth[] = "mysql_native_password,client_ed25519,caching_sha2_password,auth_gssapi_client";

/* TCP keepalive of a connection: see the list of DBDrvParams words. */
struct Keepalive
{
   int nIdle = 20;           // seconds without traffic before the first probe; 0: off
   int nInterval = 5;        // seconds between probes
   int nCount = 4;           // unanswered probes that end the connection
   int nUserTimeoutMs = 60000;   // unacknowledged data that ends it
};

/* Sets keepalive on the connection's socket (a TCP one; a local socket
   needs none).  Failures are ignored: the connection works without. */
void ApplyKeepalive(MYSQL *m, const Keepalive &k)
{
   int fd = (int)mysql_get_socket(m);
   struct sockaddr_storage addr;
   socklen_t nLength = sizeof(addr);
   if (fd < 0 || getsockname(fd, (struct sockaddr *)&addr, &nLength) != 0 ||
       (addr.ss_family != AF_INET && addr.ss_family != AF_INET6))
      return;
   int bOn = k.nIdle > 0 ? 1 : 0;
   setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &bOn, sizeof(bOn));
   if (bOn)
   {
      setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &k.nIdle, sizeof(k.nIdle));
      setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &k.nInterval, sizeof(k.nInterval));
      setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &k.nCount, sizeof(k.nCount));
   }
   unsigned int nTimeout = (unsigned int)k.nUserTimeoutMs;
   setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &nTimeout, sizeof(nTimeout));
}

/* Parses DBDrvParams into connection options.  Returns false with the
   message when a word is not understood. */
bool ApplyParams(MYSQL *m, const char *pszParams, unsigned int *pnPort, std::string *pSocket,
                 Keepalive *pKeepalive, TlsWish *pTls, int *pnLease, long *pnLockWait, std::string *pError)
{
   std::string params = pszParams != nullptr ? pszParams : "";
   size_t i = 0;
   while (i < params.size())
   {
      while (i < params.size() && (params[i] == ';' || isspace((unsigned char)params[i])))
         i++;
      size_t start = i;
      while (i < params.size() && params[i] != ';' && !isspace((unsigned char)params[i]))
         i++;
      if (start == i)
         break;
      std::string word = params.substr(start, i - start);
      size_t eq = word.find('=');
      std::string key = eq == std::string::npos ? "" : word.substr(0, eq);
      std::string value = eq == std::string::npos ? word : word.substr(eq + 1);
      for (char &ch : key)
         ch = (char)tolower((unsigned char)ch);

      bool bNumber = !value.empty() && strspn(value.c_str(), "0123456789") == value.size();
      if ((key.empty() || key == "port") && bNumber)
         *pnPort = (unsigned int)strtoul(value.c_str(), nullptr, 10);
      else if (key == "socket")
         *pSocket = value;
      else if (key == "charset")
         ;   // see the list of words: the session is utf8mb4
      else if (key == "connect_timeout" && bNumber)
      {
         unsigned int n = (unsigned int)strtoul(value.c_str(), nullptr, 10);
         mysql_optionsv(m, MYSQL_OPT_CONNECT_TIMEOUT, &n);
      }
      else if ((key == "ssl" || key == "tls") && YesNo(value) >= 0)
         pTls->bRequired = YesNo(value) == 1;
      else if (key == "ssl_verify" && YesNo(value) >= 0)
         pTls->bVerify = YesNo(value) == 1;
      else if (key == "ssl_ca")
         mysql_optionsv(m, MYSQL_OPT_SSL_CA, value.c_str());
      else if (key == "ssl_cert")
         mysql_optionsv(m, MYSQL_OPT_SSL_CERT, value.c_str());
      else if (key == "ssl_key")
         mysql_optionsv(m, MYSQL_OPT_SSL_KEY, value.c_str());
      else if (key == "init_command")
         mysql_optionsv(m, MYSQL_INIT_COMMAND, value.c_str());
      else if (bNumber && value.size() < 9 && key == "keepalives_idle")
         pKeepalive->nIdle = atoi(value.c_str());
      else if (bNumber && value.size() < 9 && key == "keepalives_interval" && atoi(value.c_str()) > 0)
         pKeepalive->nInterval = atoi(value.c_str());
      else if (bNumber && value.size() < 9 && key == "keepalives_count" && atoi(value.c_str()) > 0)
         pKeepalive->nCount = atoi(value.c_str());
      else if (bNumber && value.size() < 9 && key == "tcp_user_timeout")
         pKeepalive->nUserTimeoutMs = atoi(value.c_str());
      else if (bNumber && value.size() < 5 && key == "lock_lease" && atoi(value.c_str()) >= 5 &&
               atoi(value.c_str()) <= 3600)
         *pnLease = atoi(value.c_str());
      else if (bNumber && value.size() < 9 && key == "lock_wait" && atol(value.c_str()) >= 1 &&
               atol(value.c_str()) <= 31536000)
         *pnLockWait = atol(value.c_str());
      else
      {
         // The key only: a value typed here by mistake may be a password.
         *pError = eq == std::string::npos ? "invalid DBDrvParams entry (a word without \"=\" that is no port number)"
                                           : "invalid DBDrvParams entry \"" + word.substr(0, eq + 1) + "...\"";
         if (key == "ssl" || key == "tls" || key == "ssl_verify")
            *pError += ": the value must be 1 or 0, yes or no, true or false, on or off";
         if (key == "lock_lease")
            *pError += ": the value must be a number of seconds from 5 to 3600";
         if (key == "lock_wait")
            *pError += ": the value must be a number of seconds from 1 to 31536000";
         return false;
      }
   }
   // ssl_verify checks a certificate, so it wants TLS; TLS whose far end is
   // not verified gets no password in clear.
   pTls->bRequired = pTls->bRequired || pTls->bVerify;
   my_bool bEnforce = pTls->bRequired, bVerify = pTls->bVerify;
   mysql_optionsv(m, MYSQL_OPT_SSL_ENFORCE, &bEnforce);
   mysql_optionsv(m, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &bVerify);
   if (pTls->bRequired && !pTls->bVerify)
      mysql_optionsv(m, MARIADB_OPT_RESTRICTED_AUTH, kHashedAuth);
   return true;
}

/*
 * The longest statement the connection can send: a statement travels in one
 * command packet (a byte of command and the text), which must stay below
 * both the server's max_allowed_packet and the client library's; the
 * server drops the connection at a longer one.  0 when the server does not
 * tell.
 */
size_t ReadMaxStatementLength(MYSQL *m)
{
   size_t nLimit = 0;
   if (mysql_query(m, "SELECT @@max_allowed_packet") == 0)
   {
      MYSQL_RES *pResult = mysql_store_result(m);
      MYSQL_ROW row = pResult != nullptr ? mysql_fetch_row(pResult) : nullptr;
      if (row != nullptr && row[0] != nullptr)
         nLimit = (size_t)strtoull(row[0], nullptr, 10);
      mysql_free_result(pResult);
   }
   size_t nClient = 0;
   if (mariadb_get_infov(m, MARIADB_MAX_ALLOWED_PACKET, &nClient) == 0 && nClient > 0 &&
       (nLimit == 0 || nClient < nLimit))
      nLimit = nClient;
   return nLimit > 2 ? nLimit - 2 : 0;
}

size_t MyMaxStatementLength(void *pConn)
{
   MyConn *pc = static_cast<MyConn *>(pConn);
   return pc != nullptr ? pc->nMaxStatement : 0;
}

/* Opens one session with the settings; NULL with the reason on failure.
   *pnLease: lock_lease of DBDrvParams, when asked for. */
MYSQL *OpenSession(const VlDbConnParams *pParams, char *pszError, size_t nErrorSize, int *pnLease = nullptr,
                   long *pnLockWait = nullptr)
{
   MYSQL *m = mysql_init(nullptr);
   if (m == nullptr)
   {
      SetError(pszError, nErrorSize, "out of memory");
      return nullptr;
   }
   unsigned int nTimeout = 30;
   mysql_optionsv(m, MYSQL_OPT_CONNECT_TIMEOUT, &nTimeout);

   unsigned int nPort = 0;
   std::string socket, error;
   Keepalive keepalive;
   TlsWish tls;
   int nLease = kDefaultLeaseSeconds;
   long nLockWait = 0;
   if (!ApplyParams(m, pParams->pszParams, &nPort, &socket, &keepalive, &tls, &nLease, &nLockWait, &error))
   {
      SetError(pszError, nErrorSize, error.c_str());
      mysql_close(m);
      return nullptr;
   }
   mysql_optionsv(m, MYSQL_SET_CHARSET_NAME, "utf8mb4");

   const char *pszHost = nullptr;
   std::string server = pParams->pszServer != nullptr ? pParams->pszServer : "";
   if (!server.empty() && server[0] == '/')
      socket = server;
   else if (!server.empty())
      pszHost = server.c_str();

   auto Opt = [](const char *p) { return (p != nullptr && *p != 0) ? p : nullptr; };
   if (mysql_real_connect(m, pszHost, Opt(pParams->pszLogin), Opt(pParams->pszPassword),
                          Opt(pParams->pszName), nPort, socket.empty() ? nullptr : socket.c_str(),
                          0) == nullptr)
   {
      SetError(pszError, nErrorSize, mysql_error(m));
      mysql_close(m);
      return nullptr;
   }
   // TLS that was asked for and is not there is no connection at all.
   if (tls.bRequired && mysql_get_ssl_cipher(m) == nullptr)
   {
      SetError(pszError, nErrorSize, "TLS was required (ssl=1 or ssl_verify=1), but the connection is not encrypted");
      mysql_close(m);
      return nullptr;
   }
   ApplyKeepalive(m, keepalive);
   if (pnLease != nullptr)
      *pnLease = nLease;
   if (pnLockWait != nullptr)
      *pnLockWait = nLockWait;
   // The client library keeps the password for a reconnect or a change of
   // user, neither of which this driver asks for: wipe its copy.
   if (m->passwd != nullptr)
      explicit_bzero(m->passwd, strlen(m->passwd));
   return m;
}

/* The first row of a query, every field as text (NULL as ""), empty when
   there is none; false when the query fails (mysql_errno tells why). */
bool QueryRow(MYSQL *m, const std::string &query, std::vector<std::string> *pRow)
{
   pRow->clear();
   if (mysql_real_query(m, query.data(), query.size()) != 0)
      return false;
   MYSQL_RES *pResult = mysql_store_result(m);
   if (pResult == nullptr)
      return mysql_field_count(m) == 0;
   MYSQL_ROW row = mysql_fetch_row(pResult);
   unsigned int nFields = mysql_num_fields(pResult);
   for (unsigned int i = 0; row != nullptr && i < nFields; i++)
      pRow->push_back(row[i] != nullptr ? row[i] : "");
   mysql_free_result(pResult);
   return true;
}

/*
 * The second session that stops a running statement (MyCancel): KILL QUERY
 * with the first session's number.  It must reach the server the first
 * session is on: behind a proxy or a cluster address it may land on
 * another, where the same number names somebody else's session.  So the
 * first session holds a lock of a random name for a moment, and the second
 * is kept only when its server names the first as that lock's holder.
 * MyCancel writes the prepared KILL QUERY to its socket from a signal
 * handler, which a session under TLS does not allow: such a one is not
 * kept, and a statement then runs to its end after an interrupt.
 */
void OpenCanceller(MyConn *pc, const VlDbConnParams *pParams)
{
   pc->pCancelConn = nullptr;
   pc->fdCancel = -1;
   pc->nCancelPacket = 0;
   char szIgnored[256];
   MYSQL *k = OpenSession(pParams, szIgnored, sizeof(szIgnored));
   if (k == nullptr)
      return;
   unsigned long nId = mysql_thread_id(pc->pConn);
   unsigned int nRandom[2] = { 0, 0 };
   FILE *pRandom = fopen("/dev/urandom", "rb");
   if (pRandom != nullptr)
   {
      if (fread(nRandom, sizeof(nRandom), 1, pRandom) != 1)
         nRandom[0] = nRandom[1] = 0;
      fclose(pRandom);
   }
   char szName[96], szQuery[192];
   snprintf(szName, sizeof(szName), "'vldbmgr.cancel.%lu.%08x%08x'", nId, nRandom[0], nRandom[1]);
   std::vector<std::string> row;
   snprintf(szQuery, sizeof(szQuery), "SELECT GET_LOCK(%s,0)", szName);
   bool bSame = QueryRow(pc->pConn, szQuery, &row) && !row.empty() && row[0] == "1";
   if (bSame)
   {
      snprintf(szQuery, sizeof(szQuery), "SELECT IS_USED_LOCK(%s)", szName);
      bSame = QueryRow(k, szQuery, &row) && !row.empty() && strtoul(row[0].c_str(), nullptr, 10) == nId;
      snprintf(szQuery, sizeof(szQuery), "DO RELEASE_LOCK(%s)", szName);
      mysql_query(pc->pConn, szQuery);
   }
   int nLength = snprintf(pc->cancelPacket + 5, sizeof(pc->cancelPacket) - 5, "KILL QUERY %lu", nId);
   if (!bSame || nLength <= 0)
   {
      mysql_close(k);
      return;
   }
   // It describes waits (MyDescribeWait) whatever its transport.
   pc->pCancelConn = k;
   if (mysql_get_ssl_cipher(k) != nullptr || (int)mysql_get_socket(k) < 0)
      return;
   // One command packet: three bytes of length, the sequence number 0,
   // COM_QUERY and the text.
   size_t nPayload = 1 + (size_t)nLength;
   pc->cancelPacket[0] = (char)(nPayload & 0xFF);
   pc->cancelPacket[1] = (char)((nPayload >> 8) & 0xFF);
   pc->cancelPacket[2] = (char)((nPayload >> 16) & 0xFF);
   pc->cancelPacket[3] = 0;
   pc->cancelPacket[4] = 0x03;
   pc->nCancelPacket = 4 + nPayload;
   pc->fdCancel = (int)mysql_get_socket(k);
}

void *MyConnect(const VlDbConnParams *pParams, char *pszError, size_t nErrorSize)
{
   int nLease = kDefaultLeaseSeconds;
   long nLockWait = 0;
   MYSQL *m = OpenSession(pParams, pszError, nErrorSize, &nLease, &nLockWait);
   if (m == nullptr)
      return nullptr;
   // The server's schema declares its long texts "text not null" without a
   // default, and its statements leave such columns out (the placeholder
   // properties row of check) or tighten columns that hold NULLs (the
   // upgrade from 78).  A strict session refuses both; the schema was made
   // for the permissive one, which stores the empty text instead.  Only the
   // two strict flags are taken out of the session's mode.  The session's
   // character set is set again in the same statement: init_command, the
   // server's init_connect or a server that ignores the client's wish may
   // have set another since the handshake asked for utf8mb4.
   //
   // A wait for another session's lock is bounded (see lock_wait).
   std::string setup = "SET NAMES utf8mb4,SESSION sql_mode=TRIM(BOTH ',' FROM REPLACE(REPLACE(CONCAT(',',"
                       "@@SESSION.sql_mode,','),',STRICT_TRANS_TABLES,',','),',STRICT_ALL_TABLES,',',')),";
   if (nLockWait > 0)
      setup += "lock_wait_timeout=" + std::to_string(nLockWait) + ",innodb_lock_wait_timeout=" +
               std::to_string(nLockWait);
   else
      setup += "lock_wait_timeout=LEAST(@@SESSION.lock_wait_timeout,120)";
   if (mysql_query(m, setup.c_str()) != 0)
   {
      SetError(pszError, nErrorSize, mysql_error(m));
      mysql_close(m);
      return nullptr;
   }
   MyConn *pc = new (std::nothrow) MyConn;
   if (pc == nullptr)
   {
      SetError(pszError, nErrorSize, "out of memory");
      mysql_close(m);
      return nullptr;
   }
   pc->pConn = m;
   pc->bInTransaction = false;
   pc->bImplicitCommit = false;
   pc->bDirty = false;
   pc->nMaxStatement = ReadMaxStatementLength(m);
   pc->bMultiStatements = false;
   pc->bAutocommitOff = false;
   pc->bLost = false;
   pc->szLost[0] = 0;
   pc->nFailure = 0;
   pc->pLease = nullptr;
   pc->nLeaseSeconds = nLease;
   std::vector<std::string> limits;
   if (!QueryRow(m, "SELECT @@SESSION.lock_wait_timeout,@@SESSION.innodb_lock_wait_timeout", &limits) ||
       limits.size() != 2)
      limits.assign(2, "0");
   pc->nThreadId = mysql_thread_id(m);
   pc->nMetadataLimit = strtol(limits[0].c_str(), nullptr, 10);
   pc->nRowLimit = strtol(limits[1].c_str(), nullptr, 10);
   pc->nSideUse.store(SIDE_IDLE);
   OpenCanceller(pc, pParams);
   return pc;
}

void MyDisconnect(void *pConn)
{
   MyConn *pc = static_cast<MyConn *>(pConn);
   if (pc == nullptr)
      return;
   // The server rolls back what is open when the session ends; the lease
   // goes after it, so that no other run starts while this one's session
   // may still work.
   mysql_close(pc->pConn);
   if (pc->pCancelConn != nullptr)
      mysql_close(pc->pCancelConn);
   EndLease(pc);
   delete pc;
}

bool Ready(MyConn *pc, const char *pszQuery, char *pszError, size_t nErrorSize)
{
   if (pc == nullptr || pc->pConn == nullptr || pszQuery == nullptr)
   {
      SetError(pszError, nErrorSize, "not connected");
      return false;
   }
   if (pszError != nullptr && nErrorSize > 0)
      *pszError = 0;
   return true;
}

/*
 * Switches the session's multi-statement mode.  It is turned on when
 * MyRunAhead first sends a batch and off again before a statement of its own
 * whose text could stand for several (see ReadySingle), so that a single
 * statement's text never runs as several.
 */
bool SetMultiStatements(MyConn *pc, bool bOn, char *pszError, size_t nErrorSize)
{
   if (pc->bMultiStatements == bOn)
      return true;
   if (mysql_set_server_option(pc->pConn, bOn ? MYSQL_OPTION_MULTI_STATEMENTS_ON : MYSQL_OPTION_MULTI_STATEMENTS_OFF) != 0)
   {
      SetEngineError(pc, pszError, nErrorSize);
      return false;
   }
   pc->bMultiStatements = bOn;
   return true;
}

/*
 * Streams the rows of a result into the sink, the column count first.
 * Every row is read even after the sink is full, so that the connection
 * stays usable.  Returns false when the sink ran out of memory.
 */
bool StreamRows(MYSQL_RES *pResult, VlResultSink *pSink)
{
   unsigned int nColumns = mysql_num_fields(pResult);
   pSink->pfnColumns(pSink->pContext, (int)nColumns);
   bool bOk = true;
   MYSQL_ROW row;
   while ((row = mysql_fetch_row(pResult)) != nullptr)
   {
      if (!bOk)
         continue;   // read the rest
      unsigned long *pLengths = mysql_fetch_lengths(pResult);
      for (unsigned int c = 0; c < nColumns && bOk; c++)
         bOk = pSink->pfnField(pSink->pContext, row[c], row[c] != nullptr ? pLengths[c] : 0,
                               row[c] == nullptr ? 1 : 0) != 0;
   }
   return bOk;
}

bool RunsAlone(const char *pszQuery);

/*
 * Autocommit is turned off by MyBegin and stays off when the transaction
 * ends: the next MyBegin (the usual next step) then costs nothing, and a
 * statement outside a transaction turns it back on first, so that it
 * commits by itself as the contract says.
 */
bool RestoreAutocommit(MyConn *pc, char *pszError, size_t nErrorSize)
{
   if (pc->bInTransaction || !pc->bAutocommitOff)
      return true;
   if (mysql_autocommit(pc->pConn, 1) != 0)
   {
      SetEngineError(pc, pszError, nErrorSize);
      return false;
   }
   pc->bAutocommitOff = false;
   return true;
}

/*
 * Ready for a statement of its own (not in a transaction the server has
 * rolled back: see NoteEngineRollback).  A text that could stand for several
 * statements, or a CALL, runs with the multi-statement mode off; any other
 * text runs as one statement either way, so the mode stays as it is and a
 * statement between two batches costs no switch.
 */
bool ReadySingle(MyConn *pc, const char *pszQuery, char *pszError, size_t nErrorSize)
{
   return Ready(pc, pszQuery, pszError, nErrorSize) && TransactionUsable(pc, pszError, nErrorSize) &&
          RestoreAutocommit(pc, pszError, nErrorSize) &&
          (!RunsAlone(pszQuery) || SetMultiStatements(pc, false, pszError, nErrorSize));
}

int MyQuery(void *pConn, const char *pszQuery, char *pszError, size_t nErrorSize)
{
   MyConn *pc = static_cast<MyConn *>(pConn);
   if (!ReadySingle(pc, pszQuery, pszError, nErrorSize))
      return 0;
   if (mysql_real_query(pc->pConn, pszQuery, strlen(pszQuery)) != 0)
   {
      SetEngineError(pc, pszError, nErrorSize);
      NoteFailure(pc, pszQuery, mysql_errno(pc->pConn), pszError);
      return 0;
   }
   // A statement that returns rows after all: read and drop them, or the
   // connection would be out of step.
   if (mysql_field_count(pc->pConn) > 0)
   {
      MYSQL_RES *pResult = mysql_store_result(pc->pConn);
      if (pResult == nullptr)
      {
         SetEngineError(pc, pszError, nErrorSize);
         return 0;
      }
      mysql_free_result(pResult);
   }
   if (!DrainResults(pc))
   {
      SetEngineError(pc, pszError, nErrorSize);
      return 0;
   }
   NoteImplicitCommit(pc, pszQuery);
   return 1;
}

int MySelect(void *pConn, const char *pszQuery, VlResultSink *pSink, char *pszError,
             size_t nErrorSize)
{
   MyConn *pc = static_cast<MyConn *>(pConn);
   if (!ReadySingle(pc, pszQuery, pszError, nErrorSize))
      return 0;
   if (mysql_real_query(pc->pConn, pszQuery, strlen(pszQuery)) != 0)
   {
      SetEngineError(pc, pszError, nErrorSize);
      NoteFailure(pc, pszQuery, mysql_errno(pc->pConn), pszError);
      return 0;
   }
   if (mysql_field_count(pc->pConn) == 0)
   {
      // Not a query after all: an empty result.
      pSink->pfnColumns(pSink->pContext, 0);
      NoteImplicitCommit(pc, pszQuery);
      return DrainResults(pc) ? 1 : (SetEngineError(pc, pszError, nErrorSize), 0);
   }
   // Rows are streamed from the server into the sink, not held twice.
   MYSQL_RES *pResult = mysql_use_result(pc->pConn);
   if (pResult == nullptr)
   {
      SetEngineError(pc, pszError, nErrorSize);
      return 0;
   }
   if (!StreamRows(pResult, pSink))
   {
      mysql_free_result(pResult);
      DrainResults(pc);
      SetError(pszError, nErrorSize, "out of memory");
      return 0;
   }
   unsigned int nFetchError = mysql_errno(pc->pConn);
   bool bFetchFailed = nFetchError != 0;
   if (bFetchFailed)
      SetEngineError(pc, pszError, nErrorSize);
   mysql_free_result(pResult);
   if (!bFetchFailed && !DrainResults(pc))
   {
      SetEngineError(pc, pszError, nErrorSize);
      return 0;
   }
   if (bFetchFailed)
      NoteFailure(pc, pszQuery, nFetchError, pszError);
   return bFetchFailed ? 0 : 1;
}

/*
 * Statements sent ahead: several statements in one text, joined by ";",
 * with the session's multi-statement mode on.  The server runs them in
 * order and stops at the first that fails, so the ones after it are not
 * run, and a failed statement undoes only itself as it does alone.  Each
 * text stays within the statement limit (max_allowed_packet).  Taken
 * alone, as MyQuery and MySelect take them: a statement whose text holds
 * a ";" (it could stand for several) and a CALL (whose results could not
 * be told from the next statement's).
 */
const size_t kUnknownLimitBatch = 1024 * 1024;   // batch size when the server names no limit
const char kBatchSeparator[] = "\n;";            // the line end first ends a "--" or "#" comment

bool RunsAlone(const char *pszQuery)
{
   const char *p = pszQuery;
   while (isspace((unsigned char)*p))
      p++;
   return strchr(pszQuery, ';') != nullptr || (strncasecmp(p, "CALL", 4) == 0 && !isalnum((unsigned char)p[4]) && p[4] != '_');
}

int RunOne(MyConn *pc, const char *pszQuery, VlResultSink *pSink, char *pszError, size_t nErrorSize)
{
   return pSink != nullptr ? MySelect(pc, pszQuery, pSink, pszError, nErrorSize)
                           : MyQuery(pc, pszQuery, pszError, nErrorSize);
}

/* Takes the current result of a batch as the statement's: as MySelect with
   a sink, as MyQuery without one.  0 on failure with the message set (a
   sink that ran out of memory fails the statement; its rows are read all
   the same, so that the connection stays in step). */
int TakeResult(MyConn *pc, const char *pszQuery, VlResultSink *pSink, char *pszError, size_t nErrorSize)
{
   if (mysql_field_count(pc->pConn) == 0)
   {
      if (pSink != nullptr)
         pSink->pfnColumns(pSink->pContext, 0);
      NoteImplicitCommit(pc, pszQuery);
      return 1;
   }
   if (pSink == nullptr)
   {
      MYSQL_RES *pResult = mysql_store_result(pc->pConn);
      if (pResult == nullptr)
      {
         SetEngineError(pc, pszError, nErrorSize);
         return 0;
      }
      mysql_free_result(pResult);
      NoteImplicitCommit(pc, pszQuery);
      return 1;
   }
   MYSQL_RES *pResult = mysql_use_result(pc->pConn);
   if (pResult == nullptr)
   {
      SetEngineError(pc, pszError, nErrorSize);
      return 0;
   }
   bool bOk = StreamRows(pResult, pSink);
   bool bFetchFailed = mysql_errno(pc->pConn) != 0;
   if (bFetchFailed)
      SetEngineError(pc, pszError, nErrorSize);
   else if (!bOk)
      SetError(pszError, nErrorSize, "out of memory");
   mysql_free_result(pResult);
   return bOk && !bFetchFailed ? 1 : 0;
}


/*
 * Runs ppszQueries[0..nCount) as one text.  Returns how many succeeded; at
 * a failure its message is set and *pbParse tells whether the server
 * refused the text of the failed statement (nothing of it ran).
 */
size_t RunBatch(MyConn *pc, const char *const *ppszQueries, VlResultSink *const *ppSinks, size_t nCount,
                char *pszError, size_t nErrorSize, bool *pbParse)
{
   *pbParse = false;
   size_t iFailed = nCount;   // a statement the server refused to run
   unsigned int nError = 0;
   std::string text;
   for (size_t i = 0; i < nCount; i++)
   {
      if (i > 0)
         text += kBatchSeparator;
      text += ppszQueries[i];
   }
   if (!SetMultiStatements(pc, true, pszError, nErrorSize))
      return 0;
   size_t nDone = 0;
   bool bFailed = false;
   int rc = mysql_real_query(pc->pConn, text.c_str(), (unsigned long)text.size());
   std::string().swap(text);
   for (;;)
   {
      if (rc != 0)
      {
         SetEngineError(pc, pszError, nErrorSize);
         *pbParse = mysql_errno(pc->pConn) == 1064;   // ER_PARSE_ERROR
         if (!*pbParse && nDone < nCount)
         {
            iFailed = nDone;
            nError = mysql_errno(pc->pConn);
         }
         bFailed = true;
         break;
      }
      if (nDone >= nCount)
         break;   // more results than statements: only a CALL gives them, and none is here
      if (!TakeResult(pc, ppszQueries[nDone], ppSinks[nDone], pszError, nErrorSize))
      {
         iFailed = nDone;
         nError = mysql_errno(pc->pConn);
         bFailed = true;
         break;
      }
      nDone++;
      rc = mysql_next_result(pc->pConn);
      if (rc == -1)
         break;
   }
   if (!bFailed && nDone < nCount)
   {
      SetError(pszError, nErrorSize, "the server answered fewer statements than were sent");
      bFailed = true;
   }
   // Whatever is left is read, or the connection would be out of step.
   if (bFailed || rc != -1)
      DrainResults(pc);
   if (iFailed < nCount)
      NoteFailure(pc, ppszQueries[iFailed], nError, pszError);
   return nDone;
}

size_t MyRunAhead(void *pConn, const char *const *ppszQueries, VlResultSink *const *ppSinks, size_t nCount,
                  char *pszError, size_t nErrorSize)
{
   MyConn *pc = static_cast<MyConn *>(pConn);
   size_t nLimit = pc != nullptr && pc->nMaxStatement > 0 ? pc->nMaxStatement : kUnknownLimitBatch;
   size_t i = 0;
   while (i < nCount)
   {
      // The statements that go together: as many as fit into one text.
      size_t nEnd = i, nBytes = 0;
      if (pc != nullptr && pc->pConn != nullptr && pc->bInTransaction)
         while (nEnd < nCount && !RunsAlone(ppszQueries[nEnd]))
         {
            size_t nLength = strlen(ppszQueries[nEnd]) + (nEnd > i ? sizeof(kBatchSeparator) - 1 : 0);
            if (nBytes + nLength > nLimit)
               break;
            nBytes += nLength;
            nEnd++;
         }
      if (nEnd - i < 2)
      {
         if (!RunOne(pc, ppszQueries[i], ppSinks[i], pszError, nErrorSize))
            return i;
         i++;
         continue;
      }
      if (!Ready(pc, "", pszError, nErrorSize) || !TransactionUsable(pc, pszError, nErrorSize))
         return i;
      bool bParse = false;
      i += RunBatch(pc, ppszQueries + i, ppSinks + i, nEnd - i, pszError, nErrorSize, &bParse);
      if (i == nEnd)
         continue;
      // A text the server could not parse did nothing: alone, it fails
      // with the message it gives alone (or runs, when only its neighbours
      // in the text made it unreadable).
      if (!bParse || !RunOne(pc, ppszQueries[i], ppSinks[i], pszError, nErrorSize))
         return i;
      i++;
   }
   return nCount;
}

int MyBegin(void *pConn, char *pszError, size_t nErrorSize)
{
   MyConn *pc = static_cast<MyConn *>(pConn);
   if (!Ready(pc, "", pszError, nErrorSize))
      return 0;
   if (!pc->bAutocommitOff && mysql_autocommit(pc->pConn, 0) != 0)
   {
      SetEngineError(pc, pszError, nErrorSize);
      return 0;
   }
   pc->bAutocommitOff = true;
   pc->bInTransaction = true;
   pc->bImplicitCommit = false;
   pc->bDirty = false;
   pc->bLost = false;
   return 1;
}

/* After the transaction's end: no transaction, nothing pending. */
void ForgetTransaction(MyConn *pc)
{
   pc->bInTransaction = false;
   pc->bImplicitCommit = false;
   pc->bDirty = false;
   pc->bLost = false;
}

/*
 * Ends the transaction with COMMIT or ROLLBACK; autocommit comes back on
 * before the next statement outside a transaction (RestoreAutocommit).  A
 * transaction the server has rolled back is ended with ROLLBACK either way
 * (nothing of it is left to commit or to undo); a COMMIT that got no answer
 * may or may not have committed.
 */
int EndTransaction(MyConn *pc, bool bCommit, char *pszError, size_t nErrorSize)
{
   if (!Ready(pc, "", pszError, nErrorSize))
      return 0;
   if (pc->bInTransaction && pc->bLost)
   {
      char szLost[sizeof(pc->szLost) + 80];
      TransactionUsable(pc, szLost, sizeof(szLost));
      bool bPartial = pc->bImplicitCommit;
      mysql_rollback(pc->pConn);
      ForgetTransaction(pc);
      if (bCommit || bPartial)
      {
         SetError(pszError, nErrorSize, bPartial ? "the server committed part of the transaction implicitly "
                                                   "(at a DDL statement); that part could not be rolled back"
                                                 : szLost);
         return 0;
      }
      return 1;
   }
   if (bCommit && LeaseLost(pc, pszError, nErrorSize))
   {
      mysql_rollback(pc->pConn);
      ForgetTransaction(pc);
      return 0;
   }
   bool bOk = (bCommit ? mysql_commit(pc->pConn) : mysql_rollback(pc->pConn)) == 0;
   if (!bOk)
      SetEngineError(pc, pszError, nErrorSize);
   if (!bOk && bCommit && IsSessionGone(mysql_errno(pc->pConn)))
   {
      ForgetTransaction(pc);
      return VL_COMMIT_UNKNOWN;
   }
   // A rollback that changed tables without transactions (MyISAM) warns
   // that it could not undo them.
   bool bPartial = !bCommit && bOk && pc->bInTransaction &&
                   (pc->bImplicitCommit || mysql_warning_count(pc->pConn) > 0);
   ForgetTransaction(pc);
   if (bOk && bPartial)
   {
      SetError(pszError, nErrorSize,
               "the server committed part of the transaction implicitly (at a DDL statement, or "
               "in a table without transactions); that part could not be rolled back");
      return 0;
   }
   return bOk ? 1 : 0;
}

int MyCommit(void *pConn, char *pszError, size_t nErrorSize)
{
   return EndTransaction(static_cast<MyConn *>(pConn), true, pszError, nErrorSize);
}

/*
 * The statements and the COMMIT as one text, when they fit into one and
 * none must go alone: the server stops at the first that fails, so the
 * COMMIT runs only after all of them.  Otherwise, and after a text the
 * server could not parse, the statements as MyRunAhead runs them, and the
 * library commits.
 */
size_t MyCommitAhead(void *pConn, const char *const *ppszQueries, size_t nCount, int *pbCommitted, char *pszError,
                     size_t nErrorSize)
{
   MyConn *pc = static_cast<MyConn *>(pConn);
   *pbCommitted = -1;
   std::vector<VlResultSink *> noSinks(nCount + 1, nullptr);
   size_t nLimit = pc != nullptr && pc->nMaxStatement > 0 ? pc->nMaxStatement : kUnknownLimitBatch;
   bool bTogether = pc != nullptr && pc->pConn != nullptr && pc->bInTransaction && nCount > 0;
   size_t nBytes = strlen("COMMIT");
   for (size_t i = 0; i < nCount && bTogether; i++)
   {
      nBytes += strlen(ppszQueries[i]) + sizeof(kBatchSeparator) - 1;
      bTogether = !RunsAlone(ppszQueries[i]) && nBytes <= nLimit;
   }
   if (!bTogether)
      return MyRunAhead(pConn, ppszQueries, noSinks.data(), nCount, pszError, nErrorSize);
   if (!Ready(pc, "", pszError, nErrorSize) || !TransactionUsable(pc, pszError, nErrorSize))
      return 0;
   std::vector<const char *> texts(ppszQueries, ppszQueries + nCount);
   texts.push_back("COMMIT");
   bool bParse = false;
   pc->nFailure = 0;
   size_t nDone = RunBatch(pc, texts.data(), noSinks.data(), texts.size(), pszError, nErrorSize, &bParse);
   // The session broke before the server's answer to every statement was
   // read: those not answered, and the COMMIT, may have run.
   if (nDone <= nCount && IsSessionGone(pc->nFailure))
   {
      *pbCommitted = VL_COMMIT_UNKNOWN;
      ForgetTransaction(pc);
      return nCount;
   }
   if (nDone < nCount)
      return bParse ? nDone + MyRunAhead(pConn, ppszQueries + nDone, noSinks.data(), nCount - nDone, pszError,
                                         nErrorSize)
                    : nDone;
   // Every statement ran, and the COMMIT with them unless it failed: the
   // transaction is over either way, as after MyCommit.
   *pbCommitted = nDone > nCount ? 1 : 0;
   ForgetTransaction(pc);
   return nCount;
}

int MyRollback(void *pConn, char *pszError, size_t nErrorSize)
{
   return EndTransaction(static_cast<MyConn *>(pConn), false, pszError, nErrorSize);
}

/* KILL QUERY through the second session, from a signal handler: written
   to its socket as prepared, and the server's answer awaited a moment. */
void MyCancel(void *pConn)
{
   MyConn *pc = static_cast<MyConn *>(pConn);
   if (pc == nullptr || pc->fdCancel < 0)
      return;
   // A question of MyDescribeWait on the way meets the answer itself (and
   // the session serves no more questions).
   bool bDescribing = pc->nSideUse.exchange(SIDE_CANCELLED) == SIDE_DESCRIBING;
   if (send(pc->fdCancel, pc->cancelPacket, pc->nCancelPacket, MSG_NOSIGNAL) != (ssize_t)pc->nCancelPacket ||
       bDescribing)
      return;
   struct pollfd answer = { pc->fdCancel, POLLIN, 0 };
   char buffer[256];
   if (poll(&answer, 1, 3000) > 0)
      (void)!read(pc->fdCancel, buffer, sizeof(buffer));
}

/*
 * A value as one string literal.  mysql_real_escape_string works in the
 * connection's character set (a multi-byte character whose last byte looks
 * like a backslash or a quote stays one character) and follows the
 * session's NO_BACKSLASH_ESCAPES mode as the server last reported it:
 * without it, quotes, backslashes and the bytes a terminal or a log could
 * trip over get a backslash; with it, only quotes are doubled.
 */
char *MyQuoteString(void *pConn, const char *pszValue, char *pszError, size_t nErrorSize)
{
   MyConn *pc = static_cast<MyConn *>(pConn);
   if (!Ready(pc, pszValue, pszError, nErrorSize))
      return nullptr;
   size_t nLength = strlen(pszValue);
   if (nLength > (((size_t)-1) - 3) / 2)
   {
      SetError(pszError, nErrorSize, "out of memory");
      return nullptr;
   }
   char *pszLiteral = static_cast<char *>(malloc(nLength * 2 + 3));
   if (pszLiteral == nullptr)
   {
      SetError(pszError, nErrorSize, "out of memory");
      return nullptr;
   }
   pszLiteral[0] = '\'';
   unsigned long nEscaped = mysql_real_escape_string(pc->pConn, pszLiteral + 1, pszValue, (unsigned long)nLength);
   if (nEscaped == (unsigned long)-1)
   {
      SetError(pszError, nErrorSize, "the value cannot be quoted in the connection's character set");
      free(pszLiteral);
      return nullptr;
   }
   pszLiteral[1 + nEscaped] = '\'';
   pszLiteral[2 + nEscaped] = 0;
   return pszLiteral;
}

/*
 * The run lock.  GET_LOCK of a name made from the database's name, on the
 * connection itself: it dies with the session.  On a Galera cluster
 * GET_LOCK is local to the node it runs on (another node, or another
 * connection through a proxy that lands elsewhere, would not see it), and
 * logging in to the other nodes would send the password to addresses the
 * database reports.  There the lock is also a row of the table
 * vldbmgr_lock, which the cluster replicates: two runs that take it at the
 * same moment on two nodes write the same row, and the cluster's
 * certification lets only one of them commit.  The row is a lease: a
 * thread renews it every fifth of lock_lease on a session of its own (to
 * the server the run's connection reached), and a run that finds it
 * expired, or held by a vldbmgr process of its own host that no longer
 * runs, takes it over; a run that stops renewing (killed, its host or its
 * node gone) blocks the next for lock_lease at most.  A run whose renewal
 * fails has lost the lock: every later statement and COMMIT of its
 * connection fails (see TransactionUsable).  The run reads only what the
 * whole cluster committed before (wsrep_sync_wait).
 */
#define MY_LOCK_NAME "CONCAT('vldbmgr.',LEFT(MD5(DATABASE()),32))"
const char kMyTryLock[] = "SELECT GET_LOCK(" MY_LOCK_NAME ",0)";
const char kMyHolder[] =
   "SELECT ID,USER,HOST FROM information_schema.PROCESSLIST WHERE ID=IS_USED_LOCK(" MY_LOCK_NAME ")";
const char kLeaseTableExists[] =
   "SELECT COUNT(*) FROM information_schema.TABLES WHERE TABLE_SCHEMA=DATABASE() AND TABLE_NAME='vldbmgr_lock'";
const char kLeaseTable[] =
   "CREATE TABLE IF NOT EXISTS vldbmgr_lock (lock_id integer NOT NULL PRIMARY KEY, token varchar(40) NOT NULL,"
   "owner varchar(255) NOT NULL,host varchar(255) NOT NULL,pid integer NOT NULL,beat bigint NOT NULL,"
   "expires bigint NOT NULL) ENGINE=InnoDB";
const char kLeaseRead[] =
   "SELECT token,owner,host,pid,expires-UNIX_TIMESTAMP() FROM vldbmgr_lock WHERE lock_id=1 FOR UPDATE";

struct Lease
{
   MYSQL *m = nullptr;             // the lease's own session
   std::string token;              // this run's mark in the row
   int nSeconds = kDefaultLeaseSeconds;
   pthread_t keeper;
   bool bKeeper = false;           // the keeper thread runs
   pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
   pthread_cond_t wake;
   bool bStop = false;
   std::atomic<bool> bLost{ false };
   char szLost[512] = "";          // why, once bLost
};

/* A process of this host that runs and is a vldbmgr. */
bool VldbmgrRuns(long nPid)
{
   if (nPid <= 0 || (kill((pid_t)nPid, 0) != 0 && errno == ESRCH))
      return false;
   char szPath[64], szName[64] = "";
   snprintf(szPath, sizeof(szPath), "/proc/%ld/comm", nPid);
   FILE *pFile = fopen(szPath, "re");
   if (pFile == nullptr)
      return true;   // cannot tell: it counts as running
   if (fgets(szName, sizeof(szName), pFile) == nullptr)
      szName[0] = 0;
   fclose(pFile);
   return strncmp(szName, "vldbmgr", 7) == 0;
}

void *KeepLease(void *pArg)
{
   Lease *pLease = static_cast<Lease *>(pArg);
   char szQuery[256];
   snprintf(szQuery, sizeof(szQuery),
            "UPDATE vldbmgr_lock SET beat=beat+1,expires=UNIX_TIMESTAMP()+%d WHERE lock_id=1 AND token='%s'",
            pLease->nSeconds, pLease->token.c_str());
   pthread_mutex_lock(&pLease->mutex);
   while (!pLease->bStop)
   {
      struct timespec until;
      clock_gettime(CLOCK_MONOTONIC, &until);
      until.tv_sec += pLease->nSeconds / 5;
      while (!pLease->bStop && pthread_cond_timedwait(&pLease->wake, &pLease->mutex, &until) != ETIMEDOUT)
      {
      }
      if (pLease->bStop)
         break;
      pthread_mutex_unlock(&pLease->mutex);
      bool bOk = mysql_query(pLease->m, szQuery) == 0 && mysql_affected_rows(pLease->m) == 1;
      if (!bOk)
         snprintf(pLease->szLost, sizeof(pLease->szLost), "%s",
                  mysql_errno(pLease->m) != 0 ? mysql_error(pLease->m) : "another run has taken it over");
      pthread_mutex_lock(&pLease->mutex);
      if (!bOk)
      {
         pLease->bLost = true;
         break;
      }
   }
   pthread_mutex_unlock(&pLease->mutex);
   return nullptr;
}

bool LeaseLost(MyConn *pc, char *pszError, size_t nErrorSize)
{
   if (pc == nullptr || pc->pLease == nullptr || !pc->pLease->bLost)
      return false;
   if (pszError != nullptr && nErrorSize > 0)
      snprintf(pszError, nErrorSize, "the run lock on the cluster was lost (%s): nothing more is changed",
               pc->pLease->szLost);
   return true;
}

/* Stops renewing the lease and gives the row up. */
void EndLease(MyConn *pc)
{
   Lease *pLease = pc->pLease;
   if (pLease == nullptr)
      return;
   pc->pLease = nullptr;
   if (pLease->bKeeper)
   {
      pthread_mutex_lock(&pLease->mutex);
      pLease->bStop = true;
      pthread_cond_signal(&pLease->wake);
      pthread_mutex_unlock(&pLease->mutex);
      pthread_join(pLease->keeper, nullptr);
      char szQuery[160];
      snprintf(szQuery, sizeof(szQuery), "DELETE FROM vldbmgr_lock WHERE lock_id=1 AND token='%s'",
               pLease->token.c_str());
      mysql_query(pLease->m, szQuery);
   }
   pthread_cond_destroy(&pLease->wake);
   if (pLease->m != nullptr)
      mysql_close(pLease->m);
   delete pLease;
}

/* A random token of 32 hexadecimal digits; empty when none can be read. */
std::string RandomToken()
{
   unsigned int nRandom[4];
   FILE *pRandom = fopen("/dev/urandom", "rbe");
   if (pRandom == nullptr)
      return "";
   bool bOk = fread(nRandom, sizeof(nRandom), 1, pRandom) == 1;
   fclose(pRandom);
   char szToken[40];
   snprintf(szToken, sizeof(szToken), "%08x%08x%08x%08x", nRandom[0], nRandom[1], nRandom[2], nRandom[3]);
   return bOk ? szToken : "";
}

/*
 * A failed statement of TakeLease.  When another run wrote the row at the
 * same moment, the cluster let that run commit first and aborted this
 * transaction (a certification conflict: a deadlock error at any of its
 * statements; or the key that run inserted): the lock is held, and the
 * next try reads by whom.  Anything else: the lock cannot be taken.
 */
int LeaseError(MYSQL *m, std::string *pText)
{
   unsigned int nError = mysql_errno(m);
   *pText = std::string("the run lock of the Galera cluster (table vldbmgr_lock) could not be taken: ") +
            mysql_error(m);
   mysql_rollback(m);
   if (nError == 1213 || nError == 1205 || nError == 1062)
   {
      pText->clear();
      return VL_LOCK_HELD;
   }
   return VL_LOCK_FAILED;
}

/* Takes the lease row (pLease->m, a session of its own); as MyLockRun. */
int TakeLease(Lease *pLease, const char *pszOwner, std::string *pText)
{
   MYSQL *m = pLease->m;
   std::vector<std::string> row;
   if (!QueryRow(m, kLeaseTableExists, &row) || row.empty() ||
       (row[0] == "0" && mysql_query(m, kLeaseTable) != 0) ||
       mysql_query(m, "SET SESSION wsrep_sync_wait=15") != 0 || mysql_query(m, "START TRANSACTION") != 0 ||
       !QueryRow(m, kLeaseRead, &row))
      return LeaseError(m, pText);
   char szHost[256] = "";
   if (gethostname(szHost, sizeof(szHost) - 1) != 0)
      szHost[0] = 0;
   if (row.size() == 5 && row[0] != pLease->token)
   {
      long nLeft = atol(row[4].c_str());
      bool bEndedHere = row[2] == szHost && !VldbmgrRuns(atol(row[3].c_str()));
      if (nLeft > 0 && !bEndedHere)
      {
         *pText = row[1] + ", on the Galera cluster; its lease ends in " + std::to_string(nLeft) +
                  " s unless renewed";
         mysql_rollback(m);
         return VL_LOCK_HELD;
      }
   }
   std::string owner(pszOwner), host(szHost);
   owner.resize(owner.size() > 200 ? 200 : owner.size());
   host.resize(host.size() > 200 ? 200 : host.size());
   std::vector<char> ownerText(owner.size() * 2 + 1), hostText(host.size() * 2 + 1);
   mysql_real_escape_string(m, ownerText.data(), owner.c_str(), owner.size());
   mysql_real_escape_string(m, hostText.data(), host.c_str(), host.size());
   std::string write = "INSERT INTO vldbmgr_lock (lock_id,token,owner,host,pid,beat,expires) VALUES (1,'" +
                       pLease->token + "','" + ownerText.data() + "','" + hostText.data() + "'," +
                       std::to_string((long)getpid()) + ",0,UNIX_TIMESTAMP()+" + std::to_string(pLease->nSeconds) +
                       ") ON DUPLICATE KEY UPDATE token=VALUES(token),owner=VALUES(owner),host=VALUES(host),"
                       "pid=VALUES(pid),beat=0,expires=VALUES(expires)";
   if (mysql_query(m, write.c_str()) != 0 || mysql_commit(m) != 0)
      return LeaseError(m, pText);
   mysql_autocommit(m, 1);
   return VL_LOCK_TAKEN;
}

/* The Galera part of MyLockRun. */
int MyClusterLock(MyConn *pc, const VlDbConnParams *pParams, const char *pszOwner, std::string *pText)
{
   std::vector<std::string> row;
   if (!QueryRow(pc->pConn, "SHOW VARIABLES LIKE 'wsrep_on'", &row) || row.size() < 2 ||
       strcasecmp(row[1].c_str(), "ON") != 0)
      return VL_LOCK_TAKEN;   // no cluster
   if (pc->pLease == nullptr)
   {
      char szError[512];
      Lease *pLease = new (std::nothrow) Lease;
      if (pLease == nullptr)
      {
         *pText = "out of memory";
         return VL_LOCK_FAILED;
      }
      pthread_condattr_t attr;
      pthread_condattr_init(&attr);
      pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
      pthread_cond_init(&pLease->wake, &attr);
      pthread_condattr_destroy(&attr);
      pLease->nSeconds = pc->nLeaseSeconds;
      pLease->token = RandomToken();
      pc->pLease = pLease;
      pLease->m = OpenSession(pParams, szError, sizeof(szError));
      if (pLease->m == nullptr || pLease->token.empty())
      {
         *pText = std::string("a second connection, for the run lock of the Galera cluster, failed: ") +
                  (pLease->m == nullptr ? szError : "no random token");
         EndLease(pc);
         return VL_LOCK_FAILED;
      }
   }
   int nResult = TakeLease(pc->pLease, pszOwner, pText);
   if (nResult == VL_LOCK_TAKEN)
   {
      if (pthread_create(&pc->pLease->keeper, nullptr, KeepLease, pc->pLease) != 0)
      {
         *pText = "the run lock of the Galera cluster cannot be kept: no thread";
         return VL_LOCK_FAILED;
      }
      pc->pLease->bKeeper = true;
      if (mysql_query(pc->pConn, "SET SESSION wsrep_sync_wait=1") != 0)
      {
         *pText = std::string("the session could not be made to wait for the cluster's writes: ") +
                  mysql_error(pc->pConn);
         return VL_LOCK_FAILED;
      }
   }
   else if (nResult == VL_LOCK_FAILED)
      EndLease(pc);
   return nResult;
}

/* MySQL and MariaDB commit the open transaction at every schema change. */
int MySchemaChangesCommit(void *)
{
   return 1;
}

int MyLockRun(void *pConn, const VlDbConnParams *pParams, const char *pszOwner, char *pszText, size_t nTextSize)
{
   MyConn *pc = static_cast<MyConn *>(pConn);
   std::string text;
   std::vector<std::string> row;
   int nResult = VL_LOCK_FAILED;
   if (pc == nullptr || pc->pConn == nullptr)
      text = "not connected";
   else if (!QueryRow(pc->pConn, kMyTryLock, &row) || row.empty() || row[0].empty())
      text = std::string("GET_LOCK failed: ") + mysql_error(pc->pConn);
   else if (row[0] != "1")
   {
      nResult = VL_LOCK_HELD;
      if (QueryRow(pc->pConn, kMyHolder, &row) && row.size() == 3)
         text = "connection " + row[0] + " of " + row[1] + " from " + row[2];
   }
   else
      nResult = MyClusterLock(pc, pParams, pszOwner, &text);
   SetError(pszText, nTextSize, text.c_str());
   if (nResult == VL_LOCK_HELD && text.empty() && nTextSize > 0)
      *pszText = 0;
   return nResult;
}

/* The messages of a schema change whose work is there already (a table,
   key or column that exists) or gone already (DROP, RENAME). */
const char *const kAlreadyThere[] = { "already exists", "Duplicate column name", "Duplicate key name", nullptr };
const char *const kAlreadyGone[] = { "Unknown table", "Can't DROP", "doesn't exist", nullptr };

int MyAlreadyDone(void *, const char *pszError)
{
   return AlreadyDoneKind(pszError, kAlreadyThere, kAlreadyGone);
}

/* "`db`.`config`" as "config". */
std::string TableName(std::string name)
{
   size_t nDot = name.rfind("`.`");
   if (nDot != std::string::npos)
      name = name.substr(nDot + 2);
   std::string plain;
   for (char ch : name)
      if (ch != '`')
         plain += ch;
   return plain;
}

/*
 * What the statement of pConn waits for, asked on the second session.  A
 * row lock names its holder (INFORMATION_SCHEMA.INNODB_LOCK_WAITS); a table
 * metadata lock does not: its holder is most likely the oldest open
 * transaction of another session, which is named as such.  The server
 * shows other sessions' transactions only to a login with the PROCESS
 * privilege; without it a row lock cannot be told from work (nothing is
 * described), and a metadata lock is described without its holder.
 */
std::string DescribeWait(MyConn *pc)
{
   MYSQL *k = pc->pCancelConn;
   std::string id = std::to_string(pc->nThreadId);
   const std::string holder = "b.trx_mysql_thread_id,COALESCE(p.USER,''),COALESCE(p.HOST,''),"
                              "DATE_FORMAT(b.trx_started,'%H:%i:%s')";
   unsigned int nError = 0;
   std::vector<std::string> row;
   if (!QueryRow(k, "SELECT " + holder + ",COALESCE(l.lock_table,'') FROM information_schema.INNODB_TRX r "
                 "JOIN information_schema.INNODB_LOCK_WAITS w ON w.requesting_trx_id=r.trx_id "
                 "JOIN information_schema.INNODB_TRX b ON b.trx_id=w.blocking_trx_id "
                 "LEFT JOIN information_schema.INNODB_LOCKS l ON l.lock_id=w.requested_lock_id "
                 "LEFT JOIN information_schema.PROCESSLIST p ON p.ID=b.trx_mysql_thread_id "
                 "WHERE r.trx_mysql_thread_id=" + id + " LIMIT 1",
                 &row))
      nError = mysql_errno(k);
   // ER_SPECIFIC_ACCESS_DENIED_ERROR: no PROCESS privilege.
   bool bBlind = nError == 1227;
   std::string what, by = "held by";
   long nLimit = pc->nRowLimit;
   if (row.size() == 5)
      what = "a row lock" + (row[4].empty() ? std::string() : " in table " + TableName(row[4]));
   else
   {
      std::vector<std::string> state;
      QueryRow(k, "SELECT COALESCE(STATE,'') FROM information_schema.PROCESSLIST WHERE ID=" + id, &state);
      if (state.size() != 1 || strncasecmp(state[0].c_str(), "Waiting for ", 12) != 0 ||
          state[0].find("lock") == std::string::npos)
         return "";
      what = "a " + state[0].substr(12);   // "table metadata lock"
      nLimit = pc->nMetadataLimit;
      by = "probably held by the oldest open transaction,";
      if (bBlind)
         row.clear();
      else
         QueryRow(k, "SELECT " + holder + " FROM information_schema.INNODB_TRX b "
                     "LEFT JOIN information_schema.PROCESSLIST p ON p.ID=b.trx_mysql_thread_id "
                     "WHERE b.trx_mysql_thread_id NOT IN (" + id + ",CONNECTION_ID()) "
                     "ORDER BY b.trx_started LIMIT 1", &row);
   }
   std::string text = what + " ";
   if (row.size() >= 4)
   {
      text += by + " session " + row[0] + " (";
      if (!row[1].empty())
         text += row[1] + ", ";
      text += (row[2].empty() ? std::string("unknown address") : row[2]) + ", in a transaction since " + row[3] + ")";
   }
   else if (bBlind)
      text += "whose holder the server names only to a login with the PROCESS privilege";
   else
      text += "whose holder the server does not name";
   if (nLimit > 0)
      text += "; the statement gives up after " + std::to_string(nLimit) + " s";
   return text;
}

int MyDescribeWait(void *pConn, char *pszText, size_t nTextSize)
{
   MyConn *pc = static_cast<MyConn *>(pConn);
   int nIdle = SIDE_IDLE;
   if (pc == nullptr || pc->pCancelConn == nullptr || !pc->nSideUse.compare_exchange_strong(nIdle, SIDE_DESCRIBING))
      return 0;
   std::string text = DescribeWait(pc);
   int nDescribing = SIDE_DESCRIBING;
   pc->nSideUse.compare_exchange_strong(nDescribing, SIDE_IDLE);
   if (text.empty())
      return 0;
   SetError(pszText, nTextSize, text.c_str());
   return 1;
}

const VlDbDriver kDriver = {
   .pszName = "mysql",
   .nApiVersion = VL_DRIVER_API_VERSION,
   .pfnConnect = MyConnect,
   .pfnDisconnect = MyDisconnect,
   .pfnQuery = MyQuery,
   .pfnSelect = MySelect,
   .pfnBegin = MyBegin,
   .pfnCommit = MyCommit,
   .pfnRollback = MyRollback,
   .pfnQuoteString = MyQuoteString,
   .pfnMaxStatementLength = MyMaxStatementLength,
   .pfnRunAhead = MyRunAhead,
   .pfnCommitAhead = MyCommitAhead,
   .pfnCancel = MyCancel,
   .nConnectLimitSeconds = 0,
   .pfnLockRun = MyLockRun,
   .pfnIsReadOnly = nullptr,
   .pfnSchemaChangesCommit = MySchemaChangesCommit,
   .pfnAlreadyDone = MyAlreadyDone,
   .pfnDescribeWait = MyDescribeWait,
};

/* The client library keeps global state from its first use on; release it
   when the library unloads this module, or it would stay behind. */
__attribute__((destructor)) void ReleaseClientLibrary(void)
{
   mysql_library_end();
}

}  // namespace

extern "C" __attribute__((visibility("default"))) const VlDbDriver *VlDbDriverEntry(void)
{
   return &kDriver;
}
