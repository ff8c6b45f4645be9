#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for SECONDS (default
# 600), in parallel, on its corpus in fuzz/corpus/<target>; new inputs are
# merged back into the corpus. Crashes land in build-fuzz/crashes/<target>.
# Usage: scripts/fuzz.sh [SECONDS] [TARGET...]
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh clang libclang-rt-14-dev
seconds=${1:-600}
shift || true
CC=clang CXX=clang++ cmake -S . -B build-fuzz -DQORIMGMAN_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build-fuzz -j "$(nproc)" >/dev/null
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for f in build-fuzz/fuzz/fuzz_*; do targets+=("$(basename "$f" | sed 's/^fuzz_//')"); done
fi
for t in "${targets[@]}"; do
  mkdir -p "fuzz/corpus/$t" "build-fuzz/crashes/$t" "build-fuzz/new/$t"
  (
    build-fuzz/fuzz/fuzz_"$t" -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=10 \
      -artifact_prefix="build-fuzz/crashes/$t/" -print_final_stats=1 \
      "build-fuzz/new/$t" "fuzz/corpus/$t" >"build-fuzz/$t.log" 2>&1 || true
    build-fuzz/fuzz/fuzz_"$t" -merge=1 "fuzz/corpus/$t" "build-fuzz/new/$t" >>"build-fuzz/$t.log" 2>&1 || true
    echo "$t: $(grep -c . <(ls "build-fuzz/crashes/$t")) crash files, corpus $(ls "fuzz/corpus/$t" | wc -l)"
  ) &
done
wait
