#!/usr/bin/env bash
# Times WATERMARK with a mark it must shrink a long way: a 25200 x 33300
# palette PNG with transparency (about 2.5 MB of image data, 3.1 GiB as a
# whole bitmap) on a 1000 x 1000 photo JPEG; beside it an ordinary job, a
# 500 x 500 RGBA logo on a 4096 x 4096 photo JPEG. Q=85 throughout. The
# script keeps itself to CPUs 0 and 1, and times CPUs 0-1 and then CPU 0
# alone (CPU_SETS="0 0,1" picks others). Prints median wall time, the ratio
# to the baseline and peak RSS, and whether the bytes match the baseline's.
#
#   bench/large_mark.sh                 today's tree only
#   BASELINE=main bench/large_mark.sh   also a build of revision main
set -euo pipefail
cd "$(dirname "$0")/.."
taskset -pc 0,1 $$ >/dev/null
. bench/lib.sh
CPU_SETS=${CPU_SETS:-0-1 0}
bench_init make_bench_jpeg make_bench_raw

in=$BENCH_WORK/in
mkdir -p "$in"
echo "generating inputs in $BENCH_WORK" >&2
"$BENCH_BUILD/bench/make_bench_jpeg" 1000 1000 90 "$in/origin.jpg"
"$BENCH_BUILD/bench/make_bench_jpeg" 4096 4096 90 "$in/photo.jpg"
"$BENCH_BUILD/bench/make_bench_raw" 500 500 "$in/logo.rgba"
/usr/bin/convert -size 500x500 -depth 8 "rgba:$in/logo.rgba" "PNG32:$in/logo.png"
# Runs of 850 pixels of 16 colours (index 0 transparent, 15 half so), each
# row shifted by 3 and the colours moving on every 64 rows: deflate at level 9
# gets about 320 pixels to the byte, a ratio no honest file exceeds by much.
python3 - "$in/mark.png" <<'PY'
import struct, sys, zlib
W, H, RUN = 25200, 33300, 850
def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
palette = bytes(c for i in range(16) for c in ((i * 53) & 255, (i * 97) & 255, (i * 151) & 255))
alpha = bytes([0] + [255] * 14 + [128])
z = zlib.compressobj(9)
parts = []
for y in range(H):
    k = y // 64
    row = bytearray([k % 15 + 1]) * ((y * 3) % RUN)
    i = 0
    while len(row) < W:
        row += bytes([(i + k) % 16]) * RUN
        i += 1
    parts.append(z.compress(b"\0" + bytes(row[:W])))
parts.append(z.flush())
idat = b"".join(parts)
with open(sys.argv[1], "wb") as f:
    f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", W, H, 8, 3, 0, 0, 0)))
    f.write(chunk(b"PLTE", palette) + chunk(b"tRNS", alpha))
    for i in range(0, len(idat), 1 << 20):
        f.write(chunk(b"IDAT", idat[i:i + (1 << 20)]))
    f.write(chunk(b"IEND", b""))
PY

for cpus in "${BENCH_CPU_SETS[@]}"; do
  for s in large ordinary; do
    out=$BENCH_WORK/results/$cpus/$s
    mkdir -p "$out"
    if [ "$s" = large ]; then
      job="O=$in/origin.jpg W=$in/mark.png" title="WATERMARK 25200 x 33300 mark on 1000 x 1000" runs=5 input=$in/mark.png
    else
      job="O=$in/photo.jpg W=$in/logo.png" title="WATERMARK 500 x 500 mark on 4096 x 4096" runs=15 input=$in/photo.jpg
    fi
    rows=(qorimgman "$QIM WATERMARK $job D=$out/qim.jpg Q=85")
    [ -n "$BASE_QIM" ] && rows+=(baseline "$BASE_QIM WATERMARK $job D=$out/base.jpg Q=85")
    bench_case "$cpus" "$s" "$title" "$input" "$runs" 1 "${rows[@]}"
    bench_same_output "$cpus" "$s" qorimgman "$out/qim.jpg" ${BASE_QIM:+"$out/base.jpg"}
  done
done

python3 - "$BENCH_WORK" <<'PY'
import sys
sys.path.insert(0, "bench")
from bench_report import baseline_note, load_cases, print_table

work = sys.argv[1]
baseline_note(work)
for case in load_cases(work, ["large", "ordinary"]).values():
    print_table(case, "qorimgman", "new")
PY
