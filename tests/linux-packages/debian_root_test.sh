#!/usr/bin/env bash
# The two Debian packages in a throwaway Debian root, as a school's IT would use them.
#
# usage: debian_root_test.sh <first-dist-dir> <higher-dist-dir> <cache-dir> <scratch-dir>
#   first-dist-dir   holds pelluvia-server_<v1>_amd64.deb and pelluvia-client_<v1>_amd64.deb
#   higher-dist-dir  the same packages built with a higher version
#   cache-dir        keeps a bookworm root made with debootstrap (minbase, with systemd added)
#                    and the packages apt downloaded, between runs; remove it to start afresh
#   scratch-dir      the throwaway roots (overlays over the cached one) live here
#
# In the root: both packages installed with apt-get (their dependencies from the registry) over
# a preseeded server address; the account, the data folder, the unit and its enabling, the menu
# entries and the address checked; the unit's command run as its account with its environment
# in a network namespace of its own: the sample application answers on 8080, the data lands in
# /var/lib/PelluviaERP and SIGTERM stops it in order; an upgrade to the higher version keeps the
# data and a hand-edited address; purge leaves nothing of the packages outside
# /var/lib/PelluviaERP. Prints the packages' sizes and the time from apt-get install to the
# application answering.
#
# Then a second root booted with systemd (systemd-nspawn -b, no network to the outside): the
# server package installed and started by the service manager, its protections scored by
# systemd-analyze security, its web server (Apache with PHP, in the service's control group as
# its account; dot-files and an .htaccess-closed folder refused; no system site on port 80 and no
# apache2 package), kill -9 of the launcher, kill -9 of Apache's parent (mended by the launcher
# itself), the status it gives the service manager, its watchdog (a stopped launcher is ended and
# started again), a start refused for good and a failure that lasts, a reboot, updates of the
# database server, PHP and Apache, and a purge after which another account takes the old
# account's numbers. Runs as root; everything it mounts or starts ends
# with it.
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
# open_to_others <folder>: what in the folder other accounts could read, were the folder itself
# opened to them: whatever is readable by others, below folders they may enter. (Apache gives its
# pid file mode 0644 whatever the umask; it lies in web-server/, which others may not enter.)
open_to_others() {
  find "$1" -mindepth 1 ! -type l \( -perm -o=r -print \) , \( -type d ! -perm -o=x -prune \)
}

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
# systemd as the init that systemd-nspawn boots, curl to ask the web server from inside and ps
# to see its processes; a root cached before they were needed gets them now.
booting=(systemd systemd-sysv dbus curl procps)
if ! chroot "$base" dpkg-query -W "${booting[@]}" >/dev/null 2>&1; then
  cp /etc/resolv.conf "$base/etc/resolv.conf"
  { chroot "$base" apt-get update -qq &&
    chroot "$base" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${booting[@]}" &&
    chroot "$base" apt-get clean; } >>"$cache/debootstrap.log" 2>&1 ||
    fail "could not install ${booting[*]} in the cached root (log: $cache/debootstrap.log)"
  ok "installed ${booting[*]} in the cached root"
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
# A throwaway root needs no fsync after every file dpkg writes.
echo force-unsafe-io >"$root/etc/dpkg/dpkg.cfg.d/unsafe-io-for-tests"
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

# What apt-get would bring with the server package and its recommendations: nothing of a
# graphical desktop on a headless server.
in_root apt-get install -s -q "/debs/$(basename "$server1")" >"$scratch/simulated.txt" 2>&1 ||
  { cat "$scratch/simulated.txt"; fail "apt-get install -s of the server package"; }
graphical=$(sed -nE 's/^Inst ([^ ]+) .*/\1/p' "$scratch/simulated.txt" | grep -E '^(libx11-|libxcb|x11-|xdg-utils|libgtk|libwayland)' | tr '\n' ' ')
echo "figure: the server package with its recommendations brings $(grep -c '^Inst ' "$scratch/simulated.txt") packages"
check "the server package with its recommendations brings no X11 (${graphical:-none})" test -z "$graphical"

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
address=192.0.2.20:8080
echo "pelluvia-client pelluvia-client/server-address string $address" | in_root debconf-set-selections ||
  fail "could not preseed the server address again"
in_root dpkg-reconfigure -f noninteractive pelluvia-client >"$scratch/reconfigure.log" 2>&1 ||
  { cat "$scratch/reconfigure.log"; fail "dpkg-reconfigure -f noninteractive pelluvia-client"; }
check "dpkg-reconfigure -f noninteractive applies an address preseeded again" \
  test "$(cat "$root/etc/pelluvia/server-address.txt" 2>/dev/null)" = "$address"
