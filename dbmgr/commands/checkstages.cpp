/*
 * checkstages.cpp - the six consistency stages of the check command and the
 * three small lookups that serve them.
 *
 * Each stage prints its stage line, walks one table (its rows fetched whole
 * before the walk; stage 6 walks three), looks up what each row refers to,
 * and for every broken reference counts a problem, asks over the stage line
 * ("\r" first) and runs the repair on yes; EndCheckStage then gives the
 * verdict.  The walk is WalkTable, shared by all stages; each stage gives
 * it the test of one row and the lookups ("probes") that the test will or
 * may make.  Every select and repair goes through SelectQuery / ExecQuery,
 * so -t traces them and every failure is shown.  The driver (check.cpp)
 * runs all stages inside one transaction, so a stage sees the repairs of
 * the stages before it.
 *
 * Names read from object_properties are printed with ConsoleWriteVisible:
 * they are stored text, and must not be able to steer the terminal.
 */
#include <stdio.h>
#include <time.h>
#include "../vldbmgr.h"

/* Size of an object name as the stages read it. */
#define OBJECT_NAME_SIZE 64

/* The probes of the rows, as the row tests compose them. */
#define PROPERTIES_PROBE "SELECT name,is_deleted FROM object_properties WHERE object_id=%d"
#define SUBNET_LINK_PROBE "SELECT subnet_id FROM nsmap WHERE node_id=%d"
#define LIVE_PARENT_PROBE "SELECT name FROM object_properties WHERE object_id=%d AND is_deleted=0"
#define NODE_PROBE "SELECT id FROM nodes WHERE id=%d"
#define NAME_PROBE "SELECT name FROM object_properties WHERE object_id=%d"

/* Rows whose probes are sent ahead at most at once, probes of a row at
   most, and the size of a probe. */
#define AHEAD_ROWS 200
#define PROBES_PER_ROW 2
#define PROBE_SIZE 256

/*
 * The placeholder properties row of an object that has none.  It leaves
 * comments out: on MySQL that column is "text not null" without a default,
 * which the driver's permissive session fills with the empty text.
 */
#define PLACEHOLDER_COLUMNS \
   "INSERT INTO object_properties (object_id,name,status,is_deleted,image_id," \
   "inherit_access_rights,last_modified,status_calc_alg,status_prop_alg,status_fixed_val," \
   "status_shift,status_translation,status_single_threshold,status_thresholds) VALUES "

/*** Repairs the check may make, and the connection ***/

/* Set by PrepareCheckRepairs: a repair could not be undone, so none is made. */
static int s_bRepairsRefused = 0;

/* The tables the stages change, as a list for an IN (...) of MySQL. */
#define CHANGED_TABLES \
   "'nodes','acl','object_properties','interfaces','network_services','cluster_members'," \
   "'policy_source_list','policy_event_list','policy_action_list'"

void PrepareCheckRepairs(void)
{
   s_bRepairsRefused = 0;
   if (g_nDbSyntax != DIALECT_MYSQL)
      return;
   // Not traced: the tool's own look at the schema, not a check of the data.
   db_result_t hTables = DBSelect(g_hDatabase,
      "SELECT t.table_name FROM information_schema.tables t LEFT JOIN information_schema.engines e "
      "ON e.engine=t.engine WHERE t.table_schema=DATABASE() AND t.table_name IN (" CHANGED_TABLES ") "
      "AND COALESCE(e.transactions,'NO')<>'YES' ORDER BY t.table_name");
   if (hTables == NULL)
   {
      s_bRepairsRefused = 1;
      ConsolePrintf("Cannot learn whether the tables support transactions: problems are reported, "
                    "none is repaired\n");
      return;
   }
   int nTables = DBGetNumRows(hTables);
   if (nTables > 0)
   {
      s_bRepairsRefused = 1;
      ConsolePrintf("Tables without transactions (");
      for (int i = 0; i < nTables; i++)
      {
         char szName[OBJECT_NAME_SIZE];
         DBGetField(hTables, i, 0, szName, sizeof(szName));
         if (i > 0)
            ConsolePrintf(", ");
         ConsoleWriteVisible(szName);
      }
      ConsolePrintf("): a repair there could not be undone, so problems are reported and none is repaired\n");
   }
   DBFreeResult(hTables);
}

