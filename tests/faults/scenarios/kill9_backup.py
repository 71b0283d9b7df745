# Mail delivery of the log (an SMTP sink taking every mail): a module
# logging 50,000 lines a second, so its file is moved aside, archived and
# mailed several times a second, killed with -9 at a random point, three
# times in the same working directory; then it starts once more and runs
# for 8 s.
# Invariants: every moved-aside log or archive a killed run left (known by
# its first line) was mailed (an attachment holds that line), still
# waits in the directory, or is counted by a line reporting it removed (the
# waiting files' 8 MiB bound drops the oldest when the mail falls behind a
# log this fast): nothing lost silently; no half-written archive
# (NAME.gz.XXXXXX) is left; the directory stays within 8 MiB of waiting
# items + 3 x 1 MiB of logs + 1 MiB.
# limit: 90
import gzip
import json
import os
import re
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
import faultlib  # noqa: E402

LINE = re.compile(rb"fm-line 0 (\d+) run=(\d+) ")


def first_line(data):
    m = LINE.search(data)
    return (int(m.group(2)), int(m.group(1))) if m else None


def last_line(data):
    found = LINE.findall(data)
    return int(found[-1][0]) if found else -1


def content(path):
    with open(path, "rb") as f:
        data = f.read()
    if data[:2] == b"\x1f\x8b":
        try:
            data = gzip.decompress(data)
        except (OSError, EOFError):
            return b""
    return data


def items(d, run=None):
    """{(run, first line): file} for every file in d holding logged lines
    (moved-aside logs and archives whatever their names); for a given run,
    without the file holding its newest line (the log it was writing,
    which is the previous-log rule's, not the mail's)."""
    out, newest = {}, {}
    for f in os.listdir(d):
        path = os.path.join(d, f)
        if not os.path.isfile(path) or f.endswith((".events", ".console")):
            continue
        data = content(path)
        key = first_line(data)
        if key is None or (run is not None and key[0] != run):
            continue
        out[key] = f
        last = last_line(data)
        if last > newest.get(key[0], (-1, None))[0]:
            newest[key[0]] = (last, key)
    if run is not None and run in newest:
        out.pop(newest[run][1], None)
    return out


def mailed(records_path):
    got = set()
    if not os.path.exists(records_path):
        return got
    with open(records_path) as f:
        for line in f:
            for a in json.loads(line).get("attachments", []):
                data = bytes.fromhex(a["hex"])
                try:
                    data = gzip.decompress(data)
                except (OSError, EOFError):
                    pass
                key = first_line(data)
                if key:
                    got.add(key)
    return got


REMOVED = re.compile(r"\[(\d{4}-[^]]+)\] .*?(\d+) Log Backup Items Removed Unmailed")


def removed_with_a_line(d):
    """Items the runs reported removed unmailed (the waiting-files bound, a
    full disk), each report counted once though it is in the console and in
    the log file."""
    reports = set()
    for f in os.listdir(d):
        path = os.path.join(d, f)
        if not os.path.isfile(path) or f.endswith(".events"):
            continue
        for line in content(path).decode(errors="replace").splitlines():
            m = REMOVED.search(line)
            if m:
                reports.add((m.group(1), int(m.group(2))))
    return sum(n for _, n in reports)


def run(s):
    s.bus()
    port, records = s.smtp_sink()
    s.config({"Global.Log.LogToEMail.Enable": True,
              "Global.Log.LogToEMail.Server": "127.0.0.1",
              "Global.Log.LogToEMail.Port": port,
              "Global.Log.LogToEMail.User": "device",
              "Global.Log.LogToEMail.Password": "secret",
              "Global.Log.LogToEMail.EMail": "logs@example.test",
              "Global.Inet.SmtpAllowPlainAuth": True})
    d = os.path.join(s.dir, "module")
    os.makedirs(d)
    left = {}
    for k in range(3):
        m = s.module("fm_logger", ["stream", "0", "1", "60", "50"], cwd=d, tag="logger-%d" % k)
        s.check(m.wait_event("PROGRESS", 20, count=30) is not None, "run %d logging" % k)
        s.sleep_random(0.3, 1.5)
        m.kill9()
        left.update(items(d, m.pid))
    s.note("%d moved logs and archives left by the killed runs, %d mails so far"
           % (len(left), len(mailed(records))))
    m = s.module("fm_logger", ["stream", "0", "1", "60", "2"], cwd=d, tag="logger-restart")
    s.check(m.wait_event("READY", 20) is not None, "restarted module joined")
    time.sleep(8)
    # The directory is read before the mails: the running module removes an
    # item only after its mail was taken, so an item gone from the first
    # read is in the second.
    waiting = items(d)
    sent = mailed(records)
    gone = sorted(f for key, f in left.items() if key not in sent and key not in waiting)
    removed = removed_with_a_line(d)
    s.note("%d items gone unmailed, %d reported removed by the waiting-files bound or a full disk"
           % (len(gone), removed))
    s.check(len(gone) <= removed,
            "every item of the killed runs mailed, waiting or reported removed "
            "(gone: %d of %d: %s; reported: %d)" % (len(gone), len(left), gone[:4], removed))
    half = [f for f in os.listdir(d) if re.search(r"\.gz\.\w{6}$", f)]
    s.check(not half, "no half-written archive left (%s)" % half)
    size = sum(os.path.getsize(os.path.join(d, f)) for f in os.listdir(d)
               if os.path.isfile(os.path.join(d, f)) and not f.endswith((".events", ".console")))
    s.check(size <= 12 * 1024 * 1024, "the module's directory holds %d bytes (bound 12 MiB)" % size)


faultlib.main(run)