for program in pelluvia-server/pelluvia-launcher pelluvia-server/pelluvia-backup pelluvia-client/pelluvia-client; do
  check "$program is stripped" sh -c "! readelf -S '$root/usr/lib/$program' | grep -qF .symtab"
done

# The runtime's links into Debian's Apache, PHP's module for it and the media types: each one
# installed, and each leads to a file of a package the server package depends on.
runtime=usr/lib/pelluvia-server/runtime
links=$(cd "$root" && find "$runtime" -type l | sort | tr '\n' ' ')
expected="$runtime/apache/conf/mime.types $runtime/apache/modules $runtime/php/libphp.so "
check "the runtime's links are installed as links ($links)" test "$links" = "$expected"
depends=" $(dpkg-deb -f "$server1" Depends | sed -E 's/ \([^)]*\)//g; s/,//g') "
for link in $links; do
  target=$(in_root readlink -e "/$link")
  owners=$(in_root dpkg-query -S "$target" 2>/dev/null | sed -n '1s/: .*//p' | tr -d ',')
  dependency=""
  for owner in $owners; do
    [[ $depends == *" $owner "* ]] && dependency=$owner
  done
  check "/$link leads to ${target:-nothing}, of ${dependency:-no package the server depends on}" \
    test -n "$target" -a -n "$dependency"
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
# The service manager's variables too: INVOCATION_ID, and SYSTEMD_EXEC_PID, the launcher's own
# process id (the shell's, which every exec down to the launcher keeps).
start_service() {
  ip netns exec "$netns" chroot "$root" /bin/sh -c \
    'umask "$0" && user=$1 && shift &&
     exec setpriv --reuid="$user" --regid="$user" --init-groups env -i SYSTEMD_EXEC_PID=$$ "$@"' "$umask" "$user" \
    PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 \
    HOME=/nonexistent USER="$user" LOGNAME="$user" SHELL=/usr/sbin/nologin \
    INVOCATION_ID=0123456789abcdef0123456789abcdef "${unit_env[@]}" \
    /bin/sh -c 'SYSTEMD_EXEC_PID=$$ exec "$0"' "$exec_start" >"$1" 2>&1 &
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
# grep reads all of the list: "grep -q" would end at the first match, and the tool's next write
# would then end it through SIGPIPE, which pipefail counts as a failure.
lists_it() { backup_as 0:0 list | grep -F package-test >/dev/null; }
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
readable=$(open_to_others "$data" | head -n 5)
[ -z "$readable" ] || echo "$readable"
check "nothing there is readable by other accounts, were the data folder opened to them" test -z "$readable"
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
umount -R "$root" && rm -rf "$scratch/upper" "$scratch/work" || fail "could not unmount the first throwaway root"

# --- under a real systemd ---------------------------------------------------------------------

# A second throwaway root over the cached one, booted with systemd as its init by systemd-nspawn,
# without a network of its own reaching out: the packages' dependencies come from the downloads
# cache, fetched beforehand through the host's network.
boxroot="$scratch/booted"
rm -rf "$scratch/booted-upper" "$scratch/booted-work" "$boxroot"
mkdir -p "$scratch/booted-upper" "$scratch/booted-work" "$boxroot"
mount -t overlay overlay -o "lowerdir=$base,upperdir=$scratch/booted-upper,workdir=$scratch/booted-work" "$boxroot" ||
  fail "could not lay the second throwaway root over the cached one"
mkdir -p "$boxroot/debs"
cp "$server1" "$boxroot/debs/"
echo force-unsafe-io >"$boxroot/etc/dpkg/dpkg.cfg.d/unsafe-io-for-tests"
printf '127.0.0.1\tlocalhost\n::1\t\tlocalhost ip6-localhost ip6-loopback\n' >"$boxroot/etc/hosts"
cp /etc/resolv.conf "$boxroot/etc/resolv.conf"
mount -t proc proc "$boxroot/proc"
mount --bind "$archives" "$boxroot/var/cache/apt/archives"
root=$boxroot apt_install --download-only "/debs/$(basename "$server1")" ||
  { show_apt_log; fail "apt-get could not download what the packages depend on"; }
umount "$boxroot/var/cache/apt/archives" "$boxroot/proc"

# The open-file limit of a computer's systemd, under which the service's own (LimitNOFILE=) must
# fit. Where this machine allows less, the database server's word that it could not raise its
# limit is expected, and left out of the check of its log below.
ulimit -n 524288 2>/dev/null || ulimit -n "$(ulimit -Hn)"
low_file_limit=no
[ "$(ulimit -Hn)" != unlimited ] && [ "$(ulimit -Hn)" -lt 32768 ] && low_file_limit=yes

nspawn_pid=""
leader=""
boots=0
# boot: starts the container and waits until its systemd has finished starting the system.
boot() {
  boots=$((boots + 1))
  systemd-nspawn --quiet -D "$boxroot" -b --register=no --keep-unit --private-network \
    --console=read-only --link-journal=no --resolv-conf=off --timezone=off \
    --bind="$archives:/var/cache/apt/archives" >"$scratch/boot-$boots.txt" 2>&1 &
  nspawn_pid=$!
  local deadline=$(( $(now_ms) + 60000 )) state
  leader=""
  until [ -n "$leader" ] && state=$(in_box systemctl is-system-running 2>/dev/null) &&
        [ "$state" = running -o "$state" = degraded ]; do
    kill -0 "$nspawn_pid" 2>/dev/null || { cat "$scratch/boot-$boots.txt"; fail "the container ended while it started"; }
    [ "$(now_ms)" -lt "$deadline" ] || { cat "$scratch/boot-$boots.txt"; fail "the container did not finish starting within 60 s"; }
    leader=$(pgrep -P "$nspawn_pid" | head -n 1)
    sleep 0.2
  done
  [ "$state" = running ] || { in_box systemctl --failed --no-pager; echo "note: the container started with failed units"; }
}
# in_box <command>...: runs a command inside the running container, as root.
in_box() {
  nsenter -t "$leader" -a env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin DEBIAN_FRONTEND=noninteractive LANG=C.UTF-8 "$@"
}
# as_nobody <command>...: the same as the account nobody.
as_nobody() { in_box setpriv --reuid=nobody --regid=nogroup --clear-groups "$@"; }
power_off() {
  [ -n "$nspawn_pid" ] || return 0
  kill -TERM "$nspawn_pid" 2>/dev/null
  local deadline=$(( $(now_ms) + 60000 ))
  while kill -0 "$nspawn_pid" 2>/dev/null && [ "$(now_ms)" -lt "$deadline" ]; do sleep 0.2; done
  [ -n "$leader" ] && kill -KILL "$leader" 2>/dev/null
  kill -KILL "$nspawn_pid" 2>/dev/null
  wait "$nspawn_pid" 2>/dev/null
  nspawn_pid=""
}
# The container and its root go with everything else at the end.
trap 'power_off; cleanup; umount -R "$boxroot" 2>/dev/null && rm -rf "$scratch/booted-upper" "$scratch/booted-work"' EXIT

prop() { in_box systemctl show -p "$1" --value pelluvia-server.service; }
box_http_code() { in_box curl -s -o /dev/null -w '%{http_code}' -m 30 "$@"; }
box_page_has() {
  local body
  body=$(in_box curl -s -m 30 "$1") && grep -qF -- "$2" <<<"$body"
}
# wait_for <seconds> <command>...: true once the command succeeds, within the time.
wait_for() {
  local deadline=$(( $(now_ms) + $1 * 1000 ))
  shift
  until "$@"; do
    [ "$(now_ms)" -lt "$deadline" ] || return 1
    sleep 0.2
  done
}
is_active() { [ "$(prop ActiveState)" = active ]; }
is_failed() { [ "$(prop ActiveState)" = failed ]; }
# restarted: another launcher than $before_pid runs and the service is active.
restarted() { [ "$(prop MainPID)" != "$before_pid" ] && [ "$(prop MainPID)" != 0 ] && is_active; }
# The processes of the account pelluvia, as "pid program" lines.
service_processes() { in_box ps -u pelluvia -o pid=,comm= 2>/dev/null; }
journal() { in_box journalctl -u pelluvia-server --no-pager -n "${1:-30}"; }

t0=$(now_ms)
boot
ok "the Debian root boots under systemd-nspawn with systemd as its init ($(( ($(now_ms) - t0) / 1000 )) s)"

# Install, as an administrator would, with the service manager running.
in_box apt-get install -y -q --no-install-recommends "/debs/$(basename "$server1")" >>"$scratch/apt.log" 2>&1 || { show_apt_log; fail "apt-get install under systemd"; }
check "after the install the service is active (it said READY=1)" is_active
[ "$(prop ActiveState)" = active ] || journal
check "HTTP 200 from port 8080 (the setup page)" test "$(box_http_code http://127.0.0.1:8080/install/)" = 200
check "the setup page creates the tables" box_page_has http://127.0.0.1:8080/install/ "Setup complete"
journal_has() { journal 1000 | grep -F -- "$1" >/dev/null; }  # all of it read, as above
check "the journal names the setup page" journal_has "set Pelluvia up at http://localhost:8080/install/"

# The web server is Debian's Apache with PHP's module, run by the service itself as its account:
# its processes are in the service's control group, and none runs as root or switched users.
# (Each process's own /proc/<pid>/cgroup: the same on every cgroup hierarchy systemd may mount.)
cgroup_programs() {
  in_box sh -c 'group=$(systemctl show -p ControlGroup --value pelluvia-server) && [ -n "$group" ] &&
                for p in /proc/[0-9]*; do
                  grep -qE ":$group\$" "$p/cgroup" 2>/dev/null && user=$(stat -c %U "$p") && comm=$(cat "$p/comm") &&
                    echo "$user $comm"
                done' 2>/dev/null
}
in_cgroup=$(cgroup_programs)
check "the service's control group holds Apache's parent and its children (apache2 x$(grep -c ' apache2$' <<<"$in_cgroup"))" \
  test "$(grep -c ' apache2$' <<<"$in_cgroup")" -ge 2
check "every process of the service runs as pelluvia ($(awk '{print $1}' <<<"$in_cgroup" | sort -u | tr '\n' ' '))" \
  test -n "$in_cgroup" -a -z "$(awk '$1 != "pelluvia"' <<<"$in_cgroup")"

# What Apache serves from the installed application, with files planted beside it: a plain file
# (with its media type from the runtime's link to /etc/mime.types), files whose names start with a
# dot (never served, even when they exist), and a folder the application closes in an .htaccess.
boxapp=$boxroot/usr/lib/pelluvia-server/app
mkdir -p "$boxapp/pkgtest/closed" "$boxapp/pkgtest/.git"
echo "open file $$" >"$boxapp/pkgtest/open.txt"
echo "DB_PASS=secret$$" >"$boxapp/.env"
echo "[core] secret$$" >"$boxapp/pkgtest/.git/config"
echo "closed file secret$$" >"$boxapp/pkgtest/closed/file.txt"
echo "Require all denied" >"$boxapp/pkgtest/closed/.htaccess"
# path | status | what the answer (headers and body) must hold, or "-"
while IFS='|' read -r path status holds; do
  answer=$(in_box curl -s -i -m 30 "http://127.0.0.1:8080$path" | tr -d '\r')
  code=$(sed -nE '1s/^HTTP\/[0-9.]+ ([0-9]+).*/\1/p' <<<"$answer")
  held=yes
  [ "$holds" = - ] || grep -qiF -- "$holds" <<<"$answer" || held=no
  leaks=no
  grep -qF "secret$$" <<<"$answer" && leaks=yes
  by_apache=no
  grep -qix 'server: apache' <<<"$answer" && by_apache=yes
  check "GET $path: HTTP $status from Apache$([ "$holds" = - ] || echo ", with \"$holds\""), nothing planted leaks (got $code)" \
    test "$code" = "$status" -a "$held" = yes -a "$leaks" = no -a "$by_apache" = yes
