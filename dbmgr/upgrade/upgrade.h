/*
 * upgrade.h - the upgrade driver's step table and the step runner shared by
 * every step routine.
 *
 * A step routine UpgradeStepN moves the database from format version N to
 * N+1 inside the transaction that RunUpgradeCommand opened for it; the
 * steps are registered in steplist.h.  Most steps are nothing but a
 * constant list of operations handed to RunUpgradeOps, which applies the
 * failure rule to every operation:
 *
 *    int UpgradeStep48(void)
 *    {
 *       static const UpgradeOp ops[] = {
 *          OP_BATCH("ALTER TABLE items ADD all_thresholds integer\n"
 *                   "UPDATE items SET all_thresholds=0\n"
 *                   "<END>"),
 *       };
 *       return RunUpgradeOps(ops, OP_COUNT(ops));
 *    }
 *
 * When the routine succeeds, the walk ends the step with the statement that
 * stores the new version, N+1 (FinishUpgradeStep): no step names a version
 * of its own.
 *
 * Failure rule: an operation that fails ends the step with 0 at once unless
 * g_bIgnoreSqlErrors (-X) is set; then the step goes on with the next one.
 * The statement that failed has already been shown by the routine that ran
 * it, so the runner prints nothing of its own.  The statements of the plain
 * operations (statements, scripts, CREATE TABLE, row tables) go through
 * ExecQueryAhead: where they may go ahead (MaySendAhead) they reach the
 * database together, sent before any other operation and before the
 * COMMIT, with what is seen exactly that of one by one.
 */
#ifndef VLDBMGR_UPGRADE_H
#define VLDBMGR_UPGRADE_H

#include "../vldbmgr.h"

/* One record of the step table: the from-version and its routine. */
typedef struct UpgradeStepRecord
{
   int32_t nVersion;               /* version the routine starts from; 0 ends the table */
   int (*pfnUpgrade)(void);        /* non-zero on success */
} UpgradeStepRecord;

/* Records for every entry of the step list, in its order, then { 0, NULL }. */
extern const UpgradeStepRecord g_upgradeSteps[];

/* A config row that a step creates (or overwrites) with EnsureConfigParam. */
typedef struct ConfigParamRow
{
   const char *pszName;            /* var_name */
   const char *pszValue;           /* default value, plain text (encoded on write) */
   int bIsVisible;                 /* is_visible */
   int bNeedRestart;               /* need_server_restart */
   int bOverwrite;                 /* 1: replace an existing value */
} ConfigParamRow;

/*
 * An event template row.  The statement is the operation's form (e.g.
 * "INSERT INTO event_cfg (event_code,event_name,severity,flags,message,description) VALUES (")
 * followed by the values, separated by commas without blanks, texts between
 * single quotes, and ")".  Texts are written exactly as they stand (they are
 * already in the encoded form where they need to be).
 */
typedef struct EventTemplateRow
{
   uint32_t dwCode;                /* event code, written with %u */
   const char *pszName;
   int nSeverity;
   int nFlags;
   const char *pszMessage;
   const char *pszDescription;     /* whole description, lines joined by #0D#0A */
} EventTemplateRow;

/*
 * An object tool row.  A NULL pszMatchingOid or pszConfirmationText leaves
 * that value out of the statement, for the older forms of the INSERT that
 * lack the column; the operation's form must name the same columns.
 */
typedef struct ObjectToolRow
{
   int nToolId;
   const char *pszName;
   int nType;
   const char *pszData;
   int nFlags;
   const char *pszMatchingOid;     /* NULL: column not in the form */
   const char *pszDescription;
   const char *pszConfirmationText;/* NULL: column not in the form */
} ObjectToolRow;

/* An object tool column row: (tool_id,col_number,col_name,col_oid,col_format,col_substr). */
typedef struct ToolColumnRow
{
   int nToolId;
   int nColumn;
   const char *pszName;
   const char *pszOid;
   int nFormat;
   int nSubstr;
} ToolColumnRow;

