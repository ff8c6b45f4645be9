"""Tables and target lines from what bench/lib.sh's bench_case left behind.

Times are medians of all of a row's hyperfine runs over the rounds; peak
RSS is the smallest /usr/bin/time %M seen over those runs. Ratios compare rows measured in the same group, one after
the other, so that the shared machine's drift mostly cancels out.

Each target line is also appended, as one JSON object a line, to the file
named by $BENCH_TARGETS where that is set: bench/targets.sh makes its table
from them.
"""
import filecmp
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
    def __init__(self, name, result, d):
        """Row NAME of the case whose results are in folder D."""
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
        rss_file, same_file, output_file = (os.path.join(d, name + ext) for ext in (".rss", ".same", ".output"))
        if os.path.exists(rss_file):
            peaks = [int(l) for l in open(rss_file) if l.strip().isdigit()]
        self.peak = min(peaks) * 1024 if peaks else None
        self.same = open(same_file).read().strip() if os.path.exists(same_file) else None
        self.output = open(output_file).read().strip() if os.path.exists(output_file) else None


class Case:
    def __init__(self, work, cpus, case):
        d = os.path.join(work, "results", cpus, case)
        self.cpus, self.case = cpus, case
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
            self.rows[name] = Row(name, results.get(name), d)

    def median(self, name):
        row = self.rows.get(name)
        return row.median if row else None

    def peak(self, name):
        row = self.rows.get(name)
        return row.peak if row else None

    def input_size(self):
        return os.path.getsize(self.input)


def cpu_sets(work):
    """The CPU sets the cases ran on, in order, as taskset -c lists."""
    return open(os.path.join(work, "cpu_sets")).read().split()


def cpu_count(cpus):
    n = 0
    for part in cpus.split(","):
        first, _, last = part.partition("-")
        n += int(last or first) - int(first) + 1
    return n


def cpus_label(cpus):
    n = cpu_count(cpus)
    return f"{n} CPU{'' if n == 1 else 's'} (taskset -c {cpus})"


def load_cases(work, names):
    """{(cpus, name): Case} for every CPU set and case name."""
    return {(cpus, name): Case(work, cpus, name) for cpus in cpu_sets(work) for name in names}


def baseline_of(name):
    return "baseline" + name[len("qorimgman"):] if name.startswith("qorimgman") else None


def ratio(a, b):
    return a / b if a is not None and b else None


def fmt(value, style, width):
    return f"{value:{width}{style}}" if value is not None else f"{'-':>{width}}"


def print_table(case, ref, ref_label):
    print(f"\n{case.title}, {cpus_label(case.cpus)}; input {case.input_size()} bytes")
    print(f"  {'tool':<26} {'median ms':>10} {'x ' + ref_label:>10} {'x baseline':>11} "
          f"{'peak MiB':>9}  bytes vs baseline")
    ref_t = case.median(ref)
    for row in case.rows.values():
        if row.failed:
            print(f"  {row.label:<26} failed {row.failed}")
            continue
        base = baseline_of(row.name)
        base_t = case.median(base) if base else None
        same = row.same or ""
        print(f"  {row.label:<26} {fmt(row.median and row.median * 1000, '.1f', 10)} "
              f"{fmt(ratio(row.median, ref_t), '.2f', 10)} {fmt(ratio(row.median, base_t), '.3f', 11)} "
              f"{fmt(row.peak and row.peak / MIB, '.1f', 9)}  {same}".rstrip())


def at_most(value, limit):
    return value <= limit if value is not None and limit is not None else None


def at_least(value, limit):
    return value >= limit if value is not None and limit is not None else None


def mib(value):
    return f"{value / MIB:.1f} MiB" if value is not None else "no figure"


def num(value, style=".2f"):
    return f"{value:{style}}" if value is not None else "no figure"


def target(text, ok):
    """A target line of free TEXT, OK True, False or None (no figure)."""
    verdict = {True: "met", False: "NOT MET", None: "n/a"}[ok]
    print(f"  [{verdict:^7}] {text}")