done <<'CASES'
/|200|Content-Type: text/html
/install/|200|Setup complete
/pkgtest/open.txt|200|Content-Type: text/plain
/.env|403|-
/pkgtest/.git/config|403|-
/.htaccess|403|-
/pkgtest/closed/file.txt|403|-
/pkgtest/closed/.htaccess|403|-
CASES
rm -rf "$boxapp/pkgtest" "$boxapp/.env"

# No system web site came with Apache: the apache2 package is not installed, and nothing listens
# on port 80 (while port 8080 does, which the same look at the kernel's sockets must see).
listens_on() {
  in_box cat /proc/net/tcp /proc/net/tcp6 |
    awk -v port="$(printf '%04X' "$1")" '$4 == "0A" && $2 ~ (":" port "$") { found = 1 } END { exit !found }'
}
listens_nowhere_on() { ! listens_on "$1"; }
check "port 8080 listens" listens_on 8080
check "nothing listens on port 80" listens_nowhere_on 80
check "the apache2 package (Debian's system site) is not installed" \
  test -z "$(in_box dpkg-query -W -f='${db:Status-Status}' apache2 2>/dev/null | grep -x installed)"

# Every protection of the unit, as the running systemd scores it.
in_box systemd-analyze security --no-pager pelluvia-server.service >"$scratch/security.txt" 2>&1
exposure=$(sed -nE 's/.*Overall exposure level for pelluvia-server.service: ([0-9.]+).*/\1/p' "$scratch/security.txt")
echo "figure: systemd-analyze security pelluvia-server: ${exposure:-?}"
grep -F '✗' "$scratch/security.txt" | sed 's/^/    /'
check "the exposure level is 2.5 or lower" awk -v e="${exposure:-99}" 'BEGIN { exit !(e <= 2.5) }'

