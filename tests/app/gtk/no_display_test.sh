#!/usr/bin/env bash
# Orvessa without a display it can open refuses to start with exit status 2, names the display that failed and
# leaves the home folder as it was (no ~/.cache).
# Usage: no_display_test.sh ORVESSA
set -uo pipefail
orvessa=$1
failed=0
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
home=$work/home
mkdir "$home"
# A display number that no server of this machine has taken.
number=77
while [ -e "/tmp/.X11-unix/X$number" ] || [ -e "/tmp/.X$number-lock" ]; do number=$((number + 1)); done
# DISPLAY | what standard error must say
while IFS='|' read -r display expected; do
  expected=${expected//@N@/$number}
  env -u WAYLAND_DISPLAY -u XDG_RUNTIME_DIR -u XDG_CACHE_HOME -u GDK_BACKEND HOME="$home" \
    DISPLAY="${display//@N@/$number}" \
    "$orvessa" > "$work/out" 2> "$work/err" < /dev/null
  status=$?
  if [ "$status" -ne 2 ] || ! grep -qF -- "$expected" "$work/err"; then
    echo "DISPLAY='$display': exit status $status (want 2), standard error (want '$expected'):" >&2
    cat "$work/err" >&2
    failed=1
  fi
  if [ -n "$(ls -A "$home")" ]; then
    echo "DISPLAY='$display': orvessa wrote into HOME:" >&2
    (cd "$home" && find . -mindepth 1) >&2
    rm -rf "$home" && mkdir "$home"
    failed=1
  fi
done <<'CASES'
|orvessa: no display (neither DISPLAY nor WAYLAND_DISPLAY is set); run it under xvfb-run
:@N@|orvessa: cannot open the display DISPLAY=:@N@; run it under xvfb-run
CASES
exit "$failed"
