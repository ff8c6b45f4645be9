#!/usr/bin/env bash
# Times two builds of qorimgman side by side, interleaved run by run, on the
# benchmarks' large inputs: WATERMARK of the 4096 x 4096 (16.7 MP) photo
# JPEG with the 500 x 500 logo, and PNG_TO_JPG of four 4096 x 4096 RGBA
# PNGs that differ in their key colour: the benchmark photo (translucent
# corner in a translucent vignette), the logo shape (transparent corner),
# an opaque photo, and the opaque photo with only its bottom-left pixel
# translucent. Every job runs pinned to CPU 0, to CPUs 0-1 and to CPUs 0-5.
# Prints each job's median wall time per build, the new/old ratio of the
# medians and their spread (the wider interquartile range of the two, as a
# share of its median: a ratio nearer 1.00 than that is noise), and fails
# where a run's status or output bytes differ from its job's first run's.
#
#   bench/compare_builds.sh OLD_BUILD NEW_BUILD [RUNS]
#
# OLD_BUILD and NEW_BUILD are build directories holding qorimgman (build
# both Release); RUNS is the number of timed runs of each job, build and CPU
# set (default 15). The inputs are made with the newer build's generators
# (bench/make_bench_raw, bench/make_bench_jpeg, built here where missing)
# and ImageMagick, exactly as bench/png_to_jpg.sh and bench/watermark.sh
# make theirs. CPU_SETS="0 0,1" in the environment picks other CPU sets.
# Running one build against itself shows the machine's noise: every ratio
# should then be about 1.00.
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib.sh

