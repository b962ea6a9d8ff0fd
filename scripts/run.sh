#!/usr/bin/env bash
# Installs what is missing, builds, and starts Kelvora.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/bootstrap.sh"
"$top/scripts/build.sh" normal
# The desktop application once it exists; until then the network service,
# which serves tunnel sessions on its root-only socket until interrupted.
for program in host/Kelvora extension/service/KelvoraNetwork; do
  if [ -x "$top/build/normal/$program" ]; then
    exec "$top/build/normal/$program" "$@"
  fi
done
echo "run: no program was built" >&2
exit 1
