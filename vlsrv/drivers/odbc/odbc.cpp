/*
 * odbc.cpp - the ODBC driver, on unixODBC: the way to Microsoft SQL Server,
 * Oracle and any other engine that has an ODBC driver.
 *
 * Connection settings: DBServer is the data source name (a section of
 * odbc.ini), or DBDrvParams a full connection string
 * ("Driver=...;Server=...;Port=..."); both together give the DSN plus
 * extra attributes.  DBLogin, DBPassword and DBName are added as UID, PWD
 * and DATABASE unless the connection string already names them; DBLogin
 * and DBName that the configuration left out (the library's defaults) are
 * not added at all when a data source is named (DSN, FILEDSN): its own
 * settings, or its ODBC driver's defaults, apply.
 *
 * Text travels as UTF-16 through the wide-character calls and as UTF-8 on
 * our side, so no locale of the process can mangle it.
 *
 * PostgreSQL behind ODBC aborts a transaction at its first error, and the
 * tool goes on after some failures inside one (-X, tolerated failures of
 * upgrade steps, the per-row selects of "check").  So, as the native
 * driver does, every statement inside a transaction on PostgreSQL runs
 * under a savepoint of ours, rolled back to when the statement fails.  The
 * savepoint is set before the statement is sent: the statement's text
 * carries the release of its savepoint and the savepoint of the next one
 * ("<statement>\n;RELEASE SAVEPOINT vl_stmt;SAVEPOINT vl_stmt"), so one
 * round trip serves both; a statement that does not parse, and so makes
 * the whole text fail, still finds its savepoint in place.  Only the first
 * statement of a transaction sends its savepoint alone, and a failure
 * costs a second round trip (the rollback to the savepoint).  The
 * PostgreSQL ODBC driver has a statement-level rollback of its own, but it
 * sends its savepoint in the same message as the statement: a statement
 * that does not parse fails that whole message, and the ODBC driver then
 * rolls back the entire transaction and opens a new one, so that the
 * statements after it, and the COMMIT, succeed on a transaction that has
 * lost everything before the failure.  That driver is therefore connected
 * with its own rollback switched off ("Protocol=7.4-0", added last to the
 * connection string so that it wins over the data source's setting; the
 * first connection only tells which ODBC driver it is), and our
 * savepoints do the work.  Should the transaction be lost all the same
 * (the rollback to our savepoint fails), every later statement and the
 * COMMIT fail until the transaction is ended, so that nothing is
 * committed in part.
 */
#include <sql.h>
#include <sqlext.h>
#include <odbcinst.h>
#include <vldriver.h>
#include "../sqltext.h"

#include <ctype.h>
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <algorithm>
#include <new>
#include <string>
#include <vector>

namespace {

/* One connection of this driver. */
struct OdbcConn
{
   SQLHENV hEnv;
   SQLHDBC hDbc;
   bool bInTransaction;   /* autocommit is off between Begin and its end */
   bool bLost;            /* a call reported the connection as gone (SQLSTATE 08xxx) */
   bool bPostgres;        /* the engine is PostgreSQL: a savepoint around each statement */
   bool bSavepoint;       /* vl_stmt is set in the open transaction */
   bool bAborted;         /* the open transaction was lost on the server */
};

const char kSavepoint[] = "SAVEPOINT vl_stmt";
// Sent after every statement inside a transaction; the line end first ends
// a "--" comment that the statement's text may close with.
const char kNextSavepoint[] = "\n;RELEASE SAVEPOINT vl_stmt;SAVEPOINT vl_stmt";
const char kUndo[] = "ROLLBACK TO SAVEPOINT vl_stmt";
const char kAborted[] = "the server rolled back the transaction after an earlier error";
// Appended to the connection string of the PostgreSQL ODBC driver: no
// rollback of its own on errors (see above).
const char kNoDriverRollback[] = "7.4-0";
// The PostgreSQL ODBC driver's CommLog keyword: its communication log off.
const char kNoCommLog[] = "0";

typedef std::basic_string<SQLWCHAR> WString;

/* UTF-8 to UTF-16; a byte that is no valid UTF-8 is taken as Latin-1. */
WString Widen(const char *pszText)
{
   WString out;
   const unsigned char *p = reinterpret_cast<const unsigned char *>(pszText);
   while (*p != 0)
   {
      unsigned int cp = *p, nMore = 0;
      if (cp >= 0xF0 && cp <= 0xF4)
         cp &= 0x07, nMore = 3;
      else if (cp >= 0xE0 && cp <= 0xEF)
         cp &= 0x0F, nMore = 2;
      else if (cp >= 0xC2 && cp <= 0xDF)
         cp &= 0x1F, nMore = 1;
      unsigned int i = 1;
      for (; i <= nMore; i++)
      {
         if ((p[i] & 0xC0) != 0x80)
            break;
         cp = (cp << 6) | (p[i] & 0x3F);
      }
      if (nMore > 0 && i <= nMore)
      {
         cp = *p;   // broken sequence: the lead byte alone, as Latin-1
         nMore = 0;
      }
      p += nMore + 1;
      if (cp >= 0x10000)
      {
         cp -= 0x10000;
         out.push_back((SQLWCHAR)(0xD800 + (cp >> 10)));
         out.push_back((SQLWCHAR)(0xDC00 + (cp & 0x3FF)));
      }
      else
         out.push_back((SQLWCHAR)cp);
   }
   return out;
}

/* UTF-16 to UTF-8, appended to out. */
void Narrow(const SQLWCHAR *p, size_t n, std::string *pOut)
{
   for (size_t i = 0; i < n; i++)
   {
      unsigned int cp = p[i];
      if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < n && p[i + 1] >= 0xDC00 && p[i + 1] <= 0xDFFF)
      {
         cp = 0x10000 + ((cp - 0xD800) << 10) + (p[i + 1] - 0xDC00);
         i++;
      }
      else if (cp >= 0xD800 && cp <= 0xDFFF)
         cp = 0xFFFD;
      if (cp < 0x80)
         pOut->push_back((char)cp);
      else if (cp < 0x800)
      {
         pOut->push_back((char)(0xC0 | (cp >> 6)));
         pOut->push_back((char)(0x80 | (cp & 0x3F)));
      }
      else if (cp < 0x10000)
      {
         pOut->push_back((char)(0xE0 | (cp >> 12)));
         pOut->push_back((char)(0x80 | ((cp >> 6) & 0x3F)));
         pOut->push_back((char)(0x80 | (cp & 0x3F)));
      }
      else
      {
         pOut->push_back((char)(0xF0 | (cp >> 18)));
         pOut->push_back((char)(0x80 | ((cp >> 12) & 0x3F)));
         pOut->push_back((char)(0x80 | ((cp >> 6) & 0x3F)));
         pOut->push_back((char)(0x80 | (cp & 0x3F)));
      }
   }
}

