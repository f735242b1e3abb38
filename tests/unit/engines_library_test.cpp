// The server drivers (pgsql, mysql, odbc) through the database library, on
// the test servers: rows, NULLs, text, errors and transactions, plus what
// each engine does differently inside a transaction.  Runs on every server
// engine whose environment is set (see scripts/servers.sh); nothing runs
// without one.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>

#include "library_db.h"

namespace {

/* The server engines reachable here; of those only the listed ones when a
   list is given. */
std::vector<vt::Engine> ServerEngines(std::vector<vt::Engine> only = {})
{
   std::vector<vt::Engine> out;
   for (vt::Engine e : vt::TestEngines())
      if (e != vt::Engine::SQLite && (only.empty() || std::find(only.begin(), only.end(), e) != only.end()))
         out.push_back(e);
   return out;
}

std::string ParamName(const ::testing::TestParamInfo<vt::Engine> &info)
{
   return vt::EngineName(info.param);
}

struct ServerLibraryTest : ::testing::TestWithParam<vt::Engine>
{
   vt::TestDb db;
   db_handle_t h = nullptr;

   void SetUp() override
   {
      db = vt::NewDb(GetParam());
      h = ut::ConnectLibrary(db);
      ASSERT_NE(h, nullptr);
   }
   void TearDown() override { ut::DisconnectLibrary(h); }

   void MustRun(const std::string &sql)
   {
      char err[DBDRV_MAX_ERROR_TEXT] = "";
      ASSERT_NE(DBQueryEx(h, sql.c_str(), err), 0) << sql.substr(0, 200) << ": " << err;
   }

