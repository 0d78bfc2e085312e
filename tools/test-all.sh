#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test suite, then prints one
# line per suite with its time and a closing pass/fail count.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
JOBS=${JOBS:-$(nproc)}
export CTEST_OUTPUT_ON_FAILURE=1

names=(); results=(); times=()
suite() {
  local name=$1; shift
  echo
  echo "=== suite: $name"
  local t0=$SECONDS
  if "$@"; then results+=(pass); else results+=(FAIL); fi
  names+=("$name"); times+=($((SECONDS - t0)))
}
stop_if_failed() {
  if [ "${results[-1]}" = FAIL ]; then summary; exit 1; fi
}
summary() {
  echo
  echo "=== summary"
  local p=0 f=0 i
  for i in "${!names[@]}"; do
    printf '  %-28s %-5s %5ss\n' "${names[$i]}" "${results[$i]}" "${times[$i]}"
    if [ "${results[$i]}" = pass ]; then p=$((p + 1)); else f=$((f + 1)); fi
  done
  echo "suites: $p passed, $f failed"
}

suite "install dependencies" bash tools/install-deps.sh; stop_if_failed
suite "build pages" bash tools/build-web.sh; stop_if_failed
suite "build extension" bash tools/build-extension.sh; stop_if_failed
suite "build (release)" bash -c "cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARN_BUILD_TESTS=ON -DTARN_BUILD_BENCHMARKS=ON >/dev/null && cmake --build build -j $JOBS"
stop_if_failed
suite "build (sanitizers)" bash -c "cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTARN_SANITIZE=ON -DTARN_BUILD_GTK=OFF -DTARN_BUILD_BENCHMARKS=OFF >/dev/null && cmake --build build-asan -j $JOBS"
stop_if_failed

suite "C++ tests" ctest --test-dir build -j "$JOBS" -LE gui --timeout 600
suite "C++ tests (ASan+UBSan)" env ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan -j "$JOBS" -LE gui --timeout 900
suite "real AI clients" bash clients/run.sh build
if [ -f web/package.json ]; then
  suite "web unit tests" bash -c "cd web && npm run --silent test:unit"
fi
if [ -x tools/test-gui.sh ]; then
  suite "desktop tests (Xvfb)" bash tools/test-gui.sh
fi
if [ -f web/package.json ] && grep -q '"test:e2e"' web/package.json; then
  suite "browser tests" bash -c "cd web && npm run --silent test:e2e"
fi

summary
for r in "${results[@]}"; do [ "$r" = pass ] || exit 1; done
exit 0
