#!/usr/bin/env bash
# Configures and builds one configuration of the tree.
#   scripts/build.sh normal|sanitize|fuzz [targets...]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cfg=${1:-normal}
shift || true
# Debug information is line tables only (KVR_DEBUG_INFO=-g for all of it):
# a quarter less compile time, and backtraces and sanitizer reports still
# name file and line. The sanitizer build compiles unoptimized (a third of
# the compile time of -O2 under the sanitizers; its tests are short) and
# leaves out the benchmarks and the end-to-end suites, which run in the
# normal build only; the fuzz targets build at -O1.
debug=${KVR_DEBUG_INFO:--g1}
case "$cfg" in
  normal)   level=-O2; args=() ;;
  sanitize) level=-O0; args=(-DKVR_SANITIZE=ON -DKVR_BENCHMARKS=OFF -DKVR_E2E=OFF) ;;
  fuzz)     level=-O1; args=(-DKVR_FUZZ=ON -DKVR_BENCHMARKS=OFF -DKVR_E2E=OFF -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++) ;;
  *) echo "build: unknown configuration $cfg" >&2; exit 2 ;;
esac
args+=("-DCMAKE_C_FLAGS_RELWITHDEBINFO=$level $debug -DNDEBUG" "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=$level $debug -DNDEBUG")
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
