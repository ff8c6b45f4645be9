#!/usr/bin/env bash
# Times a batch of small jobs: 1000 WATERMARKs of a 640 x 480 photo JPEG
# (quality 90) with the 500 x 500 RGBA logo, Q=85, through `xargs -P`, one
# job per CPU at a time, beside the same batch through libvips' composite2
# and ImageMagick's composite. A batch pays each job's start-up and its
# whole CPU time, so it shows what a job costs beyond its codecs. Prints
# the median batch time, its ratio to vips, jobs a second, and the target.
#
#   bench/small_jobs.sh                      every CPU
#   CPUS=4-9 BASELINE=main bench/small_jobs.sh   on CPUs 4-9, beside main
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib.sh
bench_init make_bench_jpeg make_bench_raw

in=$BENCH_WORK/in
out=$BENCH_WORK/out
mkdir -p "$in" "$out"
"$BENCH_BUILD/bench/make_bench_raw" 500 500 "$in/logo.rgba"
/usr/bin/convert -size 500x500 -depth 8 "rgba:$in/logo.rgba" "PNG32:$in/logo.png"
"$BENCH_BUILD/bench/make_bench_jpeg" 640 480 90 "$in/vga.jpg"

cpus=${CPUS:-0-$(($(nproc) - 1))}
jobs=$(taskset -c "$cpus" nproc)
jobs_per_batch=1000
echo "$jobs_per_batch jobs, $jobs at a time on CPUs $cpus" >&2
# The batch runs through a shell of its own; each row writes its own files.
batch() {
  echo "taskset -c $cpus bash -c 'seq $jobs_per_batch | xargs -P $jobs -I{} $1'"
}
rows=(qorimgman "$(batch "$QIM WATERMARK O=$in/vga.jpg W=$in/logo.png D=$out/q{}.jpg Q=85")")
[ -n "$BASE_QIM" ] &&
  rows+=(baseline "$(batch "$BASE_QIM WATERMARK O=$in/vga.jpg W=$in/logo.png D=$out/b{}.jpg Q=85")")
rows+=(vips_composite2 "$(batch "vips composite2 $in/vga.jpg $in/logo.png $out/v{}.jpg[Q=85] over --x 70 --y -10")"
  imagemagick "$(batch "/usr/bin/composite -gravity center -quality 85 $in/logo.png $in/vga.jpg $out/m{}.jpg")")
bench_case all batch "$jobs_per_batch WATERMARKs of 640 x 480 through xargs -P $jobs" "$in/vga.jpg" 5 1 "${rows[@]}"
[ -n "$BASE_QIM" ] && bench_same_output all batch qorimgman "$out/q1.jpg" "$out/b1.jpg"

python3 - "$BENCH_WORK" "$jobs_per_batch" <<'PY'
import sys
sys.path.insert(0, "bench")
from bench_report import Case, at_most, baseline_note, print_table, ratio, target

work, n = sys.argv[1], int(sys.argv[2])
baseline_note(work)
c = Case(work, "all", "batch")
print_table(c, "vips_composite2", "vips")
for name in c.rows:
    m = c.median(name)
    if m:
        print(f"  {name.replace('_', ' ')}: {n / m:.0f} jobs a second")
r = ratio(c.median("qorimgman"), c.median("vips_composite2"))
target("batch time <= 0.1 x vips' (10 x its jobs a second): " + (f"{r:.3f} x vips" if r else "no figure"),
       at_most(r, 0.1))
PY
