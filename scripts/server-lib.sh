# server-lib.sh - shell functions shared by servers.sh and clusters.sh.
# Sourced, not run; the sourcing script sets SCRIPT_NAME for its messages.

# Ports handed out by this run, so that no two servers get the same one.
TAKEN=" "

# A port nobody listens on and not handed out yet, between 20000 and 59999.
free_port() {
   local p
   for _ in $(seq 1 50); do
      p=$(( 20000 + (RANDOM * 32768 + RANDOM) % 40000 ))
      case $TAKEN in *" $p "*) continue ;; esac
      if ! (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then
         TAKEN="$TAKEN$p "
         echo "$p"
         return 0
      fi
   done
   return 1
}

# Random password of letters and digits.
new_password() {
   head -c 24 /dev/urandom | od -An -tx1 | tr -d ' \n' | cut -c1-24
}

# The test users' passwords also carry the characters that connection
# strings, SQL literals and configuration files treat specially, so that the
# suites show each layer passes them on untouched.
SPECIAL_SUFFIX=";'{x}= \"#\\"

# A text as a standard SQL literal, and as a MySQL one (backslash escapes).
sql_literal() { printf "'%s'" "$(printf '%s' "$1" | sed "s/'/''/g")"; }
mysql_literal() { printf "'%s'" "$(printf '%s' "$1" | sed -e 's/\\/\\\\/g' -e "s/'/\\\\'/g")"; }

# Runs a command as the given system user when we are root.
as_user() {
   local user=$1; shift
   if [ "$(id -u)" -eq 0 ]; then
      runuser -u "$user" -- "$@"
   else
      "$@"
   fi
}

# True while a process runs: one that has ended but is not yet reaped by
# its parent (a server whose starter is gone waits for init) counts as
# ended.
running() {
   local state
   kill -0 "$1" 2>/dev/null || return 1
   state=$(sed 's/.*) //' "/proc/$1/stat" 2>/dev/null | cut -c1)
   [ "$state" != Z ]
}

# Sends a signal to a pid read from a file and waits up to 60 s for the
# process to end, then kills it.
stop_pid_file() {
   local file=$1 sig=$2 pid
   [ -f "$file" ] || return 0
   pid=$(head -n 1 "$file" | tr -dc '0-9')
   [ -n "$pid" ] || return 0
   if running "$pid"; then
      kill "-$sig" "$pid" 2>/dev/null
      for _ in $(seq 1 600); do
         running "$pid" || return 0
         sleep 0.1
      done
      echo "$SCRIPT_NAME: process $pid did not stop, killing it" >&2
      kill -KILL "$pid" 2>/dev/null
   fi
   return 0
}

# The folder of the PostgreSQL server programs.
pg_bindir() {
   local d
   if command -v pg_config >/dev/null 2>&1; then
      d=$(pg_config --bindir)
      [ -x "$d/initdb" ] && { echo "$d"; return 0; }
   fi
   for d in $(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V -r); do
      [ -x "$d/initdb" ] && { echo "$d"; return 0; }
   done
   return 1
}
