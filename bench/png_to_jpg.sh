#!/usr/bin/env bash
# Times PNG_TO_JPG on generated photo-like RGBA PNGs (smooth colour with
# noise, mostly opaque with a soft uneven edge; zlib level 6 with adaptive
# filters) of 4096 x 4096 and 640 x 480, side by side with a libpng +
# libjpeg floor (bench/png_floor.cpp: read whole, flatten over white,
# quality 100 into memory, write), `vips flatten` and ImageMagick's
# -flatten, all on every CPU and then on CPU 0 alone. vips and ImageMagick
# drop chroma subsampling at quality 100, which qorimgman never does, so each
# also runs forced to 4:2:0. Prints median wall time, its ratio to the floor
# and to the baseline, peak RSS, and the targets as lines to check (nothing
# here fails on them).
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
declare -A width=([vga]=640 [16mp]=4096) height=([vga]=480 [16mp]=4096)
declare -A title=([vga]="640 x 480" [16mp]="4096 x 4096 (16.7 MP)")
declare -A runs=([vga]=30 [16mp]=10) warmup=([vga]=3 [16mp]=1)
sizes=(vga 16mp)
for s in "${sizes[@]}"; do
  "$BENCH_BUILD/bench/make_bench_raw" "${width[$s]}" "${height[$s]}" "$in/$s.rgba" photo
  /usr/bin/convert -size "${width[$s]}x${height[$s]}" -depth 8 "rgba:$in/$s.rgba" \
    -define png:compression-level=6 -define png:compression-filter=5 "PNG32:$in/$s.png"
  rm "$in/$s.rgba"
done

for mode in all one; do
  for s in "${sizes[@]}"; do
    out=$BENCH_WORK/results/$mode/$s
    png=$in/$s.png
    rows=(floor "$BENCH_BUILD/bench/png_floor $png $out/floor.jpg"
      qorimgman "$QIM PNG_TO_JPG O=$png D=$out/qim.jpg")
    [ -n "$BASE_QIM" ] && rows+=(baseline "$BASE_QIM PNG_TO_JPG O=$png D=$out/base.jpg")
    rows+=(vips_flatten "vips flatten $png $out/vips.jpg[Q=100] --background 255"
      vips_flatten_4:2:0 "vips flatten $png $out/vips420.jpg[Q=100,subsample_mode=on] --background 255"
      imagemagick "/usr/bin/convert $png -background white -flatten -quality 100 $out/im.jpg"
      imagemagick_4:2:0 "/usr/bin/convert $png -background white -flatten -quality 100 -sampling-factor 2x2 $out/im420.jpg")
    bench_case "$mode" "$s" "PNG_TO_JPG ${title[$s]}" "$png" "${runs[$s]}" "${warmup[$s]}" "${rows[@]}"
    if [ -n "$BASE_QIM" ]; then
      bench_same_output "$mode" "$s" qorimgman "$out/qim.jpg" "$out/base.jpg"
    fi
  done
done

python3 - "$BENCH_WORK" <<'PY'
import sys
sys.path.insert(0, "bench")
from bench_report import Case, MIB, at_most, baseline_note, mib, no_slower, print_table, ratio, target

work = sys.argv[1]
sizes = ["vga", "16mp"]
cases = {(m, s): Case(work, m, s) for m in ("all", "one") for s in sizes}
baseline_note(work)
for case in cases.values():
    print_table(case, "floor", "floor")

print("\nPNG_TO_JPG targets (to check by eye; nothing fails on them):")
c16 = cases["all", "16mp"]
r = ratio(c16.median("qorimgman"), c16.median("vips_flatten"))
target("4096 x 4096 wall <= 0.5 x vips flatten: " + (f"{r:.2f} x vips flatten" if r else "no figure"),
       at_most(r, 0.5))
p = c16.peak("qorimgman")
target(f"4096 x 4096 peak RSS <= 24 MiB: {mib(p)}", at_most(p, 24 * MIB))
no_slower(cases["all", "vga"], "qorimgman", "640 x 480, all CPUs")
for size in sizes:
    c = cases["one", size]
    no_slower(c, "qorimgman", f"{c.title[len('PNG_TO_JPG '):]}, one CPU")
PY
