# Shared helpers of the engine benchmarks; sourced, not run.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
BUILD_DIR=${BUILD_DIR:-build}
BIN=$BUILD_DIR/engine_bench
BENCH_DIR=${BENCH_DIR:-/tmp/qv-bench}
RUNS=${RUNS:-5}
if [ ! -x "$BIN" ]; then
  echo "missing $BIN: build first with bash scripts/build.sh" >&2
  exit 1
fi
mkdir -p "$BENCH_DIR"

# Wall seconds of one run of a command, its output discarded.
wall() {
  local t0 t1
  t0=$(date +%s.%N)
  "$@" >/dev/null
  t1=$(date +%s.%N)
  calc "$t1 - $t0"
}

# Evaluates an arithmetic expression in floating point.
calc() { awk "BEGIN { print $1 }"; }

# The smaller of two numbers.
min() { awk "BEGIN { print ($1 < $2) ? $1 : $2 }"; }

# A value "key=value" from the driver's output.
field() { sed -n "s/^$1=//p"; }

# Prints a line with a number to 3 decimals.
show() { printf '%-44s %10.3f %s\n' "$1" "$2" "${3:-}"; }
