/*
 * harness.cpp - runs the real vldbmgr binary (with pipes, or under a
 * pseudo-terminal that types keys when the tool waits for one) and gives the
 * tests fresh SQLite databases; server engines come from engines.cpp.
 */
#include "harness.h"
#include "engines.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <regex>
#include <sstream>

// The test process's environment, copied by ChildEnvironment.
extern char **environ;

namespace vt {

// The exact first output of every run of the tool; InitDb compares against it.
const char *const kBanner = "Velmor Database Manager Version 0.2.23-rc2\n\n";

namespace {

// Every folder TempDir has made, removed at exit by RemoveTempDirs.
std::vector<std::string> g_tempDirs;

// With FTW_DEPTH, nftw visits a folder's contents before the folder, so remove() finds each folder
// already empty. FTW_PHYS removes symbolic links themselves instead of following them.
int RemoveEntry(const char *path, const struct stat *, int, struct FTW *)
{
   return remove(path) == 0 ? 0 : -1;
}

void RemoveTempDirs()
{
   // Setting VT_KEEP_TMP to any value keeps the folders for inspection.
   if (getenv("VT_KEEP_TMP") != nullptr)
      return;
   for (const std::string &dir : g_tempDirs)
      if (nftw(dir.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS) != 0)
         fprintf(stderr, "cannot remove %s\n", dir.c_str());
}

// Monotonic seconds, so timeouts and key pacing do not move with changes to the wall clock.
double Now()
{
   struct timespec ts;
   clock_gettime(CLOCK_MONOTONIC, &ts);
   return ts.tv_sec + ts.tv_nsec / 1e9;
}

/* The child's environment: ours, without what would change colours, the
   progress indicator or the registry, plus the test's own entries. */
std::vector<std::string> ChildEnvironment(const RunOptions &opt)
{
   std::vector<std::string> env;
   for (char **p = environ; *p != nullptr; p++)
   {
      std::string entry(*p);
      if (entry.rfind("NO_COLOR=", 0) == 0 || entry.rfind("VLDBMGR_FORCE_COLOR=", 0) == 0 ||
          entry.rfind("VELMOR_REGISTRY=", 0) == 0 || entry.rfind("TERM=", 0) == 0 ||
          entry.rfind("VLDBMGR_PROGRESS_DELAY_MS=", 0) == 0)
         continue;
      env.push_back(entry);
   }
   // Added before the test's entries, so a test can override it with its own VELMOR_REGISTRY.
   env.push_back("VELMOR_REGISTRY=/nonexistent/velmor-registry.conf");
   for (const std::string &entry : opt.env)
   {
      // The name keeps its '=', so "PATH=" does not remove "PATHEXT=". An entry without '=' has an
      // empty name, which matches every entry, so such an entry clears everything collected before
      // it is added.
      std::string name = entry.substr(0, entry.find('=') + 1);
      for (auto it = env.begin(); it != env.end();)
         it = it->rfind(name, 0) == 0 ? env.erase(it) : it + 1;
      env.push_back(entry);
   }
   return env;
}

/*
 * Every process the tests run starts here: the program (a path, or a name
 * looked up in PATH) in a session of its own, in folder cwd, with exactly
 * the environment env; standard input on /dev/null, standard output on
 * fdOut (with bTerminal a pseudo-terminal's slave side, which becomes its
 * controlling terminal), standard error on fdErr or, for -1, /dev/null.
 * A program that cannot be started exits with status 127.
 */
pid_t StartChild(const std::string &program, const std::vector<std::string> &args, const std::vector<std::string> &env,
                 const std::string &cwd, int fdOut, int fdErr, bool bTerminal)
{
   // Everything the child needs is made before the fork.
   std::vector<std::string> words = { program };
   words.insert(words.end(), args.begin(), args.end());
   // Copied so that the char pointers in envp point into strings that live until execvpe.
   std::vector<std::string> entries = env;
   std::vector<char *> argv, envp;
   for (std::string &w : words)
      argv.push_back(&w[0]);
   argv.push_back(nullptr);
   for (std::string &e : entries)
      envp.push_back(&e[0]);
   envp.push_back(nullptr);

   // Flushing before fork keeps buffered stdio output from being written twice, by parent and
   // child.
   fflush(nullptr);
   pid_t pid = fork();
   if (pid == 0)
   {
      // setsid gives the child a new session with no controlling terminal, which TIOCSCTTY needs
      // before it can make the pty slave the controlling terminal.
      setsid();
      if (bTerminal)
         ioctl(fdOut, TIOCSCTTY, 0);
      // 126 tells a folder that cannot be entered apart from a program that cannot be started
      // (127).
      if (chdir(cwd.c_str()) != 0)
         _exit(126);
      int fdNull = open("/dev/null", O_RDWR);
      dup2(fdNull, 0);
      dup2(fdOut, 1);
      dup2(fdErr >= 0 ? fdErr : fdNull, 2);
      // Closing descriptors 3 to 1023 drops inherited ends of pipes and the pty master. Otherwise
      // the child would hold a write end open and the parent's reads would never see end of file.
      for (int fd = 3; fd < 1024; fd++)
         close(fd);
      execvpe(program.c_str(), argv.data(), envp.data());
      _exit(127);
   }
   // The failure is recorded and -1 returned; RunProgram treats that run as already exited.
   if (pid < 0)
      ADD_FAILURE() << "fork: " << strerror(errno);
   return pid;
}

// One read per call. End of file or a hard error marks the stream closed; EINTR and EAGAIN leave
// it open for the next poll.
void ReadAvailable(int fd, std::string *out, bool *open)
{
   char buf[65536];
   ssize_t n = read(fd, buf, sizeof(buf));
   if (n > 0)
      out->append(buf, (size_t)n);
   else if (n == 0 || (errno != EINTR && errno != EAGAIN))
      *open = false;
}

}  // namespace

std::string SourceDir()
{
   return VL_SOURCE_DIR;
}

// VLDBMGR_TOOL, when set, takes the place of the path fixed at build time.
std::string ToolPath()
{
   const char *pszTool = getenv("VLDBMGR_TOOL");
   return pszTool != nullptr ? pszTool : VL_TOOL_PATH;
}

std::string TempDir()
{
   // atexit registration happens while the list is still empty.
   if (g_tempDirs.empty())
      atexit(RemoveTempDirs);
   const char *base = getenv("TMPDIR");
   std::string templ = std::string(base != nullptr ? base : "/tmp") + "/vldbmgr-test-XXXXXX";
   std::vector<char> buf(templ.begin(), templ.end());
   buf.push_back(0);
   if (mkdtemp(buf.data()) == nullptr)
   {
      // On failure the test fails and /tmp itself is returned; it is not added to the list, so it
      // is never removed.
      ADD_FAILURE() << "mkdtemp: " << strerror(errno);
      return "/tmp";
   }
   g_tempDirs.push_back(buf.data());
   return buf.data();
}

// Truncates any earlier file. A failed write fails the test, but the path is still returned.
std::string WriteFile(const std::string &path, const std::string &contents)
{
   std::ofstream out(path, std::ios::binary | std::ios::trunc);
   out << contents;
   if (!out)
      ADD_FAILURE() << "cannot write " << path;
   // As an operator keeps a configuration file that holds a password.
   chmod(path.c_str(), 0600);
   return path;
}

// A missing or unreadable file gives an empty string.
std::string ReadFile(const std::string &path)
{
   std::ifstream in(path, std::ios::binary);
   std::stringstream ss;
   ss << in.rdbuf();
   return ss.str();
}

// Treats a terminal with both canonical mode and echo off as the tool waiting for a single key.
bool WaitsForKey(int fdTerminal)
{
   struct termios t;
   return fdTerminal >= 0 && tcgetattr(fdTerminal, &t) == 0 && (t.c_lflag & (ICANON | ECHO)) == 0;
}

RunResult RunProgram(const std::string &program, const std::vector<std::string> &args, const RunOptions &opt)
{
   RunResult result;
   std::vector<std::string> env = ChildEnvironment(opt);
   // Without opt.cwd, each run gets a fresh temporary folder.
   std::string cwd = opt.cwd.empty() ? TempDir() : opt.cwd;

   // errPipe always carries standard error. outPipe is made only without a pty; with one, the pty
   // carries standard output.
   int errPipe[2], outPipe[2] = { -1, -1 };
   int fdMaster = -1, fdSlave = -1;
   if (pipe(errPipe) != 0)
   {
      ADD_FAILURE() << "pipe: " << strerror(errno);
      return result;
   }
   if (opt.bPty)
   {
      if (openpty(&fdMaster, &fdSlave, nullptr, nullptr, nullptr) != 0)
      {
         ADD_FAILURE() << "openpty: " << strerror(errno);
         close(errPipe[0]);
         close(errPipe[1]);
         return result;
      }
      // Output exactly as written: no "\n" to "\r\n" translation.
      struct termios t;
      tcgetattr(fdSlave, &t);
      t.c_oflag &= ~OPOST;
      tcsetattr(fdSlave, TCSANOW, &t);
      // termBefore is read on the master before the child starts, so a test can compare it with
      // termAfter to check that the tool restored the terminal.
      tcgetattr(fdMaster, &result.termBefore);
   }
   else if (pipe(outPipe) != 0)
   {
      ADD_FAILURE() << "pipe: " << strerror(errno);
      close(errPipe[0]);
      close(errPipe[1]);
      return result;
   }

   int fdChildOut = opt.bPty ? fdSlave : outPipe[1];
   // With bOneStream (pipes only), standard error shares the output pipe, so both interleave in
   // result.out. Under a pty, standard error keeps its own pipe.
   pid_t pid = StartChild(program, args, env, cwd, fdChildOut, opt.bOneStream && !opt.bPty ? outPipe[1] : errPipe[1],
                          opt.bPty);
   // The parent closes its copies of the child's ends, so reads see end of file once the child
   // side closes them.
   close(errPipe[1]);
   close(fdChildOut);
   int fdOut = opt.bPty ? fdMaster : outPipe[0];
   int fdTerminal = opt.bPty ? fdMaster : -1;

   // A failed fork counts as exited, so the loop ends as soon as both streams are closed.
   // Otherwise it runs until both streams are closed and the child is reaped.
   bool outOpen = true, errOpen = true, exited = pid < 0, watching = (bool)opt.onOutput;
   int status = 0;
   size_t nextKey = 0;
   double start = Now(), lastKey = 0, waitingSince = 0;
   while (outOpen || errOpen || !exited)
   {
      if (exited && opt.bPty && outOpen)
      {
         // The terminal stays readable until drained; then it is done.
         struct pollfd p = { fdOut, POLLIN, 0 };
         if (poll(&p, 1, 0) <= 0 || !(p.revents & POLLIN))
            outOpen = false;
      }
      struct pollfd fds[2];
      int n = 0;
      int iOut = -1, iErr = -1;
      if (outOpen)
      {
         fds[n] = { fdOut, POLLIN, 0 };
         iOut = n++;
      }
      if (errOpen)
      {
         fds[n] = { errPipe[0], POLLIN, 0 };
         iErr = n++;
      }
      // With no stream left open, the loop sleeps 2 ms between waitpid checks.
      if (n > 0)
         poll(fds, (nfds_t)n, 10);
      else if (!exited)
         usleep(2000);
      if (iOut >= 0 && (fds[iOut].revents & (POLLIN | POLLHUP | POLLERR)))
         ReadAvailable(fdOut, &result.out, &outOpen);
      if (iErr >= 0 && (fds[iErr].revents & (POLLIN | POLLHUP | POLLERR)))
         ReadAvailable(errPipe[0], &result.err, &errOpen);

      // The watcher acts before the process is reaped, so that the pid it
      // signals is still the tool's.
      if (watching && !exited)
         watching = opt.onOutput(result.out, pid, fdTerminal);
      if (!exited && waitpid(pid, &status, WNOHANG) == pid)
         exited = true;

      // Keys are typed one byte per turn, only while the tool waits for a key, at least 0.1 s
      // apart. For example, keys "yn" give 'y' as soon as it waits and 'n' no sooner than 0.1 s
      // later.
      if (opt.bPty && !exited && !watching && WaitsForKey(fdMaster))
      {
         double now = Now();
         if (waitingSince == 0)
            waitingSince = now;
         if (nextKey < opt.keys.size() && now - lastKey > 0.1)
         {
            if (write(fdMaster, &opt.keys[nextKey], 1) == 1)
               nextKey++;
            lastKey = now;
            waitingSince = 0;
         }
         else if (nextKey >= opt.keys.size() && now - waitingSince > 3.0)
         {
            // Nobody will type more: end of input, as Ctrl-D on a terminal.
            if (write(fdMaster, "\x04", 1) == 1)
               lastKey = now;
            waitingSince = 0;
         }
      }
      else
      {
         // Any turn on which the tool is not waiting restarts the 3 s count.
         waitingSince = 0;
      }

      // The timeout counts from the start, watching included. The child is killed and reaped, so
      // its status reports the signal.
      if (Now() - start > opt.timeoutSec)
      {
         ADD_FAILURE() << program << " did not finish within " << opt.timeoutSec << " s; output so far:\n"
                       << result.out;
         if (!exited)
         {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
         }
         break;
      }
   }
   if (opt.bPty)
   {
      tcgetattr(fdMaster, &result.termAfter);
      close(fdMaster);
   }
   else
   {
      close(outPipe[0]);
   }
   close(errPipe[0]);
   if (pid < 0)
      return result;
   // Like a shell's status: the exit code, or 128 plus the signal number, so SIGKILL (9) gives
   // 137. When the fork failed, status keeps its default.
   result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
   return result;
}

RunResult RunTool(const std::vector<std::string> &args, const RunOptions &opt)
{
   return RunProgram(ToolPath(), args, opt);
}

const char *EngineName(Engine e)
{
   switch (e)
   {
      case Engine::SQLite: return "sqlite";
      case Engine::PgSQL: return "pgsql";
      case Engine::MySQL: return "mysql";
      case Engine::ODBC: return "odbc";
   }
   return "?";
}

const char *EngineSyntax(Engine e)
{
   switch (e)
   {
      case Engine::SQLite: return "SQLITE";
      case Engine::PgSQL: return "PGSQL";
      case Engine::MySQL: return "MYSQL";
      // ODBC uses the PostgreSQL syntax name.
      case Engine::ODBC: return "PGSQL";
   }
   return "?";
}

// SQLite always; each other engine only when EngineAvailable says its environment is set.
std::vector<Engine> TestEngines()
{
   std::vector<Engine> engines = { Engine::SQLite };
   for (Engine e : { Engine::PgSQL, Engine::MySQL, Engine::ODBC })
      if (EngineAvailable(e))
         engines.push_back(e);
   return engines;
}

// Only PgSQL and MySQL, never ODBC.
std::vector<Engine> ServerEngines()
{
   std::vector<Engine> engines;
   for (Engine e : { Engine::PgSQL, Engine::MySQL })
      if (EngineAvailable(e))
         engines.push_back(e);
   return engines;
}

// Each database gets its own temporary folder. If a server database cannot be made, the test
// fails, but the configuration file is still written with whatever EngineNewDb left in configText.
TestDb NewDb(Engine e)
{
   TestDb db;
   db.engine = e;
   db.dir = TempDir();
   std::string configText;
   if (e == Engine::SQLite)
   {
      db.name = db.dir + "/velmor.db";
      configText = "DBDriver = sqlite\nDBName = " + db.name + "\n";
   }
   else
   {
      std::string error;
      if (!EngineNewDb(e, &db, &configText, &error))
         ADD_FAILURE() << "cannot make a " << EngineName(e) << " database: " << error;
   }
   // Written with mode 0600 by WriteFile, beside the database file for SQLite.
   db.config = WriteFile(db.dir + "/velmord.conf", configText);
   return db;
}

RunResult Run(const TestDb &db, const std::vector<std::string> &args, const RunOptions &opt)
{
   // The tool always reads this database's configuration through -c, ahead of the test's own
   // arguments.
   std::vector<std::string> all = { "-c", db.config };
   all.insert(all.end(), args.begin(), args.end());
   return RunTool(all, opt);
}

bool TryExec(const TestDb &db, const std::string &sql, std::string *error)
{
   std::string ignored;
   // A null error pointer is allowed: the message goes to a local string.
   if (error == nullptr)
      error = &ignored;
   if (db.engine != Engine::SQLite)
      return EngineExec(db, sql, error);
   sqlite3 *pDb = nullptr;
   // sqlite3_open usually returns a handle even on failure, so its message can be read and the
   // handle closed.
   if (sqlite3_open(db.name.c_str(), &pDb) != SQLITE_OK)
   {
      *error = sqlite3_errmsg(pDb);
      sqlite3_close(pDb);
      return false;
   }
   // Waits up to 5 s for locks the tool holds instead of failing at once.
   sqlite3_busy_timeout(pDb, 5000);
   char *pszError = nullptr;
   // sqlite3_exec runs every statement in order and stops at the first error.
   bool ok = sqlite3_exec(pDb, sql.c_str(), nullptr, nullptr, &pszError) == SQLITE_OK;
   if (!ok)
      *error = pszError != nullptr ? pszError : "error";
   sqlite3_free(pszError);
   sqlite3_close(pDb);
   return ok;
}

// Doubles each single quote for use inside a '...' SQL literal, without adding the outer quotes:
// it's becomes it''s.
std::string Quoted(const std::string &text)
{
   std::string out;
   for (char ch : text)
   {
      if (ch == '\'')
         out += '\'';
      out += ch;
   }
   return out;
}

void Exec(const TestDb &db, const std::string &sql)
{
   std::string error;
   if (!TryExec(db, sql, &error))
      ADD_FAILURE() << "SQL failed on " << EngineName(db.engine) << ": " << error << "\n" << sql.substr(0, 2000);
}

std::vector<std::vector<std::string>> Query(const TestDb &db, const std::string &query)
{
   std::vector<std::vector<std::string>> rows;
   std::string error;
   if (db.engine != Engine::SQLite)
   {
      if (!EngineQuery(db, query, &rows, &error))
         ADD_FAILURE() << "query failed on " << EngineName(db.engine) << ": " << error << "\n" << query;
      return rows;
   }
   sqlite3 *pDb = nullptr;
   // Opened read-only, so a query cannot change the database. Only the first statement of query is
   // prepared.
   if (sqlite3_open_v2(db.name.c_str(), &pDb, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK)
   {
      ADD_FAILURE() << "cannot open " << db.name << ": " << sqlite3_errmsg(pDb);
      sqlite3_close(pDb);
      return rows;
   }
   sqlite3_busy_timeout(pDb, 5000);
   sqlite3_stmt *pStmt = nullptr;
   if (sqlite3_prepare_v2(pDb, query.c_str(), -1, &pStmt, nullptr) != SQLITE_OK)
   {
      ADD_FAILURE() << "query failed: " << sqlite3_errmsg(pDb) << "\n" << query;
      sqlite3_close(pDb);
      return rows;
   }
   int rc;
   while ((rc = sqlite3_step(pStmt)) == SQLITE_ROW)
   {
      std::vector<std::string> row;
      for (int i = 0; i < sqlite3_column_count(pStmt); i++)
      {
         const unsigned char *p = sqlite3_column_text(pStmt, i);
         // A NULL column gives "", as EngineQuery does for servers. The byte count keeps any
         // embedded NUL.
         row.push_back(p != nullptr ? std::string((const char *)p, (size_t)sqlite3_column_bytes(pStmt, i)) : "");
      }
      rows.push_back(row);
   }
   // If stepping ended with an error, the rows read so far are still returned along with the
   // failure.
   if (rc != SQLITE_DONE)
      ADD_FAILURE() << "query failed: " << sqlite3_errmsg(pDb) << "\n" << query;
   sqlite3_finalize(pStmt);
   sqlite3_close(pDb);
   return rows;
}

std::string QueryValue(const TestDb &db, const std::string &query)
{
   auto rows = Query(db, query);
   return rows.empty() || rows[0].empty() ? std::string() : rows[0][0];
}

namespace {

/* Rows of a query as sorted text lines. */
std::string SortedRows(const TestDb &db, const std::string &query)
{
   // Each field is followed by "|", so a row (1, "a") becomes "1|a|". Sorting the lines makes the
   // result independent of row order.
   std::vector<std::string> lines;
   for (const auto &row : Query(db, query))
   {
      std::string line;
      for (const auto &field : row)
         line += field + "|";
      lines.push_back(line);
   }
   std::sort(lines.begin(), lines.end());
   std::string text;
   for (const auto &line : lines)
      text += line + "\n";
   return text;
}

}  // namespace

// Builds the schema rows first, then each table's data under an "== name" line, all sorted, so two
// snapshots compare equal whatever order rows are stored in.
std::string Snapshot(const TestDb &db, const std::vector<std::string> &skip)
{
   std::string text;
   std::string tablesQuery;
   if (db.engine == Engine::SQLite)
   {
      // A read-write open first: it rolls back what a killed run left in
      // the journal, as the next run of the tool would.
      Exec(db, "SELECT count(*) FROM sqlite_master;\n");
      // Triggers and SQLite's own objects are left out.
      text += SortedRows(db, "SELECT type,name,tbl_name,sql FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' "
                             "AND type<>'trigger'");
      tablesQuery = "SELECT name FROM sqlite_master WHERE type='table' AND name NOT LIKE 'sqlite_%' ORDER BY name";
   }
   else if (db.engine == Engine::MySQL)
   {
      text += SortedRows(db, "SELECT table_name,column_name,column_type,is_nullable,column_default,ordinal_position "
                             "FROM information_schema.columns WHERE table_schema=DATABASE()");
      text += SortedRows(db, "SELECT table_name,index_name,non_unique,seq_in_index,column_name "
                             "FROM information_schema.statistics WHERE table_schema=DATABASE()");
      tablesQuery = "SELECT table_name FROM information_schema.tables WHERE table_schema=DATABASE() "
                    "AND table_type='BASE TABLE' ORDER BY table_name";
   }
   else
   {
      text += SortedRows(db, "SELECT table_name,column_name,data_type,is_nullable,column_default,ordinal_position "
                             "FROM information_schema.columns WHERE table_schema=current_schema()");
      text += SortedRows(db, "SELECT indexname,indexdef FROM pg_indexes WHERE schemaname=current_schema()");
      tablesQuery = "SELECT table_name FROM information_schema.tables WHERE table_schema=current_schema() "
                    "AND table_type='BASE TABLE' ORDER BY table_name";
   }
   // The schema's lines of a skipped table go too (they start with its name).
   std::string schema;
   std::istringstream lines(text);
   for (std::string line; std::getline(lines, line);)
   {
      bool bSkipped = false;
      // skip entries are prefixes, so "log" also skips "logs".
      for (const auto &prefix : skip)
         bSkipped = bSkipped || line.compare(0, prefix.size(), prefix) == 0;
      if (!bSkipped)
         schema += line + "\n";
   }
   text = schema;
   for (const auto &row : Query(db, tablesQuery))
   {
      bool bSkipped = false;
      for (const auto &prefix : skip)
         bSkipped = bSkipped || row[0].compare(0, prefix.size(), prefix) == 0;
      if (!bSkipped)
         text += "== " + row[0] + "\n" + SortedRows(db, "SELECT * FROM " + row[0]);
   }
   return text;
}

// Replays bytes as a terminal would, without escape sequences: '\n' starts a line, '\r' returns to
// column 0, '\b' steps back one, and any other byte overwrites the current column, padding with
// spaces. "abc\rX" shows "Xbc" and "ab\bc" shows "ac". Trailing spaces are trimmed.
std::string Screen(const std::string &bytes)
{
   std::vector<std::string> lines(1);
   size_t col = 0;
   for (char ch : bytes)
   {
      std::string &line = lines.back();
      if (ch == '\n')
      {
         lines.emplace_back();
         col = 0;
      }
      else if (ch == '\r')
         col = 0;
      else if (ch == '\b')
         col = col > 0 ? col - 1 : 0;
      else
      {
         if (line.size() <= col)
            line.resize(col + 1, ' ');
         line[col++] = ch;
      }
   }
   std::string screen;
   for (size_t i = 0; i < lines.size(); i++)
   {
      std::string line = lines[i];
      line.erase(line.find_last_not_of(' ') + 1);
      screen += line;
      if (i + 1 < lines.size())
         screen += "\n";
   }
   return screen;
}

std::string WithoutRunMarks(const std::string &snapshot)
{
   static const std::regex guid("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}");
   // Only lowercase hexadecimal GUIDs match.
   std::string text = std::regex_replace(snapshot, guid, "<guid>");
   // Times (seconds since 1970) within a day of now were written by the walk.
   static const std::regex number("\\|([0-9]{10})\\|");
   long now = (long)time(nullptr);
   std::string result;
   size_t last = 0;
   for (std::sregex_iterator it(text.begin(), text.end(), number), end; it != end; ++it)
   {
      long value = atol((*it)[1].str().c_str());
      // A 10-digit number between '|' marks is replaced only within 86400 s of the current time;
      // others stay as they are.
      if (labs(value - now) > 86400)
         continue;
      // The result is built from the text between matches plus "<now>" in place of each replaced
      // number.
      result += text.substr(last, (*it).position(1) - last) + "<now>";
      last = (*it).position(1) + (*it).length(1);
   }
   return result + text.substr(last);
}

// Lines are compared as multisets. "+" lists state lines absent from reference and "-" the
// reverse, at most 20 of each. A line present in both, whatever the counts, is not shown.
std::string StateDifference(const std::string &state, const std::string &reference)
{
   auto lines = [](const std::string &text) {
      std::multiset<std::string> set;
      std::istringstream in(text);
      for (std::string line; std::getline(in, line);)
         set.insert(line);
      return set;
   };
   std::multiset<std::string> a = lines(state), b = lines(reference);
   std::string out;
   int nShown = 0;
   for (const std::string &line : a)
      if (b.count(line) == 0 && nShown++ < 20)
         out += "+ " + line + "\n";
   nShown = 0;
   for (const std::string &line : b)
      if (a.count(line) == 0 && nShown++ < 20)
         out += "- " + line + "\n";
   return out;
}

// Puts a trigger named vlt_stop on the config table that aborts a verb whose row meets condition,
// an SQL test over NEW. The else branch serves both PgSQL and ODBC with a function plus a trigger.
// The fixed name allows one such trigger per database at a time.
void RefuseConfigWrite(const TestDb &db, const std::string &verb, const std::string &condition)
{
   if (db.engine == Engine::SQLite)
      Exec(db, "CREATE TRIGGER vlt_stop BEFORE " + verb + " ON config WHEN " + condition +
               " BEGIN SELECT RAISE(ABORT,'stopped for the test'); END;\n");
   else if (db.engine == Engine::MySQL)
      Exec(db, "CREATE TRIGGER vlt_stop BEFORE " + verb + " ON config FOR EACH ROW BEGIN IF " + condition +
               " THEN SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT='stopped for the test'; END IF; END;\n");
   else
      Exec(db, "CREATE FUNCTION vlt_stop() RETURNS trigger AS $$ BEGIN IF " + condition +
               " THEN RAISE EXCEPTION 'stopped for the test'; END IF; RETURN NEW; END $$ LANGUAGE plpgsql;\n"
               "CREATE TRIGGER vlt_stop BEFORE " + verb + " ON config FOR EACH ROW EXECUTE FUNCTION vlt_stop();\n");
}

void BlockVersion(const TestDb &db, int nVersion)
{
   // With nVersion 5, the condition is NEW.var_name='DBFormatVersion' AND NEW.var_value='5'.
   RefuseConfigWrite(db, "UPDATE",
                     "NEW.var_name='DBFormatVersion' AND NEW.var_value='" + std::to_string(nVersion) + "'");
}

void UnblockVersion(const TestDb &db)
{
   // PostgreSQL needs the table name to drop a trigger and has the function to drop as well.
   if (db.engine == Engine::PgSQL || db.engine == Engine::ODBC)
      Exec(db, "DROP TRIGGER vlt_stop ON config;\nDROP FUNCTION vlt_stop();\n");
   else
      Exec(db, "DROP TRIGGER vlt_stop;\n");
}

RunResult RunWatched(const TestDb &db, const std::vector<std::string> &args, const Watcher &onOutput,
                     bool bTerminal, const std::vector<std::string> &extraEnv)
{
   RunOptions opt;
   opt.bPty = bTerminal;
   // Added before extraEnv, so an entry of the caller's with the same name replaces it.
   opt.env.push_back("NO_COLOR=1");
   opt.env.insert(opt.env.end(), extraEnv.begin(), extraEnv.end());
   opt.onOutput = onOutput;
   return Run(db, args, opt);
}

std::string ShippedSchema(Engine e)
{
   // ODBC runs the PostgreSQL schema file.
   const char *name = e == Engine::ODBC ? "pgsql" : EngineName(e);
   return SourceDir() + "/examples/sql/dbinit_" + name + ".sql";
}

TestDb InitDb(Engine e)
{
   TestDb db = NewDb(e);
   RunResult r = Run(db, { "init", ShippedSchema(e) });
   // The tool must print exactly the banner and these two lines and exit with 0.
   EXPECT_EQ(r.out, std::string(kBanner) + "Initializing database...\nDatabase initialized successfully\n")
      << r.err;
   EXPECT_EQ(r.status, 0);
   return db;
}

std::string ConfigValue(const TestDb &db, const std::string &name)
{
   // name is spliced into the SQL as it is, so it must hold no single quote; Quoted handles that.
   return QueryValue(db, "SELECT var_value FROM config WHERE var_name='" + name + "'");
}

void SetConfigValue(const TestDb &db, const std::string &name, const std::string &value)
{
   // Delete, then insert, so the row ends up the same whether it existed before or not.
   Exec(db, "DELETE FROM config WHERE var_name='" + name + "';\n"
            "INSERT INTO config (var_name,var_value,is_visible,need_server_restart) VALUES ('" +
               name + "','" + value + "',0,0);\n");
}

std::string ShowColors(const std::string &out)
{
   static const std::pair<const char *, const char *> kCodes[] = {
      { "\x1b[0m", "<7>" },     { "\x1b[1;32m", "<10>" }, { "\x1b[1;31m", "<12>" },
      { "\x1b[1;33m", "<14>" }, { "\x1b[1;37m", "<15>" },
   };
   std::string s = out;
   for (const auto &code : kCodes)
   {
      std::string from = code.first;
      // pos moves past the inserted tag, so a tag is never scanned again; each of the five escape
      // sequences becomes its short tag.
      for (size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos))
      {
         s.replace(pos, from.size(), code.second);
         pos += strlen(code.second);
      }
   }
   return s;
}

}  // namespace vt
