# SIGTERM while 300,000 lines are queued and the console reader (a pipe
# nobody reads, as a stalled journal or serial console) is stalled.
# Invariant: the module ends on its own after SIGTERM, within 10 s (five
# times the 2 s exit budget; it is killed with -9 after that).
# limit: 60
import os
import signal
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
import faultlib  # noqa: E402


def run(s):
    s.bus()
    r, w = os.pipe()  # the console: nobody reads it
    term = s.module("fm_logger", ["term", "300000"], tag="term", stdout=w)
    os.close(w)
    s.check(term.wait_event("QUEUED", 30) is not None, "300,000 lines queued")
    time.sleep(0.5)
    os.kill(term.pid, signal.SIGTERM)
    st = term.wait(10)
    s.check(st is not None, "module ended after SIGTERM with its console stalled (status %s)" % st)
    if st is None:
        term.kill9()
    os.close(r)


faultlib.main(run)
