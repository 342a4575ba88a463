#!/usr/bin/env bash
# The ThreadSanitizer lane: the add-on, the test kit and the native tests
# built with -fsanitize=thread, then the whole suite. Node itself is not
# instrumented, so the TSan runtime is preloaded into it; the reports that lie
# wholly inside node, V8 and libuv are suppressed by scripts/tsan.supp, which
# says why for each entry. A report that names our code fails the lane.
set -euo pipefail
cd "$(dirname "$0")/.."

build=build/tsan
cmake -S . -B "$build" -DQHB_TSAN=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$(nproc)"

tsan_runtime=$(gcc -print-file-name=libtsan.so)
export TSAN_OPTIONS="suppressions=$PWD/scripts/tsan.supp:halt_on_error=0:exitcode=66:second_deadlock_stack=1:report_signal_unsafe=0:history_size=4"

# The native tests are instrumented executables: they need no preload.
ctest --test-dir "$build" --output-on-failure -j 4

QHB_SANITIZED=1 QHB_TSAN=1 QHB_BUILD_DIR="$build" LD_PRELOAD="$tsan_runtime" QHB_SKIP_CTEST=1 node scripts/test.js