/*
 * AskRepair - ask the question just printed, or answer no at once when
 * repairs are refused (PrepareCheckRepairs).  Returns 1 for yes.
 */
static int AskRepair(void)
{
   if (!s_bRepairsRefused)
      return AskYesNo();
   SendWaitingBeforeQuestion();
   ConsoleWrite("N\n");
   return 0;
}

/* Set once the database stopped answering; s_nFailuresProbed: the failed
   selects already looked into. */
static int s_bConnectionLost = 0;
static int s_nFailuresProbed = 0;

/* Why the probe of CheckConnectionLost failed. */
static char s_szLostReason[DBDRV_MAX_ERROR_TEXT] = "";

int CheckConnectionLost(void)
{
   if (s_bConnectionLost || g_nFailedSelects == s_nFailuresProbed)
      return s_bConnectionLost;
   s_nFailuresProbed = g_nFailedSelects;
   // A select of the stages failed: a missing table, or no database (or no
   // transaction: the engine rolled it back) any more.  A row that every
   // database of this tool has tells which.
   db_result_t hProbe = DBSelectEx(g_hDatabase, "SELECT var_value FROM config WHERE var_name='DBFormatVersion'",
                                   s_szLostReason);
   if (hProbe == NULL)
      s_bConnectionLost = 1;
   DBFreeResult(hProbe);
   return s_bConnectionLost;
}

const char *CheckLostReason(void)
{
   return s_szLostReason;
}

/*
 * AskAboutNamedObject - print a question that holds a stored name:
 * pszBefore (already formatted), the name shown visibly, then pszAfter; and
 * ask it.  Returns the answer of AskYesNo.
 */
static int AskAboutNamedObject(const char *pszBefore, const char *pszName, const char *pszAfter)
{
   ConsoleWrite(pszBefore);
   ConsoleWriteVisible(pszName);
   ConsoleWrite(pszAfter);
   return AskRepair();
}

/*
 * RUN_REPAIR - compose a repair statement into pszBuffer (nSize bytes) and
 * run it; non-zero on success.  A statement that does not fit is never
 * sent: FormatSql reports it and it counts as failed.
 */
#define RUN_REPAIR(pszBuffer, nSize, ...) \
   (FormatSql((pszBuffer), (nSize), __VA_ARGS__) && ExecQuery(pszBuffer))

/*** Lookups ***/

/*
 * LookupObjectName - fill pszBuffer (OBJECT_NAME_SIZE characters) with the
 * name of the object, or "<unknown>" when it has no properties row or the
 * select fails.  Returns pszBuffer.
 */
char *LookupObjectName(uint32_t dwObjectId, char *pszBuffer)
{
   char szQuery[256];
   db_result_t hResult = NULL;

   if (FormatSql(szQuery, sizeof(szQuery), NAME_PROBE, (int)dwObjectId))
      hResult = SelectQuery(szQuery);
   if ((hResult != NULL) && (DBGetNumRows(hResult) > 0))
      DBGetField(hResult, 0, 0, pszBuffer, OBJECT_NAME_SIZE);
   else
      snprintf(pszBuffer, OBJECT_NAME_SIZE, "%s", "<unknown>");
   DBFreeResult(hResult);
   return pszBuffer;
}

/*
 * RecordExists - 1 when the select pszQuery returns at least one row; 0
 * when it returns none or fails (the failure has been shown).
 */
int RecordExists(const char *pszQuery)
{
   db_result_t hResult = SelectQuery(pszQuery);
   int bExists = (hResult != NULL) && (DBGetNumRows(hResult) > 0);
   DBFreeResult(hResult);
   return bExists;
}

