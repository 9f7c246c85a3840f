#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, ASan + UBSan) in build-fuzz and runs
# each one on its seeds and on fresh inputs; fails on any finding.
#   scripts/fuzz.sh [SECONDS] [TARGET ...]
# SECONDS per target (default 20); TARGETs are names such as parse_url
# (default: every tests/fuzz/*_fuzz.cpp). FUZZ_JOBS targets run at once
# (default: half the cores, at least 2). Inputs found to add coverage go to
# build-fuzz/corpus/NAME, findings to build-fuzz/findings/NAME-*, logs to
# build-fuzz/logs/NAME.log.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
if ! command -v clang++ >/dev/null; then
  echo "fuzz: clang++ not found (scripts/setup.sh installs it)" >&2
  exit 1
fi

seconds=${1:-20}
shift $(($# > 0 ? 1 : 0))
targets=("$@")
if ((${#targets[@]} == 0)); then
  for source in tests/fuzz/*_fuzz.cpp; do
    name=$(basename "$source" .cpp)
    targets+=("${name%_fuzz}")
  done
fi
cores=$(nproc)
jobs=${FUZZ_JOBS:-$((cores / 2 > 2 ? cores / 2 : 2))}

bash scripts/build.sh build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DTAVRO_FUZZ=ON -DTAVRO_TESTS=OFF --target fuzz_targets

out=build-fuzz
mkdir -p "$out/corpus" "$out/findings" "$out/logs"
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1

# One target: its own corpus first (new inputs are written there), then the
# checked-in seeds, which stay untouched.
run_target() {
  local name=$1 options=()
  mkdir -p "$out/corpus/$name"
  [[ -f tests/fuzz/$name.dict ]] && options+=("-dict=tests/fuzz/$name.dict")
  local seeds=()
  [[ -d tests/fuzz/seeds/$name ]] && seeds+=("tests/fuzz/seeds/$name")
  "$out/tests/fuzz/${name}_fuzz" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$out/findings/$name-" "${options[@]}" \
    "$out/corpus/$name" "${seeds[@]}" >"$out/logs/$name.log" 2>&1
}

declare -A running=()
passed=0 failed=0
# Waits for one run and reports it.
collect_one() {
  local pid status=0
  wait -n -p pid "${!running[@]}" || status=$?
  local name=${running[$pid]}
  unset "running[$pid]"
  local runs
  runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$out/logs/$name.log" | grep -o '[0-9]*$' || echo "?")
  if ((status == 0)); then
    echo "fuzz: $name ran clean for ${seconds} s ($runs inputs)"
    passed=$((passed + 1))
  else
    echo "fuzz: $name FAILED (exit $status); log $out/logs/$name.log:" >&2
    grep -A 40 -m 1 -E '^==[0-9]+==|ERROR: libFuzzer|runtime error' "$out/logs/$name.log" >&2 || tail -n 40 "$out/logs/$name.log" >&2
    failed=$((failed + 1))
  fi
}

for name in "${targets[@]}"; do
  while ((${#running[@]} >= jobs)); do collect_one; done
  run_target "$name" &
  running[$!]=$name
done
while ((${#running[@]} > 0)); do collect_one; done

echo "fuzz: $passed passed, $failed failed"
((failed == 0))
