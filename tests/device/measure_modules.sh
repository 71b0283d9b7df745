#!/usr/bin/env bash
# What N idle modules cost together (the README's "Running on the device"
# figures): starts N idle modules (tests/device/idle_module.c, a module that
# joins and waits) on a private bus with the given configuration file, lets
# them settle, and over SECONDS reads from /proc their wake-ups (context
# switches of all their threads), their CPU time, and once their threads and
# private writable mappings (what the kernel commits for them).
#
# usage: measure_modules.sh IDLE_MODULE CONFIG_JSON [N [SECONDS]]
#        (N at most 24, default 24; SECONDS default 10)
set -euo pipefail
module=$(realpath "$1")
config=$(realpath "$2")
n=${3:-24}
secs=${4:-10}
src=$(cd "$(dirname "$0")/../.." && pwd)

mapfile -t names < <(sed -n 's/^ *X([A-Z_]*, *[A-Z_]*, *"[^"]*", *"\([^"]*\)".*/\1/p' "$src/include/dlk_modules.h")
[ "$n" -le "${#names[@]}" ] || { echo "measure: at most ${#names[@]} modules" >&2; exit 2; }

tmp=$(mktemp -d "${TMPDIR:-/tmp}/dlk-measure.XXXXXX")
pids=()
bus_pid=
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  if [ -n "$bus_pid" ]; then kill "$bus_pid" 2>/dev/null || true; fi
  rm -rf "$tmp"
}
trap cleanup EXIT
out=$(dbus-daemon --session --fork --print-address=1 --print-pid=1)
DBUS_SESSION_BUS_ADDRESS=$(sed -n 1p <<<"$out")
export DBUS_SESSION_BUS_ADDRESS
bus_pid=$(sed -n 2p <<<"$out")
export DLK_CONFIG=$config DLK_ROOT=$tmp/root
unset UV_THREADPOOL_SIZE
mkdir -p "$tmp/root" "$tmp/run"
cd "$tmp/run"
for ((i = 0; i < n; i++)); do
  "$module" "${names[$i]}" >"$tmp/out.$i" 2>"$tmp/err.$i" &
  pids+=($!)
done
for ((i = 0; i < n; i++)); do
  for _ in $(seq 600); do grep -q '^ready' "$tmp/out.$i" 2>/dev/null && break; sleep 0.05; done
  grep -q '^ready' "$tmp/out.$i" || { cat "$tmp/err.$i"; echo "measure: ${names[$i]} did not start" >&2; exit 1; }
done
sleep 3

# Sum over every thread of every module: context switches, CPU ticks.
switches() {
  local s=0 p f
  for p in "${pids[@]}"; do
    for f in /proc/"$p"/task/*/status; do
      s=$((s + $(awk '/ctxt_switches/ { t += $2 } END { print t + 0 }' "$f" 2>/dev/null || echo 0)))
    done
  done
  echo "$s"
}
ticks() {
  local s=0 p
  for p in "${pids[@]}"; do s=$((s + $(awk '{ print $14 + $15 }' /proc/"$p"/stat))); done
  echo "$s"
}
s0=$(switches) t0=$(ticks)
sleep "$secs"
s1=$(switches) t1=$(ticks)
hz=$(getconf CLK_TCK)
threads=0 committed=0
for p in "${pids[@]}"; do
  threads=$((threads + $(find /proc/"$p"/task -mindepth 1 -maxdepth 1 | wc -l)))
  committed=$((committed + $(awk '/^[0-9a-f]+-[0-9a-f]+ / { w = ($2 ~ /^.w.p$/) } /^Size:/ { if (w) s += $2 } END { print s + 0 }' /proc/"$p"/smaps)))
done
awk -v n="$n" -v secs="$secs" -v ds=$((s1 - s0)) -v dt=$((t1 - t0)) -v hz="$hz" -v th="$threads" -v kb="$committed" 'BEGIN {
  printf "%d modules: %.0f wake-ups/s, %.1f %% of a core, %d threads, %.1f MiB private writable (%.1f MiB each)\n",
    n, ds / secs, 100 * dt / hz / secs, th, kb / 1024, kb / 1024 / n }'
