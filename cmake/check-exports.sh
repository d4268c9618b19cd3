#!/usr/bin/env bash
# Compares the dynamic symbols a shared library defines with its expected export list, and refuses any
# name that libcrypto also exports (in one process the first definition would win for everyone).
set -euo pipefail
lib=$1
expected=$2
actual=$(mktemp)
want=$(mktemp)
trap 'rm -f "$actual" "$want"' EXIT

# Linker-made markers are not exports of ours.
# (grep finds nothing in an empty list; that is not a failure.)
nm -D --defined-only --format=posix "$lib" | awk '{print $1}' \
  | { grep -v -E '^(_init|_fini|__bss_start|_edata|_end|__end__)$' || true; } | sed 's/@.*//' | sort -u > "$actual"
{ grep -v -E '^\s*(#|$)' "$expected" || true; } | sort -u > "$want"

status=0
if ! diff -u "$want" "$actual" > /dev/null; then
  echo "exported symbols of $(basename "$lib") differ from the expected list (- missing, + unexpected):"
  diff -u "$want" "$actual" | grep -E '^[-+][^-+]' || true
  status=1
fi

# awk reads the whole list: stopping early would end ldconfig with SIGPIPE, a failure under pipefail.
crypto=$(ldconfig -p | awk '/libcrypto\.so\.3 .*x86-64/ && !found {print $NF; found = 1}')
if [ -n "$crypto" ]; then
  clash=$(comm -12 "$actual" <(nm -D --defined-only --format=posix "$crypto" | awk '{print $1}' | sed 's/@.*//' | sort -u))
  if [ -n "$clash" ]; then
    echo "names also exported by libcrypto: $clash"
    status=1
  fi
fi
[ $status -eq 0 ] && echo "$(basename "$lib"): $(wc -l < "$actual") exports as expected"
exit $status
