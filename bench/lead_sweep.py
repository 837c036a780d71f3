#!/usr/bin/env python3
"""The smallest --lead at which the companion stand-in keeps 0 underruns.

For each host block size it plays `kestrune-companion play --tone 440 --lead N`
into the plug-in played by `kestrune-host run --block B` at 48 kHz for 60 s,
with stress-ng loading every core this process may run on, and bisects over N.
A lead passes when the region's underrun count (the plug-in's own, read by
`kestrune-companion status`) does not move in the measured window; the host's
late blocks (its audio thread began a block after the block's frames were due)
are counted apart, from `run`'s summary. The lead reported is the one the
companion played: the asked one, or the one it says it raised it to. Both
processes' thread policies and priorities are read from /proc while they play,
and a probe thread of this script measures how late a sleep of the companion's
top-up interval wakes up under the same load. Without --fifo the companion
runs with --no-realtime; with it, both run under chrt -f.

Each measurement holds /tmp/kestrune-region-tests.lock, as the tests that
touch the region file do, so they never meet. It uses this user's real region:
close any plug-in host and companion first. A tool, never run by the tests.

    python3 bench/lead_sweep.py [--bin build/bin] [--blocks 64,512] [--seconds 60] > sweep.txt
"""

import argparse
import fcntl
import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import threading
import time

from report import project_version

HERE = os.path.dirname(os.path.abspath(__file__))
LOCK = "/tmp/kestrune-region-tests.lock"
RATE = 48000
POLICIES = {0: "SCHED_OTHER", 1: "SCHED_FIFO", 2: "SCHED_RR", 3: "SCHED_BATCH", 5: "SCHED_IDLE", 6: "SCHED_DEADLINE"}



def cores():
    """The cores this process may run on (fewer than the machine's under taskset)."""
    return len(os.sched_getaffinity(0))


def top_up_interval(block):
    """kestrune-companion's sleep between top-ups at this block: a quarter of
    the block's time, within 0.1 and 2 ms (companion/Player.cpp)."""
    return min(0.002, max(0.0001, block / 4 / RATE))


def say(text):
    print(text, flush=True)


def ensure_stress_ng():
    """stress-ng is a tool of this script, not of the tests: installed here when missing."""
    if shutil.which("stress-ng"):
        return
    say("stress-ng is missing; installing it: apt-get install -y stress-ng")
    command = ["apt-get", "install", "-y", "stress-ng"]
    if os.geteuid() != 0:
        command = ["sudo"] + command
    if subprocess.run(command, stdout=subprocess.DEVNULL).returncode != 0 or not shutil.which("stress-ng"):
        sys.exit("lead_sweep.py: cannot install stress-ng (apt-get failed); install it and run again")


