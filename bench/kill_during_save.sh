#!/usr/bin/env bash
# Kills PNG_TO_JPG jobs part-way and counts what each kill left where the
# destination was: the old file, the new one, a hidden .qim-* name beside it
# (complete or not), or, for a destination rewritten in place (it has a
# second hard link), a file ending in zeros that neither version has, or
# another mixture of the two.
#
#   bench/kill_during_save.sh                 today's tree only
#   BASELINE=main bench/kill_during_save.sh   also a build of revision main
#   KILLS=3000 INPLACE_KILLS=500              runs per binary and path
#
# Each run sends SIGKILL or SIGTERM in turn after a random delay, uniform
# between 30 % and 110 % of the job's median time, so that most kills land
# in the save at the end. Every binary meets the same delays, in turn, each
# going first every other pair of runs.
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib.sh
bash scripts/setup.sh python3
BENCH_ROOT=$PWD
BENCH_BUILD=$BENCH_ROOT/build-bench
bench_build "$BENCH_ROOT" "$BENCH_BUILD" qorimgman
BENCH_WORK=$(mktemp -d -p "$(bench_disk_tmp)" qorimgman-kills.XXXXXX)
trap bench_cleanup EXIT
trap 'exit 130' INT TERM HUP

binaries=(today "$BENCH_BUILD/qorimgman")
if [ -n "${BASELINE:-}" ]; then
  rev=$(git rev-parse --verify "${BASELINE}^{commit}")
  echo "building baseline $BASELINE ($rev)" >&2
  BENCH_BASELINE_SRC=$BENCH_WORK/baseline-src
  git worktree add -q --detach "$BENCH_BASELINE_SRC" "$rev"
  bench_build "$BENCH_BASELINE_SRC" "$BENCH_WORK/baseline-build" qorimgman
  binaries+=("$BASELINE" "$BENCH_WORK/baseline-build/qorimgman")
fi

python3 - "$BENCH_WORK" "${KILLS:-3000}" "${INPLACE_KILLS:-500}" "${binaries[@]}" <<'EOF'
import os, random, signal, statistics, struct, subprocess, sys, time, zlib

work, kills, inplace_kills = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
binaries = list(zip(sys.argv[4::2], sys.argv[5::2]))

def png(width, height, seed):
    rng = random.Random(seed)
    raw = b"".join(b"\0" + rng.randbytes(width * 3) for _ in range(height))
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(raw, 1)) + chunk(b"IEND", b""))

OLD = bytes(range(1, 256)) * 4  # never ends in a zero byte, nor does a JPEG

def run(binary, origin, folder, name, second_name, delay, sig):
    dest = os.path.join(folder, name)
    for entry in os.listdir(folder):
        os.unlink(os.path.join(folder, entry))
    with open(dest, "wb") as f:
        f.write(OLD)
    if second_name:
        os.link(dest, os.path.join(folder, second_name))
    job = subprocess.Popen([binary, "PNG_TO_JPG", "O=" + origin, "D=" + dest], stdin=subprocess.DEVNULL)
    if delay is not None:
        time.sleep(delay)
        job.send_signal(sig)
    job.wait()
    return dest

def classify(folder, dest, new):
    with open(dest, "rb") as f:
        now = f.read()
    hidden = [e for e in os.listdir(folder) if e.startswith(".qim-")]
    if hidden:
        with open(os.path.join(folder, hidden[0]), "rb") as f:
            return "hidden, complete" if f.read() == new else "hidden, partial"
    if now == OLD:
        return "old"
    if now == new:
        return "new"
    return "zero tail" if now.endswith(b"\0") else "mixture"

for path, runs, width, second in (("replaced by rename", kills, 256, None),
                                  ("rewritten in place", inplace_kills, 1024, "second-name.jpg")):
    origin = os.path.join(work, f"in-{width}.png")
    with open(origin, "wb") as f:
        f.write(png(width, width, width))
    results = {}
    for label, binary in binaries:
        folder = os.path.join(work, "out-" + label.replace("/", "_"))
        os.makedirs(folder, exist_ok=True)
        times = []
        for _ in range(15):
            start = time.monotonic()
            dest = run(binary, origin, folder, "photo.jpg", second, None, None)
            times.append(time.monotonic() - start)
        with open(dest, "rb") as f:
            new = f.read()
        results[label] = (folder, new, statistics.median(times), {})
    rng = random.Random(16)
    for i in range(runs):
        fraction = rng.uniform(0.3, 1.1)
        sig = signal.SIGKILL if i % 2 == 0 else signal.SIGTERM
        for label, binary in binaries[i // 2 % 2:] + binaries[:i // 2 % 2]:
            folder, new, median, counts = results[label]
            dest = run(binary, origin, folder, "photo.jpg", second, fraction * median, sig)
            key = (signal.Signals(sig).name, classify(folder, dest, new))
            counts[key] = counts.get(key, 0) + 1
    print(f"\n{path}: {runs} kills of PNG_TO_JPG of a {width} x {width} noise PNG")
    for label, (folder, new, median, counts) in results.items():
        print(f"  {label}: job median {median * 1000:.1f} ms, JPEG {len(new)} bytes")
        for key in sorted(counts):
            print(f"    {key[0]:8} {key[1]:18} {counts[key]}")
EOF
