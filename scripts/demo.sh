#!/usr/bin/env bash
# The demo command: installs what is missing, builds, and streams a generated
# model from a local hub into the device stand-in (see scripts/demo.py).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/setup.sh
bash scripts/build.sh build -DCMAKE_BUILD_TYPE=Release -DTAVRO_TESTS=OFF -DTAVRO_TEST_HOOKS=OFF \
  --target tavro --target cudart_sim
LD_LIBRARY_PATH="$root/build/sim" TAVRO_BUILD_DIR="$root/build" python3 scripts/demo.py
