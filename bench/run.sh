#!/usr/bin/env bash
# run.sh - the whole benchmark of vldbmgr on this machine.
#
#   bench/run.sh [--sizes N1,N2,N3] [--pgsql-sizes N1,N2,N3]
#                [--mysql-sizes N1,N2,N3] [--engines sqlite,pgsql,mysql]
#                [--delay-us D1,D2] [--runs R]
#                [--commands upgrade48,upgrade65,check,batch] [--out FILE]
#                [--merge RAW] [--tool-only] [--keep]
#
# For every engine and size (rows in the biggest table; default 10000,
# 100000, 1000000; --pgsql-sizes and --mysql-sizes give sizes of their own)
# it generates the databases (bench/gen.sh) and the batch file, then for
# each command:
#   1. runs the tool once with -t on a fresh copy and turns the trace into
#      the replay file (bench/replay.awk): the very statements the tool
#      sent, in its transactions;
#   2. for every one-way delay D of --delay-us (microseconds; default 0,250:
#      loopback and a round trip of 0.5 ms; SQLite only at 0), R times
#      (default 5), alternating: the tool without -t on a fresh copy, and the
#      engine's own client (sqlite3, psql, mariadb) replaying the file on a
#      fresh copy, both through bench/delayproxy.cpp holding each direction
#      D us when D > 0: wall time, peak resident memory (/usr/bin/time) and
#      CPU time (the process's, plus its server's: the PostgreSQL session,
#      the whole MariaDB server process);
#   3. the medians, the ratio tool/limit, the time per row, and the peak
#      memory beside the largest result set the command holds.
# The table goes to bench/results.md (or FILE), its figures to FILE's .raw
# beside it; --merge takes the figures of an earlier run (its .raw) for the
# engines, commands, sizes and delays that this run does not measure.  The
# servers are throw-away ones that scripts/servers.sh starts here and stops
# at the end.  The tool is built in build-bench (Release).  Never part of the
# tests.  --tool-only measures the tool alone and takes the limit's figures
# (the client's replay of the same statements) from the --merge figures of
# the same engine, command, size and delay: for a new build of the tool,
# whose statements are the same.  With --engines '' it measures nothing
# and only writes the table of the --merge figures.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/.." && pwd)
. "$here/lib.sh"

sizes=10000,100000,1000000
pgsql_sizes=
mysql_sizes=
engines=sqlite,pgsql,mysql
delays=0,250
commands=upgrade48,upgrade65,check,batch
runs=5
out=$here/results.md
keep=0
merge=
tool_only=0
cmdline="bench/run.sh $*"
while [ $# -gt 0 ]; do
   case $1 in
   --sizes) sizes=$2; shift 2 ;;
   --pgsql-sizes) pgsql_sizes=$2; shift 2 ;;
   --mysql-sizes) mysql_sizes=$2; shift 2 ;;
   --delay-us) delays=$2; shift 2 ;;
   --engines) engines=$2; shift 2 ;;
   --commands) commands=$2; shift 2 ;;
   --runs) runs=$2; shift 2 ;;
   --out) out=$2; shift 2 ;;
   --merge) merge=$2; shift 2 ;;
   --keep) keep=1; shift ;;
   --tool-only) tool_only=1; shift ;;
   *) sed -n 2,39p "$0" >&2; exit 1 ;;
   esac
done
if [ $tool_only -eq 1 ] && [ -z "$merge" ]; then
   echo "run.sh: --tool-only takes the limit's figures from --merge RAW" >&2; exit 1
fi
[ -x /usr/bin/time ] || { echo "run.sh: /usr/bin/time missing (Debian package time, see bench/packages.txt)" >&2; exit 1; }
for d in ${delays//,/ }; do
   case $d in ''|*[!0-9]*) echo "run.sh: --delay-us takes microseconds, e.g. 0,250" >&2; exit 1 ;; esac
done

build=$top/build-bench
if [ -n "$engines" ]; then
   echo "== building $build (Release)"
   cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
   cmake --build "$build" -j2 --target vldbmgr sqlite_driver pgsql_driver mysql_driver >/dev/null 2>&1 || cmake --build "$build" -j2 >/dev/null
   proxy=$build/bench/delayproxy
   mkdir -p "$build/bench"
   if [ ! -x "$proxy" ] || [ "$here/delayproxy.cpp" -nt "$proxy" ]; then
      g++ -O2 -Wall -std=c++17 -o "$proxy" "$here/delayproxy.cpp"
   fi
