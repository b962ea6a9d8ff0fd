#!/bin/sh
# Runs a test in a user and network namespace of its own: no interface but a
# loopback that is down, so nothing the test sends can leave the machine.
# Without user namespaces the test runs as it is and skips itself.
if unshare -rn true 2>/dev/null; then
  exec unshare -rn "$@"
fi
exec "$@"
