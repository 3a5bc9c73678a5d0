#!/usr/bin/env bash
# Compares the island's first frame of several builds of nubix start by start, so that a machine
# whose speed drifts favours none: each round runs a LaterStart series of three measured starts
# (after its warm-up start) of every build in turn, frame only, on the given processors; then the
# medians and quartiles of each build's starts (milliseconds after exec).
#   bench/shell/compare_starts.sh BENCH ROUNDS CPUS PROGRAM...
#   e.g. bench/shell/compare_starts.sh build/bench/shell/nubix_start_bench 20 0,1 /tmp/old/nubix build/app/nubix
set -euo pipefail
bench=$1 rounds=$2 cpus=$3
shift 3
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
for _ in $(seq "$rounds"); do
  for i in $(seq $#); do
    program=${!i}
    NUBIX_BENCH_PROGRAM=$program NUBIX_BENCH_FRAME_ONLY=1 NUBIX_BENCH_STARTS=3 \
      taskset -c "$cpus" "$bench" --benchmark_filter='^LaterStart/' 2>&1 >/dev/null |
      grep '^start: ' | tail -n +2 >>"$out/$i"
  done
done
for i in $(seq $#); do
  echo "${!i}"
  for field in notch card started; do
    col=$(case $field in notch) echo 3 ;; card) echo 5 ;; started) echo 7 ;; esac)
    awk -v c="$col" '{print $c}' "$out/$i" | sort -n |
      awk -v f="$field" '{a[NR] = $1} END {printf "  %-8s median %4.0f  quartiles %4.0f-%4.0f  (%d starts)\n", f, a[int((NR + 1) / 2)], a[int((NR + 3) / 4)], a[int((3 * NR + 1) / 4)], NR}'
  done
done
