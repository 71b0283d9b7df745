# A download killed with -9 at random points, three times, for each
# placement (bytes written beside the destination, or under /tmp/dl and
# copied at the end); then the module starts again and downloads the file
# whole.
# Invariants: after every kill the destination holds its original bytes and
# mode; the completed download is the complete new file with the old mode;
# after the restart no partial file or temporary copy of the dead runs is
# left (at most one kept temporary copy per destination).
# limit: 90
import os
import stat
import sys

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
import faultlib  # noqa: E402

ORIGINAL = b"original firmware\n" * 4000
NEW = bytes((i * 31 + 7) & 0xFF for i in range(3 * 1024 * 1024))


def leftovers(s, dest):
    d = os.path.dirname(dest)
    beside = [f for f in os.listdir(d) if f != os.path.basename(dest)]
    dl = os.path.join(s.dir, "tmp", "dl")
    tmp = sorted(os.listdir(dl)) if os.path.isdir(dl) else []
    return beside, tmp


def run(s):
    s.bus()
    slow = s.fault_server() + "/bytes?n=6000000&rate=600000&chunk=16384"
    fast = s.nginx({"new.bin": NEW}) + "/new.bin"
    free_tmp = os.statvfs("/tmp")
    tmp_room = free_tmp.f_bavail * free_tmp.f_frsize
    for placement, sub in (("direct", "tmp/dest"), ("temporary-file", "data")):
        dest = os.path.join(s.dir, sub, "fw.bin")
        os.makedirs(os.path.dirname(dest), exist_ok=True)
        with open(dest, "wb") as f:
            f.write(ORIGINAL)
        os.chmod(dest, 0o644)
        if placement == "temporary-file" and tmp_room < 100 * 1024 * 1024:
            s.note("/tmp has less than 100 MiB free: this placement writes beside the destination")
        for run_no in range(3):
            m = s.module("fm_download", [slow, dest], tag="dl-%s-%d" % (placement, run_no))
            got = m.wait_event("PROGRESS", 20)
            s.check(got is not None, "%s run %d: the download started" % (placement, run_no))
            s.sleep_random(0.05, 1.5)
            m.kill9()
            with open(dest, "rb") as f:
                data = f.read()
            mode = stat.S_IMODE(os.stat(dest).st_mode)
            s.check(data == ORIGINAL and mode == 0o644,
                    "%s run %d killed: destination keeps its bytes and mode (%d bytes, %o)"
                    % (placement, run_no, len(data), mode))
        m = s.module("fm_download", [fast, dest], tag="dl-%s-restart" % placement)
        done = m.wait_event("DONE", 30)
        s.check(done is not None and done[1] == "0",
                "%s restart: the download completes (%s)" % (placement, done))
        with open(dest, "rb") as f:
            data = f.read()
        mode = stat.S_IMODE(os.stat(dest).st_mode)
        s.check(data == NEW, "%s restart: destination is the complete new file (%d bytes)"
                % (placement, len(data)))
        s.check(mode == 0o644, "%s restart: destination keeps its mode 0644 (now %o)"
                % (placement, mode))
        beside, tmp = leftovers(s, dest)
        s.check(not beside, "%s: nothing left beside the destination (%s)" % (placement, beside))
        s.check(len(tmp) <= 1, "%s: at most one kept temporary copy in /tmp/dl (%s)"
                % (placement, tmp))


faultlib.main(run)
