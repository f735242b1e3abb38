# lib.sh - helpers shared by gen.sh and run.sh: the tool's configuration
# file for a database, and the engine's own client on it.  Sourced, not run.
#
# A database is named by engine and target: for sqlite the target is the
# database file, for pgsql and mysql the database name on the server that
# the VLT_PGSQL_* or VLT_MYSQL_* variables describe (scripts/servers.sh
# writes them; on MariaDB the login may only use databases named vlt_*).
# BENCH_PORT, when set, replaces the server's port for the tool's
# configuration and the client: the port of a delay proxy before it.

# Notices ("does not exist, skipping") are not for the benchmark's output.
export PGOPTIONS="-c client_min_messages=warning"

# write_conf <engine> <target> <file>: the server configuration file for it.
write_conf() {
   case $1 in
   sqlite) printf 'DBDriver = sqlite\nDBName = %s\n' "$2" > "$3" ;;
   pgsql)
      printf 'DBDriver = pgsql\nDBServer = %s\nDBName = %s\nDBLogin = %s\nDBPassword = %s\nDBDrvParams = port=%s\n' \
         "$VLT_PGSQL_HOST" "$2" "$VLT_PGSQL_USER" "$VLT_PGSQL_PASSWORD" "${BENCH_PORT:-$VLT_PGSQL_PORT}" > "$3" ;;
   mysql)
      printf 'DBDriver = mysql\nDBServer = %s\nDBName = %s\nDBLogin = %s\nDBPassword = %s\nDBDrvParams = port=%s\n' \
         "$VLT_MYSQL_HOST" "$2" "$VLT_MYSQL_USER" "$VLT_MYSQL_PASSWORD" "${BENCH_PORT:-$VLT_MYSQL_PORT}" > "$3" ;;
   *) echo "unknown engine $1" >&2; return 1 ;;
   esac
}

# client <engine> <target> [args...]: the engine's client on the database,
# reading SQL from standard input, rows to standard output, stopping at the
# first error.
client() {
   client_cmd "$@"
   "${CLIENT[@]}"
}

# client_cmd <engine> <target> [args...]: the same command line, in the
# array CLIENT (for running it under /usr/bin/time).
client_cmd() {
   local engine=$1 target=$2; shift 2
   case $engine in
   sqlite) CLIENT=(sqlite3 -batch -bail "$@" "$target") ;;
   pgsql) CLIENT=(env PGPASSWORD="$VLT_PGSQL_PASSWORD" psql -X -q -A -t -v ON_ERROR_STOP=1 -h "$VLT_PGSQL_HOST"
             -p "${BENCH_PORT:-$VLT_PGSQL_PORT}" -U "$VLT_PGSQL_USER" -d "$target" "$@") ;;
   # In batch mode (standard input not a terminal) it stops at the first
   # error; -N: no column names.
   mysql) CLIENT=(env MYSQL_PWD="$VLT_MYSQL_PASSWORD" mariadb --no-defaults --protocol=TCP -h "$VLT_MYSQL_HOST"
             -P "${BENCH_PORT:-$VLT_MYSQL_PORT}" -u "$VLT_MYSQL_USER" -B -N "$@" "$target") ;;
   esac
}

# my_admin: statements from standard input, on no database in particular.
my_admin() {
   MYSQL_PWD=$VLT_MYSQL_PASSWORD mariadb --no-defaults --protocol=TCP -h "$VLT_MYSQL_HOST" -P "$VLT_MYSQL_PORT" \
      -u "$VLT_MYSQL_USER" -B -N
}

# pg_admin <sql>: one statement on the maintenance database.
pg_admin() {
   PGPASSWORD=$VLT_PGSQL_PASSWORD psql -X -q -A -t -v ON_ERROR_STOP=1 -h "$VLT_PGSQL_HOST" \
      -p "$VLT_PGSQL_PORT" -U "$VLT_PGSQL_USER" -d postgres -c "$1"
}

# copy_db <engine> <from> <to>: a fresh copy of a generated database.
copy_db() {
   case $1 in
   sqlite) cp "$2" "$3" ;;
   pgsql) pg_admin "DROP DATABASE IF EXISTS $3" && pg_admin "CREATE DATABASE $3 TEMPLATE $2" ;;
   mysql)
      # No template databases: every table made alike and filled inside the
      # server, in one session.
      { echo "DROP DATABASE IF EXISTS $3; CREATE DATABASE $3 CHARACTER SET utf8mb4;"
        echo "SET foreign_key_checks=0, unique_checks=0;"
        echo "SELECT table_name FROM information_schema.tables WHERE table_schema='$2' AND table_type='BASE TABLE';" \
           | my_admin | awk -v f="$2" -v t="$3" '{ printf "CREATE TABLE %s.%s LIKE %s.%s;\nINSERT INTO %s.%s SELECT * FROM %s.%s;\n", t, $1, f, $1, t, $1, f, $1 }'
      } | my_admin ;;
   esac
}

# drop_db <engine> <target>
drop_db() {
   case $1 in
   sqlite) rm -f "$2" "$2-journal" ;;
   pgsql) pg_admin "DROP DATABASE IF EXISTS $2" ;;
   mysql) echo "DROP DATABASE IF EXISTS $2;" | my_admin ;;
   esac
}