/* NodeExists - 1 when nodes holds a row with this id; 0 when not, or the select fails. */
int NodeExists(uint32_t dwNodeId)
{
   char szQuery[256];
   if (!FormatSql(szQuery, sizeof(szQuery), NODE_PROBE, (int)dwNodeId))
      return 0;
   return RecordExists(szQuery);
}

/*** The walk shared by the stages ***/

/*
 * The test of one row of a stage's table: counts and asks about what is
 * broken, and repairs it.  pContext is the stage's own.
 */
typedef void (*RowTest)(db_result_t hRows, int iRow, const void *pContext);

/*
 * The selects that the test of a row will or may make, in the order it
 * makes them, composed exactly as it composes them, into ppszProbes (at
 * most PROBES_PER_ROW of PROBE_SIZE bytes).  Returns how many.
 */
typedef int (*RowProbes)(db_result_t hRows, int iRow, const void *pContext, char (*ppszProbes)[PROBE_SIZE]);

/* The probes of the window being sent ahead. */
static char s_szProbes[AHEAD_ROWS * PROBES_PER_ROW][PROBE_SIZE];

/*
 * SendProbesAhead - hand the probes of rows iFirst to iFirst + nWindow - 1
 * (or fewer, at the end of the table) to DBSelectAhead, so that the row tests
 * find their results waiting instead of waiting a round trip for each.
 * Returns the row after the window.
 */
static int SendProbesAhead(db_result_t hRows, int iFirst, int nRows, int nWindow, RowProbes pfnProbes,
                           const void *pContext)
{
   const char *ppszProbes[AHEAD_ROWS * PROBES_PER_ROW];
   int nProbes = 0;
   int iEnd = (nRows - iFirst > nWindow) ? iFirst + nWindow : nRows;
   for (int i = iFirst; i < iEnd; i++)
   {
      int n = pfnProbes(hRows, i, pContext, &s_szProbes[nProbes]);
      for (int j = 0; j < n; j++, nProbes++)
         ppszProbes[nProbes] = s_szProbes[nProbes];
   }
   DBSelectAhead(g_hDatabase, ppszProbes, nProbes);
   return iEnd;
}

/*
 * WalkTable - the frame of every stage between its stage line and its
 * verdict: the main select (a failure has been shown; the walk does
 * nothing more), then the test of every row in order, then the result is
 * released.
 *
 * With pfnProbes, the probes of the next rows are sent ahead in windows
 * where selects may go ahead (MaySendAhead: never under -t, whose trace
 * shows each select as it runs).
 * A result sent ahead is what the select gives at that moment, and the
 * library throws away what it keeps as soon as anything else runs (a
 * repair, a lookup of a problem): the probes after it run again, after it.
 * A row with a problem starts a new window at the next row, smaller when
 * problems come close together, so that little is sent ahead in vain.
 */
static void WalkTable(const char *pszSelect, RowProbes pfnProbes, RowTest pfnTest, const void *pContext)
{
   if (CheckConnectionLost())
      return;
   db_result_t hRows = SelectQuery(pszSelect);
   if (hRows == NULL)
   {
      CheckConnectionLost();
      return;
   }
   int nRows = DBGetNumRows(hRows);
   int bAhead = (pfnProbes != NULL) && MaySendAhead(NULL);
   int iWindow = 0;                    /* first row of the current window */
   int iAhead = 0;                     /* rows before this one have their probes sent */
   int nWindow = AHEAD_ROWS;
   for (int i = 0; i < nRows && !CheckConnectionLost(); i++)
   {
      ConsoleProgressCount(i, nRows);
      if (bAhead && i >= iAhead)
      {
         if (i > iWindow)
            nWindow = (2 * nWindow < AHEAD_ROWS) ? 2 * nWindow : AHEAD_ROWS;
         iWindow = i;
         iAhead = SendProbesAhead(hRows, i, nRows, nWindow, pfnProbes, pContext);
      }
      int nFound = g_nErrorsFound;
      pfnTest(hRows, i, pContext);
      if (bAhead && g_nErrorsFound != nFound && iAhead > i + 1)
      {
         int nUsed = i + 1 - iWindow;
         nWindow = (2 * nUsed < AHEAD_ROWS) ? 2 * nUsed : AHEAD_ROWS;
         iAhead = i + 1;
         iWindow = i + 1;
      }
   }
   DBFreeResult(hRows);
}

