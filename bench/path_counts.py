"""The analysis half of bench/path_counts.sh.

  path_counts.py gcov BUILD SRC RUN     reads the .gcda files under BUILD into
                                        RUN/lines (path:line: text of every
                                        project line that ran) and RUN/funcs
  path_counts.py report SRC RUNS CPUS...  prints the counts of every run

The counts are a reader's starting point: the candidate lists at the end
need a person to say which are seams, settings, mode enums and build
options that change the path.
"""
import collections
import json
import os
import re
import subprocess
import sys

# A file where only these ran is the format table's row for another format.
SCORE_ONLY = re.compile(r"^qim::(\(anonymous namespace\)::)?(Score\w*|StartsWith)\(")
ERROR_TYPES = ("RasterError", "InternalError", "std::")


def gcov(build, src, run):
    build, src = os.path.abspath(build), os.path.abspath(src)
    lines = collections.defaultdict(set)
    funcs = collections.defaultdict(set)
    for d, _, names in os.walk(build):
        for name in names:
            if not name.endswith(".gcda"):
                continue
            out = subprocess.run(["gcov", "--json-format", "--stdout", "-o", d, os.path.join(d, name)],
                                 capture_output=True, cwd=d, check=False).stdout
            for record in out.decode().splitlines():
                if not record.strip():
                    continue
                data = json.loads(record)
                for f in data["files"]:
                    path = os.path.normpath(os.path.join(data.get("current_working_directory", ""), f["file"]))
                    if not path.startswith(src + "/"):
                        continue
                    rel = path[len(src) + 1:]
                    lines[rel].update(l["line_number"] for l in f["lines"] if l["count"] > 0)
                    funcs[rel].update(fn["demangled_name"] for fn in f.get("functions", [])
                                      if fn["execution_count"] > 0)
    with open(os.path.join(run, "lines"), "w") as out:
        for rel in sorted(lines):
            if not lines[rel]:
                continue
            text = open(os.path.join(src, rel), errors="replace").read().split("\n")
            for n in sorted(lines[rel]):
                out.write(f"{rel}:{n}: {text[n - 1]}\n")
    with open(os.path.join(run, "funcs"), "w") as out:
        for rel in sorted(funcs):
            for fn in sorted(funcs[rel]):
                out.write(f"{rel}\t{fn}\n")


class Run:
    def __init__(self, src, run):
        self.src = src
        self.lines = collections.defaultdict(list)  # file -> [(n, text)]
        for record in open(os.path.join(run, "lines"), errors="replace"):
            path, n, text = record.rstrip("\n").split(":", 2)
            self.lines[path].append((int(n), text[1:]))
        self.funcs = collections.defaultdict(set)
        for record in open(os.path.join(run, "funcs")):
            path, fn = record.rstrip("\n").split("\t", 1)
            self.funcs[path].add(fn)
        self.score_only = {p for p in self.lines
                           if self.funcs[p] and all(SCORE_ONLY.match(f) for f in self.funcs[p])}
        self.files = sorted(p for p in self.lines if p not in self.score_only)
        code = [re.sub(r"//.*", "", t) for p in self.files for _, t in self.lines[p]]
        code += [f for p in self.files for f in self.funcs[p]]
        self.code = "\n".join(code)
        self.shim = open(os.path.join(run, "shim")).read().splitlines()
        self.status = open(os.path.join(run, "status")).read().strip()
        self.starts = ("\n" + open(os.path.join(run, "starts")).read()).split("\n#0 ")

    def named(self, name):
        """How often a line that ran names `name`, not as another type's
        member (FailureKind::TooLarge) nor as a forwarded template argument."""
        return len(re.findall(r"(?<!::)\b" + re.escape(name) + r"\b(?!\s*&&)", self.code))

    def scanned(self):
        """The files that ran and every project header they include."""
        seen, todo = set(), list(self.files)
        while todo:
            p = todo.pop()
            if p in seen or p in self.score_only or not os.path.exists(os.path.join(self.src, p)):
                continue
            seen.add(p)
            for line in open(os.path.join(self.src, p), errors="replace"):
                m = re.match(r'\s*#\s*include\s+"([^"]+)"', line)
                if m:
                    todo.append(m.group(1))
        return sorted(seen)

    def source(self, path):
        return open(os.path.join(self.src, path), errors="replace").read().split("\n")


TYPE = re.compile(r"^\s*(?:template\s*<[^>]*>\s*)?(class|struct|union|enum class|enum struct|enum)\s+"
                  r"(?:\[\[\w+\]\]\s*)?(\w+(?:::\w+)*)(?:\s+final)?\s*(?::[^;{]*)?\{")


def types_used(r):
    found = []
    ran = {(p, n) for p in r.files for n, _ in r.lines[p]}
    for p in r.scanned():
        for i, line in enumerate(r.source(p), 1):
            m = TYPE.match(line)
            if not m:
                continue
            kind, name = m.group(1), m.group(2)
            uses = r.named(name.split("::")[-1]) - ((p, i) in ran)
            if kind == "enum":  # unscoped: its enumerators name it
                uses += sum(r.named(e) for e in re.findall(r"\b(k\w+)", line[line.index("{") + 1:]))
            if uses > 0:
                found.append((kind.split()[0], name, p))
    return sorted(set(found))


