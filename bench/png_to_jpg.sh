#!/usr/bin/env bash
# Times PNG_TO_JPG on generated photo-like RGBA PNGs (smooth colour with
# noise, mostly opaque with a soft uneven edge; zlib level 6 with adaptive
# filters) of 4096 x 4096 and 640 x 480, side by side with a libpng +
# libjpeg floor (bench/png_floor.cpp: read whole, flatten over white,
# quality 100 into memory, write), `vips flatten` and ImageMagick's
# -flatten, and on the same photo at 8192 x 8192 (64 MP) Adam7-interlaced
# beside the floor and `vips flatten`; each pinned to every CPU set in turn
# (CPUs 0, 0-1 and 0-5; CPU_SETS="0 0,1" picks others). vips and
# ImageMagick drop chroma subsampling at quality 100, which qorimgman never
# does, so each also runs forced to 4:2:0. Prints median wall time, its
# ratio to the floor and to the baseline, peak RSS, whether qorimgman's
# bytes are the baseline's, and the targets as lines to check (nothing here
# fails on them).
#
#   bench/png_to_jpg.sh                 today's tree only
#   BASELINE=main bench/png_to_jpg.sh   also a build of revision main
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib.sh
bench_init png_floor make_bench_raw

in=$BENCH_WORK/in
mkdir -p "$in"
echo "generating inputs in $BENCH_WORK" >&2
declare -A width=([vga]=640 [16mp]=4096 [adam7]=8192) height=([vga]=480 [16mp]=4096 [adam7]=8192)
declare -A title=([vga]="640 x 480" [16mp]="4096 x 4096 (16.7 MP)" [adam7]="8192 x 8192 (64 MP) Adam7")
declare -A interlace=([vga]=None [16mp]=None [adam7]=PNG)
declare -A runs=([vga]=30 [16mp]=10 [adam7]=5) warmup=([vga]=3 [16mp]=1 [adam7]=1)
sizes=(vga 16mp adam7)
for s in "${sizes[@]}"; do
  "$BENCH_BUILD/bench/make_bench_raw" "${width[$s]}" "${height[$s]}" "$in/$s.rgba" photo
  /usr/bin/convert -size "${width[$s]}x${height[$s]}" -depth 8 "rgba:$in/$s.rgba" -interlace "${interlace[$s]}" \
    -define png:compression-level=6 -define png:compression-filter=5 "PNG32:$in/$s.png"
  rm "$in/$s.rgba"
done

for cpus in "${BENCH_CPU_SETS[@]}"; do
  for s in "${sizes[@]}"; do
    out=$BENCH_WORK/results/$cpus/$s
    png=$in/$s.png
    rows=(floor "$BENCH_BUILD/bench/png_floor $png $out/floor.jpg"
      qorimgman "$QIM PNG_TO_JPG O=$png D=$out/qim.jpg")
    [ -n "$BASE_QIM" ] && rows+=(baseline "$BASE_QIM PNG_TO_JPG O=$png D=$out/base.jpg")
    rows+=(vips_flatten "vips flatten $png $out/vips.jpg[Q=100] --background 255")
    # At 64 MP ImageMagick takes many times vips' time and is no target's
    # peer; the forced 4:2:0 rows show the same at every size.
    if [ "$s" != adam7 ]; then
      rows+=(vips_flatten_4:2:0 "vips flatten $png $out/vips420.jpg[Q=100,subsample_mode=on] --background 255"
        imagemagick "/usr/bin/convert $png -background white -flatten -quality 100 $out/im.jpg"
        imagemagick_4:2:0 "/usr/bin/convert $png -background white -flatten -quality 100 -sampling-factor 2x2 $out/im420.jpg")
    fi
    bench_case "$cpus" "$s" "PNG_TO_JPG ${title[$s]}" "$png" "${runs[$s]}" "${warmup[$s]}" "${rows[@]}"
    bench_same_output "$cpus" "$s" qorimgman "$out/qim.jpg" ${BASE_QIM:+"$out/base.jpg"}
  done
done

python3 - "$BENCH_WORK" <<'PY'
import sys
sys.path.insert(0, "bench")
from bench_report import (faster_than, baseline_note, load_cases, none_slower, outputs_checked,
                          peak_at_most_half_baseline, print_table, ratio_at_most)

work = sys.argv[1]
cases = load_cases(work, ["vga", "16mp", "adam7"])
baseline_note(work)
for case in cases.values():
    print_table(case, "floor", "floor")

print("\nPNG_TO_JPG targets (to check by eye; nothing fails on them):")
ratio_at_most("PNG_TO_JPG 4096² photo: ratio to vips flatten", cases, "16mp", "qorimgman", "vips_flatten",
              {1: 0.62, 2: 0.50, 6: 0.28})
faster_than("PNG_TO_JPG 64 MP Adam7: times faster than vips flatten", cases, "adam7", "qorimgman",
            "vips_flatten", {2: 1.5, 6: 1.5})
peak_at_most_half_baseline("PNG_TO_JPG 64 MP Adam7: peak RSS", cases, "adam7", "qorimgman")
none_slower("PNG_TO_JPG: every qorimgman row no slower than the baseline", cases)
outputs_checked("PNG_TO_JPG", cases)
PY
