#!/usr/bin/env bash
# Times WATERMARK (500 x 500 RGBA logo, Q=85) on generated photo JPEGs
# (quality 90, 4:2:0) of 640 x 480, 4096 x 4096 (16.7 MP), 8192 x 8192
# (64 MP) and 15000 x 10000 (150 MP), the large ones also with H=1080, side
# by side with the codec floor (bench/jpeg_floor.cpp: libjpeg decode into a
# whole buffer, encode into memory, write), libvips' composite2 and
# ImageMagick's composite, and beside H=1080 `vips thumbnail` to the same
# size (no logo, and it shrinks while it decodes); each pinned to every CPU
# set in turn (CPUs 0, 0-1 and 0-5; CPU_SETS="0 0,1" picks others). Prints
# median wall time, its ratio to the floor and to the baseline, peak RSS,
# whether qorimgman's bytes are the baseline's, and the targets as lines to
# check (nothing here fails on them).
#
#   bench/watermark.sh                 today's tree only
#   BASELINE=main bench/watermark.sh   also a build of revision main
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib.sh
bench_init jpeg_floor make_bench_jpeg make_bench_raw

in=$BENCH_WORK/in
mkdir -p "$in"
echo "generating inputs in $BENCH_WORK" >&2
"$BENCH_BUILD/bench/make_bench_raw" 500 500 "$in/logo.rgba"
/usr/bin/convert -size 500x500 -depth 8 "rgba:$in/logo.rgba" "PNG32:$in/logo.png"
declare -A width=([vga]=640 [16mp]=4096 [64mp]=8192 [150mp]=15000)
declare -A height=([vga]=480 [16mp]=4096 [64mp]=8192 [150mp]=10000)
declare -A title=([vga]="640 x 480" [16mp]="4096 x 4096 (16.7 MP)" [64mp]="8192 x 8192 (64 MP)"
  [150mp]="15000 x 10000 (150 MP)")
# Runs per size: enough for a steady median, and the whole script stays
# within about ten minutes on three CPU sets.
declare -A runs=([vga]=30 [16mp]=10 [64mp]=5 [150mp]=3)
declare -A warmup=([vga]=3 [16mp]=2 [64mp]=1 [150mp]=1)
sizes=(vga 16mp 64mp 150mp)
for s in "${sizes[@]}"; do
  "$BENCH_BUILD/bench/make_bench_jpeg" "${width[$s]}" "${height[$s]}" 90 "$in/$s.jpg"
done

for cpus in "${BENCH_CPU_SETS[@]}"; do
  for s in "${sizes[@]}"; do
    out=$BENCH_WORK/results/$cpus/$s
    photo=$in/$s.jpg
    # The logo's top-left corner as WATERMARK centres it; vips clips a logo
    # larger than the photo just as qorimgman's shrunk one would cover it.
    x=$((width[$s] / 2 - 250)) y=$((height[$s] / 2 - 250))
    rows=(floor "$BENCH_BUILD/bench/jpeg_floor $photo $out/floor.jpg"
      qorimgman "$QIM WATERMARK O=$photo W=$in/logo.png D=$out/qim.jpg Q=85")
    [ -n "$BASE_QIM" ] && rows+=(baseline "$BASE_QIM WATERMARK O=$photo W=$in/logo.png D=$out/base.jpg Q=85")
    if [ "$s" != vga ]; then
      rows+=(qorimgman_H=1080 "$QIM WATERMARK O=$photo W=$in/logo.png D=$out/qim1080.jpg Q=85 H=1080")
      [ -n "$BASE_QIM" ] &&
        rows+=(baseline_H=1080 "$BASE_QIM WATERMARK O=$photo W=$in/logo.png D=$out/base1080.jpg Q=85 H=1080")
      # As wide as H=1080 makes it: the width bound never binds.
      rows+=(vips_thumbnail_H=1080 "vips thumbnail $photo $out/vips1080.jpg[Q=85] 100000 --height 1080")
    fi
    rows+=(vips_composite2 "vips composite2 $photo $in/logo.png $out/vips.jpg[Q=85] over --x $x --y $y"
      imagemagick "/usr/bin/composite -gravity center -quality 85 $in/logo.png $photo $out/im.jpg")
    bench_case "$cpus" "$s" "WATERMARK ${title[$s]}" "$photo" "${runs[$s]}" "${warmup[$s]}" "${rows[@]}"
    bench_same_output "$cpus" "$s" qorimgman "$out/qim.jpg" ${BASE_QIM:+"$out/base.jpg"}
    if [ "$s" != vga ]; then
      bench_same_output "$cpus" "$s" qorimgman_H=1080 "$out/qim1080.jpg" ${BASE_QIM:+"$out/base1080.jpg"}
    fi
  done
done

python3 - "$BENCH_WORK" <<'PY'
import sys
sys.path.insert(0, "bench")
from bench_report import (MIB, baseline_note, faster_than, load_cases, no_slower, none_slower,
                          outputs_checked, peak_at_most, print_table, ratio_at_most)

work = sys.argv[1]
cases = load_cases(work, ["vga", "16mp", "64mp", "150mp"])
baseline_note(work)
for case in cases.values():
    print_table(case, "floor", "floor")

print("\nWATERMARK targets (to check by eye; nothing fails on them):")
no_slower("WATERMARK 16.7 MP: ratio to the floor", cases, "16mp", "qorimgman", "floor", [1])
ratio_at_most("WATERMARK 16.7 MP: ratio to the floor", cases, "16mp", "qorimgman", "floor", {2: 0.42, 6: 0.35})
ratio_at_most("WATERMARK 640 x 480: ratio to the floor", cases, "vga", "qorimgman", "floor", {1: 2.0})
peak_at_most("WATERMARK 150 MP: peak RSS", cases, "150mp", "qorimgman", 16 * MIB)
faster_than("WATERMARK 150 MP H=1080: times faster than vips thumbnail", cases, "150mp", "qorimgman_H=1080",
            "vips_thumbnail_H=1080", {1: 1.5, 2: 1.5, 6: 1.5})
none_slower("WATERMARK: every qorimgman row no slower than the baseline", cases)
outputs_checked("WATERMARK", cases)
PY
