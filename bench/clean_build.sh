#!/usr/bin/env bash
# The CPU a clean build costs: scripts/build (the program, the tools, the
# benchmarks and every test binary) into an empty folder, without a compiler
# cache, pinned to a set of cores. Run by hand:
#   bench/clean_build.sh [--cores LIST] [--jobs N] [source folder]
# Defaults: cores 4-7, 4 jobs, this checkout. Prints user, system and wall
# seconds, their user+system sum, and the ten costliest build steps by wall
# time (from ninja's log). On a shared machine run it twice and compare sums.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
cores=4-7
jobs=4
while [ $# -gt 0 ]; do
  case "$1" in
    --cores) cores="$2"; shift 2 ;;
    --jobs) jobs="$2"; shift 2 ;;
    *) break ;;
  esac
done
source_dir="${1:-$here}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
# A launcher named in the environment would hide the compiles' own cost.
unset RB_CMAKE_ARGS CMAKE_CXX_COMPILER_LAUNCHER CMAKE_C_COMPILER_LAUNCHER
RB_BUILD_DIR="$work/build" RB_JOBS="$jobs" taskset -c "$cores" \
  /usr/bin/time -f '%U %S %e' -o "$work/time" bash "$source_dir/scripts/build" >"$work/log" 2>&1 ||
  { tail -20 "$work/log"; exit 1; }
read -r user sys wall <"$work/time"
echo "user ${user} s, system ${sys} s, wall ${wall} s, user+system $(echo "$user + $sys" | bc) s"
awk 'NR > 1 { printf "%8.1f s  %s\n", ($2 - $1) / 1000, $4 }' "$work/build/.ninja_log" |
  sort -rn | head -10