# The application reads and writes its rows through the protected servers (PHP's regular
# expressions run without JIT memory under MemoryDenyWriteExecute).
box_notice="booted notice $$"
in_box curl -s -o /dev/null -m 30 --data-urlencode "body=$box_notice" http://127.0.0.1:8080/ || fail "could not post a notice"
check "the application writes and reads a notice" box_page_has http://127.0.0.1:8080/ "$box_notice"
check "HTTP 200 from the start page" test "$(box_http_code http://127.0.0.1:8080/)" = 200
boxdata=$boxroot/var/lib/PelluviaERP
check "the service took its first backup itself (the database's dump tool under the unit's protections)" \
  wait_for 60 sh -c "ls '$boxdata'/backups/pelluvia-*.sql.gz >/dev/null 2>&1"
check "sudo pelluvia-backup now: a backup of the running service" in_box pelluvia-backup now booted
check "it holds the notice" sh -c "zcat '$boxdata'/backups/pelluvia-*-booted.sql.gz | grep -qF '$box_notice'"

# What the servers logged about the unit's protections: a refused system call (EPERM) or memory
# mapping, or a limit the database server could not raise.
refused_by_protections() {
  grep -hE 'Operation not permitted|Could not increase number of max_open_files|JIT memory failed|security restrictions' \
    "$boxdata/logs/mysqld.log" "$boxdata/logs/apache-error.log" "$boxdata/logs/launcher.log" 2>/dev/null |
    if [ "$low_file_limit" = yes ]; then grep -vF 'Could not increase number of max_open_files'; else cat; fi
}
[ "$low_file_limit" = no ] ||
  echo "note: this machine allows $(ulimit -Hn) open files, less than the unit's 32768: the database server's word about it is left out"
