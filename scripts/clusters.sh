#!/usr/bin/env bash
# clusters.sh - throw-away database clusters for the cluster suite.
#
#   scripts/clusters.sh start <dir>   start a three-node MariaDB Galera
#                                     cluster and a PostgreSQL primary with
#                                     one streaming standby, data under /tmp
#   scripts/clusters.sh stop <dir>    stop them (by their process ids) and
#                                     remove the data
#
# Every server listens on 127.0.0.1 on free ports; its data lives in a fresh
# /tmp/vlt-clusters.XXXXXX folder (named in <dir>/clusters-root) that "stop"
# removes.  Nothing is installed (the packages are listed in
# scripts/packages-engines.txt).  "start" writes <dir>/env, a shell file
# exporting the variables the cluster suite reads:
#
#   VLT_GALERA_HOST VLT_GALERA_PORTS ("p1 p2 p3", the nodes' client ports)
#   VLT_GALERA_USER VLT_GALERA_PASSWORD
#   VLT_PGREPL_HOST VLT_PGREPL_PORT (the primary) VLT_PGREPL_STANDBY_PORT
#   VLT_PGREPL_USER VLT_PGREPL_PASSWORD
#
# Source it before running the suite:  . <dir>/env && ctest -R cluster
# A cluster whose packages are missing is skipped with a note and its
# variables are left out; one that is installed but does not start makes
# "start" fail.  Run as root, the servers run as the "mysql" and
# "postgres" system users.
set -u

die() { echo "clusters.sh: $*" >&2; exit 1; }

usage() { die "usage: clusters.sh start|stop <dir>"; }