/*** Stage 1: node objects ***/

/*
 * DeleteUnlinkedNode - remove a node, its access rights and its properties.
 * Returns 1 when all three statements succeeded.  When the node itself
 * cannot be deleted nothing else is touched: removing the properties of a
 * node that stays would leave it without any.
 */
static int DeleteUnlinkedNode(uint32_t dwId)
{
   char szQuery[1024];
   if (!RUN_REPAIR(szQuery, sizeof(szQuery), "DELETE FROM nodes WHERE id=%d", (int)dwId))
      return 0;
   int bAclOk = RUN_REPAIR(szQuery, sizeof(szQuery), "DELETE FROM acl WHERE object_id=%d", (int)dwId);
   int bPropsOk = RUN_REPAIR(szQuery, sizeof(szQuery), "DELETE FROM object_properties WHERE object_id=%d",
                            (int)dwId);
   return bAclOk && bPropsOk;
}

/*
 * CheckObjectProperties - the properties test of stages 1 to 3 for object
 * dwId, shown to the user as pszKind ("node", "interface", ...).  Reads the
 * name into pszName (OBJECT_NAME_SIZE characters; the empty text when no
 * row was read) and, when pbDeleted is given, the deleted flag.  A missing
 * row is a problem: the placeholder row is offered.  Returns 1 when the row
 * was read, 0 when it is missing or the select failed.
 */
static int CheckObjectProperties(uint32_t dwId, const char *pszKind, char *pszName, int *pbDeleted)
{
   char szQuery[1024];
   int bRead = 0;

   pszName[0] = 0;
   db_result_t hProps = NULL;
   if (FormatSql(szQuery, 256, PROPERTIES_PROBE, (int)dwId))
      hProps = SelectQuery(szQuery);
   if (hProps == NULL)
      return 0;
   if (DBGetNumRows(hProps) > 0)
   {
      DBGetField(hProps, 0, 0, pszName, OBJECT_NAME_SIZE);
      if (pbDeleted != NULL)
         *pbDeleted = (DBGetFieldLong(hProps, 0, 1) != 0);
      bRead = 1;
   }
   else
   {
      g_nErrorsFound++;
      ConsolePrintf("\rMissing %s object %d properties. Create? (Y/N) ", pszKind, (int)dwId);
      if (AskRepair() &&
          RUN_REPAIR(szQuery, sizeof(szQuery), PLACEHOLDER_COLUMNS "(%d,'lost_%s_%d',5,0,0,1,0,0,0,0,0,0,0,'00000000')",
                     (int)dwId, pszKind, (int)dwId))
         g_nErrorsFixed++;
   }
   DBFreeResult(hProps);
   return bRead;
}

/* A node's probes: its properties, and its subnet links (unless it turns
   out to have no properties row, or to be deleted). */
static int NodeProbes(db_result_t hNodes, int iRow, const void *pContext, char (*ppszProbes)[PROBE_SIZE])
{
   (void)pContext;
   int nId = (int)DBGetFieldULong(hNodes, iRow, 0);
   snprintf(ppszProbes[0], PROBE_SIZE, PROPERTIES_PROBE, nId);
   snprintf(ppszProbes[1], PROBE_SIZE, SUBNET_LINK_PROBE, nId);
   return 2;
}

/*
 * TestNode - every node needs a properties row, and a live node with a
 * primary address must be linked to a subnet.  The subnet test needs the
 * node's own properties row (its deleted flag and name): a node whose row
 * is missing or unreadable is not tested, so that no node is deleted on the
 * strength of data that could not be read.
 */
