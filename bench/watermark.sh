#!/usr/bin/env bash
# Times WATERMARK (500 x 500 RGBA logo, Q=85) on generated photo JPEGs
# (quality 90, 4:2:0) of 640 x 480, 4096 x 4096 (16.7 MP), 8192 x 8192
# (64 MP) and 15000 x 10000 (150 MP), the large ones also with H=1080, side
# by side with the codec floor (bench/jpeg_floor.cpp: libjpeg decode into a
# whole buffer, encode into memory, write), libvips' composite2 and
# ImageMagick's composite; all on every CPU, then again on CPU 0 alone.
# Prints median wall time, its ratio to the floor and to the baseline, peak
# RSS, and the targets as lines to check (nothing here fails on them).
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
# within about ten minutes.
declare -A runs=([vga]=30 [16mp]=10 [64mp]=5 [150mp]=3)
declare -A warmup=([vga]=3 [16mp]=2 [64mp]=1 [150mp]=1)
sizes=(vga 16mp 64mp 150mp)
for s in "${sizes[@]}"; do
  "$BENCH_BUILD/bench/make_bench_jpeg" "${width[$s]}" "${height[$s]}" 90 "$in/$s.jpg"
done

for mode in all one; do
  for s in "${sizes[@]}"; do
    out=$BENCH_WORK/results/$mode/$s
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
    fi
    rows+=(vips_composite2 "vips composite2 $photo $in/logo.png $out/vips.jpg[Q=85] over --x $x --y $y"
      imagemagick "/usr/bin/composite -gravity center -quality 85 $in/logo.png $photo $out/im.jpg")
    bench_case "$mode" "$s" "WATERMARK ${title[$s]}" "$photo" "${runs[$s]}" "${warmup[$s]}" "${rows[@]}"
    if [ -n "$BASE_QIM" ]; then
      bench_same_output "$mode" "$s" qorimgman "$out/qim.jpg" "$out/base.jpg"
      [ "$s" != vga ] && bench_same_output "$mode" "$s" qorimgman_H=1080 "$out/qim1080.jpg" "$out/base1080.jpg"
    fi
  done
done

python3 - "$BENCH_WORK" <<'PY'
import sys
sys.path.insert(0, "bench")
from bench_report import Case, MIB, at_most, baseline_note, mib, no_slower, print_table, ratio, target

work = sys.argv[1]
sizes = ["vga", "16mp", "64mp", "150mp"]
cases = {(m, s): Case(work, m, s) for m in ("all", "one") for s in sizes}
baseline_note(work)
for (mode, size), case in cases.items():
    print_table(case, "floor", "floor")

print("\nWATERMARK targets (to check by eye; nothing fails on them):")
c16 = cases["all", "16mp"]
r = ratio(c16.median("qorimgman"), c16.median("floor"))
target(f"16.7 MP wall <= 0.55 x floor: " + (f"{r:.2f} x floor" if r else "no figure"), at_most(r, 0.55))
p16 = c16.peak("qorimgman")
target(f"16.7 MP peak RSS <= 16 MiB: {mib(p16)}", at_most(p16, 16 * MIB))
for size, label in (("64mp", "64 MP"), ("150mp", "150 MP")):
    c = cases["all", size]
    limit = p16 + c.input_size() - c16.input_size() + 8 * MIB if p16 else None
    target(f"{label} peak RSS <= 16.7 MP figure + input growth + 8 MiB = {mib(limit)}: "
           f"{mib(c.peak('qorimgman'))}", at_most(c.peak("qorimgman"), limit))
no_slower(cases["all", "vga"], "qorimgman", "640 x 480, all CPUs")
cv = cases["one", "vga"]
r = ratio(cv.median("qorimgman"), cv.median("floor"))
target("640 x 480 one CPU <= 2 x floor: " + (f"{r:.2f} x floor" if r else "no figure"), at_most(r, 2))
for size in sizes:
    c = cases["one", size]
    for name in c.rows:
        if name.startswith("qorimgman"):
            no_slower(c, name, f"{c.title[len('WATERMARK '):]}{name[len('qorimgman'):].replace('_', ' ')}, one CPU")
PY
