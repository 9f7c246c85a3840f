#!/usr/bin/env bash
# ThreadSanitizer run of the concurrency tests: channels and tasks, the bus,
# the HTTP client, the downloads, the GPU loader, the disk cache and the tracker.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/setup.sh
bash scripts/build.sh build-tsan -DTAVRO_TSAN=ON -DTAVRO_E2E=OFF
(cd build-tsan && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
  ctest --output-on-failure -j "$(nproc)" \
  -R "BoundedChannel|TaskHandle|WorkerPool|EventBus|Download|Manager|GpuLoader|Tracker|CudartSim|DiskCache|HttpClient")
