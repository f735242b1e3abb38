#!/usr/bin/env bash
# clusters.sh - throw-away database clusters for the cluster suite.
#
#   scripts/clusters.sh start <dir>   start a three-node MariaDB Galera
#                                     cluster with HAProxy in front of it,
#                                     and a PostgreSQL primary with one
#                                     streaming standby and PgBouncer in
#                                     front of it, data under /tmp
#   scripts/clusters.sh stop <dir>    stop them (by their process ids) and
#                                     remove the data
#
# What the failover tests do to a running set (<dir> as given to "start"):
#
#   scripts/clusters.sh pgpair <dir>          a fresh PostgreSQL primary with
#        a streaming standby of its own, copied from the running primary (so
#        with its databases and logins); prints "<primary port> <standby port>"
#   scripts/clusters.sh failover <dir> <primary port>   stops that pair's
#        primary at once (immediate shutdown, as a crash) and promotes its
#        standby; returns once the standby takes writes
#   scripts/clusters.sh pgpair-stop <dir> <primary port>   ends a pair
#   scripts/clusters.sh galera-kill <dir> <n>    kills Galera node n (SIGKILL)
#   scripts/clusters.sh galera-start <dir> <n>   starts node n again; it
#        rejoins the cluster (getting what it missed from a member's cache,
#        or a copy of all the data) and is synced on return
#
# Every server listens on 127.0.0.1 on free ports; its data lives in a fresh
# /tmp/vlt-clusters.XXXXXX folder (named in <dir>/clusters-root) that "stop"
# removes, with every pair made since.  Nothing is installed (the packages
# are listed in scripts/packages-engines.txt).
# "start" writes <dir>/env, a shell file exporting the variables the
# cluster suite reads:
#
#   VLT_CLUSTERS_DIR (<dir>)
#   VLT_GALERA_HOST VLT_GALERA_PORTS ("p1 p2 p3", the nodes' client ports)
#   VLT_GALERA_USER VLT_GALERA_PASSWORD
#   VLT_GALERA_PROXY_PORT (HAProxy, TCP mode, round robin over the nodes)
#   VLT_PGREPL_HOST VLT_PGREPL_PORT (the primary) VLT_PGREPL_STANDBY_PORT
#   VLT_PGREPL_USER VLT_PGREPL_PASSWORD
#   VLT_PGBOUNCER_SESSION_PORT VLT_PGBOUNCER_TRANSACTION_PORT
#   VLT_PGBOUNCER_STATEMENT_PORT (PgBouncer on VLT_PGREPL_HOST in each pool
#     mode, the same login; any database name reaches that database on the
#     primary), VLT_PGBOUNCER_PORT (the one in transaction mode)
#   VLT_PGBOUNCER_DATABASE (vlt_pool, a database on the primary) and
#   VLT_PGBOUNCER_SESSION_DB VLT_PGBOUNCER_TRANSACTION_DB
#   VLT_PGBOUNCER_STATEMENT_DB (pools of that database in each mode, on
#     every one of the three)
#
# Source it before running the suite:  . <dir>/env && ctest -R cluster
# A cluster whose packages are missing is skipped with a note and its
# variables are left out (so is a proxy or pooler that is not installed);
# one that is installed but does not start makes "start" fail.  Run as
# root, the servers run as the "mysql" and "postgres" system users, HAProxy
# as "mysql" and PgBouncer as "postgres".
set -u

die() { echo "clusters.sh: $*" >&2; exit 1; }

usage() {
   die "usage: clusters.sh start|stop|pgpair <dir>, clusters.sh failover|pgpair-stop <dir> <primary port>," \
       "clusters.sh galera-kill|galera-start <dir> <node>"
}