def target_row(what, cpus, figure, baseline, aim, ok, count=None):
    """One row of the targets table: WHAT on the CPU set CPUS (a taskset -c list; None
    where no set of COUNT CPUs was taken), the FIGURE and the BASELINE's
    figure as texts, the AIM as a text, and OK True, False or None (no
    figure to judge)."""
    verdict = {True: "met", False: "NOT MET", None: "n/a"}[ok]
    n = cpu_count(cpus) if cpus else count
    where = f"{n} CPU{'' if n == 1 else 's'}" + (f" ({cpus})" if cpus else "")
    beside = f"; baseline {baseline}" if baseline != "-" else ""
    print(f"  [{verdict:^7}] {what}, {where}: {figure}{beside}; target {aim}")
    path = os.environ.get("BENCH_TARGETS")
    if path:
        with open(path, "a") as f:
            f.write(json.dumps({"what": what, "cpus": where, "figure": figure, "baseline": baseline,
                                "aim": aim, "verdict": verdict}) + "\n")


def per_count(what, cases, name, aims, check):
    """Runs CHECK(case, count) for the case NAME on every CPU set whose CPU
    count has an aim in AIMS ({count: aim text}), and a "not taken" line for
    each count that no set had, so that a figure that could not be taken on
    this machine is named as such."""
    taken = set()
    for (cpus, n), case in cases.items():
        if n == name and cpu_count(cpus) in aims:
            taken.add(cpu_count(cpus))
            check(case, cpu_count(cpus))
    for n in sorted(set(aims) - taken):
        target_row(what, None, "not taken: no such CPU set", "-", aims[n], None, count=n)


def ratio_to(case, name, ref):
    """Row NAME's median and its baseline row's, each over row REF's."""
    base = baseline_of(name)
    return (ratio(case.median(name), case.median(ref)),
            ratio(case.median(base), case.median(ref)) if base else None)


def ratio_at_most(what, cases, name, row, ref, limits):
    """Row ROW's ratio to row REF in case NAME at most limits[CPU count]."""
    def check(case, n):
        r, b = ratio_to(case, row, ref)
        target_row(what, case.cpus, num(r, ".3f"), num(b, ".3f"), f"<= {limits[n]:.2f}", at_most(r, limits[n]))
    per_count(what, cases, name, {n: f"<= {v:.2f}" for n, v in limits.items()}, check)


def faster_than(what, cases, name, row, peer, limits, jobs=None):
    """Row PEER's median over row ROW's (how many times faster ROW is) at
    least limits[CPU count]; with JOBS, the jobs a row runs, the figures
    also give the jobs a second."""
    def check(case, n):
        p = case.median(peer)

        def figure(t):
            r = ratio(p, t)
            if r is None:
                return "no figure"
            return f"{r:.3f} x" + (f" ({jobs / t:.0f} vs {jobs / p:.0f} jobs/s)" if jobs else "")
        target_row(what, case.cpus, figure(case.median(row)), figure(case.median(baseline_of(row))),
               f">= {limits[n]:.2f} x", at_least(ratio(p, case.median(row)), limits[n]))
    per_count(what, cases, name, {n: f">= {v:.2f} x" for n, v in limits.items()}, check)


def no_slower(what, cases, name, row, ref, counts):
    """Row ROW no slower than its baseline row in case NAME on CPU sets of
    COUNTS CPUs; the figures shown are each one's ratio to row REF."""
    aim = f"<= baseline's (noise {NOISE - 1:.0%})"

    def check(case, _):
        r, b = ratio_to(case, row, ref)
        vs = ratio(case.median(row), case.median(baseline_of(row)))
        figure = num(r, ".3f") + (f" ({vs:.3f} x baseline)" if vs else "")
        target_row(what, case.cpus, figure, num(b, ".3f"), aim, at_most(vs, NOISE))
    per_count(what, cases, name, dict.fromkeys(counts, aim), check)


