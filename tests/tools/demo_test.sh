#!/usr/bin/env bash
# Runs the demo as `make demo` does (a short run) and checks what a user
# reads: exit 0, the summary, and one "stopped NAME pid N" line for every
# process it started, none of which is still running afterwards. Also the
# demo's refusals of a wrong command line: one line on stderr, non-zero,
# and a run cut short by Ctrl-C.
#
# usage: demo_test.sh SOURCE_DIR BUILD_DIR
set -uo pipefail
src=$1
build=$2
fail() { echo "demo test: $*" >&2; exit 1; }

out=$(bash "$src/scripts/demo" "$build" --duration 9 2>&1)
status=$?
echo "$out"
[ "$status" -eq 0 ] || fail "the demo ended with $status"
grep -q '^== summary ==' <<<"$out" || fail "no summary"
for name in alarm player controller monitor logcat dbus-daemon; do
  line=$(grep -E "^  stopped $name +pid [0-9]+ " <<<"$out") || fail "no 'stopped $name' line"
  pid=$(sed -E 's/.* pid ([0-9]+) .*/\1/' <<<"$line")
  # The pid is gone (or, were it ever reused, no longer that process).
  if kill -0 "$pid" 2>/dev/null && grep -qE "dlk|dbus-daemon" "/proc/$pid/cmdline" 2>/dev/null; then
    fail "$name (pid $pid) is still running"
  fi
done

# Ctrl-C (SIGINT to the whole process group, as a terminal sends it), once
# the modules run (under an emulator their start-up alone can take seconds):
# the run stops early, still stops what it started and ends with 130.
log=$(mktemp)
trap 'rm -f "$log"' EXIT
# A background job starts with SIGINT ignored, and a script cannot trap a
# signal ignored at its start: the demo gets the default back, as from a terminal.
setsid env --default-signal=INT bash "$src/scripts/demo" "$build" --duration 120 >"$log" 2>&1 &
demo=$!
for _ in $(seq 600); do
  grep -q '^  module | ' "$log" && break
  kill -0 "$demo" 2>/dev/null || break
  sleep 0.1
done
grep -q '^  module | ' "$log" || echo "demo test: no module line within 60 s; interrupting anyway" >&2
kill -INT -- "-$demo" 2>/dev/null
wait "$demo"
status=$?
out=$(cat "$log")
echo "$out" | grep -vE '^  (bus|log|module) '
[ "$status" -eq 130 ] || fail "an interrupted demo ended with $status"
grep -q '^demo: interrupted, stopping early' <<<"$out" || fail "no word of the interruption"
grep -q '^  stopped dbus-daemon ' <<<"$out" || fail "the interrupted demo did not stop its bus"
while read -r name pid; do
  if kill -0 "$pid" 2>/dev/null && grep -qE "dlk|dbus-daemon" "/proc/$pid/cmdline" 2>/dev/null; then
    fail "$name (pid $pid) still runs after an interrupted demo"
  fi
done < <(sed -nE 's/^  stopped ([^ ]+) +pid ([0-9]+) .*/\1 \2/p' <<<"$out")

while read -r expect args; do
  # shellcheck disable=SC2086
  err=$(bash "$src/scripts/demo" $args 2>&1 >/dev/null)
  st=$?
  [ "$st" -eq "$expect" ] || fail "demo $args ended with $st, expected $expect"
  if [ "$(wc -l <<<"$err")" -ne 1 ] || ! grep -q '^demo: ' <<<"$err"; then
    fail "demo $args said: $err"
  fi
done <<EOF2
1 $build/no-such-dir
2 $build --duration
2 $build --duration soon
2 $build --frobnicate
EOF2
echo "demo test: ran, summarised and stopped every process it started"
