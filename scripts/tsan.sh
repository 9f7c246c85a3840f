#!/usr/bin/env bash
# ThreadSanitizer run of the concurrency tests: channels and tasks, the bus,
# the HTTP client, the downloads, the GPU loader, the disk cache, the tracker
# and the device stand-in. A selection that matches no test fails.
#   scripts/tsan.sh              installs what is missing, then builds and runs
#   scripts/tsan.sh --no-setup   builds and runs only (the test command has set up)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
[[ ${1:-} == --no-setup ]] || bash scripts/setup.sh
bash scripts/build.sh build-tsan -DTAVRO_TSAN=ON -DTAVRO_E2E=OFF -DTAVRO_TEST_HOOKS=ON
(cd build-tsan && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$root/tests/tsan.supp" \
  ctest --output-on-failure --no-tests=error -j "$(nproc)" \
  -R "BoundedChannel|TaskHandle|TaskTag|WorkerPool|EventBus|Download|Manager|GpuLoader|AllocationLog|NoRuntime|^Sim\.|DiskCache|HttpClient")
