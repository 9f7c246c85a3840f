#!/usr/bin/env bash
# The test command: installs what is missing, builds, runs every test, then
# runs the unit and end-to-end tests again under AddressSanitizer +
# UndefinedBehaviorSanitizer, the concurrency tests under ThreadSanitizer, and
# each fuzz target briefly. Exits non-zero on any failure.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/setup.sh

# The end-to-end counts and every skip with its reason: ctest shows a passing
# suite's output only as "Passed".
e2e_counts() {
  python3 tests/e2e/skip_report.py "$1/e2e-report.xml" || [[ $? == 77 ]]
}

bash scripts/build.sh build -DCMAKE_BUILD_TYPE=Release -DTAVRO_TESTS=ON -DTAVRO_E2E=ON -DTAVRO_TEST_HOOKS=ON
(cd build && ctest --output-on-failure -j "$(nproc)")
e2e_counts build

bash scripts/build.sh build-asan -DCMAKE_BUILD_TYPE=Debug -DTAVRO_SANITIZE=ON -DTAVRO_E2E=ON -DTAVRO_TEST_HOOKS=ON
(cd build-asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --output-on-failure -j "$(nproc)")
e2e_counts build-asan

bash scripts/tsan.sh --no-setup

# The sanitized ctest above runs the end-to-end suite too (tests/e2e/sanitized.cmake).
# Each libFuzzer target for a few seconds (scripts/fuzz.sh SECONDS for longer).
bash scripts/fuzz.sh 20