static void TestNode(db_result_t hNodes, int iRow, const void *pContext)
{
   char szName[OBJECT_NAME_SIZE];
   char szQuery[1024];
   (void)pContext;

   uint32_t dwId = DBGetFieldULong(hNodes, iRow, 0);
   int bDeleted = 0;
   int bHaveProperties = CheckObjectProperties(dwId, "node", szName, &bDeleted);
   if (!bHaveProperties || bDeleted)
      return;

   db_result_t hLinks = NULL;
   if (FormatSql(szQuery, sizeof(szQuery), SUBNET_LINK_PROBE, (int)dwId))
      hLinks = SelectQuery(szQuery);
   if (hLinks == NULL)
      return;
   int bUnlinked = (DBGetNumRows(hLinks) == 0) && (DBGetFieldIPAddr(hNodes, iRow, 1) != 0);
   DBFreeResult(hLinks);
   if (!bUnlinked)
      return;

   g_nErrorsFound++;
   snprintf(szQuery, sizeof(szQuery), "\rUnlinked node object %d (\"", (int)dwId);
   if (AskAboutNamedObject(szQuery, szName, "\"). Delete? (Y/N) ") && DeleteUnlinkedNode(dwId))
      g_nErrorsFixed++;
}

void VerifyNodeObjects(void)
{
   if (CheckConnectionLost())
      return;   // the check stops: nothing more to read
   BeginCheckStage("Checking node objects...");
   WalkTable("SELECT id,primary_ip FROM nodes", NodeProbes, TestNode, NULL);
   EndCheckStage();
}

/*** Stages 2 and 3: interfaces and network services ***/

/* The objects of stages 2 and 3: the kind as shown to the user, and their table. */
typedef struct NodeChildren
{
   const char *pszKind;
   const char *pszTable;
} NodeChildren;

/* A child object's probes: its properties, and its parent's. */
static int NodeChildProbes(db_result_t hObjects, int iRow, const void *pContext, char (*ppszProbes)[PROBE_SIZE])
{
   (void)pContext;
   snprintf(ppszProbes[0], PROBE_SIZE, PROPERTIES_PROBE, (int)DBGetFieldULong(hObjects, iRow, 0));
   snprintf(ppszProbes[1], PROBE_SIZE, LIVE_PARENT_PROBE, (int)DBGetFieldULong(hObjects, iRow, 1));
   return 2;
}

/*
 * TestNodeChild - every object of the stage's table needs a properties row
 * and a parent node whose properties row is not marked deleted.
 */
static void TestNodeChild(db_result_t hObjects, int iRow, const void *pContext)
{
   const NodeChildren *pChildren = (const NodeChildren *)pContext;
   char szName[OBJECT_NAME_SIZE];
   char szQuery[1024];

   uint32_t dwId = DBGetFieldULong(hObjects, iRow, 0);
   uint32_t dwNodeId = DBGetFieldULong(hObjects, iRow, 1);

   CheckObjectProperties(dwId, pChildren->pszKind, szName, NULL);

   db_result_t hParent = NULL;
   if (FormatSql(szQuery, 256, LIVE_PARENT_PROBE, (int)dwNodeId))
      hParent = SelectQuery(szQuery);
   if (hParent == NULL)
      return;
   int bOrphan = (DBGetNumRows(hParent) == 0);
   DBFreeResult(hParent);
   if (!bOrphan)
      return;

   g_nErrorsFound++;
   snprintf(szQuery, sizeof(szQuery), "\rUnlinked %s object %d (\"", pChildren->pszKind, (int)dwId);
   if (AskAboutNamedObject(szQuery, szName, "\"). Delete? (Y/N) ") &&
       RUN_REPAIR(szQuery, 256, "DELETE FROM %s WHERE id=%d", pChildren->pszTable, (int)dwId))
   {
      /* The object is gone; a properties row left behind is harmless. */
      RUN_REPAIR(szQuery, 256, "DELETE FROM object_properties WHERE object_id=%d", (int)dwId);
      g_nErrorsFixed++;
   }
}

