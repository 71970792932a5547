#!/usr/bin/env bash
# Brings up the real database server and web server of an install folder through its runtime
# adapters, exactly as the launcher starts them, and checks what the launcher and the sample
# application rely on: first-run initialisation, root over TCP without a password, the
# listening addresses, the setup and start pages, data kept across a stop and a restart, and
# that the system's own MariaDB folders are left alone.
#
# usage: real_runtime_check.sh <install-dir> <scratch-dir>
# Uses ports 33069 and 8080. Every process it starts is stopped again, also on failure.
set -uo pipefail

if [ $# -ne 2 ]; then
  echo "usage: $0 <install-dir> <scratch-dir>" >&2
  exit 2
fi
install_dir=$(cd "$1" && pwd) || exit 2
mkdir -p "$2" && scratch=$(cd "$2" && pwd) || exit 2

bin="$install_dir/runtime/mysql/bin"
php="$install_dir/runtime/php/php"
app="$install_dir/app"
# The data root has a blank in its name, as folders under a user's home often do.
root="$scratch/data root"
data_dir="$root/data/mysql"
my_ini="$root/my.ini"
logs="$root/logs"
db_port=33069
web_port=8080
web="http://127.0.0.1:$web_port"

started=()     # every process this script started, stopped by cleanup
system_dirs=(/etc/mysql /var/lib/mysql /run/mysqld)

# --- reporting ------------------------------------------------------------------------------

ok() { echo "ok   - $*"; }
fail() {
  echo "FAIL - $*"
  for log in "$logs"/*.log; do
    [ -f "$log" ] || continue
    echo "---- last lines of $log"
    tail -n 15 "$log"
  done
  exit 1
}
# check <description> <command...>: runs the command and passes or fails on its exit status.
check() {
  local what=$1
  shift
  if "$@"; then ok "$what"; else fail "$what"; fi
}

# --- processes ------------------------------------------------------------------------------

# Every process started in the background is disowned at once: the shell then reaps it as
# soon as it ends, without a job report, and running() can watch it by its pid.
remember() {
  started+=("$1")
  disown "$1"
}

# True while the process exists and has not ended (one that ended but was not yet reaped is a
# zombie, which kill -0 still finds).
running() {
  local state
  state=$(ps -o stat= -p "$1" 2>/dev/null) || return 1
  [[ $state != Z* ]]
}

# Stops what this script started: the children of each process first (a tracer's server, or
# the server of an adapter that did not replace itself), then the process.
cleanup() {
  local pid child
  for pid in "${started[@]}"; do
    for child in $(pgrep -P "$pid" 2>/dev/null); do kill -KILL "$child" 2>/dev/null; done
    kill -KILL "$pid" 2>/dev/null
    wait_for_exit "$pid" 10
  done
  started=()
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP

now_ms() { echo $(( $(date +%s%N) / 1000000 )); }

answers() { (: <"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

# wait_for_port <port> <seconds> <pid>: polls every 10 ms until the port answers; fails early
# when the process ends first.
wait_for_port() {
  local port=$1 deadline=$(( $(now_ms) + $2 * 1000 )) pid=$3
  while ! answers "$port"; do
    running "$pid" || fail "the server started for port $port ended before it answered"
    [ "$(now_ms)" -lt "$deadline" ] || fail "port $port did not answer within $2 s"
    sleep 0.01
  done
}

# wait_for_exit <pid> <seconds>: true when the process ends in time.
wait_for_exit() {
  local deadline=$(( $(now_ms) + $2 * 1000 ))
  while running "$1"; do
    [ "$(now_ms)" -lt "$deadline" ] || return 1
    sleep 0.005
  done
}

# listeners <port>: "address pid" of every listening socket on the port.
listeners() {
  ss -ltnpH "sport = :$1" | awk '{ match($0, /pid=[0-9]+/); print $4, substr($0, RSTART + 4, RLENGTH - 4) }'
}

# start_server [tracer...]: starts the database server adapter the way the launcher does,
# optionally under a tracer; sets server_pid to the process started.
start_server() {
  "$@" "$bin/mysqld" "--defaults-file=$my_ini" >>"$logs/mysqld.log" 2>&1 &
  server_pid=$!
  remember "$server_pid"
}

stop_server() {
  local t0 t1
  t0=$(now_ms)
  check "the admin tool asks for the stop and ends with status 0" \
    "$bin/mysqladmin" "-h127.0.0.1" "-P$db_port" "-uroot" shutdown
  t1=$(now_ms)
  wait_for_exit "$server_pid" 60 || fail "the database server did not end after the admin tool's stop"
  local after=$(( $(now_ms) - t1 ))
  ok "the database server ended: admin tool $(( t1 - t0 )) ms, server gone $after ms after it"
  if [ "$after" -gt 1000 ]; then
    echo "note - the launcher kills the server 1000 ms after the admin tool ends; this stop took longer"
  fi
  answers "$db_port" && fail "port $db_port still answers after the stop"
  ok "port $db_port is closed"
}

# logged <file> <command...>: runs the command with its output going to the file.
logged() {
  local file=$1
  shift
  "$@" >"$file" 2>&1
}

sql() { "$bin/mysql" "-h127.0.0.1" "-P$db_port" "-uroot" "$@"; }

# http <method> <path> [curl arguments...]: sets status and body.
http() {
  local method=$1 path=$2
  shift 2
  status=$(curl -s -o "$scratch/body.html" -w '%{http_code}' -X "$method" "$@" "$web$path") || status=000
  body=$(cat "$scratch/body.html" 2>/dev/null)
}
# page <status> <text...>: the last answer had this status and holds every one of the texts.
page() {
  [ "$status" = "$1" ] || return 1
  shift
  local text
  for text; do grep -qF -- "$text" <<<"$body" || return 1; done
}
lacks() { ! grep -qF -- "$1" <<<"$body"; }

# --- preconditions --------------------------------------------------------------------------

for program in mysql_install_db mysqld mysql mysqladmin; do
  [ -x "$bin/$program" ] || fail "$bin/$program is missing or not executable"
done
[ -x "$php" ] || fail "$php is missing or not executable"
if [ ! -f "$app/index.php" ] || [ ! -f "$app/install/index.php" ]; then
  fail "$app lacks index.php or install/index.php"
fi
ok "the install folder has the four database programs, php and the application"

for port in $db_port $web_port; do
  answers "$port" && fail "port $port is already in use; stop whatever listens there first"
done
ok "ports $db_port and $web_port are free"

rm -rf "$root"
mkdir -p "$logs"
marker="$scratch/started-at"
touch "$marker"
declare -A existed
for dir in "${system_dirs[@]}"; do
  [ -e "$dir" ] && existed[$dir]=yes || existed[$dir]=no
done

tracer=()
if strace -f -qq -o /dev/null true 2>/dev/null; then
  tracer=(strace -f -qq -e trace=%file -o)
else
  echo "skip - strace cannot trace here: file accesses are checked through the folders only"
fi

# --- first run ------------------------------------------------------------------------------

mkdir -p "$data_dir"
init=("$bin/mysql_install_db" "--datadir=$data_dir" --default-user)
[ ${#tracer[@]} -gt 0 ] && init=("${tracer[@]}" "$scratch/install.trace" "${init[@]}")
check "the install tool initialises the data folder (status 0)" \
  logged "$logs/install.log" "${init[@]}"
check "the data folder holds the system folder \"mysql\"" test -d "$data_dir/mysql"

printf '[mysqld]\nbasedir=%s\ndatadir=%s\nport=%s\nbind-address=127.0.0.1\n' \
  "$install_dir/runtime/mysql" "$data_dir" "$db_port" >"$my_ini"

t0=$(now_ms)
if [ ${#tracer[@]} -gt 0 ]; then
  start_server "${tracer[@]}" "$scratch/server.trace"
else
  start_server
fi
wait_for_port $db_port 60 "$server_pid"
ok "the database server answers on port $db_port after $(( $(now_ms) - t0 )) ms"

mapfile -t db_listeners < <(listeners $db_port)
[ ${#db_listeners[@]} -gt 0 ] || fail "ss shows no listener on port $db_port"
for line in "${db_listeners[@]}"; do
  [ "${line% *}" = "127.0.0.1:$db_port" ] || fail "the database server listens on ${line% *}, not on 127.0.0.1 only"
  [ "$(ps -o comm= -p "${line#* }")" = mariadbd ] || fail "port $db_port is held by pid ${line#* }, not by mariadbd"
done
ok "mariadbd listens on 127.0.0.1:$db_port only"

# shellcheck disable=SC2016 # the backquotes are SQL's
check "root signs in over TCP without a password and creates the application database" \
  sql -e 'CREATE DATABASE IF NOT EXISTS `quorlane_erp` CHARACTER SET utf8mb4;'

(cd "$app" && exec env QUORLANE_DB_HOST="127.0.0.1:$db_port" QUORLANE_DB_NAME=quorlane_erp \
  QUORLANE_DB_USER=root QUORLANE_DB_PASS= "$php" -S "0.0.0.0:$web_port" -t "$app") \
  >>"$logs/php.log" 2>&1 &
php_pid=$!
remember "$php_pid"
t0=$(now_ms)
wait_for_port $web_port 30 "$php_pid"
ok "the web server answers on port $web_port after $(( $(now_ms) - t0 )) ms"
check "php itself, the process started, listens on 0.0.0.0:$web_port" \
  test "$(listeners $web_port)" = "0.0.0.0:$web_port $php_pid"

http GET /install/
check "the setup page answers 200 and creates the tables" page 200 "Setup complete" "have been created"
http GET /install/
check "the setup page opened again answers 200 and keeps the tables" page 200 "were already there"

http GET /
check "the start page answers 200 and names the database it reached" \
  page 200 "Connected to the database \"quorlane_erp\" on 127.0.0.1 port $db_port"

token="check-$$-$(date +%s)"
entry="O'Brien's <b>$token</b> & co"
http POST / --data-urlencode "body=$entry"
check "adding an entry answers with a redirect to the start page (303)" test "$status" = 303
http GET /
check "the start page lists the entry, escaped for HTML" \
  page 200 "O&#039;Brien&#039;s &lt;b&gt;$token&lt;/b&gt; &amp; co"
check "the entry's markup does not reach the page raw" lacks "<b>$token"
check "the entry is in the database as written" \
  test "$(sql -N -B -e "SELECT body FROM quorlane_erp.notices WHERE body LIKE '%$token%'")" = "$entry"

http POST / --data-urlencode "body=   "
check "an empty entry is refused with 400 and an explanation" page 400 "Please write a notice"
check "the empty entry was not stored" test "$(sql -N -B -e "SELECT COUNT(*) FROM quorlane_erp.notices")" = 1

stop_server

http GET /
check "without the database the start page answers 503 with a friendly explanation" \
  page 503 "could not reach the database"

# --- second run: the data is still there ----------------------------------------------------

start_server
t0=$(now_ms)
wait_for_port $db_port 60 "$server_pid"
ok "the database server answers again after $(( $(now_ms) - t0 )) ms"
check "mariadbd itself, the process started, listens on 127.0.0.1:$db_port" \
  test "$(listeners $db_port)" = "127.0.0.1:$db_port $server_pid"
check "it listens on nothing else (no Unix socket, no other port)" \
  test "$(ss -lntuxwpH | grep -c "pid=$server_pid,")" = 1

http GET /
check "after the restart the start page still lists the entry" page 200 "$token"

stop_server

kill -KILL "$php_pid"
wait_for_exit "$php_pid" 10 || fail "php did not end when killed"
ok "php ended when killed"
cleanup

# --- the system's own MariaDB folders -------------------------------------------------------

for dir in "${system_dirs[@]}"; do
  if [ "${existed[$dir]}" = no ]; then
    check "$dir was not created" test ! -e "$dir"
  else
    changed=$(find "$dir" -newer "$marker" 2>/dev/null | head -n 5)
    check "nothing in $dir was created or changed" test -z "$changed"
  fi
done
if [ ${#tracer[@]} -gt 0 ]; then
  untouched() { ! grep -qE '/etc/mysql|/var/lib/mysql|/run/mysqld|my\.cnf' "$1"; }
  check "the install tool opened nothing of the system's MariaDB files" untouched "$scratch/install.trace"
  check "the database server opened nothing of the system's MariaDB files" untouched "$scratch/server.trace"
fi

echo "all checks passed"
