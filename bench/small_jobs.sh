#!/usr/bin/env bash
# Times a batch of small jobs: 1000 WATERMARKs of a 640 x 480 photo JPEG
# (quality 90) with the 500 x 500 RGBA logo, Q=85, through `xargs -P`, one
# job per CPU at a time, beside the same batch through libvips' composite2
# and ImageMagick's composite; pinned to every CPU set in turn (CPUs 0, 0-1
# and 0-5; CPU_SETS="0 0,1" picks others). A batch pays each job's start-up
# and its whole CPU time, so it shows what a job costs beyond its codecs.
# Prints the median batch time, its ratio to vips, jobs a second, whether
# every one of qorimgman's files is the baseline's, and the target.
#
#   bench/small_jobs.sh                    today's tree only
#   BASELINE=main bench/small_jobs.sh      also a build of revision main
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib.sh
bench_init make_bench_jpeg make_bench_raw

in=$BENCH_WORK/in
mkdir -p "$in"
"$BENCH_BUILD/bench/make_bench_raw" 500 500 "$in/logo.rgba"
/usr/bin/convert -size 500x500 -depth 8 "rgba:$in/logo.rgba" "PNG32:$in/logo.png"
"$BENCH_BUILD/bench/make_bench_jpeg" 640 480 90 "$in/vga.jpg"

jobs_per_batch=1000
# batch COMMAND: the batch through a shell of its own, $jobs at a time; it
# runs pinned with hyperfine, and each row writes its own folder of files.
batch() {
  echo "bash -c 'seq $jobs_per_batch | xargs -P $jobs -I{} $1'"
}
for cpus in "${BENCH_CPU_SETS[@]}"; do
  jobs=$(bench_set_size "$cpus")
  out=$BENCH_WORK/results/$cpus/batch
  mkdir -p "$out"/{q,b,v,m}
  rows=(qorimgman "$(batch "$QIM WATERMARK O=$in/vga.jpg W=$in/logo.png D=$out/q/{}.jpg Q=85")")
  [ -n "$BASE_QIM" ] &&
    rows+=(baseline "$(batch "$BASE_QIM WATERMARK O=$in/vga.jpg W=$in/logo.png D=$out/b/{}.jpg Q=85")")
  rows+=(vips_composite2 "$(batch "vips composite2 $in/vga.jpg $in/logo.png $out/v/{}.jpg[Q=85] over --x 70 --y -10")"
    imagemagick "$(batch "/usr/bin/composite -gravity center -quality 85 $in/logo.png $in/vga.jpg $out/m/{}.jpg")")
  # No warm-up: a batch warms the caches within its first few jobs, and
  # vips' batch on one CPU takes about a minute.
  bench_case "$cpus" batch "$jobs_per_batch WATERMARKs of 640 x 480 through xargs -P $jobs" "$in/vga.jpg" 5 0 "${rows[@]}"
  bench_same_output "$cpus" batch qorimgman "$out/q" ${BASE_QIM:+"$out/b"}
done

python3 - "$BENCH_WORK" "$jobs_per_batch" <<'PY'
import sys
sys.path.insert(0, "bench")
from bench_report import baseline_note, faster_than, load_cases, none_slower, outputs_checked, print_table

work, n = sys.argv[1], int(sys.argv[2])
baseline_note(work)
cases = load_cases(work, ["batch"])
for c in cases.values():
    print_table(c, "vips_composite2", "vips")
    for name in c.rows:
        m = c.median(name)
        if m:
            print(f"  {name.replace('_', ' ')}: {n / m:.0f} jobs a second")

print("\nSmall-job targets (to check by eye; nothing fails on them):")
# Jobs a second over vips' is vips' batch time over qorimgman's.
faster_than("1000 WATERMARKs of 640 x 480: jobs a second over vips'", cases, "batch", "qorimgman",
            "vips_composite2", {1: 10, 2: 10, 6: 10}, jobs=n)
none_slower("Small jobs: qorimgman's batch no slower than the baseline's", cases)
outputs_checked("Small jobs", cases)
PY
