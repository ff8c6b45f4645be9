#!/usr/bin/env bash
# Sets up, then builds and runs the whole test suite twice: optimised with
# g++ (build/) and with clang under AddressSanitizer + UndefinedBehaviorSanitizer,
# halting on the first error (build-clang-asan/). With --all it runs what CI
# runs: each compiler both optimised and sanitized (adding build-asan/ and
# build-clang/), and optimised with g++ without ISA-L (build-no-isal/), the
# build of every machine without libisal. Every build treats a compiler warning
# as an error (QORIMGMAN_WERROR=OFF in the environment turns that off). Runs
# every build even after a failure, names each build that failed, and fails if
# any did; a green run ends with the last build's ctest summary.
# Usage: scripts/test.sh [--all]
set -uo pipefail
cd "$(dirname "$0")/.."
all=0
case "${1:-}" in
  --all) all=1 ;;
  "") ;;
  *) echo "usage: scripts/test.sh [--all]" >&2; exit 2 ;;
esac
bash scripts/setup.sh || exit 1
jobs=$(nproc)
werror=${QORIMGMAN_WERROR:-ON}

export ASAN_OPTIONS=halt_on_error=1:abort_on_error=1:detect_leaks=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1

failed=0

# build_and_test DIR C-COMPILER C++-COMPILER CMAKE-ARGS...
build_and_test() {
  local dir=$1 cc=$2 cxx=$3 result
  shift 3
  echo "== $dir ($cxx $*)"
  # The compilers are chosen only when DIR is first configured.
  if ! CC=$cc CXX=$cxx cmake -S . -B "$dir" -DQORIMGMAN_WERROR="$werror" "$@" >/dev/null ||
     ! cmake --build "$dir" -j "$jobs"; then
    result="build failed"
  elif ! ctest --test-dir "$dir" -j "$jobs" --output-on-failure; then
    result="tests failed"
  else
    result="passed"
  fi
  [ "$result" = passed ] || { echo "== $dir: $result"; failed=1; }
}

optimised=(-DCMAKE_BUILD_TYPE=Release)
sanitized=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DQORIMGMAN_SANITIZE=ON)
build_and_test build gcc g++ "${optimised[@]}"
if [ "$all" = 1 ]; then
  build_and_test build-no-isal gcc g++ "${optimised[@]}" -DQORIMGMAN_ISAL=OFF
  build_and_test build-asan gcc g++ "${sanitized[@]}"
  build_and_test build-clang clang clang++ "${optimised[@]}"
fi
build_and_test build-clang-asan clang clang++ "${sanitized[@]}"

exit "$failed"
