#!/usr/bin/env bash
# Checks that a program defines every name of a list (one name a line, '#' starts a comment): services that
# nothing in the program calls are still in it.
set -euo pipefail
program=$1
list=$2
defined=$(mktemp)
trap 'rm -f "$defined"' EXIT

nm --defined-only --format=posix "$program" | awk '{print $1}' | sort -u > "$defined"
status=0
count=0
while read -r name; do
  count=$((count + 1))
  if ! grep -qxF -- "$name" "$defined"; then
    echo "$(basename "$program") does not define $(c++filt -- "$name") ($name)"
    status=1
  fi
done < <(sed -e 's/#.*$//' -e 's/[[:space:]]//g' "$list" | grep -v '^$' || true)
if [ $count -eq 0 ]; then
  echo "no names in $list"
  status=1
fi
[ $status -eq 0 ] && echo "$(basename "$program"): all $count names of $(basename "$list") defined"
exit $status
