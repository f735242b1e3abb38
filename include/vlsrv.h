/*
 * vlsrv.h - interface of the server's database access library as the
 * database manager uses it.
 *
 * One connection at a time is made from the six exported globals below,
 * which the configuration loader fills.  The library loads one driver (see
 * DBInit), through which every statement reaches the database.  Rows and
 * columns count from 0.  Every operation is safe to call with a null handle
 * or result: it then fails (or does nothing) instead of crashing.
 */
#ifndef VLSRV_H
#define VLSRV_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Opaque connection handle; one lives from DBConnect to DBDisconnect. */
typedef struct db_handle_struct *db_handle_t;

/* Opaque, fully materialised result of a select; release with DBFreeResult. */
typedef struct db_result_struct *db_result_t;

/* Sizes of the exported connection settings, in bytes, NUL included. */
#define DB_DRIVER_SIZE     260
#define DB_DRVPARAMS_SIZE  260
#define DB_SERVER_SIZE     260
#define DB_LOGIN_SIZE      64
#define DB_PASSWORD_SIZE   64
#define DB_NAME_SIZE       256

/* Size of the error-text buffer that DBQueryEx fills. */
#define DBDRV_MAX_ERROR_TEXT 1024

/* Connection settings, filled by the configuration loader before DBInit. */
extern char g_szDbDriver[DB_DRIVER_SIZE];        /* driver name, "sqlite" by default */
extern char g_szDbDrvParams[DB_DRVPARAMS_SIZE];  /* driver-specific parameters */
extern char g_szDbServer[DB_SERVER_SIZE];        /* server host, socket directory or DSN */
extern char g_szDbLogin[DB_LOGIN_SIZE];          /* login name */
extern char g_szDbPassword[DB_PASSWORD_SIZE];    /* password; never printed, wiped by the tool once connected */
extern char g_szDbName[DB_NAME_SIZE];            /* database name, or the SQLite file path */

/*
 * Which of g_szDbServer, g_szDbName and g_szDbLogin hold the library's
 * defaults ("localhost", "velmor.db", "velmor") because the configuration
 * file left their keys out: DB_DEFAULT_SERVER, DB_DEFAULT_NAME and
 * DB_DEFAULT_LOGIN, set by the tool after loading the file; 0 (every value
 * configured) unless it does.  A default yields to DBDrvParams: to the same
 * keyword there, and to a libpq service or an ODBC data source named there,
 * which then supplies the value (or the client library its own default).
 * DBConnect replaces such a default with what the connection used (or
 * tried) where the driver can tell, so that the globals name the database
 * actually reached.
 */
#define DB_DEFAULT_SERVER 1
#define DB_DEFAULT_NAME   2
#define DB_DEFAULT_LOGIN  4
extern unsigned int g_nDbDefaults;

/* Callback of DBInit for library events; the tool passes NULL. */
typedef void (*DB_EVENT_HANDLER)(uint32_t dwCode, const char *pszText);

/*
 * DBInit - load the driver named in g_szDbDriver.
 * The name may carry a directory and a ".ddr" suffix: "/usr/lib/velmor/
 * sqlite.ddr" means "sqlite".  An empty name means "sqlite".  The three
 * integers are reserved and must be 0; pfnEventHandler may be NULL.
 * Returns non-zero on success, 0 when the driver is unknown or cannot be
 * loaded (a line on standard error then says why).
 */
int DBInit(int nReserved1, int nReserved2, int nReserved3, DB_EVENT_HANDLER pfnEventHandler);

/*
 * DBConnectEx - connect with the settings of the globals.  Returns the
 * handle, or NULL on failure with the reason, NUL-ended, in pszErrorText
 * (DBDRV_MAX_ERROR_TEXT bytes; NULL: not wanted): the engine's own, never
 * the password; "connection failed" when it gave none.  Prints nothing.
 * DBConnect - the same without the reason.
 */
db_handle_t DBConnectEx(char *pszErrorText);
db_handle_t DBConnect(void);

/* DBDisconnect - close the connection; an open transaction is rolled back. */
void DBDisconnect(db_handle_t hConn);

/* DBUnloadDriver - release the driver; the last call of a run. */
void DBUnloadDriver(void);

/* DBSelect - run a query and fetch its whole result; NULL on failure. */
db_result_t DBSelect(db_handle_t hConn, const char *pszQuery);

