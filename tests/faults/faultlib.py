"""What every fault scenario uses: its own directory, the processes it
starts (each stopped by its pid when the scenario ends), a private bus
daemon that can be killed and started again at the same address, nginx,
the fault server, an SMTP sink, a clock file for libfaketime, the modules
of this suite and their event lines, and the verdict.

A scenario is a Python file in scenarios/ with a main(s) function taking a
Scenario. It calls s.check(condition, text) for every invariant it judges
(every failed check is reported, the run goes on), s.skip(reason) when the
machine cannot run it, and returns. The harness (run.py) runs each in a
process of its own with a time limit.

Environment (set by run.py):
  FAULTS_BUILD  the build directory holding tests/faults/fm_* (default build)
  FAULTS_EMU    an emulator prefix for the modules (qemu-aarch64 -L SYSROOT),
                read from BUILD/target-emulator when not set
  FAULTS_KEEP   non-empty: keep the scenario's directory
"""
import json
import os
import random
import re
import shlex
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(HERE))
FIXTURES = os.path.join(SOURCE, "tests", "fixtures")
PYTHON = "/usr/bin/python3"  # Debian's, with aiosmtpd


class Skip(Exception):
    pass


def build_dir():
    return os.path.abspath(os.environ.get("FAULTS_BUILD") or os.path.join(SOURCE, "build"))


def emulator():
    text = os.environ.get("FAULTS_EMU")
    if text is not None:
        return shlex.split(text)
    path = os.path.join(build_dir(), "target-emulator")
    if os.path.exists(path):
        with open(path) as f:
            return [w for w in f.read().split("\n") if w]
    return []


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def read_events(path):
    """The event lines of a module as lists of words."""
    try:
        with open(path) as f:
            return [line.split() for line in f if line.endswith("\n")]
    except FileNotFoundError:
        return []


class Module:
    """A module process of this suite with its event file."""

    def __init__(self, s, proc, events, log_dir, name):
        self.s, self.proc, self.events_path = s, proc, events
        self.dir, self.name = log_dir, name

    @property
    def pid(self):
        return self.proc.pid

    def events(self, word=None):
        ev = read_events(self.events_path)
        return [e for e in ev if word is None or (e and e[0] == word)]

    def wait_event(self, word, timeout, count=1):
        end = time.monotonic() + timeout
        while True:
            got = self.events(word)
            if len(got) >= count:
                return got[count - 1]
            if time.monotonic() > end or (self.proc.poll() is not None and len(got) < count):
                # one last read: the module may have written just before it ended
                got = self.events(word)
                return got[count - 1] if len(got) >= count else None
            time.sleep(0.02)

    def alive(self):
        return self.proc.poll() is None

    def kill9(self):
        if self.alive():
            os.kill(self.proc.pid, signal.SIGKILL)
        self.proc.wait()

    def wait(self, timeout):
        """The exit status (negative: the signal), or None while it runs."""
        try:
            return self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            return None


