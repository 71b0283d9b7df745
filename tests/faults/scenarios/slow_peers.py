# Slow receivers: 60 x 2 MiB and 6,000 x 1 KB unicasts sent to a receiver
# (paced loop, callback delivery) that is healthy, or paused (SIGSTOP) for
# 2 s while they arrive, under the bus policy the package ships (its
# limits) and under a stock session bus.
# Invariants: every send that returned 0 arrives, or the daemon says in its
# own log that it refused it ("destination has a full message queue": where
# the bus policy's documentation says an operator sees the loss): received
# + refused-by-the-daemon = accepted by the send, and under the stock bus
# and for a healthy receiver nothing is refused.
# limit: 150
import os
import signal
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
import faultlib  # noqa: E402

REFUSED = "destination has a full message queue"
CASES = [  # (bus limits, receiver paused, count, bytes)
    ("shipped", False, 60, 2 * 1024 * 1024 - 64),
    ("shipped", True, 60, 2 * 1024 * 1024 - 64),
    ("shipped", True, 6000, 1024),
    ("stock", True, 60, 2 * 1024 * 1024 - 64),
    ("stock", True, 6000, 1024),
]


def settle(m, want, timeout, quiet=3.0):
    """Waits until want GOT events arrived, or none came for `quiet` s."""
    end = time.monotonic() + timeout
    last, since = -1, time.monotonic()
    while time.monotonic() < end:
        n = len(m.events("GOT"))
        if n >= want:
            return n
        if n != last:
            last, since = n, time.monotonic()
        elif time.monotonic() - since > quiet:
            return n
        time.sleep(0.1)
    return len(m.events("GOT"))


def run(s):
    limits_now = None
    for i, (limits, paused, count, size) in enumerate(CASES):
        if limits != limits_now:
            if limits_now is not None:
                s.bus_kill(signal.SIGTERM)
            s.bus(limits)
            limits_now = limits
        name = "%s bus, %s receiver, %d x %d" % (limits, "paused" if paused else "healthy",
                                                 count, size)
        log_before = s.bus_log().count(REFUSED)
        recv = s.module("fm_bus", ["recv", "player"], tag="recv-%d" % i)
        s.check(recv.wait_event("READY", 20) is not None, name + ": receiver joined")
        snd = s.module("fm_bus", ["send", "ota", "player", str(count), str(size)],
                       tag="send-%d" % i)
        s.check(snd.wait_event("READY", 20) is not None, name + ": sender joined")
        if paused:
            os.kill(recv.pid, signal.SIGSTOP)
            time.sleep(2)
            os.kill(recv.pid, signal.SIGCONT)
        sent = snd.wait_event("SENT", 60)
        ok = int(sent[1]) if sent else 0
        got = settle(recv, ok, 60)
        refused = s.bus_log().count(REFUSED) - log_before
        s.note("%s: accepted %d, received %d, refused by the daemon %d" % (name, ok, got, refused))
        s.check(ok == count, "%s: every send accepted (%s)" % (name, sent))
        s.check(got + refused == ok, "%s: received + refused by the daemon = accepted "
                "(%d + %d vs %d)" % (name, got, refused, ok))
        if limits == "stock" or not paused:
            s.check(refused == 0, "%s: the daemon refused nothing (%d)" % (name, refused))
        s.stop(snd.proc)
        s.stop(recv.proc)


faultlib.main(run)
