/*
 * stored_values_test.cpp - values and texts exactly as stored:
 *   - a stored text that the tool copies into a statement is quoted by the
 *     engine's client library for the session, whatever the session's
 *     escaping rules and character set: on PostgreSQL with
 *     standard_conforming_strings off, on MariaDB with GBK asked for and
 *     with NO_BACKSLASH_ESCAPES, the copied rows hold the stored bytes, no
 *     statement changes meaning and no table is lost;
 *   - config values read, decoded and encoded again keep their characters
 *     whatever character set the configuration asks the session for;
 *   - a stored name cut to its buffer ends at a whole UTF-8 character (so
 *     PostgreSQL takes it), and bytes that are no UTF-8 pass as they are;
 *   - C1 controls and bidirectional overrides from the database or the
 *     command line never reach the terminal as they are;
 *   - the engine's error texts arrive unchanged whatever the password is.
 */
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "harness.h"

namespace {

/* A text as the contents of a literal in the test's own statements: quotes
   doubled, and on MySQL (whose default mode reads backslashes) backslashes
   doubled too. */
std::string Literal(vt::Engine e, const std::string &text)
{
   std::string out;
   for (char ch : text)
   {
      if (ch == '\'' || (ch == '\\' && e == vt::Engine::MySQL))
         out += ch;
      out += ch;
   }
   return out;
}

bool Available(vt::Engine e)
{
   for (vt::Engine known : vt::TestEngines())
      if (known == e)
         return true;
   return false;
}

/* Adds words to the DBDrvParams line of the database's configuration. */
void AddDriverParams(const vt::TestDb &db, const std::string &words)
{
   std::string text = vt::ReadFile(db.config);
   text = std::regex_replace(text, std::regex("(DBDrvParams = [^\n]*)"), "$1 " + words);
   vt::WriteFile(db.config, text);
}

const std::string kSucceeded = "Database upgrade succeeded\n";

bool EndsWith(const std::string &text, const std::string &end)
{
   return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

/*
 * Step 80 to 81 copies schedules and addresses as stored.  Each setting
 * below once let a stored value end its literal: doubled quotes are no
 * quoting where a backslash escapes the quote after it (PostgreSQL with
 * standard_conforming_strings off, MySQL), and a GBK character whose second
 * byte is a backslash (0xBF 0x5C, U+7E17) swallows the backslash that
 * doubled quoting put before a quote.  The schedules try to drop nodes or
 * to add a row; every copy must hold the stored bytes exactly.
 */
TEST(QuotedAsStored, SchedulesAndAddressesUnderEngineSettings)
{
   const std::vector<std::string> schedules = {
      "\\'); DROP TABLE nodes; --",
      "\xe7\xb8\x97'),(99,99,@@version)#",
      "\xe7\xb8\x97\\'),(98,98,@@version)#",
      "a\\b\\\\c\\",
      "it's \xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82",
   };
   const std::vector<std::string> addresses = { "\\'),(1", "\xe7\xb8\x97'", "a\\b", "''" };
   struct
   {
      const char *what;
      vt::Engine engine;
      std::string driverParams;           // added to DBDrvParams
      std::string setting;                // run on the database once its rows are in
   } cases[] = {
      { "sqlite", vt::Engine::SQLite, "", "" },
      { "pgsql", vt::Engine::PgSQL, "", "" },
      { "pgsql, standard_conforming_strings off", vt::Engine::PgSQL, "",
        "ALTER DATABASE \"%DB%\" SET standard_conforming_strings=off" },
      { "mysql", vt::Engine::MySQL, "", "" },
      { "mysql, charset gbk", vt::Engine::MySQL, "charset=gbk", "" },
      { "mysql, NO_BACKSLASH_ESCAPES",  vt::Engine::MySQL,
        "init_command=SET/**/sql_mode=CONCAT(@@sql_mode,',NO_BACKSLASH_ESCAPES')", "" },
      { "odbc, standard_conforming_strings off", vt::Engine::ODBC, "",
        "ALTER DATABASE \"%DB%\" SET standard_conforming_strings=off" },
   };
   for (const auto &c : cases)
   {
      if (!Available(c.engine))
         continue;
      vt::TestDb db = vt::FixtureDb(c.engine, 65);
      std::string sql;
      for (size_t i = 0; i < schedules.size(); i++)
         sql += "INSERT INTO dci_schedules (item_id,schedule) VALUES (" + std::to_string(700 + i) + ",'" +
                Literal(c.engine, schedules[i]) + "');\n";
      for (size_t i = 0; i < addresses.size(); i++)
         sql += "INSERT INTO address_lists (list_type,addr_type,addr1,addr2) VALUES (9," + std::to_string(i) + ",'" +
                Literal(c.engine, addresses[i]) + "','" + Literal(c.engine, addresses[(i + 1) % addresses.size()]) +
                "');\n";
      vt::Exec(db, sql);
      if (!c.setting.empty())
         vt::Exec(db, std::regex_replace(c.setting, std::regex("%DB%"), db.name));
      if (!c.driverParams.empty())
         AddDriverParams(db, c.driverParams);
      std::string nodes = vt::QueryValue(db, "SELECT count(*) FROM nodes");
      std::string scheduleRows = vt::QueryValue(db, "SELECT count(*) FROM dci_schedules");
      std::string addressRows = vt::QueryValue(db, "SELECT count(*) FROM address_lists");

      vt::RunResult r = vt::Run(db, { "-f", "upgrade" });
      EXPECT_TRUE(EndsWith(r.out, kSucceeded)) << c.what << "\n" << r.out;
      EXPECT_EQ(r.out.find("SQL query failed"), std::string::npos) << c.what << "\n" << r.out;
      EXPECT_EQ(vt::QueryValue(db, "SELECT count(*) FROM nodes"), nodes) << c.what;
      EXPECT_EQ(vt::QueryValue(db, "SELECT count(*) FROM dci_schedules"), scheduleRows) << c.what;
      EXPECT_EQ(vt::QueryValue(db, "SELECT count(*) FROM address_lists"), addressRows) << c.what;
      for (size_t i = 0; i < schedules.size(); i++)
         EXPECT_EQ(vt::QueryValue(db, "SELECT schedule FROM dci_schedules WHERE item_id=" + std::to_string(700 + i)),
                   schedules[i])
            << c.what << ", schedule " << i;
      for (size_t i = 0; i < addresses.size(); i++)
      {
         auto rows = vt::Query(db, "SELECT addr1,addr2 FROM address_lists WHERE list_type=9 AND addr_type=" +
                                      std::to_string(i));
         ASSERT_EQ(rows.size(), 1u) << c.what << ", address " << i;
         EXPECT_EQ(rows[0][0], addresses[i]) << c.what << ", address " << i;
         EXPECT_EQ(rows[0][1], addresses[(i + 1) % addresses.size()]) << c.what << ", address " << i;
      }
   }
}

/*
 * Config values that an upgrade reads and writes again (the root object
 * names of step 26 to 27, the index command moved by step 25 to 26) hold
 * characters whose GBK form ends in the byte of a backslash (U+4E57 is
 * 0x81 0x5C, U+7E17 is 0xBF 0x5C) next to encoded quotes and backslashes.
 * Written again byte by byte through a GBK session they lost a character
 * and gained a backslash; through every connection they arrive whole.
 */
TEST(QuotedAsStored, ConfigValuesWrittenAgainUnderEngineSettings)
{
   const std::string kRootName = "\xe4\xb9\x97#27s \xe7\xb8\x97#5C Net";            // 乗's 縗\ Net, encoded
   const std::string kServiceName = "\xe7\xb8\x97";
   const std::string kIndexCommand = "CREATE INDEX idx_\xe4\xb9\x97 ON idata_%d(item_id) -- \xe7\xb8\x97#27";
   struct
   {
      const char *what;
      vt::Engine engine;
      std::string driverParams;   // added to DBDrvParams
   } cases[] = {
      { "sqlite", vt::Engine::SQLite, "" },
      { "pgsql", vt::Engine::PgSQL, "" },
      { "pgsql, client_encoding GBK", vt::Engine::PgSQL, "client_encoding=GBK" },
      { "mysql", vt::Engine::MySQL, "" },
      { "mysql, charset gbk", vt::Engine::MySQL, "charset=gbk" },
      { "mysql, charset gbk in init_command", vt::Engine::MySQL, "init_command=SET/**/NAMES/**/gbk" },
      { "odbc", vt::Engine::ODBC, "" },
   };
   for (const auto &c : cases)
   {
      if (!Available(c.engine))
         continue;
      vt::TestDb db = vt::FixtureDb(c.engine, 14);
      vt::SetConfigValue(db, "TopologyRootObjectName", kRootName);
      vt::SetConfigValue(db, "ServiceRootObjectName", kServiceName);
      vt::SetConfigValue(db, "IDataIndexCreationCommand", kIndexCommand);
      if (!c.driverParams.empty())
         AddDriverParams(db, c.driverParams);

      vt::RunResult r = vt::Run(db, { "-f", "upgrade" });
      EXPECT_TRUE(EndsWith(r.out, kSucceeded)) << c.what << "\n" << r.out;
      EXPECT_EQ(vt::QueryValue(db, "SELECT name FROM object_properties WHERE object_id=1"), kRootName) << c.what;
      EXPECT_EQ(vt::QueryValue(db, "SELECT name FROM object_properties WHERE object_id=2"), kServiceName) << c.what;
      EXPECT_EQ(vt::ConfigValue(db, "IDataIndexCreationCommand_0"), kIndexCommand) << c.what;
   }
}

/* n copies of a text. */
std::string Repeat(const std::string &text, int n)
{
   std::string out;
   for (int i = 0; i < n; i++)
      out += text;
   return out;
}

const std::string kZhe = "\xd0\x96";              // Cyrillic capital Zhe, 2 bytes
const std::string kEuro = "\xe2\x82\xac";         // 3 bytes
const std::string kFace = "\xf0\x9f\x98\x80";     // 4 bytes

/* Step 26 to 27 reads object names into 64 bytes: a longer name keeps the
   whole characters of its first 63 bytes, on every engine, and the step
   passes (on PostgreSQL a half character would be refused). */
/* Containers 60, 61, ... with these names, each with its access options,
   for step 26 to copy into object_properties. */
void AddContainers(const vt::TestDb &db, const std::vector<std::string> &names)
{
   std::string sql;
   for (size_t i = 0; i < names.size(); i++)
   {
      std::string id = std::to_string(60 + i);
      sql += "INSERT INTO containers VALUES (" + id + ",'" + names[i] + "',0,0,0,'');\n"
             "INSERT INTO access_options VALUES (" + id + ",1);\n";
   }
   vt::Exec(db, sql);
}

struct WholeCharacters : ::testing::TestWithParam<vt::Engine>
{
};

TEST_P(WholeCharacters, ObjectNamesCutToTheirBuffer)
{
   struct
   {
      std::string stored;
      std::string copied;
   } names[] = {
      { Repeat(kZhe, 31), Repeat(kZhe, 31) },
      { Repeat(kZhe, 32), Repeat(kZhe, 31) },
      { Repeat(kZhe, 33), Repeat(kZhe, 31) },
      { Repeat(kZhe, 63), Repeat(kZhe, 31) },
      { Repeat(kFace, 16), Repeat(kFace, 15) },
      { "a" + Repeat(kFace, 16), "a" + Repeat(kFace, 15) },
      { "abc" + Repeat(kEuro, 20), "abc" + Repeat(kEuro, 20) },
      { "abcd" + Repeat(kEuro, 20), "abcd" + Repeat(kEuro, 19) },
   };
   // The fixture's own run is the reference: the names change nothing in
   // the output.
   vt::RunResult plain = vt::Run(vt::FixtureDb(GetParam(), 14), { "-f", "upgrade" });
   ASSERT_TRUE(EndsWith(plain.out, kSucceeded)) << plain.out;

   vt::TestDb db = vt::FixtureDb(GetParam(), 14);
   std::vector<std::string> stored;
   for (const auto &n : names)
      stored.push_back(n.stored);
   AddContainers(db, stored);

   vt::RunResult r = vt::Run(db, { "-f", "upgrade" });
   EXPECT_EQ(r.out, plain.out);
   EXPECT_EQ(r.status, 0);
   for (size_t i = 0; i < sizeof(names) / sizeof(names[0]); i++)
      EXPECT_EQ(vt::QueryValue(db, "SELECT name FROM object_properties WHERE object_id=" + std::to_string(60 + i)),
                names[i].copied)
         << i;
}

/* The lock texts are read into 256 bytes and decoded: a cut inside a
   character, raw or spelled as "#xx#xx", leaves no half of it. */
TEST_P(WholeCharacters, LockTextsCutToTheirBuffer)
{
   vt::TestDb db = vt::InitDb(GetParam());
   // Room for config values longer than the shipped 255 characters.
   if (GetParam() == vt::Engine::MySQL)
      vt::Exec(db, "ALTER TABLE config MODIFY var_value longtext;\n");
   else if (GetParam() != vt::Engine::SQLite)
      vt::Exec(db, "ALTER TABLE config ALTER COLUMN var_value TYPE text;\n");
   struct
   {
      std::string stored;
      std::string shown;
   } texts[] = {
      { Repeat("#D0#96", 50), Repeat(kZhe, 42) },                   // cut after "#D0"
      { "a" + Repeat("#D0#96", 50), "a" + Repeat(kZhe, 42) + "#D" }, // an escape cut short stays
      { Repeat(kZhe, 200), Repeat(kZhe, 127) },                     // cut inside a raw character
      { "ab" + Repeat(kFace, 70), "ab" + Repeat(kFace, 63) },
   };
   for (const auto &t : texts)
   {
      vt::SetConfigValue(db, "DBLockStatus", t.stored);
      vt::SetConfigValue(db, "DBLockInfo", "i");
      vt::RunResult r = vt::Run(db, { "reindex" });
      EXPECT_EQ(r.out, std::string(vt::kBanner) + "Database is locked by server " + t.shown + " [i]\n");
   }
}

INSTANTIATE_TEST_SUITE_P(Engines, WholeCharacters, testing::ValuesIn(vt::TestEngines()), vt::EngineParamName());

/* SQLite keeps bytes that are no UTF-8: they are copied as they are, and a
   cut next to them is not moved (there is no character to keep whole). */
TEST(WholeCharactersSqlite, InvalidBytesPassUnchanged)
{
   struct
   {
      std::string stored;
      std::string copied;
   } names[] = {
      { "x\xff\xfe\xc0y", "x\xff\xfe\xc0y" },
      { std::string(62, 'a') + "\x80\x80", std::string(62, 'a') + "\x80" },
      { std::string(61, 'a') + "\xd0zzz", std::string(61, 'a') + "\xd0z" },
      { std::string(61, 'a') + "\xe2\x82", std::string(61, 'a') + "\xe2\x82" },
      { std::string(62, 'a') + "\xe2\x82", std::string(62, 'a') + "\xe2" },
   };
   vt::TestDb db = vt::FixtureDb(vt::Engine::SQLite, 14);
   std::vector<std::string> stored;
   for (const auto &n : names)
      stored.push_back(n.stored);
   AddContainers(db, stored);

   vt::RunResult r = vt::Run(db, { "-f", "upgrade" });
   EXPECT_TRUE(EndsWith(r.out, kSucceeded)) << r.out;
   for (size_t i = 0; i < sizeof(names) / sizeof(names[0]); i++)
      EXPECT_EQ(vt::QueryValue(db, "SELECT name FROM object_properties WHERE object_id=" + std::to_string(60 + i)),
                names[i].copied)
         << i;
}

}  // namespace

namespace {

/*
 * What reaches the terminal from the database and the command line:
 * C1 controls (as UTF-8, or a lone byte 0x80 to 0x9F; 0x9B is a CSI on
 * many terminals) are shown in meta notation like the C0 controls in caret
 * notation, bidirectional overrides and isolates as <U+XXXX>; printable
 * UTF-8 stays intact.  The stored values themselves are copied unchanged.
 */
TEST(VisibleText, ControlsFromRowsAndCommandLine)
{
   struct
   {
      std::string stored;
      std::string shown;
   } texts[] = {
      { "a\xc2\x9b" "31mb", "aM-^[31mb" },
      { "raw\x9b" "2J", "rawM-^[2J" },
      { "\xc2\x80\xc2\x85\xc2\x9f", "M-^@M-^EM-^_" },
      { "\xe2\x80\xaa\xe2\x80\xab\xe2\x80\xac\xe2\x80\xad\xe2\x80\xae" "evil",
        "<U+202A><U+202B><U+202C><U+202D><U+202E>evil" },
      { "\xe2\x81\xa6iso\xe2\x81\xa7\xe2\x81\xa8\xe2\x81\xa9", "<U+2066>iso<U+2067><U+2068><U+2069>" },
      { "\xd0\x9f\xd1\x80\xd0\xb8 \xf0\x9f\x98\x80 \xc3\xa9 \xe2\x80\x9cq\xe2\x80\x9d \xc2\xa0",
        "\xd0\x9f\xd1\x80\xd0\xb8 \xf0\x9f\x98\x80 \xc3\xa9 \xe2\x80\x9cq\xe2\x80\x9d \xc2\xa0" },
      // No UTF-8: bytes 0xA0 and up pass, a lone 0x80 to 0x9F is a C1 control.
      { "bad \xc0\xaf \xed\xa0\x80 \xe2\x80", "bad \xc0\xaf \xed\xa0M-^@ \xe2M-^@" },
   };

   // Rows: schedules copied by step 80 to 81, traced.
   vt::TestDb db = vt::FixtureDb(vt::Engine::SQLite, 65);
   std::string sql;
   for (size_t i = 0; i < sizeof(texts) / sizeof(texts[0]); i++)
      sql += "INSERT INTO dci_schedules (item_id,schedule) VALUES (" + std::to_string(800 + i) + ",'" +
             texts[i].stored + "');\n";
   vt::Exec(db, sql);
   vt::RunResult r = vt::Run(db, { "-t", "-f", "upgrade" });
   EXPECT_TRUE(EndsWith(r.out, kSucceeded)) << r.out;
   for (size_t i = 0; i < sizeof(texts) / sizeof(texts[0]); i++)
   {
      EXPECT_NE(r.out.find("VALUES(" + std::to_string(800 + i) + "," + std::to_string(5 + i) + ",'" + texts[i].shown +
                           "')\n"),
                std::string::npos)
         << i << "\n" << r.out;
      EXPECT_EQ(vt::QueryValue(db, "SELECT schedule FROM dci_schedules WHERE item_id=" + std::to_string(800 + i)),
                texts[i].stored)
         << i;
   }

   // Lock texts from config, and a command word from the command line.
   vt::TestDb locked = vt::InitDb(vt::Engine::SQLite);
   for (const auto &t : texts)
   {
      vt::SetConfigValue(locked, "DBLockStatus", t.stored);
      vt::SetConfigValue(locked, "DBLockInfo", t.stored);
      r = vt::Run(locked, { "reindex" });
      EXPECT_EQ(r.out, std::string(vt::kBanner) + "Database is locked by server " + t.shown + " [" + t.shown + "]\n");

      r = vt::Run(locked, { t.stored });
      EXPECT_EQ(r.out, std::string(vt::kBanner) + "Invalid command \"" + t.shown +
                          "\". Type vldbmgr -h for command line syntax.\n");
      EXPECT_EQ(r.status, 1);
   }
}

/* True when the text is whole UTF-8: no character cut short, nor any other broken form. */
bool IsWholeUtf8(const std::string &text)
{
   for (size_t i = 0; i < text.size();)
   {
      unsigned char c = (unsigned char)text[i];
      size_t n = c < 0x80 ? 1 : c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
      if (n == 0 || i + n > text.size())
         return false;
      for (size_t j = 1; j < n; j++)
         if (((unsigned char)text[i + j] & 0xC0) != 0x80)
            return false;
      i += n;
   }
   return true;
}

/*
 * The engine's messages on standard error go through the same escaping as
 * standard output, and one longer than its 1,024-byte buffer is cut on a
 * whole character: the missing table of a config view holds an escape
 * sequence that would retitle the terminal, then two-byte letters (twice,
 * one byte apart, so that one of the cuts falls inside a letter).
 */
TEST(VisibleText, EngineMessagesOnStandardError)
{
   const std::string pads[] = { "", "x" };
   for (const std::string &pad : pads)
   {
      vt::TestDb db = vt::NewDb(vt::Engine::SQLite);
      std::string table = "t\x1b]0;owned\x07" + pad;
      for (int i = 0; i < 600; i++)
         table += "\xc3\xa9";
      vt::Exec(db, "CREATE VIEW config AS SELECT var_value,var_name FROM \"" + table + "\";\n");
      vt::RunResult r = vt::Run(db, { "check" });
      EXPECT_EQ(r.out, std::string(vt::kBanner) + "Unable to determine database syntax\n");
      EXPECT_EQ(r.status, 5);
      const std::string start = "Cannot read the config table: no such table: main.t^[]0;owned^G" + pad + "\xc3\xa9";
      EXPECT_EQ(r.err.compare(0, start.size(), start), 0) << r.err;
      EXPECT_EQ(r.err.find_first_of("\x1b\x07"), std::string::npos);
      EXPECT_TRUE(IsWholeUtf8(r.err)) << "a letter cut in two: " << r.err.substr(r.err.size() - 8);
      EXPECT_EQ(r.err.back(), '\n');
      // The engine's text fills its buffer: 1,023 bytes less at most a part letter, each control shown as two.
      const size_t nShown = r.err.size() - strlen("Cannot read the config table: \n");
      EXPECT_GE(nShown, 1022u + 2);
      EXPECT_LE(nShown, 1023u + 2);
   }
}

/*
 * On PostgreSQL: an engine message with controls in the config probe, and
 * in the COMMIT that a deferred trigger refuses (the check's commit of its
 * repair): on standard error both appear escaped.
 */
TEST(VisibleText, ServerMessagesOnStandardError)
{
   bool bPg = false;
   for (vt::Engine e : vt::TestEngines())
      bPg = bPg || e == vt::Engine::PgSQL;
   if (!bPg)
      GTEST_SKIP() << "no PostgreSQL server";

   vt::TestDb db = vt::InitDb(vt::Engine::PgSQL);
   vt::Exec(db, "CREATE FUNCTION vt_refuse() RETURNS trigger AS $$ BEGIN RAISE EXCEPTION E'\\x1b]0;owned\\x07refused'; "
                "END $$ LANGUAGE plpgsql;\n"
                "CREATE CONSTRAINT TRIGGER vt_refuse AFTER INSERT ON object_properties DEFERRABLE INITIALLY DEFERRED "
                "FOR EACH ROW EXECUTE FUNCTION vt_refuse();\n"
                "INSERT INTO nodes (id,primary_ip,community) VALUES (10,'0.0.0.0','public');\n");
   vt::RunResult r = vt::Run(db, { "-f", "check" });
   EXPECT_NE(r.out.find("Unable to commit changes"), std::string::npos) << r.out;
   EXPECT_NE(r.err.find("COMMIT failed: ^[]0;owned^Grefused"), std::string::npos) << r.err;
   EXPECT_EQ(r.err.find_first_of("\x1b\x07"), std::string::npos) << r.err;

   vt::TestDb other = vt::NewDb(vt::Engine::PgSQL);
   vt::Exec(other, "CREATE FUNCTION vt_boom() RETURNS varchar AS $$ BEGIN RAISE EXCEPTION E'\\x1b[2Jcleared'; "
                   "END $$ LANGUAGE plpgsql;\n"
                   "CREATE VIEW config AS SELECT vt_boom() AS var_value, 'DBSyntax'::varchar AS var_name;\n");
   r = vt::Run(other, { "check" });
   EXPECT_EQ(r.out, std::string(vt::kBanner) + "Unable to determine database syntax\n");
   EXPECT_EQ(r.err, "Cannot read the config table: ^[[2Jcleared\n");
}

/* The configuration with another password. */
std::string ConfigWithPassword(const vt::TestDb &db, const std::string &password)
{
   std::string text = vt::ReadFile(db.config);
   text = std::regex_replace(text, std::regex("(^|\n)DBPassword[^\n]*"), "$1");
   text += "DBPassword = " + password + "\n";
   return vt::WriteFile(db.dir + "/password.conf", text);
}

/* The engine's error texts are shown as the engine gave them, even where
   they hold the password's letters: nothing is masked (SQLite takes any
   password). */
TEST(EngineTexts, UnchangedWhateverThePassword)
{
   struct
   {
      const char *password;
      const char *statement;
      const char *error;
   } cases[] = {
      { "x", "SELECT x FROM config", "no such column: x" },
      { "table", "INSERT INTO log VALUES (1)", "no such table: log" },
      { "o", "DROP TABLE log", "no such table: log" },
      { "SELECT", "SELECT FROM", "near \"FROM\": syntax error" },
   };
   vt::TestDb db = vt::InitDb(vt::Engine::SQLite);
   for (const auto &c : cases)
   {
      const std::string file = vt::WriteFile(db.dir + "/errors.sql", std::string(c.statement) + ";\n");
      vt::RunResult r = vt::RunTool({ "-c", ConfigWithPassword(db, c.password), "batch", file });
      EXPECT_EQ(r.out, std::string(vt::kBanner) + "SQL query failed (" + c.error + "):\n" + c.statement + "\n")
         << c.password;
      EXPECT_EQ(r.status, 0) << c.password;
   }
}

/* On the servers: a statement whose error text quotes a value that happens
   to be the password gets that text back unchanged. */
struct ServerEngineTexts : ::testing::TestWithParam<vt::Engine>
{
};

TEST_P(ServerEngineTexts, TextQuotingThePassword)
{
   if (GetParam() == vt::Engine::SQLite)
      GTEST_SKIP() << "takes no password";
   vt::TestDb db = vt::InitDb(GetParam());
   std::smatch m;
   std::string text = vt::ReadFile(db.config);
   ASSERT_TRUE(std::regex_search(text, m, std::regex("DBPassword = ([^\n]+)")));
   std::string password = m[1];
   if (password.size() > 2 && password.front() == '"' && password.back() == '"')
      password = password.substr(1, password.size() - 2);

   std::string statement = GetParam() == vt::Engine::MySQL
                              ? "SET SESSION sql_mode='" + Literal(GetParam(), password) + "'"
                              : "SELECT CAST('" + Literal(GetParam(), password) + "' AS integer)";
   const std::string file = vt::WriteFile(db.dir + "/errors.sql", statement + ";\n");
   vt::RunResult r = vt::Run(db, { "batch", file });
   EXPECT_EQ(r.status, 0);
   // The first line of the display is the engine's text; it holds the value.
   size_t nStart = r.out.find("SQL query failed (");
   size_t nEnd = r.out.find("):\n" + statement + "\n");
   ASSERT_NE(nStart, std::string::npos) << r.out;
   ASSERT_NE(nEnd, std::string::npos) << r.out;
   EXPECT_NE(r.out.substr(nStart, nEnd - nStart).find(password), std::string::npos) << r.out;
}

INSTANTIATE_TEST_SUITE_P(Engines, ServerEngineTexts, testing::ValuesIn(vt::TestEngines()), vt::EngineParamName());

/*
 * PostgreSQL's texts as a person reads them: a message of several lines
 * (DETAIL, HINT, libpq's indented continuation) keeps its lines, with
 * control characters shown visibly; a failed connect names what it tried;
 * a mistyped DBDrvParams is refused without repeating a word that may be a
 * password.
 */
TEST(PgTexts, MessagesKeepTheirLines)
{
   if (!Available(vt::Engine::PgSQL))
      GTEST_SKIP() << "no PostgreSQL server";
   vt::TestDb db = vt::InitDb(vt::Engine::PgSQL);
   vt::Exec(db, "INSERT INTO config (var_name,var_value,is_visible,need_server_restart) VALUES (E'k\\x1b[2J','v',0,0);\n");
   struct
   {
      const char *statement;
      const char *error;
   } statements[] = {
      { "INSERT INTO config (var_name,var_value,is_visible,need_server_restart) VALUES (E'k\\x1b[2J','v',0,0)",
        "duplicate key value violates unique constraint \"config_pkey\"\n"
        "DETAIL:  Key (var_name)=(k^[[2J) already exists." },
      { "SELECT nosuchfunc(1)",
        "function nosuchfunc(integer) does not exist\n"
        "HINT:  No function matches the given name and argument types. You might need to add explicit type casts." },
   };
   for (const auto &c : statements)
   {
      vt::RunResult r = vt::Run(db, { "batch", vt::WriteFile(db.dir + "/errors.sql", std::string(c.statement) + ";\n") });
      EXPECT_EQ(r.out, std::string(vt::kBanner) + "SQL query failed (" + c.error + "):\n" + c.statement + "\n");
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(r.status, 0);
   }

   const std::string config = vt::ReadFile(db.config), host = getenv("VLT_PGSQL_HOST");
   const std::string refused = "Database driver \"pgsql\": invalid DBDrvParams: libpq takes keyword=value words "
                               "(a word without \"=\", or a quote left open)\n";
   struct
   {
      const char *params;
      std::string err;
   } connects[] = {
      { "port=1", "Database driver \"pgsql\": connection to server at \"" + host +
                     "\", port 1 failed: Connection refused\n"
                     "\tIs the server running on that host and accepting TCP/IP connections?\n" },
      { "port=1 Sec9ret", refused },
      { "port=1 password='Sec9ret", refused },
      { "port=1 sslmod=require", "Database driver \"pgsql\": invalid DBDrvParams: invalid connection option \"sslmod\"\n" },
      { "port=Sec9ret", "Database driver \"pgsql\": invalid integer value \"...\" for connection option \"port\"\n" },
   };
   for (const auto &c : connects)
   {
      vt::WriteFile(db.config, std::regex_replace(config, std::regex("DBDrvParams = [^\n]*"),
                                                  std::string("DBDrvParams = ") + c.params));
      vt::RunResult r = vt::Run(db, { "unlock" });
      EXPECT_EQ(r.out, std::string(vt::kBanner) + "Unable to connect to database " + db.name + "@" + host + " as " +
                          getenv("VLT_PGSQL_USER") + "\n")
         << c.params;
      EXPECT_EQ(r.err, c.err) << c.params;
      EXPECT_EQ(r.status, 4) << c.params;
   }
}

/*
 * How often a text occurs in the writable memory of a process (the test
 * runs as root, which may read any process's memory), and where.
 */
int CountInMemory(pid_t pid, const std::string &text, std::string *pWhere)
{
   int nFound = 0;
   std::istringstream maps(vt::ReadFile("/proc/" + std::to_string(pid) + "/maps"));
   int fd = open(("/proc/" + std::to_string(pid) + "/mem").c_str(), O_RDONLY);
   if (fd < 0)
   {
      *pWhere = "memory unreadable: " + std::string(strerror(errno));
      return -1;
   }
   std::string line;
   while (std::getline(maps, line))
   {
      unsigned long start = 0, end = 0;
      char perms[8] = "";
      if (sscanf(line.c_str(), "%lx-%lx %7s", &start, &end, perms) != 3 || perms[0] != 'r' || perms[1] != 'w')
         continue;
      // Areas of a gigabyte and more are reservations (a sanitizer's shadow
      // memory), not the tool's heap or stacks.
      if (end - start >= (1UL << 30))
         continue;
      std::string data(end - start, '\0');
      ssize_t n = pread(fd, &data[0], data.size(), (off_t)start);
      if (n <= 0)
         continue;
      data.resize((size_t)n);
      for (size_t at = data.find(text); at != std::string::npos; at = data.find(text, at + 1))
      {
         nFound++;
         *pWhere += line + "\n";
      }
   }
   close(fd);
   return nFound;
}

/* The password of a database's configuration. */
std::string PasswordOf(const vt::TestDb &db)
{
   std::smatch m;
   std::string text = vt::ReadFile(db.config);
   if (!std::regex_search(text, m, std::regex("DBPassword = ([^\n]+)")))
      return "";
   std::string password = m[1];
   if (password.size() > 2 && password.front() == '"' && password.back() == '"')
      password = password.substr(1, password.size() - 2);
   return password;
}

/*
 * Once connected, the tool holds the password nowhere in its memory, and
 * from the configuration on it would leave no core file.  Looked at while
 * it waits for the answer to the unlock question.  libpq alone keeps one
 * copy per connection, in the state of its SCRAM authentication, which
 * lives (out of reach) as long as the connection: two, the run's and its
 * lock's; behind ODBC the driver manager and the
 * driver keep the connection string, so that engine is not looked at.
 */
struct PasswordInMemory : ::testing::TestWithParam<vt::Engine>
{
};

TEST_P(PasswordInMemory, GoneOnceConnected)
{
   if (GetParam() == vt::Engine::ODBC)
      GTEST_SKIP() << "the ODBC driver keeps the connection string";
   vt::TestDb db = vt::InitDb(GetParam());
   std::string password = PasswordOf(db);
   if (GetParam() == vt::Engine::SQLite)
   {
      // SQLite takes any password: give it a distinctive one.
      password = "Pw-9f3Kq-sqlite-marker";
      std::string text = std::regex_replace(vt::ReadFile(db.config), std::regex("(^|\n)DBPassword[^\n]*"), "$1");
      vt::WriteFile(db.config, text + "DBPassword = " + password + "\n");
   }
   ASSERT_GE(password.size(), 8u);
   vt::SetConfigValue(db, "DBLockStatus", "srv");

   // The tool gets no copy of the test servers' passwords from the
   // environment of this test.
   std::vector<std::pair<std::string, std::string>> saved;
   for (const char *pszName : { "VLT_PGSQL_PASSWORD", "VLT_MYSQL_PASSWORD" })
      if (getenv(pszName) != nullptr)
      {
         saved.push_back({ pszName, getenv(pszName) });
         unsetenv(pszName);
      }
   int nFound = -1;
   std::string where, limits;
   vt::WatchedRun run = vt::RunWatched(db, { "unlock" }, [&](const std::string &out, pid_t pid, int fdTerminal) {
      if (out.find("(Y/N) ") == std::string::npos || !vt::WaitsForKey(fdTerminal))
         return true;
      nFound = CountInMemory(pid, password, &where);
      limits = vt::ReadFile("/proc/" + std::to_string(pid) + "/limits");
      if (write(fdTerminal, "n", 1) != 1)
         ADD_FAILURE() << "cannot type";
      return false;
   }, true);
   for (const auto &entry : saved)
      setenv(entry.first.c_str(), entry.second.c_str(), 1);

   EXPECT_EQ(nFound, GetParam() == vt::Engine::PgSQL ? 2 : 0) << where;
   EXPECT_TRUE(std::regex_search(limits, std::regex("Max core file size +0 +0"))) << limits;
   EXPECT_EQ(run.status, 0);
}

INSTANTIATE_TEST_SUITE_P(Engines, PasswordInMemory, testing::ValuesIn(vt::TestEngines()), vt::EngineParamName());

}  // namespace
