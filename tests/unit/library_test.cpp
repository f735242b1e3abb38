// Unit tests of the companion libraries: the string encoding, the
// configuration loader, in-place replacement, whole-file reading, UUIDs,
// and the field readers of the database library on a real SQLite file.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <set>
#include <string>

#include "library_db.h"
#include <velmor.h>

namespace {

// Decodes in place on a copy (decoding never lengthens the text), then cuts the result at its
// first NUL, so "x#00y" comes back as "x".
std::string Decode(const std::string &s)
{
   std::string copy = s;
   DecodeSQLString(&copy[0]);
   return std::string(copy.c_str());
}

std::string Encode(const std::string &s)
{
   // EncodeSQLString returns a heap buffer that the caller frees.
   char *p = EncodeSQLString(s.c_str());
   std::string out(p);
   free(p);
   return out;
}

TEST(Encoding, EscapesEverythingThatCouldBreakALiteral)
{
   // Each pair is checked both ways: plain text encodes to exactly the second string, and that
   // decodes back. The empty text becomes "#00", and '#' itself is escaped as "#23", so a literal
   // "#25" survives as text. DEL and control bytes are escaped, while bytes at or above 0x80 pass
   // through unchanged.
   struct
   {
      std::string plain, encoded;
   } cases[] = {
      { "", "#00" },
      { "plain text 123", "plain text 123" },
      { "it's", "it#27s" },
      { "say \"hi\"", "say #22hi#22" },
      { "#25", "#2325" },
      { "back\\slash", "back#5Cslash" },
      { "line\r\nbreak\ttab", "line#0D#0Abreak#09tab" },
      { "del\x7f", "del#7F" },
      { "esc\x1b[31m", "esc#1B[31m" },
      { "100% <ok>; ok", "100% <ok>; ok" },
      { "caf\xc3\xa9", "caf\xc3\xa9" },
   };
   for (const auto &c : cases)
   {
      EXPECT_EQ(Encode(c.plain), c.encoded) << c.plain;
      EXPECT_EQ(Decode(c.encoded), c.plain) << c.encoded;
   }
}

TEST(Encoding, MalformedSequencesStayAndNeverGrow)
{
   struct
   {
      // Incomplete or non-hex sequences are kept as written. In "##41" the first '#' stays and
      // "#41" becomes 'A'. Lower-case hex digits are read, and "#00" ends the text because Decode
      // stops at the NUL.
      std::string in, out;
   } cases[] = {
      { "#", "#" }, { "#4", "#4" }, { "#G1", "#G1" }, { "a#4g", "a#4g" }, { "##41", "#A" },
      { "#41#42", "AB" }, { "#6a", "j" }, { "x#00y", "x" },
   };
   for (const auto &c : cases)
   {
      EXPECT_EQ(Decode(c.in), c.out) << c.in;
      // Whatever the input, decoding yields no more bytes than it was given.
      EXPECT_LE(Decode(c.in).size(), c.in.size());
   }
}

TEST(Encoding, RoundTripOfEveryByte)
{
   std::string all;
   // Byte 0 is left out: inside a C string it would end the text before EncodeSQLString saw the
   // rest.
   for (int i = 1; i < 256; i++)
      all += (char)i;
   std::string encoded = Encode(all);
   EXPECT_EQ(encoded.find('\''), std::string::npos);
   EXPECT_EQ(encoded.find('"'), std::string::npos);
   EXPECT_EQ(encoded.find('\\'), std::string::npos);
   EXPECT_EQ(encoded.find('\n'), std::string::npos);
   EXPECT_EQ(Decode(encoded), all);
}

TEST(TranslateStr, ReplacesInPlaceWithoutGrowing)
{
   // Replacement happens within the array itself: "$SQL:TEXT" (9 bytes) shrinks to "varchar" (7),
   // and "$SQL:INT64" to "number(20)" is an equal 10 for 10.
   char text[] = "a $SQL:TEXT b $SQL:TEXT$SQL:TEXT c";
   TranslateStr(text, "$SQL:TEXT", "varchar");
   EXPECT_STREQ(text, "a varchar b varcharvarchar c");
   char text2[] = "$SQL:INT64";
   TranslateStr(text2, "$SQL:INT64", "number(20)");
   EXPECT_STREQ(text2, "number(20)");
   char text3[] = "short";
   // When the replacement is longer than the pattern ("sh", 2 bytes, by "longer", 6), it returns 0
   // and leaves the text untouched.
   EXPECT_EQ(TranslateStr(text3, "sh", "longer"), 0);
   EXPECT_STREQ(text3, "short");
}

TEST(LoadFile, WholeFileWithNulAfterIt)
{
   std::string dir = vt::TempDir();
   // 13 bytes with a NUL inside them: the size must come from the file, not from strlen.
   std::string contents("one\0two\nthree", 13);
   vt::WriteFile(dir + "/f", contents);
   uint32_t size = 0;
   char *p = LoadFile((dir + "/f").c_str(), &size);
   ASSERT_NE(p, nullptr);
   EXPECT_EQ(size, 13u);
   EXPECT_EQ(std::string(p, size), contents);
   // One NUL is placed after the last byte, so the buffer can also be read as a string.
   EXPECT_EQ(p[size], 0);
   free(p);
   // A missing path and a directory both give nullptr.
   EXPECT_EQ(LoadFile((dir + "/missing").c_str(), &size), nullptr);
   EXPECT_EQ(LoadFile(dir.c_str(), &size), nullptr);
}

TEST(Uuid, TextFormIs36LowerCaseCharacters)
{
   std::set<std::string> seen;
   for (int i = 0; i < 100; i++)
   {
      uuid_t u;
      char buf[64];
      uuid_generate(u);
      std::string s = uuid_to_string(u, buf);
      ASSERT_EQ(s.size(), 36u);
      for (size_t k = 0; k < s.size(); k++)
      {
         // The canonical 8-4-4-4-12 layout puts dashes at offsets 8, 13, 18 and 23.
         if (k == 8 || k == 13 || k == 18 || k == 23)
            EXPECT_EQ(s[k], '-');
         else
            EXPECT_TRUE(isxdigit((unsigned char)s[k]) && !isupper((unsigned char)s[k])) << s;
      }
      seen.insert(s);
   }
   // The 100 generated values must all be distinct.
   EXPECT_EQ(seen.size(), 100u);
}

// The loader with a small template of its own.
struct LoaderTest : ::testing::Test
{
   // The buffers are small on purpose: server holds at most 7 bytes plus the NUL, which the
   // too-long case relies on. The template ends with a CT_END entry, and LogFile is accepted but
   // stored nowhere.
   char name[16] = "default";
   char server[8] = "";
   ConfigTemplateEntry tmpl[4] = {
      { "DBName", CT_STRING, 0, 0, sizeof(name), 0, name },
      { "DBServer", CT_STRING, 0, 0, sizeof(server), 0, server },
      { "LogFile", CT_IGNORE, 0, 0, 0, 0, nullptr },
      { "", CT_END, 0, 0, 0, 0, nullptr },
   };
   // Writes the text to a temporary file and captures stderr during loading. Every occurrence of
   // the file's path is replaced by "FILE", so the expected messages do not depend on the
   // temporary folder.
   std::string Load(const std::string &text, int strict = 1, int *result = nullptr)
   {
      std::string path = vt::WriteFile(vt::TempDir() + "/c.conf", text);
      testing::internal::CaptureStderr();
      int r = VlLoadConfig(path.c_str(), "", tmpl, strict);
      std::string err = testing::internal::GetCapturedStderr();
      if (result != nullptr)
         *result = r;
      size_t pos = err.find(path);
      while (pos != std::string::npos)
      {
         err.replace(pos, path.size(), "FILE");
         pos = err.find(path);
      }
      return err;
   }
};

TEST_F(LoaderTest, Syntax)
{
   int r = -1;
   // This covers a leading UTF-8 BOM, '#' and ';' comments, blank lines, spaces around '=' and the
   // value, quotes, and a CRLF line end. A repeated key keeps its last value (h2). Keys after the
   // "[other]" header are neither applied nor reported: name stays "my db".
   EXPECT_EQ(Load("\xEF\xBB\xBF# comment\n; comment\n\n  DBName =  \"my db\"  \r\nLogFile = /var/log/x\nDBServer=h1\nDBServer = h2\n"
                  "[other]\nUnknown = 1\nDBName = no\n",
                  1, &r),
             "");
   EXPECT_EQ(r, 0);
   EXPECT_STREQ(name, "my db");
   EXPECT_STREQ(server, "h2");
}

TEST_F(LoaderTest, ErrorsNameFileLineAndKey)
{
   struct
   {
      std::string text, err;
      bool failed;
   } cases[] = {
      { "DBNmae = x\n", "FILE:1: unknown key \"DBNmae\" (did you mean \"DBName\"?)\n", true },
      { "dbservr = x\n", "FILE:1: unknown key \"dbservr\" (did you mean \"DBServer\"?)\n", true },
      { "LogFileSize = 1\n", "FILE:1: warning: unknown key \"LogFileSize\" ignored\n", false },
      { "DebugLevel = 7\nDBN = x\n",
        "FILE:1: warning: unknown key \"DebugLevel\" ignored\nFILE:2: warning: unknown key \"DBN\" ignored\n", false },
      { "\nDBName\n", "FILE:2: line is not \"Key = Value\"\n", true },
      { "DBServer = 12345678\n", "FILE:1: value of \"DBServer\" is too long (8 bytes, at most 7)\n", true },
   };
   for (const auto &c : cases)
   {
      int r = 0;
      EXPECT_EQ(Load(c.text, 1, &r), c.err);
      EXPECT_EQ(r != 0, c.failed) << c.text;
   }
   int r = 0;
   // With strict set to 0 the same faults print nothing and succeed, and the too-long value is cut
   // to its first 7 bytes.
   EXPECT_EQ(Load("DBNmae = x\nDebugLevel = 7\nDBServer = 12345678\n", 0, &r), "");
   EXPECT_EQ(r, 0);
   EXPECT_STREQ(server, "1234567");
}

TEST_F(LoaderTest, MissingFileFails)
{
   testing::internal::CaptureStderr();
   // A missing file fails, and the message names its path.
   EXPECT_NE(VlLoadConfig("/nonexistent/velmord.conf", "", tmpl, 1), 0);
   EXPECT_NE(testing::internal::GetCapturedStderr().find("/nonexistent/velmord.conf"), std::string::npos);
}

// Field readers and transactions on a real SQLite file through the library.
struct SqliteLibraryTest : ::testing::Test
{
   db_handle_t h = nullptr;
   void SetUp() override
   {
      // Each test gets a fresh SQLite database file.
      h = ut::ConnectLibrary(vt::NewDb());
      ASSERT_NE(h, nullptr);
   }
   void TearDown() override { ut::DisconnectLibrary(h); }
};

TEST_F(SqliteLibraryTest, FieldReaders)
{
   char err[DBDRV_MAX_ERROR_TEXT];
   ASSERT_NE(DBQueryEx(h, "CREATE TABLE t (a varchar(20), b integer)", err), 0) << err;
   ASSERT_NE(DBQuery(h, "INSERT INTO t VALUES ('-2147483648', NULL), ('4294967295', 7), ('10.0.0.1', 12),"
                        "('300.1.1.1', 1), ('0x10', 2), ('12abc', 3)"),
             0);
   db_result_t r = DBSelect(h, "SELECT a, b FROM t ORDER BY rowid");
   ASSERT_NE(r, nullptr);
   ASSERT_EQ(DBGetNumRows(r), 6);
   // 8 bytes on purpose: "-2147483648" comes back cut to 7 characters. A NULL field and a row past
   // the end (9 of 6) both read as "".
   char buf[8];
   EXPECT_STREQ(DBGetField(r, 0, 0, buf, sizeof(buf)), "-214748");
   EXPECT_STREQ(DBGetField(r, 0, 1, buf, sizeof(buf)), "");
   EXPECT_STREQ(DBGetField(r, 9, 0, buf, sizeof(buf)), "");
   EXPECT_EQ(DBGetFieldLong(r, 0, 0), INT32_MIN);
   // The unsigned reader turns "-2147483648" into 2147483648.
   EXPECT_EQ(DBGetFieldULong(r, 0, 0), 2147483648u);
   EXPECT_EQ(DBGetFieldULong(r, 1, 0), 4294967295u);
   EXPECT_EQ(DBGetFieldLong(r, 1, 0), INT32_MAX);   // out of range: the nearest limit, no wrap-round
   EXPECT_EQ(DBGetFieldLong(r, 0, 1), 0);
   EXPECT_EQ(DBGetFieldIPAddr(r, 2, 0), 0x0A000001u);
   EXPECT_EQ(DBGetFieldIPAddr(r, 3, 0), 0u);
   EXPECT_EQ(DBGetFieldIPAddr(r, 0, 1), 0u);
   // No hex prefix is understood ("0x10" reads as 0), and leading digits are taken up to the first
   // non-digit ("12abc" reads as 12).
   EXPECT_EQ(DBGetFieldLong(r, 4, 0), 0);
   EXPECT_EQ(DBGetFieldLong(r, 5, 0), 12);
   DBFreeResult(r);

   EXPECT_EQ(DBSelect(h, "SELECT nothing FROM nowhere"), nullptr);
   EXPECT_EQ(DBQueryEx(h, "INSERT INTO nowhere VALUES (1)", err), 0);
   // The error buffer receives SQLite's own message text.
   EXPECT_STREQ(err, "no such table: nowhere");
}

TEST_F(SqliteLibraryTest, TransactionsCommitAndRollBack)
{
   ASSERT_NE(DBQuery(h, "CREATE TABLE t (a integer)"), 0);
   ASSERT_NE(DBBegin(h), 0);
   ASSERT_NE(DBQuery(h, "INSERT INTO t VALUES (1)"), 0);
   // The rollback discards row 1, and the commit keeps row 2, so exactly one row with value 2
   // remains.
   ASSERT_NE(DBRollback(h), 0);
   ASSERT_NE(DBBegin(h), 0);
   ASSERT_NE(DBQuery(h, "INSERT INTO t VALUES (2)"), 0);
   ASSERT_NE(DBCommit(h), 0);
   db_result_t r = DBSelect(h, "SELECT a FROM t");
   ASSERT_EQ(DBGetNumRows(r), 1);
   EXPECT_EQ(DBGetFieldLong(r, 0, 0), 2);
   DBFreeResult(r);
   // A COMMIT with no transaction open reports failure.
   EXPECT_EQ(DBCommit(h), 0);
}

// A statement after which SQLite has left the transaction by itself (here a
// trigger's RAISE(ROLLBACK)): the statements after it fail instead of each
// committing on its own, the COMMIT fails, and nothing of it is stored.
TEST_F(SqliteLibraryTest, TransactionTheEngineEndedFailsWhatFollows)
{
   ASSERT_NE(DBQuery(h, "CREATE TABLE t (a integer)"), 0);
   ASSERT_NE(DBQuery(h, "CREATE TABLE refused (a integer)"), 0);
   // Every insert into "refused" makes SQLite roll back the whole open transaction, not just the
   // statement.
   ASSERT_NE(DBQuery(h, "CREATE TRIGGER undo BEFORE INSERT ON refused BEGIN SELECT RAISE(ROLLBACK, 'refused'); END"),
             0);
   ASSERT_NE(DBBegin(h), 0);
   ASSERT_NE(DBQuery(h, "INSERT INTO t VALUES (1)"), 0);
   char err[DBDRV_MAX_ERROR_TEXT];
   EXPECT_EQ(DBQueryEx(h, "INSERT INTO refused VALUES (1)", err), 0);
   EXPECT_STREQ(err, "refused");
   // The next statement is refused, and its message names the earlier error, rather than the
   // statement running on its own outside any transaction.
   EXPECT_EQ(DBQueryEx(h, "INSERT INTO t VALUES (2)", err), 0);
   EXPECT_STREQ(err, "SQLite rolled the transaction back at an earlier error (refused)");
   // The reason goes to the caller, which prints it; the library prints nothing.
   char reason[DBDRV_MAX_ERROR_TEXT] = "";
   testing::internal::CaptureStderr();
   EXPECT_EQ(DBCommitEx(h, reason), DB_COMMIT_FAILED);
   EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
   EXPECT_STRNE(reason, "");
   // Row 1, inserted before the trigger fired, is gone as well.
   db_result_t r = DBSelect(h, "SELECT count(*) FROM t");
   ASSERT_NE(r, nullptr);
   EXPECT_EQ(DBGetFieldLong(r, 0, 0), 0);
   DBFreeResult(r);
}

}  // namespace
