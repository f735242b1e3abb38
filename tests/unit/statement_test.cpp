// The statement layer of the tool (trace, failure display, batch scripts,
// type macros, CREATE TABLE suffix, bounded formatting) and the config-table
// routines, run against a real SQLite database.
#include <gtest/gtest.h>

#include <string.h>

#include "tool_db.h"

namespace {

struct StatementTest : ::testing::Test
{
   vt::TestDb db;

   void SetUp() override
   {
      db = ut::ConfigDb();
      // The third argument turns tracing (-t) on, so every statement the tool sends is echoed as
      // ">>> text". ConnectTool also resets -X, the syntax and the MySQL table type, so globals
      // that a test changes do not carry over into the next one.
      ASSERT_TRUE(ut::ConnectTool(db, DIALECT_SQLITE, 1));
   }
   void TearDown() override { ut::DisconnectTool(); }
   // Flushes first so that output still buffered from earlier steps is not captured with this
   // test's output.
   void Capture()
   {
      fflush(stdout);
      testing::internal::CaptureStdout();
   }
   // Flushes again so that the tool's buffered printf output reaches the capture before it is read
   // back.
   std::string Captured()
   {
      fflush(stdout);
      return testing::internal::GetCapturedStdout();
   }
   // Each field is followed by "|" and each row by a newline: rows 1 and 3 give "1|\n3|\n", and no
   // rows give "".
   std::string Rows(const std::string &query)
   {
      std::string s;
      for (const auto &row : vt::Query(db, query))
      {
         for (const auto &field : row)
            s += field + "|";
         s += "\n";
      }
      return s;
   }
};

TEST_F(StatementTest, EmptyStatementIsNotSent)
{
   Capture();
   // An empty statement counts as success and prints nothing, not even a trace line.
   EXPECT_EQ(ExecQuery(""), 1);
   EXPECT_EQ(Captured(), "");
}

TEST_F(StatementTest, BatchStopsAtTheFirstFailureWithoutIgnore)
{
   const char *script = "INSERT INTO t VALUES (1)\nINSERT INTO nowhere VALUES (2)\nINSERT INTO t VALUES (3)\n<END>";
   Capture();
   // Without -X the batch returns 0 at the second line, and the third line is never traced or
   // sent. The first insert stays, because the batch itself rolls nothing back.
   EXPECT_EQ(RunSqlBatch(script), 0);
   EXPECT_EQ(Captured(), ">>> INSERT INTO t VALUES (1)\n"
                         ">>> INSERT INTO nowhere VALUES (2)\n"
                         "SQL query failed (no such table: nowhere):\n"
                         "INSERT INTO nowhere VALUES (2)\n");
   EXPECT_EQ(Rows("SELECT a FROM t"), "1|\n");

   g_bIgnoreSqlErrors = 1;
   Capture();
   // t has no key, so this second run adds another 1; with -X the failure is shown and line three
   // still runs, which leaves 1, 1, 3 in rowid order.
   EXPECT_EQ(RunSqlBatch(script), 1);
   EXPECT_EQ(Captured(), ">>> INSERT INTO t VALUES (1)\n"
                         ">>> INSERT INTO nowhere VALUES (2)\n"
                         "SQL query failed (no such table: nowhere):\n"
                         "INSERT INTO nowhere VALUES (2)\n"
                         ">>> INSERT INTO t VALUES (3)\n");
   EXPECT_EQ(Rows("SELECT a FROM t ORDER BY rowid"), "1|\n1|\n3|\n");
}

TEST_F(StatementTest, BatchEndsOnlyAtTheExactEndLine)
{
   g_bIgnoreSqlErrors = 1;
   Capture();
   // Only a line that is exactly "<END>" ends the script. "<end>" and " <END>" are sent as
   // statements and fail, and the insert of 9 after the real end line never runs.
   EXPECT_EQ(RunSqlBatch("<end>\n <END>\n<END>\nINSERT INTO t VALUES (9)\n<END>"), 1);
   EXPECT_EQ(Captured(), ">>> <end>\nSQL query failed (near \"<\": syntax error):\n<end>\n"
                         ">>>  <END>\nSQL query failed (near \"<\": syntax error):\n <END>\n");
   EXPECT_EQ(Rows("SELECT a FROM t"), "");
}

TEST_F(StatementTest, TypeMacrosPerSyntax)
{
   struct
   {
      SqlDialect syntax;
      std::string text;
   } cases[] = {
      { DIALECT_MYSQL, "CREATE TABLE m (a text,b bigint,c text)" },
      { DIALECT_PGSQL, "CREATE TABLE m (a varchar,b bigint,c varchar)" },
      { DIALECT_MSSQL, "CREATE TABLE m (a text,b bigint,c text)" },
      { DIALECT_ORACLE, "CREATE TABLE m (a clob,b number(20),c clob)" },
      { DIALECT_SQLITE, "CREATE TABLE m (a varchar,b number(20),c varchar)" },
   };
   // -X keeps the batch going whatever SQLite makes of each expanded text; only the first traced
   // line is compared.
   g_bIgnoreSqlErrors = 1;
   for (const auto &c : cases)
   {
      // The syntax is switched while the tool stays connected to SQLite, so the trace shows the
      // macros as each syntax expands them.
      g_nDbSyntax = c.syntax;
      Capture();
      RunSqlBatch("CREATE TABLE m (a $SQL:TEXT,b $SQL:INT64,c $SQL:TEXT)\nDROP TABLE m\n<END>");
      std::string out = Captured();
      EXPECT_EQ(out.substr(0, out.find('\n') + 1), ">>> " + c.text + "\n") << c.syntax;
   }
}

TEST_F(StatementTest, CreateTableSuffixOnMySqlOnly)
{
   struct
   {
      SqlDialect syntax;
      const char *type;
      std::string traced;
   } cases[] = {
      { DIALECT_MYSQL, " ENGINE=InnoDB", "CREATE TABLE c1 (a text) ENGINE=InnoDB" },
      { DIALECT_MYSQL, " ENGINE=MyISAM", "CREATE TABLE c1 (a text) ENGINE=MyISAM" },
      { DIALECT_MYSQL, "", "CREATE TABLE c1 (a text)" },
      { DIALECT_PGSQL, " ENGINE=InnoDB", "CREATE TABLE c1 (a varchar)" },
      { DIALECT_SQLITE, " ENGINE=InnoDB", "CREATE TABLE c1 (a varchar)" },
   };
   for (const auto &c : cases)
   {
      g_nDbSyntax = c.syntax;
      // The suffix is appended only under MySQL syntax, and an empty one adds nothing.
      g_pszMySqlTableType = c.type;
      Capture();
      CreateTableSql("CREATE TABLE c1 (a $SQL:TEXT)");
      std::string out = Captured();
      EXPECT_EQ(out.substr(0, out.find('\n') + 1), ">>> " + c.traced + "\n");
      // Drops c1 so that the next case can create it again.
      vt::TryExec(db, "DROP TABLE c1");
   }
}

TEST_F(StatementTest, OverlongStatementIsRefusedNotCut)
{
   char buf[32];
   Capture();
   // The formatted text has 48 characters and the buffer allows 31, so it is refused whole: the
   // buffer is left empty and the failure shows the full text.
   EXPECT_EQ(FormatSql(buf, sizeof(buf), "DELETE FROM nodes WHERE id=%d OR id=%d", 1234567, 7654321), 0);
   EXPECT_EQ(Captured(), "SQL query failed (statement is too long: 48 characters, the limit is 31):\n"
                         "DELETE FROM nodes WHERE id=1234567 OR id=7654321\n");
   EXPECT_STREQ(buf, "");
   // Exactly 31 characters fit a 32-byte buffer, so this call succeeds.
   EXPECT_EQ(FormatSql(buf, sizeof(buf), "%s", std::string(31, 'x').c_str()), 1);

   // A long one shows its first 200 bytes, never half a character.
   char big[256];
   // Here 16 + 183 = 199 bytes come before the first two-byte "é", and the whole text is 304
   // bytes. Cutting at 200 bytes would split that character, so only 199 bytes are shown.
   std::string text = "UPDATE t SET a='" + std::string(183, 'x') + "\xC3\xA9\xC3\xA9" + std::string(100, 'y') + "'";
   Capture();
   EXPECT_EQ(FormatSql(big, sizeof(big), "%s", text.c_str()), 0);
   EXPECT_EQ(Captured(), "SQL query failed (statement is too long: 304 characters, the limit is 255):\n" +
                            text.substr(0, 199) + "...\n");
}

// A failed statement of more than 64 KiB (a quote never closed in a big
// command file) is shown by its start and its length; up to that, whole.
TEST_F(StatementTest, VeryLongFailedStatementShowsItsStartAndLength)
{
   g_bTraceQueries = 0;
   // A 29-byte head, 65505 x's and "')" make exactly 65536 bytes, which is shown whole. lengthy is
   // 100031 bytes and select is 100032, so both are shown as 200 bytes plus their length. The
   // failed select's line carries no engine message.
   const std::string whole = "INSERT INTO nowhere VALUES ('" + std::string(65536 - 31, 'x') + "')";
   const std::string lengthy = "INSERT INTO nowhere VALUES ('" + std::string(100000, 'x') + "')";
   const std::string select = "SELECT a FROM nowhere WHERE a='" + std::string(100000, 'x') + "'";
   ASSERT_EQ(whole.size(), 65536u);
   Capture();
   EXPECT_EQ(ExecQuery(whole.c_str()), 0);
   EXPECT_EQ(ExecQuery(lengthy.c_str()), 0);
   EXPECT_EQ(SelectQuery(select.c_str()), nullptr);
   EXPECT_EQ(Captured(), "SQL query failed (no such table: nowhere):\n" + whole + "\n" +
                            "SQL query failed (no such table: nowhere):\n" + lengthy.substr(0, 200) +
                            "... (100031 characters)\n" + "SQL query failed:\n" + select.substr(0, 200) +
                            "... (100032 characters)\n");
}

TEST_F(StatementTest, EnsureConfigParam)
{
   // A new row: one INSERT, the value encoded.
   Capture();
   // The value is encoded with "#" and two hex digits: the quote becomes #27, the double quote #22
   // and "#" itself #23.
   EXPECT_NE(EnsureConfigParam("Greeting", "it's \"#1\"", 1, 0, 0), 0);
   EXPECT_EQ(Captured(), ">>> INSERT INTO config (var_name,var_value,is_visible,need_server_restart) VALUES "
                         "('Greeting','it#27s #22#231#22',1,0)\n");
   // Existing, no overwrite: nothing at all, not even a trace.
   Capture();
   EXPECT_NE(EnsureConfigParam("Greeting", "other", 0, 1, 0), 0);
   EXPECT_EQ(Captured(), "");
   // Existing, overwrite: one UPDATE, the flags stay.
   Capture();
   // An empty value is stored as "#00". The flags passed here (0, 1) are not applied; the 1 and 0
   // from the insert remain.
   EXPECT_NE(EnsureConfigParam("Greeting", "", 0, 1, 1), 0);
   EXPECT_EQ(Captured(), ">>> UPDATE config SET var_value='#00' WHERE var_name='Greeting'\n");
   EXPECT_EQ(Rows("SELECT var_value,is_visible,need_server_restart FROM config"), "#00|1|0|\n");
   // A value whose statement would not fit: refused, nothing sent.
   Capture();
   // A 1000-byte value makes the statement too long, so the call returns 0 and no row is written.
   EXPECT_EQ(EnsureConfigParam("Long", std::string(1000, 'v').c_str(), 1, 0, 0), 0);
   EXPECT_NE(Captured().find("statement is too long"), std::string::npos);
   EXPECT_EQ(Rows("SELECT var_name FROM config WHERE var_name='Long'"), "");
}

TEST_F(StatementTest, ConfigReaders)
{
   vt::Exec(db, "INSERT INTO config VALUES ('Hex','0x10',1,0),('Oct','010',1,0),('Junk','12abc',1,0),"
                "('Empty','#00',1,0),('Max','4294967295',1,0),('Text','a#27b#0Ac',1,0),"
                "('Long','0123456789',1,0),('Huge','4294967379',1,0),('Tiny','-9999999999',1,0),"
                "('Wide','4294967297',1,0),('WideHex','0x100000001',1,0),('Vast','99999999999999999999999',1,0),"
                "('Minus','-1',1,0),('MinusMost','-4294967295',1,0),('MinusWide','-4294967297',1,0);");
   struct
   {
      const char *name;
      int32_t value;
   } ints[] = { { "Hex", 16 }, { "Oct", 8 }, { "Junk", 12 }, { "Empty", 0 }, { "Missing", -5 },
                { "Huge", INT32_MAX }, { "Tiny", INT32_MIN } };
   g_bTraceQueries = 0;
   for (const auto &c : ints)
      EXPECT_EQ(ReadConfigInt(c.name, -5), c.value) << c.name;
   // The unsigned reader converts as a 32-bit strtoul: beyond 32 bits it
   // stops at the limit, never wraps round; a minus sign negates.
   struct
   {
      const char *name;
      uint32_t value;
   } uints[] = { { "Max", 4294967295u }, { "Hex", 16 }, { "Oct", 8 }, { "Junk", 12 }, { "Empty", 0 },
                 { "Missing", 77 }, { "Huge", UINT32_MAX }, { "Wide", UINT32_MAX }, { "WideHex", UINT32_MAX },
                 { "Vast", UINT32_MAX }, { "Minus", UINT32_MAX }, { "MinusMost", 1 },
                 { "MinusWide", UINT32_MAX } };
   for (const auto &c : uints)
      EXPECT_EQ(ReadConfigUInt(c.name, 77), c.value) << c.name;

   char big[16];
   // "a#27b#0Ac" decodes to "a'b\nc".
   EXPECT_EQ(ReadConfigString("Text", big, sizeof(big), "dflt"), 1);
   EXPECT_STREQ(big, "a'b\nc");
   // The stored text is cut to the buffer before it is decoded.
   char buf[8];
   // Eight bytes keep 7 stored characters, "a#27b#0". The unfinished "#0" at the end is left as it
   // is.
   EXPECT_EQ(ReadConfigString("Text", buf, sizeof(buf), "dflt"), 1);
   EXPECT_STREQ(buf, "a'b#0");
   EXPECT_EQ(ReadConfigString("Long", buf, sizeof(buf), "dflt"), 1);
   EXPECT_STREQ(buf, "0123456");
   // A missing name returns 0, and the default is cut to 7 characters as well.
   EXPECT_EQ(ReadConfigString("Missing", buf, sizeof(buf), "default-too-long"), 0);
   EXPECT_STREQ(buf, "default");

   g_bTraceQueries = 1;
   Capture();
   // A 128-character name gives 0 and prints nothing. Only the lookup of "Hex" is traced.
   EXPECT_EQ(ReadConfigString(std::string(128, 'n').c_str(), buf, sizeof(buf), "d"), 0);
   EXPECT_EQ(ReadConfigString("Hex", buf, sizeof(buf), "d"), 1);
   EXPECT_EQ(Captured(), ">>> SELECT var_value FROM config WHERE var_name='Hex'\n");
}

}  // namespace
