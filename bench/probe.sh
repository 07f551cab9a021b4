#!/bin/sh
# Measures `brisvane-bench probe`: median wall time (hyperfine when
# installed, otherwise a timed loop) and peak resident memory.
# Usage: bench/probe.sh [path/to/brisvane-bench] [runs]
# Targets: median under 30 ms, peak RSS under 8 MiB.
set -eu

bin=${1:-build/brisvane-bench}
runs=${2:-20}
if [ ! -x "$bin" ]; then
  echo "usage: $0 path/to/brisvane-bench [runs]" >&2
  exit 2
fi

if command -v hyperfine >/dev/null 2>&1; then
  export_file=$(mktemp)
  trap 'rm -f "$export_file"' EXIT
  hyperfine -N --warmup 3 --runs "$runs" --export-csv "$export_file" "$bin probe" >/dev/null
  # Columns: command,mean,stddev,median,... in seconds.
  median_ms=$(awk -F, 'NR == 2 {printf "%.1f", $4 * 1000}' "$export_file")
else
  times=""
  "$bin" probe >/dev/null  # warm the file cache
  i=0
  while [ "$i" -lt "$runs" ]; do
    start=$(date +%s%N)
    "$bin" probe >/dev/null
    end=$(date +%s%N)
    times="$times $(( (end - start) / 1000 ))"
    i=$((i + 1))
  done
  median_ms=$(printf '%s\n' $times | sort -n | awk '{a[NR]=$1} END {m = (NR % 2) ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2; printf "%.1f", m / 1000}')
fi

if [ -x /usr/bin/time ]; then
  rss_kib=$(/usr/bin/time -v "$bin" probe 2>&1 >/dev/null | awk -F': ' '/Maximum resident set size/ {print $2}')
  rss_mib=$(awk -v k="$rss_kib" 'BEGIN {printf "%.1f", k / 1024}')
else
  rss_mib="n/a (no /usr/bin/time)"
fi

echo "brisvane-bench probe: median wall time ${median_ms} ms over ${runs} runs (target < 30 ms)"
echo "brisvane-bench probe: peak RSS ${rss_mib} MiB (target < 8 MiB)"
