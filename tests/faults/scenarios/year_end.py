# The new year: a WORKDAY and a REPEAT_MODE_HOLIDAY alarm at 07:30 set on
# 29 December 2026 (libfaketime), with the controller module serving the
# work-day tables of both years (1 January off, weekends off); the clock
# then steps to 5 s before 07:30 on 31 December (a work day), 1 January
# (a holiday) and 4 January (a Monday).
# Invariants: both alarms are accepted on 29 December; the work-day alarm
# fires on 31 December and on 4 January, the holiday alarm on 1 January.
# limit: 90
# emulator: libfaketime is preloaded into native processes only
import calendar
import json
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
import faultlib  # noqa: E402


def at(y, mo, d, h, mi, sec):
    return calendar.timegm((y, mo, d, h, mi, sec, 0, 0, 0))


def run(s):
    s.bus()
    cal = os.path.join(s.dir, "calendar.json")
    with open(cal, "w") as f:
        json.dump({"holidays": ["2026-12-25", "2026-12-26", "2027-01-01"], "workdays": []}, f)
    env = dict(s.env)
    env["TZ"] = "UTC"
    ctl = s.module("dlk-example-controller", [cal, "--wifi-iface", "none"], env=env,
                   tag="controller")
    env, clock = s.faketime_env(at(2026, 12, 29, 10, 0, 0) - time.time(), env)
    m = s.module("fm_alarm", ["workday:7:30:0", "holiday:7:30:0"], env=env, tag="alarm")
    s.check(m.wait_event("READY", 20) is not None, "alarm module joined")
    added = {}
    end = time.monotonic() + 12
    while time.monotonic() < end and len(added) < 2:
        for e in m.events("ADDED"):
            added[e[1]] = e[2]
        time.sleep(0.1)
    refused = sorted(set(e[1] for e in m.events("REFUSED") if e[1] not in added))
    s.check("workday" in added, "WORKDAY alarm accepted on 29 December")
    s.check("holiday" in added,
            "REPEAT_MODE_HOLIDAY alarm accepted on 29 December (refused: %s)" % refused)
    for day, kind in (((2026, 12, 31), "workday"), ((2027, 1, 1), "holiday"),
                      ((2027, 1, 4), "workday")):
        n = len([e for e in m.events("FIRE") if e[1] == kind])
        s.clock_set(clock, at(*day, 7, 29, 55) - time.time())
        end = time.monotonic() + 12
        while time.monotonic() < end and len([e for e in m.events("FIRE") if e[1] == kind]) == n:
            time.sleep(0.1)
        fired = len([e for e in m.events("FIRE") if e[1] == kind]) > n
        s.check(fired, "%s alarm fired on %04d-%02d-%02d" % (kind, *day))
    s.check(ctl.alive(), "controller still running")


faultlib.main(run)