void SetError(char *pszError, size_t nErrorSize, const char *pszText)
{
   if (pszError == nullptr || nErrorSize == 0)
      return;
   if (pszText == nullptr || *pszText == 0)
      pszText = "unknown ODBC error";
   CopyErrorText(pszError, nErrorSize, pszText);
}

/* The diagnostic records of a handle, joined, as the error text.  When
   pbLost is given, it is set if a record says the connection is gone. */
void SetDiagError(SQLSMALLINT nType, SQLHANDLE h, char *pszError, size_t nErrorSize, bool *pbLost = nullptr)
{
   std::string text;
   for (SQLSMALLINT i = 1; i <= 8; i++)
   {
      SQLWCHAR state[6], message[1024];
      SQLINTEGER nNative = 0;
      SQLSMALLINT nLength = 0;
      SQLRETURN rc = SQLGetDiagRecW(nType, h, i, state, &nNative, message,
                                    (SQLSMALLINT)(sizeof(message) / sizeof(message[0])), &nLength);
      if (!SQL_SUCCEEDED(rc))
         break;
      if (nLength > (SQLSMALLINT)(sizeof(message) / sizeof(message[0])) - 1)
         nLength = (SQLSMALLINT)(sizeof(message) / sizeof(message[0])) - 1;
      if (pbLost != nullptr && state[0] == '0' && state[1] == '8')
         *pbLost = true;
      std::string record;
      Narrow(message, (size_t)nLength, &record);
      // A message of several lines keeps them; drivers end some with a
      // line end, which goes.
      record.erase(std::remove(record.begin(), record.end(), '\r'), record.end());
      while (!record.empty() && (record.back() == '\n' || record.back() == ' ' || record.back() == '\t'))
         record.pop_back();
      if (!text.empty())
         text += "; ";
      text += record;
   }
   SetError(pszError, nErrorSize, text.c_str());
}

/* True when the connection string names the attribute (case-insensitive);
   its value (braces removed) into pValue when given. */
bool HasAttribute(const std::string &conn, const char *pszKey, std::string *pValue = nullptr)
{
   size_t i = 0, nKey = strlen(pszKey);
   while (i < conn.size())
   {
      while (i < conn.size() && (conn[i] == ';' || conn[i] == ' '))
         i++;
      size_t eq = conn.find('=', i);
      if (eq == std::string::npos)
         return false;
      std::string key = conn.substr(i, eq - i);
      while (!key.empty() && key.back() == ' ')
         key.pop_back();
      bool bFound = key.size() == nKey && strncasecmp(key.c_str(), pszKey, nKey) == 0;
      std::string value;
      // Pass the value; a braced value may hold ";".
      i = eq + 1;
      while (i < conn.size() && conn[i] == ' ')
         i++;
      if (i < conn.size() && conn[i] == '{')
      {
         for (i++; i < conn.size(); i++)
            if (conn[i] == '}')
            {
               if (i + 1 < conn.size() && conn[i + 1] == '}')
                  i++;
               else
               {
                  i++;
                  break;
               }
            }
            else if (bFound && pValue != nullptr)
               value += conn[i];
      }
      while (i < conn.size() && conn[i] != ';')
      {
         if (bFound && pValue != nullptr)
            value += conn[i];
         i++;
      }
      if (bFound)
      {
         if (pValue != nullptr)
         {
            while (!value.empty() && value.back() == ' ')
               value.pop_back();
            *pValue = value;
         }
         return true;
      }
   }
   return false;
}

