#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test:
# the normal build, the same tests under AddressSanitizer and
# UndefinedBehaviorSanitizer, and the fuzz targets for a bounded number of runs.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/bootstrap.sh"
jobs=$(nproc)
# strongSwan formats with its own printf specifiers (%N, %H, ...).
export ASAN_OPTIONS=check_printf=0:detect_leaks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export LSAN_OPTIONS=suppressions=$top/tests/lsan.supp:print_suppressions=0
# The end-to-end suites (label e2e: the real test gateway, the whole road) run
# in the normal build only; the sanitizer build runs everything else.
for cfg in normal sanitize; do
  echo "== $cfg build"
  "$top/scripts/build.sh" "$cfg"
  echo "== $cfg tests"
  exclude=fuzz
  [ "$cfg" = normal ] || exclude='fuzz|e2e'
  ctest --test-dir "$top/build/$cfg" --output-on-failure -j"$jobs" -LE "$exclude"
done
echo "== fuzz targets"
"$top/scripts/build.sh" fuzz kvr_fuzzers
ctest --test-dir "$top/build/fuzz" --output-on-failure -j"$jobs" -L fuzz --no-tests=ignore
