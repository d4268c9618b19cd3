#!/usr/bin/env bash
# Benchmark output that goes into a pipe or a file carries no terminal colour codes, from the programs with the
# stock main and from those with their own (crypto_bench, msgs_bench) alike.
# Usage: bench_output_test.sh SCRIPT BUILD-DIR
set -uo pipefail
script=$1 dir=$2
out=$("$script" --build-dir "$dir" '^(CertParse|ours/sm3/16|ours/pkcs12-kdf-sha1-100k)$' --benchmark_min_time=0.001)
status=$?
failed=0
for program in asn1_bench crypto_bench msgs_bench; do
  grep -qx "== $program" <<<"$out" || { echo "$program did not run" >&2; failed=1; }
done
if [ "$status" -ne 0 ] || grep -q $'\033' <<<"$out"; then
  echo "exit status $status (want 0); the output must hold no escape codes:" >&2
  cat -v <<<"$out" >&2
  failed=1
fi
exit "$failed"
