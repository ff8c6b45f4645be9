#!/usr/bin/env bash
# Times PNG_TO_JPG on a generated 4096 x 4096 RGBA PNG side by side with
# ImageMagick and libvips doing the same flatten-over-white at quality 100,
# and prints each tool's wall time and peak memory relative to qorimgman.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh imagemagick libvips-tools hyperfine time python3
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j "$(nproc)" >/dev/null

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
build/bench/make_bench_raw 4096 4096 "$work/in.rgba"
/usr/bin/convert -size 4096x4096 -depth 8 "rgba:$work/in.rgba" "PNG32:$work/in.png"
echo "input: 4096 x 4096 RGBA PNG, $(stat -c %s "$work/in.png") bytes"

qim="build/qorimgman PNG_TO_JPG O=$work/in.png D=$work/qim.jpg"
im="/usr/bin/convert $work/in.png -background white -flatten -quality 100 $work/im.jpg"
vips="vips flatten $work/in.png $work/vips.jpg[Q=100] --background 255"

hyperfine --warmup 1 --runs 5 --export-json "$work/times.json" \
  -n qorimgman "$qim" -n imagemagick "$im" -n vips "$vips"

peak() { /usr/bin/time -f %M "$@" 2>&1 >/dev/null | tail -1; }
{
  echo "qorimgman $(peak $qim)"
  echo "imagemagick $(peak $im)"
  echo "vips $(peak $vips)"
} >"$work/peak.txt"

python3 - "$work/times.json" "$work/peak.txt" <<'PY'
import json, sys
times = {r["command"]: r["mean"] for r in json.load(open(sys.argv[1]))["results"]}
peaks = dict(line.split() for line in open(sys.argv[2]))
base_t, base_m = times["qorimgman"], int(peaks["qorimgman"])
print(f"{'tool':<12} {'mean s':>8} {'x qorimgman':>12} {'peak MiB':>9} {'x qorimgman':>12}")
for tool in ("qorimgman", "imagemagick", "vips"):
    t, m = times[tool], int(peaks[tool])
    print(f"{tool:<12} {t:8.3f} {t / base_t:12.2f} {m / 1024:9.1f} {m / base_m:12.2f}")
PY