fi
export VLDBMGR=$build/bin/vldbmgr

work=$(mktemp -d /tmp/vldbmgr-bench.XXXXXX)
chmod 755 "$work"   # the servers run as their own system users
servers=$work/servers
cleanup() {
   [ -f "$servers/env" ] && "$top/scripts/servers.sh" stop "$servers" >/dev/null 2>&1
   [ $keep -eq 1 ] || rm -rf "$work"
}
proxy_pid=
trap 'stop_proxy; cleanup' EXIT
if [[ ,$engines, == *,pgsql,* ]] || [[ ,$engines, == *,mysql,* ]]; then
   echo "== starting the servers"
   "$top/scripts/servers.sh" start "$servers" >/dev/null
   set -a; . "$servers/env"; set +a
   if [[ ,$engines, == *,pgsql,* ]]; then
      [ -n "${VLT_PGSQL_PORT:-}" ] || { echo "run.sh: PostgreSQL did not start" >&2; exit 1; }
   fi
   if [[ ,$engines, == *,mysql,* ]]; then
      [ -n "${VLT_MYSQL_PORT:-}" ] || { echo "run.sh: MariaDB did not start" >&2; exit 1; }
   fi
fi
data=$servers
[ -f "$servers/servers-root" ] && data=$(cat "$servers/servers-root")

# start_proxy <engine> <one-way delay us>: a delay proxy before the
# engine's server; BENCH_PORT is its port (unset for a delay of 0: direct).
start_proxy() {
   stop_proxy
   unset BENCH_PORT
   [ "$2" -gt 0 ] || return 0
   local port=$VLT_PGSQL_PORT
   [ "$1" = mysql ] && port=$VLT_MYSQL_PORT
   "$proxy" "$2" 127.0.0.1 "$port" > "$work/proxy.out" 2> "$work/proxy.err" &
   proxy_pid=$!
   for _ in $(seq 1 50); do
      grep -q '^listening on ' "$work/proxy.out" 2>/dev/null && break
      sleep 0.1
   done
   BENCH_PORT=$(sed -n 's/^listening on //p' "$work/proxy.out")
   [ -n "$BENCH_PORT" ] || { echo "run.sh: the delay proxy did not start" >&2; cat "$work/proxy.err" >&2; exit 1; }
   export BENCH_PORT
}
stop_proxy() {
   if [ -n "$proxy_pid" ]; then
      kill "$proxy_pid" 2>/dev/null || true
      wait "$proxy_pid" 2>/dev/null || true
      proxy_pid=
   fi
   unset BENCH_PORT
}

# CPU time (ms) of the server for an engine.  PostgreSQL: what its ended
# sessions have used, the postmaster's reaped children (fields cutime and
# cstime of its stat).  MariaDB serves a session in a thread of its one
# process: the time of the whole process (all its threads, utime and stime),
# which serves nothing else during a run.
server_cpu_ms() {
   local pid
   case $1 in
   pgsql)
      pid=$(head -n 1 "$data/pg/postmaster.pid" 2>/dev/null) || { echo 0; return; }
      awk -v hz="$(getconf CLK_TCK)" '{ sub(/^.*\) /, ""); print int(($14 + $15) * 1000 / hz) }' "/proc/$pid/stat" ;;
   mysql)
      pid=$(cat "$data/myrun/my.pid" 2>/dev/null) || { echo 0; return; }
      awk -v hz="$(getconf CLK_TCK)" '{ sub(/^.*\) /, ""); print int(($12 + $13) * 1000 / hz) }' "/proc/$pid/stat" ;;
   *) echo 0 ;;
   esac
}

# timed <engine> <stdout-file> <cmd...>: runs it, prints "<wall us> <peak
# KiB> <cpu ms>": the CPU time of the command plus that of the server it
# used (the load of other work on the machine moves the wall time much more
# than the CPU time).
timed() {
   local e=$1 o=$2; shift 2
   local t0 t1 s0 s1
   s0=$(server_cpu_ms "$e")
   t0=$(date +%s%N)
   /usr/bin/time -f "%M %e %U %S" -o "$work/rss" "$@" > "$o"
   t1=$(date +%s%N)
   if [ "$e" = pgsql ]; then
      sleep 0.2   # the session's process is reaped by the postmaster
   fi
   s1=$(server_cpu_ms "$e")
   tail -n 1 "$work/rss" | awk -v w=$(( (t1 - t0) / 1000 )) -v s=$(( s1 - s0 )) \
      '{ printf "%d %d %d\n", w, $1, ($3 + $4) * 1000 + s }'
}

