#!/bin/sh
# Builds both setups for the tests: over a runtime made of the stand-in program under the
# runtime's program names, and the sample application.
# usage: build-test-setups.sh BIN_DIR OUT_DIR
set -eu
bin=$1
out=$2
repo=$(cd "$(dirname "$0")/../.." && pwd)

runtime="$out/runtime"
rm -rf "$runtime"
mkdir -p "$runtime/mysql/bin" "$runtime/php/ext" "$runtime/mysql/share"
for program in mysqld mysql mysqladmin mysql_install_db mysqldump mysql_upgrade; do
  cp "$bin/pelluvia-stand-in.exe" "$runtime/mysql/bin/$program.exe"
done
cp "$bin/pelluvia-stand-in.exe" "$runtime/php/php.exe"
printf 'extension_dir = "ext"\nextension=pdo_mysql\nextension=mysqli\n' > "$runtime/php/php.ini"
printf 'stand-in share file\n' > "$runtime/mysql/share/errmsg.sys"

"$repo/scripts/package-windows" --programs "$bin" --out "$out" "$runtime" "$repo/packaging/sample-app"
