#!/usr/bin/env python3
"""The smallest --lead at which the companion stand-in keeps 0 underruns.

For each host block size it plays `kestrune-companion play --tone 440
--lead N` into the plug-in played by `kestrune-host run --block B` at
48 kHz for 60 s, with stress-ng loading every core this process may run
on, and bisects over N (or, with --lead, measures that one lead --runs
times). A lead passes when the region's underrun count (the plug-in's
own, read by `kestrune-companion status`) does not move in the measured
window; the host's late blocks (its audio thread began a block after the
block's frames were due) are counted apart, from run's summary. The lead
reported is the one the companion played: the asked one, or the one it
says it raised it to. Both processes' thread policies are read from /proc
while they play, and a probe thread of this script, at SCHED_FIFO in every
measurement, sleeps the companion's top-up interval again and again: its
longest delay is the machine's limit, set beside each lead's cover (the
lead's time less one block's). Without --fifo the companion runs with
--no-realtime; with it, both run under chrt -f.

Each measurement holds /tmp/kestrune-region-tests.lock, as the tests that
touch the region file do, so they never meet. It uses this user's real
region: close any plug-in host and companion first. Ctrl-C, SIGTERM or SIGHUP
stops it with its children and prints what was measured. A tool, never
run by the tests.

  python3 bench/lead_sweep.py --blocks 64,512 --seconds 60 > sweep.txt
"""

import fcntl
import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import textwrap
import threading
import time

from report import decimal, nearest_name, project_version, refusal

PROGRAM = "lead_sweep.py"
HERE = os.path.dirname(os.path.abspath(__file__))
LOCK = "/tmp/kestrune-region-tests.lock"
RATE = 48000
RING = 8192  # the region's ring: no lead, and so no block, beyond it
WIDTH = 80
# The probe's priority without --fifo: the companion writer's own (companion/Player.cpp).
PROBE_PRIORITY = 70
# How long stress-ng has to end after SIGTERM before its group is killed.
STRESS_GRACE = 5
POLICIES = {0: "SCHED_OTHER", 1: "SCHED_FIFO", 2: "SCHED_RR", 3: "SCHED_BATCH", 5: "SCHED_IDLE", 6: "SCHED_DEADLINE"}


def say(text, indent=""):
    """Prints within 80 columns; a path or other long word stays whole on a line of its own."""
    for line in text.split("\n"):
        print(textwrap.fill(line, WIDTH, subsequent_indent=indent, break_long_words=False, break_on_hyphens=False)
              if len(line) > WIDTH else line, flush=True)


def refuse(message, code=2):
    refusal(PROGRAM, message, code)


# -- the command line: every option with its bounds, checked before anything starts ------------

def whole(lowest, highest, unit=""):
    """A parser of a decimal whole number within the bounds (no sign, no exponent, no 0x)."""
    def parse(option, word):
        value = decimal(word, whole=True)
        if value is not None and lowest <= value <= highest:
            return value
        refuse(f"{option} wants a whole number from {lowest} to {highest}{' ' + unit if unit else ''}, not '{word}'")
    return parse


def duration(lowest, highest, lowest_included):
    """A parser of a decimal number of seconds within the bounds."""
    def parse(option, word):
        value = decimal(word)
        if value is not None and (value >= lowest if lowest_included else value > lowest) and value <= highest:
            return value
        low = f"from {lowest:g} to" if lowest_included else f"greater than {lowest:g} and at most"
        refuse(f"{option} wants a number {low} {highest:g} seconds, not '{word}'")
    return parse


def blocks(option, word):
    """Host block sizes, comma-separated, each once."""
    parse = whole(1, RING, "frames")
    sizes = [parse(option, size) for size in word.split(",")]
    twice = sorted({size for size in sizes if sizes.count(size) > 1})
    if twice:
        refuse(f"{option} names the block {twice[0]} twice")
    return sizes


def folder(option, word):
    return word


def flag(option, word):
    return True


