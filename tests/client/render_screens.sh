#!/bin/sh
# Renders every page of the client screen at 460 x 800 and 320 x 480 into
# PNG files for review:  tests/client/render_screens.sh [build dir] [out dir]
set -eu
top=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$top/build/normal}
out=${2:-$build/pictures}
mkdir -p "$out"
KVR_PICTURES_DIR=$out exec xvfb-run -a -s "-screen 0 1280x1024x24" \
  "$build/tests/client/client_screen_pictures" --gtest_brief=1
