/*
 * clusters.cpp - the cluster suite's shared helpers (clusters.h).
 */
#include "clusters.h"

#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <regex>
#include <set>
#include <sstream>

namespace vc {

std::string Env(const char *pszName)
{
   const char *p = getenv(pszName);
   // getenv gives a null pointer for an unset variable, and building a std::string from null is
   // undefined, so that case becomes "".
   return p != nullptr ? p : "";
}

std::vector<std::string> GaleraPorts()
{
   std::vector<std::string> ports;
   // The variable holds whitespace-separated ports, so "3307 3308 3309" yields three entries;
   // unset or empty yields an empty vector.
   std::stringstream ss(Env("VLT_GALERA_PORTS"));
   for (std::string port; ss >> port;)
      ports.push_back(port);
   return ports;
}

vt::TestDb OnServer(const vt::TestDb &db, const std::string &port)
{
   // Unlike ToolThrough, which keeps db's port, this also sets port, so the harness's own
   // connections follow the tool to the other server.
   vt::TestDb other = ToolThrough(db, port);
   other.port = port;
   return other;
}

vt::TestDb ToolThrough(const vt::TestDb &db, const std::string &port)
{
   vt::TestDb other = db;
   // A fresh directory leaves db's own configuration untouched; every "port=<digits>" is rewritten
   // (port=5432 becomes port=6432), and a file without one is copied unchanged.
   other.dir = vt::TempDir();
   std::string text = std::regex_replace(vt::ReadFile(db.config), std::regex("port=[0-9]+"), "port=" + port);
   other.config = vt::WriteFile(other.dir + "/velmord.conf", text);
   return other;
}

std::string NodeSnapshot(const vt::TestDb &node)
{
   // Set before the snapshot so that its reads wait for the node to apply what the cluster
   // committed earlier.
   vt::Exec(node, "SET SESSION wsrep_sync_wait=1");
   return vt::Snapshot(node, { "vldbmgr_lock" });
}

std::string StandbySnapshot(const vt::TestDb &primary, const vt::TestDb &standby)
{
   // The query divides by zero until the standby's replay position reaches the primary's current
   // LSN, so TryExec fails until then.
   std::string lsn = vt::QueryValue(primary, "SELECT pg_current_wal_lsn()");
   std::string replayed = "SELECT 1/(CASE WHEN pg_last_wal_replay_lsn()>='" + lsn + "'::pg_lsn THEN 1 ELSE 0 END)";
   // At most 600 tries 100 ms apart, about 60 s; after that the snapshot is taken anyway.
   for (int i = 0; (i < 600) && !vt::TryExec(standby, replayed); i++)
      usleep(100000);
   return vt::Snapshot(standby);
}

std::string WalkState(const vt::TestDb &db)
{
   return vt::WithoutRunMarks(db.engine == vt::Engine::MySQL ? NodeSnapshot(db) : vt::Snapshot(db));
}

std::vector<vt::RunResult> RunsWhileHeld(const vt::TestDb &holder, const std::vector<ToolRun> &runs,
                                         vt::RunResult *pHolder, const std::function<void()> &atHold)
{
   std::vector<vt::RunResult> results;
   *pHolder = vt::RunWatched(
      holder, { "check" },
      [&](const std::string &, pid_t, int fdTerminal) {
         if (!vt::WaitsForKey(fdTerminal))
            return true;
         if (results.empty())
         {
            if (atHold)
               atHold();
            for (const ToolRun &run : runs)
               results.push_back(vt::Run(run.db, run.args));
         }
         // Each question is answered N; a failed write returns false.
         return write(fdTerminal, "n", 1) == 1;
      },
      true);
   return results;
}

vt::RunResult ClustersScript(const std::string &command, const std::vector<std::string> &args)
{
   // The script's arguments are the command, then the clusters directory, then args.
   std::vector<std::string> all = { command, Env("VLT_CLUSTERS_DIR") };
   all.insert(all.end(), args.begin(), args.end());
   vt::RunOptions opt;
   opt.timeoutSec = 300;
   return vt::RunProgram(vt::SourceDir() + "/scripts/clusters.sh", all, opt);
}

std::string VersionUpdate(int nVersion)
{
   // The failover tests search the walk's logged statements for this exact text.
   return "UPDATE config SET var_value='" + std::to_string(nVersion) + "' WHERE var_name='DBFormatVersion'";
}

double Now()
{
   struct timespec ts;
   // A monotonic clock, so differences between two calls ignore wall-clock changes.
   clock_gettime(CLOCK_MONOTONIC, &ts);
   return ts.tv_sec + ts.tv_nsec / 1e9;
}

// Compared verbatim: the space padding and the \r before each question are part of the expected
// output.
const char *const kCheckRepairs =
   "Checking database:\n"
   "* Checking node objects...                                            \rUnlinked node object 11 (\"server-1\"). Delete? (Y/N) Y\n"
   "* Checking node objects...                                            [FIXED ]\n"
   "* Checking interface objects...                                       [PASSED]\n"
   "* Checking network service objects...                                 [PASSED]\n"
   "* Checking cluster objects...                                         [PASSED]\n"
   "* Checking object properties...                                       [PASSED]\n"
   "* Checking event processing policy...                                 \rInvalid event ID 0x000003E7 used. Correct? (Y/N) Y\n"
   "* Checking event processing policy...                                 [FIXED ]\n"
   "2 errors was found, 2 errors was corrected\n"
   "All errors in database was fixed\n"
   "Commit changes (Y/N) Y\n"
   "Committing changes...\n"
   "Changes was successfully committed to database\n"
   "Database check completed\n";
const char *const kCheckClean =
   "Checking database:\n"
   "* Checking node objects...                                            [PASSED]\n"
   "* Checking interface objects...                                       [PASSED]\n"
   "* Checking network service objects...                                 [PASSED]\n"
   "* Checking cluster objects...                                         [PASSED]\n"
   "* Checking object properties...                                       [PASSED]\n"
   "* Checking event processing policy...                                 [PASSED]\n"
   "Database doesn't contain any errors\n"
   "Database check completed\n";

}  // namespace vc
