#!/usr/bin/env bash
# Seeds fuzz/corpus/<target>/ from the committed fixtures and samples, PngSuite
# and the BMP suite. Run once before a first campaign (scripts/fuzz.sh then
# grows the corpora); files over 64 KB are skipped so that the fuzzer stays
# fast.
# Usage: scripts/fuzz_seed.sh [TESTDATA]   (TESTDATA holds pngsuite/ and bmpsuite/)
set -euo pipefail
cd "$(dirname "$0")/.."
testdata=${1:-../shared/testdata}
max_size=65536

# Writes each argument as one byte.
bytes() { for b in "$@"; do printf "\\$(printf %03o "$b")"; done; }

# Copies FILE into corpus TARGET, optionally behind one prefix byte.
seed() {
  local target=$1 file=$2 prefix=${3:-}
  [ -f "$file" ] || return 0
  [ "$(stat -c %s "$file")" -le $max_size ] || return 0
  mkdir -p "fuzz/corpus/$target"
  local out="fuzz/corpus/$target/$(basename "$file")"
  if [ -n "$prefix" ]; then
    out="fuzz/corpus/$target/$prefix-$(basename "$file")"
    { bytes "$prefix"; cat "$file"; } >"$out"
  else
    cp "$file" "$out"
  fi
}

# A one-entry icon (TYPE 1) or cursor (TYPE 2) around a PNG file.
wrap_png() {
  local type=$1 png=$2 out=$3
  local n
  n=$(stat -c %s "$png")
  mkdir -p "$(dirname "$out")"
  {
    bytes 0 0 "$type" 0 1 0                                    # ICONDIR, one entry
    bytes 0 0 0 0 1 0 32 0                                     # 256 x 256, 32 bits
    bytes $((n & 255)) $((n >> 8 & 255)) $((n >> 16 & 255)) $((n >> 24))
    bytes 22 0 0 0                                             # data right after
    cat "$png"
  } >"$out"
}

# The first byte of a load input picks the extension: the position of the
# format's row in the format table (raster/codecs/formats.cpp), found here by
# the format's name; one past the last row picks no extension.
table_rows=$(grep -oE '^ *\{"[^"]+",' raster/codecs/formats.cpp | grep -oE '"[^"]+"' | tr -d '"')
row_of() {
  local i=0 row
  for row in $table_rows; do
    [ "$row" = "$1" ] && { echo $i; return; }
    i=$((i + 1))
  done
  echo "format $1 is not in the table" >&2
  exit 1
}
declare -A load_pick=(
  [jpeg]=$(row_of JPEG) [png]=$(row_of PNG) [gif]=$(row_of GIF) [bmp]=$(row_of BMP)
  [miomap]=$(row_of MioMap) [ico]=$(row_of ICO) [cur]=$(row_of CUR) [pcx]=$(row_of PCX)
  [lazpaint]=$(row_of LazPaint) [psd]=$(row_of PSD) [tga]=$(row_of TGA) [xwd]=$(row_of XWD)
  [xpm]=$(row_of XPM) [pnm]=$(row_of PNM) [webp]=$(row_of WebP)
)
declare -A fixture_ext=(
  [jpeg]=jpg [png]=png [gif]=gif [bmp]=bmp [ico]=ico [cur]=cur [pcx]=pcx [lazpaint]=lzp
  [psd]=psd [tga]=tga [xwd]=xwd [xpm]=xpm [webp]=webp
)
no_extension=$(echo $table_rows | wc -w)