check "the unit gives the database server the open files it asks for (LimitNOFILE=32768)" test "$(prop LimitNOFILE)" = 32768
nothing_refused() {
  local refused
  refused=$(refused_by_protections)
  [ -z "$refused" ] || { head -n 5 <<<"$refused"; return 1; }
}
check "the servers' logs show nothing the unit's protections refused" nothing_refused

# What another account on the computer can reach.
nobody_reads_nothing() {
  local readable
  readable=$(as_nobody find /var/lib/PelluviaERP -type f -readable 2>/dev/null)
  [ -z "$readable" ] || { echo "$readable" | head -n 5; return 1; }
}
check "as nobody: no file in the data folder can be read" nobody_reads_nothing
# The service sets a random password on the database's root accounts, kept where only its
# account can read it: no other account connects as root.
no_root_connection() {
  local guess
  for guess in "" root pelluvia password; do
    if as_nobody mariadb --no-defaults -h127.0.0.1 -P33069 -uroot ${guess:+-p"$guess"} -e "select 1" >/dev/null 2>&1; then
      echo "    root connected with the password \"$guess\""
      return 1
    fi
  done
}
check "as nobody: no connection to the database as root, with or without a password guess" no_root_connection

# kill -9 of the launcher: the service manager ends what it started and starts it again.
before_pid=$(prop MainPID)
before_processes=$(service_processes | awk '{print $1}' | sort)
in_box kill -KILL "$before_pid"
check "kill -9 of the launcher: the service is active again, with a new launcher" wait_for 120 restarted
after_processes=$(service_processes | awk '{print $1}' | sort)
left_over=$(comm -12 <(echo "$before_processes") <(echo "$after_processes"))
check "nothing of the killed run is left (was: $(echo $before_processes), now: $(echo $after_processes))" test -z "$left_over"
check "it was one restart" test "$(prop NRestarts)" = 1
check "the notice is still there" box_page_has http://127.0.0.1:8080/ "$box_notice"

# What the service's launcher says of itself, and its watch over its servers.
serving="Serving the application on port 8080"
# The processes in the service's control group, as "pid parent-pid program" lines.
service_tree() {
  in_box sh -c 'group=$(systemctl show -p ControlGroup --value pelluvia-server) && [ -n "$group" ] &&
                for p in /proc/[0-9]*; do
                  grep -qE ":$group\$" "$p/cgroup" 2>/dev/null && ps -o pid=,ppid=,comm= -p "${p#/proc/}"
                done' 2>/dev/null
}
# apache_parents: each apache2 of the service whose own parent is no apache2 (Apache's parent,
# and any child that outlived it).
apache_parents() {
  service_tree | awk '$3 == "apache2" { parent[$1] = $2 } END { for (p in parent) if (!(parent[p] in parent)) print p }'
}
apache_children_of() { service_tree | awk -v parent="$1" '$3 == "apache2" && $2 == parent { print $1 }' | sort; }
parent_of() { service_tree | awk -v pid="$1" '$1 == pid { print $2 }'; }
# The service's journal from a point on: journal_cursor marks the point.
journal_cursor() { in_box journalctl -u pelluvia-server -n 1 -o export --no-pager | sed -n 's/^__CURSOR=//p'; }
journal_since() { in_box journalctl -u pelluvia-server --no-pager -o cat --after-cursor="$1"; }
# journal_since_has <cursor> <text>: all of it read, as above.
journal_since_has() { journal_since "$1" | grep -F -- "$2" >/dev/null; }
# journal_since_in_order <cursor> <text>...: each text on a line after the previous text's.
journal_since_in_order() {
  local cursor=$1 text line=0 found
  shift
  for text in "$@"; do
    found=$(journal_since "$cursor" | grep -nF -- "$text" | awk -F: -v after="$line" '$1 > after { print $1; exit }')
    [ -n "$found" ] || { echo "    not found after line $line: $text"; return 1; }
    line=$found
  done
}
check "systemctl show -p StatusText: \"$serving\" (was: \"$(prop StatusText)\")" test "$(prop StatusText)" = "$serving"

