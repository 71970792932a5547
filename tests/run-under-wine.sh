#!/bin/sh
# Runs a Windows test program under Wine for ctest, with the program's error output kept away from
# the Windows processes that outlive it.
#
# Wine hands its Unix stderr on to every Windows process it starts: the console host of a console
# child, and the desktop, COM and service processes that Wine starts on demand. Some of them
# outlive the test program: Wine 8 keeps a child's console host running for good when the child
# is killed early in its life (ProcessTest.AKilledChild... leaves one now and then), and a
# wineserver that had shut down comes back with new system processes. ctest counts a test as ended
# only when its output pipes close, so a test whose program passed and ended ran on until its time
# limit. Here the program writes its errors to a file that nothing else reads, and this script
# copies the file to its own stderr as it grows, until the program ends.
set -u
errors=$(mktemp)
trap 'rm -f "$errors"' EXIT

# A background job's standard input is /dev/null unless it is redirected: the program keeps ours.
wine "$@" 2>"$errors" <&0 &
program=$!
tail -c +1 -f -s 0.1 --pid="$program" "$errors" >&2 &
copier=$!
wait "$program"
status=$?
wait "$copier"  # it ends once the program has ended and it has copied the rest
exit "$status"
