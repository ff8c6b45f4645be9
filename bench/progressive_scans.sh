#!/usr/bin/env bash
# Times loading hostile progressive JPEGs: grey images whose scans each cost a
# few bytes (an end-of-band run over every block, or no data at all) but a
# pass over the whole image, after a DC scan with no data or with none at all.
# Prints wall time, peak memory and exit status of PNG_TO_JPG for each. Pass
# "large" to add 65500 x 32785, which needs about 5 GB of memory for a
# program that takes it. QORIMGMAN=path times another build of the program.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j 6 >/dev/null
program=${QORIMGMAN:-build/qorimgman}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# make WIDTH HEIGHT SCANS first|refine|empty LAST_COEFFICIENT dc|nodc OUT
make() {
  python3 - "$@" <<'PY'
import struct, sys
w, h, scans, kind, se, dc, out = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), sys.argv[4], int(sys.argv[5]), sys.argv[6], sys.argv[7]
def seg(m, p): return b"\xff" + bytes([m]) + struct.pack(">H", len(p) + 2) + p
f = bytearray(b"\xff\xd8") + seg(0xDB, bytes(1) + bytes([1] * 64))
f += seg(0xC2, struct.pack(">BHHB", 8, h, w, 1) + bytes([1, 0x11, 0]))
# AC table 0: the 15 end-of-band-run symbols, four-bit codes in order.
f += seg(0xC4, bytes([0x10, 0, 0, 0, 15] + [0] * 12) + bytes(r << 4 for r in range(15)))
# A DC scan with no data: the decoder fills in every block's DC value.
if dc == "dc":
    f += seg(0xC4, bytes([0x00, 1] + [0] * 15 + [0]))
    f += seg(0xDA, bytes([1, 1, 0x00, 0, 0, 0]))
blocks = ((w + 7) // 8) * ((h + 7) // 8)
bits = ""
if kind != "empty":
    for _ in range(-(-blocks // 32767)): bits += "1110" + "1" * 14  # a run of 32,767
bits += "1" * (-len(bits) % 8)
data = bytearray()
for i in range(0, len(bits), 8):
    data.append(int(bits[i:i + 8], 2))
    if data[-1] == 0xFF: data.append(0)
sos = seg(0xDA, bytes([1, 1, 0x00, 1, se, 0x10 if kind == "refine" else 0x00]))
f += (sos + data) * scans + b"\xff\xd9"
open(out, "wb").write(f)
PY
}

run() {
  local name=$1; shift
  make "$@" "$work/in.jpg"
  local status=0
  /usr/bin/time -q -f "%e s %M KB" -o "$work/time" "$program" PNG_TO_JPG "O=$work/in.jpg" "D=$work/out.jpg" || status=$?
  echo "$name ($(stat -c %s "$work/in.jpg") bytes): $(cat "$work/time"), status $status"
}

run "1000 end-of-band-run scans over 8192 x 8192" 8192 8192 1000 first 63 dc
run "1000 full-band refinement scans over 8192 x 8192" 8192 8192 1000 refine 63 dc
run "1000 refinement scans of coefficients 1-8 over 8192 x 8192" 8192 8192 1000 refine 8 dc
run "1000 empty scans over 8192 x 8192" 8192 8192 1000 empty 63 dc
run "1000 end-of-band-run scans over 16384 x 16384" 16384 16384 1000 first 63 dc
run "128 end-of-band-run scans over 8192 x 8192, no DC scan" 8192 8192 128 first 63 nodc
if [[ ${1:-} == large ]]; then
  run "128 end-of-band-run scans over 65500 x 32785, no DC scan" 65500 32785 128 first 63 nodc
  run "350 end-of-band-run scans over 65500 x 32785" 65500 32785 350 first 63 dc
fi
