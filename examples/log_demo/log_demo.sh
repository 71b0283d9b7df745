#!/usr/bin/env bash
# The logging demo: `bash examples/log_demo/log_demo.sh BUILD_DIR`.
# Starts a UDP log collector on 127.0.0.1 (a free port), runs log_demo with a
# configuration that points its datagrams there, shows what the collector
# decoded, stops the collector by its pid and exits 0 when every line arrived.
set -euo pipefail

build=$(cd "${1:-build}" && pwd)
demo=$build/examples/log_demo/log_demo
[ -x "$demo" ] || { echo "log_demo: $demo not built" >&2; exit 1; }

work=$(mktemp -d /tmp/dlk-log-demo-XXXXXX)
collector_pid=
cleanup() {
  if [ -n "$collector_pid" ]; then kill "$collector_pid" 2>/dev/null || true; wait "$collector_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

# The collector: decodes each datagram (big-endian u16 seq, u32 pid, u32 s,
# u32 us, u32 level, then the text) and prints one line per datagram.
cat > "$work/collector.py" <<'PY'
import socket, struct, sys, time
sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
sock.bind(("127.0.0.1", 0))
with open(sys.argv[1], "w") as f:
    f.write(str(sock.getsockname()[1]))
out = open(sys.argv[2], "w", buffering=1)
while True:
    data = sock.recv(65535)
    if len(data) < 18:
        out.write("short datagram of %d bytes\n" % len(data))
        continue
    seq, pid, sec, usec, level = struct.unpack(">HIIII", data[:18])
    stamp = time.strftime("%H:%M:%S", time.localtime(sec))
    text = data[18:].decode("utf-8", "replace").rstrip("\n")
    out.write("seq=%-3d pid=%d time=%s.%06d level=0x%03X text=%s\n" % (seq, pid, stamp, usec, level, text))
PY
/usr/bin/python3 "$work/collector.py" "$work/port" "$work/received" &
collector_pid=$!
for _ in $(seq 100); do [ -s "$work/port" ] && break; sleep 0.05; done
port=$(cat "$work/port")

cat > "$work/config.json" <<JSON
{"Global": {"Log": {"Enable": true,
  "LogToUDPServer": {"Enable": true, "UdpBasePort": $port, "UdpServerIp": "127.0.0.1"}}}}
JSON

echo "== console of log_demo (collector on 127.0.0.1:$port)"
# A cross build's program runs through its emulator (qemu-user), named in
# the build directory.
emu=()
[ -f "$build/target-emulator" ] && mapfile -t emu <"$build/target-emulator"
(cd "$work" && DLK_CONFIG="$work/config.json" "${emu[@]}" "$demo")
# Datagrams are in flight when log_demo ends: wait (at most 10 s) for its
# last line rather than a fixed time.
for _ in $(seq 200); do grep -q 'collector only' "$work/received" 2>/dev/null && break; sleep 0.05; done
echo "== log file"
cat "$work"/log_demo_*.log
echo "== datagrams the collector decoded"
cat "$work/received"
grep -q 'collector only' "$work/received"   # every line arrived, the last one too
