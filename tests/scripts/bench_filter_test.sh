#!/usr/bin/env bash
# scripts/bench refuses a filter that selects nothing (also one that starts with '-', which excludes what it
# matches, and is no option), and one that is no regular expression with the benchmark program's own error.
# Usage: bench_filter_test.sh SCRIPT BUILD-DIR
set -uo pipefail
script=$1 dir=$2
failed=0
# filter | what standard error must say
while IFS='|' read -r filter expected; do
  out=$("$script" --build-dir "$dir" "$filter" 2>&1 >/dev/null)
  status=$?
  if [ "$status" -ne 1 ] || ! grep -qF -- "$expected" <<<"$out"; then
    echo "filter '$filter': exit status $status (want 1), standard error (want '$expected'):" >&2
    echo "$out" >&2
    failed=1
  fi
done <<'CASES'
[|Could not compile benchmark re
[|refused the filter '['
NoSuchBenchmarkAnywhere|no benchmark matches 'NoSuchBenchmarkAnywhere'
-.|no benchmark matches '-.'
CASES
exit "$failed"