/* Appends "key=value;" with the value braced when it needs it. */
void AddAttribute(std::string *pConn, const char *pszKey, const char *pszValue)
{
   if (!pConn->empty() && pConn->back() != ';')
      *pConn += ';';
   *pConn += pszKey;
   *pConn += '=';
   size_t n = strlen(pszValue);
   if (strpbrk(pszValue, ";{}=") != nullptr || (n > 0 && (pszValue[0] == ' ' || pszValue[n - 1] == ' ')))
   {
      *pConn += '{';
      for (const char *p = pszValue; *p != 0; p++)
      {
         *pConn += *p;
         if (*p == '}')
            *pConn += '}';
      }
      *pConn += '}';
   }
   else
      *pConn += pszValue;
   *pConn += ';';
}

void Release(OdbcConn *pc)
{
   if (pc->hDbc != SQL_NULL_HDBC)
      SQLFreeHandle(SQL_HANDLE_DBC, pc->hDbc);
   if (pc->hEnv != SQL_NULL_HENV)
      SQLFreeHandle(SQL_HANDLE_ENV, pc->hEnv);
   delete pc;
}

/* Connects with the string; the wide copy is wiped before returning. */
SQLRETURN DriverConnect(OdbcConn *pc, const std::string *pConn)
{
   WString wconn = Widen(pConn->c_str());
   SQLRETURN rc = SQLDriverConnectW(pc->hDbc, nullptr, (SQLWCHAR *)wconn.c_str(), SQL_NTS, nullptr,
                                    0, nullptr, SQL_DRIVER_NOPROMPT);
   for (SQLWCHAR &ch : wconn)
      ch = 0;
   return rc;
}

/* Text of a SQLGetInfo string item, in lower case unless bLower is false. */
std::string InfoText(OdbcConn *pc, SQLUSMALLINT nItem, bool bLower = true)
{
   SQLWCHAR wszText[128];
   SQLSMALLINT nBytes = 0;
   std::string text;
   if (SQL_SUCCEEDED(SQLGetInfoW(pc->hDbc, nItem, wszText, sizeof(wszText), &nBytes)))
   {
      size_t nChars = (size_t)nBytes / sizeof(SQLWCHAR);
      if (nChars > sizeof(wszText) / sizeof(wszText[0]) - 1)
         nChars = sizeof(wszText) / sizeof(wszText[0]) - 1;
      Narrow(wszText, nChars, &text);
   }
   for (char &ch : text)
      if (bLower)
         ch = (char)tolower((unsigned char)ch);
   return text;
}

bool DbmsNameHas(OdbcConn *pc, const char *pszWord)
{
   return InfoText(pc, SQL_DBMS_NAME).find(pszWord) != std::string::npos;
}

/* The PostgreSQL ODBC driver (its library is psqlodbcw.so or psqlodbca.so,
   psqlodbc35w.dll and the like on Windows). */
bool IsPostgresOdbcDriver(OdbcConn *pc)
{
   return InfoText(pc, SQL_DRIVER_NAME).find("psqlodbc") != std::string::npos;
}

/* The first of the keys that the data source's section of odbc.ini sets. */
std::string DsnValue(const std::string &dsn, std::initializer_list<const char *> keys)
{
   for (const char *pszKey : keys)
   {
      char szValue[256] = "";
      if (SQLGetPrivateProfileString(dsn.c_str(), pszKey, "", szValue, sizeof(szValue), "odbc.ini") > 0 &&
          szValue[0] != 0)
         return szValue;
   }
   return "";
}

/*
 * Tells the caller where a connect went: the data source (or the server
 * the driver names), and the database and login given in the string or,
 * failing that, in the data source's section of odbc.ini; once connected,
 * the database and login the ODBC driver reports.
 */
void ReportUsed(OdbcConn *pc, const std::string &conn, bool bConnected, VlDbConnUsed *pUsed)
{
   if (pUsed == nullptr)
      return;
   std::string dsn, server, name, login;
   HasAttribute(conn, "DSN", &dsn);
   if (!dsn.empty())
      server = dsn;
   else if (!HasAttribute(conn, "SERVER", &server))
      HasAttribute(conn, "SERVERNAME", &server);
   if (!HasAttribute(conn, "DATABASE", &name) && !dsn.empty())
      name = DsnValue(dsn, { "Database" });
   if (!HasAttribute(conn, "UID", &login) && !dsn.empty())
      login = DsnValue(dsn, { "UID", "Username", "User" });
   if (bConnected)
   {
      std::string reported = InfoText(pc, SQL_DATABASE_NAME, false);
      if (!reported.empty())
         name = reported;
      reported = InfoText(pc, SQL_USER_NAME, false);
      if (!reported.empty())
         login = reported;
   }
   snprintf(pUsed->szServer, sizeof(pUsed->szServer), "%s", server.c_str());
   snprintf(pUsed->szName, sizeof(pUsed->szName), "%s", name.c_str());
   snprintf(pUsed->szLogin, sizeof(pUsed->szLogin), "%s", login.c_str());
}