median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : int((v[NR / 2] + v[NR / 2 + 1]) / 2) }'; }

# The batch file of a size: a table, then <rows> inserts and one update per
# ten rows, in one transaction of the file's own.
batch_file() {
   awk -v n="$1" 'BEGIN {
      print "CREATE TABLE bench_batch (id integer not null,name varchar(63),value integer,PRIMARY KEY(id));"
      print "BEGIN;"
      for (i = 1; i <= n; i++) {
         printf "INSERT INTO bench_batch (id,name,value) VALUES (%d,%cRow number %d%c,%d);\n", i, 39, i, 39, i % 100
         if (i % 10 == 0) printf "UPDATE bench_batch SET value=value+1 WHERE id=%d;\n", i - 5
      }
      print "COMMIT;" }' > "$2"
}

# db_name <engine> <stem>: a file under $work or a database name (on
# MariaDB the login may use the databases vlt_* only).
db_name() { case $1 in sqlite) echo "$work/$2.db" ;; mysql) echo "vlt_$2" ;; *) echo "$2" ;; esac; }

# rtt <engine>: the time per statement (us) of 2000 "SELECT 1" through the
# client, at the current BENCH_PORT (direct or through the proxy).
rtt() {
   local t0 t1
   for i in $(seq 1 2000); do echo "SELECT 1;"; done > "$work/rtt.sql"
   client_cmd "$1" "$(db_name "$1" rtt_probe)"
   t0=$(date +%s%N)
   "${CLIENT[@]}" < "$work/rtt.sql" > /dev/null
   t1=$(date +%s%N)
   echo $(( (t1 - t0) / 2000000 ))
}

