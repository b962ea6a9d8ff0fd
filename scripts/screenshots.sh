#!/usr/bin/env bash
# Saves pictures of the Kelvora window (with the demo client, or the client
# library given) and of its tray menu, rendered under Xvfb, for review.
#   scripts/screenshots.sh [OUTPUT_FOLDER] [CLIENT_LIBRARY]
# The demo client stays offline; the real client app (build/normal/client/libApp.so)
# asks the service's web host for its server list as it would at home.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
out=${1:-$top/build/screenshots}
"$top/scripts/build.sh" normal host_screenshots >/dev/null
if ! command -v xvfb-run >/dev/null 2>&1; then
  echo "screenshots: xvfb-run is missing (package xvfb)" >&2
  exit 1
fi
args=("$out")
if [ $# -ge 2 ]; then args+=("$2"); fi
QT_QPA_PLATFORM=xcb xvfb-run -a -s "-screen 0 1440x900x24" \
  "$top/build/normal/tests/host/host_screenshots" "${args[@]}"
