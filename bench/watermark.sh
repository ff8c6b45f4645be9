#!/usr/bin/env bash
# Times WATERMARK of a generated 4096 x 4096 JPEG with a 500 x 500 RGBA logo
# at Q=85 side by side with the codec floor (bench/jpeg_floor.cpp: decode,
# re-encode, write), libvips' composite2 and ImageMagick's composite, then a
# WATERMARK with H=1080. Prints wall time and peak memory against the floor;
# the targets are at most 1.10 x the floor for both.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh imagemagick libvips-tools hyperfine time python3
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j "$(nproc)" >/dev/null

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
build/bench/make_bench_raw 4096 4096 "$work/photo.rgba" opaque
/usr/bin/convert -size 4096x4096 -depth 8 "rgba:$work/photo.rgba" -quality 92 "$work/photo.jpg"
build/bench/make_bench_raw 500 500 "$work/logo.rgba"
/usr/bin/convert -size 500x500 -depth 8 "rgba:$work/logo.rgba" "PNG32:$work/logo.png"
echo "photo: 4096 x 4096 JPEG, $(stat -c %s "$work/photo.jpg") bytes; logo: 500 x 500 RGBA PNG"

declare -A cmd=(
  [floor]="build/bench/jpeg_floor $work/photo.jpg $work/floor.jpg"
  [qorimgman]="build/qorimgman WATERMARK O=$work/photo.jpg W=$work/logo.png D=$work/qim.jpg Q=85"
  [vips]="vips composite2 $work/photo.jpg $work/logo.png $work/vips.jpg[Q=85] over --x 1798 --y 1798"
  [imagemagick]="/usr/bin/composite -gravity center -quality 85 $work/logo.png $work/photo.jpg $work/im.jpg"
  [qorimgman_h1080]="build/qorimgman WATERMARK O=$work/photo.jpg W=$work/logo.png D=$work/qim1080.jpg Q=85 H=1080"
)
order=(floor qorimgman vips imagemagick qorimgman_h1080)

args=()
for n in "${order[@]}"; do args+=(-n "$n" "${cmd[$n]}"); done
hyperfine --warmup 2 --runs 10 --export-json "$work/times.json" "${args[@]}"

: >"$work/peak.txt"
for n in "${order[@]}"; do
  best=
  for _ in 1 2 3; do
    m=$(/usr/bin/time -f %M ${cmd[$n]} 2>&1 >/dev/null | tail -1)
    if [ -z "$best" ] || [ "$m" -lt "$best" ]; then best=$m; fi
  done
  echo "$n $best" >>"$work/peak.txt"
done

python3 - "$work/times.json" "$work/peak.txt" <<'PY'
import json, sys
res = {r["command"]: r for r in json.load(open(sys.argv[1]))["results"]}
peaks = {k: int(v) for k, v in (l.split() for l in open(sys.argv[2]))}
ft, fm = res["floor"]["median"], peaks["floor"]
print(f"{'tool':<16} {'median s':>9} {'x floor':>8} {'peak MiB':>9} {'x floor':>8}")
for n in ("floor", "qorimgman", "vips", "imagemagick", "qorimgman_h1080"):
    t, m = res[n]["median"], peaks[n]
    print(f"{n:<16} {t:9.3f} {t / ft:8.2f} {m / 1024:9.1f} {m / fm:8.2f}")
PY
