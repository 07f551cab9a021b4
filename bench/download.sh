#!/bin/sh
# Compares downloading one artifact through the fetcher with `curl -o`, both
# from the same loopback server (python3 -m http.server), and reports the
# speed ratio and the peak memory of each process.
#
#   bench/download.sh [size in MiB (default 1024)] [build directory (default build)]
#
# Targets: at least 0.7 times curl's speed, peak memory under 32 MiB.
set -eu
size_mib=${1:-1024}
build=${2:-build}
bench="$build/bench/download_bench"
[ -x "$bench" ] || { echo "build $bench first (BRISVANE_BUILD_BENCH=ON)" >&2; exit 2; }

work=$(mktemp -d)
server_pid=
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT INT TERM

mkdir "$work/srv"
head -c $((size_mib * 1048576)) /dev/urandom > "$work/srv/artifact.bin"
python3 -u -m http.server --bind 127.0.0.1 --directory "$work/srv" 0 > "$work/server.log" 2>&1 &
server_pid=$!
port=
for _ in $(seq 50); do
  port=$(sed -n 's/.*port \([0-9]*\).*/\1/p' "$work/server.log" | head -n 1)
  [ -n "$port" ] && break
  sleep 0.1
done
[ -n "$port" ] || { echo "server did not start" >&2; exit 1; }
url="http://127.0.0.1:$port/artifact.bin"

# Wall seconds and peak resident KiB of one command.
measure() {
  /usr/bin/time -f '%e %M' -o "$work/time" "$@" > /dev/null 2>&1
  cat "$work/time"
}

set -- $(measure env -u http_proxy -u all_proxy curl -s -o "$work/curl.bin" "$url")
curl_s=$1 curl_kib=$2
rm -f "$work/curl.bin"
set -- $(measure env -u http_proxy -u all_proxy BB_DOWNLOAD_URL="$url" BB_DOWNLOAD_OUT="$work/ours.bin" "$bench")
ours_s=$1 ours_kib=$2
cmp -s "$work/ours.bin" "$work/srv/artifact.bin" || { echo "downloaded bytes differ" >&2; exit 1; }

awk -v n="$size_mib" -v cs="$curl_s" -v ck="$curl_kib" -v os="$ours_s" -v ok="$ours_kib" 'BEGIN {
  printf "size        %d MiB\n", n
  printf "curl -o     %.2f s  %.0f MiB/s  peak %.1f MiB\n", cs, n / cs, ck / 1024
  printf "fetcher     %.2f s  %.0f MiB/s  peak %.1f MiB\n", os, n / os, ok / 1024
  printf "speed ratio %.2f (target >= 0.70)\n", cs / os
}'
