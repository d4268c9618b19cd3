#!/usr/bin/env bash
# Orvessa whose X server goes away once it has started ends with exit status 1 and a line that names the display,
# not silently and not with a crash.
# Usage: display_lost_test.sh ORVESSA
set -uo pipefail
orvessa=$1
work=$(mktemp -d)
server=""
trap '[ -n "$server" ] && kill "$server" 2> /dev/null; rm -rf "$work"' EXIT
# The server writes its display number once it accepts clients.
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3> "$work/display" > /dev/null 2>&1 &
server=$!
for _ in $(seq 1500); do
  [ -s "$work/display" ] && break
  sleep 0.02
done
number=$(cat "$work/display")
[ -n "$number" ] || { echo "Xvfb did not start" >&2; exit 1; }
mkdir -m 700 "$work/home" "$work/runtime"
env -u WAYLAND_DISPLAY DISPLAY=":$number" HOME="$work/home" XDG_RUNTIME_DIR="$work/runtime" \
  XDG_CONFIG_HOME="$work/home/config" XDG_DATA_HOME="$work/home/data" XDG_CACHE_HOME="$work/home/cache" \
  DBUS_SYSTEM_BUS_ADDRESS="unix:path=$work/no-bus" ORVESSA_ITEM_LIST_URL=https://127.0.0.1:1/list.xml \
  "$orvessa" --resources "$work/resources" --no-status-item > "$work/out" 2> "$work/err" < /dev/null &
program=$!
# Its first line comes once its window is being made on the display.
for _ in $(seq 1500); do
  grep -q '^resources: ' "$work/out" && break
  kill -0 "$program" 2> /dev/null || break
  sleep 0.02
done
kill "$server"
wait "$server"
server=""
wait "$program"
status=$?
expected="orvessa: lost the display DISPLAY=:$number; ending"
if [ "$status" -ne 1 ] || ! grep -qxF -- "$expected" "$work/err"; then
  echo "exit status $status (want 1), standard error (want '$expected'):" >&2
  cat "$work/err" >&2
  exit 1
fi
