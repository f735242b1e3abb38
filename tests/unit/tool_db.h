/*
 * tool_db.h - what the unit tests of the tool's own routines share: the
 * tool's connection (g_hDatabase) to a test database, made as the tool
 * makes it, and its process-wide settings as main sets them.
 */
#ifndef VLDBMGR_TEST_TOOL_DB_H
#define VLDBMGR_TEST_TOOL_DB_H

#include "library_db.h"
#include "vldbmgr.h"

namespace ut {

/* The SQL syntax the tool takes for a test engine. */
inline SqlDialect SyntaxOf(vt::Engine e)
{
   return e == vt::Engine::PgSQL ? DIALECT_PGSQL : e == vt::Engine::MySQL ? DIALECT_MYSQL : DIALECT_SQLITE;
}

/*
 * Connects the tool to db (g_hDatabase) with the given syntax, -t and -X
 * as given and no MySQL table type.  Returns false after a test failure.
 */
inline bool ConnectTool(const vt::TestDb &db, SqlDialect nSyntax, int bTrace = 0, int bIgnoreErrors = 0)
{
   g_hDatabase = ConnectLibrary(db);
   if (g_hDatabase == nullptr)
      return false;
   g_nDbSyntax = nSyntax;
   g_bTraceQueries = bTrace;
   g_bIgnoreSqlErrors = bIgnoreErrors;
   g_pszMySqlTableType = "";
   return true;
}

/* Disconnects the tool; g_hDatabase is NULL again. */
inline void DisconnectTool()
{
   DisconnectLibrary(g_hDatabase);
   g_hDatabase = nullptr;
}

/* A SQLite database with the config table and a table t (a integer). */
inline vt::TestDb ConfigDb()
{
   vt::TestDb db = vt::NewDb();
   vt::Exec(db, "CREATE TABLE config (var_name varchar(63) not null primary key, var_value varchar(2000),"
                " is_visible integer, need_server_restart integer);\n"
                "CREATE TABLE t (a integer);\n");
   return db;
}

}  // namespace ut

#endif
