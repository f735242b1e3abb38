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
 *   charset=NAME       connection character set, utf8mb4 by default
 *   connect_timeout=S  seconds to wait for the server, 30 by default
 *   ssl=1              require TLS; ssl_ca, ssl_cert, ssl_key name files,
 *                      ssl_verify=1 checks the server's certificate
 *   init_command=SQL   a statement run right after connecting (without
 *                      ";" or blanks, e.g. "SET sql_mode=ANSI_QUOTES")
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
#include <vlsrv.h>

#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <string>
#include <vector>

namespace {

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
};

/* The caller's bookkeeping: no change that a rollback must account for. */
bool IsBookkeeping(const char *pszQuery)
{
   return strncmp(pszQuery, DB_BOOKKEEPING_MARK, strlen(DB_BOOKKEEPING_MARK)) == 0;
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

/* Parses DBDrvParams into connection options.  Returns false with the
   message when a word is not understood. */
bool ApplyParams(MYSQL *m, const char *pszParams, unsigned int *pnPort, std::string *pSocket,
                 std::string *pCharset, std::string *pError)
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
         *pCharset = value;
      else if (key == "connect_timeout" && bNumber)
      {
         unsigned int n = (unsigned int)strtoul(value.c_str(), nullptr, 10);
         mysql_optionsv(m, MYSQL_OPT_CONNECT_TIMEOUT, &n);
      }
      else if (key == "ssl" || key == "tls")
      {
         my_bool b = value == "1" || strcasecmp(value.c_str(), "yes") == 0 ||
                     strcasecmp(value.c_str(), "true") == 0;
         mysql_optionsv(m, MYSQL_OPT_SSL_ENFORCE, &b);
      }
      else if (key == "ssl_verify")
      {
         my_bool b = value == "1";
         mysql_optionsv(m, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &b);
      }
      else if (key == "ssl_ca")
         mysql_optionsv(m, MYSQL_OPT_SSL_CA, value.c_str());
      else if (key == "ssl_cert")
         mysql_optionsv(m, MYSQL_OPT_SSL_CERT, value.c_str());
      else if (key == "ssl_key")
         mysql_optionsv(m, MYSQL_OPT_SSL_KEY, value.c_str());
      else if (key == "init_command")
         mysql_optionsv(m, MYSQL_INIT_COMMAND, value.c_str());
      else
      {
         *pError = "invalid DBDrvParams entry \"" + word + "\"";
         return false;
      }
   }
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

void *MyConnect(const VlDbConnParams *pParams, char *pszError, size_t nErrorSize)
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
   std::string socket, charset = "utf8mb4", error;
   if (!ApplyParams(m, pParams->pszParams, &nPort, &socket, &charset, &error))
   {
      SetError(pszError, nErrorSize, error.c_str());
      mysql_close(m);
      return nullptr;
   }
   mysql_optionsv(m, MYSQL_SET_CHARSET_NAME, charset.c_str());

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
   // The server's schema declares its long texts "text not null" without a
   // default, and its statements leave such columns out (the placeholder
   // properties row of check) or tighten columns that hold NULLs (the
   // upgrade from 78).  A strict session refuses both; the schema was made
   // for the permissive one, which stores the empty text instead.  Only the
   // two strict flags are taken out of the session's mode.
   if (mysql_query(m, "SET SESSION sql_mode=TRIM(BOTH ',' FROM REPLACE(REPLACE(CONCAT(',',@@SESSION.sql_mode,','),"
                      "',STRICT_TRANS_TABLES,',','),',STRICT_ALL_TABLES,',','))") != 0)
   {
      SetError(pszError, nErrorSize, mysql_error(m));
      mysql_close(m);
      return nullptr;
   }
   // The client library keeps the password for a reconnect or a change of
   // user, neither of which this driver asks for: wipe its copy.
   if (m->passwd != nullptr)
      explicit_bzero(m->passwd, strlen(m->passwd));
   MyConn *pc = new MyConn;
   pc->pConn = m;
   pc->bInTransaction = false;
   pc->bImplicitCommit = false;
   pc->bDirty = false;
   pc->nMaxStatement = ReadMaxStatementLength(m);
   pc->bMultiStatements = false;
   pc->bAutocommitOff = false;
   return pc;
}

void MyDisconnect(void *pConn)
{
   MyConn *pc = static_cast<MyConn *>(pConn);
   if (pc == nullptr)
      return;
   // The server rolls back what is open when the session ends.
   mysql_close(pc->pConn);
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
 * Ready for a statement of its own.  A text that could stand for several
 * statements, or a CALL, runs with the multi-statement mode off; any other
 * text runs as one statement either way, so the mode stays as it is and a
 * statement between two batches costs no switch.
 */
bool ReadySingle(MyConn *pc, const char *pszQuery, char *pszError, size_t nErrorSize)
{
   return Ready(pc, pszQuery, pszError, nErrorSize) && RestoreAutocommit(pc, pszError, nErrorSize) &&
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
      // The server commits before it runs such a statement, so even a
      // failed one (short of a syntax error) has committed the changes
      // before it; when there were none, nothing is lost.
      if (pc->bInTransaction && CommitsImplicitly(pszQuery))
      {
         if (pc->bDirty)
            pc->bImplicitCommit = true;
         pc->bDirty = false;
      }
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
   bool bFetchFailed = mysql_errno(pc->pConn) != 0;
   if (bFetchFailed)
      SetEngineError(pc, pszError, nErrorSize);
   mysql_free_result(pResult);
   if (!bFetchFailed && !DrainResults(pc))
   {
      SetEngineError(pc, pszError, nErrorSize);
      return 0;
   }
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

/* Notes a failed statement of a batch as MyQuery does. */
void NoteFailure(MyConn *pc, const char *pszQuery)
{
   if (pc->bInTransaction && CommitsImplicitly(pszQuery))
   {
      if (pc->bDirty)
         pc->bImplicitCommit = true;
      pc->bDirty = false;
   }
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
            NoteFailure(pc, ppszQueries[nDone]);
         bFailed = true;
         break;
      }
      if (nDone >= nCount)
         break;   // more results than statements: only a CALL gives them, and none is here
      if (!TakeResult(pc, ppszQueries[nDone], ppSinks[nDone], pszError, nErrorSize))
      {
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
      if (!Ready(pc, "", pszError, nErrorSize))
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
   return 1;
}

/* After the transaction's end: no transaction, nothing pending. */
void ForgetTransaction(MyConn *pc)
{
   pc->bInTransaction = false;
   pc->bImplicitCommit = false;
   pc->bDirty = false;
}

/* Ends the transaction with COMMIT or ROLLBACK; autocommit comes back on
   before the next statement outside a transaction (RestoreAutocommit). */
int EndTransaction(MyConn *pc, bool bCommit, char *pszError, size_t nErrorSize)
{
   if (!Ready(pc, "", pszError, nErrorSize))
      return 0;
   bool bOk = (bCommit ? mysql_commit(pc->pConn) : mysql_rollback(pc->pConn)) == 0;
   if (!bOk)
      SetEngineError(pc, pszError, nErrorSize);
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
   if (!Ready(pc, "", pszError, nErrorSize))
      return 0;
   std::vector<const char *> texts(ppszQueries, ppszQueries + nCount);
   texts.push_back("COMMIT");
   bool bParse = false;
   size_t nDone = RunBatch(pc, texts.data(), noSinks.data(), texts.size(), pszError, nErrorSize, &bParse);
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
