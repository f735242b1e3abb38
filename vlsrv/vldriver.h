/*
 * vldriver.h - the contract between the database access library and its
 * drivers.
 *
 * A driver is a shared module "<name>.ddr" that exports one function,
 * VlDbDriverEntry, returning a constant descriptor: the engine's name, the
 * interface version and a small table of operations.  The library owns the
 * handles and results the tool sees; a driver only keeps its own connection
 * object and pushes result rows into a sink that the library provides, so
 * every driver returns its rows in the same form.
 *
 * The SQLite driver (drivers/sqlite/sqlite.cpp) is the reference: where a
 * rule below leaves a choice open, do what it does.
 *
 * Rules for every operation:
 *  - Error texts: an operation that can fail takes a buffer (pszError,
 *    nErrorSize) and leaves the engine's own message in it, NUL-ended and
 *    never empty, on failure.  The library shows it after the failing
 *    statement as it stands, so it carries neither the statement nor the
 *    engine's decoration ("ERROR:  "); a message of several lines keeps
 *    its line breaks (libpq's DETAIL and HINT lines and its indented
 *    continuations; the tool shows other control characters visibly),
 *    without a line end at its end.  A driver's
 *    own texts for what the engine does not report ("not connected", "out
 *    of memory") are plain English.
 *  - Nothing is printed: no operation writes to standard output or standard
 *    error, and notices or warnings of the engine are dropped.  What the
 *    person sees is decided by the tool.
 *  - One connection object is used by one thread at a time; a driver
 *    keeps no state outside its connection objects, apart from its client
 *    library's, and starts no threads of its own except to keep a run lock
 *    alive (pfnLockRun), on a connection of that thread's own.
 *  - Text travels as UTF-8 in both directions.
 *  - A connection object that the engine has dropped still answers every
 *    operation: with a failure and a message, never a crash or a hang.
 */
#ifndef VLDRIVER_H
#define VLDRIVER_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

#define VL_DRIVER_API_VERSION 7

/* pfnCommit's and pfnCommitAhead's answer when the connection broke after
   the COMMIT was sent: whether the engine committed is not known. */
#define VL_COMMIT_UNKNOWN 2

/* Bits of VlDbConnParams.nDefaults. */
#define VL_CONN_DEFAULT_SERVER 1
#define VL_CONN_DEFAULT_NAME   2
#define VL_CONN_DEFAULT_LOGIN  4

/* Where a connect went, as the client library resolved it; a text is empty
   where the driver cannot tell. */
typedef struct VlDbConnUsed
{
   char szServer[260];
   char szName[256];
   char szLogin[64];
} VlDbConnUsed;

/* pfnLockRun's answers. */
#define VL_LOCK_HELD 0     /* another run holds the lock */
#define VL_LOCK_TAKEN 1    /* this connection holds it until pfnDisconnect */
#define VL_LOCK_NONE 2     /* the engine offers no lock to take */
#define VL_LOCK_FAILED (-1)   /* it could not be taken: the run must not go on */

/* pfnAlreadyDone's answers. */
#define VL_ALREADY_THERE 1
#define VL_ALREADY_GONE 2

/* The start of a statement that is the caller's bookkeeping (pfnQuery). */
#define VL_BOOKKEEPING_MARK "/*bookkeeping*/ "

/* Connection settings handed to a driver's connect operation. */
typedef struct VlDbConnParams
{
   const char *pszServer;     /* host, socket directory or data source name */
   const char *pszName;       /* database name or file */
   const char *pszLogin;      /* login name */
   const char *pszPassword;   /* password: see pfnConnect for how long it may live */
   const char *pszParams;     /* driver-specific parameters (DBDrvParams) */
   unsigned int nDefaults;    /* VL_CONN_DEFAULT_*: the setting is the library's default (see pfnConnect) */
   VlDbConnUsed *pUsed;       /* NULL, or filled by pfnConnect (see there) */
} VlDbConnParams;

/*
 * Receiver of a select's rows.  The driver calls pfnColumns exactly once
 * per successful select, with the column count, also when the result has
 * no rows, and with 0 when the statement returned no result set at all
 * (an UPDATE handed to pfnSelect); then pfnField once per field, row by
 * row, left to right, a NULL as bIsNull 1 (pData then means nothing).
 * pfnField returns 0 when memory ran out: the driver then stops calling
 * it, reads what the engine still sends so that the connection stays in
 * step, and fails with "out of memory".
 */
typedef struct VlResultSink
{
   void *pContext;
   void (*pfnColumns)(void *pContext, int nColumns);
   int (*pfnField)(void *pContext, const char *pData, size_t nLength, int bIsNull);
} VlResultSink;

