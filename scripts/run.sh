#!/usr/bin/env bash
# Installs what is missing, builds, and starts Kelvora.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/bootstrap.sh"
"$top/scripts/build.sh" normal
for program in host/Kelvora extension/KelvoraNetwork; do
  if [ -x "$top/build/normal/$program" ]; then
    exec "$top/build/normal/$program" "$@"
  fi
done
echo "run: no program was built" >&2
exit 1