class Scenario:
    def __init__(self, name):
        self.name = name
        self.dir = tempfile.mkdtemp(prefix="dlk-faults-%s-" % name)
        self.procs = []
        self.failures = []
        self.notes = []
        self.bus_address = None
        self.bus_proc = None
        self.bus_config = None
        self.env = dict(os.environ)
        self.env.pop("DBUS_SESSION_BUS_ADDRESS", None)
        self.env["DLK_ROOT"] = self.dir
        self.env["NO_COLOR"] = "1"
        os.makedirs(os.path.join(self.dir, "tmp"), exist_ok=True)
        self.config({})
        seed = int(os.environ.get("FAULTS_SEED") or random.randrange(1 << 30))
        print("  seed  FAULTS_SEED=%d" % seed, flush=True)
        self.random = random.Random(seed)

    # ---- verdict ----------------------------------------------------------
    def check(self, ok, text):
        print(("  ok    " if ok else "  FAIL  ") + text, flush=True)
        if not ok:
            self.failures.append(text)
        return ok

    def note(self, text):
        print("  note  " + text, flush=True)
        self.notes.append(text)

    def sleep_random(self, low, high):
        """Sleeps a random time (the kill points of the scenarios); the seed
        comes from FAULTS_SEED when set and is printed, so a run repeats."""
        time.sleep(self.random.uniform(low, high))

    def skip(self, reason):
        raise Skip(reason)

    # ---- processes --------------------------------------------------------
    def start(self, argv, env=None, cwd=None, stdout=None, stdin=None, log=None):
        """A process of this scenario, stopped by its pid at the end."""
        out = stdout
        if out is None:
            out = open(os.path.join(self.dir, (log or os.path.basename(argv[0])) + ".out"), "ab")
        p = subprocess.Popen(argv, env=env or self.env, cwd=cwd or self.dir, stdout=out,
                             stderr=subprocess.STDOUT,
                             stdin=stdin if stdin is not None else subprocess.DEVNULL)
        self.procs.append(p)
        return p

    def stop(self, p, sig=signal.SIGTERM, grace=3.0):
        if p.poll() is None:
            try:
                os.kill(p.pid, sig)
            except ProcessLookupError:
                pass
            try:
                p.wait(timeout=grace)
            except subprocess.TimeoutExpired:
                os.kill(p.pid, signal.SIGKILL)
                p.wait()

    def cleanup(self):
        for p in reversed(self.procs):
            try:
                self.stop(p, grace=2.0)
            except Exception:
                pass
        for p in self.procs:
            if getattr(p, "faketime", False):
                remove_faketime_leftovers(p.pid)
        if os.environ.get("FAULTS_KEEP"):
            print("  kept  " + self.dir)
        else:
            shutil.rmtree(self.dir, ignore_errors=True)

    # ---- configuration of the modules -------------------------------------
    def config(self, extra, idle_sleep_us=1000, name=None):
        """Writes the modules' configuration (DLK_CONFIG): the server mode
        set (start-up waits 5 s without it), the loop mode, and extra keys
        merged in (dotted keys allowed)."""
        cfg = {"Global": {"ServerMode": 2, "Loop": {"IdleSleepUs": idle_sleep_us}}}
        for key, value in extra.items():
            node = cfg
            parts = key.split(".")
            for p in parts[:-1]:
                node = node.setdefault(p, {})
            node[parts[-1]] = value
        path = os.path.join(self.dir, name or "config.json")
        with open(path, "w") as f:
            json.dump(cfg, f)
        if name is None:
            self.env["DLK_CONFIG"] = path
        return path

    # ---- the bus daemon ---------------------------------------------------
    def bus(self, limits="stock"):
        """Starts a private bus daemon listening on a fixed path in the
        scenario's directory (so a restarted daemon has the same address).
        limits: "stock" (a session bus's own, essentially unlimited) or
        "shipped" (the limits of the bus policy the package installs)."""
        sock = os.path.join(self.dir, "bus.sock")
        if limits == "shipped":
            lim = shipped_limits()
        else:
            lim = stock_limits()
        self.bus_config = os.path.join(self.dir, "bus.conf")
        with open(self.bus_config, "w") as f:
            f.write('<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"\n'
                    ' "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">\n<busconfig>\n'
                    "  <type>session</type>\n  <listen>unix:path=%s</listen>\n"
                    "  <auth>EXTERNAL</auth>\n"
                    '  <policy context="default">\n    <allow send_destination="*" eavesdrop="true"/>\n'
                    '    <allow eavesdrop="true"/>\n    <allow own="*"/>\n  </policy>\n'
                    "%s</busconfig>\n" % (sock, lim))
        self.bus_address = "unix:path=" + sock
        self.env["DBUS_SESSION_BUS_ADDRESS"] = self.bus_address
        return self.bus_start()

    def bus_start(self):
        sock = self.bus_address[len("unix:path="):]
        if os.path.exists(sock):
            os.unlink(sock)
        log = open(os.path.join(self.dir, "bus-daemon.log"), "ab")
        self.bus_proc = self.start(["dbus-daemon", "--config-file=" + self.bus_config, "--nofork",
                                    "--nosyslog", "--print-pid=1"], stdout=log)
        # stderr of the daemon (its own log lines) goes to the same file
        end = time.monotonic() + 10
        while not os.path.exists(sock):
            if time.monotonic() > end or self.bus_proc.poll() is not None:
                raise RuntimeError("dbus-daemon did not start")
            time.sleep(0.02)
        return self.bus_proc

    def bus_kill(self, sig=signal.SIGKILL):
        os.kill(self.bus_proc.pid, sig)
        self.bus_proc.wait()

    def bus_log(self):
        with open(os.path.join(self.dir, "bus-daemon.log"), errors="replace") as f:
            return f.read()

    # ---- modules ----------------------------------------------------------
    def module_path(self, name):
        for sub in ("tests/faults", "examples/controller"):
            path = os.path.join(build_dir(), sub, name)
            if os.path.exists(path):
                return path
        raise RuntimeError("%s not built in %s (build the tests first)" % (name, build_dir()))

    def module(self, name, args, cwd=None, env=None, tag=None, stdout=None, prefix=(),
               events_dir=None):
        """Starts a module of this suite in cwd (default: a directory of its
        own, where its log files land); events in EVENTS_DIR/TAG.events
        (default cwd), its console in cwd/TAG.console unless stdout is
        given."""
        tag = tag or name
        cwd = cwd or os.path.join(self.dir, tag)
        os.makedirs(cwd, exist_ok=True)
        events = os.path.join(events_dir or cwd, tag + ".events")
        e = dict(env or self.env)
        e["FAULT_EVENTS"] = events
        argv = list(prefix) + emulator() + [self.module_path(name)] + list(args)
        out = stdout
        if out is None:
            out = open(os.path.join(events_dir or cwd, tag + ".console"), "ab")
        p = subprocess.Popen(argv, env=e, cwd=cwd, stdout=out, stderr=subprocess.STDOUT,
                             stdin=subprocess.DEVNULL)
        p.faketime = "libfaketime" in e.get("LD_PRELOAD", "")
        self.procs.append(p)
        return Module(self, p, events, cwd, tag)

    # ---- peers ------------------------------------------------------------
    def fault_server(self):
        """The transfer tests' fault server; its base URL."""
        p = subprocess.Popen([PYTHON, os.path.join(FIXTURES, "fault_server.py")], cwd=self.dir,
                             stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                             stdin=subprocess.DEVNULL, text=True)
        self.procs.append(p)
        line = p.stdout.readline()
        port = int(re.findall(r"\d+", line)[0])
        return "http://127.0.0.1:%d" % port

    def nginx(self, files):
        """nginx with the transfer tests' configuration (plain HTTP only);
        files: {name: bytes} under its root. Its base URL."""
        d = os.path.join(self.dir, "nginx")
        www = os.path.join(d, "www")
        os.makedirs(www, exist_ok=True)
        for name, data in files.items():
            with open(os.path.join(www, name), "wb") as f:
                f.write(data)
        port = free_port()
        with open(os.path.join(FIXTURES, "nginx.conf.in")) as f:
            text = f.read()
        # keep the first server only (no certificates here)
        head, _, rest = text.partition("    # Signed by the test CA.")
        text = head + "}\n"
        text = text.replace("@DIR@", d).replace("@PORT@", str(port))
        conf = os.path.join(d, "nginx.conf")
        with open(conf, "w") as f:
            f.write(text)
        p = self.start(["nginx", "-c", conf, "-p", d, "-e", os.path.join(d, "error.log")],
                       log="nginx")
        end = time.monotonic() + 10
        while True:
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                break
            except OSError:
                if time.monotonic() > end or p.poll() is not None:
                    raise RuntimeError("nginx did not start")
                time.sleep(0.05)
        return "http://127.0.0.1:%d" % port

    def smtp_sink(self):
        """The mail tests' recording SMTP server; (port, records path)."""
        out = os.path.join(self.dir, "smtp.jsonl")
        p = subprocess.Popen([PYTHON, os.path.join(FIXTURES, "smtp_recorder.py"), out],
                             cwd=self.dir, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                             stdin=subprocess.DEVNULL, text=True)
        self.procs.append(p)
        line = p.stdout.readline()
        return int(re.findall(r"\d+", line)[0]), out

    # ---- the clock ----------------------------------------------------------
    def faketime_env(self, offset=0, env=None):
        """Environment for a module under libfaketime whose clock is read
        from a file this scenario rewrites (clock_set: an offset in seconds
        from the real clock). The monotonic clocks are left alone, so
        libuv's timers never jump."""
        lib = faketime_library()
        if lib is None:
            self.skip("libfaketime not found")
        path = os.path.join(self.dir, "faketime.%d" % len(self.procs))
        while os.path.exists(path):
            path += "x"
        e = dict(env or self.env)
        e["LD_PRELOAD"] = lib
        e["FAKETIME_TIMESTAMP_FILE"] = path
        e["FAKETIME_NO_CACHE"] = "1"
        e["DONT_FAKE_MONOTONIC"] = "1"
        self.clock_set(path, offset)
        return e, path

    @staticmethod
    def clock_set(path, offset):
        """Steps the faked clock to the real clock + offset seconds (read by
        the module at its next clock call)."""
        tmp = path + ".new"
        with open(tmp, "w") as f:
            f.write("%+d\n" % int(offset))
        os.replace(tmp, path)