void VerifyNodeChildren(const char *pszKind, const char *pszTable)
{
   if (CheckConnectionLost())
      return;   // the check stops: nothing more to read
   const NodeChildren children = { pszKind, pszTable };
   char szQuery[1024];

   snprintf(szQuery, sizeof(szQuery), "Checking %s objects...", pszKind);
   BeginCheckStage(szQuery);
   if (FormatSql(szQuery, sizeof(szQuery), "SELECT id,node_id FROM %s", pszTable))
      WalkTable(szQuery, NodeChildProbes, TestNodeChild, &children);
   EndCheckStage();
}

/*** Stage 4: cluster members ***/

/* A member's probe: its node.  The cluster's name is looked up only for a problem. */
static int ClusterMemberProbes(db_result_t hMembers, int iRow, const void *pContext, char (*ppszProbes)[PROBE_SIZE])
{
   (void)pContext;
   snprintf(ppszProbes[0], PROBE_SIZE, NODE_PROBE, (int)DBGetFieldULong(hMembers, iRow, 1));
   return 1;
}

/* TestClusterMember - every cluster member must be an existing node. */
static void TestClusterMember(db_result_t hMembers, int iRow, const void *pContext)
{
   char szName[OBJECT_NAME_SIZE];
   char szQuery[256];
   (void)pContext;

   uint32_t dwClusterId = DBGetFieldULong(hMembers, iRow, 0);
   uint32_t dwNodeId = DBGetFieldULong(hMembers, iRow, 1);
   if (NodeExists(dwNodeId) || CheckConnectionLost())
      return;

   g_nErrorsFound++;
   LookupObjectName(dwClusterId, szName);
   char szAfter[128];
   snprintf(szAfter, sizeof(szAfter), " [%d] refers to non-existing node %d. Dereference? (Y/N) ",
            (int)dwClusterId, (int)dwNodeId);
   if (AskAboutNamedObject("\rCluster object ", szName, szAfter) &&
       RUN_REPAIR(szQuery, sizeof(szQuery), "DELETE FROM cluster_members WHERE cluster_id=%d AND node_id=%d",
                 (int)dwClusterId, (int)dwNodeId))
      g_nErrorsFixed++;
}

void VerifyClusterMembers(void)
{
   if (CheckConnectionLost())
      return;   // the check stops: nothing more to read
   BeginCheckStage("Checking cluster objects...");
   WalkTable("SELECT cluster_id,node_id FROM cluster_members", ClusterMemberProbes, TestClusterMember, NULL);
   EndCheckStage();
}

/*** Stage 5: object timestamps ***/

/* TestTimestamp - every properties row needs a last_modified other than 0. */
static void TestTimestamp(db_result_t hProps, int iRow, const void *pContext)
{
   char szBuffer[1024];   /* the object's name, then the update */
   (void)pContext;

   if (DBGetFieldULong(hProps, iRow, 2) != 0)
      return;

   uint32_t dwId = DBGetFieldULong(hProps, iRow, 0);
   g_nErrorsFound++;
   DBGetField(hProps, iRow, 1, szBuffer, sizeof(szBuffer));
   char szBefore[64];
   snprintf(szBefore, sizeof(szBefore), "\rObject %d [", (int)dwId);
   if (AskAboutNamedObject(szBefore, szBuffer, "] has invalid timestamp. Correct? (Y/N) ") &&
       RUN_REPAIR(szBuffer, sizeof(szBuffer), "UPDATE object_properties SET last_modified=%ld WHERE object_id=%d",
                 (long)time(NULL), (int)dwId))
      g_nErrorsFixed++;
}

void VerifyObjectTimestamps(void)
{
   if (CheckConnectionLost())
      return;   // the check stops: nothing more to read
   BeginCheckStage("Checking object properties...");
   WalkTable("SELECT object_id,name,last_modified FROM object_properties", NULL, TestTimestamp, NULL);
   EndCheckStage();
}

