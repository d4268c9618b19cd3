#!/usr/bin/env bash
# A Ctrl-C or a TERM that reaches the demo's process group ends the demo with a failing status, whichever
# command it is running, and the demo leaves nothing behind: no process of the group and no folder of the run.
# Each case runs the demo under Xvfb on this build and signals it once its trace shows the marker.
# Usage: demo_interrupt_test.sh DEMO BUILD-DIR
set -uo pipefail
demo=$1 dir=$2
failed=0
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# signal | what the demo's output shows when it is sent
while IFS='|' read -r signal marker; do
  mkdir "$work/tmp"
  # A session and process group of its own, as a terminal gives it, with SIGINT handled as in a terminal (a
  # background command of a script starts with SIGINT ignored); the trace (bash -x) marks each command as it
  # starts.
  setsid env --default-signal=INT,QUIT -u DISPLAY -u WAYLAND_DISPLAY -u PS4 TMPDIR="$work/tmp" \
    bash -x "$demo" "$dir" > "$work/out" 2>&1 < /dev/null &
  pid=$!
  seen=0 bad=0
  for _ in $(seq 3000); do
    grep -qF -- "$marker" "$work/out" && { seen=1; break; }
    kill -0 "$pid" 2> /dev/null || break
    sleep 0.02
  done
  if [ "$(ps -o pgid= -p "$pid" | tr -d ' ')" != "$pid" ] && kill -0 "$pid" 2> /dev/null; then
    echo "$signal at '$marker': the demo runs in no process group of its own" >&2
    bad=1
  fi
  if [ "$seen" -eq 0 ]; then
    echo "$signal at '$marker': the demo never showed the marker" >&2
    bad=1
  fi
  kill "-$signal" -- "-$pid" 2> /dev/null
  wait "$pid"
  status=$?
  if [ "$status" -eq 0 ]; then
    echo "$signal at '$marker': the demo went on and ended with status 0" >&2
    bad=1
  fi
  # The group's processes end with the demo (WebKit's helpers a moment later: the demo waits for them).
  for _ in $(seq 500); do
    kill -0 -- "-$pid" 2> /dev/null || break
    sleep 0.02
  done
  if kill -0 -- "-$pid" 2> /dev/null; then
    echo "$signal at '$marker': processes of the demo are left:" >&2
    ps -o pid,args -g "$pid" >&2
    kill -KILL -- "-$pid" 2> /dev/null
    bad=1
  fi
  if [ -n "$(ls -A "$work/tmp")" ]; then
    echo "$signal at '$marker': the demo left $(ls -A "$work/tmp") behind" >&2
    bad=1
  fi
  if [ "$bad" -eq 1 ]; then
    echo "the end of its output:" >&2
    tail -c 4000 "$work/out" >&2
    failed=1
  fi
  rm -rf "$work/tmp"
done <<'CASES'
INT|+ mkdir -p
INT|+ wait_ready
TERM|demo: Qeltovan key plugged
INT|demo: no display, running under Xvfb
CASES
exit "$failed"