/* A driver's descriptor: one constant instance per engine, filled with
   designated initializers; an operation the driver lacks stays NULL where
   that is allowed. */
typedef struct VlDbDriver
{
   const char *pszName;       /* the name used in DBDriver, e.g. "sqlite" */
   int nApiVersion;           /* VL_DRIVER_API_VERSION; the library loads no other */

   /*
    * Open a connection; NULL on failure, with the engine's reason.
    * DBDrvParams is parsed strictly: a word the driver does not know is a
    * connection error naming the word.  The explicit settings win over the
    * same keywords in DBDrvParams.  A setting marked in nDefaults is only
    * the library's default (the configuration left it out): it yields to
    * DBDrvParams, both to the same keyword there and to a place named there
    * that holds such settings itself (a libpq service, an ODBC data
    * source), whose value, or else the client library's own default, is
    * then used.  pUsed, when given, receives the server, database and login
    * that the attempt used, on success and on failure, as far as the client
    * library tells (a text stays empty where it cannot).  The password is used for this call
    * only: the driver keeps no copy once it returns (it wipes the copies it
    * made, and the client library's own where the library lets it reach
    * them) and never writes it anywhere, error texts included.  No
    * transaction is open on the new connection (each statement commits by
    * itself).  A connection over the network notices a peer that has gone
    * silent (TCP keepalive on by default, its settings in DBDrvParams)
    * within about a minute, and never cuts a statement the engine works on.
    */
   void *(*pfnConnect)(const VlDbConnParams *pParams, char *pszError, size_t nErrorSize);

   /* Close a connection and free its object; a transaction that is still
      open is rolled back (by the engine when the session ends).  Takes
      NULL. */
   void (*pfnDisconnect)(void *pConn);

   /*
    * Run one statement that returns no rows (rows it returns after all are
    * read and dropped); 1 on success, 0 on failure.  Outside a transaction
    * it commits by itself.  Inside one, a failed statement undoes only
    * itself and leaves the transaction open and usable, as it was before
    * the statement (SQLite and MySQL's transactional tables do so by
    * themselves; PostgreSQL needs a savepoint around each statement; an
    * engine that cannot must say so in docs/engines.md).  A statement that
    * changes no row is no failure.
    *
    * Some errors end the whole transaction on the engine's side, whatever
    * the driver does: the transaction is lost.  The driver notices it at
    * the failed statement and from then on fails every statement of the
    * transaction and its COMMIT, with a message that names the first
    * error, so that no later work is committed as if the earlier work were
    * still there; pfnRollback then succeeds (nothing is left to undo).  By
    * engine:
    *    mysql   a deadlock (1213: InnoDB and Galera undo the whole
    *            transaction), a lost session, and any other error after
    *            which the server reports no open transaction any more (a
    *            lock wait timeout under innodb_rollback_on_timeout), asked
    *            with a statement that touches no table after every failed
    *            statement that had changes before it;
    *    pgsql   a lost session only: the savepoint around each statement
    *            keeps the transaction usable after a deadlock or a lock
    *            timeout (only the failed statement is undone);
    *    sqlite  an error after which SQLite has left the transaction by
    *            itself (a full disk, out of memory, an interrupt);
    *    odbc    a lost session; otherwise as its engine's ODBC driver
    *            reports it.
    * A driver that reports changes a rollback could not undo (MySQL's
    * implicit commits) does not count a statement that begins with
    * VL_BOOKKEEPING_MARK: it is the caller's bookkeeping (a record of its
    * progress), not a change of the data.
    */
   int (*pfnQuery)(void *pConn, const char *pszQuery, char *pszError, size_t nErrorSize);

   /* Run a query and push every row into the sink (see VlResultSink); 1 on
      success, 0 on failure.  Inside a transaction a failure leaves it as
      pfnQuery's does. */
   int (*pfnSelect)(void *pConn, const char *pszQuery, VlResultSink *pSink,
                    char *pszError, size_t nErrorSize);

   /*
    * Transaction control; 1 on success, 0 on failure.
    * pfnBegin opens a transaction: the statements after it commit only
    * with pfnCommit.
    * pfnCommit reports failure, with a message, unless everything since
    * pfnBegin is committed: a COMMIT that the engine turns into a rollback
    * (a transaction it had aborted) is a failure, not a success.  When the
    * connection broke after the COMMIT may have reached the engine (no
    * answer came), nobody on this side knows whether it committed:
    * pfnCommit then returns VL_COMMIT_UNKNOWN with the connection's
    * message, never 0, which would say that nothing was stored.
    * pfnRollback undoes everything since pfnBegin.  When the engine has
    * already rolled the transaction back by itself (SQLite after a full
    * disk, a deadlock victim), there is nothing left to undo: that is
    * success.  When part of the transaction could not be undone (an
    * implicit commit at a DDL statement, a table without transactions), it
    * is a failure whose message says so.
    * After any of the three, successful or not, the connection is back to
    * statements that commit by themselves.  A driver may hold back what
    * these send until the next statement needs it, where the engine cannot
    * tell the difference (PostgreSQL sends BEGIN with the first statement;
    * MySQL turns autocommit back on before the next statement outside a
    * transaction): what the caller sees stays the same.
    */
   int (*pfnBegin)(void *pConn, char *pszError, size_t nErrorSize);
   int (*pfnCommit)(void *pConn, char *pszError, size_t nErrorSize);
   int (*pfnRollback)(void *pConn, char *pszError, size_t nErrorSize);

   /*
    * Quote a value as one complete string literal for this connection, by
    * the engine's own rules for the session's character set and escaping
    * mode: the quotes included, so that the literal stands for exactly the
    * bytes of pszValue.  Allocated with malloc, released by the caller with
    * free; NULL on failure (a value the engine cannot take, no memory).
    * Sends nothing to the engine.
    */
   char *(*pfnQuoteString)(void *pConn, const char *pszValue, char *pszError, size_t nErrorSize);

   /*
    * The longest statement, in bytes, that the engine takes on this
    * connection through this driver (whatever the driver adds to a
    * statement already deducted); 0 when no limit is known.  The library
    * refuses a longer statement before it reaches the driver: sent, it
    * would break the connection or the client library.  NULL means 0.
    */
   size_t (*pfnMaxStatementLength)(void *pConn);

   /*
    * Run nCount statements in order, in as few round trips as the engine
    * allows, as if pfnQuery (ppSinks[i] NULL) or pfnSelect (ppSinks[i] its
    * sink) were called for each in turn, stopping at the first failure.
    * Returns how many succeeded: when less than nCount, the statement at
    * that index failed, its message is in pszError as pfnQuery would give
    * it, the transaction is as it was before that statement, and the
    * statements after it were not run.  Called only inside a transaction
    * opened by pfnBegin; a driver that finds none runs the statements one
    * by one.  The library keeps each call to a bounded number of
    * statements and bytes, and never hands it a statement longer than
    * pfnMaxStatementLength; the driver splits further where its engine
    * needs it.  A sink that runs out of memory fails its statement;
    * statements after it may then have run (they are selects: the library
    * sends no others with sinks).  NULL: the engine cannot send ahead, and
    * the library runs everything one by one.
    */
   size_t (*pfnRunAhead)(void *pConn, const char *const *ppszQueries, VlResultSink *const *ppSinks,
                         size_t nCount, char *pszError, size_t nErrorSize);

   /*
    * pfnRunAhead for nCount statements that change something (no sinks),
    * with the COMMIT after them in the same round trip where the driver
    * can carry it: the engine runs it only when every statement succeeded.
    * Returns how many succeeded, as pfnRunAhead.  *pnCommitOutcome is the
    * COMMIT's outcome, in the one meaning that "committed" has in this
    * interface, include/vlsrv.h and the tool: what pfnCommit would have
    * returned for it (1 all committed; 0 nothing committed, its message in
    * pszError; VL_COMMIT_UNKNOWN when the connection broke after the COMMIT
    * was sent and before any statement was known to have failed: nCount is
    * returned then, and they may all have run, and the COMMIT too), the
    * transaction over in each case; or -1 when no COMMIT was sent (a
    * statement failed, or some had to go otherwise), and the transaction is
    * open as pfnRunAhead leaves it: the library then commits itself when
    * all succeeded.  Called under the conditions of
    * pfnRunAhead.  NULL: the library runs pfnRunAhead, then pfnCommit.
    */
   size_t (*pfnCommitAhead)(void *pConn, const char *const *ppszQueries, size_t nCount, int *pnCommitOutcome,
                            char *pszError, size_t nErrorSize);

   /*
    * Ask the engine to stop the statement that runs on the connection now,
    * and return once the engine has the request (or could not be reached),
    * within a few seconds.  Called from a signal handler (the tool is
    * interrupted and exits right after, and the engine then rolls back
    * what the session had open), so it makes only async-signal-safe
    * calls, on means prepared by pfnConnect.  NULL: the engine finishes a
    * running statement by itself before it notices the session is gone.
    */
   void (*pfnCancel)(void *pConn);

   /*
    * The longest, in seconds, that pfnConnect may take before the library
    * gives up on it (and leaves it to itself): for a client library that
    * does not keep its own connect timeout (some ODBC drivers ignore
    * theirs).  0: the client library bounds the connect itself (libpq's
    * and MariaDB Connector/C's connect_timeout, 30 s unless DBDrvParams
    * says otherwise).
    */
   int nConnectLimitSeconds;

   /*
    * The run lock: one vldbmgr at a time on a database, across every path
    * that reaches it (another client host, another node of a cluster, a
    * connection pooler).  pfnLockRun takes it for the life of pConn and
    * answers at once, without waiting for a holder (the library tries a
    * held lock again for a few seconds).  pParams are the settings pConn
    * was made with, the password still in them: a driver may open
    * connections of the lock's own with them, to the server pConn reached
    * and never to an address the engine reports.  pszOwner describes this
    * run ("vldbmgr upgrade, process 42 on host db1"), for other runs to
    * name it.  Answers:
    *    VL_LOCK_TAKEN   held until pfnDisconnect; it also dies with the
    *                    process, so that a run killed with SIGKILL leaves
    *                    nothing that blocks the next for longer than the
    *                    engine's means allow (see the engine's lock);
    *    VL_LOCK_HELD    another run holds it: pszText describes that run
    *                    as far as the engine tells, or is empty;
    *    VL_LOCK_FAILED  the lock cannot be taken on this path (pszText
    *                    says why and what to configure): the run stops
    *                    before its first change;
    *    VL_LOCK_NONE    the engine has no lock to offer (pszText says so):
    *                    the run goes on after a warning.
    * A driver that keeps the lock alive by renewing it (a lease) and loses
    * it fails every later statement and COMMIT of pConn with a message
    * that says so.  Called once per connection, again only after
    * VL_LOCK_HELD.  NULL: VL_LOCK_NONE.  The engines' locks:
    *    pgsql   a transaction-scoped advisory lock, held by a transaction
    *            kept open on a connection of its own for the whole run, so
    *            that it works the same through a connection pooler in
    *            session or transaction mode (where a session lock would
    *            stay behind on the pooled server connection); statement
    *            mode, which keeps no transaction, is VL_LOCK_FAILED;
    *    mysql   GET_LOCK on pConn; on a Galera cluster (whose GET_LOCK is
    *            local to a node) also a lease row that the cluster's
    *            certification makes exclusive, renewed by a thread on a
    *            connection of its own;
    *    sqlite  an exclusive flock() on the database file;
    *    odbc    the PostgreSQL or the MySQL session lock, whichever the
    *            engine knows; VL_LOCK_NONE when it knows neither.
    */
   int (*pfnLockRun)(void *pConn, const VlDbConnParams *pParams, const char *pszOwner, char *pszText,
                     size_t nTextSize);

   /* 1 when the server takes no writes (a PostgreSQL hot standby); 0 when
      it does or cannot tell.  NULL: 0. */
   int (*pfnIsReadOnly)(void *pConn);

   /* 1 when a schema change (CREATE, ALTER, DROP, ...) commits the open
      transaction, so that a failed upgrade step cannot be rolled back as a
      whole and the tool keeps a journal to resume it; 0 when schema changes
      are part of the transaction.  NULL: 0. */
   int (*pfnSchemaChangesCommit)(void *pConn);

   /*
    * What the engine's message of a failed schema change (pszError, as the
    * driver passed it on) says of the change's work: VL_ALREADY_THERE when
    * what it creates or adds exists already (a table, an index, a column),
    * VL_ALREADY_GONE when what it drops or renames is not there, 0 for
    * anything else.  The tool takes either for success where an
    * interrupted run may have done the work (a resumed upgrade step), and
    * VL_ALREADY_THERE where the old schema may hold an index of the same
    * name.  NULL: 0.
    */
   int (*pfnAlreadyDone)(void *pConn, const char *pszError);

   /*
    * What the statement running on pConn waits for, when it waits for a
    * lock that another session holds: 1 with one line in pszText (what is
    * locked, the holder's session number, application or login, client
    * address and since when, and how long the statement waits before it
    * gives up), 0 when it waits for no lock or the engine does not tell.
    * Called from another thread while pConn's own thread may be inside
    * any operation of pConn, so it uses only a connection of its own that
    * it guards itself; answers within a few seconds and never waits for a
    * lock.  Never called together with pfnConnect, pfnLockRun or
    * pfnDisconnect of pConn, nor twice at once.  A statement that waits
    * for a lock gives up after a bounded time (the engine's lock timeout,
    * see docs/engines.md) and fails as any failed statement does.  NULL:
    * nothing is described.
    */
   int (*pfnDescribeWait)(void *pConn, char *pszText, size_t nTextSize);
} VlDbDriver;

/* The one symbol a driver module exports. */
typedef const VlDbDriver *(*VlDbDriverEntryFn)(void);
#define VL_DRIVER_ENTRY_SYMBOL "VlDbDriverEntry"

#ifdef __cplusplus
}
#endif

#endif
