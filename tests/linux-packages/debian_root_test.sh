#!/usr/bin/env bash
# The two Debian packages in a throwaway Debian root, as a school's IT would use them.
#
# usage: debian_root_test.sh <first-dist-dir> <higher-dist-dir> <cache-dir> <scratch-dir>
#   first-dist-dir   holds pelluvia-server_<v1>_amd64.deb and pelluvia-client_<v1>_amd64.deb
#   higher-dist-dir  the same packages built with a higher version
#   cache-dir        keeps a bookworm root made with debootstrap (minbase) and the packages apt
#                    downloaded, between runs; remove it to start from scratch
#   scratch-dir      the throwaway root (an overlay over the cached one) lives here
#
# In the root: both packages installed with apt-get (their dependencies from the registry) over
# a preseeded server address; the account, the data folder, the unit and its enabling, the menu
# entries and the address checked; the unit's command run as its account with its environment
# in a network namespace of its own: the sample application answers on 8080, the data lands in
# /var/lib/PelluviaERP and SIGTERM stops it in order; an upgrade to the higher version keeps the
# data and a hand-edited address; purge leaves nothing of the packages outside
# /var/lib/PelluviaERP. Prints the packages' sizes and the time from apt-get install to the
# application answering. Runs as root; everything it mounts or starts ends with it.
set -uo pipefail

