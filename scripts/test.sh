#!/usr/bin/env bash
# The test command: installs what is missing, builds, runs every test, then
# runs the unit and end-to-end tests again under AddressSanitizer +
# UndefinedBehaviorSanitizer, the concurrency tests under ThreadSanitizer, and
# each fuzz target briefly. Exits non-zero on any failure.
# Its builds have the test hooks and live in build-test/, build-asan/,
# build-tsan/ and build-fuzz/; build/ holds the plain library that README's
# example loads, built first and checked at the end to be free of them.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/setup.sh

# The end-to-end counts and every skip with its reason: ctest shows a passing
# suite's output only as "Passed".
suite_counts() {
  python3 tests/e2e/skip_report.py "$1" "$2" || [[ $? == 77 ]]
}
e2e_counts() { suite_counts "$1/e2e-report.xml" e2e; }

# The library at build/ (README's example loads it) is never a test build: the
# demo's build, first, so that a failing test leaves no test build there either.
# Nothing is compiled when nothing changed.
bash scripts/build.sh build -DCMAKE_BUILD_TYPE=Release -DTAVRO_TESTS=OFF -DTAVRO_TEST_HOOKS=OFF \
  --target tavro --target cudart_sim

bash scripts/build.sh build-test -DCMAKE_BUILD_TYPE=Release -DTAVRO_TESTS=ON -DTAVRO_E2E=ON -DTAVRO_TEST_HOOKS=ON
(cd build-test && ctest --output-on-failure -j "$(nproc)")
e2e_counts build-test
# The same for the install tests (pip and the wheel, tests/install).
suite_counts build-test/install-report.xml install

bash scripts/build.sh build-asan -DCMAKE_BUILD_TYPE=Debug -DTAVRO_SANITIZE=ON -DTAVRO_E2E=ON -DTAVRO_TEST_HOOKS=ON
(cd build-asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --output-on-failure -j "$(nproc)")
e2e_counts build-asan

bash scripts/tsan.sh --no-setup

# The sanitized ctest above runs the end-to-end suite too (tests/e2e/sanitized.cmake).
# Each libFuzzer target for a few seconds (scripts/fuzz.sh SECONDS for longer).
bash scripts/fuzz.sh 20

# After every build: the library at build/ must not hold the test hooks.
hooks=$(grep -c TAVRO_TEST_FAULT build/lib/libtavro.so) || [[ $? == 1 ]]
if ((hooks > 0)); then
  echo "test: build/lib/libtavro.so was built with the test hooks (it holds TAVRO_TEST_FAULT)" >&2
  exit 1
fi
echo "test: build/lib/libtavro.so holds no test hooks"