# (option, metavar, default, parser, help): the one statement of each option.
OPTIONS = [
    ("--bin", "DIR", os.path.normpath(os.path.join(HERE, "..", "build", "bin")), folder,
     "the folder of kestrune-host and kestrune-companion; default: build/bin in this clone"),
    ("--blocks", "LIST", "64,512", blocks, f"host block sizes, comma-separated, each 1 to {RING} frames; default 64,512"),
    ("--seconds", "S", "60", duration(0, 3600, False), "the measured window per lead, up to 3600; default 60"),
    ("--warmup", "S", "3", duration(0, 60, True), "seconds played before the window, 0 to 60; default 3"),
    ("--lead", "FRAMES", None, whole(1, RING, "frames"),
     f"measure this lead alone, --runs times, with no search; 1 to {RING}, at least the largest block"),
    ("--start", "FRAMES", "2048", whole(1, RING, "frames"), f"the first lead the search tries, 1 to {RING}; default 2048"),
    ("--runs", "N", "6", whole(1, 100), "measurements per block size at most (with --lead: exactly), 1 to 100; default 6"),
    ("--resolution", "FRAMES", "64", whole(1, RING, "frames"),
     f"the search stops when pass and fail are this close, 1 to {RING}; default 64"),
    ("--fifo", "PRIORITY", None, whole(1, 99),
     "run host and companion under chrt -f PRIORITY, 1 to 99; default: no chrt, play --no-realtime"),
    ("--no-stress", None, False, flag, "leave the machine unloaded"),
    ("--help", None, False, flag, "print this help and exit"),
    ("--version", None, False, flag, "print the version and exit"),
]


def usage():
    lines = [__doc__.rstrip(), "", "options:"]
    for name, metavar, _, _, text in OPTIONS:
        head = f"  {name} {metavar}" if metavar else f"  {name}"
        lines.append(head)
        lines.append(textwrap.fill(text, WIDTH, initial_indent=" " * 6, subsequent_indent=" " * 6))
    return "\n".join(lines)


def parse_arguments(words):
    """The options as a dict by name without dashes; a mistake exits 2, naming it."""
    table = {name: (metavar, parse) for name, metavar, _, parse, _ in OPTIONS}
    given, at = {}, 0
    while at < len(words):
        word = words[at]
        at += 1
        if not word.startswith("--"):
            refuse(f"unexpected argument '{word}' ({PROGRAM} takes options only)")
        name, equals, value = word.partition("=")
        if name not in table:
            near = nearest_name(name, list(table))
            refuse(f"unknown option {name}; " + (f"did you mean {near}?" if near else f"{PROGRAM} takes " + ", ".join(table)))
        if name in given:
            refuse(f"{name} is given twice")
        metavar, parse = table[name]
        if metavar is None:
            if equals:
                refuse(f"{name} takes no value, not '{value}'")
        elif not equals:
            if at == len(words) or words[at].startswith("--"):
                refuse(f"{name} wants a value")
            value, at = words[at], at + 1
        given[name] = parse(name, value)
    args = {name[2:].replace("-", "_"): given[name] if name in given else (parse(name, default) if isinstance(default, str) else default)
            for name, _, default, parse, _ in OPTIONS}
    if args["lead"] is not None:
        for other in ("--start", "--resolution"):
            if other in given:
                refuse(f"--lead measures one lead and {other} steers the search: give one or the other")
        if args["lead"] < max(args["blocks"]):
            refuse(f"--lead {args['lead']} is below the block {max(args['blocks'])}: the plug-in takes a whole block at once")
    return args


class Options:
    def __init__(self, values):
        self.__dict__.update(values)


# -- what a measurement starts, and how everything stops -----------------------------------------

class Stopped(Exception):
    """SIGINT, SIGTERM or SIGHUP came: the measurement in hand is dropped, every child ended."""

    def __init__(self, signum):
        super().__init__(signal.Signals(signum).name)
        self.signum = signum


stop_signal = 0


def note_signal(signum, frame):
    # Only noted here: the waits below raise Stopped, so no half-made step is
    # left behind and the cleanup that follows is never cut short.
    global stop_signal
    stop_signal = stop_signal or signum


def check_stop():
    if stop_signal:
        raise Stopped(stop_signal)


def pause(seconds):
    """Sleeps, in short steps so that a signal ends it at once."""
    until = time.monotonic() + seconds
    while True:
        check_stop()
        left = until - time.monotonic()
        if left <= 0:
            return
        time.sleep(min(left, 0.1))


def output_of(process, timeout):
    """A child's output once it has ended; raises Stopped on a signal, TimeoutExpired past `timeout`."""
    until = time.monotonic() + timeout
    while True:
        check_stop()
        try:
            return process.communicate(timeout=min(0.1, max(0.01, until - time.monotonic())))[0]
        except subprocess.TimeoutExpired:
            if time.monotonic() >= until:
                raise


