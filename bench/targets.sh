#!/usr/bin/env bash
# Runs bench/png_to_jpg.sh, bench/watermark.sh and bench/small_jobs.sh with
# the same BASELINE, CPU_SETS and BENCH_RUNS, keeps their full reports in
# build-bench/targets.log, and prints one table of the targets: a line per
# target and CPU set with the figure, the baseline's figure, the target and
# whether it is met, and whether qorimgman wrote the baseline's bytes.
# A full run takes about 35 minutes on a 15-CPU machine, half of it the
# small jobs' batches (vips' batch on one CPU takes a minute a run);
# BENCH_RUNS=1 times every row once, without warm-ups, in 5 to 7 minutes:
# enough to see that everything runs and writes the same bytes, not to judge
# a target.
#
#   BASELINE=main bench/targets.sh
#   BASELINE=main BENCH_RUNS=1 CPU_SETS="9 9,10 9-14" bench/targets.sh
set -euo pipefail
cd "$(dirname "$0")/.."
mkdir -p build-bench
log=$PWD/build-bench/targets.log
export BENCH_TARGETS=$PWD/build-bench/targets.jsonl
: >"$log"
: >"$BENCH_TARGETS"
failed=()
for script in png_to_jpg watermark small_jobs; do
  echo "running bench/$script.sh; its report goes to $log" >&2
  bash "bench/$script.sh" >>"$log" || failed+=("bench/$script.sh")
done

python3 - "$BENCH_TARGETS" "$log" <<'PY'
import json
import sys

targets = [json.loads(line) for line in open(sys.argv[1])]
notes = [line.strip() for line in open(sys.argv[2]) if line.startswith("baseline: ")]
print(notes[0] if notes else "baseline: none")
heads = {"what": "target", "cpus": "CPUs", "figure": "figure", "baseline": "baseline", "aim": "aim",
         "verdict": "verdict"}
width = {k: max(len(t[k]) for t in targets + [heads]) for k in heads}
for t in [heads] + targets:
    print("  ".join(f"{t[k]:<{width[k]}}" for k in heads).rstrip())
PY
if [ ${#failed[@]} -gt 0 ]; then
  echo "failed: ${failed[*]} (see $log); their targets are missing above" >&2
  exit 1
fi