/*** Stage 6: event processing policy ***/

/* One pass over a policy table: every value it names must exist in the table it refers to. */
typedef struct PolicyPass
{
   const char *pszSelect;       /* main select */
   const char *pszTest;         /* reference test of value v */
   const char *pszGroupTest;    /* the events pass: the test of an event group code (top bit set) */
   const char *pszQuestion;     /* with v ("%d"); the events pass: " group" or "", and v ("0x%08X") */
   const char *pszRepair;       /* with v */
} PolicyPass;

static const PolicyPass s_policyPasses[] =
{
   { "SELECT object_id FROM policy_source_list",
     "SELECT object_id FROM object_properties WHERE object_id=%d", NULL,
     "\rInvalid object ID %d used. Correct? (Y/N) ",
     "DELETE FROM policy_source_list WHERE object_id=%d" },
   { "SELECT event_code FROM policy_event_list",
     "SELECT event_code FROM event_cfg WHERE event_code=%d", "SELECT id FROM event_groups WHERE id=%d",
     "\rInvalid event%s ID 0x%08X used. Correct? (Y/N) ",
     "DELETE FROM policy_event_list WHERE event_code=%d" },
   { "SELECT action_id FROM policy_action_list",
     "SELECT action_id FROM actions WHERE action_id=%d", NULL,
     "\rInvalid action ID %d used. Correct? (Y/N) ",
     "DELETE FROM policy_action_list WHERE action_id=%d" },
};

/* The reference test of value v in a pass. */
static const char *PolicyTest(const PolicyPass *pPass, uint32_t dwValue)
{
   return (pPass->pszGroupTest != NULL && (dwValue & 0x80000000u) != 0) ? pPass->pszGroupTest : pPass->pszTest;
}

static int PolicyProbes(db_result_t hRules, int iRow, const void *pContext, char (*ppszProbes)[PROBE_SIZE])
{
   uint32_t dwValue = DBGetFieldULong(hRules, iRow, 0);
   snprintf(ppszProbes[0], PROBE_SIZE, PolicyTest((const PolicyPass *)pContext, dwValue), (int)dwValue);
   return 1;
}

static void TestPolicyValue(db_result_t hRules, int iRow, const void *pContext)
{
   const PolicyPass *pPass = (const PolicyPass *)pContext;
   char szQuery[1024];

   uint32_t dwValue = DBGetFieldULong(hRules, iRow, 0);
   /* A test that cannot be composed counts as a missing record, like a failed one. */
   if (FormatSql(szQuery, sizeof(szQuery), PolicyTest(pPass, dwValue), (int)dwValue) && RecordExists(szQuery))
      return;
   if (CheckConnectionLost())
      return;   // nothing can be told, nor repaired

   g_nErrorsFound++;
   if (pPass->pszGroupTest != NULL)
      ConsolePrintf(pPass->pszQuestion, (dwValue & 0x80000000u) != 0 ? " group" : "", (unsigned int)dwValue);
   else
      ConsolePrintf(pPass->pszQuestion, (int)dwValue);
   if (AskRepair() && RUN_REPAIR(szQuery, sizeof(szQuery), pPass->pszRepair, (int)dwValue))
      g_nErrorsFixed++;
}

/*
 * VerifyEventPolicy - the sources, events and actions of the event policy
 * must exist.  One stage line covers the three passes; a pass whose table
 * cannot be read is skipped and the next one runs.
 */
void VerifyEventPolicy(void)
{
   if (CheckConnectionLost())
      return;   // the check stops: nothing more to read
   BeginCheckStage("Checking event processing policy...");
   for (size_t i = 0; i < sizeof(s_policyPasses) / sizeof(s_policyPasses[0]); i++)
      WalkTable(s_policyPasses[i].pszSelect, PolicyProbes, TestPolicyValue, &s_policyPasses[i]);
   EndCheckStage();
}
