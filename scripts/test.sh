#!/usr/bin/env bash
# Sets up, then builds and runs the whole test suite twice: optimised
# (build/) and with AddressSanitizer + UndefinedBehaviorSanitizer, halting on
# the first error (build-asan/). Ends with ctest's summary of the second run.
set -uo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh || exit 1
jobs=$(nproc)

cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null &&
  cmake --build build -j "$jobs" || exit 1
ctest --test-dir build -j "$jobs" --output-on-failure
optimised=$?

export ASAN_OPTIONS=halt_on_error=1:abort_on_error=1:detect_leaks=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQORIMGMAN_SANITIZE=ON >/dev/null &&
  cmake --build build-asan -j "$jobs" || exit 1
ctest --test-dir build-asan -j "$jobs" --output-on-failure
sanitized=$?

[ "$optimised" -eq 0 ] && [ "$sanitized" -eq 0 ]