/* An object-id mapping row: (pair_id,snmp_oid,node_type,node_flags). */
typedef struct OidToTypeRow
{
   int nPairId;
   const char *pszOid;
   int nNodeType;
   int nNodeFlags;
} OidToTypeRow;

/* Kinds of operation of a step. */
typedef enum
{
   UOP_EXEC,          /* pszText: one statement, sent ahead where it may (ExecQueryAhead) */
   UOP_BATCH,         /* pszText: a script in the batch format, sent ahead (RunSqlBatchAhead) */
   UOP_CREATE_TABLE,  /* pszText: one CREATE TABLE, sent ahead (CreateTableSqlAhead) */
   UOP_CREATE_INDEX,  /* pszText: one CREATE INDEX through ExecCreateIndex, after what waits */
   UOP_CONFIG,        /* pRows: ConfigParamRow[nRows], one config row each (RunConfigRows) */
   UOP_EVENTS,        /* pszText: INSERT form; pRows: EventTemplateRow[nRows], as one script */
   UOP_TOOLS,         /* pszText: INSERT form; pRows: ObjectToolRow[nRows], as one script */
   UOP_TOOL_COLUMNS,  /* pszText: INSERT form; pRows: ToolColumnRow[nRows], as one script */
   UOP_OIDS,          /* pszText: INSERT form; pRows: OidToTypeRow[nRows], as one script */
   UOP_ROUTINE        /* pfnRoutine: a routine of the step's own; non-zero on success */
} UpgradeOpKind;

/* One operation of a step. */
typedef struct UpgradeOp
{
   UpgradeOpKind nKind;
   const char *pszText;            /* statement, script or INSERT form */
   const void *pRows;              /* table of rows for the row kinds */
   int nRows;                      /* number of rows in pRows */
   int (*pfnRoutine)(void);        /* for UOP_ROUTINE */
} UpgradeOp;

/* Line break inside event descriptions and other texts, in the server's encoded string form. */
#define EOL "#0D#0A"

#define OP_COUNT(a) ((int)(sizeof(a) / sizeof((a)[0])))

#define OP_EXEC(sql)            { UOP_EXEC, (sql), NULL, 0, NULL }
#define OP_BATCH(script)        { UOP_BATCH, (script), NULL, 0, NULL }
#define OP_CREATE_TABLE(sql)    { UOP_CREATE_TABLE, (sql), NULL, 0, NULL }
#define OP_CREATE_INDEX(sql)    { UOP_CREATE_INDEX, (sql), NULL, 0, NULL }
#define OP_CONFIG(rows)         { UOP_CONFIG, NULL, (rows), OP_COUNT(rows), NULL }
#define OP_EVENTS(form, rows)   { UOP_EVENTS, (form), (rows), OP_COUNT(rows), NULL }
#define OP_TOOLS(form, rows)    { UOP_TOOLS, (form), (rows), OP_COUNT(rows), NULL }
#define OP_TOOL_COLUMNS(form, rows) { UOP_TOOL_COLUMNS, (form), (rows), OP_COUNT(rows), NULL }
#define OP_OIDS(form, rows)     { UOP_OIDS, (form), (rows), OP_COUNT(rows), NULL }
#define OP_ROUTINE(fn)          { UOP_ROUTINE, NULL, NULL, 0, (fn) }

/* The usual INSERT forms. */
#define FORM_EVENT_CFG   "INSERT INTO event_cfg (event_code,event_name,severity,flags,message,description) VALUES ("
#define FORM_OBJECT_TOOL "INSERT INTO object_tools (tool_id,tool_name,tool_type,tool_data,flags,matching_oid,description,confirmation_text) VALUES ("
#define FORM_TOOL_COLUMN "INSERT INTO object_tools_table_columns (tool_id,col_number,col_name,col_oid,col_format,col_substr) VALUES ("
#define FORM_OID_TO_TYPE "INSERT INTO oid_to_type (pair_id,snmp_oid,node_type,node_flags) VALUES ("

