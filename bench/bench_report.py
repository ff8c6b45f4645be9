"""Tables and target lines from what bench/lib.sh's bench_case left behind.

Times are medians of all of a row's hyperfine runs over the rounds; peak
RSS is the smallest /usr/bin/time %M seen over those runs. Ratios compare rows measured in the same group, one after
the other, so that the shared machine's drift mostly cancels out.
"""
import glob
import json
import os
import statistics

MIB = 1024 * 1024

# "No slower than the baseline" is judged on medians of a few runs on a
# shared machine; a ratio up to this is reported as within noise. Two builds
# of one revision (BASELINE=HEAD) show what the noise is at the time.
NOISE = 1.03


class Row:
    def __init__(self, name, result, rss_file, same_file):
        self.name = name
        self.label = name.replace("_", " ")
        self.failed = None
        if not result:
            self.failed = "without a result"
        else:
            bad = [c for c in result["exit_codes"] if c != 0]
            if bad:
                self.failed = "by a signal" if bad[0] is None else f"with exit status {bad[0]}"
        self.median = None if self.failed else statistics.median(result["times"])
        peaks = []
        if os.path.exists(rss_file):
            peaks = [int(l) for l in open(rss_file) if l.strip().isdigit()]
        self.peak = min(peaks) * 1024 if peaks else None
        self.same = open(same_file).read().strip() if os.path.exists(same_file) else None


class Case:
    def __init__(self, work, mode, case):
        d = os.path.join(work, "results", mode, case)
        self.mode, self.case = mode, case
        self.title = open(os.path.join(d, "title")).read().strip()
        self.input = open(os.path.join(d, "input")).read().strip()
        results = {}
        for f in sorted(glob.glob(os.path.join(d, "times.*.json"))):
            for r in json.load(open(f))["results"]:
                merged = results.setdefault(r["command"], {"times": [], "exit_codes": []})
                merged["times"] += r["times"]
                merged["exit_codes"] += r["exit_codes"]
        self.rows = {}
        for name in open(os.path.join(d, "order")).read().split():
            self.rows[name] = Row(name, results.get(name), os.path.join(d, name + ".rss"),
                                  os.path.join(d, name + ".same"))

    def median(self, name):
        row = self.rows.get(name)
        return row.median if row else None

    def peak(self, name):
        row = self.rows.get(name)
        return row.peak if row else None

    def input_size(self):
        return os.path.getsize(self.input)


def mode_label(mode):
    return "all CPUs" if mode == "all" else "one CPU (taskset -c 0)"


def baseline_of(name):
    return "baseline" + name[len("qorimgman"):] if name.startswith("qorimgman") else None


def ratio(a, b):
    return a / b if a is not None and b else None


def fmt(value, style, width):
    return f"{value:{width}{style}}" if value is not None else f"{'-':>{width}}"


def print_table(case, ref, ref_label):
    print(f"\n{case.title}, {mode_label(case.mode)}; input {case.input_size()} bytes")
    print(f"  {'tool':<26} {'median ms':>10} {'x ' + ref_label:>10} {'x baseline':>11} "
          f"{'peak MiB':>9}  output")
    ref_t = case.median(ref)
    for row in case.rows.values():
        if row.failed:
            print(f"  {row.label:<26} failed {row.failed}")
            continue
        base = baseline_of(row.name)
        base_t = case.median(base) if base else None
        same = {"same": "same bytes as baseline", "DIFFERENT": "DIFFERS from baseline"}.get(row.same, "")
        print(f"  {row.label:<26} {fmt(row.median and row.median * 1000, '.1f', 10)} "
              f"{fmt(ratio(row.median, ref_t), '.2f', 10)} {fmt(ratio(row.median, base_t), '.3f', 11)} "
              f"{fmt(row.peak and row.peak / MIB, '.1f', 9)}  {same}".rstrip())


def at_most(value, limit):
    return value <= limit if value is not None and limit is not None else None


def mib(value):
    return f"{value / MIB:.1f} MiB" if value is not None else "no figure"


def target(text, ok):
    verdict = {True: "met", False: "NOT MET", None: "n/a"}[ok]
    print(f"  [{verdict:^7}] {text}")


def no_slower(case, name, what):
    """Target line: row NAME against its baseline row in CASE."""
    base = baseline_of(name)
    r = ratio(case.median(name), case.median(base))
    if r is None:
        target(f"{what}: no slower than the baseline (run with BASELINE=<rev>)", None)
        return
    text = f"{what}: {r:.3f} x baseline"
    if r <= 1.0:
        target(text, True)
    elif r <= NOISE:
        target(text + f" (within the {NOISE - 1:.0%} noise allowance)", True)
    else:
        target(text, False)


def baseline_note(work):
    path = os.path.join(work, "baseline")
    if os.path.exists(path):
        print(f"baseline: {open(path).read().strip()}")
    else:
        print("baseline: none (BASELINE=<git rev> adds one)")
