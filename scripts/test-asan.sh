#!/usr/bin/env bash
# The sanitizer lane: the add-on, the test kit and the native tests built with
# AddressSanitizer and UndefinedBehaviorSanitizer, then the whole suite.
# Node itself is not sanitized, so the ASan runtime is preloaded into it.
set -euo pipefail
cd "$(dirname "$0")/.."

build=build/asan
cmake -S . -B "$build" -DQHB_SANITIZE=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$(nproc)"

asan_runtime=$(gcc -print-file-name=libasan.so)
# Node and V8 keep some allocations to the end of the process on purpose.
# Leaks are told apart by where they were allocated: allocation stacks are
# kept three frames deep, and a leak whose top frames lie in the node binary
# is node's. Anything allocated by our own code has our frames on top.
node_binary=$(readlink -f "$(command -v node)")
printf 'leak:%s\n' "$node_binary" > "$build/lsan.supp"
export ASAN_OPTIONS="abort_on_error=1:detect_leaks=1:malloc_context_size=3"
export LSAN_OPTIONS="suppressions=$PWD/$build/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"

# The native tests are sanitized executables: they need no preload.
ctest --test-dir "$build" --output-on-failure -j 4

QHB_SANITIZED=1 QHB_BUILD_DIR="$build" LD_PRELOAD="$asan_runtime" QHB_SKIP_CTEST=1 node scripts/test.js
