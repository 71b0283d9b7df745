# A sender returns from main right after one 2 MiB unicast, then another
# after five of 300 KB (no loop turn in between).
# Invariant: every unicast the send accepted (0) arrives at the receiver.
# limit: 60
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
import faultlib  # noqa: E402


def run(s):
    s.bus()
    recv = s.module("fm_bus", ["recv", "player"], tag="player")
    s.check(recv.wait_event("READY", 20) is not None, "receiver joined")
    arrived = 0
    for count, size in ((1, 2 * 1024 * 1024 - 64), (5, 300 * 1024)):
        snd = s.module("fm_bus", ["send", "ota", "player", str(count), str(size), "exit"],
                       tag="exit-%dx%d" % (count, size))
        st = snd.wait(20)
        sent = snd.events("SENT")
        ok = int(sent[0][1]) if sent else 0
        s.check(st == 0 and ok == count, "sender of %d x %d bytes returned from main (status %s, "
                "%d accepted)" % (count, size, st, ok))
        end = time.monotonic() + 10
        while len(recv.events("GOT")) < arrived + ok and time.monotonic() < end:
            time.sleep(0.05)
        got = len(recv.events("GOT")) - arrived
        s.check(got == ok, "%d x %d bytes, return from main: %d of %d accepted unicasts arrived"
                % (count, size, got, ok))
        arrived += got


faultlib.main(run)