if [ $# -lt 2 ]; then
  sed -n '2,/^set -euo/{/^set -euo/d;s/^# \{0,1\}//;p}' "$0" >&2
  exit 2
fi
old=$(cd "$1" && pwd)/qorimgman
new=$(cd "$2" && pwd)/qorimgman
runs=${3:-15}
read -r -a cpu_sets <<<"${CPU_SETS:-0 0,1 0-5}"
for q in "$old" "$new"; do
  [ -x "$q" ] || { echo "no qorimgman in $(dirname "$q")" >&2; exit 2; }
done

bash scripts/setup.sh imagemagick python3
# shellcheck disable=SC2034 # bench_disk_tmp reads it
BENCH_ROOT=$PWD
gen=$(dirname "$new")/bench
if [ ! -x "$gen/make_bench_raw" ] || [ ! -x "$gen/make_bench_jpeg" ]; then
  cmake --build "$(dirname "$new")" -j 4 --target make_bench_raw make_bench_jpeg >/dev/null
fi

work=$(mktemp -d -p "$(bench_disk_tmp)" qorimgman-compare.XXXXXX)
trap 'rm -rf "$work"' EXIT
trap 'exit 130' INT TERM HUP
in=$work/in
mkdir -p "$in" "$work/out"

echo "generating inputs in $work" >&2
# to_png RAW PNG, with the benchmark PNG's settings.
to_png() {
  /usr/bin/convert -size 4096x4096 -depth 8 "rgba:$1" \
    -define png:compression-level=6 -define png:compression-filter=5 "PNG32:$2"
}
"$gen/make_bench_raw" 4096 4096 "$in/photo.rgba" photo
to_png "$in/photo.rgba" "$in/photo.png"
"$gen/make_bench_raw" 4096 4096 "$in/transparent.rgba"
to_png "$in/transparent.rgba" "$in/transparent.png"
"$gen/make_bench_raw" 4096 4096 "$in/opaque.rgba" opaque
to_png "$in/opaque.rgba" "$in/opaque.png"
# The opaque photo once more with its bottom-left pixel's alpha at 0x80: a
# translucent key colour among no other translucent colours.
cp "$in/opaque.rgba" "$in/translucent.rgba"
printf '\200' | dd of="$in/translucent.rgba" bs=1 seek=$(((4095 * 4096) * 4 + 3)) conv=notrunc status=none
to_png "$in/translucent.rgba" "$in/translucent.png"
rm "$in"/*.rgba
"$gen/make_bench_raw" 500 500 "$in/logo.rgba"
/usr/bin/convert -size 500x500 -depth 8 "rgba:$in/logo.rgba" "PNG32:$in/logo.png"
rm "$in/logo.rgba"
"$gen/make_bench_jpeg" 4096 4096 90 "$in/photo.jpg"

jobs=(watermark png_photo png_transparent png_opaque png_translucent)
# job_args JOB OUT: the command line's arguments after the program.
job_args() {
  case $1 in
    watermark) echo "WATERMARK O=$in/photo.jpg W=$in/logo.png D=$2 Q=85" ;;
    png_*) echo "PNG_TO_JPG O=$in/${1#png_}.png D=$2" ;;
  esac
}

# run BUILD JOB CPUS: one timed run, its seconds appended to the job's
# times, its status and output compared with the first run of either build.
failures=0
run() {
  local build=$1 job=$2 cpus=$3 prog out key status start end
  prog=$([ "$build" = old ] && echo "$old" || echo "$new")
  key=$job.$cpus
  out=$work/out/$build.$key.jpg
  rm -f "$out"
  # Dirty pages of the run before are written out first, so that no run
  # pays for another's flush.
  sync
  start=$EPOCHREALTIME
  status=0
  # shellcheck disable=SC2046
  taskset -c "$cpus" "$prog" $(job_args "$job" "$out") </dev/null >/dev/null 2>&1 || status=$?
  end=$EPOCHREALTIME
  echo "$start $end" | awk '{printf "%.6f\n", $2 - $1}' >>"$work/$build.$key.times"
  if [ ! -e "$work/$key.status" ]; then
    echo "$status" >"$work/$key.status"
    if [ -e "$out" ]; then cp "$out" "$work/$key.first"; else : >"$work/$key.none"; fi
  fi
  local why=
  if [ "$status" != "$(cat "$work/$key.status")" ]; then
    why="status $status, first run $(cat "$work/$key.status")"
  elif [ -e "$work/$key.first" ]; then
    cmp -s "$out" "$work/$key.first" || why="output differs from the first run's"
  elif [ -e "$out" ]; then
    why="wrote a file where the first run wrote none"
  fi
  if [ -n "$why" ]; then
    echo "MISMATCH: $build $job on CPUs $cpus: $why" >&2
    failures=$((failures + 1))
  fi
}

echo "timing $runs runs of ${#jobs[@]} jobs on CPU sets ${cpu_sets[*]}, old and new in turn" >&2
for ((r = 0; r < runs; r++)); do
  for cpus in "${cpu_sets[@]}"; do
    for job in "${jobs[@]}"; do
      # Each build goes first in every other round, so that neither always
      # meets the caches and the machine's load the other left.
      if ((r % 2 == 0)); then
        run old "$job" "$cpus"
        run new "$job" "$cpus"
      else
        run new "$job" "$cpus"
        run old "$job" "$cpus"
      fi
    done
  done
  echo "round $((r + 1)) of $runs done" >&2
done

python3 - "$work" "$runs" "$old" "$new" "${cpu_sets[*]}" "${jobs[*]}" <<'PY'
import os, statistics, sys
work, runs, old, new, cpu_sets, jobs = sys.argv[1:7]
print(f"old: {old}\nnew: {new}\n{runs} runs each, interleaved; median wall seconds; spread is the")
print("wider of the two builds' interquartile ranges, as a share of its median")
print(f"{'job':<17}{'CPUs':<7}{'old':>8}{'new':>8}{'new/old':>9}{'spread':>8}  status  output")
for cpus in cpu_sets.split():
    for job in jobs.split():
        key = f"{job}.{cpus}"
        med, spread = {}, 0.0
        for b in ("old", "new"):
            times = sorted(float(t) for t in open(os.path.join(work, f"{b}.{key}.times")))
            med[b] = statistics.median(times)
            if len(times) >= 4:
                q = statistics.quantiles(times, n=4)
                spread = max(spread, (q[2] - q[0]) / med[b])
        status = open(os.path.join(work, f"{key}.status")).read().strip()
        written = "written" if os.path.exists(os.path.join(work, f"{key}.first")) else "none"
        print(f"{job:<17}{cpus:<7}{med['old']:8.3f}{med['new']:8.3f}{med['new'] / med['old']:9.2f}"
              f"{spread:8.0%}  {status:>6}  {written}")
PY
if [ "$failures" -gt 0 ]; then
  echo "$failures runs gave another status or other bytes than their job's first run" >&2
  exit 1
fi
echo "every run of each job gave the same status and bytes in both builds" >&2
