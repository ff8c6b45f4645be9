# shellcheck shell=bash
# Shared by bench/watermark.sh, bench/png_to_jpg.sh and bench/small_jobs.sh;
# sourced from the project root. It installs the peers, builds qorimgman and
# the floors into build-bench/, optionally builds a baseline revision
# (BASELINE=<git rev>) so that old and new code run side by side, and times
# groups of commands with hyperfine pinned to each of a few CPU sets.
#
# Every timed run goes through /usr/bin/time -f %M, so the peak RSS of a row
# is the best of all its runs (warm-ups included) at no extra cost; the wrapper
# adds about a millisecond to every row alike.

bench_init() {
  # BENCH_PEERS, where set, names the other tools to install instead of
  # ImageMagick and libvips (empty for a script that times qorimgman alone).
  # shellcheck disable=SC2086
  bash scripts/setup.sh ${BENCH_PEERS-imagemagick libvips-tools} hyperfine time python3 libpng-dev
  BENCH_ROOT=$PWD
  BENCH_BUILD=$BENCH_ROOT/build-bench
  bench_build "$BENCH_ROOT" "$BENCH_BUILD" qorimgman "$@"
  # shellcheck disable=SC2034 # the scripts that source this read QIM and BASE_QIM
  QIM=$BENCH_BUILD/qorimgman

  BENCH_WORK=$(mktemp -d -p "$(bench_disk_tmp)" qorimgman-bench.XXXXXX)
  trap bench_cleanup EXIT
  trap 'exit 130' INT TERM HUP
  bench_cpu_sets

  # Debian's ImageMagick policy caps the pixel cache at 256 MiB of memory and
  # 128 MP, so it fails on 150 MP and spills 64 MP to disk; a private policy
  # lets it work in memory as someone converting large photos would set it.
  mkdir -p "$BENCH_WORK/magick"
  cat >"$BENCH_WORK/magick/policy.xml" <<'EOF'
<policymap>
  <policy domain="resource" name="memory" value="16GiB"/>
  <policy domain="resource" name="map" value="16GiB"/>
  <policy domain="resource" name="disk" value="16GiB"/>
  <policy domain="resource" name="area" value="1GP"/>
  <policy domain="resource" name="width" value="64KP"/>
  <policy domain="resource" name="height" value="64KP"/>
</policymap>
EOF
  export MAGICK_CONFIGURE_PATH=$BENCH_WORK/magick

  # shellcheck disable=SC2034
  BASE_QIM=
  if [ -n "${BASELINE:-}" ]; then
    local rev
    rev=$(git rev-parse --verify "${BASELINE}^{commit}")
    # A revision's build is kept in build-bench/, so that the scripts run
    # one after the other (bench/targets.sh) build it once. It is reused
    # only once its program is linked, which is the build's last step.
    local base_build=$BENCH_BUILD/baseline-$rev
    if [ ! -x "$base_build/qorimgman" ]; then
      echo "building baseline $BASELINE ($rev)" >&2
      BENCH_BASELINE_SRC=$BENCH_WORK/baseline-src
      git worktree add -q --detach "$BENCH_BASELINE_SRC" "$rev"
      rm -rf "$base_build"
      bench_build "$BENCH_BASELINE_SRC" "$base_build" qorimgman
    fi
    # shellcheck disable=SC2034
    BASE_QIM=$base_build/qorimgman
    echo "$BASELINE ($(git log -1 --format='%h %s' "$rev"))" >"$BENCH_WORK/baseline"
  fi
}