void *OdbcConnect(const VlDbConnParams *pParams, char *pszError, size_t nErrorSize)
{
   auto Given = [](const char *p) { return p != nullptr && *p != 0; };
   // The string will hold the password: room for everything added to it
   // is taken at once, so that no copy is left behind in a buffer that
   // grows (every value may come braced, its braces doubled).
   size_t nRoom = 64 + sizeof(kNoDriverRollback) + sizeof(kNoCommLog);
   for (const char *p : { pParams->pszParams, pParams->pszServer, pParams->pszLogin, pParams->pszPassword,
                          pParams->pszName })
      if (p != nullptr)
         nRoom += 2 * strlen(p) + 16;
   std::string conn;
   conn.reserve(nRoom);
   if (Given(pParams->pszParams))
      conn += pParams->pszParams;
   if (Given(pParams->pszServer) && !HasAttribute(conn, "DSN") && !HasAttribute(conn, "DRIVER") &&
       !HasAttribute(conn, "FILEDSN"))
   {
      std::string dsn;
      AddAttribute(&dsn, "DSN", pParams->pszServer);
      conn.insert(0, dsn);
   }
   if (conn.empty())
   {
      SetError(pszError, nErrorSize, "no data source: set DBServer to a DSN or DBDrvParams to a connection string");
      return nullptr;
   }
   // A login or database that is only the library's default yields to a
   // data source, which brings its own (or its ODBC driver's default).
   bool bDataSource = HasAttribute(conn, "DSN") || HasAttribute(conn, "FILEDSN");
   auto Use = [&](const char *pszValue, unsigned int nDefault) {
      return Given(pszValue) && ((pParams->nDefaults & nDefault) == 0 || !bDataSource);
   };
   if (Use(pParams->pszLogin, VL_CONN_DEFAULT_LOGIN) && !HasAttribute(conn, "UID"))
      AddAttribute(&conn, "UID", pParams->pszLogin);
   if (Given(pParams->pszPassword) && !HasAttribute(conn, "PWD"))
      AddAttribute(&conn, "PWD", pParams->pszPassword);
   if (Use(pParams->pszName, VL_CONN_DEFAULT_NAME) && !HasAttribute(conn, "DATABASE"))
      AddAttribute(&conn, "DATABASE", pParams->pszName);
   // The PostgreSQL ODBC driver's communication log (on in Debian's
   // odbcinst.ini) leaves a /tmp/psqlodbc_*.log behind every run: off
   // unless the string asks for it.  It must be off from the first connect,
   // before the driver is known; other drivers ignore the keyword (at most
   // a warning, SQLSTATE 01S00).
   if (!HasAttribute(conn, "CommLog") && !HasAttribute(conn, "B3"))
      AddAttribute(&conn, "CommLog", kNoCommLog);
   auto Wipe = [&conn]() {
      for (char &ch : conn)
         ch = 0;
   };

   OdbcConn *pc = new (std::nothrow) OdbcConn;
   if (pc == nullptr)
   {
      Wipe();
      SetError(pszError, nErrorSize, "out of memory");
      return nullptr;
   }
   pc->hEnv = SQL_NULL_HENV;
   pc->hDbc = SQL_NULL_HDBC;
   pc->bInTransaction = false;
   pc->bLost = false;
   pc->bPostgres = false;
   pc->bSavepoint = false;
   pc->bAborted = false;
   if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &pc->hEnv)))
   {
      SetError(pszError, nErrorSize, "cannot allocate an ODBC environment");
      pc->hEnv = SQL_NULL_HENV;
      Release(pc);
      Wipe();
      return nullptr;
   }
   SQLSetEnvAttr(pc->hEnv, SQL_ATTR_ODBC_VERSION, (SQLPOINTER)SQL_OV_ODBC3, 0);
   if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_DBC, pc->hEnv, &pc->hDbc)))
   {
      SetDiagError(SQL_HANDLE_ENV, pc->hEnv, pszError, nErrorSize);
      pc->hDbc = SQL_NULL_HDBC;
      Release(pc);
      Wipe();
      return nullptr;
   }
   SQLSetConnectAttr(pc->hDbc, SQL_ATTR_LOGIN_TIMEOUT, (SQLPOINTER)30, 0);

   // The string holds the password: every copy is wiped once used.
   SQLRETURN rc = DriverConnect(pc, &conn);
   if (SQL_SUCCEEDED(rc) && IsPostgresOdbcDriver(pc))
   {
      // Once more, with the ODBC driver's own rollback switched off.
      SQLDisconnect(pc->hDbc);
      AddAttribute(&conn, "Protocol", kNoDriverRollback);
      rc = DriverConnect(pc, &conn);
   }
   ReportUsed(pc, conn, SQL_SUCCEEDED(rc), pParams->pUsed);
   Wipe();
   if (!SQL_SUCCEEDED(rc))
   {
      SetDiagError(SQL_HANDLE_DBC, pc->hDbc, pszError, nErrorSize);
      if (pszError != nullptr && nErrorSize > 0)
         SetError(pszError, nErrorSize, MaskEchoedValues(pszError, pParams->pszParams).c_str());
      Release(pc);
      return nullptr;
   }
   pc->bPostgres = DbmsNameHas(pc, "postgres");
   return pc;
}

void OdbcDisconnect(void *pConn)
{
   OdbcConn *pc = static_cast<OdbcConn *>(pConn);
   if (pc == nullptr)
      return;
   if (pc->bInTransaction)
      SQLEndTran(SQL_HANDLE_DBC, pc->hDbc, SQL_ROLLBACK);
   SQLDisconnect(pc->hDbc);
   Release(pc);
}

/* Runs a statement on a new statement handle.  Returns the handle (the
   caller frees it) or SQL_NULL_HSTMT after filling the error buffer. */