/*
 * RunUpgradeOps - run a list of operations under the failure rule: the
 * whole of most step routines.  Returns 1 when the list ran to its end
 * (every operation succeeded, or -X was set), 0 when an operation failed
 * without -X.
 */
int RunUpgradeOps(const UpgradeOp *pOps, int nOps);

/*
 * SetFormatVersion - "UPDATE config SET var_value='N' WHERE
 * var_name='DBFormatVersion'" through ExecQueryAhead: it
 * goes with the step's other statements, before the walk's COMMIT.
 */
int SetFormatVersion(int nVersion);

/*
 * FinishUpgradeStep - the end of every step whose routine succeeded, run by
 * the walk: the step's journal goes (after what waits to go ahead), then
 * SetFormatVersion(nNewVersion), both under the failure rule.  Returns 1 on
 * success, 0 when the step failed; the walk sends what waits before it
 * commits.
 */
int FinishUpgradeStep(int nNewVersion);

/*
 * StepFailed - the failure rule for a routine of a step's own: given the
 * result of an operation, returns 1 when the step must end now (the
 * operation failed and -X is not set), 0 when it goes on.
 */
int StepFailed(int bSuccess);

/*
 * A rebuild selects the old rows, drops the table, creates it anew and
 * inserts the rows again.  On SQLite and PostgreSQL a failed step is rolled
 * back with the old table and all its rows.  MySQL commits at every schema
 * change, so there the old table is set aside under <table>_vlold instead
 * of dropped, and put back under its own name when the rebuild fails
 * (rebuild.cpp says how).
 */
typedef struct TableRebuild
{
   const char *pszTable;           /* table name, for statements and messages */
   const char *pszSelect;          /* the old rows */
   int bSkipWhenUnreadable;        /* under -X a failed select: 1 keep the table, 0 rebuild it empty */
   const char *pszDrop;
   const char *pszCreate;          /* the new table */
   int bCreateWithoutSuffix;       /* 1: pszCreate runs through ExecQuery (no MySQL table type) */
   /* Composes the INSERT of row iRow as snprintf does (result: the length
      it needs); *pnState carries numbering from row to row, starting at 0. */
   int (*pfnComposeRow)(db_result_t hResult, int iRow, int *pnState, char *pszBuffer, size_t nSize);
} TableRebuild;

/* Size of the statement buffers of the rebuilds. */
#define REBUILD_QUERY_SIZE 1024

/* Stored texts are read into buffers of this size (see ComposeDciScheduleRow). */
#define REBUILD_TEXT_SIZE 1024

/* Room for any composed row: two texts as literals, each with every character doubled. */
#define REBUILD_ROW_SIZE (4 * REBUILD_TEXT_SIZE + 256)

/*
 * RebuildTable - select, drop, create and refill one table under the
 * failure rule.  On MySQL, which commits at every schema change, the table
 * is renamed to <table>_vlold instead of dropped, and that copy is dropped
 * only after the new table holds every row.  Under -X rows that could not
 * be copied back are counted in a warning.  Returns 0 when the step must end.
 */
int RebuildTable(const TableRebuild *pRebuild);

/*
 * CheckUpgradePrerequisites - before the first step from nVersion: refuse
 * (with the reason and what to do shown) what is known to fail later,
 * while nothing is changed yet.  1 when the walk may start.
 */
int CheckUpgradePrerequisites(int32_t nVersion);

/* The step routines, one per entry of the step list. */
#define UPGRADE_STEP_PROTOTYPE(nFrom) int UpgradeStep##nFrom(void);
UPGRADE_STEP_LIST(UPGRADE_STEP_PROTOTYPE)
#undef UPGRADE_STEP_PROTOTYPE

#endif
