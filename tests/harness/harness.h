/*
 * harness.h - what the end-to-end tests use to run the real vldbmgr binary
 * against real databases and look at what it printed and left behind.
 *
 * Every test gets databases of its own (a fresh SQLite file in a fresh
 * temporary folder, or a fresh database on a test server), and a server
 * configuration file that points the tool at it.
 */
#ifndef VLDBMGR_TEST_HARNESS_H
#define VLDBMGR_TEST_HARNESS_H

#include <functional>
#include <map>
#include <ostream>
#include <sys/types.h>
#include <termios.h>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vt {

/* The banner that starts every run's output. */
extern const char *const kBanner;

/* Folder of the source tree (for examples/ and tests/fixtures/). */
std::string SourceDir();

/* Path of the built vldbmgr binary. */
std::string ToolPath();

/* A new empty temporary folder, removed at process exit. */
std::string TempDir();

/* Writes a file (any bytes) and returns its path. */
std::string WriteFile(const std::string &path, const std::string &contents);
std::string ReadFile(const std::string &path);

/*
 * Running the tool.  Every run goes through one runner (RunProgram, and
 * RunTool, Run and RunWatched on top of it): the process gets a session of
 * its own, standard input on /dev/null, standard output on a pipe or a
 * pseudo-terminal, standard error on a pipe of its own, a fresh temporary
 * working folder, and an environment without what would change colours,
 * the progress indicator or the registry.
 */

/* What a watcher gets while the run works: the output so far, the
   process (to signal it), and on a pseudo-terminal the terminal's master
   side to type on, else -1.  It returns false once it is done watching. */
typedef std::function<bool(const std::string &out, pid_t pid, int fdTerminal)> Watcher;

/* True when the tool waits for a key on the terminal (no line editing, no
   echo). */
bool WaitsForKey(int fdTerminal);

struct RunOptions
{
   /* Run under a pseudo-terminal: standard output and the controlling
      terminal are the terminal (so colours are on; "\n" is not turned into
      "\r\n"); standard error stays a pipe.  Without it the tool has no
      controlling terminal at all. */
   bool bPty = false;
   /* Keys typed on the terminal, one at a time, each when the tool waits
      for a key (only with bPty, once no watcher is watching).  When they
      run out and the tool waits for three seconds more, the terminal gets
      end of input (Ctrl-D). */
   std::string keys;
   /* Called every 10 ms and after every read while the process runs, until
      it returns false: it may signal the process at a chosen output, type
      on the terminal, act on the database or run the tool again. */
   Watcher onOutput;
   /* Extra environment entries, "NAME=value". */
   std::vector<std::string> env;
   /* Working folder of the run; empty: a fresh temporary folder, so that
      files the tool writes to its current folder never land in the tree. */
   std::string cwd;
   /* Standard error goes where standard output goes, as with "2>&1" into
      a log file (not with bPty): out then holds both in the order written,
      and err stays empty. */
   bool bOneStream = false;
   /* Seconds before the run is killed and the test fails. */
   int timeoutSec = 120;
};

struct RunResult
{
   std::string out;     /* standard output, byte for byte */
   std::string err;     /* standard error */
   int status = -1;     /* exit status; 128+N when killed by signal N; 127: not started */
   /* With bPty: the terminal's settings before the run and after it. */
   struct termios termBefore = {};
   struct termios termAfter = {};
};

/* Runs a program (a path, or a name looked up in PATH) with the arguments
   (without argv[0]) and waits for it. */
RunResult RunProgram(const std::string &program, const std::vector<std::string> &args,
                     const RunOptions &opt = RunOptions());

/* The format version the tool is built for (TOOL_DB_VERSION in
   dbmgr/vldbmgr.h), as a number and as the text stored in DBFormatVersion.
   Tests build every expectation that names it from these. */
extern const int kToolVersion;
std::string ToolVersion();

/* The walk's step lines "Upgrading from version V to V+1\n" for V from
   `from` up to (not including) `to`, each followed by after[V] if any. */
std::string StepLines(int from, int to = kToolVersion, const std::map<int, std::string> &after = {});

/* Number of step lines ("Upgrading from version N to N+1") in an output. */
int CountStepLines(const std::string &out);

/* The warning after a failed step from version `from` whose schema changes
   MySQL has committed already. */
std::string MySqlPartlyApplied(int from);

/* The two lines by which upgrade, check and reindex refuse a database whose
   stored version (as the tool shows it) is not the tool's. */
std::string OtherVersionRefusal(const std::string &shown);

/* Runs vldbmgr with the arguments (without argv[0]). */
RunResult RunTool(const std::vector<std::string> &args, const RunOptions &opt = RunOptions());

enum class Engine
{
   SQLite,
   PgSQL,
   MySQL,
   ODBC
};

const char *EngineName(Engine e);          /* "sqlite", "pgsql", "mysql", "odbc" */

/* Test names and messages show the engine's name:
   INSTANTIATE_TEST_SUITE_P(Engines, MyTest, testing::ValuesIn(vt::TestEngines()), vt::EngineParamName()); */
inline void PrintTo(Engine e, std::ostream *os) { *os << EngineName(e); }
struct EngineParamName
{
   std::string operator()(const testing::TestParamInfo<Engine> &info) const { return EngineName(info.param); }
};
const char *EngineSyntax(Engine e);        /* DBSyntax text: "SQLITE", "PGSQL", "MYSQL"; ODBC: "PGSQL" */