SQLHSTMT Execute(OdbcConn *pc, const char *pszQuery, char *pszError, size_t nErrorSize)
{
   if (pc == nullptr || pszQuery == nullptr)
   {
      SetError(pszError, nErrorSize, "not connected");
      return SQL_NULL_HSTMT;
   }
   if (pszError != nullptr && nErrorSize > 0)
      *pszError = 0;
   SQLHSTMT hStmt = SQL_NULL_HSTMT;
   if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_STMT, pc->hDbc, &hStmt)))
   {
      SetDiagError(SQL_HANDLE_DBC, pc->hDbc, pszError, nErrorSize);
      return SQL_NULL_HSTMT;
   }
   WString wquery = Widen(pszQuery);
   SQLRETURN rc = SQLExecDirectW(hStmt, (SQLWCHAR *)wquery.c_str(), SQL_NTS);
   // SQL_NO_DATA: a searched UPDATE or DELETE that matched no row.
   if (!SQL_SUCCEEDED(rc) && rc != SQL_NO_DATA)
   {
      SetDiagError(SQL_HANDLE_STMT, hStmt, pszError, nErrorSize, &pc->bLost);
      SQLFreeHandle(SQL_HANDLE_STMT, hStmt);
      return SQL_NULL_HSTMT;
   }
   return hStmt;
}

int RunQuery(OdbcConn *pc, const char *pszQuery, char *pszError, size_t nErrorSize)
{
   SQLHSTMT hStmt = Execute(pc, pszQuery, pszError, nErrorSize);
   if (hStmt == SQL_NULL_HSTMT)
      return 0;
   SQLFreeHandle(SQL_HANDLE_STMT, hStmt);
   return 1;
}

int RunSelect(OdbcConn *pc, const char *pszQuery, VlResultSink *pSink, char *pszError,
              size_t nErrorSize)
{
   SQLHSTMT hStmt = Execute(pc, pszQuery, pszError, nErrorSize);
   if (hStmt == SQL_NULL_HSTMT)
      return 0;
   SQLSMALLINT nColumns = 0;
   if (!SQL_SUCCEEDED(SQLNumResultCols(hStmt, &nColumns)))
   {
      SetDiagError(SQL_HANDLE_STMT, hStmt, pszError, nErrorSize);
      SQLFreeHandle(SQL_HANDLE_STMT, hStmt);
      return 0;
   }
   pSink->pfnColumns(pSink->pContext, nColumns);
   int nResult = 1;
   // Buffers reused for every field: no allocation per field.
   std::string value;
   WString wide;
   std::vector<SQLWCHAR> chunk(4096);
   while (nColumns > 0 && nResult == 1)
   {
      SQLRETURN rc = SQLFetch(hStmt);
      if (rc == SQL_NO_DATA)
         break;
      if (!SQL_SUCCEEDED(rc))
      {
         SetDiagError(SQL_HANDLE_STMT, hStmt, pszError, nErrorSize);
         nResult = 0;
         break;
      }
      for (SQLSMALLINT c = 1; c <= nColumns && nResult == 1; c++)
      {
         // Long values come in pieces: every call gives the next one.  The
         // pieces are joined before conversion, so that a character split
         // between two of them (a surrogate pair) stays whole.
         wide.clear();
         bool bNull = false;
         for (;;)
         {
            SQLLEN nIndicator = 0;
            rc = SQLGetData(hStmt, (SQLUSMALLINT)c, SQL_C_WCHAR, chunk.data(),
                            (SQLLEN)(chunk.size() * sizeof(SQLWCHAR)), &nIndicator);
            if (rc == SQL_NO_DATA)
               break;
            if (!SQL_SUCCEEDED(rc))
            {
               SetDiagError(SQL_HANDLE_STMT, hStmt, pszError, nErrorSize);
               nResult = 0;
               break;
            }
            if (nIndicator == SQL_NULL_DATA)
            {
               bNull = true;
               break;
            }
            size_t nChars = chunk.size() - 1;   // a full piece, less its NUL
            if (nIndicator != SQL_NO_TOTAL && (size_t)nIndicator / sizeof(SQLWCHAR) < nChars)
               nChars = (size_t)nIndicator / sizeof(SQLWCHAR);
            wide.append(chunk.data(), nChars);
            if (rc == SQL_SUCCESS)
               break;
         }
         value.clear();
         Narrow(wide.data(), wide.size(), &value);
         if (nResult == 1 && !pSink->pfnField(pSink->pContext, bNull ? nullptr : value.data(),
                                             bNull ? 0 : value.size(), bNull ? 1 : 0))
         {
            SetError(pszError, nErrorSize, "out of memory");
            nResult = 0;
         }
      }
   }
   SQLFreeHandle(SQL_HANDLE_STMT, hStmt);
   return nResult;
}

/*
 * Runs a statement (with a sink: a select) as the contract wants it inside
 * a transaction: on PostgreSQL under the savepoint, rolled back to when the
 * statement fails.  A transaction that is lost takes no more statements.
 */
