# A module forks right after start-up (as it starts a helper program); the
# child's exec fails and the child calls exit(127), as a shell does.
# Invariant: the child ends, within 10 s, with status 127.
# limit: 60
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
import faultlib  # noqa: E402


def run(s):
    s.bus()
    fk = s.module("fm_fork", [], tag="fork")
    child = fk.wait_event("CHILD", 20)
    s.check(child is not None, "module forked after start-up")
    reaped = fk.wait_event("REAPED", 10)
    s.check(reaped is not None and reaped[1] == "127",
            "child forked right after start-up ended with exit(127) (%s)" % reaped)
    if reaped is None and child is not None:
        try:
            os.kill(int(child[1]), 9)  # our module's child, by its pid
        except ProcessLookupError:
            pass


faultlib.main(run)