# kill -9 of Apache's parent: the launcher (the same one, the service active all along) says so,
# ends the children that outlived it, starts Apache again and says so.
launcher=$(prop MainPID)
restarts=$(prop NRestarts)
web_before=$(apache_parents)
web_children=$(apache_children_of "$web_before")
check "Apache's parent ($web_before) is the launcher's child ($launcher), with children of its own ($(echo $web_children))" \
  test "$(wc -w <<<"$web_before")" = 1 -a "$(parent_of "$web_before")" = "$launcher" -a -n "$web_children"
cursor=$(journal_cursor)
[ -n "$cursor" ] || fail "could not read the journal's cursor"
# The killed parent's children may answer on their own for a moment: the start page counts once
# the launcher says the web server runs again.
web_mended() {
  journal_since_has "$cursor" "The web server is running again." &&
    test "$(box_http_code http://127.0.0.1:8080/)" = 200
}
in_box kill -KILL "$web_before" || fail "could not kill Apache's parent"
killed_at=$(now_ms)
if wait_for 15 web_mended; then
  ok "kill -9 of Apache's parent: \"The web server is running again.\" and HTTP 200 from the start page, $(( ($(now_ms) - killed_at) / 1000 )) s after"
else
  journal 20
  fail "kill -9 of Apache's parent: within 15 s \"The web server is running again.\" and HTTP 200 from the start page"
fi
check "the journal says how it ended and where its log is, then that it runs again" journal_since_in_order "$cursor" \
  "The web server stopped unexpectedly (signal: killed). Its log: /var/lib/PelluviaERP/logs/apache-error.log. Starting it again..." \
  "The web server is running again."
check "the service stayed active with the same launcher ($launcher) and no restart" \
  test "$(prop ActiveState)" = active -a "$(prop MainPID)" = "$launcher" -a "$(prop NRestarts)" = "$restarts"
web_after=$(apache_parents)
check "one new Apache parent ($(echo $web_after)), the launcher's child, with children of its own" \
  test "$(wc -w <<<"$web_after")" = 1 -a "$web_after" != "$web_before" -a "$(parent_of "$web_after")" = "$launcher" \
       -a -n "$(apache_children_of "$web_after")"
outlived=$(comm -12 <(echo "$web_children") <(service_tree | awk '{ print $1 }' | sort))
check "no child of the killed parent is left (were: $(echo $web_children))" test -z "$outlived"
check "systemctl show -p StatusText: \"$serving\" again (was: \"$(prop StatusText)\")" test "$(prop StatusText)" = "$serving"
check "the notice is still there" box_page_has http://127.0.0.1:8080/ "$box_notice"

# The watchdog: while both servers answer the launcher gives the service manager a sign of life
# every second, and a launcher that gives none (here stopped with SIGSTOP) is ended and started
# again. A drop-in of the test's own shortens the unit's three minutes to 15 s.
signs=$(prop WatchdogTimestampMonotonic)
sleep 3
check "the launcher's sign of life reaches the service manager (last one at $signs µs, 3 s later at $(prop WatchdogTimestampMonotonic) µs)" \
  test "${signs:-0}" -gt 0 -a "$(prop WatchdogTimestampMonotonic)" -gt "${signs:-0}"
watchdog_dropin=/run/systemd/system/pelluvia-server.service.d/watchdog.conf
in_box sh -c "mkdir -p ${watchdog_dropin%/*} && printf '[Service]\nWatchdogSec=15s\n' >$watchdog_dropin" &&
  in_box systemctl daemon-reload || fail "could not shorten the unit's watchdog"