# CPU_SETS="0 0-1 0-5" (the default) names the CPU sets every case runs on,
# each as taskset -c takes it. A set with CPUs this process may not run on
# (a smaller machine, a cgroup's cpuset) is left out with a note: taskset
# would quietly run it on fewer CPUs than its figures claim.
bench_cpu_sets() {
  local want set size have
  read -r -a want <<<"${CPU_SETS:-0 0-1 0-5}"
  BENCH_CPU_SETS=()
  for set in "${want[@]}"; do
    size=$(bench_set_size "$set")
    if [ "$size" = "?" ]; then
      echo "CPU set $set: not a list of CPUs and ranges (such as 0-1,4)" >&2
      exit 2
    fi
    # shellcheck disable=SC2016 # awk's own $2
    have=$(taskset -c "$set" awk '/^Cpus_allowed_list/ { print $2 }' /proc/self/status 2>/dev/null) || have=
    if [ -n "$have" ] && [ "$(bench_set_size "$have")" = "$size" ]; then
      BENCH_CPU_SETS+=("$set")
    else
      echo "CPU set $set: ${have:-none} of its CPUs can be had here; its figures are not taken" >&2
    fi
  done
  if [ ${#BENCH_CPU_SETS[@]} -eq 0 ]; then
    echo "none of the CPU sets ${want[*]} can be had here" >&2
    exit 2
  fi
  printf '%s\n' "${BENCH_CPU_SETS[@]}" >"$BENCH_WORK/cpu_sets"
}

# bench_set_size LIST: how many CPUs a taskset -c list such as 0-1,4 names.
bench_set_size() {
  local part n=0
  local -a parts
  IFS=, read -r -a parts <<<"$1"
  for part in "${parts[@]}"; do
    if [[ $part =~ ^([0-9]+)-([0-9]+)$ ]]; then
      n=$((n + BASH_REMATCH[2] - BASH_REMATCH[1] + 1))
    elif [[ $part =~ ^[0-9]+$ ]]; then
      n=$((n + 1))
    else
      echo "?"
      return
    fi
  done
  echo "$n"
}

# bench_build SOURCE BUILD TARGET...
bench_build() {
  local src=$1 dir=$2
  shift 2
  cmake -S "$src" -B "$dir" -DCMAKE_BUILD_TYPE=Release -DQORIMGMAN_TESTS=OFF \
    -DQORIMGMAN_SANITIZE=OFF -DQORIMGMAN_FUZZ=OFF >/dev/null
  local t
  for t in "$@"; do cmake --build "$dir" -j 6 --target "$t" >/dev/null; done
}

# Generated inputs and outputs reach a few hundred MiB: keep them off a
# memory-backed /tmp.
bench_disk_tmp() {
  local d
  for d in "${TMPDIR:-/tmp}" /var/tmp; do
    if [ -d "$d" ] && [ -w "$d" ] && [ "$(stat -f -c %T "$d")" != tmpfs ]; then
      echo "$d"
      return
    fi
  done
  mkdir -p "$BENCH_ROOT/build-bench/tmp"
  echo "$BENCH_ROOT/build-bench/tmp"
}

bench_cleanup() {
  # Only our own worktree is removed (the baseline's build stays); other
  # worktrees of the repository are left alone.
  if [ -n "${BENCH_BASELINE_SRC:-}" ]; then
    git -C "$BENCH_ROOT" worktree remove --force "$BENCH_BASELINE_SRC" 2>/dev/null ||
      { rm -rf "$BENCH_BASELINE_SRC" && git -C "$BENCH_ROOT" worktree prune; } || true
  fi
  [ -n "${BENCH_WORK:-}" ] && rm -rf "$BENCH_WORK"
}

# bench_case CPUS CASE TITLE INPUT RUNS WARMUP NAME COMMAND [NAME COMMAND]...
# CPUS is a taskset -c list (one of BENCH_CPU_SETS); hyperfine runs pinned
# to it, and so does everything it starts. NAME is a file-safe row label
# ("_" shows as a blank). A COMMAND is split into words by hyperfine itself,
# without a shell. The runs are spread over up to ten rounds, each timing
# every row in turn, so that the shared machine's load changing over a
# minute does not land on one row only. Before every run the page cache's
# dirty data is written out (sync): only some of the tools flush their
# output, and a flush that also has to write what the tool before left
# unwritten would charge one tool for another.
# BENCH_RUNS=N in the environment overrides every case's runs (N of them, no
# warm-up), for a quick check that a script works.
bench_case() {
  local cpus=$1 case=$2 title=$3 input=$4 runs=${BENCH_RUNS:-$5} warmup=$6
  shift 6
  [ -n "${BENCH_RUNS:-}" ] && warmup=0
  local dir=$BENCH_WORK/results/$cpus/$case
  mkdir -p "$dir"
  printf '%s\n' "$title" >"$dir/title"
  printf '%s\n' "$input" >"$dir/input"
  local names=() commands=()
  while [ $# -gt 0 ]; do
    names+=("$1")
    commands+=("/usr/bin/time -f %M -a -o $dir/$1.rss $2")
    printf '%s\n' "$1" >>"$dir/order"
    shift 2
  done
  echo "timing $case on CPUs $cpus" >&2
  local rounds=$((runs < 10 ? runs : 10)) round i k=${#names[@]}
  for ((round = 0; round < rounds; round++)); do
    # Round r takes runs * (r + 1) / rounds - runs * r / rounds runs, and
    # starts one row further on, so that no row always runs first.
    local n=$((runs * (round + 1) / rounds - runs * round / rounds)) args=()
    for ((i = 0; i < k; i++)); do
      args+=(-n "${names[(i + round) % k]}" "${commands[(i + round) % k]}")
    done
    taskset -c "$cpus" hyperfine -N -i --style basic --prepare sync \
      --warmup "$([ "$round" = 0 ] && echo "$warmup" || echo 0)" \
      --runs "$n" --export-json "$dir/times.$round.json" "${args[@]}" >>"$dir/hyperfine.log" 2>&1 ||
      echo "hyperfine failed for $case; see the table" >&2
  done
}

# bench_same_output CPUS CASE NAME NEW [OLD]: notes NEW, the file (or folder
# of files) row NAME wrote, so that the report can check that every CPU set
# wrote the same bytes; with OLD, what its baseline row wrote, also whether
# the two are the same bytes, which every change must keep.
bench_same_output() {
  local dir=$BENCH_WORK/results/$1/$2
  printf '%s\n' "$4" >"$dir/$3.output"
  [ $# -ge 5 ] || return 0
  if diff -rq "$4" "$5" >/dev/null 2>&1; then echo same; else echo DIFFERENT; fi >"$dir/$3.same"
}
