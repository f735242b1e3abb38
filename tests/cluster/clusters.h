/*
 * clusters.h - what the cluster suite's tests share: the clusters that
 * scripts/clusters.sh started (its VLT_* variables), the same database seen
 * through another server, the state of a node or standby once it has caught
 * up, and the script's commands that make a failover happen.
 */
#ifndef VLDBMGR_TEST_CLUSTERS_H
#define VLDBMGR_TEST_CLUSTERS_H

#include <functional>
#include <string>
#include <vector>

#include "harness.h"

namespace vc {

/* An environment variable, "" when unset. */
std::string Env(const char *pszName);

/* The Galera nodes' client ports (VLT_GALERA_PORTS), node 1 first. */
std::vector<std::string> GaleraPorts();

/* The same database seen through the server on another port, with a
   configuration file of its own that points the tool there. */
vt::TestDb OnServer(const vt::TestDb &db, const std::string &port);

/* A configuration file that points the tool at db through another port (a
   proxy, a pooler or a relay), while the harness still reaches db itself. */
vt::TestDb ToolThrough(const vt::TestDb &db, const std::string &port);

/* A Galera node's Snapshot once it has applied everything the cluster
   committed before (wsrep_sync_wait on the harness's connection); without
   the table of the run lock, which the first run on a database creates. */
std::string NodeSnapshot(const vt::TestDb &node);

/* The standby's Snapshot once it has replayed the primary's WAL so far (the
   database itself may not have reached it yet). */
std::string StandbySnapshot(const vt::TestDb &primary, const vt::TestDb &standby);

/* A Snapshot without what every walk makes anew (GUIDs, the time of the
   run), so that two walks of the same fixture compare equal; on a Galera
   node once it has caught up. */
std::string WalkState(const vt::TestDb &db);

/* Runs scripts/clusters.sh <command> $VLT_CLUSTERS_DIR <args...>. */
vt::RunResult ClustersScript(const std::string &command, const std::vector<std::string> &args = {});

/* The version update that ends the step to nVersion. */
std::string VersionUpdate(int nVersion);

/* A run of the tool, for RunsWhileHeld: its configuration and arguments. */
struct ToolRun
{
   vt::TestDb db;
   std::vector<std::string> args;
};

/*
 * Runs `check` through holder on a terminal and, while it waits at its
 * first question (holding the database), calls atHold and then runs each
 * of runs in turn; then answers N to every question.  Returns the results
 * of runs; the holder's own in *pHolder.
 */
std::vector<vt::RunResult> RunsWhileHeld(const vt::TestDb &holder, const std::vector<ToolRun> &runs,
                                         vt::RunResult *pHolder, const std::function<void()> &atHold = {});

/* Times in seconds, for the suite's figures. */
double Now();

/* Output of check -f on the v14 fixture after the walk (it has two faults),
   and of a check that finds nothing. */
extern const char *const kCheckRepairs;
extern const char *const kCheckClean;

}  // namespace vc

#endif
