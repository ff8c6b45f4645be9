#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for SECONDS (default
# 600), in parallel, on its corpus in fuzz/corpus/<target> (seed an empty one
# with scripts/fuzz_seed.sh). Each target runs in fork mode and keeps going
# after a crash, timeout or out-of-memory, so one run reports all of them; the
# faulting inputs land in build-fuzz/crashes/<target>. At the end the old
# corpus and the new inputs are merged into a minimal corpus that replaces the
# old one. Logs: build-fuzz/<target>.log and <target>.merge.log.
# Usage: [FUZZ_JOBS=N] scripts/fuzz.sh [SECONDS] [TARGET...]
# (FUZZ_JOBS: fuzzing processes per target, default 1)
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
# At most 1M pixels reach a decoder (fuzz/fuzz_support.h), about 4 MB of
# bitmap; a single block far past that is a decoder trusting a size it has
# not checked.
limits=(-rss_limit_mb=2048 -malloc_limit_mb=256 -timeout=10)
for t in "${targets[@]}"; do
  mkdir -p "fuzz/corpus/$t" "build-fuzz/crashes/$t" "build-fuzz/new/$t"
  (
    fuzzer=build-fuzz/fuzz/fuzz_$t
    "$fuzzer" -fork="${FUZZ_JOBS:-1}" -ignore_crashes=1 -ignore_timeouts=1 -ignore_ooms=1 "${limits[@]}" \
      -max_total_time="$seconds" -artifact_prefix="build-fuzz/crashes/$t/" \
      "build-fuzz/new/$t" "fuzz/corpus/$t" >"build-fuzz/$t.log" 2>&1 || true
    merged=build-fuzz/merged/$t
    rm -rf "$merged" && mkdir -p "$merged"
    if "$fuzzer" -merge=1 "${limits[@]}" "$merged" "fuzz/corpus/$t" "build-fuzz/new/$t" \
      >"build-fuzz/$t.merge.log" 2>&1; then
      rm -rf "fuzz/corpus/$t" && mv "$merged" "fuzz/corpus/$t" && rm -rf "build-fuzz/new/$t"
    fi
    echo "$t: $(ls "build-fuzz/crashes/$t" | wc -l) fault files," \
      "$(grep -o '^#[0-9]*: cov: [0-9]*' "build-fuzz/$t.log" | tail -1)," \
      "corpus $(ls "fuzz/corpus/$t" | wc -l) files"
  ) &
done
wait
