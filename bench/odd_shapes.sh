#!/usr/bin/env bash
# Times PNG_TO_JPG on grey PNGs whose shape, not their size, sets the cost,
# pinned with taskset to 1, 2, 4 and 6 CPUs (CPUs 0, 0-1, 0-3, 0-5): no
# shape may take longer on more CPUs than about its time on one.
#   1 x 16,777,216 (32 KB), 4 x 4,194,304 (20 KB), 1 x 400,000,000 (776 KB):
#     all zero samples at zlib level 9; too tall for a JPEG, so each ends
#     with status 301 (45 as the shell sees it) once every row is decoded.
#   2000 x 2000 of a million tiny deflate blocks (12 MB): dynamic blocks of
#     four literals each under an empty distance code (make_odd_png.cpp).
# Prints each row's median wall time, its ratio to the same build on one
# CPU and to the baseline, its exit status, and the targets as lines to
# check (nothing here fails on them).
#
#   bench/odd_shapes.sh                 today's tree only
#   BASELINE=main bench/odd_shapes.sh   also a build of revision main
#
# The 400 M case has 3 runs a row; an old build that wakes its consumer
# thread for every 16 rows takes minutes a run there on two CPUs or more.
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib.sh
BENCH_PEERS='' bench_init make_odd_png

in=$BENCH_WORK/in
mkdir -p "$in"
echo "generating inputs in $BENCH_WORK" >&2
make=$BENCH_BUILD/bench/make_odd_png
"$make" deflate 1 16777216 "$in/1x16m.png"
"$make" deflate 4 4194304 "$in/4x4m.png"
"$make" deflate 1 400000000 "$in/1x400m.png"
"$make" tiny-blocks 2000 2000 4 "$in/tiny_blocks.png"

cases=(1x16m 4x4m 1x400m tiny_blocks)
declare -A title=([1x16m]="1 x 16,777,216 grey" [4x4m]="4 x 4,194,304 grey"
  [1x400m]="1 x 400,000,000 grey" [tiny_blocks]="2000 x 2000 grey, a million tiny deflate blocks")
declare -A runs=([1x16m]=10 [4x4m]=10 [1x400m]=3 [tiny_blocks]=10)
declare -A warmup=([1x16m]=1 [4x4m]=1 [1x400m]=0 [tiny_blocks]=1)
declare -A cpus=([cpu1]=0 [cpu2]=0-1 [cpu4]=0-3 [cpu6]=0-5)

for c in "${cases[@]}"; do
  out=$BENCH_WORK/results/0-5/$c
  png=$in/$c.png
  rows=()
  for n in cpu1 cpu2 cpu4 cpu6; do
    rows+=("qorimgman_$n" "taskset -c ${cpus[$n]} $QIM PNG_TO_JPG O=$png D=$out/qim_$n.jpg")
    [ -n "$BASE_QIM" ] && rows+=("baseline_$n" "taskset -c ${cpus[$n]} $BASE_QIM PNG_TO_JPG O=$png D=$out/base_$n.jpg")
  done
  # Each row pins itself; hyperfine keeps to the widest of their sets.
  bench_case 0-5 "$c" "PNG_TO_JPG ${title[$c]}" "$png" "${runs[$c]}" "${warmup[$c]}" "${rows[@]}"
done

python3 - "$BENCH_WORK" "${cases[@]}" <<'PY'
import glob, json, os, statistics, sys
sys.path.insert(0, "bench")
from bench_report import at_most, baseline_note, ratio, target

work, cases = sys.argv[1], sys.argv[2:]
ABOUT = 1.10  # "about its time on one CPU", on a shared machine
baseline_note(work)
checks = []
for case in cases:
    d = os.path.join(work, "results", "0-5", case)
    rows = {}
    for f in sorted(glob.glob(os.path.join(d, "times.*.json"))):
        for r in json.load(open(f))["results"]:
            row = rows.setdefault(r["command"], {"times": [], "codes": set()})
            row["times"] += r["times"]
            row["codes"].update(r["exit_codes"])
    title = open(os.path.join(d, "title")).read().strip()
    size = os.path.getsize(open(os.path.join(d, "input")).read().strip())
    print(f"\n{title}; input {size} bytes")
    print(f"  {'build':<10} {'CPUs':>4} {'median ms':>10} {'x 1 CPU':>8} {'x baseline':>11}  exit status")
    med = {name: statistics.median(r["times"]) for name, r in rows.items() if r["times"]}
    for build in ("qorimgman", "baseline"):
        for n in (1, 2, 4, 6):
            name = f"{build}_cpu{n}"
            if name not in rows:
                continue
            m = med.get(name)
            one = ratio(m, med.get(f"{build}_cpu1"))
            base = ratio(m, med.get(f"baseline_cpu{n}")) if build == "qorimgman" else None
            codes = ",".join(str(c) for c in sorted(rows[name]["codes"], key=str))
            print(f"  {build:<10} {n:>4} {m * 1000:>10.1f} {one:>8.2f} "
                  f"{'-' if base is None else f'{base:.3f}':>11}  {codes}")
            if build == "qorimgman" and n > 1:
                checks.append((f"{title}, {n} CPUs: {one:.2f} x one CPU", at_most(one, ABOUT)))
print(f"\nTargets (to check by eye; nothing fails on them): no shape over {ABOUT:.2f} x its time on one CPU")
for text, ok in checks:
    target(text, ok)
PY
