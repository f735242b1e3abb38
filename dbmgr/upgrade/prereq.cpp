/*
 * prereq.cpp - what the upgrade checks before its first change, so that a
 * walk that is bound to fail half-way (and on MySQL leave committed schema
 * changes behind) is refused while the database is still untouched.
 */
#include "upgrade.h"
#include <stdio.h>
#include <string.h>

/* The last step that creates a key of more than 1000 bytes when a character takes 4. */
#define LAST_STEP_WITH_LONG_KEY 72

/* Size of the texts read by the checks. */
#define PREREQ_TEXT_SIZE 256

/*
 * MyISAM limits a key to 1000 bytes; the schema's keys of varchar(255)
 * columns need 1020 and more when a character may take 4 bytes (utf8mb4).
 * Returns 0 (with the reason shown) when -M would fail later.
 */
static int CheckMyIsamKeys(int32_t nVersion)
{
   if ((g_nDbSyntax != DIALECT_MYSQL) || (strstr(g_pszMySqlTableType, "MyISAM") == NULL) ||
       (nVersion > LAST_STEP_WITH_LONG_KEY))
      return 1;

   char szCharset[PREREQ_TEXT_SIZE] = "";
   int nMaxLength = 0;
   db_result_t hResult = DBSelect(g_hDatabase, "SELECT CHARACTER_SET_NAME,MAXLEN FROM information_schema.CHARACTER_SETS "
                                               "WHERE CHARACTER_SET_NAME=@@character_set_database");
   if (hResult != NULL)
   {
      if (DBGetNumRows(hResult) > 0)
      {
         DBGetField(hResult, 0, 0, szCharset, sizeof(szCharset));
         nMaxLength = DBGetFieldLong(hResult, 0, 1);
      }
      DBFreeResult(hResult);
   }
   if (nMaxLength <= 3)
      return 1;

   ConsoleWrite("The MyISAM table type (-M) cannot hold the keys of this upgrade: the database's character set ");
   ConsoleWriteText(szCharset);
   ConsolePrintf(" takes up to %d bytes a character,\n"
                 "and MyISAM keys are limited to 1000 bytes (the schema has keys of varchar(255) columns).\n"
                 "Nothing was changed.  Upgrade with -I (InnoDB), or give the database a character set of at most\n"
                 "3 bytes a character (ALTER DATABASE ... CHARACTER SET utf8mb3), then run the upgrade again.\n",
                 nMaxLength);
   return 0;
}

/*
 * A Galera cluster replicates InnoDB tables only: a table made with -M
 * would stay on the node the upgrade runs on, and the other nodes would
 * miss it (and every row written to it).  Returns 0 (with the reason
 * shown) when -M is asked for on a node of such a cluster.
 */
static int CheckClusterTableType(void)
{
   if ((g_nDbSyntax != DIALECT_MYSQL) || (strstr(g_pszMySqlTableType, "MyISAM") == NULL))
      return 1;

   char szWsrep[PREREQ_TEXT_SIZE] = "";
   /* An empty result on servers built without Galera. */
   db_result_t hResult = DBSelect(g_hDatabase, "SHOW VARIABLES LIKE 'wsrep_on'");
   if (hResult != NULL)
   {
      if (DBGetNumRows(hResult) > 0)
         DBGetField(hResult, 0, 1, szWsrep, sizeof(szWsrep));
      DBFreeResult(hResult);
   }
   if (strcmp(szWsrep, "ON") != 0)
      return 1;

   ConsoleWrite("This server is a node of a Galera cluster, and MyISAM tables are not replicated: the tables\n"
                "that -M would create would exist on this node only.\n"
                "Nothing was changed.  Upgrade with -I (InnoDB), the only table type the cluster replicates.\n");
   return 0;
}

/* Shows the refusal for missing rights, with the engine's reason. */
static void ShowMissingRights(const char *pszError)
{
   ConsoleWrite("The login ");
   ConsoleWriteText(g_szDbLogin);
   ConsoleWrite(" may not create, alter and drop tables in this database (");
   ConsoleWriteText(pszError);
   ConsoleWrite(").\nNothing was changed.  Grant it those rights");
   ConsoleWrite(g_nDbSyntax == DIALECT_MYSQL ? " (CREATE, ALTER, DROP and INDEX)" : "");
   ConsoleWrite(", then run the upgrade again.\n");
}

/*
 * The steps create, alter and drop tables and indexes.  A trial table shows
 * whether the login may: inside a transaction that is rolled back where the
 * engine can (PostgreSQL), else created and dropped again (MySQL).  SQLite
 * has no rights of its own.  Not traced.
 */
