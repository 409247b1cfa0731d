# What the bench scripts share; each sources it after `cd` to the repository root.

# loopback_only "$@": runs the calling script again, with its arguments, in a network of its
# own in which only lo is up (platform/shell/testing/loopback_only.sh; needs root), so that
# the programs it starts speak only on loopback and reach each other there. Scripts that
# start programs call it first.
loopback_only() {
  [ -n "${LUMBREL_BENCH_LOOPBACK:-}" ] && return 0
  LUMBREL_BENCH_LOOPBACK=1 exec platform/shell/testing/loopback_only.sh bash "$PWD/bench/${0##*/}" "$@"
}

# bench_build TOPIC: configures and builds bench_TOPIC in Release (quietly) and sets
# $bench to the program.
bench_build() {
  local build=${LUMBREL_BUILD_DIR:-build}
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DLUMBREL_BUILD_BENCH=ON > /dev/null
  cmake --build "$build" --target "bench_$1" > /dev/null
  bench="$build/bench/$1/bench_$1"
}

# bench_options USAGE ARGS...: reads --size-mb N into $size_mb and --runs N into $runs,
# each only where USAGE names it; anything else prints USAGE and stops the script.
bench_options() {
  local usage=$1
  shift
  while [ $# -gt 0 ]; do
    case "$1" in
      --size-mb) [[ $usage == *"[--size-mb N]"* ]] || break; size_mb=$2; shift 2 ;;
      --runs) [[ $usage == *"[--runs N]"* ]] || break; runs=$2; shift 2 ;;
      *) break ;;
    esac
  done
  [ $# -eq 0 ] || { echo "usage: $usage" >&2; exit 2; }
}
