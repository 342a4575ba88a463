#!/usr/bin/env bash
# A sanitizer lane: the add-on, the test kit and the native tests built with
# one sanitizer, then the whole suite.
#   address  AddressSanitizer with UndefinedBehaviorSanitizer (npm run test:asan)
#   thread   ThreadSanitizer (npm run test:tsan); the reports that lie wholly
#            inside node, V8 and libuv are suppressed by scripts/tsan.supp,
#            which says why for each entry. A report that names our code
#            fails the lane.
# Node itself is not instrumented, so the runtime is preloaded into it; the
# native tests are instrumented executables and need no preload.
set -euo pipefail
cd "$(dirname "$0")/.."

sanitizer=${1:-}
case "$sanitizer" in
  address)
    build=build/asan
    cmake_option=-DQHB_SANITIZE=ON
    runtime=libasan.so
    lane_env=()
    ;;
  thread)
    build=build/tsan
    cmake_option=-DQHB_TSAN=ON
    runtime=libtsan.so
    lane_env=(QHB_TSAN=1)
    ;;
  *)
    echo "usage: $0 address|thread" >&2
    exit 2
    ;;
esac

cmake -S . -B "$build" "$cmake_option" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$(nproc)"
runtime_path=$(gcc -print-file-name="$runtime")

if [ "$sanitizer" = address ]; then
  # Node and V8 keep some allocations to the end of the process on purpose.
  # Leaks are told apart by where they were allocated: allocation stacks are
  # kept three frames deep, and a leak whose top frames lie in the node binary
  # is node's. Anything allocated by our own code has our frames on top.
  node_binary=$(readlink -f "$(command -v node)")
  printf 'leak:%s\n' "$node_binary" > "$build/lsan.supp"
  export ASAN_OPTIONS="abort_on_error=1:detect_leaks=1:malloc_context_size=3"
  export LSAN_OPTIONS="suppressions=$PWD/$build/lsan.supp:print_suppressions=0"
  export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
else
  export TSAN_OPTIONS="suppressions=$PWD/scripts/tsan.supp:halt_on_error=0:exitcode=66:second_deadlock_stack=1:report_signal_unsafe=0:history_size=4"
fi

ctest --test-dir "$build" --output-on-failure -j 4

env "${lane_env[@]}" QHB_SANITIZED=1 QHB_BUILD_DIR="$build" LD_PRELOAD="$runtime_path" QHB_SKIP_CTEST=1 \
  node scripts/test.js