int Run(void *pConn, const char *pszQuery, VlResultSink *pSink, char *pszError, size_t nErrorSize)
{
   OdbcConn *pc = static_cast<OdbcConn *>(pConn);
   if (pc == nullptr || pszQuery == nullptr)
   {
      SetError(pszError, nErrorSize, "not connected");
      return 0;
   }
   if (pc->bInTransaction && pc->bAborted)
   {
      SetError(pszError, nErrorSize, kAborted);
      return 0;
   }
   bool bGuard = pc->bInTransaction && pc->bPostgres;
   if (bGuard && IsPgTransactionControl(pszQuery))
   {
      // Whatever it does to the transaction, our savepoint is set anew
      // before the next statement needs one.
      bGuard = false;
      pc->bSavepoint = false;
   }
   std::string text;
   if (bGuard)
   {
      if (!pc->bSavepoint && !RunQuery(pc, kSavepoint, pszError, nErrorSize))
      {
         // Without its savepoint the transaction cannot survive a failure;
         // a savepoint that fails means it is aborted already.
         pc->bAborted = true;
         return 0;
      }
      pc->bSavepoint = true;
      size_t nLength = strlen(pszQuery);
      text.reserve(nLength + sizeof(kNextSavepoint));
      text.append(pszQuery, nLength);
      text += kNextSavepoint;
      pszQuery = text.c_str();
   }
   int nResult = pSink != nullptr ? RunSelect(pc, pszQuery, pSink, pszError, nErrorSize)
                                  : RunQuery(pc, pszQuery, pszError, nErrorSize);
   if (nResult == 0 && bGuard)
   {
      // Back to the state before the statement; the savepoint stays for the
      // next one.  When that fails, the transaction is gone (the ODBC
      // driver or the server rolled it back, or the connection broke): the
      // statement's own error is what is reported now, and everything
      // after it fails until the transaction is ended.
      char szIgnored[8];
      if (!RunQuery(pc, kUndo, szIgnored, sizeof(szIgnored)))
         pc->bAborted = true;
   }
   return nResult;
}

int OdbcQuery(void *pConn, const char *pszQuery, char *pszError, size_t nErrorSize)
{
   return Run(pConn, pszQuery, nullptr, pszError, nErrorSize);
}

int OdbcSelect(void *pConn, const char *pszQuery, VlResultSink *pSink, char *pszError,
               size_t nErrorSize)
{
   return Run(pConn, pszQuery, pSink, pszError, nErrorSize);
}

int SetAutocommit(OdbcConn *pc, bool bOn, char *pszError, size_t nErrorSize)
{
   SQLRETURN rc = SQLSetConnectAttr(pc->hDbc, SQL_ATTR_AUTOCOMMIT,
                                    (SQLPOINTER)(bOn ? SQL_AUTOCOMMIT_ON : SQL_AUTOCOMMIT_OFF), 0);
   if (!SQL_SUCCEEDED(rc))
   {
      SetDiagError(SQL_HANDLE_DBC, pc->hDbc, pszError, nErrorSize);
      return 0;
   }
   return 1;
}

int OdbcBegin(void *pConn, char *pszError, size_t nErrorSize)
{
   OdbcConn *pc = static_cast<OdbcConn *>(pConn);
   if (pc == nullptr)
   {
      SetError(pszError, nErrorSize, "not connected");
      return 0;
   }
   if (!SetAutocommit(pc, false, pszError, nErrorSize))
      return 0;
   pc->bInTransaction = true;
   pc->bSavepoint = false;
   pc->bAborted = false;
   return 1;
}

int EndTransaction(void *pConn, SQLSMALLINT nHow, char *pszError, size_t nErrorSize)
{
   OdbcConn *pc = static_cast<OdbcConn *>(pConn);
   if (pc == nullptr)
   {
      SetError(pszError, nErrorSize, "not connected");
      return 0;
   }
   // Some drivers forget the transaction when the connection breaks and
   // then "commit" nothing with success; a lost connection commits nothing.
   SQLUINTEGER nDead = SQL_CD_FALSE;
   if (nHow == SQL_COMMIT &&
       (pc->bLost || (SQL_SUCCEEDED(SQLGetConnectAttr(pc->hDbc, SQL_ATTR_CONNECTION_DEAD, &nDead, 0, nullptr)) &&
                      nDead == SQL_CD_TRUE)))
   {
      SetError(pszError, nErrorSize, "the connection to the database was lost; nothing was committed");
      pc->bInTransaction = false;
      return 0;
   }
   int nResult = 1;
   if (nHow == SQL_COMMIT && pc->bInTransaction && pc->bAborted)
   {
      // Whatever the server still holds is no part of what was asked for.
      SetError(pszError, nErrorSize, kAborted);
      nResult = 0;
      nHow = SQL_ROLLBACK;
   }
   if (!SQL_SUCCEEDED(SQLEndTran(SQL_HANDLE_DBC, pc->hDbc, nHow)) && nResult == 1)
   {
      bool bLostNow = false;
      SetDiagError(SQL_HANDLE_DBC, pc->hDbc, pszError, nErrorSize, &bLostNow);
      // The COMMIT went out and the connection broke before its answer:
      // the server may have committed.
      nResult = nHow == SQL_COMMIT && bLostNow ? VL_COMMIT_UNKNOWN : 0;
      pc->bLost = pc->bLost || bLostNow;
   }
   pc->bInTransaction = false;
   pc->bSavepoint = false;
   pc->bAborted = false;
   char szIgnored[8];
   bool bReport = nResult == 1;
   if (!SetAutocommit(pc, true, bReport ? pszError : szIgnored, bReport ? nErrorSize : sizeof(szIgnored)) && bReport)
      nResult = 0;
   return nResult;
}