/* The engines the tests can reach here: SQLite always, the servers when
   their environment is set (see scripts/servers.sh). */
std::vector<Engine> TestEngines();

/* The server engines the tests can reach here (PostgreSQL, MariaDB): for
   what only a server over the network can show. */
std::vector<Engine> ServerEngines();

/* A test database and the configuration file that points the tool at it. */
struct TestDb
{
   Engine engine = Engine::SQLite;
   std::string dir;      /* temporary folder of this database */
   std::string name;     /* SQLite file path, or the database name on the server */
   std::string config;   /* server configuration file for the tool */
   std::string port;     /* another server of the engine (a cluster node, a standby) on the test
                            server's host: its port; empty for the test server itself */
};

/* A new, empty database (no tables) with its configuration file. */
TestDb NewDb(Engine e = Engine::SQLite);

/* Runs vldbmgr -c <db.config> <args...>. */
RunResult Run(const TestDb &db, const std::vector<std::string> &args, const RunOptions &opt = RunOptions());

/* Runs SQL directly on the engine (statements separated by ";" at line
   ends); the test fails on any error. */
void Exec(const TestDb &db, const std::string &sql);
/* Same, without failing: returns false and the error text. */
bool TryExec(const TestDb &db, const std::string &sql, std::string *error = nullptr);

/* A text as the contents of an SQL literal: single quotes doubled. */
std::string Quoted(const std::string &text);

/* Runs a query directly on the engine; NULL reads as "". */
std::vector<std::vector<std::string>> Query(const TestDb &db, const std::string &query);
/* Row 0, column 0 of a query, or "" when there is no row. */
std::string QueryValue(const TestDb &db, const std::string &query);

/* The shipped initial-database file for the engine. */
std::string ShippedSchema(Engine e);

/* NewDb, then "vldbmgr init" with the shipped file; the test fails unless it
   succeeded. */
TestDb InitDb(Engine e = Engine::SQLite);

/* A new database holding the fixture tests/fixtures/v<version>.sql (a
   server database of that format version, loaded in one transaction), with
   DBSyntax set to `syntax`, by default that of the engine. */
TestDb FixtureDb(Engine e, int version, const std::string &syntax = "");

/* The text in lower case (ASCII). */
std::string Lowercase(const std::string &text);

/*
 * Compares a whole output with the golden file tests/golden/<name>; a
 * failure names the first line that differs.  With VLDBMGR_UPDATE_GOLDEN
 * set in the environment the file is first rewritten with the output: after
 * a deliberate change, regenerate every golden file with
 *    VLDBMGR_UPDATE_GOLDEN=1 build/bin/e2e_tests --gtest_filter='*Golden*'
 * and review the diff line by line before committing it: the files are the
 * reference, not a record of the output.
 */
testing::AssertionResult MatchesGolden(const std::string &name, const std::string &actual);

/* Config row helpers on the engine directly. */
std::string ConfigValue(const TestDb &db, const std::string &name);
void SetConfigValue(const TestDb &db, const std::string &name, const std::string &value);

/* A trigger that refuses to store format version nVersion, so that a walk
   fails at the end of the step to it; and its removal. */
void BlockVersion(const TestDb &db, int nVersion);
void UnblockVersion(const TestDb &db);

/* The same trigger for any write to config: verb is "INSERT" or "UPDATE",
   condition an SQL condition on NEW (removed by UnblockVersion too). */
void RefuseConfigWrite(const TestDb &db, const std::string &verb, const std::string &condition);

/*
 * Run(db, args) with NO_COLOR, watched by onOutput (see RunOptions), with
 * standard output on a pipe or, with bTerminal, on a pseudo-terminal that is
 * also its controlling terminal.  env adds "NAME=value" entries.
 */
typedef RunResult WatchedRun;
RunResult RunWatched(const TestDb &db, const std::vector<std::string> &args, const Watcher &onOutput,
                     bool bTerminal = false, const std::vector<std::string> &env = {});

/* The whole state of a database as text: every table, column (with its
   type, nullability and default) and index, and every row of every table
   (rows sorted, so that their order does not count).  Tables whose name
   starts with one of the prefixes in skip are left out. */
std::string Snapshot(const TestDb &db, const std::vector<std::string> &skip = {});

/*
 * The text a terminal shows after these bytes: characters overwrite the
 * cell under the cursor, a carriage return goes to the start of the line, a
 * backspace one cell back, a line feed to the start of the next line.
 * Blanks that end a line are not part of what the screen shows.
 */
std::string Screen(const std::string &bytes);

/* A Snapshot's text without what every walk makes anew: GUIDs become
   "<guid>", times within a day of now "<now>". */
std::string WithoutRunMarks(const std::string &snapshot);

/* The lines of one state (a Snapshot) that the other lacks, each way (at
   most 20 of each), to show a divergence. */
std::string StateDifference(const std::string &state, const std::string &reference);

/* Replaces every colour escape sequence by a readable tag
   ("<15>", "<7>" ...), so colour expectations read well. */
std::string ShowColors(const std::string &out);

}  // namespace vt

#endif