def remove_faketime_leftovers(pid):
    """libfaketime names its shared memory and semaphore after the process
    and removes them only at a normal exit; a module ended by a signal leaves
    them, and a later faketime run that gets the same pid then fails
    ("sem_open: File exists"). Called for our own reaped processes only."""
    for name in ("faketime_shm_%d" % pid, "sem.faketime_sem_%d" % pid):
        try:
            os.unlink(os.path.join("/dev/shm", name))
        except OSError:
            pass


def faketime_library():
    for d in ("/usr/lib/x86_64-linux-gnu/faketime", "/usr/lib/aarch64-linux-gnu/faketime",
              "/usr/lib/arm-linux-gnueabihf/faketime", "/usr/lib/faketime"):
        p = os.path.join(d, "libfaketime.so.1")
        if os.path.exists(p):
            return p
    return None


def stock_limits():
    out = []
    with open("/usr/share/dbus-1/session.conf") as f:
        for line in f:
            if "<limit " in line:
                out.append("  " + line.strip() + "\n")
    return "".join(out)


def shipped_limits():
    with open(os.path.join(SOURCE, "doc", "dbus", "quorvia-dlk.conf.in")) as f:
        text = f.read()
    return "".join("  %s\n" % m for m in re.findall(r"<limit name=[^>]*>[^<]*</limit>", text))


