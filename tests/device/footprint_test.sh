#!/usr/bin/env bash
# An idle module (joined, no transfer running) on a private bus:
#  - the size of libuv's work queue follows Global.Loop.WorkThreads, and an
#    explicit UV_THREADPOOL_SIZE wins over it;
#  - with the device settings (one work thread, the event-driven loop) it
#    runs at most 5 threads and its private writable mappings - what the
#    kernel commits for it - stay at or below 12 MiB.
#
# usage: footprint_test.sh IDLE_MODULE
set -euo pipefail
module=$1

tmp=$(mktemp -d "${TMPDIR:-/tmp}/dlk-footprint.XXXXXX")
bus_pid=
pid=
stop_module() {
  if [ -n "$pid" ]; then
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    pid=
  fi
}
cleanup() {
  stop_module
  if [ -n "$bus_pid" ]; then kill "$bus_pid" 2>/dev/null || true; fi
  rm -rf "$tmp"
}
trap cleanup EXIT
fail() { echo "footprint test: $*" >&2; exit 1; }

out=$(dbus-daemon --session --fork --print-address=1 --print-pid=1)
DBUS_SESSION_BUS_ADDRESS=$(sed -n 1p <<<"$out")
export DBUS_SESSION_BUS_ADDRESS
bus_pid=$(sed -n 2p <<<"$out")
unset UV_THREADPOOL_SIZE
export DLK_CONFIG=$tmp/config.json
# The device's fixed paths (log files, runtime records) under a scratch root.
export DLK_ROOT=$tmp/root
mkdir -p "$tmp/root" "$tmp/run"
cd "$tmp/run"

thread_names() { cat /proc/"$pid"/task/*/comm 2>/dev/null | sort; }

# Starts the module with the given loop settings (a JSON object) and an
# optional UV_THREADPOOL_SIZE, and waits until its work queue has started:
# its workers run and the short-lived starter has ended.
start_module() {
  local loop=$1 pool=$2
  printf '{"Global": {"ServerMode": 2, "Loop": %s}}\n' "$loop" >"$DLK_CONFIG"
  if [ -n "$pool" ]; then
    UV_THREADPOOL_SIZE=$pool "$module" quorvia.dlk.kplayerTest >"$tmp/out" 2>"$tmp/err" &
  else
    "$module" quorvia.dlk.kplayerTest >"$tmp/out" 2>"$tmp/err" &
  fi
  pid=$!
  for _ in $(seq 600); do grep -q '^ready' "$tmp/out" 2>/dev/null && break; sleep 0.05; done
  grep -q '^ready' "$tmp/out" || { cat "$tmp/err"; fail "the module did not start ($loop)"; }
  for _ in $(seq 600); do
    names=$(thread_names)
    if grep -q dlk-uv-work <<<"$names" && ! grep -q dlk-uv-start <<<"$names"; then break; fi
    sleep 0.05
  done
}

# Work threads for the setting and the environment: the key, its default,
# the environment over the key, a value out of range (libuv's default).
while read -r loop pool want; do
  [ "$pool" = - ] && pool=
  start_module "$loop" "$pool"
  got=$(thread_names | grep -c '^dlk-uv-work$' || true)
  [ "$got" -eq "$want" ] || fail "$loop UV_THREADPOOL_SIZE='$pool': $got work threads, not $want"
  stop_module
done <<'CASES'
{"WorkThreads":1} - 1
{"WorkThreads":2} - 2
{} - 4
{"WorkThreads":1} 3 3
{"WorkThreads":0} - 4
CASES
grep -rqs 'WorkThreads is not a whole number' "$tmp/err" "$tmp/out" "$tmp/root" \
  || fail "a WorkThreads of 0 was taken without a line"

# The device settings.
start_module '{"WorkThreads": 1, "IdleSleepUs": 0}' ""
threads=$(find /proc/"$pid"/task -mindepth 1 -maxdepth 1 | wc -l)
[ "$threads" -le 5 ] || fail "$threads threads (at most 5): $(thread_names | tr '\n' ' ')"
# Private writable mappings: the sizes of the mappings whose permissions
# read ?w?p (heap, stacks, data, anonymous memory), in KiB.
committed=$(awk '/^[0-9a-f]+-[0-9a-f]+ / { w = ($2 ~ /^.w.p$/) } /^Size:/ { if (w) s += $2 } END { print s }' \
  /proc/"$pid"/smaps)
[ "$committed" -le $((12 * 1024)) ] || {
  awk '/^[0-9a-f]+-[0-9a-f]+ / { w = ($2 ~ /^.w.p$/); m = $0 } /^Size:/ { if (w) print $2 " kB " m }' \
    /proc/"$pid"/smaps | sort -rn | head -20 >&2
  fail "private writable mappings $committed KiB (at most 12 MiB)"
}
echo "footprint test: idle module with one work thread: $threads threads, $committed KiB private writable"
