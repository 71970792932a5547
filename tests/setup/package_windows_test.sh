#!/bin/sh
# scripts/package-windows refuses a runtime folder that lacks one of the programs the launcher
# starts: it exits non-zero, names each missing program and writes no setup.
set -u
repo=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# A complete runtime of placeholder files, then one case per missing program.
make_runtime() {
  rm -rf "$work/runtime"
  mkdir -p "$work/runtime/mysql/bin" "$work/runtime/php"
  for program in mysql/bin/mysqld.exe mysql/bin/mysql.exe mysql/bin/mysqladmin.exe \
                 mysql/bin/mysql_install_db.exe mysql/bin/mysqldump.exe mysql/bin/mysql_upgrade.exe \
                 php/php.exe; do
    : > "$work/runtime/$program"
  done
  printf 'extension=pdo_mysql\n' > "$work/runtime/php/php.ini"
}

# Runs the script; expects exit code 1, no setup written, and every given text in its errors.
expect_refusal() {
  case_name=$1
  shift
  "$repo/scripts/package-windows" --programs "$work/no-programs" --out "$work/dist" "$work/runtime" \
    > "$work/out.txt" 2> "$work/err.txt"
  status=$?
  [ "$status" -eq 1 ] || fail "$case_name: exit code $status, expected 1"
  for text in "$@"; do
    grep -qF -- "$text" "$work/err.txt" || fail "$case_name: the errors do not name $text: $(cat "$work/err.txt")"
  done
  if ls "$work/dist"/*.exe > /dev/null 2>&1; then fail "$case_name: a setup was written"; fi
}

for program in mysql/bin/mysqld.exe mysql/bin/mysql.exe mysql/bin/mysqladmin.exe \
               mysql/bin/mysql_install_db.exe mysql/bin/mysqldump.exe mysql/bin/mysql_upgrade.exe \
               php/php.exe; do
  make_runtime
  rm "$work/runtime/$program"
  expect_refusal "without $program" "$program"
  # Only the missing one is named.
  others=$(grep -c "the runtime lacks" "$work/err.txt")
  [ "$others" -eq 1 ] || fail "without $program: $others programs named as missing"
done

make_runtime
rm "$work/runtime/mysql/bin/mysqld.exe" "$work/runtime/php/php.exe"
expect_refusal "without two programs" mysql/bin/mysqld.exe php/php.exe

make_runtime
rm "$work/runtime/php/php.ini"
expect_refusal "without php.ini" php/php.ini

rm -rf "$work/runtime"
expect_refusal "without a runtime folder" "$work/runtime does not exist"

if [ "$failures" -ne 0 ]; then
  echo "$failures failures"
  exit 1
fi
echo "all cases passed"
