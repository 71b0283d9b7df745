# Forged senders: 60 unicasts to a running module, each from a bus
# connection of its own (dbus-send) that owns no module name, all claiming
# to be the alarm module. The receiver drops every one with its
# sender-check error line, written at most 10 times a second and
# summarised after that; it is then ended with SIGTERM, so a summary still
# counting is written by the exit drain.
# Invariants: in the receiver's log, the sender-check lines written plus
# the counts of their summaries equal the messages sent (none lost to a
# summary, none counted twice); a summary of several messages names several
# different senders (their texts differ), not one for all (on a loaded machine
# a summary window may hold a single message); every summary line stays bounded.
# limit: 120
import os
import re
import signal
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
import faultlib  # noqa: E402

MESSAGES = 60
MARK = "Receive Message From Unverified Sender"


def forge(s, count):
    """count unicasts from the alarm module (1) to the player (bit 0x10),
    each through a new connection (a unique name of its own)."""
    for _ in range(count):
        r = subprocess.run(["dbus-send", "--session", "--type=method_call",
                            "--dest=quorvia.dlk.player", "/quorvia/dlk/player",
                            "quorvia.dlk.Tornvale.API", "uint32:1", "uint32:16", "uint32:4660",
                            "uint32:2", "string:hi"], env=s.env, timeout=30,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if r.returncode != 0:
            return False
    return True


def counted(line):
    """The messages a summary line stands for."""
    total = 0
    for m in re.finditer(r"\.\.\. (?:repeated )?(\d+) times?|(?: and )(\d+) others?\n?$", line):
        total += int(m.group(1) or m.group(2))
    return total


def run(s):
    s.bus()
    recv = s.module("fm_bus", ["recv", "player"], tag="recv")
    s.check(recv.wait_event("READY", 20) is not None, "receiver joined")
    s.check(forge(s, MESSAGES), "every forged message was sent")
    offered = MESSAGES
    os.kill(recv.pid, signal.SIGTERM)
    st = recv.wait(30)
    s.check(st is not None, "receiver ended after SIGTERM (status %s)" % st)
    logs = [f for f in faultlib.log_files(recv.dir) if f.endswith(".log")]
    text = "".join(open(os.path.join(recv.dir, f), errors="replace").read() for f in logs)
    written = summarised = summaries = 0
    longest = 0
    named = []
    for line in text.splitlines(True):
        if MARK not in line:
            continue
        if " ... " in line:
            summaries += 1
            summarised += counted(line)
            longest = max(longest, len(line))
            senders = len(set(re.findall(r"sender = (:[0-9.]+)", line)))
            named.append((senders, counted(line)))
        else:
            written += 1
    s.note("offered %d, written %d, summarised %d in %d summaries (longest %d bytes)"
           % (offered, written, summarised, summaries, longest))
    s.check(written + summarised == offered,
            "written + summarised = offered (%d + %d vs %d)" % (written, summarised, offered))
    s.check(summaries >= 1, "the flood was summarised")
    s.check(all(n >= min(2, c) for n, c in named),
            "each summary of several messages names several senders (%s, as (senders, messages))"
            % named)
    s.check(longest < 1400, "summary lines bounded (%d bytes)" % longest)


faultlib.main(run)