in_box systemctl restart pelluvia-server || { journal; fail "the service restarts with a watchdog of 15 s"; }
check "with the drop-in the watchdog is 15 s ($(prop WatchdogUSec))" test "$(prop WatchdogUSec)" = 15s
before_pid=$(prop MainPID)
cursor=$(journal_cursor)
sleep 25
check "25 s on the same launcher serves ($before_pid, now $(prop MainPID)): it gives the signs of life" \
  test "$(prop MainPID)" = "$before_pid" -a "$(prop ActiveState)" = active -a "$(prop StatusText)" = "$serving"
no_watchdog_timeout() { ! journal_since_has "$cursor" "Watchdog timeout"; }
check "no watchdog timeout in the journal" no_watchdog_timeout
in_box kill -STOP "$before_pid" || fail "could not stop the launcher"
stopped_at=$(now_ms)
if wait_for 90 restarted; then
  ok "kill -STOP of the launcher: the service is active again with a new launcher ($(prop MainPID)), $(( ($(now_ms) - stopped_at) / 1000 )) s after"
else
  journal 30
  fail "kill -STOP of the launcher: within 90 s the service is active again with a new launcher"
fi
check "HTTP 200 from the start page" test "$(box_http_code http://127.0.0.1:8080/)" = 200
check "the notice is still there" box_page_has http://127.0.0.1:8080/ "$box_notice"
launcher_gone() { ! in_box kill -0 "$before_pid" 2>/dev/null; }
check "the stopped launcher is gone" launcher_gone
check "it was one restart" test "$(prop NRestarts)" = 1
# what the journal holds | why
while IFS='|' read -r text why; do
  check "the journal: $why" journal_since_has "$cursor" "$text"
done <<'CASES'
Watchdog timeout (limit 15s)!|the watchdog's timeout
with signal SIGABRT|the stopped launcher got SIGABRT
status=6/ABRT|it ended by it, before TimeoutAbortSec's SIGKILL
CASES
in_box rm "$watchdog_dropin" && in_box rmdir --ignore-fail-on-non-empty "${watchdog_dropin%/*}" &&
  in_box systemctl daemon-reload || fail "could not remove the watchdog's drop-in"
in_box systemctl restart pelluvia-server || { journal; fail "the service restarts as shipped"; }
check "without the drop-in the watchdog is the unit's 3 min again ($(prop WatchdogUSec)), the service active" \
  test "$(prop WatchdogUSec)" = 3min -a "$(prop ActiveState)" = active
# The starts by hand above count towards the unit's start limit (five in two minutes); the
# checks below count their own.
in_box systemctl reset-failed pelluvia-server

# With the service stopped, pelluvia-backup starts a database server of its own for the backup,
# and stops it again.
in_box systemctl stop pelluvia-server || fail "systemctl stop pelluvia-server"
said=$(in_box pelluvia-backup now service-stopped 2>&1)
status=$?
check "with the service stopped, sudo pelluvia-backup now takes a backup" \
  test "$status" = 0 -a -n "$(ls "$boxdata"/backups/pelluvia-*-service-stopped.sql.gz 2>/dev/null)"
check "and leaves no program of the service's account running" test -z "$(service_processes)"
for account in root nobody; do
  runner=in_box
  [ "$account" = nobody ] && runner=as_nobody
  said=$($runner pelluvia-backup --help 2>&1)
  status=$?
  check "pelluvia-backup --help as $account: the usage, status 0" test "$status" = 0 -a -n "$(grep -F 'pelluvia-backup now [LABEL]' <<<"$said")"
done

# A start refused for good (the data was last used by a newer database engine than this one):
# the launcher ends with status 1 and the service manager does not try again.
record=$boxdata/data/mysql/mariadb_upgrade_info
saved_record=""
[ -f "$record" ] && saved_record=$(cat "$record")
printf '99.1.0-MariaDB\n' >"$record"
in_box systemctl start pelluvia-server >/dev/null 2>&1
check "a planted record of a newer engine: the start fails, the unit is failed" wait_for 30 is_failed
check "its exit status is 1" test "$(prop ExecMainStatus)" = 1
check "the journal says why" journal_has "is older than the one that last used the school's data"
sleep 12
check "no restart followed within 12 s (RestartSec is 5 s)" test "$(prop NRestarts)" = 0 -a "$(prop ActiveState)" = failed
check "no launcher runs" test -z "$(service_processes)"
check "no copy of the data folder was made" sh -c "! ls -d '$boxdata'/backups/*mysql* 2>/dev/null | grep -q ."
if [ -n "$saved_record" ]; then printf '%s' "$saved_record" >"$record"; else rm -f "$record"; fi

