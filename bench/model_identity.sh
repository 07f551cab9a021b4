#!/bin/sh
# Identifies a model file of the given size with identify_model_file() and
# hashes it with `sha256sum`, both warm in the page cache, and reports the
# throughput ratio and the peak resident memory of each. Each time is the
# best of three runs.
#
#   bench/model_identity.sh [size in MiB (default 1024)] [build directory (default build)]
#
# Targets: at least 1.0 times sha256sum's throughput; peak memory under
# 16 MiB whatever the file's size (it is hashed in pieces).
set -eu
size_mib=${1:-1024}
build=${2:-build}
bench="$build/bench/model_identity_bench"
[ -x "$bench" ] || { echo "build $bench first (BRISVANE_BUILD_BENCH=ON)" >&2; exit 2; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT INT TERM
head -c $((size_mib * 1048576)) /dev/urandom > "$work/model.gguf"
cat "$work/model.gguf" > /dev/null  # warm the cache for both

# Best wall seconds and the largest peak resident KiB of three runs.
measure() {
  best= peak=0
  for _ in 1 2 3; do
    /usr/bin/time -f '%e %M' -o "$work/time" "$@" > /dev/null 2>&1
    s=$(cut -d' ' -f1 "$work/time") k=$(cut -d' ' -f2 "$work/time")
    best=$(awk -v a="$best" -v b="$s" 'BEGIN { print (a == "" || b < a) ? b : a }')
    peak=$(awk -v a="$peak" -v b="$k" 'BEGIN { print (b > a) ? b : a }')
  done
  echo "$best $peak"
}

set -- $(measure sha256sum "$work/model.gguf")
ref_s=$1 ref_kib=$2
set -- $(measure env BB_MODEL_FILE="$work/model.gguf" "$bench")
ours_s=$1 ours_kib=$2

awk -v n="$size_mib" -v rs="$ref_s" -v rk="$ref_kib" -v os="$ours_s" -v ok="$ours_kib" 'BEGIN {
  if (rs <= 0) rs = 0.01; if (os <= 0) os = 0.01
  printf "size                 %d MiB\n", n
  printf "sha256sum            %.2f s  %.0f MiB/s  peak %.1f MiB\n", rs, n / rs, rk / 1024
  printf "identify_model_file  %.2f s  %.0f MiB/s  peak %.1f MiB (whole process)\n", os, n / os, ok / 1024
  printf "throughput ratio     %.2f (target >= 1.00)\n", rs / os
  printf "peak memory          %s (target < 16 MiB)\n", (ok / 1024 < 16) ? "ok" : "TOO HIGH"
}'
