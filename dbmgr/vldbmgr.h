/*
 * vldbmgr.h - chief header of the database manager.
 *
 * Holds the process-wide globals that main sets once, the SQL syntax type,
 * the format version this tool is built for, and the prototypes of the
 * shared routines, grouped by the file that implements them.
 */
#ifndef VLDBMGR_H
#define VLDBMGR_H

#include <stddef.h>
#include <stdint.h>
#include <vlsrv.h>
#include <velmor.h>
#include "../platform/platform.h"
#include "upgrade/steplist.h"

/* One for each entry of the step list. */
#define UPGRADE_STEP_COUNT_ONE(nFrom) +1

/*
 * Format version of the database schema that this tool produces and needs:
 * one past the last entry of the step list (steplist.h), which runs without
 * a gap from OLDEST_UPGRADABLE_VERSION.  A constant expression, usable in
 * "#if" as well.
 */
#define TOOL_DB_VERSION (OLDEST_UPGRADABLE_VERSION UPGRADE_STEP_LIST(UPGRADE_STEP_COUNT_ONE))

/* SQL syntax of the connected database, from the config row DBSyntax. */
typedef enum
{
   DIALECT_MYSQL = 0,
   DIALECT_PGSQL = 1,
   DIALECT_MSSQL = 2,
   DIALECT_ORACLE = 3,
   DIALECT_SQLITE = 4
} SqlDialect;

#define DIALECT_COUNT 5

/* Size of the error-text buffer handed to DBQueryEx. */
#define SQL_ERROR_TEXT_SIZE 1024

/* Size of the lock holder and info texts (see ReadDatabaseLock). */
#define LOCK_TEXT_SIZE 256

/*** Process-wide state, set once by main (main.cpp) ***/
extern db_handle_t g_hDatabase;            /* the one open connection */
extern SqlDialect g_nDbSyntax;             /* syntax of the connected database */
extern int g_bTraceQueries;                /* -t: echo every statement */
extern int g_bForceRepair;                 /* -f: answer yes to every question */
extern int g_bIgnoreSqlErrors;             /* -X: go on after failed upgrade statements */
extern const char *g_pszMySqlTableType;    /* -I/-M: table-type suffix on MySQL, "" by default */

/*** cfgtemplate.cpp ***/
extern char g_szCodePage[260];             /* configured code page, "ACP" by default */
extern ConfigTemplateEntry g_cfgTemplate[];/* the server configuration template */

/*** console.cpp: trace, questions and check stage lines ***/
typedef enum
{
   STAGE_PASSED = 0,
   STAGE_FIXED = 1,
   STAGE_ERROR = 2
} StageVerdict;

extern int g_nErrorsFound;                 /* problems found by the check stages */
extern int g_nErrorsFixed;                 /* problems the check stages corrected */

/* ShowTrace - echo a statement: ">>> " in white, the statement in green. */
void ShowTrace(const char *pszQuery);

/* AskYesNo - 1 for yes, 0 for no; yes at once under -f, no without a terminal. */
int AskYesNo(void);

/* BeginCheckStage - print a stage line (NULL: the current one again). */
void BeginCheckStage(const char *pszTitle);

/* EndCheckStage - print the verdict of the current stage and end the line. */
void EndCheckStage(void);

/*** sql.cpp: statement execution ***/
extern const char *g_sqlTypeNames[DIALECT_COUNT][2];  /* [dialect][0: TEXT, 1: INT64] */

/* SelectQuery - traced select; NULL on failure (shown). Caller frees the result. */
db_result_t SelectQuery(const char *pszQuery);
extern int g_nFailedSelects;               /* selects of SelectQuery that failed, over the run */

/* ExecQuery - traced statement; non-zero on success, 0 on failure (shown). "" is a success. */
int ExecQuery(const char *pszQuery);

/*
 * ExecCreateIndex - ExecQuery for a CREATE INDEX whose name the old schema
 * gave to indexes of several tables: per table on MySQL, but one name space
 * for the whole schema on SQLite and PostgreSQL.  There a failure because
 * the name is taken is shown as any failure but counts as success; every
 * other failure is a failure.
 */