/*
 * DBSelectEx - DBSelect that tells why it failed: the engine's message,
 * NUL-ended, in pszErrorText, which must hold DBDRV_MAX_ERROR_TEXT bytes.
 */
db_result_t DBSelectEx(db_handle_t hConn, const char *pszQuery, char *pszErrorText);

/*
 * DBMaxStatementLength - the longest statement, in bytes, that the engine
 * takes on this connection (SQLite's SQL length limit, MySQL's
 * max_allowed_packet, the message limit of PostgreSQL); 0 when no limit is
 * known.  DBQuery, DBQueryEx, DBSelect and DBSelectEx refuse a longer
 * statement without sending it, with the error text "statement is too long:
 * <length> characters, the database takes at most <limit>".
 */
size_t DBMaxStatementLength(db_handle_t hConn);

/*
 * A statement that begins with this comment is the caller's bookkeeping
 * (such as a record of its progress), not a change of the data: a driver
 * that reports changes that a rollback could not undo (MySQL's implicit
 * commits) does not count it.  The same text as the driver contract's
 * VL_BOOKKEEPING_MARK (vldriver.h), which the library checks.
 */
#define DB_BOOKKEEPING_MARK "/*bookkeeping*/ "

/*
 * DBQuoteString - pszValue as one complete string literal for this
 * connection, the quotes included, quoted by the engine's own client
 * library for the session's character set and escaping mode, so that the
 * literal stands for exactly the bytes of the value: on PostgreSQL with
 * PQescapeStringConn (E'...' when standard_conforming_strings is off and
 * the value holds a backslash), on MySQL with mysql_real_escape_string, on
 * SQLite by doubling quotes, through ODBC by the rules of the engine behind
 * it.  Allocated with malloc; the caller releases it with free.  NULL when
 * the value cannot be quoted (not valid in the connection's character set)
 * or memory runs out.
 */
char *DBQuoteString(db_handle_t hConn, const char *pszValue);

/* DBQuery - run one statement; non-zero on success. */
int DBQuery(db_handle_t hConn, const char *pszQuery);

/*
 * DBQueryEx - run one statement; non-zero on success.  On failure the
 * engine's message, NUL-ended, is left in pszErrorText, which must hold
 * DBDRV_MAX_ERROR_TEXT bytes.
 */
int DBQueryEx(db_handle_t hConn, const char *pszQuery, char *pszErrorText);

/*
 * Statements sent ahead.  Inside an open transaction a driver may send
 * several statements before it reads the first answer (PostgreSQL's
 * pipeline mode, MySQL's multi-statement batches), which saves a round
 * trip per statement at network distance.  What the database sees stays
 * that of running them one by one: in order, each only after the one
 * before it succeeded.
 */

/*
 * DBQueryAhead - run nCount statements that return no rows, in order, as
 * DBQueryEx would one by one, until the first failure.  Returns the number
 * that succeeded: when it is less than nCount, the statement at that index
 * failed, its message is in pszErrorText (DBDRV_MAX_ERROR_TEXT bytes), the
 * transaction is as it was before that statement, and the statements after
 * it were not run.
 */
int DBQueryAhead(db_handle_t hConn, const char *const *ppszQueries, int nCount, char *pszErrorText);

/*
 * DBQueryAheadCommit - DBQueryAhead, then, when every statement succeeded,
 * DBCommitEx: where the driver can, the last statements and the COMMIT go
 * in one round trip.  Returns how many statements succeeded, as
 * DBQueryAhead.  *pnCommitOutcome is the COMMIT's outcome as DBCommitEx
 * gives it (DB_COMMIT_DONE, DB_COMMIT_FAILED or DB_COMMIT_UNKNOWN, the
 * reason of the last two in pszErrorText), and the transaction is over;
 * or DB_COMMIT_NOT_SENT when fewer than nCount succeeded, and the
 * transaction is still open.  When the connection broke with the COMMIT
 * on its way, nCount is returned with DB_COMMIT_UNKNOWN: the statements
 * that got no answer, and the COMMIT, may have run.
 */
int DBQueryAheadCommit(db_handle_t hConn, const char *const *ppszQueries, int nCount, char *pszErrorText,
                       int *pnCommitOutcome);

