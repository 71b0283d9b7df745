# Clock steps under libfaketime (the wall clock stepped by rewriting its
# file; the monotonic clocks left alone), in both loop modes: +2 h, -2 h,
# +1 day (also what a suspend looks like) and -1 day. Each case runs one
# alarm module with a 5 s EVERY_TIME alarm and a daily alarm whose time of
# day falls 8 s after the step; the eight cases run at once, each its own
# module on one bus.
# Invariants: after the step, in either direction, the 5 s alarm keeps
# firing (at least twice in 16 s, and no burst of catch-up calls: at most
# 5), and the daily alarm fires once.
# limit: 90
# emulator: libfaketime is preloaded into native processes only
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
import faultlib  # noqa: E402

STEPS = [("+2h", 7200), ("-2h", -7200), ("+1day", 86400), ("-1day", -86400)]
MODES = [("paced", 1000), ("event-driven", 0)]
NAMES = ["alarm", "call", "voice_engine", "player", "config", "ota", "wifi", "bt"]
LEAD = 8  # the daily alarm is due this long after the step
WINDOW = 16


def run(s):
    s.bus()
    step_at = time.time() + 6
    cases = []
    for i, ((sname, delta), (mname, sleep_us)) in enumerate(
            [(st, mo) for st in STEPS for mo in MODES]):
        env = dict(s.env)
        env["TZ"] = "UTC"
        env["DLK_CONFIG"] = s.config({}, idle_sleep_us=sleep_us, name="config-%s.json" % mname)
        env["FAULT_BUS_NAME"] = NAMES[i]
        env, clock = s.faketime_env(0, env)
        tod = int(step_at + delta + LEAD) % 86400
        daily = "daily:%d:%d:%d" % (tod // 3600, tod // 60 % 60, tod % 60)
        m = s.module("fm_alarm", ["every:5", daily], env=env, tag="%s-%s" % (sname, mname))
        cases.append((sname, mname, delta, clock, m))
    for sname, mname, delta, clock, m in cases:
        s.check(m.wait_event("ADDED", 15, count=2) is not None,
                "%s %s: both alarms set" % (sname, mname))
    time.sleep(max(0, step_at - time.time()))
    before = {}
    for sname, mname, delta, clock, m in cases:
        s.clock_set(clock, delta)
        before[m.name] = len(m.events("FIRE"))
    time.sleep(WINDOW)
    for sname, mname, delta, clock, m in cases:
        after = m.events("FIRE")[before[m.name]:]
        every = [e for e in after if e[1] == "every"]
        daily = [e for e in after if e[1] == "daily"]
        s.check(2 <= len(every) <= 5, "%s %s: 5 s alarm fired %d times in %d s after the step"
                % (sname, mname, len(every), WINDOW))
        s.check(len(daily) == 1, "%s %s: daily alarm due %d s after the step fired %d times"
                % (sname, mname, LEAD, len(daily)))


faultlib.main(run)