int ExecCreateIndex(const char *pszQuery);

/* RunSqlBatch - run a script in the batch script format; 1 on success, 0 on failure. */
int RunSqlBatch(const char *pszScript);

/* CreateTableSql - one CREATE TABLE with macros and the MySQL table-type suffix. */
int CreateTableSql(const char *pszStatement);

/*
 * RunSqlBatchAhead, CreateTableSqlAhead - RunSqlBatch and CreateTableSql
 * whose statements go through ExecQueryAhead (sendahead.cpp): for the
 * operation lists of the upgrade steps, whose statements decide nothing
 * that is sent after them.
 */
int RunSqlBatchAhead(const char *pszScript);
int CreateTableSqlAhead(const char *pszStatement);

/*
 * FormatSql - compose a statement into a buffer of nSize bytes.  Returns 1
 * when it fits.  When it does not, nothing usable is left in the buffer, the
 * statement is reported as too long (in the same form as a failed
 * statement) and 0 is returned: the caller treats it as a failed statement
 * and must never send a cut one.
 */
int FormatSql(char *pszBuffer, size_t nSize, const char *pszFormat, ...)
   __attribute__((format(printf, 3, 4)));

/*
 * QuoteSqlValue - a text from a row or a file as one complete string
 * literal, quotes included, quoted by the database's client library for
 * this connection (DBQuoteString), so that the literal stands for exactly
 * the stored bytes.  Released by the caller with free.  NULL when it cannot
 * be quoted: that is then shown in the form of a failed statement, and the
 * caller treats it as one.
 */
char *QuoteSqlValue(const char *pszValue);

/*
 * Transaction control on the connection, a failure's reason shown on
 * standard error ("Database driver "<name>": COMMIT failed: <reason>").
 * BeginTransaction, RollbackTransaction - 1 on success, 0 on failure.
 * CommitTransaction - the COMMIT's outcome, DB_COMMIT_DONE, _FAILED or
 * _UNKNOWN (see DBCommitEx).
 * ShowCommitOutcome - the line of a COMMIT whose outcome is not DONE
 * (nothing for DB_COMMIT_DONE or DB_COMMIT_NOT_SENT).
 */
int BeginTransaction(void);
int CommitTransaction(void);
int RollbackTransaction(void);
void ShowCommitOutcome(int nOutcome, const char *pszError);

/*
 * Between sql.cpp and sendahead.cpp only.
 * ShowFailedStatement - the two-line display of a failed statement.
 * SendJournaled - one statement that changes something, once the journal
 * has said what to do with it (nJournal, a JOURNAL_ value): traced, its
 * failure shown, the journal told; 1 on success.
 */
void ShowFailedStatement(const char *pszError, const char *pszQuery);
int SendJournaled(const char *pszQuery, int nJournal, char *pszError);

/*** sendahead.cpp: sending ahead ***/

/*
 * MaySendAhead - the one rule for what may go to the database before the
 * tool has the answer to what was sent before it: 1 when pszStatement may.
 * Never under -t (the trace shows each statement as it runs), outside a
 * transaction or with a driver that lacks the means (DBCanSendAhead).
 * For a statement that changes something, also: not one the database would
 * refuse as too long; a schema change only on PostgreSQL, whose schema
 * changes wait for the COMMIT like any other write (MySQL commits one at
 * once, and the journal handles those one by one); and on MySQL not a
 * write to a table whose changes stand at once.  NULL asks about the
 * connection only: for selects (DBSelectAhead), which change nothing, and for
 * statements sent together whose outcome the caller waits for.
 */
int MaySendAhead(const char *pszStatement);

/*
 * ExecQueryAhead - ExecQuery for a statement of a step's operation list or
 * per-row loop whose result decides nothing that is sent later.  The text
 * is copied.  Where MaySendAhead lets it, it waits and goes to the
 * database with others, but what is seen is that of ExecQuery one by one.
 * Returns 0 when a failure was shown: of this statement, or of one that
 * waited before it and that this call sent; without -X the statements
 * after a failure are not sent, and the loop stops as it would after
 * ExecQuery.  "" is a success.
 */
int ExecQueryAhead(const char *pszQuery);

