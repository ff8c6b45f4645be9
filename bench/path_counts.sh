#!/usr/bin/env bash
# Counts what a reader must follow for two large jobs, PNG_TO_JPG of the
# 4096 x 4096 benchmark photo PNG and WATERMARK of the 4096 x 4096 photo
# JPEG with the 500 x 500 logo (the inputs of bench/compare_builds.sh), on
# one, two and six CPUs. It builds REV (default: the working tree) with gcov
# coverage, unoptimised, runs each job once per CPU set and prints, from the
# lines that ran:
#   - the files whose code ran, with their lines and the lines executed,
#     less the files where only a format's score function ran (the format
#     table's other rows, listed apart);
#   - the classes, structs and enums defined in those files (and the project
#     headers they include) that are named in a line that ran;
#   - the most threads alive at once and where each was started, and every
#     exception thrown (both through an LD_PRELOAD shim);
#   - candidates for a reader to judge: std::function declarations, throw
#     sites of types other than the errors, namespace-scope and static
#     variables and environment reads, and preprocessor switches, each
#     marked where a line that ran names it.
#
#   bench/path_counts.sh [REV]      CPU_SETS="0 0,1 0-5" by default
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib.sh
# shellcheck disable=SC2034 # bench_disk_tmp reads it
BENCH_ROOT=$PWD
read -r -a cpu_sets <<<"${CPU_SETS:-0 0,1 0-5}"
bash scripts/setup.sh imagemagick python3 gdb

work=$(mktemp -d -p "$(bench_disk_tmp)" qorimgman-counts.XXXXXX)
src=$PWD
cleanup() {
  [ "$src" != "$PWD" ] && git worktree remove --force "$src" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP
if [ -n "${1:-}" ]; then
  src=$work/src
  git worktree add -q --detach "$src" "$(git rev-parse --verify "$1^{commit}")"
fi

build=$work/build
echo "building $(git -C "$src" log -1 --format='%h %s') with coverage" >&2
cmake -S "$src" -B "$build" -DCMAKE_BUILD_TYPE=Debug -DQORIMGMAN_TESTS=OFF \
  -DCMAKE_CXX_FLAGS_DEBUG="-O0 -g -DNDEBUG --coverage" -DCMAKE_C_FLAGS_DEBUG="-O0 -g -DNDEBUG --coverage" \
  -DCMAKE_EXE_LINKER_FLAGS=--coverage >/dev/null
cmake --build "$build" -j 4 --target qorimgman make_bench_raw make_bench_jpeg >/dev/null

# Counts the threads alive at once and names every exception thrown.
cat >"$work/shim.cpp" <<'EOF'
#include <cxxabi.h>
#include <dlfcn.h>
#include <pthread.h>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <typeinfo>
namespace {
std::atomic<int> live{1}, most{1}, started{0};
struct Start { void* (*fn)(void*); void* arg; };
void Gone(void*) { live.fetch_sub(1); }
void* Trampoline(void* p) {
  const Start s = *static_cast<Start*>(p);
  delete static_cast<Start*>(p);
  int now = live.fetch_add(1) + 1, m = most.load();
  while (now > m && !most.compare_exchange_weak(m, now)) {}
  void* r = nullptr;
  pthread_cleanup_push(Gone, nullptr);
  r = s.fn(s.arg);
  pthread_cleanup_pop(1);
  return r;
}
struct Report {
  ~Report() { std::fprintf(stderr, "threads: started %d, most alive at once %d\n", started.load(), most.load()); }
} report;
}  // namespace
extern "C" int pthread_create(pthread_t* t, const pthread_attr_t* a, void* (*fn)(void*), void* arg) {
  using Real = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  static Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "pthread_create"));
  started.fetch_add(1);
  return real(t, a, Trampoline, new Start{fn, arg});
}
extern "C" [[noreturn]] void __cxa_throw(void* obj, std::type_info* type, void (*dest)(void*)) {
  using Real = void (*)(void*, std::type_info*, void (*)(void*));
  static Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "__cxa_throw"));
  int status = 0;
  char* name = abi::__cxa_demangle(type->name(), nullptr, nullptr, &status);
  std::fprintf(stderr, "thrown: %s\n", status == 0 ? name : type->name());
  std::free(name);
  real(obj, type, dest);
  __builtin_unreachable();
}
EOF
g++ -O2 -shared -fPIC -o "$work/shim.so" "$work/shim.cpp" -ldl

cat >"$work/starts.gdb" <<'EOF'
set pagination off
break pthread_create
commands
bt 12
continue
end
run
EOF

in=$work/in
mkdir -p "$in" "$work/runs"
echo "generating inputs" >&2
"$build/bench/make_bench_raw" 4096 4096 "$in/photo.rgba" photo
/usr/bin/convert -size 4096x4096 -depth 8 "rgba:$in/photo.rgba" \
  -define png:compression-level=6 -define png:compression-filter=5 "PNG32:$in/photo.png"
"$build/bench/make_bench_raw" 500 500 "$in/logo.rgba"
/usr/bin/convert -size 500x500 -depth 8 "rgba:$in/logo.rgba" "PNG32:$in/logo.png"
rm "$in"/*.rgba
"$build/bench/make_bench_jpeg" 4096 4096 90 "$in/photo.jpg"

for job in png_to_jpg watermark; do
  if [ $job = png_to_jpg ]; then
    args=(PNG_TO_JPG "O=$in/photo.png" "D=$work/out.jpg")
  else
    args=(WATERMARK "O=$in/photo.jpg" "W=$in/logo.png" "D=$work/out.jpg")
  fi
  for cpus in "${cpu_sets[@]}"; do
    run=$work/runs/$job.$cpus
    mkdir -p "$run"
    find "$build" -name '*.gcda' -delete
    status=0
    LD_PRELOAD=$work/shim.so taskset -c "$cpus" "$build/qorimgman" "${args[@]}" </dev/null 2>"$run/shim" || status=$?
    echo "$status" >"$run/status"
    python3 bench/path_counts.py gcov "$build" "$src" "$run"
    # Where each thread starts, from the unoptimised build's own frames.
    taskset -c "$cpus" gdb -q -batch -x "$work/starts.gdb" --args "$build/qorimgman" "${args[@]}" \
      </dev/null 2>/dev/null | grep -E '^#[0-9]' >"$run/starts" || true
  done
done
python3 bench/path_counts.py report "$src" "$work/runs" "${cpu_sets[@]}"