def stop(process, how=signal.SIGTERM, timeout=30):
    """Ends a child (bounded: SIGKILL after `timeout`) and returns its output."""
    if process.poll() is None:
        process.send_signal(how)
    try:
        return process.communicate(timeout=timeout)[0] or ""
    except subprocess.TimeoutExpired:
        process.kill()
        return process.communicate()[0] or ""


def group_members(pgid):
    """The live (not zombie) processes of a process group, from /proc."""
    members = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        fields = stat[stat.rindex(")") + 2:].split()  # from the state on
        if fields[0] != "Z" and int(fields[2]) == pgid:
            members.append(int(pid))
    return members


def end_group(leader):
    """Ends stress-ng and every worker of its group: SIGTERM, a bounded wait, then SIGKILL."""
    for how in (signal.SIGTERM, signal.SIGKILL):
        try:
            os.killpg(leader.pid, how)
        except ProcessLookupError:
            break
        until = time.monotonic() + STRESS_GRACE
        while time.monotonic() < until:
            leader.poll()  # reaped here, the leader leaves the group
            if not group_members(leader.pid):
                return
            time.sleep(0.05)
    leader.poll()


def cores():
    """The cores this process may run on (fewer than the machine's under taskset)."""
    return len(os.sched_getaffinity(0))


def top_up_interval(block):
    """kestrune-companion's sleep between top-ups at this block: a quarter of
    the block's time, within 0.1 and 2 ms (companion/Player.cpp)."""
    return min(0.002, max(0.0001, block / 4 / RATE))


def fifo_refusal(priority):
    """Why a thread of this process may not run at SCHED_FIFO `priority`, or None."""
    refusal = []

    def attempt():
        try:
            os.sched_setscheduler(0, os.SCHED_FIFO, os.sched_param(priority))
        except OSError as error:
            refusal.append(error.strerror)

    trial = threading.Thread(target=attempt)
    trial.start()
    trial.join()
    return refusal[0] if refusal else None


def ensure_stress_ng():
    """stress-ng is a tool of this script, not of the tests: installed here when missing."""
    if shutil.which("stress-ng"):
        return
    say("stress-ng is missing; installing it: apt-get install -y stress-ng")
    command = ["apt-get", "install", "-y", "stress-ng"]
    if os.geteuid() != 0:
        command = ["sudo"] + command
    installer = subprocess.Popen(command, stdout=subprocess.DEVNULL)
    try:
        output_of(installer, 3600)
    finally:
        if installer.poll() is None:
            stop(installer)
    if installer.returncode != 0 or not shutil.which("stress-ng"):
        refuse("cannot install stress-ng (apt-get failed); install it and run again", 1)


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
    """Sleeps the companion's top-up interval again and again at SCHED_FIFO
    and keeps how late each wakeup came: the machine's limit, whatever the
    companion's own scheduling."""

    def __init__(self, priority, interval):
        super().__init__(daemon=True)
        self.priority, self.interval, self.lateness, self.stopping = priority, interval, [], threading.Event()
        self.refused = None

    def run(self):
        try:
            os.sched_setscheduler(0, os.SCHED_FIFO, os.sched_param(self.priority))  # this thread alone
        except OSError as error:  # checked before the start; a figure at another policy would mislead
            self.refused = error.strerror
            return
        while not self.stopping.is_set():
            before = time.monotonic()
            time.sleep(self.interval)
            self.lateness.append(time.monotonic() - before - self.interval)

    def longest(self):
        return max(self.lateness) * 1e3 if self.lateness else None

    def figures(self):
        late = sorted(self.lateness)
        if self.refused or not late:
            return f"no probe: SCHED_FIFO {self.priority} refused ({self.refused})" if self.refused else "no wakeups"
        at = lambda q: late[min(len(late) - 1, int(q * len(late)))] * 1e3
        return (f"probe at SCHED_FIFO {self.priority}: {len(late)} wakeups of a {self.interval * 1e3:.3f} ms sleep,"
                f" late by median {statistics.median(late) * 1e3:.3f} ms, 99% {at(0.99):.3f} ms,"
                f" 99.9% {at(0.999):.3f} ms, max {late[-1] * 1e3:.3f} ms")


def measure(args, block, lead):
    """One measurement: (underruns in the window, late blocks, blocks, details)."""
    with open(LOCK, "a") as lock:
        waited = time.monotonic()
        while True:  # a signal must end the wait for another measurement's lock too
            try:
                fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
                break
            except BlockingIOError:
                pause(0.1)
        waited = time.monotonic() - waited
        return measure_locked(args, block, lead, waited)


