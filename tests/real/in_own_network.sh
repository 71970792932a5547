#!/bin/sh
# Runs a command in a network namespace of its own with only the loopback interface up, so that a
# real-runtime test binds ports 33069 and 8080 without meeting other tests that run meanwhile.
# As root a new network namespace is enough; any other account needs a user namespace too.
if [ -z "$PELLUVIA_IN_OWN_NETWORK" ]; then
  if [ "$(id -u)" -eq 0 ]; then
    exec env PELLUVIA_IN_OWN_NETWORK=1 unshare --net -- "$0" "$@"
  fi
  exec env PELLUVIA_IN_OWN_NETWORK=1 unshare --user --map-root-user --net -- "$0" "$@"
fi
ip link set lo up || { echo "could not bring up the loopback interface of the new network namespace" >&2; exit 1; }
exec "$@"