[ $# -eq 2 ] || usage
ACTION=$1
DIR=$2

SCRIPT_NAME=clusters.sh
# shellcheck source=server-lib.sh
. "$(dirname "$0")/server-lib.sh"

galera_provider() {
   local f
   for f in /usr/lib/galera/libgalera_smm.so /usr/lib/libgalera_smm.so /usr/lib64/galera-4/libgalera_smm.so; do
      [ -f "$f" ] && { echo "$f"; return 0; }
   done
   return 1
}

# ------------------------------------------------------------------ Galera

NODES="1 2 3"

# Starts node $1 (data in $DATA/g$1) and waits until it is a synced member
# of the cluster.  The node's ports come from the variables set by
# start_galera.  What a node reports of its own client address is left to
# Galera's default (AUTO), as on most clusters: the tool must not need it.
start_node() {
   local n=$1 server=$2 provider=$3 user=$4 address=$5 port gport iport sport spid
   port=$(eval echo "\$CPORT$n"); gport=$(eval echo "\$GPORT$n")
   iport=$(eval echo "\$IPORT$n"); sport=$(eval echo "\$SPORT$n")
   local extra=()
   [ "$n" = 1 ] && extra=(--wsrep-new-cluster)
   "$server" --no-defaults --user="$user" --datadir="$DATA/g$n" \
      --bind-address=127.0.0.1 --port="$port" --socket="$DATA/gr$n/my.sock" \
      --pid-file="$DATA/gr$n/my.pid" --log-error="$DATA/gr$n/my.log" \
      --character-set-server=utf8mb4 --collation-server=utf8mb4_general_ci \
      --innodb-flush-log-at-trx-commit=0 --innodb-doublewrite=0 --innodb-flush-method=nosync \
      --innodb-buffer-pool-size=64M --innodb-log-file-size=32M --sync-frm=0 --max-connections=60 \
      --binlog-format=ROW --default-storage-engine=InnoDB --innodb-autoinc-lock-mode=2 \
      --wsrep-on=ON --wsrep-provider="$provider" --wsrep-cluster-name=vlt \
      --wsrep-cluster-address="$address" --wsrep-node-name="node$n" \
      --wsrep-node-address="127.0.0.1:$gport" \
      --wsrep-provider-options="gmcast.listen_addr=tcp://127.0.0.1:$gport;ist.recv_addr=127.0.0.1:$iport;gcache.size=64M" \
      --wsrep-sst-method=rsync --wsrep-sst-receive-address="127.0.0.1:$sport" \
      "${extra[@]}" </dev/null >/dev/null 2>&1 &
   spid=$!
   for _ in $(seq 1 600); do
      if [ "$(mariadb --no-defaults --socket="$DATA/gr$n/my.sock" -uroot -N -B \
               -e "SHOW STATUS LIKE 'wsrep_local_state_comment'" 2>/dev/null | cut -f2)" = Synced ]; then
         return 0
      fi
      kill -0 "$spid" 2>/dev/null || break
      sleep 0.2
   done
   echo "clusters.sh: Galera node $n did not join; the end of its log:" >&2
   tail -n 20 "$DATA/gr$n/my.log" >&2
   return 1
}

start_galera() {
   local server provider user=mysql pw address n
   server=$(command -v mariadbd || ls /usr/sbin/mariadbd 2>/dev/null | head -n 1)
   provider=$(galera_provider)
   if [ -z "$server" ] || [ -z "$provider" ] || ! command -v mariadb-install-db >/dev/null 2>&1 \
      || ! command -v rsync >/dev/null 2>&1; then
      echo "clusters.sh: MariaDB server or galera-4 not installed, Galera skipped" >&2
      return 2
   fi
   [ "$(id -u)" -eq 0 ] || user=$(id -un)
   for n in $NODES; do
      mkdir -p "$DATA/g$n" "$DATA/gr$n" || return 1
      [ "$(id -u)" -eq 0 ] && { chown "$user": "$DATA/g$n" "$DATA/gr$n" || return 1; }
      for v in CPORT GPORT IPORT SPORT; do
         eval "$v$n=\$(free_port)" || return 1
      done
   done
   # Node 1 starts the cluster from a fresh data folder; the others get
   # theirs from it by state transfer when they join.
   mariadb-install-db --no-defaults --user="$user" --datadir="$DATA/g1" \
      --auth-root-authentication-method=normal --skip-test-db \
      >"$DATA/g1-install.log" 2>&1 || { cat "$DATA/g1-install.log" >&2; return 1; }
   start_node 1 "$server" "$provider" "$user" "gcomm://" || return 1
   pw="$(new_password)$SPECIAL_SUFFIX"
   # Accounts are replicated: made once on node 1, they reach the joiners
   # with the state transfer.
   mariadb --no-defaults --socket="$DATA/gr1/my.sock" -uroot <<SQL || return 1
CREATE USER 'vlt_test'@'127.0.0.1' IDENTIFIED BY $(mysql_literal "$pw");
GRANT ALL PRIVILEGES ON \`vlt\\_%\`.* TO 'vlt_test'@'127.0.0.1';
GRANT PROCESS ON *.* TO 'vlt_test'@'127.0.0.1';
SQL
   address="gcomm://127.0.0.1:$GPORT1,127.0.0.1:$GPORT2,127.0.0.1:$GPORT3"
   for n in 2 3; do
      start_node "$n" "$server" "$provider" "$user" "$address" || return 1
   done
   {
      echo "export VLT_GALERA_HOST=127.0.0.1"
      echo "export VLT_GALERA_PORTS=\"$CPORT1 $CPORT2 $CPORT3\""
      echo "export VLT_GALERA_USER=vlt_test"
      printf 'export VLT_GALERA_PASSWORD=%q\n' "$pw"
   } >> "$DIR/env"
   echo "Galera cluster listening on 127.0.0.1:$CPORT1, :$CPORT2, :$CPORT3"
   return 0
}

stop_galera() {
   # The joiners leave first, the node that started the cluster last.
   for n in 3 2 1; do
      stop_pid_file "$DATA/gr$n/my.pid" TERM
   done
}

# -------------------------------------------------------------- PostgreSQL

start_pgrepl() {
   local bin pw tpw port sport
   bin=$(pg_bindir) || { echo "clusters.sh: PostgreSQL server not installed, replication skipped" >&2; return 2; }
   pw=$(new_password)
   mkdir -p "$DATA/pgp" "$DATA/pgs" "$DATA/pgrun" || return 1
   printf '%s\n' "$pw" > "$DATA/pg.pw"
   if [ "$(id -u)" -eq 0 ]; then
      chown postgres: "$DATA/pgp" "$DATA/pgs" "$DATA/pgrun" "$DATA/pg.pw" || return 1
   fi
   chmod 700 "$DATA/pgp" "$DATA/pgs"
   as_user postgres "$bin/initdb" -D "$DATA/pgp" -U vlt_admin --pwfile="$DATA/pg.pw" \
      --auth=scram-sha-256 -E UTF8 --locale=C.UTF-8 >"$DATA/pg-initdb.log" 2>&1 \
      || { cat "$DATA/pg-initdb.log" >&2; return 1; }
   rm -f "$DATA/pg.pw"
   port=$(free_port) || return 1
   sport=$(free_port) || return 1
   local opts="-h 127.0.0.1 -k $DATA/pgrun -c fsync=off -c full_page_writes=off -c max_connections=60"
   as_user postgres "$bin/pg_ctl" -D "$DATA/pgp" -l "$DATA/pgrun/primary.log" -w -t 60 start \
      -o "$opts -p $port -c wal_level=replica -c max_wal_senders=4" >/dev/null 2>&1 \
      || { echo "clusters.sh: PostgreSQL primary did not start, see $DATA/pgrun/primary.log" >&2; return 1; }
   # The standby: a base backup of the primary that follows its WAL stream
   # and answers read-only queries meanwhile (hot standby).
   PGPASSWORD=$pw as_user postgres "$bin/pg_basebackup" -h 127.0.0.1 -p "$port" -U vlt_admin \
      -D "$DATA/pgs" -R -X stream >"$DATA/pg-basebackup.log" 2>&1 \
      || { cat "$DATA/pg-basebackup.log" >&2; return 1; }
   as_user postgres "$bin/pg_ctl" -D "$DATA/pgs" -l "$DATA/pgrun/standby.log" -w -t 60 start \
      -o "$opts -p $sport -c hot_standby=on" >/dev/null 2>&1 \
      || { echo "clusters.sh: PostgreSQL standby did not start, see $DATA/pgrun/standby.log" >&2; return 1; }
   tpw="$(new_password)$SPECIAL_SUFFIX"
   PGPASSWORD=$pw "$bin/psql" -X -q -v ON_ERROR_STOP=1 -h 127.0.0.1 -p "$port" -U vlt_admin -d postgres \
      -c "CREATE ROLE vlt_test LOGIN CREATEDB PASSWORD $(sql_literal "$tpw")" >/dev/null || return 1
   {
      echo "export VLT_PGREPL_HOST=127.0.0.1"
      echo "export VLT_PGREPL_PORT=$port"
      echo "export VLT_PGREPL_STANDBY_PORT=$sport"
      echo "export VLT_PGREPL_USER=vlt_test"
      printf 'export VLT_PGREPL_PASSWORD=%q\n' "$tpw"
   } >> "$DIR/env"
   echo "PostgreSQL primary on 127.0.0.1:$port, standby on 127.0.0.1:$sport"
   return 0
}

stop_pgrepl() {
   # SIGINT is PostgreSQL's fast shutdown.
   stop_pid_file "$DATA/pgs/postmaster.pid" INT
   stop_pid_file "$DATA/pgp/postmaster.pid" INT
}

DATA=
load_data_root() {
   DATA=
   [ -f "$DIR/clusters-root" ] && DATA=$(cat "$DIR/clusters-root")
   case $DATA in
      /tmp/vlt-clusters.*) [ -d "$DATA" ] || DATA= ;;
      *) DATA= ;;
   esac
}

stop_all() {
   load_data_root
   if [ -n "$DATA" ]; then
      stop_pgrepl
      stop_galera
      rm -rf "$DATA"
   fi
   DATA=
   rm -f "$DIR/clusters-root" "$DIR/env"
}

case $ACTION in
start)
   mkdir -p "$DIR" || die "cannot create $DIR"
   DIR=$(cd "$DIR" && pwd)
   stop_all
   DATA=$(mktemp -d /tmp/vlt-clusters.XXXXXX) || die "cannot create a folder under /tmp"
   chmod 755 "$DATA"
   echo "$DATA" > "$DIR/clusters-root"
   : > "$DIR/env"
   chmod 600 "$DIR/env"
   failed=0
   start_galera
   rc=$?
   if [ $rc -ne 0 ]; then
      stop_galera
      [ $rc -eq 1 ] && failed=1
   fi
   start_pgrepl
   rc=$?
   if [ $rc -ne 0 ]; then
      stop_pgrepl
      [ $rc -eq 1 ] && failed=1
   fi
   if [ $failed -ne 0 ]; then
      stop_all
      die "a cluster failed to start"
   fi
   echo "Environment written to $DIR/env"
   ;;
stop)
   [ -d "$DIR" ] || exit 0
   DIR=$(cd "$DIR" && pwd)
   stop_all
   ;;
*)
   usage
   ;;
esac
