#!/usr/bin/env bash
# Builds the Debian packages twice from a build's programs (at the project's version and at a
# higher one, for the upgrade test), has lintian check them (any error fails), and
# systemd-analyze verify the server's unit.
#
# usage: build_and_lint.sh <repo> <bin-dir> <out-dir>
#   writes <out-dir>/first/*.deb and <out-dir>/higher/*.deb
set -uo pipefail

if [ $# -ne 3 ]; then
  echo "usage: $0 <repo> <bin-dir> <out-dir>" >&2
  exit 2
fi
repo=$1
bin=$2
mkdir -p "$3" && out=$(cd "$3" && pwd) || exit 2

ok() { echo "ok   - $*"; }
fail() {
  echo "FAIL - $*"
  exit 1
}

rm -rf "$out"
"$repo/scripts/package-linux" --programs "$bin" --out "$out/first" || fail "scripts/package-linux"
version=$(dpkg-deb -f "$out"/first/pelluvia-server_*_amd64.deb Version)
"$repo/scripts/package-linux" --programs "$bin" --version "$version+1" --out "$out/higher" ||
  fail "scripts/package-linux --version $version+1"
ok "built both packages at $version and at $version+1"

for deb in "$out"/first/*.deb; do
  listing=$(dpkg-deb -c "$deb")
  for doc in copyright changelog.gz; do
    grep -q "/usr/share/doc/$(dpkg-deb -f "$deb" Package)/$doc\$" <<<"$listing" ||
      fail "$(basename "$deb") lacks /usr/share/doc/.../$doc"
  done
done
ok "both packages carry copyright and changelog.gz"

lintian --allow-root --fail-on warning --display-level '>=warning' "$out"/first/*.deb >"$out/lintian.txt" 2>&1
status=$?
cat "$out/lintian.txt"
[ "$status" -eq 0 ] || fail "lintian found errors or warnings (status $status)"
ok "lintian: no errors, no warnings"

for deb in "$out"/first/*.deb; do
  debug=$(dpkg-deb -c "$deb" | grep -E '/usr/lib/debug/|\.debug$')
  [ -z "$debug" ] || { echo "$debug"; fail "$(basename "$deb") holds debug data"; }
done
ok "no debug data in either package"

# systemd-analyze checks that the program exists, so the unit is verified over the program as
# the package holds it.
unpacked="$out/server-unpacked"
dpkg-deb -x "$out"/first/pelluvia-server_*_amd64.deb "$unpacked"
sed "s|^ExecStart=|ExecStart=$unpacked|" "$unpacked/lib/systemd/system/pelluvia-server.service" \
  >"$out/pelluvia-server.service"
systemd-analyze verify "$out/pelluvia-server.service" || fail "systemd-analyze verify pelluvia-server.service"
ok "systemd-analyze verify passes on the unit"
echo "all checks passed"
