# A module with polled delivery that fetches slowly (16 messages every
# 100 ms) while a peer sends it 1,500 x 64 KiB (94 MiB) of unicasts.
# Invariants: the module's memory stays within 16 MiB of queued text + 48
# MiB over its idle size, its descriptors within 16 over its idle count;
# what it does not fetch is counted in its "Poll
# Queue Full, N Messages Dropped" lines (fetched + counted = accepted).
# limit: 90
import os
import re
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
import faultlib  # noqa: E402


def run(s):
    s.bus()
    count, size = 1500, 64 * 1024
    poll = s.module("fm_bus", ["poll", "player", "16", "100"], tag="poll")
    s.check(poll.wait_event("READY", 20) is not None, "polled module joined")
    time.sleep(0.5)
    idle_rss, _ = faultlib.rss_kib(poll.pid)
    idle_fds = faultlib.fd_count(poll.pid)
    snd = s.module("fm_bus", ["send", "ota", "player", str(count), str(size)], tag="send-poll")
    peak, dropped, peak_fds = 0, 0, 0
    end = time.monotonic() + 40
    while time.monotonic() < end and len(poll.events("GOT")) < count:
        peak = max(peak, faultlib.rss_kib(poll.pid)[0])
        peak_fds = max(peak_fds, faultlib.fd_count(poll.pid))
        text = "\n".join("\n".join(faultlib.read_lines(os.path.join(poll.dir, f)))
                         for f in faultlib.log_files(poll.dir))
        dropped = sum(int(x) for x in re.findall(r"Poll Queue Full, (\d+) Messages Dropped", text))
        if snd.events("SENT") and len(poll.events("GOT")) + dropped >= count:
            break
        time.sleep(0.2)
    got = len(poll.events("GOT"))
    sent = snd.events("SENT")
    ok = int(sent[0][1]) if sent else 0
    bound = idle_rss + 16 * 1024 + 48 * 1024
    s.note("polled: accepted %d, fetched %d, counted dropped %d, RSS idle %d KiB, peak %d KiB"
           % (ok, got, dropped, idle_rss, peak))
    s.check(peak <= bound, "polled module's RSS peak %d KiB within idle + 64 MiB (%d KiB)"
            % (peak, bound))
    s.check(peak_fds <= idle_fds + 16, "polled module's descriptors: %d at most, %d idle"
            % (peak_fds, idle_fds))
    s.check(got + dropped == ok, "polled: fetched + counted dropped = accepted (%d + %d vs %d)"
            % (got, dropped, ok))


faultlib.main(run)