# A failure that lasts with another status (here a step before the launcher that always fails):
# restarts until the burst, then failed, and no loop.
# (/run is the container's own: the drop-in is written from inside.)
dropin=/run/systemd/system/pelluvia-server.service.d
in_box sh -c "mkdir -p $dropin && printf '[Service]\nExecStartPre=/bin/sh -c \"exit 3\"\n' >$dropin/fails.conf" &&
  in_box systemctl daemon-reload || fail "could not add a failing step to the unit"
in_box systemctl reset-failed pelluvia-server
burst=$(prop StartLimitBurst)
in_box systemctl start pelluvia-server >/dev/null 2>&1
check "a lasting failure: after $burst starts the unit is failed" wait_for 90 is_failed
restarts=$(prop NRestarts)
check "after restarts ($restarts), ended by the start limit" journal_has "Start request repeated too quickly"
sleep 12
check "and it stays failed: no restart within 12 s more ($restarts restarts before)" \
  test "$(prop ActiveState)" = failed -a "$(prop NRestarts)" = "$restarts" -a "$restarts" -le "$burst"
in_box rm -r "$dropin"
in_box systemctl daemon-reload
in_box systemctl reset-failed pelluvia-server
in_box systemctl start pelluvia-server || { journal; fail "the service starts again once the cause is gone"; }
ok "the service starts again once the cause is gone"

# The computer's restart: the service comes back by itself, with the school's data.
in_box systemctl reboot
wait "$nspawn_pid"
status=$?
nspawn_pid=""
check "systemctl reboot ended the container's first boot (status 133: reboot)" test "$status" = 133
boot
check "after the reboot the service is active by itself" wait_for 120 is_active
check "the notice is still there" box_page_has http://127.0.0.1:8080/ "$box_notice"
check "the data folder is the account's, nothing readable by others" \
  test -z "$(find "$boxdata" ! -user "$(stat -c %u "$boxdata")" | head -n 1)$(open_to_others "$boxdata" | head -n 1)"

# An update of a program the service runs restarts it (dpkg's triggers), so that it does not go
# on with the deleted old program. Each reinstall puts new files in place as an update would:
# the database server, PHP's interpreter, Apache and PHP's module for it.
php_package=$(in_box dpkg -S "$(in_box readlink -f /usr/bin/php)" | cut -d: -f1)
for package in mariadb-server-core "$php_package" apache2-bin libapache2-mod-php8.2; do
  before_pid=$(prop MainPID)
  in_box apt-get install -y -q --reinstall --no-install-recommends "$package" >>"$scratch/apt.log" 2>&1 ||
    { show_apt_log; fail "apt-get install --reinstall $package"; }
  check "a reinstall of $package restarted the service" restarted
done
# A program, or a module or library it loaded (PHP's module in Apache), that the update deleted.
runs_no_deleted_program() {
  ! in_box sh -c 'for p in $(pgrep -u pelluvia); do readlink /proc/$p/exe; cat /proc/$p/maps; done' |
    grep -E ' /usr/.*\(deleted\)$'
}
check "no process of the service runs a deleted program or module" runs_no_deleted_program
check "HTTP 200 from the start page after the restarts" test "$(box_http_code http://127.0.0.1:8080/)" = 200

# Purge, and another account takes the old account's numbers before the package comes back.
old_ids=$(in_box id -u pelluvia):$(in_box id -g pelluvia)
in_box apt-get purge -y -q pelluvia-server >>"$scratch/apt.log" 2>&1 || { show_apt_log; fail "apt-get purge pelluvia-server"; }
in_box groupadd --system --gid "${old_ids#*:}" newcomer &&
  in_box useradd --system --uid "${old_ids%:*}" --gid "${old_ids#*:}" --no-create-home --shell /usr/sbin/nologin newcomer ||
  fail "another account could not take the numbers $old_ids"
in_box apt-get install -y -q --no-install-recommends "/debs/$(basename "$server1")" >>"$scratch/apt.log" 2>&1 ||
  { show_apt_log; fail "apt-get install after the purge"; }
new_ids=$(in_box id -u pelluvia):$(in_box id -g pelluvia)
check "the account pelluvia came back with other numbers ($old_ids, now $new_ids)" test "$new_ids" != "$old_ids"
check "the service starts on the kept data" wait_for 120 is_active
[ "$(prop ActiveState)" = active ] || journal
check "the notice is still there" box_page_has http://127.0.0.1:8080/ "$box_notice"
check "everything in the data folder is the new account's: nothing is left to the newcomer" \
  test -z "$(find "$boxdata" \( ! -uid "${new_ids%:*}" -o ! -gid "${new_ids#*:}" \) | head -n 1)"

cp -R "$boxdata/logs" "$scratch/booted-logs" 2>/dev/null
power_off
echo "figure: the checks under systemd took $(( ($(now_ms) - t0) / 1000 )) s"

echo "all checks passed"