/*
 * DBSelectAhead - send nCount selects ahead and keep their results for the
 * DBSelect and DBSelectEx calls that follow with the same texts, in the
 * same order.  A kept result is the one the select would give at the time
 * of the call: any other statement, transaction control or DBQueryAhead
 * throws away what is kept, and so does a select asked out of order for
 * the ones before it.  The selects are sent when the first is asked for,
 * or behind the statements of a DBQueryAhead that comes before that (in
 * its round trip; they then see what those statements did, as they would when
 * asked for after it).  A select that failed when sent ahead is not kept:
 * asked for, it runs again.  Does nothing where statements cannot be sent
 * ahead (outside a transaction, a driver without the means).
 */
void DBSelectAhead(db_handle_t hConn, const char *const *ppszQueries, int nCount);

/*
 * DBCanSendAhead - non-zero when DBQueryAhead and DBSelectAhead save round
 * trips on this connection now: the driver sends statements ahead and a
 * transaction is open.
 */
int DBCanSendAhead(db_handle_t hConn);

/* DBGetNumRows - number of rows of a result (0 for NULL). */
int DBGetNumRows(db_result_t hResult);

/*
 * DBGetField - copy a field's text into pszBuffer: at most nBufSize - 1
 * bytes, always NUL-ended, and a longer text is cut before a UTF-8
 * character that would not fit whole (see Utf8CutLength).  A NULL field,
 * or a row or column out of range, reads as the empty text.  Returns
 * pszBuffer.
 */
char *DBGetField(db_result_t hResult, int iRow, int iColumn, char *pszBuffer, int nBufSize);

/*
 * Utf8CutLength - how many bytes of pszText to keep when at most nMax fit:
 * the whole text when it is shorter, else nMax less the bytes of a valid
 * UTF-8 character that the cut would split.  Bytes that are no valid UTF-8
 * are counted as they stand, so a stored text is never changed beyond the
 * cut.
 */
size_t Utf8CutLength(const char *pszText, size_t nMax);

/*
 * DBGetFieldLong, DBGetFieldULong - the field as a 32-bit number, converted
 * as strtol and strtoul with base 10 convert and then cut to 32 bits (so the
 * unsigned reading of "-2147483648" is 2147483648).  NULL or absent reads 0.
 */
int32_t DBGetFieldLong(db_result_t hResult, int iRow, int iColumn);
uint32_t DBGetFieldULong(db_result_t hResult, int iRow, int iColumn);

/* DBGetFieldIPAddr - a dotted IPv4 text as a number, 0 for anything else. */
uint32_t DBGetFieldIPAddr(db_result_t hResult, int iRow, int iColumn);

/* DBFreeResult - release a result; NULL is ignored. */
void DBFreeResult(db_result_t hResult);

/*
 * Transaction control on the connection.  Nothing is printed: the reason
 * of a failure, NUL-ended and never empty (the driver's message, "no
 * reason given" when it gave none, "not connected" without a connection),
 * is left in pszErrorText, which holds DBDRV_MAX_ERROR_TEXT bytes (NULL:
 * the caller does not want it).  The plain forms give only the status.
 *
 * DBBeginEx - open a transaction; non-zero on success.
 * DBRollbackEx - undo everything since DBBegin; non-zero on success.
 * DBCommitEx - commit it, with the COMMIT's outcome, which is what
 * "committed" means everywhere in this interface and its callers:
 *    DB_COMMIT_DONE      all of the transaction is committed;
 *    DB_COMMIT_FAILED    the engine refused the COMMIT, or had rolled the
 *                        transaction back before: nothing of it is
 *                        committed, apart from what MySQL committed
 *                        implicitly on the way;
 *    DB_COMMIT_UNKNOWN   the connection broke after the COMMIT was sent
 *                        and before its answer came: the engine may have
 *                        committed all of it or nothing; only a look at the
 *                        data tells;
 *    DB_COMMIT_NOT_SENT  (only from calls that may send no COMMIT, such
 *                        as DBQueryAheadCommit) no COMMIT was sent, and
 *                        the transaction is still open.
 * Whatever their outcome, a commit and a rollback end the transaction.
 * DBCommit succeeds only with DB_COMMIT_DONE.
 */
#define DB_COMMIT_NOT_SENT (-1)
#define DB_COMMIT_FAILED 0
#define DB_COMMIT_DONE 1
#define DB_COMMIT_UNKNOWN 2
int DBBeginEx(db_handle_t hConn, char *pszErrorText);
int DBCommitEx(db_handle_t hConn, char *pszErrorText);
int DBRollbackEx(db_handle_t hConn, char *pszErrorText);
int DBBegin(db_handle_t hConn);
int DBCommit(db_handle_t hConn);
int DBRollback(db_handle_t hConn);

