#!/bin/sh
# Compares hashing a large file with `sha256sum`, and extracting a runtime
# archive (1000 files, about 100 MiB) with `bsdtar -xf`, and prints the
# ratios. Each figure is the best of three runs, files warm in the cache.
#
#   bench/hash_extract.sh [hash size in MiB (default 1024)] [build directory (default build)]
#
# Targets: hashing at least 1.0 times sha256sum's speed; extraction within
# 1.5 times bsdtar's time.
set -eu
size_mib=${1:-1024}
build=${2:-build}
bench="$build/bench/hash_extract_bench"
[ -x "$bench" ] || { echo "build $bench first (BRISVANE_BUILD_BENCH=ON)" >&2; exit 2; }
command -v bsdtar > /dev/null || { echo "bsdtar is needed for the comparison" >&2; exit 2; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT INT TERM

head -c $((size_mib * 1048576)) /dev/urandom > "$work/big.bin"
# 1000 files of 100 KiB: half random, half compressible text, some executable.
mkdir -p "$work/tree/bin" "$work/tree/lib"
i=0
while [ $i -lt 1000 ]; do
  if [ $((i % 2)) -eq 0 ]; then
    head -c 102400 /dev/urandom > "$work/tree/lib/f$i.so"
  else
    yes "line $i of a compressible runtime file" | head -c 102400 > "$work/tree/bin/f$i"
    chmod 755 "$work/tree/bin/f$i"
  fi
  i=$((i + 1))
done
(cd "$work/tree" && bsdtar -czf "$work/runtime.tar.gz" bin lib)

now() { date +%s.%N; }
# Best wall seconds of three runs of a command.
best_of_3() {
  best=
  for _ in 1 2 3; do
    t0=$(now); "$@" > /dev/null 2>&1; t1=$(now)
    best=$(awk -v a="$best" -v b="$t0" -v c="$t1" 'BEGIN { d = c - b; print (a == "" || d < a) ? d : a }')
  done
  echo "$best"
}
bsdtar_x() { rm -rf "$work/x"; mkdir "$work/x"; bsdtar -xf "$work/runtime.tar.gz" -C "$work/x"; }
# Milliseconds of one benchmark, best of three repetitions.
ours() {
  BB_HASH_FILE="$work/big.bin" BB_EXTRACT_TGZ="$work/runtime.tar.gz" BB_EXTRACT_DIR="$work/y" \
    "$bench" --benchmark_filter="^$1/" --benchmark_repetitions=3 --benchmark_format=csv 2> /dev/null |
    awk -F, 'NR > 1 && $1 !~ /_(mean|median|stddev|cv)"?$/ { v = $3 + 0; if (best == "" || v < best) best = v }
             END { print best / 1000 }'
}

cat "$work/big.bin" > /dev/null
sha_s=$(best_of_3 sha256sum "$work/big.bin")
hash_s=$(ours BM_Sha256File)
tar_s=$(best_of_3 bsdtar_x)
ext_s=$(ours BM_ExtractTarGz)
dig_s=$(ours BM_ExtractAndDigest)

awk -v n="$size_mib" -v a="$sha_s" -v b="$hash_s" -v c="$tar_s" -v d="$ext_s" -v e="$dig_s" 'BEGIN {
  printf "hash %d MiB    sha256sum %.3f s   sha256_file %.3f s   speed ratio %.2f (target >= 1.00)\n", n, a, b, a / b
  printf "extract tar.gz bsdtar -xf %.3f s   extract_tar_gz %.3f s   time ratio %.2f (target <= 1.50)\n", c, d, d / c
  printf "               with contents digest %.3f s   time ratio %.2f\n", e, e / c
}'
