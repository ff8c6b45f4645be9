#!/usr/bin/env bash
# Counts what PNG_TO_JPG writes while another process saves over its origin
# in place, one image and then another, every 3 to 25 ms (as an editor
# saving over the file would): two 1100 x 1000 RGBA images of noise in
# stored deflate blocks (4.4 MB, past what PNG_TO_JPG reads whole), whose
# key colours differ. Every run must give the first image's JPEG, the
# second's, or status 103; anything else is a mixture of the two. Runs on
# CPU 0 alone, then on CPUs 0-1 and 0-3.
#
#   bench/origin_race.sh [RUNS] [QORIMGMAN]     defaults: 300, build/qorimgman
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-300}
qim=$(realpath "${2:-build/qorimgman}")
work=$(mktemp -d)
trap 'kill "${writer:-}" 2>/dev/null || true; rm -rf "$work"' EXIT

python3 - "$work" <<'PY'
import struct, sys, zlib

def png(seed, key):
    w, h = 1100, 1000
    rows = bytearray()
    x = seed
    for y in range(h):
        rows.append(y % 5)
        row = bytearray()
        for i in range(w):
            x = (x * 1103515245 + 12345) & 0xFFFFFFFF
            if (i == 0 and y == h - 1) or (i * 7 + y) % 97 == 0:
                row += key
            else:
                row += bytes((x >> 24, (x >> 16) & 255, i & 255, ((x >> 8) | 15) & 255))
        rows += row
    stream = zlib.compress(bytes(rows), 0)
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    out = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 6, 0, 0, 0))
    for at in range(0, len(stream), 65536):
        out += chunk(b"IDAT", stream[at:at + 65536])
    return out + chunk(b"IEND", b"")

work = sys.argv[1]
open(f"{work}/a.png", "wb").write(png(7, bytes((10, 20, 30, 200))))
open(f"{work}/b.png", "wb").write(png(99, bytes((200, 100, 50, 255))))
PY
"$qim" PNG_TO_JPG O="$work/a.png" D="$work/a.jpg"
"$qim" PNG_TO_JPG O="$work/b.png" D="$work/b.jpg"

for cpus in 0 0-1 0-3; do
  cp "$work/a.png" "$work/origin.png"
  taskset -c "$cpus" python3 - "$work" <<'PY' &
import os, random, sys, time
work = sys.argv[1]
images = [open(f"{work}/{n}.png", "rb").read() for n in ("b", "a")]
fd = os.open(f"{work}/origin.png", os.O_WRONLY)
i = 0
while True:
    data = images[i % 2]
    done = 0
    while done < len(data):
        done += os.pwrite(fd, data[done:], done)
    i += 1
    time.sleep(random.uniform(0.003, 0.025))
PY
  writer=$!
  a=0 b=0 refused=0 mixed=0 other=0
  for ((i = 0; i < runs; i++)); do
    rm -f "$work/out.jpg"
    status=0
    taskset -c "$cpus" "$qim" PNG_TO_JPG O="$work/origin.png" D="$work/out.jpg" || status=$?
    if [ "$status" -eq 103 ]; then
      refused=$((refused + 1))
    elif [ "$status" -ne 0 ]; then
      other=$((other + 1))
    elif cmp -s "$work/out.jpg" "$work/a.jpg"; then
      a=$((a + 1))
    elif cmp -s "$work/out.jpg" "$work/b.jpg"; then
      b=$((b + 1))
    else
      mixed=$((mixed + 1))
    fi
  done
  kill "$writer"
  wait "$writer" 2>/dev/null || true
  echo "CPUs $cpus: $runs runs: first image $a, second image $b, status 103 $refused, other statuses $other, mixed $mixed"
done