static int CheckSchemaRights(void)
{
   static const char *const s_pszTrial[] =
   {
      "CREATE TABLE vldbmgr_rights_probe (id integer not null,PRIMARY KEY(id))",
      "ALTER TABLE vldbmgr_rights_probe ADD probe integer",
      "CREATE INDEX idx_vldbmgr_rights_probe ON vldbmgr_rights_probe(probe)",
      "DROP TABLE vldbmgr_rights_probe",
      NULL
   };
   char szError[SQL_ERROR_TEXT_SIZE];

   if ((g_nDbSyntax != DIALECT_MYSQL) && (g_nDbSyntax != DIALECT_PGSQL))
      return 1;

   int bInTransaction = (g_nDbSyntax == DIALECT_PGSQL) && BeginTransaction();
   if (g_nDbSyntax == DIALECT_MYSQL)
      DBQuery(g_hDatabase, "DROP TABLE IF EXISTS vldbmgr_rights_probe");   /* left by a killed run */
   int bGranted = 1;
   for (int i = 0; (s_pszTrial[i] != NULL) && bGranted; i++)
      bGranted = DBQueryEx(g_hDatabase, s_pszTrial[i], szError);
   if (bInTransaction)
      RollbackTransaction();
   else if (!bGranted)
      DBQuery(g_hDatabase, "DROP TABLE IF EXISTS vldbmgr_rights_probe");
   if (!bGranted)
      ShowMissingRights(szError);
   return bGranted;
}

/* The step that rebuilds the index of every per-node data table in one
   transaction. */
#define NODE_REINDEX_STEP 52

/* Locks the reindex step holds per node until it commits: the table, its
   old index and its new one. */
#define LOCKS_PER_NODE 3

/* Locks left for the rest of the step and for the server's other sessions. */
#define LOCKS_SPARE 200

/*
 * CheckLockRoom - PostgreSQL keeps every lock a transaction takes until it
 * commits, in a shared table of fixed size.  The reindex step holds a few
 * locks per node, so on a database with thousands of nodes the table fills
 * up half-way through the step, and every index after that fails with "out
 * of shared memory".  Refused before the first change instead, with the
 * setting that makes room.  Passes when the server does not say (not
 * PostgreSQL behind this connection).
 */
static int CheckLockRoom(int32_t nVersion)
{
   if ((g_nDbSyntax != DIALECT_PGSQL) || (nVersion > NODE_REINDEX_STEP))
      return 1;

   db_result_t hResult = DBSelect(g_hDatabase,
                                  "SELECT (SELECT count(*) FROM nodes),"
                                  "current_setting('max_locks_per_transaction')::integer,"
                                  "current_setting('max_connections')::integer+"
                                  "current_setting('max_prepared_transactions')::integer");
   if (hResult == NULL)
      return 1;
   int64_t nNodes = 0, nPerTransaction = 0, nSlots = 0;
   if (DBGetNumRows(hResult) > 0)
   {
      nNodes = DBGetFieldLong(hResult, 0, 0);
      nPerTransaction = DBGetFieldLong(hResult, 0, 1);
      nSlots = DBGetFieldLong(hResult, 0, 2);
   }
   DBFreeResult(hResult);
   int64_t nNeeded = nNodes * LOCKS_PER_NODE + LOCKS_SPARE;
   if ((nPerTransaction <= 0) || (nSlots <= 0) || (nNeeded <= nPerTransaction * nSlots))
      return 1;

   int64_t nSetting = (nNeeded + nSlots - 1) / nSlots;
   ConsolePrintf("Step %d to %d rebuilds the index of all %lld node data tables in one transaction, which holds\n"
                 "about %lld locks until it commits; this PostgreSQL server has room for %lld\n"
                 "(max_locks_per_transaction %lld x %lld sessions).\n"
                 "Nothing was changed.  Set max_locks_per_transaction to at least %lld in postgresql.conf,\n"
                 "restart the server, then run the upgrade again.\n",
                 NODE_REINDEX_STEP, NODE_REINDEX_STEP + 1, (long long)nNodes, (long long)nNeeded,
                 (long long)(nPerTransaction * nSlots), (long long)nPerTransaction, (long long)nSlots,
                 (long long)nSetting);
   return 0;
}

int CheckUpgradePrerequisites(int32_t nVersion)
{
   return CheckClusterTableType() && CheckMyIsamKeys(nVersion) && CheckLockRoom(nVersion) && CheckSchemaRights();
}