[ $# -ge 2 ] || usage
ACTION=$1
DIR=$2
ARG=${3:-}
case $ACTION in
   start|stop|pgpair) [ $# -eq 2 ] || usage ;;
   *) [ $# -eq 3 ] || usage ;;
esac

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
# Arguments after the cluster address are further server options.
start_node() {
   local n=$1 server=$2 provider=$3 user=$4 address=$5 port gport iport sport spid
   port=$(eval echo "\$CPORT$n"); gport=$(eval echo "\$GPORT$n")
   iport=$(eval echo "\$IPORT$n"); sport=$(eval echo "\$SPORT$n")
   shift 5
   local extra=("$@")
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
      running "$spid" || break
      sleep 0.2
   done
   echo "clusters.sh: Galera node $n did not join; the end of its log:" >&2
   tail -n 20 "$DATA/gr$n/my.log" >&2
   return 1
}

# Sets SERVER, PROVIDER and GUSER (the system user the nodes run as);
# fails when MariaDB or Galera is not installed.
galera_programs() {
   SERVER=$(command -v mariadbd || ls /usr/sbin/mariadbd 2>/dev/null | head -n 1)
   PROVIDER=$(galera_provider)
   GUSER=mysql
   [ "$(id -u)" -eq 0 ] || GUSER=$(id -un)
   [ -n "$SERVER" ] && [ -n "$PROVIDER" ] && command -v mariadb-install-db >/dev/null 2>&1 \
      && command -v rsync >/dev/null 2>&1
}

start_galera() {
   local server provider user pw address n
   if ! galera_programs; then
      echo "clusters.sh: MariaDB server or galera-4 not installed, Galera skipped" >&2
      return 2
   fi
   server=$SERVER; provider=$PROVIDER; user=$GUSER
   # The ports are kept for galera-start.
   : > "$DATA/galera-ports" || return 1
   for n in $NODES; do
      mkdir -p "$DATA/g$n" "$DATA/gr$n" || return 1
      [ "$(id -u)" -eq 0 ] && { chown "$user": "$DATA/g$n" "$DATA/gr$n" || return 1; }
      for v in CPORT GPORT IPORT SPORT; do
         eval "$v$n=\$(free_port)" || return 1
         eval "echo $v$n=\$$v$n" >> "$DATA/galera-ports"
      done
   done
   # Node 1 starts the cluster from a fresh data folder; the others get
   # theirs from it by state transfer when they join.
   mariadb-install-db --no-defaults --user="$user" --datadir="$DATA/g1" \
      --auth-root-authentication-method=normal --skip-test-db \
      >"$DATA/g1-install.log" 2>&1 || { cat "$DATA/g1-install.log" >&2; return 1; }
   start_node 1 "$server" "$provider" "$user" "gcomm://" --wsrep-new-cluster || return 1
   pw="$(new_password)$SPECIAL_SUFFIX"
   # Accounts are replicated: made once on node 1, they reach the joiners
   # with the state transfer.
   mariadb --no-defaults --socket="$DATA/gr1/my.sock" -uroot <<SQL || return 1
CREATE USER 'vlt_test'@'127.0.0.1' IDENTIFIED BY $(mysql_literal "$pw");
GRANT ALL PRIVILEGES ON \`vlt\\_%\`.* TO 'vlt_test'@'127.0.0.1';
GRANT PROCESS ON *.* TO 'vlt_test'@'127.0.0.1';
CREATE USER 'vlt_check'@'127.0.0.1';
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

# HAProxy in TCP mode in front of the three nodes, as a client sees a
# cluster behind a load balancer: each new connection goes to the next
# node.  A node that is down (its health check, a login of "vlt_check"
# without rights, fails twice) gets no new connections; a connection that
# cannot be made is tried again on another node.
start_haproxy() {
   local user=mysql port
   [ -f "$DATA/galera-ports" ] || return 2
   if ! command -v haproxy >/dev/null 2>&1 && [ ! -x /usr/sbin/haproxy ]; then
      echo "clusters.sh: haproxy not installed, the proxy in front of Galera skipped" >&2
      return 2
   fi
   [ "$(id -u)" -eq 0 ] || user=$(id -un)
   mkdir -p "$DATA/haproxy" || return 1
   [ "$(id -u)" -eq 0 ] && { chown "$user": "$DATA/haproxy" || return 1; }
   port=$(free_port) || return 1
   . "$DATA/galera-ports"
   cat > "$DATA/haproxy/haproxy.cfg" <<EOF || return 1
global
   maxconn 400

defaults
   mode tcp
   retries 3
   option redispatch
   timeout connect 5s
   timeout client 1h
   timeout server 1h

listen galera
   bind 127.0.0.1:$port
   balance roundrobin
   option mysql-check user vlt_check post-41
   default-server inter 1s fall 2 rise 2
   server node1 127.0.0.1:$CPORT1 check
   server node2 127.0.0.1:$CPORT2 check
   server node3 127.0.0.1:$CPORT3 check
EOF
   as_user "$user" "$(command -v haproxy || echo /usr/sbin/haproxy)" -D -f "$DATA/haproxy/haproxy.cfg" \
      -p "$DATA/haproxy/haproxy.pid" >"$DATA/haproxy/start.log" 2>&1 \
      || { echo "clusters.sh: HAProxy did not start:" >&2; cat "$DATA/haproxy/start.log" >&2; return 1; }
   for _ in $(seq 1 50); do
      (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
      sleep 0.1
   done
   echo "export VLT_GALERA_PROXY_PORT=$port" >> "$DIR/env"
   echo "HAProxy in front of the Galera nodes on 127.0.0.1:$port"
   return 0
}

stop_haproxy() {
   stop_pid_file "$DATA/haproxy/haproxy.pid" TERM
}

# galera-kill and galera-start: a node dies as in a crash, and comes back.
galera_kill() {
   local n=$1 pid
   pid=$(head -n 1 "$DATA/gr$n/my.pid" 2>/dev/null | tr -dc '0-9')
   [ -n "$pid" ] && running "$pid" || die "Galera node $n is not running"
   kill -KILL "$pid"
   for _ in $(seq 1 100); do
      running "$pid" || return 0
      sleep 0.05
   done
   die "Galera node $n (process $pid) did not end"
}

galera_restart() {
   local n=$1 position
   galera_programs || die "MariaDB server or galera-4 not installed"
   . "$DATA/galera-ports"
   # The position the node's own data reached (InnoDB's recovery tells it),
   # so that it rejoins with the writesets it missed (IST from a member's
   # cache) instead of a copy of all the data (SST).
   "$SERVER" --no-defaults --user="$GUSER" --datadir="$DATA/g$n" --log-error="$DATA/gr$n/recover.log" \
      --socket="$DATA/gr$n/recover.sock" --skip-networking --innodb-buffer-pool-size=64M \
      --innodb-log-file-size=32M --binlog-format=ROW --wsrep-on=ON --wsrep-provider="$PROVIDER" \
      --wsrep-cluster-address=gcomm:// --wsrep-recover </dev/null >/dev/null 2>&1
   position=$(sed -n 's/.*WSREP: Recovered position: *\([0-9a-f-]*:-\{0,1\}[0-9]*\).*/\1/p' "$DATA/gr$n/recover.log" | tail -n 1)
   start_node "$n" "$SERVER" "$PROVIDER" "$GUSER" \
      "gcomm://127.0.0.1:$GPORT1,127.0.0.1:$GPORT2,127.0.0.1:$GPORT3" \
      ${position:+--wsrep-start-position="$position"} || die "Galera node $n did not rejoin"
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
   # The administrator's login, kept (readable by us only) for pgpair.
   ( umask 077; printf '%s\n%s\n' "$port" "$pw" > "$DATA/pgadmin" ) || return 1
   local opts
   opts=$(pg_options "$DATA/pgrun")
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
   PG_TEST_PASSWORD=$tpw
   return 0
}

stop_pgrepl() {
   # SIGINT is PostgreSQL's fast shutdown.
   stop_pid_file "$DATA/pgs/postmaster.pid" INT
   stop_pid_file "$DATA/pgp/postmaster.pid" INT
}

# The server options of every PostgreSQL instance here (sockets in $1):
# quick and unsafe on a crash of the machine, which tests do not survive
# anyway.  A standby needs max_connections as high as its primary's.
pg_options() {
   echo "-h 127.0.0.1 -k $1 -c fsync=off -c full_page_writes=off -c max_connections=100"
}

# PgBouncer in front of the primary: three of them, one for each pool mode
# (session, transaction, statement), each passing any database name on to
# the primary in its mode.  Each also has one pool per mode on one database
# (vlt_pool, owned by the test login): vlt_pool_session,
# vlt_pool_transaction and vlt_pool_statement, whatever the pooler's own
# mode.  Clients log in with the test login's password (SCRAM); PgBouncer
# logs in to the primary with it too.  admin_users lets the tests look at
# the pools (SHOW SERVERS in the database "pgbouncer").  The settings are
# PgBouncer's defaults otherwise (server_reset_query DISCARD ALL in session
# mode only, server connections kept for an hour).
PGBOUNCER_MODES="session transaction statement"

start_pgbouncer() {
   local bin port bport apw tpw user=postgres mode dir program
   [ -f "$DATA/pgadmin" ] || return 2
   program=$(command -v pgbouncer || ls /usr/sbin/pgbouncer 2>/dev/null)
   if [ -z "$program" ]; then
      echo "clusters.sh: pgbouncer not installed, the pooler in front of PostgreSQL skipped" >&2
      return 2
   fi
   [ "$(id -u)" -eq 0 ] || user=$(id -un)
   bin=$(pg_bindir) || return 1
   port=$(sed -n 1p "$DATA/pgadmin"); apw=$(sed -n 2p "$DATA/pgadmin")
   tpw=$PG_TEST_PASSWORD
   PGPASSWORD=$apw "$bin/psql" -X -q -v ON_ERROR_STOP=1 -h 127.0.0.1 -p "$port" -U vlt_admin -d postgres \
      -c "CREATE DATABASE vlt_pool OWNER vlt_test ENCODING 'UTF8' TEMPLATE template0" >/dev/null || return 1
   for mode in $PGBOUNCER_MODES; do
      dir="$DATA/pgbouncer-$mode"
      bport=$(free_port) || return 1
      mkdir -p "$dir" || return 1
      chmod 700 "$dir"
      # The login's password as the file wants it: in double quotes, with
      # each double quote in it doubled.
      printf '"vlt_test" "%s"\n' "$(printf '%s' "$tpw" | sed 's/"/""/g')" > "$dir/userlist.txt" || return 1
      chmod 600 "$dir/userlist.txt"
      cat > "$dir/pgbouncer.ini" <<EOF || return 1
[databases]
vlt_pool_session = host=127.0.0.1 port=$port dbname=vlt_pool pool_mode=session
vlt_pool_transaction = host=127.0.0.1 port=$port dbname=vlt_pool pool_mode=transaction
vlt_pool_statement = host=127.0.0.1 port=$port dbname=vlt_pool pool_mode=statement
* = host=127.0.0.1 port=$port

[pgbouncer]
listen_addr = 127.0.0.1
listen_port = $bport
unix_socket_dir =
auth_type = scram-sha-256
auth_file = $dir/userlist.txt
admin_users = vlt_test
pool_mode = $mode
default_pool_size = 10
max_client_conn = 200
logfile = $dir/pgbouncer.log
pidfile = $dir/pgbouncer.pid
EOF
      [ "$(id -u)" -eq 0 ] && { chown -R "$user": "$dir" || return 1; }
      as_user "$user" "$program" -d -q "$dir/pgbouncer.ini" >"$dir/start.log" 2>&1 \
         || { echo "clusters.sh: PgBouncer ($mode mode) did not start:" >&2; cat "$dir/start.log" >&2; return 1; }
      for _ in $(seq 1 50); do
         (exec 3<>"/dev/tcp/127.0.0.1/$bport") 2>/dev/null && break
         sleep 0.1
      done
      echo "export VLT_PGBOUNCER_$(echo "$mode" | tr a-z A-Z)_PORT=$bport" >> "$DIR/env"
      [ "$mode" = transaction ] && echo "export VLT_PGBOUNCER_PORT=$bport" >> "$DIR/env"
      echo "PgBouncer ($mode mode) in front of the primary on 127.0.0.1:$bport"
   done
   {
      echo "export VLT_PGBOUNCER_DATABASE=vlt_pool"
      echo "export VLT_PGBOUNCER_SESSION_DB=vlt_pool_session"
      echo "export VLT_PGBOUNCER_TRANSACTION_DB=vlt_pool_transaction"
      echo "export VLT_PGBOUNCER_STATEMENT_DB=vlt_pool_statement"
   } >> "$DIR/env"
   return 0
}

stop_pgbouncer() {
   local mode
   # SIGTERM: PgBouncer's immediate shutdown.
   for mode in $PGBOUNCER_MODES; do
      stop_pid_file "$DATA/pgbouncer-$mode/pgbouncer.pid" TERM
   done
}

# pgpair: a primary copied from the running one (a base backup that starts
# as a server of its own, so with every database and login of the running
# primary), and a standby of it that follows its WAL stream.  Each pair
# lives in $DATA/pair-<primary port>.
pgpair() {
   local bin port apw pport sport pair opts tries
   bin=$(pg_bindir) || die "PostgreSQL server not installed"
   [ -f "$DATA/pgadmin" ] || die "no PostgreSQL primary running (clusters.sh start)"
   port=$(sed -n 1p "$DATA/pgadmin"); apw=$(sed -n 2p "$DATA/pgadmin")
   pport=$(free_port) || die "no free port"
   pair="$DATA/pair-$pport"
   mkdir -p "$pair/p" "$pair/s" "$pair/run" || die "cannot create $pair"
   [ "$(id -u)" -eq 0 ] && { chown postgres: "$pair/p" "$pair/s" "$pair/run" || die "cannot hand $pair over"; }
   chmod 700 "$pair/p" "$pair/s"
   PGPASSWORD=$apw as_user postgres "$bin/pg_basebackup" -h 127.0.0.1 -p "$port" -U vlt_admin \
      -D "$pair/p" -X stream -c fast -N >"$pair/basebackup-p.log" 2>&1 \
      || { cat "$pair/basebackup-p.log" >&2; pgpair_stop "$pport"; die "the copy of the primary failed"; }
   # A port nobody listens on may still be the local end of a connection, so
   # that the server cannot bind it: then another port is tried.
   for tries in 1 2 3; do
      opts=$(pg_options "$pair/run")
      as_user postgres "$bin/pg_ctl" -D "$pair/p" -l "$pair/run/primary.log" -w -t 60 start \
         -o "$opts -p $pport -c wal_level=replica -c max_wal_senders=4" >/dev/null 2>&1 && break
      tail -n 5 "$pair/run/primary.log" >&2
      [ "$tries" = 3 ] && { pgpair_stop "$pport"; die "the pair's primary did not start"; }
      pport=$(free_port) || die "no free port"
      mv "$pair" "$DATA/pair-$pport" || die "cannot rename $pair"
      pair="$DATA/pair-$pport"
   done
   PGPASSWORD=$apw as_user postgres "$bin/pg_basebackup" -h 127.0.0.1 -p "$pport" -U vlt_admin \
      -D "$pair/s" -R -X stream -c fast -N >"$pair/basebackup-s.log" 2>&1 \
      || { cat "$pair/basebackup-s.log" >&2; pgpair_stop "$pport"; die "the standby's base backup failed"; }
   for tries in 1 2 3; do
      sport=$(free_port) || die "no free port"
      as_user postgres "$bin/pg_ctl" -D "$pair/s" -l "$pair/run/standby.log" -w -t 60 start \
         -o "$opts -p $sport -c hot_standby=on" >/dev/null 2>&1 && break
      tail -n 5 "$pair/run/standby.log" >&2
      [ "$tries" = 3 ] && { pgpair_stop "$pport"; die "the pair's standby did not start"; }
   done
   echo "$pport $sport"
}

# failover: the pair's primary stops at once, without a checkpoint, its
# connections dropped (what a crash of its machine leaves on disk); the
# standby is promoted and takes writes from then on.
pg_failover() {
   local bin pair="$DATA/pair-$1"
   bin=$(pg_bindir) || die "PostgreSQL server not installed"
   [ -f "$pair/p/postmaster.pid" ] || die "no pair's primary on port $1"
   as_user postgres "$bin/pg_ctl" -D "$pair/p" -m immediate -w -t 60 stop >/dev/null 2>&1 \
      || die "the primary on port $1 did not stop"
   as_user postgres "$bin/pg_ctl" -D "$pair/s" -w -t 60 promote >/dev/null 2>&1 \
      || die "the standby of the primary on port $1 was not promoted, see $pair/run/standby.log"
}

# A pair's data is thrown away: its servers stop without a checkpoint
# (SIGQUIT, PostgreSQL's immediate shutdown).
pgpair_stop() {
   local pair="$DATA/pair-$1"
   [ -d "$pair" ] || return 0
   stop_pid_file "$pair/s/postmaster.pid" QUIT
   stop_pid_file "$pair/p/postmaster.pid" QUIT
   # Out of the way at once, removed meanwhile ("stop" removes what is left).
   mv "$pair" "$DATA/removed-$1" && { rm -rf "$DATA/removed-$1" </dev/null >/dev/null 2>&1 & }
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
   local pair
   load_data_root
   if [ -n "$DATA" ]; then
      stop_pgbouncer
      for pair in "$DATA"/pair-*; do
         [ -d "$pair" ] && pgpair_stop "${pair##*/pair-}"
      done
      stop_pgrepl
      stop_haproxy
      stop_galera
      rm -rf "$DATA"
   fi
   DATA=
   rm -f "$DIR/clusters-root" "$DIR/env"
}

# The data root of a running set, for the commands that act on it.
running_data_root() {
   [ -d "$DIR" ] || die "$DIR: no such folder"
   DIR=$(cd "$DIR" && pwd)
   load_data_root
   [ -n "$DATA" ] || die "no clusters running from $DIR (clusters.sh start)"
}

# A port or node number given on the command line.
number_arg() {
   case $ARG in
      ''|*[!0-9]*) usage ;;
   esac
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
   echo "export VLT_CLUSTERS_DIR=$(printf '%q' "$DIR")" >> "$DIR/env"
   failed=0
   start_galera
   rc=$?
   if [ $rc -ne 0 ]; then
      stop_galera
      [ $rc -eq 1 ] && failed=1
   else
      start_haproxy
      rc=$?
      [ $rc -eq 1 ] && { stop_haproxy; failed=1; }
   fi
   start_pgrepl
   rc=$?
   if [ $rc -ne 0 ]; then
      stop_pgrepl
      [ $rc -eq 1 ] && failed=1
   else
      start_pgbouncer
      rc=$?
      [ $rc -eq 1 ] && { stop_pgbouncer; failed=1; }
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
pgpair)
   running_data_root
   pgpair
   ;;
failover)
   number_arg
   running_data_root
   pg_failover "$ARG"
   ;;
pgpair-stop)
   number_arg
   running_data_root
   pgpair_stop "$ARG"
   ;;
galera-kill|galera-start)
   case $ARG in 1|2|3) ;; *) usage ;; esac
   running_data_root
   [ -f "$DATA/galera-ports" ] || die "no Galera cluster running from $DIR"
   if [ "$ACTION" = galera-kill ]; then galera_kill "$ARG"; else galera_restart "$ARG"; fi
   ;;
*)
   usage
   ;;
esac
