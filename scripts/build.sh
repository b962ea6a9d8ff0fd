#!/usr/bin/env bash
# Configures and builds one configuration of the tree.
#   scripts/build.sh normal|sanitize|fuzz [targets...]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cfg=${1:-normal}
shift || true
case "$cfg" in
  normal)   args=() ;;
  sanitize) args=(-DKVR_SANITIZE=ON) ;;
  fuzz)     args=(-DKVR_FUZZ=ON -DKVR_BENCHMARKS=OFF -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++) ;;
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
