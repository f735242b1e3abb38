#!/usr/bin/env bash
# Runs every test of a built tree: starts the test database servers (when
# scripts/servers.sh exists and the servers are installed) and the clusters
# of the cluster suite (scripts/clusters.sh: a Galera cluster, a PostgreSQL
# primary with a standby), runs the suites with CTest, and stops them all
# again.  VLT_NO_CLUSTERS=1 leaves the clusters out (their suite then skips).
set -euo pipefail
cd "$(dirname "$0")/.."
top=$(pwd)
build=${1:-build}
build=$(cd "$build" && pwd)

servers="$build/test-servers"
clusters="$build/test-clusters"
stop_all() {
  [ -x "$top/scripts/clusters.sh" ] && "$top/scripts/clusters.sh" stop "$clusters"
  [ -x "$top/scripts/servers.sh" ] && "$top/scripts/servers.sh" stop "$servers"
  return 0
}
trap stop_all EXIT

if [ -x scripts/servers.sh ]; then
  "$top/scripts/servers.sh" start "$servers"
  if [ -f "$servers/env" ]; then
    set -a; . "$servers/env"; set +a
  fi
fi
if [ -x scripts/clusters.sh ] && [ -z "${VLT_NO_CLUSTERS:-}" ]; then
  "$top/scripts/clusters.sh" start "$clusters"
  if [ -f "$clusters/env" ]; then
    set -a; . "$clusters/env"; set +a
  fi
fi

cd "$build"
ctest --output-on-failure -j"${TEST_JOBS:-2}"