/*
 * SendWaitingAhead - send what waits; the loop calls it when it ends, and
 * before anything of its own that is not a statement.  0 when a failure
 * was shown.  Any other statement, question or failure display sends what
 * waits first by itself; a failure found then is reported by the loop's
 * next ExecQueryAhead or SendWaitingAhead.
 */
int SendWaitingAhead(void);

/*
 * SendWaitingAheadAndCommit - SendWaitingAhead at the end of a step whose
 * work is done: the COMMIT goes with the last statements, in one round
 * trip where the connection can.  *pnCommitted is the COMMIT's outcome as
 * CommitTransaction gives and shows it, or DB_COMMIT_NOT_SENT when it was
 * not sent (nothing waited, or a failure without -X stopped the rest): the
 * caller then commits, or rolls back, as it would after SendWaitingAhead.
 */
int SendWaitingAheadAndCommit(int *pnCommitted);

/* DiscardWaitingAhead - forget what waits (before a rollback). */
void DiscardWaitingAhead(void);

/* CountAheadFailures - statements handed to ExecQueryAhead that failed,
   over the run (for loops under -X that count what they could not do). */
int CountAheadFailures(void);

/* SendWaitingBeforeQuestion - send what waits before a question. */
void SendWaitingBeforeQuestion(void);

/* FindNonTransactionalTables - learn, once before an upgrade's first step,
   which MySQL tables keep no transactions (not traced, silent). */
void FindNonTransactionalTables(void);

/*
 * RunStatementsAhead - run nCount statements whose failures neither stop
 * the caller nor decide what it sends next: before each, its text in
 * ppszBefore (NULL for none) is printed; a failure is shown as ExecQuery
 * shows it, and the next one runs.  A statement with pbSilent set is
 * neither traced nor shown when it fails.  They go to the database
 * together where MaySendAhead lets every one of them; elsewhere one by
 * one, through ExecQuery, or DBQuery where silent.
 */
void RunStatementsAhead(const char *const *ppszQueries, const int *pbSilent, const char *const *ppszBefore,
                        int nCount);

/*
 * Between sendahead.cpp and sql.cpp only.
 * SendTogether - DBQueryAhead on nCount statements: how many succeeded (0
 * to nCount); when fewer, pszError (SQL_ERROR_TEXT_SIZE bytes) holds the
 * failed one's message.  With pnCommitted, DBQueryAheadCommit: when all
 * succeeded, *pnCommitted is the COMMIT's outcome, shown as
 * CommitTransaction shows it (else it stays as it was).
 * SendWaitingBeforeStatement - what waits goes before any other statement;
 * a failure in it is kept for the loop's next ExecQueryAhead or
 * SendWaitingAhead to report.
 * SendWaitingBeforeDisplay - what waits goes before a failure display of
 * the statement layer.  Returns 0 when a waiting statement failed and,
 * without -X, the loop stops there: one by one, the loop would never have
 * come to the display, so the caller leaves it out and reports failure.
 */
int SendTogether(const char *const *ppszQueries, int nCount, char *pszError, int *pnCommitted);
void SendWaitingBeforeStatement(void);
int SendWaitingBeforeDisplay(void);

/*** journal.cpp: progress of an upgrade step where schema changes commit at once ***/

/* What the statement layer does with a statement that changes something. */
#define JOURNAL_SEND           0   /* send it */
#define JOURNAL_SKIP           1   /* done by an earlier run: pass over it, as a success */
#define JOURNAL_SEND_TOLERANT  2   /* send it; an "already so" error counts as success */
#define JOURNAL_FAIL           3   /* the progress could not be recorded: a failure */

/* IsSchemaChange - 1 for CREATE, ALTER, DROP, RENAME and TRUNCATE statements. */
int IsSchemaChange(const char *pszQuery);

/* IsAlreadyDoneError - 1 when a schema change's error says its work is already there. */
int IsAlreadyDoneError(const char *pszError);

/* LoadStepJournal - read the journal (MySQL only) before the walk. */
void LoadStepJournal(void);

/* BeginStepJournal - a step from nVersion begins; 1 when it resumes a stored position. */
int BeginStepJournal(int nVersion);

