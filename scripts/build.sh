#!/usr/bin/env bash
# Configures and builds one configuration of the tree.
#   scripts/build.sh normal|sanitize|fuzz [targets...]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cfg=${1:-normal}
shift || true
# The instrumented configurations build at -O1 with line tables only: half
# the compile time of -O2 -g, and reports still name file and line. The
# sanitizer build leaves out the benchmarks and the end-to-end suites (those
# run in the normal build only).
light=(-DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG")
case "$cfg" in
  normal)   args=() ;;
  sanitize) args=(-DKVR_SANITIZE=ON -DKVR_BENCHMARKS=OFF -DKVR_E2E=OFF "${light[@]}") ;;
  fuzz)     args=(-DKVR_FUZZ=ON -DKVR_BENCHMARKS=OFF -DKVR_E2E=OFF "${light[@]}" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++) ;;
  *) echo "build: unknown configuration $cfg" >&2; exit 2 ;;
esac
dir="$top/build/$cfg"
# Rebuilds from a clean clone reuse earlier compilations when ccache is there.
if command -v ccache >/dev/null 2>&1; then
  args+=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  export CCACHE_BASEDIR="$top" CCACHE_NOHASHDIR=1
fi
cmake -S "$top" -B "$dir" -G Ninja "${args[@]}" >/dev/null
if [ $# -gt 0 ]; then
  cmake --build "$dir" --target "$@"
else
  cmake --build "$dir"
fi
