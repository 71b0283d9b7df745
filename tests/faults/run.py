#!/usr/bin/python3
"""The fault suite's runner: `make faults` (ONLY=name,name to pick).

Runs every scenario of scenarios/ (or those named) in a process of its own
with the time limit its file states ("# limit: SECONDS"), in a private mount
namespace when it says "# needs: tmpfs" (unshare -rm, so a tmpfs can be
mounted without root), and reports one line per scenario:
  pass   every invariant held
  FAIL   an invariant broke (the run fails)
  xfail  an invariant broke in a scenario listed in expected-to-fail: the
         fix it waits for has not landed (reported, the run does not fail)
  XPASS  a listed scenario passed: the fix landed, take its line out of
         expected-to-fail (reported, the run does not fail)
  skip   the machine cannot run it (the reason is printed)
Exit status: 1 when a scenario not listed in expected-to-fail failed, else 0.

Usage: run.py [--only a,b] [--list] [--build DIR] [--emu "qemu-aarch64 -L /sysroot"]
"""
import argparse
import os
import re
import signal
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SCENARIOS = os.path.join(HERE, "scenarios")
DEFAULT_LIMIT = 90


def expected_to_fail():
    """{scenario: what it waits for} from the marker file."""
    out = {}
    path = os.path.join(HERE, "expected-to-fail")
    if not os.path.exists(path):
        return out
    with open(path) as f:
        for line in f:
            line = line.split("#", 1)[0].strip()
            if not line:
                continue
            name, _, why = line.partition(" ")
            out[name] = why.strip()
    return out


def header(path):
    with open(path) as f:
        text = f.read(4096)
    limit = re.search(r"^# limit: (\d+)", text, re.M)
    needs = re.findall(r"^# needs: (.+)$", text, re.M)
    emu = re.search(r"^# emulator: (.+)$", text, re.M)
    return (int(limit.group(1)) if limit else DEFAULT_LIMIT,
            " ".join(needs).split(), emu.group(1).strip() if emu else "")


def scenarios():
    return sorted(f[:-3] for f in os.listdir(SCENARIOS) if f.endswith(".py") and f[0] != "_")


def namespace_prefix():
    """A command prefix giving the scenario a mount namespace of its own."""
    for prefix in (["unshare", "-m"], ["unshare", "-rm"]):
        r = subprocess.run(prefix + ["true"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if r.returncode == 0:
            return prefix
    return None


def run_one(name, env):
    path = os.path.join(SCENARIOS, name + ".py")
    limit, needs, emu_note = header(path)
    argv = [sys.executable, path]
    e = dict(env)
    if "tmpfs" in needs:
        prefix = namespace_prefix()
        if prefix is None:
            e["FAULTS_NO_NAMESPACE"] = "1"
        else:
            argv = prefix + argv
    if emu_note and e.get("FAULTS_EMU_ACTIVE"):
        print("  SKIP  not under the emulator: " + emu_note, flush=True)
        return "skip", 0.0
    start = time.monotonic()
    p = subprocess.Popen(argv, env=e, start_new_session=True)
    try:
        rc = p.wait(timeout=limit)
    except subprocess.TimeoutExpired:
        # the scenario and everything it started are in its own session
        os.killpg(p.pid, signal.SIGKILL)
        p.wait()
        print("  FAIL  scenario ran past its limit of %d s" % limit, flush=True)
        rc = 1
    took = time.monotonic() - start
    return {0: "pass", 77: "skip"}.get(rc, "fail"), took


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--only", default=os.environ.get("ONLY", ""))
    ap.add_argument("--list", action="store_true")
    ap.add_argument("--build", default=os.environ.get("FAULTS_BUILD", ""))
    ap.add_argument("--emu", default=os.environ.get("FAULTS_EMU"))
    args = ap.parse_args()

    xfail = expected_to_fail()
    names = scenarios()
    if args.list:
        for n in names:
            print("%-24s %s" % (n, ("expected to fail: " + xfail[n]) if n in xfail else ""))
        return 0
    if args.only:
        wanted = [w for w in re.split(r"[,\s]+", args.only) if w]
        unknown = [w for w in wanted if w not in names]
        if unknown:
            print("faults: no such scenario: %s (see run.py --list)" % ", ".join(unknown))
            return 2
        names = wanted

    env = dict(os.environ)
    if args.build:
        env["FAULTS_BUILD"] = os.path.abspath(args.build)
    if args.emu is not None:
        env["FAULTS_EMU"] = args.emu
    build = env.get("FAULTS_BUILD") or os.path.join(os.path.dirname(os.path.dirname(HERE)), "build")
    if args.emu or os.path.exists(os.path.join(build, "target-emulator")):
        env["FAULTS_EMU_ACTIVE"] = "1"

    results = []
    t0 = time.monotonic()
    for n in names:
        print("== %s%s" % (n, ("  (expected to fail: %s)" % xfail[n]) if n in xfail else ""),
              flush=True)
        verdict, took = run_one(n, env)
        if n in xfail:
            verdict = {"fail": "xfail", "pass": "XPASS"}.get(verdict, verdict)
        else:
            verdict = {"fail": "FAIL"}.get(verdict, verdict)
        print("-- %s: %s (%.1f s)" % (n, verdict, took), flush=True)
        results.append((n, verdict, took))

    print("\n== fault suite: %d scenarios in %.1f s" % (len(results), time.monotonic() - t0))
    for n, verdict, took in results:
        extra = ""
        if verdict == "XPASS":
            extra = "  passes now: remove its line from tests/faults/expected-to-fail"
        elif verdict == "xfail":
            extra = "  waits for " + xfail[n]
        print("  %-6s %-24s %6.1f s%s" % (verdict, n, took, extra))
    return 1 if any(v == "FAIL" for _, v, _ in results) else 0


if __name__ == "__main__":
    sys.exit(main())
