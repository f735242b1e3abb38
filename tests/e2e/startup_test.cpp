// Start-up of vldbmgr: banner, options, usage, command check, configuration
// file, driver, connection and syntax detection, with every exit status.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "harness.h"

namespace {

using vt::kBanner;

// The whole -h text, compared byte for byte: each -h prints it once (two -h give it twice) and the
// run then stops with status 1; the default path it names is the preset that the registry test
// falls back to.
const std::string kUsage =
   "Usage: vldbmgr [<options>] <command>\n"
   "Valid commands are:\n"
   "   batch <file> : Run SQL batch file\n"
   "   check        : Check database for errors\n"
   "   init <file>  : Initialize database\n"
   "   reindex      : Reindex database\n"
   "   unlock       : Forced database unlock\n"
   "   upgrade      : Upgrade database to new version\n"
   "Valid options are:\n"
   "   -c <config>  : Use alternate configuration file. Default is C:\\velmord.conf\n"
   "   -f           : Force repair - do not ask for confirmation.\n"
   "   -h           : Display help and exit.\n"
   "   -I           : MySQL only - specify TYPE=InnoDB for new tables.\n"
   "   -M           : MySQL only - specify TYPE=MyISAM for new tables.\n"
   "   -t           : Enable trace moded (show executed SQL queries).\n"
   "   -v           : Display version and exit.\n"
   "   -X           : Ignore SQL errors when upgrading (USE WITH CARE!!!)\n"
   "\n";

// The one table the syntax check reads; a database without it stops with status 5 instead of 6.
const std::string kConfigTable =
   "CREATE TABLE config (var_name varchar(63) not null primary key, var_value varchar(2000),"
   " is_visible integer, need_server_restart integer);\n";

// stat succeeds for any entry, a folder included, so this checks that nothing at all was made at
// the path.
bool Exists(const std::string &path)
{
   struct stat st;
   return stat(path.c_str(), &st) == 0;
}

// A database with a config table and the given DBSyntax value.
vt::TestDb SyntaxDb(const std::string &syntax)
{
   // NewDb alone leaves the database file absent; the table written here is what the tool's syntax
   // check reads.
   vt::TestDb db = vt::NewDb();
   vt::Exec(db, kConfigTable);
   vt::SetConfigValue(db, "DBSyntax", syntax);
   return db;
}

// out is compared after kBanner, so each case lists only what follows the banner; status is the
// exit status.
struct CommandLineCase
{
   const char *title;
   std::vector<std::string> args;
   std::string out;   // after the banner
   int status;
};

// Runs that stop before the configuration is read: the -c file does not exist.
TEST(StartUp, CommandLineErrorsStopBeforeTheConfiguration)
{
   // No case before the last reads this file: they all end with status 1, and only the last, which
   // gets as far as loading it, ends with 2.
   const std::string missing = "/nonexistent/velmord.conf";
   // -v, an invalid option and -c with no path print nothing after the banner on standard output;
   // the scanner's messages go to standard error, which the next test checks.
   const CommandLineCase cases[] = {
      { "no arguments", {}, "Command missing. Type vldbmgr -h for command line syntax.\n", 1 },
      { "options only", { "-f", "-t" }, "Command missing. Type vldbmgr -h for command line syntax.\n", 1 },
      { "-h", { "-h" }, kUsage, 1 },
      { "-h check", { "-c", missing, "-h", "check" }, kUsage, 1 },
      { "-h -h", { "-h", "-h" }, kUsage + kUsage, 1 },
      { "-v", { "-v", "check" }, "", 1 },
      { "invalid option", { "-q", "check" }, "", 1 },
      { "-c without its path", { "check", "-c" }, "", 1 },
      { "command in capitals", { "-c", missing, "CHECK" },
        "Invalid command \"CHECK\". Type vldbmgr -h for command line syntax.\n", 1 },
      { "unknown command", { "-c", missing, "repair" },
        "Invalid command \"repair\". Type vldbmgr -h for command line syntax.\n", 1 },
      { "batch without its file", { "-c", missing, "batch" }, "Required command argument missing\n", 1 },
      { "init without its file", { "-c", missing, "init" }, "Required command argument missing\n", 1 },
      { "missing configuration", { "-c", missing, "check" }, "Error loading configuration file\n", 2 },
   };
   for (const auto &c : cases)
   {
      vt::RunResult r = vt::RunTool(c.args);
      EXPECT_EQ(r.out, kBanner + c.out) << c.title;
      EXPECT_EQ(r.status, c.status) << c.title;
   }
}

TEST(StartUp, ScannerReportsBadOptionsOnStandardError)
{
   // Both messages are expected from one run, so the scan reports the bad -q and still goes on to
   // find that -c lacks its argument.
   vt::RunResult r = vt::RunTool({ "-q", "-c" });
   EXPECT_NE(r.err.find("invalid option -- 'q'"), std::string::npos) << r.err;
   EXPECT_NE(r.err.find("option requires an argument -- 'c'"), std::string::npos) << r.err;
}

// Both streams into one log, as "vldbmgr ... >log 2>&1" makes it: every line
// of standard error stands after the standard-output lines written before it.
TEST(StartUp, OneLogKeepsTheOrderOfBothStreams)
{
   // Running check against this name yields status 5 and the "does not exist" line below.
   vt::TestDb db = vt::NewDb();   // no file: the tool finds no database there
   std::string config = vt::WriteFile(db.dir + "/server.conf", "DBDriver = sqlite\nDebugLevel = 7\nDBName = " +
                                                                   db.name + "\n");
   // The scanner's messages start with the tool's path, so the expected text is built from it.
   const std::string tool = vt::ToolPath();
   const CommandLineCase cases[] = {
      { "invalid option", { "-Z", "check" }, tool + ": invalid option -- 'Z'\n", 1 },
      { "usage, then an invalid option", { "-h", "-Z" }, kUsage + tool + ": invalid option -- 'Z'\n", 1 },
      { "loader warning, missing database file", { "-c", config, "check" },
        config + ":2: warning: unknown key \"DebugLevel\" ignored\n"
                 "Cannot read the config table: " + db.name + ": database file does not exist\n"
                 "Unable to determine database syntax\n",
        5 },
   };
   vt::RunOptions opt;
   // Standard error is merged into r.out, so the expected text fixes the order in which lines of
   // both streams appear.
   opt.bOneStream = true;
   for (const auto &c : cases)
   {
      vt::RunResult r = vt::RunTool(c.args, opt);
      EXPECT_EQ(r.out, kBanner + c.out) << c.title;
      EXPECT_EQ(r.status, c.status) << c.title;
   }
}

TEST(StartUp, ConfigurationErrorsNameFileAndLine)
{
   // Every case rewrites the same bad.conf, and each error line is expected to start with that
   // path and then ":<line>:".
   std::string dir = vt::TempDir();
   struct
   {
      const char *title;
      std::string text;
      std::string err;
   } cases[] = {
      // A key within two letters of one the tool reads is a typing error
      // that would lead to the wrong database: refused, the key named.
      { "misspelt key", "DBDriver = sqlite\n\nDBPasword = secret\n",
        ":3: unknown key \"DBPasword\" (did you mean \"DBPassword\"?)\n" },
      { "two letters swapped", "DBNmae = velmor\n", ":1: unknown key \"DBNmae\" (did you mean \"DBName\"?)\n" },
      { "letter case aside", "dbserverx = db1\n", ":1: unknown key \"dbserverx\" (did you mean \"DBServer\"?)\n" },
      { "a key the tool ignores", "LogFiles = /tmp/x\n", ":1: unknown key \"LogFiles\" (did you mean \"LogFile\"?)\n" },
      { "not key = value", "DBDriver = sqlite\nDBName\n", ":2: line is not \"Key = Value\"\n" },
      { "password too long", "DBPassword = " + std::string(64, 'p') + "\n",
        ":1: value of \"DBPassword\" is too long (64 bytes, at most 63)\n" },
   };
   // 64 'p's exceed the 63-byte limit by one, so the length case names 64 and 63; every case ends
   // with status 2 and the same standard-output line.
   for (const auto &c : cases)
   {
      std::string path = vt::WriteFile(dir + "/bad.conf", c.text);
      vt::RunResult r = vt::RunTool({ "-c", path, "check" });
      EXPECT_EQ(r.out, std::string(kBanner) + "Error loading configuration file\n") << c.title;
      EXPECT_EQ(r.err, path + c.err) << c.title;
      EXPECT_EQ(r.status, 2) << c.title;
   }
   // A folder in place of the file cannot be read either.
   vt::RunResult r = vt::RunTool({ "-c", dir, "check" });
   // A folder passed to -c fails like a missing file; only standard output and status are checked
   // here.
   EXPECT_EQ(r.out, std::string(kBanner) + "Error loading configuration file\n");
   EXPECT_EQ(r.status, 2);
}

// The server's own configuration file: the template's keys, keys of the
// server that the tool does not know (one warning each), ";" comments, a
// byte-order mark, and other sections.
TEST(StartUp, ServerKeysAreAcceptedAndIgnored)
{
   vt::TestDb db = SyntaxDb("SQLITE");
   vt::WriteFile(db.config, "\xEF\xBB\xBF# server settings\nLogFile = /var/log/velmord.log\nModule = ping.nsm\n"
                            "DumpDirectory = /tmp\nCreateCrashDumps = yes\nLogFailedSQLQueries = yes\n"
                            "; the server's own\nDebugLevel = 7\n  ;ListenAddress = *\nMaxLogSize = 16M\n"
                            "CodePage = \"UTF-8\"\n\n[other]\nAnything = goes\n"
                            "[]\nDBDriver = sqlite\nDBName = " + db.name + "\n");
   vt::RunResult r = vt::Run(db, { "unlock" });
   EXPECT_EQ(r.out, std::string(kBanner) + "Database is not locked\n");
   EXPECT_EQ(r.err, db.config + ":8: warning: unknown key \"DebugLevel\" ignored\n" + db.config +
                       ":10: warning: unknown key \"MaxLogSize\" ignored\n");
   EXPECT_EQ(r.status, 0);
}

TEST(StartUp, LongConfigPathIsCutTo259Characters)
{
   vt::TestDb db = SyntaxDb("SQLITE");
   std::string dir = db.dir + "/";
   // The file's full path is exactly 259 characters: if dir is 20 characters, 239 'c's follow it.
   std::string path = dir + std::string(259 - dir.size(), 'c');
   ASSERT_EQ(path.size(), 259u);
   vt::WriteFile(path, vt::ReadFile(db.config));
   // The argument is 300 characters; only its first 259 name the real file, so the run succeeds
   // only if the rest is cut off.
   vt::RunResult r = vt::RunTool({ "-c", path + std::string(41, 'x'), "unlock" });
   EXPECT_EQ(r.out, std::string(kBanner) + "Database is not locked\n") << r.err;
   EXPECT_EQ(r.status, 0);
}

TEST(StartUp, RegistryNamesTheConfigurationFile)
{
   vt::TestDb db = SyntaxDb("SQLITE");
   // VELMOR_REGISTRY points the tool at this file in place of a registry; ConfigFile under the
   // server key names the configuration.
   std::string reg = vt::WriteFile(db.dir + "/registry.conf",
                                   "[HKEY_LOCAL_MACHINE\\Software\\Velmor\\Server]\nConfigFile = " + db.config + "\n");
   vt::RunOptions opt;
   opt.env = { "VELMOR_REGISTRY=" + reg };
   vt::RunResult r = vt::RunTool({ "unlock" }, opt);
   EXPECT_EQ(r.out, std::string(kBanner) + "Database is not locked\n") << r.err;

   // Without the value, the preset path stays (and does not exist here).
   vt::WriteFile(reg, "[HKEY_LOCAL_MACHINE\\Software\\Velmor\\Server]\nOther = 1\n");
   r = vt::RunTool({ "unlock" }, opt);
   EXPECT_EQ(r.out, std::string(kBanner) + "Error loading configuration file\n");
   // With no ConfigFile value the preset path is opened and fails with the system's own message.
   EXPECT_EQ(r.err, "C:\\velmord.conf: cannot open configuration file: No such file or directory\n");
   EXPECT_EQ(r.status, 2);
}

TEST(StartUp, DriverNames)
{
   vt::TestDb db = SyntaxDb("SQLITE");
   // A bare name, a .ddr file name, a full path, other letter case and an empty value all load the
   // SQLite driver.
   for (std::string driver : { "sqlite", "sqlite.ddr", "/usr/lib/velmor/sqlite.ddr", "SQLite", "" })
   {
      vt::WriteFile(db.config, "DBDriver = " + driver + "\nDBName = " + db.name + "\n");
      vt::RunResult r = vt::Run(db, { "unlock" });
      EXPECT_EQ(r.out, std::string(kBanner) + "Database is not locked\n") << driver << r.err;
   }
   // Unknown names stop with status 3, and standard error lists the known drivers, sqlite among
   // them.
   for (std::string driver : { "oracle", "sqlite3", "sq lite" })
   {
      vt::WriteFile(db.config, "DBDriver = " + driver + "\nDBName = " + db.name + "\n");
      vt::RunResult r = vt::Run(db, { "unlock" });
      EXPECT_EQ(r.out, std::string(kBanner) + "Unable to load and initialize database driver \"" + driver + "\"\n");
      EXPECT_NE(r.err.find("known drivers: "), std::string::npos) << r.err;
      EXPECT_NE(r.err.find("sqlite"), std::string::npos) << r.err;
      EXPECT_EQ(r.status, 3) << driver;
   }
}

TEST(StartUp, ConnectionFailureNamesDatabaseServerAndLogin)
{
   std::string dir = vt::TempDir();
   // The folder does not exist, so the SQLite open fails; the message joins name, "@server" and
   // "as login", and the password must never be shown.
   std::string config = vt::WriteFile(dir + "/c.conf", "DBDriver = sqlite\nDBName = " + dir +
                                                           "/no/such/folder/velmor.db\nDBServer = dbhost\n"
                                                           "DBLogin = admin\nDBPassword = s3cret\n");
   vt::RunResult r = vt::RunTool({ "-c", config, "check" });
   EXPECT_EQ(r.out, std::string(kBanner) + "Unable to connect to database " + dir +
                       "/no/such/folder/velmor.db@dbhost as admin\n");
   EXPECT_EQ(r.status, 4);
   EXPECT_EQ(r.err.find("s3cret"), std::string::npos);
}

TEST(StartUp, SyntaxDetection)
{
   // A trailing space is kept, a long value is cut to 15 characters in the message
   // ("ORACLEORACLEORA"), and a control byte is shown as ^[; every value other than SQLITE ends
   // with status 6.
   struct
   {
      std::string stored;
      std::string out;
      int status;
   } cases[] = {
      { "SQLITE", "Database is not locked\n", 0 },
      { "#53QLITE", "Database is not locked\n", 0 },   // stored encoded
      { "mysql", "Unknown database syntax mysql\n", 6 },
      { "SQLITE ", "Unknown database syntax SQLITE \n", 6 },
      { "ORACLEORACLEORACLEORACLE", "Unknown database syntax ORACLEORACLEORA\n", 6 },
      { "SQL#1B[2J", "Unknown database syntax SQL^[[2J\n", 6 },
   };
   for (const auto &c : cases)
   {
      vt::TestDb db = SyntaxDb(c.stored);
      vt::RunResult r = vt::Run(db, { "unlock" });
      EXPECT_EQ(r.out, kBanner + c.out) << c.stored;
      EXPECT_EQ(r.status, c.status) << c.stored;
   }

   // A config table with no DBSyntax row gives UNKNOWN and status 6, unlike a missing table, which
   // gives 5.
   vt::TestDb db = vt::NewDb();
   vt::Exec(db, kConfigTable);
   vt::RunResult r = vt::Run(db, { "check" });
   EXPECT_EQ(r.out, std::string(kBanner) + "Unknown database syntax UNKNOWN\n");
   EXPECT_EQ(r.status, 6);
}

TEST(StartUp, DatabaseWithoutConfigTable)
{
   vt::TestDb db = vt::NewDb();
   vt::Exec(db, "CREATE TABLE nodes (id integer);");
   // Even with -t, standard output holds only the banner and the error, so no traced query is
   // printed before the syntax is read.
   vt::RunResult r = vt::Run(db, { "-t", "upgrade" });
   EXPECT_EQ(r.out, std::string(kBanner) + "Unable to determine database syntax\n");
   EXPECT_EQ(r.err, "Cannot read the config table: no such table: config\n");
   EXPECT_EQ(r.status, 5);
}

TEST(StartUp, MistypedSqlitePathLeavesNoFileBehind)
{
   vt::TestDb db = vt::NewDb();
   // The database file is never made, so each command stops at the config table read with status 5
   // and must not create the file there.
   for (std::string command : { "check", "unlock", "upgrade", "reindex" })
   {
      vt::RunResult r = vt::Run(db, { command });
      EXPECT_EQ(r.out, std::string(kBanner) + "Unable to determine database syntax\n") << command;
      EXPECT_EQ(r.err, "Cannot read the config table: " + db.name + ": database file does not exist\n") << command;
      EXPECT_EQ(r.status, 5);
      EXPECT_FALSE(Exists(db.name)) << command;
   }
   // The batch file is missing too, but the error is about the database, so the syntax check runs
   // before the batch file is read.
   vt::RunResult r = vt::Run(db, { "batch", db.dir + "/missing.sql" });
   EXPECT_EQ(r.err, "Cannot read the config table: " + db.name + ": database file does not exist\n");
   EXPECT_EQ(r.status, 5);
   EXPECT_FALSE(Exists(db.name));
}

}  // namespace
