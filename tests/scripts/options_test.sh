#!/usr/bin/env bash
# The scripts print their usage for -h and --help, and refuse an unknown option or a misplaced argument with exit
# status 2 and a message that names it, before they build, install or run anything: no folder is made.
# Usage: options_test.sh SCRIPTS-DIR BUILD-DIR
set -uo pipefail
scripts=$1 dir=$2
failed=0
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# script | arguments | exit status | stream (out or err) | what the stream must say
while IFS='|' read -r script arguments want stream expected; do
  arguments=${arguments//@BUILD@/$dir}
  read -ra args <<<"${arguments//@WORK@/$work}"
  "$scripts/$script" "${args[@]}" >"$work/out" 2>"$work/err" </dev/null
  status=$?
  file=$work/out
  [ "$stream" = err ] && file=$work/err
  expected=${expected//@WORK@/$work}
  if [ "$status" -ne "$want" ] || ! grep -qF -- "$expected" "$file"; then
    echo "scripts/$script $arguments: exit status $status (want $want), standard $stream (want '$expected'):" >&2
    cat "$file" >&2
    failed=1
  fi
done <<'CASES'
bench|--build-dir @BUILD@ --help|0|out|Usage: scripts/bench
bench|--build-dir @BUILD@ -h|0|out|Usage: scripts/bench
bench|--frobnicate|2|err|unknown option '--frobnicate'
bench|--build-dir|2|err|--build-dir needs a folder
build|--help|0|out|Usage: scripts/build
build|-h|0|out|Usage: scripts/build
build|--frobnicate|2|err|unknown option '--frobnicate'
build|-DTALV_TESTS=OFF|2|err|goes after the build folder
build|@WORK@/made extra|2|err|'extra' after the build folder is no cmake option
build|@WORK@/made -D TALV_TESTS=OFF extra -DTALV_BENCH=OFF|2|err|'extra' after the build folder is no cmake option
demo|@WORK@/buidl|2|err|no build folder '@WORK@/buidl' (scripts/build @WORK@/buidl makes one
demo|--help|0|out|Usage: scripts/demo
demo|-h|0|out|Usage: scripts/demo
demo|--frobnicate|2|err|unknown option '--frobnicate'
test|--help|0|out|Usage: scripts/test
test|-h|0|out|Usage: scripts/test
test|--frobnicate|2|err|unknown option '--frobnicate'
bootstrap|--help|0|out|Usage: scripts/bootstrap
bootstrap|--frobnicate|2|err|unknown option '--frobnicate'
bootstrap|everything|2|err|no arguments, not: everything
check-layers|-h|0|out|Usage: scripts/check-layers
check-layers|--frobnicate|2|err|unknown option '--frobnicate'
CASES
# A refused build folder is never made.
for made in "$work"/*; do
  case "$made" in
    "$work/out" | "$work/err") ;;
    *) echo "a refused command made $made" >&2; failed=1 ;;
  esac
done
exit "$failed"