   /* Column 0 of every row, "<NULL>" for NULL (read directly from the
      engine, not through the driver). */
   std::string Column(const std::string &query)
   {
      std::string out;
      for (const auto &row : vt::Query(db, query))
         out += (out.empty() ? "" : ",") + row[0];
      return out;
   }
};

TEST_P(ServerLibraryTest, RowsNullsTextAndErrors)
{
   MustRun("CREATE TABLE t (id integer not null, txt varchar(15000), n integer, PRIMARY KEY(id))");
   // Long enough to come in pieces from some drivers, with a character
   // outside the 16-bit range right where ODBC's first piece ends.
   std::string longText = std::string(4094, 'x') + "\xf0\x9f\x98\x80" + std::string(8000, 'y') + "\xc3\xa9nd";
   MustRun("INSERT INTO t (id, txt, n) VALUES (1, 'caf\xc3\xa9 \xe6\xbc\xa2', -2147483648)");
   MustRun("INSERT INTO t (id, txt, n) VALUES (2, NULL, NULL)");
   MustRun("INSERT INTO t (id, txt, n) VALUES (3, '', 7)");
   MustRun("INSERT INTO t (id, txt, n) VALUES (4, '" + longText + "', 4)");

   db_result_t r = DBSelect(h, "SELECT id, txt, n FROM t ORDER BY id");
   ASSERT_NE(r, nullptr);
   ASSERT_EQ(DBGetNumRows(r), 4);
   char buf[16000];
   EXPECT_STREQ(DBGetField(r, 0, 1, buf, sizeof(buf)), "caf\xc3\xa9 \xe6\xbc\xa2");
   EXPECT_EQ(DBGetFieldLong(r, 0, 2), INT32_MIN);
   EXPECT_STREQ(DBGetField(r, 1, 1, buf, sizeof(buf)), "");
   EXPECT_EQ(DBGetFieldLong(r, 1, 2), 0);
   EXPECT_STREQ(DBGetField(r, 2, 1, buf, sizeof(buf)), "");
   EXPECT_EQ(DBGetField(r, 3, 1, buf, sizeof(buf)), longText);
   EXPECT_EQ(DBGetFieldULong(r, 3, 0), 4u);
   DBFreeResult(r);

   // NULL and the empty text differ in the database, whatever the reader shows.
   EXPECT_EQ(Column("SELECT id FROM t WHERE txt IS NULL"), "2");

   r = DBSelect(h, "SELECT id FROM t WHERE id > 100");
   ASSERT_NE(r, nullptr);
   EXPECT_EQ(DBGetNumRows(r), 0);
   DBFreeResult(r);

   // A failed statement gives the engine's text and leaves the connection usable.
   char err[DBDRV_MAX_ERROR_TEXT] = "";
   EXPECT_EQ(DBQueryEx(h, "INSERT INTO t (id) VALUES (1)", err), 0);
   EXPECT_NE(err[0], 0);
   // A message of several lines keeps them (without a line end at its end).
   EXPECT_NE(err[strlen(err) - 1], '\n') << err;
   if (GetParam() == vt::Engine::PgSQL)
      EXPECT_STREQ(err, "duplicate key value violates unique constraint \"t_pkey\"\nDETAIL:  Key (id)=(1) already exists.");
   else if (GetParam() == vt::Engine::ODBC)
      EXPECT_NE(strstr(err, "\nDETAIL: Key (id)=(1) already exists."), nullptr) << err;
   else
      EXPECT_EQ(strchr(err, '\n'), nullptr) << err;
   EXPECT_EQ(DBSelect(h, "SELECT nothing FROM nowhere"), nullptr);
   EXPECT_EQ(DBQueryEx(h, "DELETE FROM nowhere", err), 0);
   EXPECT_NE(strstr(err, "nowhere"), nullptr) << err;
   // An UPDATE that matches no row is no failure.
   MustRun("UPDATE t SET n=1 WHERE id=99");
   MustRun("DELETE FROM t WHERE id=99");
   EXPECT_EQ(Column("SELECT count(*) FROM t"), "4");
}

TEST_P(ServerLibraryTest, TransactionsCommitAndRollBack)
{
   MustRun("CREATE TABLE t (a integer)");
   ASSERT_NE(DBBegin(h), 0);
   MustRun("INSERT INTO t VALUES (1)");
   ASSERT_NE(DBRollback(h), 0);
   ASSERT_NE(DBBegin(h), 0);
   MustRun("INSERT INTO t VALUES (2)");
   db_result_t r = DBSelect(h, "SELECT a FROM t");
   ASSERT_EQ(DBGetNumRows(r), 1);
   DBFreeResult(r);
   // Not yet visible to another session.
   EXPECT_EQ(Column("SELECT count(*) FROM t"), "0");
   ASSERT_NE(DBCommit(h), 0);
   EXPECT_EQ(Column("SELECT a FROM t"), "2");
   // Outside a transaction every statement stands on its own.
   MustRun("INSERT INTO t VALUES (3)");
   EXPECT_EQ(Column("SELECT a FROM t ORDER BY a"), "2,3");
}

/* A quoted value, selected back, is the value byte for byte, also after
   the session changed how the engine reads backslashes inside literals
   (the driver follows what the server reports, not what it saw first). */
TEST_P(ServerLibraryTest, QuotedValuesSelectBackAsThemselves)
{
   const char *const values[] = {
      "", "it's", "''", "\\", "a\\b\\\\c\\", "\\'); DROP TABLE t; --", "\xe7\xb8\x97'", "\xe7\xb8\x97\\'",
      "%s%n#27\"", "tab\tline\nend\r\x1a", "\xd0\x9f\xd1\x80\xd0\xb8 \xf0\x9f\x98\x80",
   };
   bool bPg = GetParam() != vt::Engine::MySQL;   // ODBC reaches PostgreSQL here
   const char *const settings[] = {
      bPg ? "SET standard_conforming_strings=on" : "SET SESSION sql_mode=''",
      bPg ? "SET standard_conforming_strings=off" : "SET SESSION sql_mode='NO_BACKSLASH_ESCAPES'",
   };
   for (const char *setting : settings)
   {
      MustRun(setting);
      for (const char *value : values)
      {
         char *literal = DBQuoteString(h, value);
         ASSERT_NE(literal, nullptr) << setting << ": " << value;
         std::string query = std::string("SELECT ") + literal;
         free(literal);
         db_result_t r = DBSelect(h, query.c_str());
         ASSERT_NE(r, nullptr) << setting << ": " << query;
         char buf[256];
         EXPECT_STREQ(DBGetField(r, 0, 0, buf, sizeof(buf)), value) << setting << ": " << query;
         DBFreeResult(r);
      }
   }
}

TEST_P(ServerLibraryTest, DisconnectRollsBackAnOpenTransaction)
{
   MustRun("CREATE TABLE t (a integer)");
   ASSERT_NE(DBBegin(h), 0);
   MustRun("INSERT INTO t VALUES (1)");
   DBDisconnect(h);
   h = DBConnect();
   ASSERT_NE(h, nullptr);
   EXPECT_EQ(Column("SELECT count(*) FROM t"), "0");
}

/* On a connection the server has dropped, statements sent ahead fail at
   once with a message, and so do selects whose results were to be kept. */
void ExpectBatchesFail(db_handle_t h)
{
   const char *const batch[] = { "INSERT INTO t VALUES (7)", "INSERT INTO t VALUES (8)" };
   char err[DBDRV_MAX_ERROR_TEXT] = "";
   EXPECT_EQ(DBQueryAhead(h, batch, 2, err), 0);
   EXPECT_NE(err[0], 0);
   const char *const selects[] = { "SELECT count(*) FROM t", "SELECT max(a) FROM t" };
   DBSelectAhead(h, selects, 2);
   EXPECT_EQ(DBSelect(h, selects[0]), nullptr);
   EXPECT_EQ(DBSelect(h, selects[1]), nullptr);
}

// A session that the server ends in the middle of a transaction: every
// later call fails with a message, none hangs, and nothing is committed.
TEST_P(ServerLibraryTest, LostConnectionFailsCleanly)
{
   const bool mysql = GetParam() == vt::Engine::MySQL;
   MustRun(mysql ? "CREATE TABLE t (a integer) ENGINE=InnoDB" : "CREATE TABLE t (a integer)");
   db_result_t r = DBSelect(h, mysql ? "SELECT CONNECTION_ID()" : "SELECT pg_backend_pid()");
   ASSERT_NE(r, nullptr);
   std::string session = std::to_string(DBGetFieldLong(r, 0, 0));
   DBFreeResult(r);
   ASSERT_NE(DBBegin(h), 0);
   MustRun("INSERT INTO t VALUES (1)");
   if (mysql)
      vt::Exec(db, "KILL " + session);
   else
      vt::Query(db, "SELECT pg_terminate_backend(" + session + ")");
   ExpectBatchesFail(h);
   char err[DBDRV_MAX_ERROR_TEXT] = "";
   EXPECT_EQ(DBQueryEx(h, "INSERT INTO t VALUES (2)", err), 0);
   EXPECT_NE(err[0], 0);
   EXPECT_EQ(DBSelect(h, "SELECT a FROM t"), nullptr);
   // Quoting sends nothing: it works on a lost session as on any other.
   char *pszQuoted = DBQuoteString(h, "it's");
   EXPECT_NE(pszQuoted, nullptr);
   free(pszQuoted);
   EXPECT_EQ(DBCommit(h), 0);
   EXPECT_EQ(Column("SELECT count(*) FROM t"), "0");
}

// PostgreSQL aborts a transaction at its first error; the driver must keep
// it usable, so that the statements after a failure still apply, whatever
// the error: one found when the statement runs, or a statement that does
// not even parse (through ODBC the PostgreSQL ODBC driver's own
// statement-level rollback, which the test connection string asks for,
// loses the whole transaction at that one).
struct PgLibraryTest : ServerLibraryTest
{
};

TEST_P(PgLibraryTest, FailedStatementLeavesTransactionUsable)
{
   MustRun("CREATE TABLE t (a integer PRIMARY KEY)");
   ASSERT_NE(DBBegin(h), 0);
   MustRun("INSERT INTO t VALUES (1)");
   char err[DBDRV_MAX_ERROR_TEXT] = "";
   EXPECT_EQ(DBQueryEx(h, "INSERT INTO t VALUES (1)", err), 0);
   EXPECT_NE(strstr(err, "duplicate key"), nullptr) << err;
   EXPECT_EQ(DBSelect(h, "SELECT a FROM nowhere"), nullptr);
   EXPECT_EQ(DBQueryEx(h, "DROP INDEX nosuch_idx", err), 0);
   EXPECT_EQ(DBQueryEx(h, "INSRT INTO t VALUES (7)", err), 0);
   EXPECT_NE(strstr(err, "syntax error"), nullptr) << err;
   EXPECT_EQ(DBSelect(h, "SELEC a FROM t"), nullptr);
   MustRun("INSERT INTO t VALUES (2)");
   db_result_t r = DBSelect(h, "SELECT a FROM t ORDER BY a");
   ASSERT_NE(r, nullptr);
   EXPECT_EQ(DBGetNumRows(r), 2);
   DBFreeResult(r);
   ASSERT_NE(DBCommit(h), 0);
   EXPECT_EQ(Column("SELECT a FROM t ORDER BY a"), "1,2");

   // The savepoints do not weaken a real rollback.
   ASSERT_NE(DBBegin(h), 0);
   MustRun("INSERT INTO t VALUES (3)");
   EXPECT_EQ(DBQueryEx(h, "INSERT INTO t VALUES (3)", err), 0);
   MustRun("INSERT INTO t VALUES (4)");
   ASSERT_NE(DBRollback(h), 0);
   EXPECT_EQ(Column("SELECT a FROM t ORDER BY a"), "1,2");

   // A transaction that the server aborted anyway (here by a statement of
   // its own that ends it badly) does not pass for committed.
   ASSERT_NE(DBBegin(h), 0);
   MustRun("INSERT INTO t VALUES (5)");
   EXPECT_EQ(DBQueryEx(h, "SELECT 1/0", err), 0);
   MustRun("INSERT INTO t VALUES (6)");
   ASSERT_NE(DBCommit(h), 0);
   EXPECT_EQ(Column("SELECT a FROM t ORDER BY a"), "1,2,5,6");
}

// Should the transaction be lost nevertheless (here a statement releases
// the driver's savepoint before it fails), nothing after it runs and the
// COMMIT fails: no part of the transaction is committed.
TEST_P(PgLibraryTest, LostTransactionCommitsNothing)
{
   MustRun("CREATE TABLE t (a integer)");
   ASSERT_NE(DBBegin(h), 0);
   MustRun("INSERT INTO t VALUES (1)");
   char err[DBDRV_MAX_ERROR_TEXT] = "";
   EXPECT_EQ(DBQueryEx(h, "SELECT 1;RELEASE SAVEPOINT vl_stmt;SELECT 1/0", err), 0);
   EXPECT_EQ(DBQueryEx(h, "INSERT INTO t VALUES (2)", err), 0);
   EXPECT_EQ(DBCommit(h), 0);
   EXPECT_EQ(Column("SELECT count(*) FROM t"), "0");
   MustRun("INSERT INTO t VALUES (3)");
   EXPECT_EQ(Column("SELECT a FROM t"), "3");
}

struct MySqlLibraryTest : ServerLibraryTest
{
};

// MySQL commits at every DDL statement; a rollback after one cannot undo
// what came before it, and must say so instead of reporting success (and
// must not cry wolf where everything was undone).
TEST_P(MySqlLibraryTest, RollbackAfterImplicitCommitFails)
{
   MustRun("CREATE TABLE t (a integer) ENGINE=InnoDB");
   ASSERT_NE(DBBegin(h), 0);
   MustRun("INSERT INTO t VALUES (1)");
   MustRun("CREATE TABLE u (a integer) ENGINE=InnoDB");
   MustRun("INSERT INTO t VALUES (2)");
   EXPECT_EQ(DBRollback(h), 0);
   // Before the DDL: committed; after it: rolled back.
   EXPECT_EQ(Column("SELECT a FROM t"), "1");

   // A DDL statement that fails has committed all the same.
   ASSERT_NE(DBBegin(h), 0);
   MustRun("INSERT INTO t VALUES (5)");
   char err[DBDRV_MAX_ERROR_TEXT];
   EXPECT_EQ(DBQueryEx(h, "DROP INDEX nosuch ON t", err), 0);
   EXPECT_EQ(DBRollback(h), 0);
   EXPECT_EQ(Column("SELECT a FROM t ORDER BY a"), "1,5");
   MustRun("DELETE FROM t WHERE a=5");

   // Without DDL the rollback is complete and succeeds.
   ASSERT_NE(DBBegin(h), 0);
   MustRun("INSERT INTO t VALUES (3)");
   MustRun("UPDATE t SET a=a WHERE a=99");
   MustRun("SET @x = 1");
   MustRun("CREATE TEMPORARY TABLE tt (a integer)");
   ASSERT_NE(DBRollback(h), 0);
   EXPECT_EQ(Column("SELECT a FROM t"), "1");

   // Rows of a table without transactions cannot be rolled back at all.
   MustRun("CREATE TABLE m (a integer) ENGINE=MyISAM");
   ASSERT_NE(DBBegin(h), 0);
   MustRun("INSERT INTO m VALUES (1)");
   EXPECT_EQ(DBRollback(h), 0);
   EXPECT_EQ(Column("SELECT a FROM m"), "1");
}

INSTANTIATE_TEST_SUITE_P(Engines, ServerLibraryTest, ::testing::ValuesIn(ServerEngines()), ParamName);
INSTANTIATE_TEST_SUITE_P(Engines, PgLibraryTest, ::testing::ValuesIn(ServerEngines({ vt::Engine::PgSQL, vt::Engine::ODBC })), ParamName);
INSTANTIATE_TEST_SUITE_P(Engines, MySqlLibraryTest, ::testing::ValuesIn(ServerEngines({ vt::Engine::MySQL })),
                         ParamName);
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(ServerLibraryTest);
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(PgLibraryTest);
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(MySqlLibraryTest);

}  // namespace
