#!/usr/bin/env bash
# The benchmark command: installs what is missing, builds the library and the device
# stand-in in build-bench/, then runs bench/bench.py with the given options
# (bench/bench.sh --help lists them; bench/README.md explains the figures).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/setup.sh
build=${TAVRO_BUILD_DIR:-$root/build-bench}
bash scripts/build.sh "$build" --target tavro --target cudart_sim -DTAVRO_TESTS=OFF -DTAVRO_TEST_HOOKS=OFF >/dev/null
exec python3 bench/bench.py --build "$build" "$@"