VARIABLE = re.compile(r"^(?:(?:static|extern|inline|thread_local)\s+)*((?:std::atomic<[^>]*>|[\w:]+(?:<[^;=]*>)?))\s+"
                      r"(\w+)\s*(?:\{[^}]*\}|=[^;]*)?;\s*$")
NOT_A_TYPE = ("return", "using", "typedef", "friend", "class", "struct", "enum", "namespace", "concept",
              "delete", "throw", "goto", "case", "else", "co_return")


def candidates(r):
    """Lines a reader must judge, each marked * where a line that ran holds
    it or names what it declares."""
    ran = {(p, n) for p in r.files for n, _ in r.lines[p]}
    out = collections.defaultdict(list)
    for p in r.scanned():
        depth = 0
        for i, line in enumerate(r.source(p), 1):
            bare = re.sub(r"//.*", "", line)
            stripped = bare.strip()
            here = (p, i) in ran

            def add(title, name=None):
                used = here or (name is not None and r.named(name) > 0)
                out[title].append(("*" if used else " ", p, i, line.strip()))

            if "std::function" in bare and "#include" not in bare:
                alias = re.match(r"using\s+(\w+)\s*=", stripped)
                add("std::function declarations", alias.group(1) if alias else None)
            m = re.search(r"\bthrow\s+([\w:]+)", bare)
            if m and not m.group(1).startswith(ERROR_TYPES):
                add("throws of other types than the errors")
            if re.search(r"\b(getenv|secure_getenv|environ)\b", bare):
                add("environment reads")
            if re.match(r"\s*#\s*(if|ifdef|ifndef|elif)\b", line):
                add("preprocessor switches")
            v = VARIABLE.match(stripped)
            if (v and (depth == 0 or stripped.startswith("static ")) and "constexpr" not in stripped
                    and not re.match(r"const\b", stripped) and v.group(1) not in NOT_A_TYPE
                    and not re.search(r"\bconst\s", stripped)):
                add("namespace-scope and static variables", v.group(2))
            # A namespace's braces hold no function; braces of anything else do.
            if not re.match(r"\s*(namespace\b|}\s*//\s*namespace)", line):
                depth = max(depth + bare.count("{") - bare.count("}"), 0)
    return out


def report(src, runs, cpu_sets):
    for job in ("png_to_jpg", "watermark"):
        print(f"\n==== {job}")
        union = {}
        per = {cpus: Run(src, os.path.join(runs, f"{job}.{cpus}")) for cpus in cpu_sets}
        for cpus, r in per.items():
            total = sum(len(r.source(p)) - 1 for p in r.files)
            executed = sum(len(r.lines[p]) for p in r.files)
            threads = next((l for l in r.shim if l.startswith("threads:")), "threads: ?")
            thrown = collections.Counter(l[len("thrown: "):] for l in r.shim if l.startswith("thrown: "))
            print(f"CPUs {cpus}: status {r.status}; {len(r.files)} files, {total} lines, {executed} executed; "
                  f"{len(types_used(r))} types; {threads}; thrown: {dict(thrown) or 'none'}")
            for start in r.starts[1:]:
                frames = [re.sub(r"^#\d+\s+(0x[0-9a-f]+ in )?", "", f) for f in start.split("\n") if f.strip()]
                ours = [re.sub(r"\s*\(.*\)\s+at\s+", " at ", f) for f in frames
                        if " at " in f and "/nptl/" not in f and "std::" not in f.split(" at ")[0]]
                print("  thread started from: " + " <- ".join(o.split(src + "/")[-1] for o in ours[:3]))
            for p in r.files:
                union.setdefault(p, set()).add(cpus)
        print("files that ran (most lines executed on one CPU set/total lines; CPU sets where not all):")
        last = per[cpu_sets[-1]]
        for p in sorted(union):
            r = max((per[c] for c in union[p]), key=lambda r: len(r.lines[p]))
            note = "" if len(union[p]) == len(cpu_sets) else "  only on " + " ".join(sorted(union[p]))
            print(f"  {p} {len(r.lines[p])}/{len(r.source(p)) - 1}{note}")
        print("format-table rows only: " + " ".join(sorted(os.path.basename(p) for p in last.score_only)))
        everything = sorted({t for r in per.values() for t in types_used(r)})
        print(f"types used on any CPU set ({len(everything)}):")
        for kind, name, p in everything:
            print(f"  {kind:<6} {name:<28} {p}")
        merged = collections.defaultdict(dict)
        for r in per.values():
            for title, rows in candidates(r).items():
                for mark, p, i, text in rows:
                    old = merged[title].get((p, i))
                    merged[title][(p, i)] = ("*" if mark == "*" or (old and old[0] == "*") else " ", text)
        for title in sorted(merged):
            print(f"{title} (* where a line that ran holds it):")
            for (p, i), (mark, text) in sorted(merged[title].items()):
                print(f"  {mark} {p}:{i}: {text[:110]}")


if __name__ == "__main__":
    if sys.argv[1] == "gcov":
        gcov(*sys.argv[2:5])
    else:
        report(sys.argv[2], sys.argv[3], sys.argv[4:])
