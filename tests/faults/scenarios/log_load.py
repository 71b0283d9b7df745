# Log load: 8 threads log 2M lines of 300 bytes each (lines of this size
# fill the default queue limit some 30 times a second, so the library's
# drop lines come often) with the default queue limit; the console (a pipe the harness counts) is the sink,
# the log file is off; then the module returns from main.
# Invariant: written + counted as dropped = offered, exactly.
# limit: 120
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
import faultlib  # noqa: E402

THREADS, PER_THREAD, PAD = 8, 2000000, 300


def run(s):
    s.config({"Global.Log.LogToFile": False})
    console = faultlib.ConsoleCounter()
    m = s.module("fm_logger", ["load", str(PER_THREAD), str(THREADS), str(PAD)], tag="load",
                 stdout=console.w)
    console.started()
    st = m.wait(90)
    s.check(st == 0, "module returned from main (status %s)" % st)
    offered = THREADS * PER_THREAD
    console.finish()
    written = console.count
    dropped = faultlib.count_dropped(console.accounting)
    s.note("offered %d, written %d, counted dropped %d, unaccounted %d"
           % (offered, written, dropped, offered - written - dropped))
    s.check(written + dropped == offered, "written + counted dropped = offered (%d + %d vs %d)"
            % (written, dropped, offered))


faultlib.main(run)
