#!/usr/bin/env bash
# Builds and runs every test suite. Unit tests run under AddressSanitizer and UBSan in build-asan/;
# everything else (window, end-to-end, integration, UI modules) on the normal build in build/.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${JOBS:-$(nproc)}
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0:strict_string_checks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/ccache}
export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-5G}
# Relative paths in the cache key, so another checkout of the tree reuses the same entries.
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD}
# Line tables name the build folder; without this each checkout would miss the other's entries.
export CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}
# Every object is built with a precompiled header; ccache caches such objects only with these.
export CCACHE_SLOPPINESS=${CCACHE_SLOPPINESS:-pch_defines,time_macros,include_file_mtime,include_file_ctime}

status=0
# Each ctest run's lines, kept for the list of the slowest tests at the end.
times=$(mktemp)
trap 'rm -f "$times"' EXIT
run_ctest() {
  local code=0
  ctest "$@" 2>&1 | tee -a "$times" || code=1
  return $code
}

echo "== unit tests (ASan + UBSan)"
# whisper.cpp is built with the same flags in both trees: the sanitizer tree links the normal tree's.
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHALVO_UNIT_TESTS_IN_ALL=OFF >/dev/null
cmake --build build -j "$jobs" --target whisper
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DHALVO_SANITIZE=ON -DHALVO_WHISPER_LIBRARIES_FROM="$PWD/build" >/dev/null
cmake --build build-asan -j "$jobs" --target unit_tests
run_ctest --test-dir build-asan -L unit -j "$jobs" --output-on-failure || status=1

echo "== application and other suites"
cmake --build build -j "$jobs"
if ctest --test-dir build -N -LE unit | grep -q "Total Tests: [1-9]"; then
  run_ctest --test-dir build -LE unit -j "$jobs" --output-on-failure || status=1
fi

if compgen -G "tests/ui/*.test.mjs" >/dev/null; then
  echo "== UI modules (node --test)"
  start=$SECONDS
  node --test tests/ui/ || status=1
  echo "Test  #0: ui_modules_node_test .... Done $((SECONDS - start)).00 sec" >>"$times"
fi

echo "== the ten slowest tests"
grep -E 'Test +#[0-9]+: ' "$times" | sed -E 's/.*Test +#[0-9]+: ([^ ]+) .* ([0-9.]+) sec.*/\2 \1/' | sort -rn | head -10 \
  | awk '{ printf "%8.1f s  %s\n", $1, $2 }'

if ((status)); then echo "make test: FAILED"; else echo "make test: all suites passed"; fi
exit $status