def measure_locked(args, block, lead, waited):
    prefix = ["chrt", "-f", str(args.fifo)] if args.fifo else []
    length = args.warmup + args.seconds + 5  # room for the module's load before it serves
    probe = WakeupProbe(args.fifo or PROBE_PRIORITY, top_up_interval(block))
    stress = host = companion = None
    try:
        if not args.no_stress:
            # Every core busy, in a session of its own so that its workers end with its group,
            # and bounded in time should this script be killed outright.
            stress = subprocess.Popen(["stress-ng", "--cpu", str(cores()), "--quiet", "--timeout", f"{int(length) + 60}s"],
                                      start_new_session=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            pause(2)
        host = subprocess.Popen(prefix + [os.path.join(args.bin, "kestrune-host"), "run", "--seconds", f"{length:g}",
                                          "--rate", str(RATE), "--block", str(block)],
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        companion_binary = os.path.join(args.bin, "kestrune-companion")
        started = time.monotonic()
        while not region_status(companion_binary)[0]:
            if time.monotonic() - started > 4 or host.poll() is not None:
                raise RuntimeError("the host did not serve the region within 4 s:\n" + stop(host))
            pause(0.05)
        realtime = [] if args.fifo else ["--no-realtime"]
        companion = subprocess.Popen(prefix + [companion_binary, "play", "--tone", "440", "--lead", str(lead),
                                               "--seconds", f"{length:g}"] + realtime,
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        pause(args.warmup)
        priorities = f"host: {describe_threads(threads_of(host.pid))}; companion: {describe_threads(threads_of(companion.pid))}"
        _, before = region_status(companion_binary)
        probe.start()
        pause(args.seconds)
        probe.stopping.set()  # before the status read: its Python would hold up the probe's wakeups
        _, after = region_status(companion_binary)
        played = stop(companion, signal.SIGINT)
        summary = output_of(host, 60)
    finally:
        probe.stopping.set()
        for process in (companion, host):
            if process is not None and process.poll() is None:
                stop(process)
        if stress is not None:
            end_group(stress)
    late = re.search(r"late blocks:\s+(\d+) of (\d+)", summary)
    if before is None or after is None or late is None:
        raise RuntimeError("no underrun count or no late-block line:\n" + summary + played)
    raised = re.findall(r"lead raised to (\d+) frames", played)
    return after - before, int(late.group(1)), int(late.group(2)), {
        "waited": waited, "priorities": priorities, "wakeups": probe.figures(), "longest": probe.longest(),
        # The lead it played: the asked one unless it says it raised it.
        "played": int(raised[-1]) if raised else lead,
        # What the companion said of its lead and its scheduling.
        "companion": [line for line in played.splitlines() if "lead" in line or "realtime" in line],
    }


def report_measurement(args, block, lead, result, first):
    underruns, late, blocks_run, details = result
    played = details["played"]
    asked = "" if played == lead else f" (asked {lead})"
    say(f"block {block} lead {played}{asked} ({played / RATE * 1e3:.2f} ms): {underruns} frames of underrun in"
        f" {args.seconds:g} s, host late blocks {late} of {blocks_run} over the run"
        f" -> {'PASS' if underruns == 0 else 'fail'} (lock waited {details['waited']:.0f} s)", "    ")
    say(f"    {details['wakeups']}", "    ")
    for line in details["companion"]:
        say(f"    the companion: {line}", "    ")
    if first:
        say(f"    priorities: {details['priorities']}", "    ")


def record(results, block, result):
    """A row of the final table: (block, lead played, underruns, late blocks, blocks, details)."""
    underruns, late, blocks_run, details = result
    results.append((block, details["played"], underruns, late, blocks_run, details))


def repeat(args, block, results):
    """--lead: that one lead, args.runs times; the summary is print_table's."""
    for run in range(args.runs):
        result = measure(args, block, args.lead)
        record(results, block, result)
        report_measurement(args, block, args.lead, result, run == 0)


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
        result = measure(args, block, lead)
        underruns, details = result[0], result[3]
        played = details["played"]
        record(results, block, result)
        report_measurement(args, block, lead, result, run == 0)
        if underruns == 0:
            passing = played
        else:
            failing = max(failing, played)
        if played != lead:
            stopped = f"the companion played {played} when asked for {lead}: it chose the lead, not the sweep"
            break
        if passing is None:
            if lead >= RING:
                stopped = "even the ring's whole length failed"
                break
            lead = min(RING, lead * 2)
            continue
        if passing - failing <= args.resolution:
            stopped = None
            break
        lead = (passing + failing) // 2 // 32 * 32
        if lead <= failing or lead >= passing:
            stopped = None
            break
    return passing, failing, stopped


def print_table(args, results, found):
    say("\n| block | lead | lead ms | cover ms | underruns | host late blocks | wakeup ms |")
    say("|---|---|---|---|---|---|---|")
    for block, lead, underruns, late, blocks_run, details in results:
        longest = "-" if details["longest"] is None else f"{details['longest']:.2f}"
        say(f"| {block} | {lead} | {lead / RATE * 1e3:.2f} | {(lead - block) / RATE * 1e3:.2f} | {underruns}"
            f" | {late} of {blocks_run} | {longest} |")
    say(f"lead: frames the companion played; cover: the lead's time less one block's,"
        f" the longest wakeup delay it can absorb; underruns: the region's count over"
        f" the {args.seconds:g} s window; wakeup: the probe's longest delay at"
        f" SCHED_FIFO {args.fifo or PROBE_PRIORITY} in that window.")
    for block, (passing, failing, stopped) in found.items():
        below = "a lead below the block cannot pass" if failing == block - 1 else f"{failing} failed"
        say(f"block {block}: smallest passing lead "
            + (f"{passing} frames ({passing / RATE * 1e3:.2f} ms); {below}" if passing
               else f"none among the leads tried (the largest, {failing}, failed)"))
        if stopped:
            say(f"block {block}: the search stopped early: {stopped}")
    if args.lead:
        for block in args.blocks:
            say_repeated(block, [r for r in results if r[0] == block])


def say_repeated(block, rows):
    """The measurements of one lead, split by whether the machine's wakeups stayed within its cover."""
    if not rows:
        return
    cover = lambda row: (row[1] - block) / RATE * 1e3
    within = [row for row in rows if row[5]["longest"] is not None and row[5]["longest"] <= cover(row)]
    beyond = [row for row in rows if row not in within]
    clean = lambda some: sum(1 for row in some if row[2] == 0)
    part = lambda some, which: f"{clean(some)} of the {len(some)} {which}" if some else f"none {which}"
    say(f"block {block}, lead {rows[0][1]}: {clean(rows)} of {len(rows)} measurements without underruns;"
        f" {part(within, 'whose longest wakeup stayed within the cover')},"
        f" {part(beyond, 'with a wakeup beyond it')}")


def check_machine(args):
    """What the run needs of the machine, refused before anything starts."""
    for tool in ("kestrune-host", "kestrune-companion"):
        if not os.access(os.path.join(args.bin, tool), os.X_OK):
            refuse(f"no {tool} in {args.bin}; build first: cmake --build --preset default", 1)
    refusal = fifo_refusal(args.fifo or PROBE_PRIORITY)
    if refusal:
        refuse(f"the wakeup probe runs at SCHED_FIFO {args.fifo or PROBE_PRIORITY}, which this process may not"
               f" ({refusal}); run it as root or with an rtprio limit (ulimit -r)", 1)
    if not args.no_stress:
        ensure_stress_ng()


def main():
    args = Options(parse_arguments(sys.argv[1:]))
    if args.help:
        print(usage())
        return
    if args.version:
        print(f"{PROGRAM} {project_version(PROGRAM)}")
        return
    for signum in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(signum, note_signal)
    results, found = [], {}
    try:
        check_machine(args)
        say(f"lead sweep: {cores()} cores to run on (of {os.cpu_count()} CPUs),"
            f" {'no load' if args.no_stress else f'stress-ng --cpu {cores()} (a worker on each)'},"
            f" {RATE} Hz, {args.seconds:g} s per lead,"
            f" {'chrt -f ' + str(args.fifo) if args.fifo else 'no chrt, play --no-realtime'},"
            f" probe at SCHED_FIFO {args.fifo or PROBE_PRIORITY};"
            f" {time.strftime('%Y-%m-%d %H:%M:%S UTC', time.gmtime())}")
        for block in args.blocks:
            if args.lead:
                repeat(args, block, results)
            else:
                found[block] = sweep(args, block, results)
    except RuntimeError as error:
        say(f"{PROGRAM}: {error}")
        print_table(args, results, {})
        sys.exit(1)
    except Stopped as stopped:
        say(f"{PROGRAM}: stopped by {stopped}: the measurement under way is dropped,"
            f" its host, companion and stress-ng ended; {len(results)} measured before it")
        print_table(args, results, {})
        sys.exit(128 + stopped.signum)
    print_table(args, results, found)


if __name__ == "__main__":
    main()