int OdbcCommit(void *pConn, char *pszError, size_t nErrorSize)
{
   return EndTransaction(pConn, SQL_COMMIT, pszError, nErrorSize);
}

int OdbcRollback(void *pConn, char *pszError, size_t nErrorSize)
{
   return EndTransaction(pConn, SQL_ROLLBACK, pszError, nErrorSize);
}

/* Keeps the first field of a select's first row. */
struct FirstField
{
   std::string text;
   bool bHave = false;
};

void FirstFieldColumns(void *, int)
{
}

int FirstFieldValue(void *pContext, const char *pData, size_t nLength, int bIsNull)
{
   FirstField *pField = static_cast<FirstField *>(pContext);
   if (!pField->bHave)
   {
      pField->bHave = true;
      if (!bIsNull && pData != nullptr)
         pField->text.assign(pData, nLength);
   }
   return 1;
}

/*
 * A value as one string literal.  The ODBC literal doubles its quotes and
 * knows no other escape, but the text reaches the engine as it stands, and
 * two engines read backslashes inside a literal: PostgreSQL (with
 * standard_conforming_strings off) and MySQL (unless the session's sql_mode
 * has NO_BACKSLASH_ESCAPES).  A value with a backslash is therefore written
 * for the engine behind the data source: on PostgreSQL as E'...' with the
 * backslashes doubled, which means the same under either setting; on MySQL
 * with the backslashes doubled unless its mode says they are plain.
 */
char *OdbcQuoteString(void *pConn, const char *pszValue, char *pszError, size_t nErrorSize)
{
   OdbcConn *pc = static_cast<OdbcConn *>(pConn);
   if (pc == nullptr || pszValue == nullptr)
   {
      SetError(pszError, nErrorSize, "not connected");
      return nullptr;
   }
   bool bPrefix = false, bDoubleBackslashes = false;
   if (strchr(pszValue, '\\') != nullptr)
   {
      std::string dbms = InfoText(pc, SQL_DBMS_NAME);
      if (dbms.find("postgres") != std::string::npos)
      {
         bPrefix = true;
         bDoubleBackslashes = true;
      }
      else if (dbms.find("mysql") != std::string::npos || dbms.find("mariadb") != std::string::npos)
      {
         FirstField mode;
         VlResultSink sink = { &mode, FirstFieldColumns, FirstFieldValue };
         if (!RunSelect(pc, "SELECT @@SESSION.sql_mode", &sink, pszError, nErrorSize))
            return nullptr;
         bDoubleBackslashes = mode.text.find("NO_BACKSLASH_ESCAPES") == std::string::npos;
      }
   }
   std::string literal = bPrefix ? "E'" : "'";
   for (const char *p = pszValue; *p != 0; p++)
   {
      if (*p == '\'' || (*p == '\\' && bDoubleBackslashes))
         literal += *p;
      literal += *p;
   }
   literal += '\'';
   char *pszLiteral = strdup(literal.c_str());
   if (pszLiteral == nullptr)
      SetError(pszError, nErrorSize, "out of memory");
   return pszLiteral;
}

/* The data source's own limit when it names one; in any case the length of
   a statement is an SQLINTEGER.  On PostgreSQL the savepoint commands added
   to a statement inside a transaction are deducted. */
size_t OdbcMaxStatementLength(void *pConn)
{
   OdbcConn *pc = static_cast<OdbcConn *>(pConn);
   size_t nLimit = 0x7FFFFFFE;
   SQLUINTEGER nMax = 0;
   if (pc != nullptr && SQL_SUCCEEDED(SQLGetInfo(pc->hDbc, SQL_MAX_STATEMENT_LEN, &nMax, sizeof(nMax), nullptr)) &&
       nMax > 0 && nMax < nLimit)
      nLimit = nMax;
   if (pc != nullptr && pc->bPostgres)
      nLimit = nLimit > sizeof(kNextSavepoint) ? nLimit - sizeof(kNextSavepoint) : 1;
   return nLimit;
}

/* The first field of a query's first row ("" for none or NULL); false when
   the query fails, with the reason. */
bool FirstValue(OdbcConn *pc, const char *pszQuery, std::string *pValue, char *pszError, size_t nErrorSize)
{
   FirstField field;
   VlResultSink sink = { &field, FirstFieldColumns, FirstFieldValue };
   if (!RunSelect(pc, pszQuery, &sink, pszError, nErrorSize))
      return false;
   *pValue = field.text;
   return true;
}

/*
 * The run lock, for the engine behind the data source: a PostgreSQL session
 * advisory lock ("VLDB", 1, with the session's application name set to the
 * owner), or MySQL's GET_LOCK of a name made from the database's name.  Both
 * die with the session.  Neither known: VL_LOCK_NONE.
 */
