# A full flash (a small tmpfs in a mount namespace of the scenario's own):
# a module logs 2,000 lines a second into a log directory that fills up,
# stays full for 1.5 s and then gets its space back; downloads of 1 MiB
# onto a full file system in both placements (beside the destination, and
# under /tmp/dl with the copy at the end), then again once space is back.
# Invariants: the log file holds only complete lines, and every line
# missing from it is counted ("N log lines not written"); a download onto
# the full flash fails (a negative status) and leaves the destination's
# original bytes and nothing beside it (at most one kept copy in /tmp/dl);
# once space is back the download completes and the destination is the
# new file.
# limit: 60
# needs: tmpfs
import os
import re
import signal
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
import faultlib  # noqa: E402

LINE = re.compile(r"fm-line 0 (\d+) run=\d+ (x*)$")
ORIGINAL = b"original resource\n" * 1000


def pattern(n):
    block = bytes((i * 7 + 3) & 0xFF for i in range(256))
    return (block * (n // 256 + 1))[:n]


def log_part(s):
    flash = os.path.join(s.dir, "flash-log")
    if not faultlib.tmpfs(flash, 512 * 1024):
        s.skip("no tmpfs: neither root nor user namespaces (unshare -rm) are allowed here")
    out = os.path.join(s.dir, "logger-out")
    os.makedirs(out)
    filler = faultlib.fill(flash, 48 * 1024)
    m = s.module("fm_logger", ["stream", "0", "1", "60", "2"], cwd=flash, tag="logger",
                 events_dir=out)
    s.check(m.wait_event("READY", 20) is not None, "logger joined")
    end = time.monotonic() + 10
    while faultlib.free_bytes(flash) > 4096 and time.monotonic() < end:
        time.sleep(0.05)
    s.check(faultlib.free_bytes(flash) <= 4096, "the log's file system is full")
    time.sleep(1.5)
    os.unlink(filler)
    time.sleep(1.5)
    os.kill(m.pid, signal.SIGTERM)
    s.check(m.wait(10) is not None, "logger ended after SIGTERM")
    lines = []
    for f in faultlib.log_files(flash):
        text = faultlib.read_lines(os.path.join(flash, f))
        lines += text[:-1] if text and text[-1] == "" else text
    seqs, torn = [], []
    for line in lines:
        if "fm-line" not in line:
            continue
        mm = LINE.search(line)
        if mm and len(mm.group(2)) == 60 and line.count("fm-line") == 1:
            seqs.append(int(mm.group(1)))
        else:
            torn.append(line[:100])
    s.check(not torn, "only complete lines in the log file (%d torn, first: %s)"
            % (len(torn), torn[:1]))
    counted = sum(int(x) for x in re.findall(r"(\d+) log lines not written", "\n".join(lines)))
    if seqs:
        missing = seqs[-1] - seqs[0] + 1 - len(set(seqs))
        s.note("log: lines %d..%d, %d missing, %d counted as not written"
               % (seqs[0], seqs[-1], missing, counted))
        s.check(missing <= counted, "every line missing from the file is counted (%d missing, "
                "%d counted)" % (missing, counted))
    s.check(len(seqs) > 0, "the log file holds lines")


def download_part(s, base):
    for placement, sub in (("direct", "tmp/flash"), ("temporary-file", "flash-dl")):
        flash = os.path.join(s.dir, sub)
        if not faultlib.tmpfs(flash, 4 * 1024 * 1024):
            s.skip("no tmpfs: neither root nor user namespaces (unshare -rm) are allowed here")
        dest = os.path.join(flash, "res.bin")
        with open(dest, "wb") as f:
            f.write(ORIGINAL)
        os.chmod(dest, 0o644)
        filler = faultlib.fill(flash, 64 * 1024)
        url = base + "/bytes?n=%d" % (1024 * 1024)
        m = s.module("fm_download", [url, dest], tag="dl-full-" + placement)
        done = m.wait_event("DONE", 30)
        s.check(done is not None and int(done[1]) < 0,
                "%s: download onto the full flash fails (%s)" % (placement, done))
        with open(dest, "rb") as f:
            s.check(f.read() == ORIGINAL, "%s: destination keeps its original bytes" % placement)
        beside = [f for f in os.listdir(flash) if f not in ("res.bin", "filler")]
        s.check(not beside, "%s: nothing left beside the destination (%s)" % (placement, beside))
        dl = os.path.join(s.dir, "tmp", "dl")
        kept = [f for f in os.listdir(dl) if f.startswith("res.bin")] if os.path.isdir(dl) else []
        s.check(len(kept) <= 1, "%s: at most one kept copy in /tmp/dl (%s)" % (placement, kept))
        os.unlink(filler)
        m = s.module("fm_download", [url, dest], tag="dl-free-" + placement)
        done = m.wait_event("DONE", 30)
        s.check(done is not None and done[1] == "0",
                "%s: with space back the download completes (%s)" % (placement, done))
        with open(dest, "rb") as f:
            s.check(f.read() == pattern(1024 * 1024),
                    "%s: destination is the complete new file" % placement)


def run(s):
    s.bus()
    base = s.fault_server()
    log_part(s)
    download_part(s, base)


faultlib.main(run)
