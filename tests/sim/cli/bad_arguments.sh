#!/usr/bin/env bash
# Runs each sim program with one bad argument: it must exit with status 2 and name the argument on standard
# error, and leave nothing behind. --help and -h must exit 0 and describe the options, -h and --help among them.
# Usage: bad_arguments.sh MONITOR BANKSERVER USBHOST FATCARD_STATE DAEMON
set -uo pipefail
monitor=$1 bankserver=$2 usbhost=$3 fatcard=$4 daemon=$5
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/root"
failures=0

# expect_refusal <text the message must contain> <program> <arguments...>
expect_refusal() {
  local want=$1
  shift
  "$@" < /dev/null > "$work/out" 2> "$work/err"
  local status=$?
  if [ $status -ne 2 ] || ! grep -qF -- "$want" "$work/err"; then
    echo "FAIL: $* -> status $status, expected 2 and a message naming '$want'; it said: $(cat "$work/err")"
    failures=$((failures + 1))
  fi
}

expect_refusal "--delay-ms abc" "$monitor" --folder "$work" --delay-ms abc
expect_refusal "--delay-ms 12x" "$monitor" --folder "$work" --delay-ms 12x
expect_refusal "--fault-message 0xZZ" "$monitor" --folder "$work" --fault wrong-status --fault-message 0xZZ
expect_refusal "--fault nonsense" "$monitor" --folder "$work" --fault nonsense
expect_refusal "--token e" "$monitor" --folder "$work" --token a --token b --token c --token d --token e
expect_refusal "--folder" "$monitor" --token a
expect_refusal "--frobnicate" "$monitor" --folder "$work" --frobnicate 1

expect_refusal "--port abc" "$bankserver" --root "$work/root" --certs "$work/certs" --port abc
expect_refusal "--port 70000" "$bankserver" --root "$work/root" --certs "$work/certs" --port 70000
expect_refusal "--request-time 0" "$bankserver" --root "$work/root" --certs "$work/certs" --request-time 0
expect_refusal "--certs $work/no/such/certs" "$bankserver" --root "$work/root" --certs "$work/no/such/certs"
expect_refusal "--root $work/missing" "$bankserver" --root "$work/missing" --certs "$work/certs"
if [ -e "$work/no" ] || [ -e "$work/certs" ]; then
  echo "FAIL: talv-bankserver made folders although it refused its arguments"
  failures=$((failures + 1))
fi

expect_refusal "--token floppy" "$usbhost" --socket "$work/bus" --token floppy
expect_refusal "--script" "$usbhost" --socket "$work/bus" --script "$work/script"
expect_refusal "--fat $work/nothing" "$usbhost" --socket "$work/bus" --fat "$work/nothing"
expect_refusal "--bus" "$usbhost" --bus "$work/bus"

expect_refusal "--serial 12" "$fatcard" ready "$work/state" --serial 12
expect_refusal "--seed abc" "$fatcard" ready "$work/state" --seed abc
expect_refusal "--user-pin" "$fatcard" ready "$work/state" --user-pin ""
expect_refusal "--label" "$fatcard" ready "$work/state" --label "$(printf 'x%.0s' {1..33})"
expect_refusal "unknown kind empty" "$fatcard" empty "$work/state"
expect_refusal "--factory-from $work/none" "$fatcard" ready "$work/state" --factory-from "$work/none"
if [ -e "$work/state" ]; then
  echo "FAIL: fatcard-state wrote a state file although it refused its arguments"
  failures=$((failures + 1))
fi

expect_refusal "--bogus" "$daemon" --bogus
expect_refusal "--dir" "$daemon" --no-stdin
printf 'readers 1\nfrobnicate\n' > "$work/daemon-script"
expect_refusal "frobnicate" "$daemon" --dir "$work" --script "$work/daemon-script"

for program in "$monitor" "$bankserver" "$usbhost" "$fatcard" "$daemon"; do
  for help in --help -h; do
    # The usage names both spellings it takes.
    if ! "$program" "$help" > "$work/out" 2>&1 || ! grep -q '^usage:' "$work/out" ||
      ! grep -qF -- '-h, --help' "$work/out"; then
      echo "FAIL: $program $help"
      failures=$((failures + 1))
    fi
  done
done

[ $failures -eq 0 ] && echo "every bad argument was refused by name"
[ $failures -eq 0 ]