for fmt in "${!fixture_ext[@]}"; do
  for f in tests/fixtures/"$fmt"/*."${fixture_ext[$fmt]}" tests/fixtures/sweep/*."${fixture_ext[$fmt]}"; do
    seed "$fmt" "$f"
  done
done
for f in tests/fixtures/pnm/*.p?m tests/fixtures/sweep/*.p?m; do seed pnm "$f"; done
for f in "$testdata"/pngsuite/*.png; do seed png "$f"; done
for f in "$testdata"/bmpsuite/{g,q,b}/*.bmp; do seed bmp "$f"; done

# MioMap has no fixtures: its two recognised headers and a near miss.
mkdir -p fuzz/corpus/miomap
printf 'RL\x00\x00\x10\x00\x10\x00' >fuzz/corpus/miomap/rl0
printf 'RL\x01\x00\x10\x00\x10\x00' >fuzz/corpus/miomap/rl1
printf 'RL\x02\x00\x10\x00\x10\x00' >fuzz/corpus/miomap/rl2

# PNG entries inside icons and cursors.
for p in basn0g01 basn2c08 basn3p04 basn6a08 basi4a16 tbrn2c08 s01n3p01; do
  [ -f "$testdata/pngsuite/$p.png" ] || continue
  wrap_png 1 "$testdata/pngsuite/$p.png" "fuzz/corpus/ico/png-$p.ico"
  wrap_png 2 "$testdata/pngsuite/$p.png" "fuzz/corpus/cur/png-$p.cur"
done

# The load path: every format behind its own extension, the content-detected
# ones also behind no extension.
for fmt in "${!load_pick[@]}"; do
  [ -d "fuzz/corpus/$fmt" ] || continue
  for f in "fuzz/corpus/$fmt"/*; do
    seed load "$f" "${load_pick[$fmt]}"
    [ "$fmt" = xwd ] || seed load "$f" $no_extension
  done
done
# The watermark command: an origin and a mark behind the header that
# fuzz/fuzz_watermark.cpp describes (Q=, H=, both extensions, the origin's
# length), with results small enough for the target to encode.
declare -A ext_format=(
  [jpg]=JPEG [png]=PNG [gif]=GIF [bmp]=BMP [ico]=ICO [cur]=CUR [pcx]=PCX [lzp]=LazPaint
  [psd]=PSD [tga]=TGA [xwd]=XWD [xpm]=XPM [ppm]=PNM [webp]=WebP
)
watermark_seed() {
  local quality=$1 height=$2 origin=$3 mark=$4
  [ -f "$origin" ] && [ -f "$mark" ] || return 0
  local n h=$((height & 0xFFFF))
  n=$(stat -c %s "$origin")
  mkdir -p fuzz/corpus/watermark
  {
    bytes $((quality - 1)) $((h & 255)) $((h >> 8))
    bytes "$(row_of "${ext_format[${origin##*.}]}")" "$(row_of "${ext_format[${mark##*.}]}")"
    bytes $((n & 255)) $((n >> 8 & 255)) $((n >> 16 & 255)) $((n >> 24))
    cat "$origin" "$mark"
  } >"fuzz/corpus/watermark/q$quality-h$height-$(basename "$origin")-$(basename "$mark")"
}
suite=$testdata/pngsuite
watermark_seed 90 160 samples/photo.jpg samples/logo.png
watermark_seed 100 0 samples/logo.png "$suite/basn6a08.png"
watermark_seed 75 0 samples/logo.png "$suite/tbrn2c08.png"
watermark_seed 50 64 "$suite/basn6a08.png" "$suite/tbrn2c08.png"
watermark_seed 1 0 "$suite/tbrn2c08.png" samples/logo.png
watermark_seed 100 -1 "$suite/basi0g01.png" "$suite/basn3p04.png"
sweep=(tests/fixtures/sweep/*)
settings=("100 0" "85 3" "60 12" "30 -5" "100 1")
for i in "${!sweep[@]}"; do
  mark=${sweep[$(((i + 1) % ${#sweep[@]}))]}
  read -r quality height <<<"${settings[$((i % ${#settings[@]}))]}"
  watermark_seed "$quality" "$height" "${sweep[$i]}" "$mark"
done

for t in fuzz/corpus/*/; do echo "$(basename "$t"): $(ls "$t" | wc -l) seeds"; done
