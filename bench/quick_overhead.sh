#!/bin/sh
# Measures the program's own overhead in a cached `brisvane-bench quick`
# run: the median wall time of the whole command minus the median times of
# the three llama-bench calls it makes (--list-devices, --version and the
# benchmark), plus the command's peak resident memory.
#
# The end-to-end test prepares the run: with BB_KEEP_PREFIX set it leaves an
# installed tree (prefix/), a cache already holding the runtime and model
# (cache/) and the first run (runs/) in that directory. llama-bench is the
# stand-in from the test programs, so the subtraction is of a known few
# milliseconds, not of a real benchmark.
#
# Usage: bench/quick_overhead.sh [build directory] [runs]
# Needs hyperfine, jq and /usr/bin/time. Target: overhead under 150 ms.
set -eu

build=${1:-build}
runs=${2:-20}
tests="$build/tests/bb_e2e_tests"
if [ ! -x "$tests" ]; then
  echo "usage: $0 [build directory with tests/bb_e2e_tests] [runs]" >&2
  exit 2
fi
for tool in hyperfine jq /usr/bin/time; do
  command -v "$tool" >/dev/null 2>&1 || { echo "$0: $tool is required" >&2; exit 2; }
done

work=$(mktemp -d)
trap 'chmod -R u+w "$work" 2>/dev/null; rm -rf "$work"' EXIT
keep="$work/keep"
BB_KEEP_PREFIX="$keep" "$tests" --gtest_filter='QuickE2eTest.KeepPrefixForBenchmark' >"$work/setup.log" 2>&1 || {
  cat "$work/setup.log" >&2
  exit 1
}

bin="$keep/prefix/bin/brisvane-bench"
quick="$bin quick --json --cache-dir $keep/cache --runs-dir $keep/bench-runs"
result=$(ls -d "$keep"/runs/*/evidence/result.json)
bench_cmd=$(jq -r '.execution.command | map(@sh) | join(" ")' "$result" | tr -d "'")
llama_bench=$(jq -r '.execution.command[0]' "$result")

median_ms() {  # hyperfine CSV: command,mean,stddev,median,... in seconds
  awk -F, 'NR == 2 {printf "%.1f", $4 * 1000}' "$1"
}

# Quiet unless it fails: hyperfine warns about the stand-in's usage exit of
# --version (ignored with -i, as the command ignores it) and cold caches.
time_median() {  # median_ms of one command, or the log and exit
  hyperfine -N "$@" --warmup 2 --runs "$runs" --export-csv "$csv" >/dev/null 2>"$work/hyperfine.log" || {
    cat "$work/hyperfine.log" >&2
    exit 1
  }
  median_ms "$csv"
}

csv="$work/times.csv"
total=$(time_median "$quick")
child=0
for cmd in "$llama_bench --list-devices" "$llama_bench --version" "$bench_cmd"; do
  child=$(awk -v a="$child" -v b="$(time_median -i "$cmd")" 'BEGIN {printf "%.1f", a + b}')
done
overhead=$(awk -v t="$total" -v c="$child" 'BEGIN {printf "%.1f", t - c}')

# The largest of the command and its children; the stand-in is small, so
# this is the command's own peak in practice.
rss_kib=$(/usr/bin/time -v $quick 2>&1 >/dev/null | awk -F': ' '/Maximum resident set size/ {print $2}')
rss_mib=$(awk -v k="$rss_kib" 'BEGIN {printf "%.1f", k / 1024}')

echo "quick (cached): median wall time ${total} ms over ${runs} runs"
echo "quick (cached): llama-bench stand-in calls ${child} ms (list-devices + version + benchmark)"
echo "quick (cached): program overhead ${overhead} ms (target < 150 ms)"
echo "quick (cached): peak RSS ${rss_mib} MiB"