/* SetJournalOperation - operation iOp of the step begins (0: the code before the list). */
void SetJournalOperation(int iOp);

/* JournalSkipsOperation - 1 when operation iOp is done already (resuming past it). */
int JournalSkipsOperation(int iOp);

/* JournalResumeStatement - the stored statement number when resuming inside the
   current operation, else -1. */
int JournalResumeStatement(void);

/* PauseStepJournal - 1: statements from now on are neither numbered nor recorded. */
void PauseStepJournal(int bPause);

/*
 * JournalRewindWrite - the operation that runs now has undone its schema
 * changes (a rebuild that put its table back): pszJournalWrite
 * (JOURNAL_WRITE_SIZE bytes) gets the statement that sets the journal to
 * the operation's first statement, known not to have run, for the next
 * schema change to commit; "" when no journal is kept.
 */
void JournalRewindWrite(char *pszJournalWrite);

/* JournalRestartOperation - resuming inside the operation that runs now: run
   it again from its first statement (its earlier run undid its work). */
void JournalRestartOperation(void);

/* JournalBeforeWrite - called for every statement that changes something; a JOURNAL_ value. */
int JournalBeforeWrite(const char *pszQuery);

/*
 * JournalPrepareWrite - JournalBeforeWrite without the journal's write:
 * when the statement needs the journal stored first, the statement that
 * writes it (JOURNAL_WRITE_SIZE bytes) is left in pszJournalWrite (else
 * ""), for the caller to send right before the statement, by
 * JournalSendWrite or together with it; then JournalWriteSent tells how
 * that went (a failure is shown there, and the statement must not run).
 */
#define JOURNAL_WRITE_SIZE 256
int JournalPrepareWrite(const char *pszQuery, char *pszJournalWrite);
int JournalSendWrite(const char *pszJournalWrite);
void JournalWriteSent(int bSuccess, const char *pszError);

/* JournalAfterWrite - the outcome of a statement that JournalBeforeWrite let through. */
void JournalAfterWrite(const char *pszQuery, int bSuccess);

/* FinishStepJournal - remove the journal in the step's transaction; 0 on failure (shown). */
int FinishStepJournal(void);

/* StepJournalIsStored - 1 when the step's journal is stored (FinishStepJournal writes). */
int StepJournalIsStored(void);

/* StepJournalCommittedWork - 1 when MySQL has committed some of the step's work
   (in this run or an earlier one), which a rollback cannot undo. */
int StepJournalCommittedWork(void);

/* EndStepJournal - the step is over (committed, or rolled back when bRolledBack). */
void EndStepJournal(int bRolledBack);

/*** configtable.cpp: the config table ***/
/* ReadConfigString - the decoded value of a config row, or pszDefault: 1
   found, 0 no such row, -1 the select failed (shown as any failure). */
int ReadConfigString(const char *pszName, char *pszBuffer, int nSize, const char *pszDefault);
int32_t ReadConfigInt(const char *pszName, int32_t nDefault);
uint32_t ReadConfigUInt(const char *pszName, uint32_t nDefault);
/* The same as numbers, returning what ReadConfigString returns: a step
   must not take the default for a value it failed to read. */
int ReadConfigIntEx(const char *pszName, int32_t nDefault, int32_t *pnValue);
int ReadConfigUIntEx(const char *pszName, uint32_t nDefault, uint32_t *pnValue);
int EnsureConfigParam(const char *pszName, const char *pszValue, int bIsVisible,
                      int bNeedRestart, int bOverwrite);

/*
 * EnsureConfigParamAhead - EnsureConfigParam whose write goes through
 * ExecQueryAhead: for the config rows of a step's operation list, whose
 * names differ, so that no row's write can change what another row's
 * select finds.
 *
 * SendConfigProbesAhead - sends the selects of nCount such rows ahead
 * (DBSelectAhead), in the order the rows come; nothing where selects may not
 * go ahead (MaySendAhead), or for more than CONFIG_AHEAD_ROWS.
 */
#define CONFIG_AHEAD_ROWS 32
int EnsureConfigParamAhead(const char *pszName, const char *pszValue, int bIsVisible, int bNeedRestart,
                           int bOverwrite);
