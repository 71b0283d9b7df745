# The bus daemon killed under running modules, then started again at the
# same address and the modules restarted.
# Invariants: each module logs "DBus Connection Lost", writes its queued
# log lines (the logger's numbered lines are complete up to that line, or
# the gap is counted) and ends with the documented status 1; after the
# daemon is back, the restarted modules join and a unicast arrives. Then a
# module started while its old instance still runs (refused, -5) tries
# again in the same process: once the old one is gone it owns the name and
# receives.
# limit: 60
import os
import re
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
import faultlib  # noqa: E402


def run(s):
    s.bus()
    recv = s.module("fm_bus", ["recv", "player"], tag="player")
    logger = s.module("fm_logger", ["stream", "0", "1", "60", "20"], tag="logger")
    for m in (recv, logger):
        s.check(m.wait_event("READY", 20) is not None, "%s joined" % m.name)
    logger.wait_event("PROGRESS", 20, count=30)
    s.sleep_random(0.1, 1.0)
    s.bus_kill()
    for m in (recv, logger):
        st = m.wait(10)
        s.check(st == 1, "%s ended with status 1 after the daemon died (status %s)" % (m.name, st))
        files = faultlib.log_files(m.dir)
        text = "\n".join("\n".join(faultlib.read_lines(os.path.join(m.dir, f))) for f in files)
        s.check("DBus Connection Lost" in text, "%s logged DBus Connection Lost" % m.name)
    # the logger's numbered lines: every one offered before the loss is in its
    # file or counted as dropped
    lines = []
    for f in faultlib.log_files(logger.dir):
        lines += faultlib.read_lines(os.path.join(logger.dir, f))
    seqs = sorted(int(m.group(1)) for m in (re.search(r"fm-line 0 (\d+) ", l) for l in lines) if m)
    dropped = faultlib.count_dropped(lines)
    # (the file restarts at its size limit, so the oldest lines may be gone
    # by design: judged from the oldest line kept on)
    if seqs:
        missing = seqs[-1] - seqs[0] + 1 - len(set(seqs))
        s.check(missing <= dropped, "logger: lines %d..%d written, %d missing, %d counted dropped"
                % (seqs[0], seqs[-1], missing, dropped))
    s.bus_start()
    recv2 = s.module("fm_bus", ["recv", "player"], tag="player-again")
    s.check(recv2.wait_event("READY", 20) is not None, "player joined the restarted daemon")
    sender = s.module("fm_bus", ["send", "ota", "player", "10", "1024"], tag="sender")
    sent = sender.wait_event("SENT", 20)
    s.check(sent is not None and sent[1] == "10", "sender handed 10 unicasts over (%s)" % sent)
    end = time.monotonic() + 10
    while len(recv2.events("GOT")) < 10 and time.monotonic() < end:
        time.sleep(0.05)
    s.check(len(recv2.events("GOT")) == 10,
            "restarted player received %d of 10" % len(recv2.events("GOT")))

    # the common restart: the new instance starts while the old one still
    # holds the name, and retries
    again = s.module("fm_bus", ["retry", "player"], tag="player-retry")
    s.check(again.wait_event("FAIL", 20) is not None,
            "a second player is refused while the first runs")
    s.stop(recv2.proc)
    ready = again.wait_event("READY", 15)
    s.check(ready is not None, "the retrying player joins once the old one is gone (%s)"
            % again.events("FAIL")[-3:])
    if ready is not None:
        sender = s.module("fm_bus", ["send", "wifi", "player", "10", "1024"], tag="sender-2")
        sender.wait_event("SENT", 20)
        end = time.monotonic() + 10
        while len(again.events("GOT")) < 10 and time.monotonic() < end:
            time.sleep(0.05)
        s.check(len(again.events("GOT")) == 10,
                "the retrying player received %d of 10" % len(again.events("GOT")))


faultlib.main(run)
