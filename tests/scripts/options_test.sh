#!/usr/bin/env bash
# The scripts print their usage for -h and --help, and refuse an unknown option or a misplaced argument with exit
# status 2 and a message that names it, before they build, install or run anything: no folder is made, and
# nothing is written into the source tree (a key's name or a source folder given as the build folder).
# Usage: options_test.sh SCRIPTS-DIR BUILD-DIR
set -uo pipefail
scripts=$1 dir=$2
root=$(cd "$scripts/.." && pwd)
failed=0
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# script | arguments | exit status | stream (out or err) | what the stream must say
while IFS='|' read -r script arguments want stream expected; do
  arguments=${arguments//@BUILD@/$dir}
  arguments=${arguments//@ROOT@/$root}
  read -ra args <<<"${arguments//@WORK@/$work}"
  (cd "$work" && "$scripts/$script" "${args[@]}" >"$work/out" 2>"$work/err" </dev/null)
  status=$?
  file=$work/out
  [ "$stream" = err ] && file=$work/err
  expected=${expected//@WORK@/$work}
  expected=${expected//@ROOT@/$root}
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
build|@ROOT@/karnelo|2|err|'@ROOT@/karnelo' (@ROOT@/karnelo) is inside the source tree
build|@ROOT@/vemora/made|2|err|'@ROOT@/vemora/made' (@ROOT@/vemora/made) is inside the source tree
build|@ROOT@/sim/../vemora|2|err|(@ROOT@/vemora) is inside the source tree
build|@ROOT@|2|err|'@ROOT@' (@ROOT@) is inside the source tree
demo|@WORK@/buidl|2|err|no build folder '@WORK@/buidl' (scripts/build @WORK@/buidl makes one
demo|buidl|2|err|no build folder '@WORK@/buidl' (scripts/build buidl makes one; scripts/demo alone builds and
demo|vemora|2|err|@ROOT@/build); the key is chosen by ORVESSA_DEMO_KEY, as in ORVESSA_DEMO_KEY=vemora scripts/demo
demo|@ROOT@/vemora|2|err|'@ROOT@/vemora' is no build folder (it has no CMakeCache.txt; scripts/demo alone builds
demo|@ROOT@/karnelo/|2|err|no CMakeCache.txt; scripts/demo alone builds and uses @ROOT@/build); the key is chosen
demo|@ROOT@/sim|2|err|'@ROOT@/sim' is no build folder (it has no CMakeCache.txt
demo|@ROOT@/docs/../sim|2|err|'@ROOT@/sim' is no build folder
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
# A refused build folder is never made, nor a build begun in the source tree.
for made in "$root/vemora/made" "$root/CMakeCache.txt" "$root/karnelo/CMakeCache.txt" "$root/karnelo/CMakeFiles" \
  "$root/vemora/CMakeFiles" "$root/sim/CMakeFiles"; do
  [ -e "$made" ] && { echo "a refused command made $made" >&2; failed=1; }
done
for made in "$work"/*; do
  case "$made" in
    "$work/out" | "$work/err") ;;
    *) echo "a refused command made $made" >&2; failed=1 ;;
  esac
done
exit "$failed"
