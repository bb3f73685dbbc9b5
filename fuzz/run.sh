#!/usr/bin/env bash
# Builds the fuzz targets with clang 16 (ASan, UBSan, libFuzzer) into build/fuzz and runs
# each for SECONDS, several at a time; fails when any target finds a fault.
#   fuzz/run.sh SECONDS [TARGET...]      (targets: the names in fuzz/CMakeLists.txt)
# LUMRIK_FUZZ_JOBS: targets run at once (default: the number of cores).
# LUMRIK_FUZZ_WORKERS: libFuzzer processes per target (-fork; default 1, a plain run).
# LUMRIK_FUZZ_FLAGS: more libFuzzer flags for every target, e.g. "-entropic=0" for the
#   long runs, where the entropic schedule's bookkeeping costs a third of the speed.
# ASAN_OPTIONS=malloc_context_size=0 spares the long runs recording a stack for every
#   allocation (an eighth of the archive target's time); run a faulting input again
#   without it to see where the memory came from.
# A forked run stops early, counting what its finished jobs ran, on SIGUSR1 to the parent;
#   it ignores SIGINT while a job runs.
# A target <name> reads its seeds from fuzz/corpus/<name>/ and extra libFuzzer flags from
# fuzz/options/<name>; what it finds goes to build/fuzz/corpus/<name>/, faulting inputs to
# build/fuzz/artifacts/<name>/.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/.." && pwd)"
seconds="${1:?usage: fuzz/run.sh SECONDS [TARGET...]}"
shift
build="$root/build/fuzz"

"$root/scripts/setup-fuzz.sh"
# Stack traces with names when a symbolizer is installed (clang-16 brings none of its own).
for s in llvm-symbolizer-16 llvm-symbolizer llvm-symbolizer-14; do
  if command -v "$s" >/dev/null; then
    export ASAN_SYMBOLIZER_PATH="${ASAN_SYMBOLIZER_PATH:-$(command -v "$s")}"
    break
  fi
done
if [ ! -f "$build/build.ninja" ]; then
  CC=clang-16 CXX=clang++-16 cmake -S "$here" -B "$build" -G Ninja >/dev/null
fi
cmake --build "$build" -j"$(nproc)"

targets=("$@")
if [ "${#targets[@]}" -eq 0 ]; then
  for bin in "$build"/bin/*_fuzz; do
    name="$(basename "$bin")"
    targets+=("${name%_fuzz}")
  done
fi

jobs="${LUMRIK_FUZZ_JOBS:-$(nproc)}"
logs="$build/logs"
mkdir -p "$logs"

run_one() {
  local name="$1" bin="$build/bin/$1_fuzz"
  local corpus="$build/corpus/$name" artifacts="$build/artifacts/$name/"
  mkdir -p "$corpus" "$artifacts" "$here/corpus/$name"
  local extra=()
  if [ -f "$here/options/$name" ]; then read -r -a extra <"$here/options/$name"; fi
  local more=()
  read -r -a more <<<"${LUMRIK_FUZZ_FLAGS:-}"
  if [ "${LUMRIK_FUZZ_WORKERS:-1}" -gt 1 ]; then more+=("-fork=$LUMRIK_FUZZ_WORKERS"); fi
  # Dictionary paths in the options are relative to fuzz/.
  local rc=0
  (cd "$here" && "$bin" -max_total_time="$seconds" -timeout=30 -rss_limit_mb=4096 \
    -print_final_stats=1 -artifact_prefix="$artifacts" "${extra[@]}" "${more[@]}" \
    "$corpus" "$here/corpus/$name") >"$logs/$name.log" 2>&1 || rc=$?
  echo "$rc" >"$logs/$name.rc"
}

failed=()
started=()
for name in "${targets[@]}"; do
  if [ ! -x "$build/bin/${name}_fuzz" ]; then
    echo "fuzz: no target $name" >&2
    failed+=("$name")
    continue
  fi
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
  rm -f "$logs/$name.rc"
  run_one "$name" &
  started+=("$name")
done
wait

for name in "${started[@]}"; do
  rc="$(cat "$logs/$name.rc" 2>/dev/null || echo lost)"
  runs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$logs/$name.log" | tail -1)"
  # With -fork the parent's status lines count every worker's executions.
  if [ -z "$runs" ]; then runs="$(sed -n 's/^#\([0-9]*\)[^0-9].*/\1/p' "$logs/$name.log" | tail -1)"; fi
  if [ "$rc" = 0 ]; then
    echo "fuzz: $name: ${runs:-?} executions: ok"
  else
    echo "fuzz: $name: ${runs:-?} executions: FAULT (exit $rc)"
    failed+=("$name")
    grep -E "property failed|ERROR: |SUMMARY: |Test unit written" -A2 "$logs/$name.log" | head -20 >&2 || true
  fi
done

if [ "${#failed[@]}" -gt 0 ]; then
  echo "fuzz: faults in ${failed[*]} (logs in $logs)" >&2
  exit 1
fi