/* DBDriverName - the loaded driver's name as DBInit normalised it
   ("pgsql"), for the caller's messages; "" before DBInit. */
const char *DBDriverName(void);

/*
 * DBCancel - for a signal handler that ends the process: asks the engine to
 * stop the statement running on the connection, so that the session ends
 * (and rolls back) at once rather than after that statement.  Makes only
 * async-signal-safe calls; returns within a few seconds.  NULL is ignored.
 */
void DBCancel(db_handle_t hConn);

/*
 * DBDescribeWait - for another thread, while the connection's thread waits
 * in a statement: 1 with one line in pszText when the statement waits for
 * a lock that another session holds (what is locked, who holds it, how
 * long the statement waits before it gives up), 0 otherwise.  Uses a
 * connection of the driver's own, never the busy one.  Must not run
 * together with DBLockSession or DBDisconnect of the connection, nor twice
 * at once.
 */
int DBDescribeWait(db_handle_t hConn, char *pszText, size_t nTextSize);

/*
 * DBLockSession - take the one-writer lock of the database for the rest of
 * the session (until DBDisconnect, or the end of the process).  Each
 * engine's lock is its driver's: see pfnLockRun in vldriver.h.  A lock that
 * another run holds is tried again for about three seconds (a run that has
 * just ended may hold it until its server process notices the closed
 * connection), never longer.  Call it right after DBConnect, while
 * g_szDbPassword still holds the password: a driver may need it for a
 * connection of the lock's own.  pszOwner describes this run ("vldbmgr
 * upgrade, process 42 on host db1").  Returns
 *    DB_LOCK_TAKEN   the lock is this session's;
 *    DB_LOCK_HELD    another run holds it, described in pszHolder as far as
 *                    the engine tells (possibly empty);
 *    DB_LOCK_FAILED  it cannot be taken on this path: pszHolder says why
 *                    and what to configure; the run must not go on;
 *    DB_LOCK_NONE    the engine offers no lock (pszHolder says so).
 * Not traced; prints nothing.
 */
#define DB_LOCK_HELD 0
#define DB_LOCK_TAKEN 1
#define DB_LOCK_NONE 2
#define DB_LOCK_FAILED (-1)
int DBLockSession(db_handle_t hConn, const char *pszOwner, char *pszHolder, size_t nHolderSize);

/*
 * DBServerIsStandby - 1 when the connection's server takes no writes (a
 * PostgreSQL hot standby: in recovery, it answers queries only), else 0,
 * also when the engine cannot tell.  Not traced; prints nothing.
 */
int DBServerIsStandby(db_handle_t hConn);

/*
 * DBSchemaChangesCommit - 1 when a schema change commits the open
 * transaction on the connection's engine (MySQL and MariaDB), so that an
 * upgrade step cannot be rolled back as a whole; else 0.
 */
int DBSchemaChangesCommit(db_handle_t hConn);

/*
 * DBAlreadyDone - what the engine's message of a failed schema change
 * (pszError as a failed DBQueryEx left it) says of the change's work:
 * DB_ALREADY_THERE when what it creates or adds exists already (a table,
 * an index, a column), DB_ALREADY_GONE when what it drops or renames is not
 * there, 0 for anything else.  Each engine's driver knows its messages.
 */
#define DB_ALREADY_THERE 1
#define DB_ALREADY_GONE 2
int DBAlreadyDone(db_handle_t hConn, const char *pszError);

/*
 * EncodeSQLString - encoded copy of pszText that is safe between single
 * quotes in any statement: every character that could end or break a quoted
 * literal or a script line (quotes, "#", backslash, control characters, 0x7F)
 * becomes "#" and two hexadecimal digits; the empty text becomes "#00".
 * Allocated with malloc; the caller releases it with free.  NULL when memory
 * runs out.
 */
char *EncodeSQLString(const char *pszText);

/*
 * DecodeSQLString - decode in place.  "#" and two hexadecimal digits become
 * one character; a malformed "#" sequence stays as it stands.  The text never
 * grows.  Returns pszText.
 */
char *DecodeSQLString(char *pszText);

#ifdef __cplusplus
}
#endif

#endif