int OdbcLockRun(void *pConn, const VlDbConnParams *, const char *pszOwner, char *pszText, size_t nTextSize)
{
   OdbcConn *pc = static_cast<OdbcConn *>(pConn);
   std::string value;
   char szError[512];
   std::string setName = "SELECT set_config('application_name','" + PlainText(pszOwner) + "',false)";
   if (FirstValue(pc, setName.c_str(), &value, szError, sizeof(szError)) &&
       FirstValue(pc, "SELECT CASE WHEN pg_try_advisory_lock(1447838786,1) THEN 1 ELSE 0 END", &value, szError,
                  sizeof(szError)))
   {
      if (value == "1")
         return VL_LOCK_TAKEN;
      if (!FirstValue(pc,
                      "SELECT a.application_name||', server process '||a.pid||COALESCE(' for '||a.client_addr,'') "
                      "FROM pg_locks l JOIN pg_stat_activity a ON a.pid=l.pid WHERE l.locktype='advisory' AND "
                      "l.granted AND l.classid=1447838786 AND l.objid=1 AND l.objsubid=2 AND "
                      "l.database=(SELECT oid FROM pg_database WHERE datname=current_database())",
                      &value, szError, sizeof(szError)))
         value.clear();
      SetError(pszText, nTextSize, value.c_str());
      if (value.empty() && nTextSize > 0)
         *pszText = 0;
      return VL_LOCK_HELD;
   }
   const char *pszName = "CONCAT('vldbmgr.',LEFT(MD5(DATABASE()),32))";
   std::string take = std::string("SELECT GET_LOCK(") + pszName + ",0)";
   if (!FirstValue(pc, take.c_str(), &value, szError, sizeof(szError)) || value.empty())
   {
      SetError(pszText, nTextSize, "the engine knows neither a PostgreSQL advisory lock nor GET_LOCK");
      return VL_LOCK_NONE;
   }
   if (value == "1")
      return VL_LOCK_TAKEN;
   std::string holder = std::string("SELECT CONCAT('connection ',ID,' of ',USER,' from ',HOST) FROM "
                                    "information_schema.PROCESSLIST WHERE ID=IS_USED_LOCK(") + pszName + ")";
   if (!FirstValue(pc, holder.c_str(), &value, szError, sizeof(szError)))
      value.clear();
   SetError(pszText, nTextSize, value.c_str());
   if (value.empty() && nTextSize > 0)
      *pszText = 0;
   return VL_LOCK_HELD;
}

/* A PostgreSQL hot standby behind the data source; another engine fails the select. */
int OdbcIsReadOnly(void *pConn)
{
   std::string value;
   char szError[256];
   return FirstValue(static_cast<OdbcConn *>(pConn), "SELECT CASE WHEN pg_is_in_recovery() THEN 1 ELSE 0 END",
                     &value, szError, sizeof(szError)) && value == "1";
}

/* MySQL, MariaDB and Oracle commit the open transaction at a schema change. */
int OdbcSchemaChangesCommit(void *pConn)
{
   OdbcConn *pc = static_cast<OdbcConn *>(pConn);
   return DbmsNameHas(pc, "mysql") || DbmsNameHas(pc, "mariadb") || DbmsNameHas(pc, "oracle");
}

/*
 * The messages of a schema change whose work is there already or gone, for
 * the engine behind the data source: its own texts (MySQL and MariaDB,
 * PostgreSQL, Oracle's error numbers, Microsoft SQL Server).
 */
const char *const kAlreadyThere[] = { "already exists", "Duplicate column name", "Duplicate key name",
                                      "ORA-00955", "ORA-01430", "ORA-01408",
                                      "There is already an object named",
                                      "Column names in each table must be unique", nullptr };
const char *const kAlreadyGone[] = { "Unknown table", "Can't DROP", "doesn't exist", "does not exist",
                                     "ORA-00942", "ORA-01418", nullptr };

int OdbcAlreadyDone(void *, const char *pszError)
{
   return AlreadyDoneKind(pszError, kAlreadyThere, kAlreadyGone);
}

const VlDbDriver kDriver = {
   .pszName = "odbc",
   .nApiVersion = VL_DRIVER_API_VERSION,
   .pfnConnect = OdbcConnect,
   .pfnDisconnect = OdbcDisconnect,
   .pfnQuery = OdbcQuery,
   .pfnSelect = OdbcSelect,
   .pfnBegin = OdbcBegin,
   .pfnCommit = OdbcCommit,
   .pfnRollback = OdbcRollback,
   .pfnQuoteString = OdbcQuoteString,
   .pfnMaxStatementLength = OdbcMaxStatementLength,
   .pfnRunAhead = nullptr,   // the engine behind ODBC is not known well enough to send ahead
   .pfnCommitAhead = nullptr,
   .pfnCancel = nullptr,     // SQLCancel is not safe in a signal handler
   .nConnectLimitSeconds = 40,   // ODBC drivers may ignore the login timeout
   .pfnLockRun = OdbcLockRun,
   .pfnIsReadOnly = OdbcIsReadOnly,
   .pfnSchemaChangesCommit = OdbcSchemaChangesCommit,
   .pfnAlreadyDone = OdbcAlreadyDone,
   .pfnDescribeWait = nullptr,
};

/* The driver manager keeps caches and loaded ODBC drivers in globals that
   it never releases; unloading it with this module would leave them behind
   (or run its code after it is gone).  So it stays for the life of the
   process, whatever happens to this module. */
__attribute__((constructor)) void PinDriverManager(void)
{
   Dl_info info;
   if (dladdr(reinterpret_cast<void *>(&SQLAllocHandle), &info) != 0 && info.dli_fname != nullptr)
      dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
}

}  // namespace

extern "C" __attribute__((visibility("default"))) const VlDbDriver *VlDbDriverEntry(void)
{
   return &kDriver;
}