class ConsoleCounter:
    """Reads a module's console from a pipe as it comes, without keeping it:
    counts the lines holding `marker` and keeps the library's accounting
    lines (drops, repeats, lines not written)."""

    def __init__(self, marker=b"fm-line "):
        import threading
        self.r, self.w = os.pipe()
        self.marker = marker
        self.count = 0
        self.accounting = []
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def _read(self):
        rest = b""
        while True:
            chunk = os.read(self.r, 1 << 20)
            if not chunk:
                break
            lines = (rest + chunk).split(b"\n")
            rest = lines.pop()
            for line in lines:
                if self.marker in line:
                    self.count += 1
                elif b"Dropped" in line or b"repeated" in line or b"not written" in line:
                    self.accounting.append(line.decode("utf-8", "replace"))
        os.close(self.r)

    def started(self):
        """Call once the module holds the write end."""
        os.close(self.w)

    def finish(self, timeout=30):
        self.thread.join(timeout)


def fill(path, leave):
    """Fills the file system of directory path up to `leave` bytes free
    with one file (returned: delete it to free the space)."""
    filler = os.path.join(path, "filler")
    st = os.statvfs(path)
    free = st.f_bavail * st.f_frsize
    with open(filler, "wb") as f:
        left = free - leave
        block = b"\0" * 65536
        while left > 0:
            n = f.write(block[:min(left, len(block))])
            left -= n
    return filler


def free_bytes(path):
    st = os.statvfs(path)
    return st.f_bavail * st.f_frsize


def log_files(d):
    """The library's log files in a module's directory (its own name.log,
    kept generations, moved-aside pieces), by name."""
    return sorted(f for f in os.listdir(d) if ".log" in f and not f.endswith(".events"))


def read_lines(path):
    with open(path, "rb") as f:
        return f.read().decode("utf-8", "replace").split("\n")


def count_dropped(lines):
    """The records the library says it dropped, summed over its accounting
    lines ("N Records Dropped", "N log lines not written")."""
    total = 0
    for line in lines:
        for m in re.finditer(r"(\d+) (?:Records Dropped|log lines not written|Records dropped)", line):
            total += int(m.group(1))
    return total


def rss_kib(pid):
    """(VmRSS, VmHWM) of a process in KiB; (0, 0) when it is gone."""
    try:
        with open("/proc/%d/status" % pid) as f:
            text = f.read()
    except OSError:
        return 0, 0
    rss = re.search(r"VmRSS:\s+(\d+)", text)
    hwm = re.search(r"VmHWM:\s+(\d+)", text)
    return int(rss.group(1)) if rss else 0, int(hwm.group(1)) if hwm else 0


def fd_count(pid):
    """The number of open descriptors of a process; 0 when it is gone."""
    try:
        return len(os.listdir("/proc/%d/fd" % pid))
    except OSError:
        return 0


def tmpfs(path, size):
    """Mounts a tmpfs of size bytes on path. Works inside the mount
    namespace run.py makes (`unshare -m`, or `unshare -rm` without root)
    for scenarios that say "# needs: tmpfs"; False when the machine allows
    neither (the scenario then skips with the reason)."""
    os.makedirs(path, exist_ok=True)
    if os.environ.get("FAULTS_NO_NAMESPACE"):
        return False
    r = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=%d" % size, "tmpfs", path],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return r.returncode == 0


def main(fn):
    """Entry point of a scenario file: exit 0 passed, 1 failed, 77 skipped."""
    name = os.path.splitext(os.path.basename(sys.argv[0]))[0]
    s = Scenario(name)
    status = 0
    try:
        fn(s)
        status = 1 if s.failures else 0
    except Skip as e:
        print("  SKIP  %s" % e, flush=True)
        status = 77
    except Exception as e:  # a broken scenario fails, with its cause
        import traceback
        traceback.print_exc()
        print("  FAIL  scenario error: %s" % e, flush=True)
        status = 1
    finally:
        s.cleanup()
    sys.exit(status)
