# A module logging 50,000 lines a second (its file reaches the size limit
# and restarts several times a second) killed with -9 at a random point,
# three times in the same working directory; then it starts once more.
# Invariants: after the restart the last line the last killed run had on
# disk is still in a file (its previous log is kept); nothing of the
# earlier dead runs is left; the directory's log files stay within
# 3 x 1 MiB (+ 256 KiB) and 4 files.
# limit: 60
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
import faultlib  # noqa: E402

LINE = re.compile(r"fm-line 0 (\d+) run=(\d+) ")


def runs_on_disk(d):
    """{run pid: highest line number} over every log file in d."""
    out = {}
    for f in faultlib.log_files(d):
        for line in faultlib.read_lines(os.path.join(d, f)):
            m = LINE.search(line)
            if m:
                run, n = int(m.group(2)), int(m.group(1))
                out[run] = max(out.get(run, -1), n)
    return out


def run(s):
    s.bus()
    d = os.path.join(s.dir, "module")
    os.makedirs(d)
    dead = []
    for k in range(3):
        m = s.module("fm_logger", ["stream", "0", "1", "60", "50"], cwd=d, tag="logger-%d" % k)
        s.check(m.wait_event("PROGRESS", 20, count=20) is not None, "run %d logging" % k)
        s.sleep_random(0.05, 1.0)
        m.kill9()
        last = runs_on_disk(d).get(m.pid, -1)
        dead.append((m.pid, last))
        s.note("run %d (pid %d) killed with line %d on disk" % (k, m.pid, last))
    m = s.module("fm_logger", ["stream", "0", "1", "60", "5"], cwd=d, tag="logger-restart")
    s.check(m.wait_event("PROGRESS", 20, count=2) is not None, "restarted module logging")
    on_disk = runs_on_disk(d)
    pid, last = dead[-1]
    s.check(last >= 0 and on_disk.get(pid, -1) == last,
            "the last killed run's last line (%d) is kept after the restart (found %d)"
            % (last, on_disk.get(pid, -1)))
    older = [p for p, _ in dead[:-1] if p in on_disk]
    s.check(not older, "nothing of the earlier dead runs is left (runs %s)" % older)
    files = faultlib.log_files(d)
    size = sum(os.path.getsize(os.path.join(d, f)) for f in files)
    s.check(len(files) <= 4 and size <= 3 * 1024 * 1024 + 256 * 1024,
            "log files of the module within bounds: %d files, %d bytes (%s)"
            % (len(files), size, files))


faultlib.main(run)
