#!/bin/sh
# Compares the evidence two builds of brisvane-bench write for the same
# Quick runs: a passing run, a run refused by the planner and a failed run
# (an artifact failure). Use it to show that a change of the code leaves the
# evidence files as they were.
#
# The end-to-end test prepares an installed tree and a cache holding the
# runtime and model (see bench/quick_overhead.sh); each binary then runs
# offline from its own copy of that tree. Values that differ from run to run
# whatever the code (run ids, times, free disk and what is derived from it,
# the seal's digests of those files) are replaced before the comparison;
# everything else must match byte for byte.
#
# Usage: tools/compare_quick_evidence.sh <bb_e2e_tests> <brisvane-bench before> <brisvane-bench after>
# Needs jq. Exits 0 when the normalized trees are identical, 1 otherwise.
set -eu

if [ $# -ne 3 ]; then
  echo "usage: $0 <bb_e2e_tests> <brisvane-bench before> <brisvane-bench after>" >&2
  exit 2
fi
tests=$1
before=$2
after=$3
command -v jq >/dev/null 2>&1 || { echo "$0: jq is required" >&2; exit 2; }

work=$(mktemp -d)
trap 'chmod -R u+w "$work" 2>/dev/null; rm -rf "$work"' EXIT
keep="$work/keep"
BB_KEEP_PREFIX="$keep" "$tests" --gtest_filter='QuickE2eTest.KeepPrefixForBenchmark' >"$work/setup.log" 2>&1 || {
  cat "$work/setup.log" >&2
  exit 1
}

# Volatile members, replaced wherever they occur. The artifact records are
# compared with sorted members: the store once returned them in a different
# order from the cache than after a download.
normalize_json() {
  jq --indent 2 '
    walk(if type == "object" then
           with_entries(if (.key | test("^(runId|startedAt|finishedAt|verifiedAt|lastVerifiedAt|wallSeconds|planId|capabilitiesSha256|freeDiskBytes|runDirectory|availableAtStartBytes)$"))
                        then .value = "<volatile>" else . end)
         else . end)
    | if type == "object" and (.run | type) == "object" then .run.id = "<volatile>" else . end
    | if type == "object" and has("artifacts") and (.artifacts | type) == "object"
      then .artifacts |= walk(if type == "object" then to_entries | sort_by(.key) | from_entries else . end)
      else . end' "$1"
}

# run <name> <binary> <scenario>: one Quick run into $work/<name>/<scenario>.
run() {
  name=$1 binary=$2 scenario=$3
  tree="$work/$name/$scenario"
  mkdir -p "$tree"
  cp -R "$keep/prefix" "$tree/prefix"
  cp "$binary" "$tree/prefix/bin/brisvane-bench"
  cache="$keep/cache"
  policy="$tree/prefix/share/brisvane-bench/policies/quick-planner-v1.json"
  case $scenario in
    refused)  # no target for the platform: the final plan is refused
      jq '.targets = []' "$policy" >"$tree/policy.json"
      mv "$tree/policy.json" "$policy" ;;
    failed)   # offline with an empty cache: the runtime cannot be had
      cache="$tree/empty-cache" ;;
  esac
  (cd "$tree" && HOME="$tree" ./prefix/bin/brisvane-bench quick --offline --json \
      --cache-dir "$cache" --runs-dir "$tree/runs" >"$tree/summary.json" 2>"$tree/stderr.txt") || {
    echo "$name $scenario: exit status $?" >>"$tree/stderr.txt"
  }
  echo "$name $scenario: $(jq -r '.outcome.status + " " + (.outcome.failure.classification // "")' "$tree/summary.json" 2>/dev/null)"
  out="$work/normalized/$name/$scenario"
  mkdir -p "$out"
  cp "$tree/stderr.txt" "$out/stderr.txt"
  normalize_json "$tree/summary.json" >"$out/summary.json" 2>/dev/null || cp "$tree/summary.json" "$out/"
  for run_dir in "$tree"/runs/*; do
    ls "$run_dir" >"$out/run-directory.txt"
    for file in "$run_dir"/evidence/*; do
      base=$(basename "$file")
      case $base in
        artifact-hashes.json) jq 'keys_unsorted' "$file" >"$out/$base" ;;
        *.json) normalize_json "$file" >"$out/$base" ;;
        *) cp "$file" "$out/$base" ;;
      esac
    done
  done
}

for scenario in passing refused failed; do
  run before "$before" "$scenario"
  run after "$after" "$scenario"
done

if diff -r "$work/normalized/before" "$work/normalized/after"; then
  echo "evidence identical after normalization: passing, refused and failed runs"
else
  exit 1
fi