def peak_at_most(what, cases, name, row, limit):
    """Row ROW's peak RSS at most LIMIT bytes on every CPU set."""
    for (cpus, n), case in cases.items():
        if n == name:
            base = baseline_of(row)
            p = case.peak(row)
            target_row(what, cpus, mib(p), mib(case.peak(base)) if base else "-", f"<= {mib(limit)}",
                   at_most(p, limit))


def peak_at_most_half_baseline(what, cases, name, row):
    """Row ROW's peak RSS at most half its baseline row's on every CPU set."""
    for (cpus, n), case in cases.items():
        if n == name:
            p, b = case.peak(row), case.peak(baseline_of(row))
            limit = b / 2 if b else None
            target_row(what, cpus, mib(p), mib(b), f"<= half the baseline's = {mib(limit)}" if b else
                   "<= half the baseline's (run with BASELINE=<rev>)", at_most(p, limit))


def same_bytes(a, b):
    if os.path.isdir(a) and os.path.isdir(b):
        names = sorted(os.listdir(a))
        return names == sorted(os.listdir(b)) and all(same_bytes(os.path.join(a, n), os.path.join(b, n))
                                                      for n in names)
    return os.path.isfile(a) and os.path.isfile(b) and filecmp.cmp(a, b, shallow=False)


def outputs_checked(command, cases):
    """Target lines on the bytes every qorimgman row of COMMAND wrote: on
    each CPU set the same as its baseline row's, and the same on every CPU
    set as on the first."""
    def check(what, cpus, rows, same):
        differ = [f"{n} {row.label}" for n, row in rows if not same(n, row)]
        every = "the one row" if len(rows) == 1 else f"all {len(rows)} rows"
        figure = ("DIFFERENT: " + ", ".join(differ) if differ else f"same in {every}") if rows else "no figure"
        target_row(what, cpus, figure, "-", "same in every row", not differ if rows else None)

    sets = list(dict.fromkeys(cpus for cpus, _ in cases))
    rows = {cpus: [(n, row) for (c, n), case in cases.items() if c == cpus for row in case.rows.values()]
            for cpus in sets}
    for cpus in sets:
        check(f"{command}: qorimgman wrote the baseline's bytes", cpus, [(n, r) for n, r in rows[cpus] if r.same],
              lambda n, row: row.same == "same")
    first = {(n, row.name): row.output for n, row in rows[sets[0]] if row.output}
    for cpus in sets[1:]:
        check(f"{command}: qorimgman wrote the bytes it wrote on CPUs {sets[0]}", cpus,
              [(n, r) for n, r in rows[cpus] if r.output and (n, r.name) in first],
              lambda n, row: same_bytes(row.output, first[n, row.name]))


def none_slower(what, cases, counts=(1,)):
    """One target line per CPU set of COUNTS CPUs: the worst ratio of any
    qorimgman row to its baseline row."""
    for cpus in dict.fromkeys(c for c, _ in cases):
        if cpu_count(cpus) not in counts:
            continue
        worst = None
        for (c, n), case in cases.items():
            if c != cpus:
                continue
            for name in case.rows:
                r = ratio(case.median(name), case.median(baseline_of(name))) if baseline_of(name) else None
                if r is not None and (worst is None or r > worst[0]):
                    first, _, rest = case.title.partition(" ")
                    title = rest if first.isupper() else case.title
                    worst = (r, f"{title} {case.rows[name].label[len('qorimgman'):].strip()}".strip())
        figure = f"worst {worst[0]:.3f} x baseline ({worst[1]})" if worst else "no figure (run with BASELINE=<rev>)"
        target_row(what, cpus, figure, "-", f"<= {NOISE:.2f} x baseline", at_most(worst and worst[0], NOISE))


def baseline_note(work):
    path = os.path.join(work, "baseline")
    if os.path.exists(path):
        print(f"baseline: {open(path).read().strip()}")
    else:
        print("baseline: none (BASELINE=<git rev> adds one)")