def threads_of(pid):
    """{(name, policy, rt priority, nice): count} of a process's threads, read from /proc."""
    seen = {}
    try:
        tids = os.listdir(f"/proc/{pid}/task")
    except OSError:
        return seen
    for tid in tids:
        try:
            with open(f"/proc/{pid}/task/{tid}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        name = stat[stat.index("(") + 1:stat.rindex(")")]
        fields = stat[stat.rindex(")") + 2:].split()  # fields from the 3rd (state) on
        nice, rt_priority, policy = int(fields[16]), int(fields[37]), int(fields[38])
        key = (name, POLICIES.get(policy, str(policy)), rt_priority, nice)
        seen[key] = seen.get(key, 0) + 1
    return seen


def describe_threads(seen):
    return ", ".join(f"{count} x {name} {policy} rtprio {prio} nice {nice}"
                     for (name, policy, prio, nice), count in sorted(seen.items()))


def region_status(companion):
    """(served, underruns) as `kestrune-companion status` reads the region's header now."""
    out = subprocess.run([companion, "status"], capture_output=True, text=True, timeout=30).stdout
    served = re.search(r"^served by a plug-in\s+yes", out, re.M) is not None
    found = re.search(r"^underruns\D*(\d+)", out, re.M)
    return served, (int(found.group(1)) if found else None)


class WakeupProbe(threading.Thread):
    """Sleeps the companion's top-up interval again and again and keeps how late each wakeup came."""

    def __init__(self, fifo, interval):
        super().__init__(daemon=True)
        self.fifo, self.interval, self.lateness, self.stopping = fifo, interval, [], threading.Event()

    def run(self):
        if self.fifo:  # as the companion runs under chrt -f (0: this thread alone)
            os.sched_setscheduler(0, os.SCHED_FIFO, os.sched_param(self.fifo))
        while not self.stopping.is_set():
            before = time.monotonic()
            time.sleep(self.interval)
            self.lateness.append(time.monotonic() - before - self.interval)

    def figures(self):
        late = sorted(self.lateness)
        if not late:
            return "no wakeups"
        at = lambda q: late[min(len(late) - 1, int(q * len(late)))] * 1e3
        return (f"{len(late)} wakeups of a {self.interval * 1e3:.3f} ms sleep, late by median {statistics.median(late) * 1e3:.3f} ms,"
                f" 99% {at(0.99):.3f} ms, 99.9% {at(0.999):.3f} ms, max {late[-1] * 1e3:.3f} ms")


def stop(process, how=signal.SIGTERM, timeout=30):
    if process.poll() is None:
        process.send_signal(how)
    try:
        return process.communicate(timeout=timeout)[0]
    except subprocess.TimeoutExpired:
        process.kill()
        return process.communicate()[0]


def measure(args, block, lead):
    """One measurement: (underruns in the window, late blocks, blocks, details)."""
    with open(LOCK, "a") as lock:
        waited = time.monotonic()
        fcntl.flock(lock, fcntl.LOCK_EX)
        waited = time.monotonic() - waited
        return measure_locked(args, block, lead, waited)


def measure_locked(args, block, lead, waited):
    prefix = ["chrt", "-f", str(args.fifo)] if args.fifo else []
    # Every core busy, started in a session of its own so that all its workers stop with it.
    stress = None
    if not args.no_stress:
        stress = subprocess.Popen(["stress-ng", "--cpu", str(cores()), "--quiet"], start_new_session=True,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(2)
    probe = WakeupProbe(args.fifo, top_up_interval(block))
    host = companion = None
    try:
        length = args.warmup + args.seconds + 5  # room for the module's load before it serves
        host = subprocess.Popen(prefix + [os.path.join(args.bin, "kestrune-host"), "run", "--seconds", str(length),
                                          "--rate", str(RATE), "--block", str(block)],
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        companion_binary = os.path.join(args.bin, "kestrune-companion")
        started = time.monotonic()
        while not region_status(companion_binary)[0]:
            if time.monotonic() - started > 4 or host.poll() is not None:
                raise RuntimeError("the host did not serve the region within 4 s: " + stop(host))
            time.sleep(0.05)
        realtime = [] if args.fifo else ["--no-realtime"]
        companion = subprocess.Popen(prefix + [companion_binary, "play", "--tone", "440", "--lead", str(lead)] + realtime,
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        time.sleep(args.warmup)
        priorities = f"host: {describe_threads(threads_of(host.pid))}; companion: {describe_threads(threads_of(companion.pid))}"
        _, before = region_status(companion_binary)
        probe.start()
        time.sleep(args.seconds)
        _, after = region_status(companion_binary)
        probe.stopping.set()
        played = stop(companion, signal.SIGINT)
        summary = host.communicate(timeout=60)[0]
    finally:
        probe.stopping.set()
        for process in (companion, host):
            if process is not None and process.poll() is None:
                stop(process)
        if stress is not None:
            os.killpg(stress.pid, signal.SIGTERM)
            stress.wait()
    late = re.search(r"late blocks:\s+(\d+) of (\d+)", summary)
    if before is None or after is None or late is None:
        raise RuntimeError("no underrun count or no late-block line:\n" + summary + played)
    raised = re.findall(r"lead raised to (\d+) frames", played)
    return after - before, int(late.group(1)), int(late.group(2)), {
        "waited": waited, "priorities": priorities, "wakeups": probe.figures(),
        # The lead it played: the asked one unless it says it raised it.
        "played": int(raised[-1]) if raised else lead,
        # What the companion said of its lead and its scheduling.
        "companion": [line for line in played.splitlines() if "lead" in line or "realtime" in line],
    }


def sweep(args, block, results):
    """Bisects the lead: the smallest passing one, to args.resolution frames, within args.runs measurements.
    Returns (passing, failing, why it stopped); the leads are those played."""
    # Below the block no lead can pass: the plug-in asks for the whole block
    # at once and the writer never holds more than its lead.
    passing, failing = None, block - 1
    lead = max(args.start, block)
    stopped = (f"{'its 1 measurement was' if args.runs == 1 else f'its {args.runs} measurements were'} used (--runs)"
               f" before pass and fail were within {args.resolution} frames")
    for run in range(args.runs):
        underruns, late, blocks, details = measure(args, block, lead)
        ok = underruns == 0
        played = details["played"]
        results.append((block, played, underruns, late, blocks, details))
        asked = "" if played == lead else f" (asked {lead})"
        say(f"block {block:4} lead {played:5}{asked} ({played / RATE * 1e3:6.2f} ms): {underruns:6} frames of underrun in"
            f" {args.seconds:g} s; host late blocks {late} of {blocks} over the run"
            f" -> {'PASS' if ok else 'fail'}   (lock waited {details['waited']:.0f} s)")
        say(f"    {details['wakeups']}")
        for line in details["companion"]:
            say(f"    the companion: {line}")
        if run == 0:
            say(f"    priorities: {details['priorities']}")
        if ok:
            passing = played
        else:
            failing = max(failing, played)
        if played != lead:
            stopped = f"the companion played {played} when asked for {lead}: it chose the lead, not the sweep"
            break
        if passing is None:
            if lead >= 8192:
                stopped = "even the ring's whole length failed"
                break
            lead = min(8192, lead * 2)
            continue
        if passing - failing <= args.resolution:
            stopped = None
            break
        lead = (passing + failing) // 2 // 32 * 32
        if lead <= failing or lead >= passing:
            stopped = None
            break
    return passing, failing, stopped


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--bin", default=os.path.normpath(os.path.join(HERE, "..", "build", "bin")),
                        help="the folder of kestrune-host and kestrune-companion (default: %(default)s)")
    parser.add_argument("--blocks", default="64,512", help="host block sizes, comma-separated (default: %(default)s)")
    parser.add_argument("--seconds", type=float, default=60, help="the measured window per lead (default: %(default)s)")
    parser.add_argument("--warmup", type=float, default=3, help="seconds played before the window (default: %(default)s)")
    parser.add_argument("--start", type=int, default=2048, help="the first lead tried (default: %(default)s)")
    parser.add_argument("--runs", type=int, default=6, help="measurements per block size at most (default: %(default)s)")
    parser.add_argument("--resolution", type=int, default=64, help="stop when pass and fail are this close (default: %(default)s)")
    parser.add_argument("--fifo", type=int, default=0, metavar="PRIORITY",
                        help="run host and companion under chrt -f PRIORITY (default: as they start, no chrt)")
    parser.add_argument("--no-stress", action="store_true", help="leave the machine unloaded")
    parser.add_argument("--version", action="store_true", help="print the version and exit")
    args = parser.parse_args()
    if args.version:
        print(f"lead_sweep.py {project_version('lead_sweep.py')}")
        return
    for tool in ("kestrune-host", "kestrune-companion"):
        if not os.access(os.path.join(args.bin, tool), os.X_OK):
            sys.exit(f"lead_sweep.py: no {tool} in {args.bin}; build first: cmake --build --preset default")
    if not args.no_stress:
        ensure_stress_ng()

    say(f"lead sweep: {cores()} cores to run on (of {os.cpu_count()} CPUs),"
        f" {'no load' if args.no_stress else f'stress-ng --cpu {cores()} (a worker on each)'},"
        f" {RATE} Hz, {args.seconds:g} s per lead,"
        f" {'chrt -f ' + str(args.fifo) if args.fifo else 'no chrt, play --no-realtime'};"
        f" {time.strftime('%Y-%m-%d %H:%M:%S UTC', time.gmtime())}")
    results, found = [], {}
    for block in (int(b) for b in args.blocks.split(",")):
        found[block] = sweep(args, block, results)
    say("\n| block | lead frames | lead ms | underrun frames in window | host late blocks (of blocks) |")
    say("|---|---|---|---|---|")
    for block, lead, underruns, late, blocks, _ in results:
        say(f"| {block} | {lead} | {lead / RATE * 1e3:.2f} | {underruns} | {late} of {blocks} |")
    for block, (passing, failing, stopped) in found.items():
        below = "a lead below the block cannot pass" if failing == block - 1 else f"{failing} failed"
        say(f"block {block}: smallest passing lead "
            + (f"{passing} frames ({passing / RATE * 1e3:.2f} ms); {below}" if passing
               else f"none among the leads tried (the largest, {failing}, failed)"))
        if stopped:
            say(f"block {block}: the search stopped early: {stopped}")


if __name__ == "__main__":
    main()