if [ $# -ne 4 ]; then
  echo "usage: $0 <first-dist-dir> <higher-dist-dir> <cache-dir> <scratch-dir>" >&2
  exit 2
fi
first=$(cd "$1" && pwd) || exit 2
higher=$(cd "$2" && pwd) || exit 2
mkdir -p "$3" "$4"
cache=$(cd "$3" && pwd)
scratch=$(cd "$4" && pwd)

ok() { echo "ok   - $*"; }
fail() {
  echo "FAIL - $*"
  exit 1
}
check() {
  local what=$1
  shift
  if "$@"; then ok "$what"; else fail "$what"; fi
}
now_ms() { echo $(( $(date +%s%N) / 1000000 )); }

[ "$(id -u)" -eq 0 ] || fail "this test needs root (debootstrap, chroot, network namespaces)"

# Everything mounted here goes away with this private mount namespace.
if [ -z "${PELLUVIA_IN_OWN_MOUNTS:-}" ]; then
  exec env PELLUVIA_IN_OWN_MOUNTS=1 unshare --mount --propagation private -- "$0" "$@"
fi

deb() { ls "$1"/"$2"_*_amd64.deb 2>/dev/null | head -n 1; }
server1=$(deb "$first" pelluvia-server)
client1=$(deb "$first" pelluvia-client)
server2=$(deb "$higher" pelluvia-server)
client2=$(deb "$higher" pelluvia-client)
for file in "$server1" "$client1" "$server2" "$client2"; do
  [ -f "$file" ] || fail "a package is missing in $first or $higher"
done
version1=$(dpkg-deb -f "$server1" Version)
version2=$(dpkg-deb -f "$server2" Version)
check "the second build has the higher version ($version2 > $version1)" dpkg --compare-versions "$version2" gt "$version1"

# --- the cached Debian root -------------------------------------------------------------------

base="$cache/bookworm"
archives="$cache/archives"
# The registry this machine's apt uses.
mirror=$(sed -nE 's/^URIs:[[:space:]]*([^[:space:]]+).*/\1/p; s/^deb[[:space:]]+([^[:space:]]+)[[:space:]].*/\1/p' \
           /etc/apt/sources.list.d/*.sources /etc/apt/sources.list 2>/dev/null | grep -v security | head -n 1)
mirror=${mirror:-http://deb.debian.org/debian}
security=$(sed -nE 's/^URIs:[[:space:]]*([^[:space:]]*security[^[:space:]]*).*/\1/p; s/^deb[[:space:]]+([^[:space:]]*security[^[:space:]]*)[[:space:]].*/\1/p' \
             /etc/apt/sources.list.d/*.sources /etc/apt/sources.list 2>/dev/null | head -n 1)
security=${security:-${mirror}-security}

if [ ! -f "$base/.complete" ]; then
  rm -rf "$base"
  t0=$(now_ms)
  debootstrap --variant=minbase bookworm "$base" "$mirror" >"$cache/debootstrap.log" 2>&1 ||
    { tail -n 20 "$cache/debootstrap.log"; fail "debootstrap could not make the root (log: $cache/debootstrap.log)"; }
  cat >"$base/etc/apt/sources.list" <<EOF
deb $mirror bookworm main
deb $mirror bookworm-updates main
deb $security bookworm-security main
EOF
  cp /etc/resolv.conf "$base/etc/resolv.conf"
  chroot "$base" apt-get update -qq >>"$cache/debootstrap.log" 2>&1 || fail "apt-get update failed in the new root"
  chroot "$base" env DEBIAN_FRONTEND=noninteractive apt-get upgrade -y -q >>"$cache/debootstrap.log" 2>&1 ||
    fail "apt-get upgrade failed in the new root"
  chroot "$base" apt-get clean
  touch "$base/.complete"
  echo "figure: the cached Debian root was made in $(( ($(now_ms) - t0) / 1000 )) s"
else
  ok "the cached Debian root is there ($base)"
fi
mkdir -p "$archives/partial"

# --- the throwaway root -----------------------------------------------------------------------

rm -rf "$scratch/upper" "$scratch/work" "$scratch/root"
mkdir -p "$scratch/upper" "$scratch/work" "$scratch/root"
root="$scratch/root"
mount -t overlay overlay -o "lowerdir=$base,upperdir=$scratch/upper,workdir=$scratch/work" "$root" ||
  fail "could not lay the throwaway root over the cached one"
mount -t proc proc "$root/proc"
mount --bind "$archives" "$root/var/cache/apt/archives"
mkdir -p "$root/debs"
cp "$server1" "$client1" "$server2" "$client2" "$root/debs/"
cp /etc/resolv.conf "$root/etc/resolv.conf"
# debootstrap writes no /etc/hosts, which every installed Debian has; the database's install tool
# needs "localhost" to resolve.
printf '127.0.0.1\tlocalhost\n::1\t\tlocalhost ip6-localhost ip6-loopback\n' >"$root/etc/hosts"

netns="pelluvia-pkg-$$"
launcher_pid=""
cleanup() {
  [ -n "$launcher_pid" ] && kill -KILL "$launcher_pid" 2>/dev/null
  # Whatever still runs inside the root.
  local link pid
  for link in /proc/[0-9]*/root; do
    [ "$(readlink "$link" 2>/dev/null)" = "$root" ] || continue
    pid=${link#/proc/}
    kill -KILL "${pid%/root}" 2>/dev/null
  done
  ip netns delete "$netns" 2>/dev/null
  # The installed root is a gigabyte; the logs beside it stay.
  umount -R "$root" 2>/dev/null && rm -rf "$scratch/upper" "$scratch/work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP
ip netns add "$netns" && ip netns exec "$netns" ip link set lo up || fail "could not make a network namespace"

in_root() { chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin DEBIAN_FRONTEND=noninteractive LANG=C.UTF-8 "$@"; }
apt_install() {
  # What the packages depend on and no more: the recommended extras of WebKitGTK alone would
  # triple the download.
  in_root apt-get install -y -q --no-install-recommends "$@" >>"$scratch/apt.log" 2>&1 && return 0
  # Lists that have aged past what the registry still holds: fetch them again once.
  in_root apt-get update -qq >>"$scratch/apt.log" 2>&1 &&
    in_root apt-get install -y -q --no-install-recommends "$@" >>"$scratch/apt.log" 2>&1
}
: >"$scratch/apt.log"
show_apt_log() { echo "---- last lines of $scratch/apt.log"; tail -n 25 "$scratch/apt.log"; }

# --- install ----------------------------------------------------------------------------------

echo "figure: pelluvia-server $version1: $(du -k "$server1" | cut -f1) KiB package, $(dpkg-deb -f "$server1" Installed-Size) KiB installed"
echo "figure: pelluvia-client $version1: $(du -k "$client1" | cut -f1) KiB package, $(dpkg-deb -f "$client1" Installed-Size) KiB installed"

address=192.0.2.10:8080
echo "pelluvia-client pelluvia-client/server-address string $address" | in_root debconf-set-selections ||
  fail "could not preseed the server address"

install_started=$(now_ms)
apt_install "/debs/$(basename "$server1")" "/debs/$(basename "$client1")" || { show_apt_log; fail "apt-get install of both packages"; }
installed=$(now_ms)
ok "apt-get installed both packages and their dependencies in $(( (installed - install_started) / 1000 )) s, without a running service manager"

passwd_entry=$(in_root getent passwd pelluvia) || fail "the account pelluvia exists"
IFS=: read -r _ _ uid gid _ home shell <<<"$passwd_entry"
check "pelluvia is a system account (uid $uid) without a login or a home of its own ($home, $shell)" \
  test "$uid" -lt 1000 -a "$shell" = /usr/sbin/nologin -a ! -e "$root$home"
check "the group pelluvia exists" sh -c "grep -q '^pelluvia:' '$root/etc/group'"
check "/var/lib/PelluviaERP belongs to pelluvia, mode 0750" \
  test "$(stat -c '%u:%g %a' "$root/var/lib/PelluviaERP" 2>/dev/null)" = "$uid:$gid 750"
unit="$root/lib/systemd/system/pelluvia-server.service"
check "the unit is installed" test -f "$unit"
check "the unit is enabled for the computer's start" \
  test -L "$root/etc/systemd/system/multi-user.target.wants/pelluvia-server.service"
for entry in pelluvia-server pelluvia-client; do
  file="$root/usr/share/applications/$entry.desktop"
  check "the menu entry $entry.desktop is called \"Pelluvia\" and passes desktop-file-validate" \
    sh -c "grep -qx 'Name=Pelluvia' '$file' && desktop-file-validate '$file'"
  program=$(sed -n 's/^Exec=//p' "$file")
  check "its program $program is installed and executable" test -x "$root$program"
done
check "the icons are in the hicolor theme" \
  test -f "$root/usr/share/icons/hicolor/48x48/apps/pelluvia.png" -a -f "$root/usr/share/icons/hicolor/48x48/apps/pelluvia-server.png"
check "the ufw profile opens TCP 8080" grep -qx 'ports=8080/tcp' "$root/etc/ufw/applications.d/pelluvia-server"
check "the preseeded address is in /etc/pelluvia/server-address.txt" \
  test "$(cat "$root/etc/pelluvia/server-address.txt" 2>/dev/null)" = "$address"
for program in pelluvia-server/pelluvia-launcher pelluvia-server/pelluvia-backup pelluvia-client/pelluvia-client; do
  check "$program is stripped" sh -c "! readelf -S '$root/usr/lib/$program' | grep -qF .symtab"
done

# --- the unit's command -----------------------------------------------------------------------

# The unit's command line, account and environment, as the service manager would start it.
exec_start=$(sed -n 's/^ExecStart=//p' "$unit")
user=$(sed -n 's/^User=//p' "$unit")
mapfile -t unit_env < <(sed -n 's/^Environment=//p' "$unit")
umask=$(sed -n 's/^UMask=//p' "$unit")
check "the unit runs the launcher as pelluvia with ProgramData=/var/lib and umask $umask" \
  test "$exec_start" = /usr/lib/pelluvia-server/pelluvia-launcher -a "$user" = pelluvia \
       -a "${unit_env[*]}" = ProgramData=/var/lib -a -n "$umask"

answers() { ip netns exec "$netns" bash -c "(: </dev/tcp/127.0.0.1/8080) 2>/dev/null"; }
http() { ip netns exec "$netns" curl -s -m 30 "$@"; }
# page_has <url> <text>: the page at the URL holds the text.
page_has() {
  local body
  body=$(http "$1") && grep -qF -- "$2" <<<"$body"
}

# start_service <console-file>: starts the unit's command in the namespace; sets launcher_pid.
start_service() {
  ip netns exec "$netns" chroot "$root" /bin/sh -c 'umask "$0" && exec "$@"' "$umask" \
    setpriv --reuid="$user" --regid="$user" --init-groups \
    env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 \
    HOME=/nonexistent USER="$user" LOGNAME="$user" SHELL=/usr/sbin/nologin \
    INVOCATION_ID=0123456789abcdef0123456789abcdef "${unit_env[@]}" "$exec_start" >"$1" 2>&1 &
  launcher_pid=$!
  local deadline=$(( $(now_ms) + 300000 ))
  until answers; do
    kill -0 "$launcher_pid" 2>/dev/null || { cat "$1"; fail "the launcher ended before port 8080 answered"; }
    [ "$(now_ms)" -lt "$deadline" ] || { cat "$1"; fail "port 8080 did not answer within 300 s"; }
    sleep 0.05
  done
}

# wait_for_console <console-file> <text>: true once the text is there, within 30 s.
wait_for_console() {
  local deadline=$(( $(now_ms) + 30000 ))
  until grep -qF -- "$2" "$1"; do
    [ "$(now_ms)" -lt "$deadline" ] || { cat "$1"; return 1; }
    sleep 0.05
  done
}

# stop_service <console-file>: SIGTERM, then the launcher must end with 0 and stop the servers in order.
stop_service() {
  local mysqld_log="$root/var/lib/PelluviaERP/logs/mysqld.log"
  local before status
  before=$(grep -c 'Shutdown complete' "$mysqld_log")
  kill -TERM "$launcher_pid"
  wait "$launcher_pid"
  status=$?
  launcher_pid=""
  check "SIGTERM: the launcher ended with status 0" test "$status" -eq 0
  check "the database server shut down in order" test "$(grep -c 'Shutdown complete' "$mysqld_log")" -gt "$before"
  check "the console ends with the stop line" sh -c "tail -n 1 '$1' | grep -qx 'Shutting down Pelluvia Server...'"
  check "port 8080 is closed" sh -c "! ip netns exec '$netns' bash -c '(: </dev/tcp/127.0.0.1/8080) 2>/dev/null'"
  local left=""
  for link in /proc/[0-9]*/root; do
    [ "$(readlink "$link" 2>/dev/null)" = "$root" ] && left="$left ${link//[^0-9]/}"
  done
  check "nothing runs in the root any more" test -z "$left"
}

start_service "$scratch/console-1.txt"
answered=$(now_ms)
ok "the sample application answers on 8080"
echo "figure: from apt-get install to the application answering: $(( (answered - install_started) / 1000 )).$(( (answered - install_started) % 1000 / 100 )) s (install $(( (installed - install_started) / 1000 )) s, first start $(( (answered - installed) / 1000 )).$(( (answered - installed) % 1000 / 100 )) s)"
check "no browser and no window: the console names the setup page instead" \
  wait_for_console "$scratch/console-1.txt" "set Pelluvia up at http://localhost:8080/install/"
check "the setup page creates the tables" page_has http://127.0.0.1:8080/install/ "Setup complete"
notice="package test notice $$"
http -o /dev/null --data-urlencode "body=$notice" http://127.0.0.1:8080/ || fail "could not post a notice"
check "the start page lists the notice" page_has http://127.0.0.1:8080/ "$notice"
data=$root/var/lib/PelluviaERP
check "the database and the logs are under /var/lib/PelluviaERP" \
  test -d "$data/data/mysql/quorlane_erp" -a -f "$data/my.ini" -a -f "$data/logs/launcher.log" -a -f "$data/logs/mysqld.log"

# The backup command on the PATH, run by root as with sudo, and by another account.
backup_as() {
  local account=$1
  shift
  ip netns exec "$netns" chroot --userspec="$account" "$root" \
    env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 pelluvia-backup "$@"
}
check "sudo pelluvia-backup now package-test: a backup now" backup_as 0:0 now package-test
labelled=$(ls "$data"/backups/pelluvia-*-package-test.sql.gz 2>/dev/null | head -n 1)
check "it is in the backups folder, the service's own with mode 0600" \
  test -n "$labelled" -a "$(stat -c '%u %a' "$labelled" 2>/dev/null)" = "$uid 600"
check "it holds the notice" sh -c "zcat '$labelled' | grep -qF '$notice'"
lists_it() { backup_as 0:0 list | grep -qF package-test; }
check "sudo pelluvia-backup list names it" lists_it
refused() {
  local said status
  said=$(backup_as 65534:65534 list 2>&1)
  status=$?
  [ "$status" -eq 1 ] && grep -qF "sudo pelluvia-backup list" <<<"$said"
}
check "another account is told to use sudo and gets status 1" refused

others=$(find "$data" ! -user "$uid" | head -n 5)
check "everything there belongs to pelluvia" test -z "$others"
readable=$(find "$data" -perm -o=r ! -type l | head -n 5)
check "nothing there is readable by other accounts" test -z "$readable"
stop_service "$scratch/console-1.txt"

# --- upgrade ----------------------------------------------------------------------------------

hand_address=192.0.2.30:8080
echo "$hand_address" >"$root/etc/pelluvia/server-address.txt"
apt_install "/debs/$(basename "$server2")" "/debs/$(basename "$client2")" || { show_apt_log; fail "apt-get install of the higher version"; }
check "both packages are at $version2 now" \
  test "$(in_root dpkg-query -W -f='${Version} ' pelluvia-server pelluvia-client)" = "$version2 $version2 "
check "the address written by hand is kept across the upgrade" \
  test "$(cat "$root/etc/pelluvia/server-address.txt")" = "$hand_address"
check "the data folder still belongs to pelluvia, mode 0750" \
  test "$(stat -c '%u:%g %a' "$data")" = "$uid:$gid 750"
start_service "$scratch/console-2.txt"
check "after the upgrade the start page still lists the notice" page_has http://127.0.0.1:8080/ "$notice"
check "it was not a first run" sh -c "! grep -q 'First run' '$scratch/console-2.txt'"
stop_service "$scratch/console-2.txt"

# --- purge ------------------------------------------------------------------------------------

in_root apt-get purge -y -q pelluvia-server pelluvia-client >"$scratch/purge.log" 2>&1 || { cat "$scratch/purge.log"; fail "apt-get purge"; }
check "purge says where the school's data stays and how to delete it" \
  sh -c "grep -qF 'stays in' '$scratch/purge.log' && grep -qF 'sudo rm -rf /var/lib/PelluviaERP' '$scratch/purge.log'"
check "the account and the group are gone" sh -c "! grep -q '^pelluvia:' '$root/etc/passwd' '$root/etc/group' '$root/etc/shadow' '$root/etc/gshadow'"
check "the debconf question and answer are gone" \
  sh -c "! grep -qi pelluvia '$root/var/cache/debconf/config.dat' '$root/var/cache/debconf/templates.dat'"
check "the data is still there, the notice in it" grep -rqF "$notice" "$data/data/mysql/quorlane_erp"
check "the data folder now belongs to root alone" test "$(stat -c '%U:%G %a' "$data")" = "root:root 700"
# What the packages put anywhere else: every path that names them, and every file of the account.
left=$(cd "$root" && find . -xdev \( -path ./var/lib/PelluviaERP -o -path ./debs -o -path ./proc \) -prune -o \
         \( -iname '*pelluvia*' -o -uid "$uid" -o -gid "$gid" \) -print |
       grep -vE '^\./var/log/(apt|dpkg)' | head -n 20)
check "nothing of either package is left outside /var/lib/PelluviaERP" test -z "$left"
[ -z "$left" ] || echo "$left"

echo "all checks passed"
