#!/usr/bin/env bash
# The fuzz lane (npm run fuzz): the libFuzzer harnesses of test/fuzz built
# with clang, AddressSanitizer and UndefinedBehaviorSanitizer, then each run
# for QHB_FUZZ_SECONDS (60 by default) from its corpus in
# test/fuzz/corpus/<harness>. Inputs a run saved before, in
# test/fuzz/findings/<harness>/, are replayed first. A finding fails the run;
# its input is saved there (and printed in base64 for a CI log), for the next
# run to replay and for a regression case in the native tests.
# QHB_FUZZ_ONLY names one harness.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${QHB_FUZZ_SECONDS:-60}
build=build/fuzz
clang=${QHB_CLANG:-clang-14}
clangxx=${QHB_CLANGXX:-clang++-14}
cmake -S . -B "$build" -DCMAKE_C_COMPILER="$clang" -DCMAKE_CXX_COMPILER="$clangxx" -DQHB_FUZZ=ON \
  -DQHB_BUILD_TESTS=OFF -DQHB_BUILD_EXAMPLES=OFF -DQHB_BUILD_BENCH=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
jobs=$(nproc)
[ "$jobs" -gt 4 ] && jobs=4
cmake --build "$build" --target qhb_fuzzers -j "$jobs"

export ASAN_OPTIONS="abort_on_error=1:detect_leaks=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
failed=()
for corpus in test/fuzz/corpus/*/; do
  name=$(basename "$corpus")
  [ -n "${QHB_FUZZ_ONLY:-}" ] && [ "$name" != "$QHB_FUZZ_ONLY" ] && continue
  fuzzer="$build/Release/qhb_fuzz_$name"
  findings="test/fuzz/findings/$name"
  work="$build/corpus/$name"
  mkdir -p "$findings" "$work"
  echo "== fuzz $name: ${seconds} s"
  saved=("$findings"/*)
  if [ -e "${saved[0]}" ] && ! "$fuzzer" -runs=0 "${saved[@]}" >"$build/$name.replay.log" 2>&1; then
    tail -n 30 "$build/$name.replay.log"
    echo "== fuzz $name: an input saved in $findings still fails"
    failed+=("$name")
    continue
  fi
  # New inputs go to the work folder; the checkout's corpus is only read.
  if "$fuzzer" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$findings/" "$work" "$corpus" >"$build/$name.log" 2>&1; then
    grep -E '^#[0-9]+[[:space:]]+DONE|^stat::(number_executed_units|average_exec_per_sec)' "$build/$name.log" || true
  else
    tail -n 40 "$build/$name.log"
    for input in "$findings"/*; do
      [ -f "$input" ] || continue
      echo "== fuzz $name: finding saved as $input; base64:"
      base64 -w 0 "$input"
      echo
    done
    failed+=("$name")
  fi
  # Nothing saved: no empty folder left behind.
  rmdir "$findings" 2>/dev/null || true
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "== fuzz: findings in ${failed[*]}"
  exit 1
fi
echo "== fuzz: no findings"