load0=$(cut -d' ' -f1-3 /proc/loadavg)
results=$work/results.txt
: > "$results"
for engine in ${engines//,/ }; do
   engine_sizes=$sizes
   [ "$engine" = pgsql ] && [ -n "$pgsql_sizes" ] && engine_sizes=$pgsql_sizes
   [ "$engine" = mysql ] && [ -n "$mysql_sizes" ] && engine_sizes=$mysql_sizes
   engine_delays=$delays
   [ "$engine" = sqlite ] && engine_delays=0
   if [ "$engine" != sqlite ]; then
      # What a statement costs through the proxy: the round trip as the
      # client sees it, beside the delay set.
      probe=$(db_name "$engine" rtt_probe)
      drop_db "$engine" "$probe"
      case $engine in pgsql) pg_admin "CREATE DATABASE $probe" ;; mysql) echo "CREATE DATABASE $probe;" | my_admin ;; esac
      for d in ${engine_delays//,/ }; do
         start_proxy "$engine" "$d"
         rtt "$engine" > /dev/null   # warm
         echo "#rtt $engine $d $(rtt "$engine")" | tee -a "$results"
         stop_proxy
      done
      drop_db "$engine" "$probe"
   fi
   for n in ${engine_sizes//,/ }; do
      echo "== $engine, $n rows"
      p83=$(db_name "$engine" "p83_$n"); p48=$(db_name "$engine" "p48_$n"); pb=$(db_name "$engine" "pb_$n")
      run=$(db_name "$engine" "run_$n")
      conf=$work/$engine.conf
      write_conf "$engine" "$run" "$conf"
      "$here/gen.sh" "$engine" v83 "$n" "$p83"
      p65=$(db_name "$engine" "p65_$n")
      [[ ,$commands, == *,upgrade48,* ]] && "$here/gen.sh" "$engine" v48 "$n" "$p48"
      [[ ,$commands, == *,upgrade65,* ]] && "$here/gen.sh" "$engine" v65 "$n" "$p65"
      if [[ ,$commands, == *,batch,* ]]; then
         # An initialised database, small, for the batch file.
         drop_db "$engine" "$pb"
         case $engine in pgsql) pg_admin "CREATE DATABASE $pb" ;; mysql) echo "CREATE DATABASE $pb CHARACTER SET utf8mb4;" | my_admin ;; esac
         write_conf "$engine" "$pb" "$work/pb.conf"
         "$VLDBMGR" -c "$work/pb.conf" init "$top/examples/sql/dbinit_$engine.sql" >/dev/null
         batch_file "$n" "$work/batch_$n.sql"
      fi
      # The start-up cost: the tool on an up-to-date database does nothing.
      copy_db "$engine" "$p83" "$run"
      base=$(timed "$engine" "$work/out" "$VLDBMGR" -c "$conf" upgrade)
      for cmd in ${commands//,/ }; do
         case $cmd in
         upgrade48|upgrade65)
            src=$p48; [ $cmd = upgrade65 ] && src=$p65
            args=(-f upgrade); ok="Database upgrade succeeded"
            # The largest select whose rows a step holds: cond_dci_map (step
            # 76 to 77), or address_lists with its community_id 0 (80 to 81).
            held="SELECT sum(length(CAST(condition_id AS varchar))+length(CAST(dci_id AS varchar))+length(CAST(node_id AS varchar))+length(CAST(dci_func AS varchar))+length(CAST(num_polls AS varchar))+5) FROM cond_dci_map"
            [ $cmd = upgrade65 ] && held="SELECT sum(length(CAST(list_type AS varchar))+length(CAST(addr_type AS varchar))+length(addr1)+length(addr2)+6) FROM address_lists" ;;
         check) src=$p83; args=(-f check); ok="Database check completed"
            held="SELECT sum(length(CAST(object_id AS varchar))+length(name)+length(CAST(last_modified AS varchar))+3) FROM object_properties" ;;
         batch) src=$pb; args=(batch "$work/batch_$n.sql"); ok=""; held="" ;;
         *) echo "run.sh: unknown command $cmd" >&2; exit 1 ;;
         esac
         [ "$engine" = mysql ] && held=${held//AS varchar/AS char}
         # 1. The trace, and the replay made of it.
         copy_db "$engine" "$src" "$run"
         "$VLDBMGR" -c "$conf" -t "${args[@]}" > "$work/trace_$cmd.txt"
         if grep -q "SQL query failed" "$work/trace_$cmd.txt" || { [ -n "$ok" ] && ! grep -q "$ok" "$work/trace_$cmd.txt"; }; then
            echo "run.sh: $cmd on $engine did not run cleanly, see $work/trace_$cmd.txt" >&2; keep=1; exit 1
         fi
         awk -v mode="${cmd%[0-9][0-9]}" -v engine="$engine" -f "$here/replay.awk" "$work/trace_$cmd.txt" > "$work/replay_$cmd.sql"
         stmts=$(grep -cv '^\(BEGIN;\|COMMIT;\|SET SESSION sql_mode=.*\)$' "$work/replay_$cmd.sql" || true)
         if [ -n "$held" ]; then
            heldb=$(echo "$held;" | client "$engine" "$src")
         else
            heldb=$(stat -c %s "$work/batch_$n.sql")
         fi
         # 2. Alternating runs of the tool and of the limit, at each delay.
         for d in ${engine_delays//,/ }; do
            start_proxy "$engine" "$d"
            write_conf "$engine" "$run" "$work/conf_d"
            : > "$work/t_tool"; : > "$work/t_limit"
            for r in $(seq 1 "$runs"); do
               copy_db "$engine" "$src" "$run"
               timed "$engine" "$work/out" "$VLDBMGR" -c "$work/conf_d" "${args[@]}" >> "$work/t_tool"
               [ -z "$ok" ] || grep -q "$ok" "$work/out" || { echo "run.sh: $cmd failed" >&2; cat "$work/out" >&2; exit 1; }
               [ $tool_only -eq 0 ] || continue
               copy_db "$engine" "$src" "$run"
               client_cmd "$engine" "$run"
               timed "$engine" /dev/null "${CLIENT[@]}" < "$work/replay_$cmd.sql" >> "$work/t_limit"
            done
            stop_proxy
            if [ $tool_only -eq 1 ]; then
               # The limit as measured before: wall, peak and CPU.
               awk -v k="$engine $cmd $n $d" '($1 " " $2 " " $3 " " ($13 == "" ? 0 : $13)) == k { print $7, $8, $12 }' \
                  "$merge" | tail -n 1 > "$work/t_limit"
               [ -s "$work/t_limit" ] || { echo "run.sh: no figures of the limit for $engine $cmd $n at $d us in $merge" >&2; exit 1; }
            fi
            tw=$(cut -d' ' -f1 "$work/t_tool" | median); tm=$(cut -d' ' -f2 "$work/t_tool" | median)
            lw=$(cut -d' ' -f1 "$work/t_limit" | median); lm=$(cut -d' ' -f2 "$work/t_limit" | median)
            tc=$(cut -d' ' -f3 "$work/t_tool" | median); lc=$(cut -d' ' -f3 "$work/t_limit" | median)
            basem=$(echo "$base" | cut -d' ' -f2)
            echo "$engine $cmd $n $stmts $tw $tm $lw $lm $heldb $basem $tc $lc $d $runs" | tee -a "$results"
         done
      done
      for d in "$p83" "$p48" "$p65" "$pb" "$run"; do drop_db "$engine" "$d"; done
   done
done

# 3. The table.  A line of figures: engine command rows statements, tool
# wall us, peak KiB, limit wall us, peak KiB, held bytes, start KiB, tool CPU
# ms, limit CPU ms, one-way delay us, runs (the last two absent in figures
# of before the delays: 0 and 5); "#rtt engine delay us" is the time per
# statement of the client through the proxy.
key='{ k = ($1 == "#rtt") ? $1 " " $2 " " $3 : $1 " " $2 " " $3 " " ($13 == "" ? 0 : $13) }'
if [ -n "$merge" ]; then
   # Earlier figures of what this run did not measure.
   awk -v this="$results" "$key"' FILENAME == this { seen[k] = 1; next } !(k in seen)' "$results" "$merge" > "$work/merged"
   cat "$results" >> "$work/merged"
   cp "$work/merged" "$results"
fi
# In order: engine, rows, command, delay.
awk '{ split("upgrade48 upgrade65 check batch", c, " "); for (i in c) o[c[i]] = i
       if ($1 == "#rtt") printf "0 %s %012d 0 %012d\t%s\n", $2, 0, $3, $0
       else printf "1 %s %012d %d %012d\t%s\n", $1, $3, o[$2], ($13 == "" ? 0 : $13), $0 }' "$results" \
   | sort -k1,1n -k2,2 -k3,3 -k4,4n -k5,5 | cut -f2- > "$work/sorted"
cp "$work/sorted" "$results"
cp "$results" "${out%.md}.raw"
{
   echo "# vldbmgr benchmark"
   echo
   [ -z "$merge" ] || echo "Figures not measured by this command are those of an earlier run ($merge)."
   echo "Made by \`$cmdline\` on $(date -u '+%Y-%m-%d %H:%M UTC'), commit $(git -C "$top" rev-parse --short HEAD)."
   echo "Machine: $(nproc) cores ($(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ *//')),"
   echo "$(free -g | awk '/^Mem:/ { print $2 }') GiB memory, load average at the start ${load0:-?}, at the end $(cut -d' ' -f1-3 /proc/loadavg)."
   echo "SQLite $(sqlite3 -version | cut -d' ' -f1); $(psql --version 2>/dev/null | head -n 1); $(mariadb --version 2>/dev/null | head -n 1)."
   echo
   echo "Rows: the rows of the biggest table (object_properties for check, items for upgrade"
   echo "from version 48 or 65, inserted rows for batch).  RTT: the round trip that the delay proxy"
   echo "adds (twice its one-way delay; 0: the tool and the client connect directly, on loopback)."
   echo "Statements: what the tool sent (its trace), and what the limit, the engine's own client,"
   echo "replays in the same transactions."
   echo "Times are medians of the runs (column *runs*); µs/row is the median wall time per row.  CPU is the"
   echo "user and system time of the process (vldbmgr, or sqlite3/psql/mariadb) plus that of its"
   echo "server: on PostgreSQL its server session; on MariaDB, whose sessions are threads of one"
   echo "process, the whole server process (all its threads, background work included) while"
   echo "the command ran: the bench's server serves nothing else.  Other work on the machine moves"
   echo "the CPU time far less than the wall time."
   echo "Memory: peak resident set of vldbmgr; *held* is the text of the largest result set the"
   echo "command holds (check: object_properties; upgrade48: cond_dci_map; upgrade65: address_lists;"
   echo "batch: the command file,"
   echo "which is loaded whole); *start* is the tool's peak on a database with nothing to do;"
   echo "the memory ratio is (peak - start) / held."
   echo
   echo "| engine | command | rows | RTT ms | statements | tool s | limit s | wall tool/limit | tool CPU s | limit CPU s | CPU tool/limit | tool µs/row | limit µs/row | tool peak MiB | limit peak MiB | start MiB | held MiB | (peak-start)/held | runs |"
   echo "|---|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|"
   awk '$1 != "#rtt" { d = ($13 == "" ? 0 : $13); runs = ($14 == "" ? 5 : $14)
          ratio = $9 >= 1048576 ? sprintf("%.2f", ($6 - $10) * 1024 / $9) : "-"
          printf "| %s | %s | %d | %.1f | %d | %.3f | %.3f | %.2f | %.2f | %.2f | %s | %.2f | %.2f | %.1f | %.1f | %.1f | %.1f | %s | %d |\n",
          $1, $2, $3, 2 * d / 1000, $4, $5 / 1e6, $7 / 1e6, ($7 > 0 ? $5 / $7 : 0), $11 / 1e3, $12 / 1e3,
          ($12 >= 200 ? sprintf("%.2f", $11 / $12) : "-"),
          $5 / $3, $7 / $3, $6 / 1024, $8 / 1024, $10 / 1024, $9 / 1048576, ratio, runs }' "$results"
   echo
   echo "CPU ratios below 0.2 s of limit CPU and memory ratios below 1 MiB held are left out (\"-\"):"
   echo "the CPU clock counts in 10 ms steps, and a small result is lost in the fixed memory."
   if grep -q '^#rtt' "$results"; then
      echo
      echo "At network distance: how many times faster the tool is than the client's replay of the"
      echo "same statements through the same proxy (limit wall / tool wall), and what the distance"
      echo "costs the tool (its wall time there over its wall time on loopback)."
      echo
      echo "| engine | command | rows | RTT ms | tool s | limit s | limit/tool | tool s on loopback | tool slowdown |"
      echo "|---|---|---:|---:|---:|---:|---:|---:|---:|"
      awk '$1 != "#rtt" { d = ($13 == "" ? 0 : $13); k = $1 " " $2 " " $3
             if (d == 0) { lo[k] = $5; next }
             n++; line[n] = k; dd[n] = d; tw[n] = $5; lw[n] = $7 }
           END { for (i = 1; i <= n; i++) { split(line[i], f, " ")
                 printf "| %s | %s | %d | %.1f | %.3f | %.3f | %.2f | %s | %s |\n", f[1], f[2], f[3], 2 * dd[i] / 1000,
                    tw[i] / 1e6, lw[i] / 1e6, lw[i] / tw[i], (line[i] in lo) ? sprintf("%.3f", lo[line[i]] / 1e6) : "-",
                    (line[i] in lo) ? sprintf("%.1f", tw[i] / lo[line[i]]) : "-" } }' "$results"
      echo
      echo "The proxy's cost as the client sees it: the time per statement of 2000 \`SELECT 1\` sent"
      echo "one at a time by the client, directly and through the proxy.  The proxy holds each direction"
      echo "for the delay set; what a round trip costs beyond it is the wake-ups of the proxy, the server"
      echo "and the client after waiting (on a virtual machine an idle core takes tens of microseconds"
      echo "to wake), as on two hosts."
      echo
      echo "| engine | RTT ms set | µs per statement |"
      echo "|---|---:|---:|"
      awk '$1 == "#rtt" { printf "| %s | %.1f | %d |\n", $2, 2 * $3 / 1000, $4 }' "$results"
   fi
   echo
   echo "Flatness: time per row at the largest size over that at the smallest (wall and CPU)."
   echo
   echo "| engine | command | RTT ms | tool wall | limit wall | tool CPU | limit CPU |"
   echo "|---|---|---:|---:|---:|---:|---:|"
   awk '$1 != "#rtt" { k = $1 " | " $2 " | " sprintf("%.1f", 2 * ($13 == "" ? 0 : $13) / 1000)
          if (!(k in f)) { f[k] = $5 / $3; lf[k] = $7 / $3; cf[k] = $11 / $3; lcf[k] = $12 / $3; order[++n] = k }
          l[k] = $5 / $3; ll[k] = $7 / $3; cl[k] = $11 / $3; lcl[k] = $12 / $3 }
        END { for (i = 1; i <= n; i++) { k = order[i];
              printf "| %s | %.2f | %.2f | %.2f | %.2f |\n", k, l[k] / f[k], ll[k] / lf[k], (cf[k] > 0 ? cl[k] / cf[k] : 0), (lcf[k] > 0 ? lcl[k] / lcf[k] : 0) } }' "$results"
} > "$out"
echo "== written $out"
cat "$out"