void SendConfigProbesAhead(const char *const *ppszNames, int nCount);

/*
 * ProbeConfigValue - one of the tool's probes of its own config rows: runs
 * pszQuery (a select of var_value) directly, neither traced nor shown when
 * it fails.  Returns 1 when a row was read into pszBuffer (nSize bytes, cut
 * to fit, then decoded), 0 when there is no row, -1 when the select failed;
 * pszBuffer is left alone unless 1 is returned.
 */
int ProbeConfigValue(const char *pszQuery, char *pszBuffer, int nSize);

/* ProbeConfigValueEx - ProbeConfigValue that leaves the reason of a failed
   select in pszError (SQL_ERROR_TEXT_SIZE bytes). */
int ProbeConfigValueEx(const char *pszQuery, char *pszBuffer, int nSize, char *pszError);

/*
 * ReadFormatVersion - the DBFormatVersion probe (not traced, failure silent).
 * Returns 1 when the select succeeded; *pnVersion is the stored version, or
 * 0 when the select failed or found no row.
 */
int ReadFormatVersion(int32_t *pnVersion);

/* PrintNewerFormatVersion - the message for a database newer than this tool. */
void PrintNewerFormatVersion(int32_t nVersion);

/*
 * RequireCurrentFormatVersion - the version gate of check and reindex: 1
 * when the stored version is TOOL_DB_VERSION; otherwise prints why the
 * command cannot run (an unreadable or missing version reads as 0) and
 * returns 0.
 */
int RequireCurrentFormatVersion(void);

/*** cmdfile.cpp: SQL command files ***/
int RunCommandFile(const char *pszFile);
int IsBlankText(const char *pszText);
char *SplitNextStatement(char *pszStart, char *pszEnd);

/*** commands/unlock.cpp: database lock ***/

/* ReadDatabaseLock - lock test; 1 when locked. Buffers of LOCK_TEXT_SIZE. */
int ReadDatabaseLock(char *pszHolder, char *pszInfo);

/*
 * ConfirmForcedUnlock - ask "Do you wish to force database unlock?" for a
 * locked database and clear the lock on yes.  Returns 1 when the lock was
 * removed, 0 when the answer was no or the statement failed.
 */
int ConfirmForcedUnlock(const char *pszHolder, const char *pszInfo);

/* PrintDatabaseLocked - "Database is locked by server %s [%s]\n" (reindex). */
void PrintDatabaseLocked(const char *pszHolder, const char *pszInfo);

void RunUnlockCommand(void);

/*** commands/check.cpp, commands/checkstages.cpp ***/
void RunCheckCommand(void);
void VerifyNodeObjects(void);
void VerifyNodeChildren(const char *pszKind, const char *pszTable);
void VerifyClusterMembers(void);
void VerifyObjectTimestamps(void);
void VerifyEventPolicy(void);
char *LookupObjectName(uint32_t dwObjectId, char *pszBuffer);
int NodeExists(uint32_t dwNodeId);
int RecordExists(const char *pszQuery);

/*
 * PrepareCheckRepairs - before the first stage, inside the check's
 * transaction: on MySQL, find the tables that the stages may change and
 * that have no transactions (MyISAM); when there are any (or they cannot
 * be learnt), say so, and every repair question of the run is then
 * answered no by the tool itself, since no rollback could undo a repair
 * there.
 */
void PrepareCheckRepairs(void);

/*
 * CheckConnectionLost - 1 once a select of the stages failed and the
 * database then no longer answered at all (a lost connection, a server
 * restarted): the stages after it do nothing, and the check must stop
 * instead of ending as if what it could not read were sound.
 */
int CheckConnectionLost(void);

/* CheckLostReason - the engine's reason once CheckConnectionLost said 1. */
const char *CheckLostReason(void);

/*** commands/reindex.cpp ***/
void RunReindexCommand(void);
int RebuildIndex(const char *pszIndex, const char *pszTable, const char *pszColumn);

/*** commands/init.cpp ***/
void RunInitCommand(const char *pszFile);

/*** upgrade/upgrade.cpp ***/
void RunUpgradeCommand(void);

#endif
