#!/usr/bin/env python3
"""The writer library (sdk/kestrune_writer.h) against the plug-in, through
its two programs: the example writer (examples/companion_writer.c) and the
companion stand-in (`kestrune-companion play --pattern`). `kestrune-host run`
plays the plug-in through its AAX module, and the track it writes must be
the writer's numbered pattern, sample for sample, in the channel order
link/REGION.md's table gives for the layout, starting again only at a claim
of a new file; its silence must be exactly the frames the plug-in counted
as underruns (a channel change's dropped block among them).

    check_example.py BINDIR SOURCEDIR MODULE [--writer PATH] [--lead N] [--only N,...]

--writer plays another writer with the example's command line in its place
(to measure an older one: its losses are printed, the checks may fail);
--lead gives the writers' --lead (default 2048); --only runs those cases.

Each case has a private /tmp (a mount namespace with a tmpfs), so the real
region is never touched. Nothing here depends on the machine's speed: frames
a writer was too late for are the track's silence, and they must be exactly
the frames the plug-in counted.
"""

import os
import re
import signal
import struct
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
from check_tools import SKIP, inside_private_tmp, isolation, read_float_wav, region, wait_for  # noqa: E402

REGION_BYTES = 524544
FLAGS_AT = 24
HOST_LIVE, APP_LIVE = 1, 2
PATTERN_PERIOD = 0xFFFFF
SECONDS, RATE, LEAD = 4, 48000, 2048
# (layout, what else the host is asked, how the run goes, which writer):
#   after     the writer makes the file, then the host starts
#   before    the host serves first, then the writer starts
#   restart   two hosts one after the other, the writer playing on
#   takeover  a second host stands by; the serving one is SIGKILLed
#   removed   the path is removed under the served file mid-run
#   replaced  another whole file is renamed over the path mid-run
CASES = [
    ("mono", [], "after", "example"),
    ("stereo", ["--block", "4096"], "after", "example"),
    ("quad", [], "after", "example"),
    ("5.0", ["--rate", "44100"], "after", "example"),
    ("5.1", ["--block", "64"], "after", "example"),
    ("5.1.2", [], "after", "example"),
    ("5.1.4", ["--block", "4096"], "after", "example"),
    ("7.0", ["--rate", "96000"], "after", "example"),
    ("7.1", [], "after", "example"),
    ("7.1.2", ["--vary"], "after", "example"),
    ("7.1.4", ["--vary"], "after", "example"),
    ("7.1.4", ["--block", "4096"], "after", "companion"),
    ("stereo", [], "before", "example"),
    ("7.1.4", ["--block", "4096"], "before", "example"),
    ("5.1", [], "restart", "example"),
    ("stereo", [], "takeover", "example"),
    ("7.1", [], "takeover", "companion"),
    ("stereo", [], "removed", "example"),
    ("5.0", ["--block", "4096"], "removed", "example"),
    ("quad", [], "replaced", "companion"),
]


def track_order(source):
    """REGION.md's table: for each layout, the ring channel each track channel carries."""
    with open(os.path.join(source, "link", "REGION.md"), encoding="utf-8") as f:
        rows = re.findall(r"^\| ([\w.]+) \|[^|\n]*\|[^|\n]*\| ([\d ]+) \|$", f.read(), re.M)
    return {layout: [int(k) for k in order.split()] for layout, order in rows}


def pattern_sample(position, channel):
    """The numbered pattern's sample, as TestPattern.h defines it (exact as a float)."""
    return ((position % PATTERN_PERIOD + 1) * 16 + (channel & 15)) / 16777216.0


def check_track(frames, order):
    """Counts of the track's frames: silent, leading (silent before the first
    sound), sounding, wrong (not the pattern in this order), restarts (a
    position below the last: a claim), gaps (a sounding frame ahead of the
    one after the last), and where each restart began (the frames a claim's
    channel change dropped before the first pull)."""
    counts = {"silent": 0, "leading": 0, "sounding": 0, "wrong": 0, "restarts": 0, "gaps": 0, "restarted at": []}
    previous = None
    for index, frame in enumerate(frames):
        if all(v == 0.0 for v in frame):
            counts["silent"] += 1
            counts["leading"] += counts["sounding"] == 0
            continue
        counts["sounding"] += 1
        code = frame[0] * 16777216.0
        position = int(code) // 16 - 1
        expected = tuple(pattern_sample(position, k) for k in order)
        if code != int(code) or code < 16 or frame != expected:
            if counts["wrong"] == 0:
                print(f"    frame {index}: {frame}, expected {expected}")
            counts["wrong"] += 1
            continue
        if previous is not None and position != (previous + 1) % PATTERN_PERIOD:
            if position < previous:
                counts["restarts"] += 1
                counts["restarted at"].append(position)
            else:
                counts["gaps"] += 1
        previous = position
    return counts


def region_facts(fd=None):
    """(mode, links, allocated bytes, length, flags) of the region file (or of
    the open file `fd`), or None."""
    try:
        info = os.fstat(fd) if fd is not None else os.lstat(region())
        if fd is not None:
            head = os.pread(fd, 64, 0)
        else:
            with open(region(), "rb") as f:
                head = f.read(64)
    except OSError:
        return None
    flags = struct.unpack_from("<I", head, FLAGS_AT)[0] if len(head) >= FLAGS_AT + 4 else None
    return info.st_mode & 0o7777, info.st_nlink, info.st_blocks * 512, info.st_size, flags


def both_live():
    return (region_facts() or (0,) * 5)[4] == HOST_LIVE | APP_LIVE


def expect(ok, what):
    print(f"    {'ok  ' if ok else 'FAIL'} {what}")
    return 0 if ok else 1


def log_of(path):
    try:
        with open(path) as f:
            return f.read()
    except OSError:
        return ""


class Run:
    """One case's processes inside the private /tmp."""

    def __init__(self, bindir, module, layout, extra, lead):
        self.bindir, self.module, self.layout, self.extra, self.lead = bindir, module, layout, extra, lead
        self.hosts = []

    def writer(self, kind, override):
        command = ([override or os.path.join(self.bindir, "kestrune-example-writer"), "--lead", str(self.lead)]
                   if kind == "example" else
                   [os.path.join(self.bindir, "kestrune-companion"), "play", "--pattern", "--no-realtime",
                    "--lead", str(max(self.lead, 1))])
        self.writer_log = "/tmp/writer.log"
        return subprocess.Popen(command, stdout=open(self.writer_log, "w"), stderr=subprocess.STDOUT)

    def host(self, name, seconds, out=True):
        """A `kestrune-host run` in the background; its output goes to /tmp/NAME.log."""
        command = [os.path.join(self.bindir, "kestrune-host"), "run", "--layout", self.layout, "--seconds",
                   str(seconds), "--module", self.module, *self.extra]
        if "--rate" not in self.extra:
            command += ["--rate", str(RATE)]
        if out:
            command += ["--out", f"/tmp/{name}.wav"]
        process = subprocess.Popen(command, stdout=open(f"/tmp/{name}.log", "w"), stderr=subprocess.STDOUT)
        self.hosts.append((name, process, out))
        return process


def remove_path_while_served(failures):
    """Unlinks the served file from the path, as another process may; returns
    a descriptor of it (to look into after the writer left it) and the failures."""
    first = os.open(region(), os.O_RDONLY)
    os.unlink(region())
    replaced = wait_for(lambda: both_live() and os.stat(region()).st_ino != os.fstat(first).st_ino, 60,
                        "the writer made a new file, and the plug-in serves it")
    failures += expect(replaced is not None, "a new file at the path, served, with appLive set")
    return first, failures


def replace_path_while_served(failures):
    """Renames another whole file (storage allocated, mode 0600) over the path."""
    first = os.open(region(), os.O_RDONLY)
    fd = os.open("/tmp/other.shm", os.O_CREAT | os.O_EXCL | os.O_RDWR, 0o600)
    os.posix_fallocate(fd, 0, REGION_BYTES)
    os.close(fd)
    os.rename("/tmp/other.shm", region())
    moved = wait_for(lambda: both_live() and os.stat(region()).st_ino != os.fstat(first).st_ino, 60,
                     "the writer and the plug-in moved to the new file")
    failures += expect(moved is not None, "the new file served, with appLive set")
    return first, failures


def play_case(run, scenario, writer_kind, override):
    """Runs the scenario; returns the failures and a descriptor of a file
    the writer left (or None)."""
    failures, left = 0, None
    if scenario == "before":
        run.host("track", SECONDS + 2)
        wait_for(lambda: (region_facts() or (0,) * 5)[4] == HOST_LIVE, 120, "the plug-in serves, alone")
        time.sleep(0.5)
        writer = run.writer(writer_kind, override)
    else:
        writer = run.writer(writer_kind, override)
        made = wait_for(lambda: (region_facts() or (0, 0, 0, 0))[3] == REGION_BYTES, 60, "the writer made the file")
        facts = region_facts()
        failures += expect(made is not None and facts[:2] == (0o600, 1) and facts[2] >= REGION_BYTES,
                           f"the file it made: mode 0600, one link, full length, all of it allocated {facts}")
    if scenario == "restart":
        for name in ("first", "second"):
            host = run.host(name, SECONDS // 2 + 1)
            host.wait(timeout=300)
    elif scenario == "takeover":
        server = run.host("server", 120, out=False)
        failures += expect(wait_for(both_live, 120, "hostLive and appLive both set") is not None,
                           "the first host serves, the writer live")
        run.host("track", SECONDS + 2)
        wait_for(lambda: "1.0 /" in log_of("/tmp/track.log"), 120, "the second host plays, standing by")
        server.kill()
        server.wait()
        failures += expect(wait_for(both_live, 60, "the standby took over, the writer answered its claim")
                           is not None, "served again after the server was killed")
    elif scenario in ("after", "before", "removed", "replaced"):
        if scenario != "before":
            run.host("track", SECONDS + (2 if scenario != "after" else 0))
        failures += expect(wait_for(both_live, 120, "hostLive and appLive both set") is not None,
                           "served, and appLive set again after the claim cleared it")
        if scenario == "removed":
            time.sleep(1.5)
            left, failures = remove_path_while_served(failures)
        elif scenario == "replaced":
            time.sleep(1.5)
            left, failures = replace_path_while_served(failures)
    for name, host, out in run.hosts:
        if out:
            host.wait(timeout=300)
    writer.send_signal(signal.SIGTERM)
    try:
        writer.wait(timeout=60)
    except subprocess.TimeoutExpired:
        writer.kill()
        writer.wait()
    print("    the writer said:\n      " + log_of(run.writer_log).strip().replace("\n", "\n      "))
    failures += expect(writer.returncode == 0, f"the writer exits 0 ({writer.returncode})")
    facts = region_facts()
    failures += expect(facts is not None and facts[4] is not None and facts[4] & (HOST_LIVE | APP_LIVE) == 0,
                       f"both bits clear once both have gone (flags {facts[4] if facts else None})")
    return failures, left


def judge_track(name, process, scenario, order, figures):
    """The checks of one host's track; returns the failures."""
    out = log_of(f"/tmp/{name}.log")
    print(f"    host {name} said:\n      " + out.strip().replace("\n", "\n      "))
    failures = expect(process.returncode == 0, f"host {name} exits 0 ({process.returncode})")
    played = re.search(r"frames played:\s+(\d+)", out)
    underruns = re.search(r"underruns:\s+(\d+) frames", out)
    if played is None or underruns is None:
        return failures + expect(False, f"host {name} summarised the run")
    played, underruns = int(played.group(1)), int(underruns.group(1))
    channels, frames = read_float_wav(f"/tmp/{name}.wav")
    counts = check_track(frames, order)
    print(f"    {name}'s track: {len(frames)} frames of {channels} channels; {counts}; underruns {underruns}")
    figures.append((name, counts, underruns))
    failures += expect(played == len(frames), "the WAV holds every frame played")
    failures += expect(channels == len(order), f"{len(order)} channels in the table and in the track")
    failures += expect(counts["wrong"] == 0 and counts["gaps"] == 0,
                       "every sounding frame is the pattern frame after the last, each channel where the table puts it")
    claims = 1 if scenario in ("removed", "replaced") else 0
    failures += expect(counts["restarts"] == claims,
                       "the pattern starts again only at the claim of a new file" if claims
                       else "the pattern never starts again within the track")
    if scenario == "takeover":
        # Standing by, an instance plays silence it does not count; from its
        # claim on, every silent frame is counted.
        failures += expect(counts["silent"] - counts["leading"] <= underruns <= counts["silent"],
                           "every silent frame after the standby's claim is an underrun it counted")
    else:
        failures += expect(counts["silent"] == underruns, "the track is silent exactly where the plug-in counted")
    failures += expect(counts["sounding"] >= len(frames) // 3, "much of the track is the pattern")
    return failures


def play(index, bindir, source, module, override, lead):
    """One case, inside the private /tmp. Returns the number of failed checks."""
    layout, extra, scenario, writer_kind = CASES[index]
    order = track_order(source).get(layout)
    if order is None:
        return expect(False, f"REGION.md's channel-order table has a row for {layout}")
    run = Run(bindir, module, layout, extra, lead)
    try:
        failures, left = play_case(run, scenario, writer_kind, override)
    finally:
        for _, host, _ in run.hosts:
            if host.poll() is None:
                host.kill()
                host.wait()
    if left is not None:
        old = region_facts(left)
        os.close(left)
        failures += expect(old is not None and old[4] & (HOST_LIVE | APP_LIVE) == 0,
                           f"both bits clear in the file both left when the path changed (flags {old[4] if old else None})")
    figures = []
    for name, host, out in run.hosts:
        if out:
            failures += judge_track(name, host, scenario, order, figures)
    for name, counts, underruns in figures:
        print(f"    figures {name}: silent {counts['silent']} (leading {counts['leading']}), underruns {underruns}, "
              f"uncounted {counts['silent'] - underruns}, restarts at {counts['restarted at']}")
    return failures


def main():
    if len(sys.argv) >= 2 and sys.argv[1] == "--inside":
        _, _, index, bindir, source, module, override, lead = sys.argv
        inside_private_tmp([bindir, source, os.path.dirname(module)] + ([os.path.dirname(override)] if override else []))
        sys.exit(1 if play(int(index), bindir, source, module, override, int(lead)) else 0)

    args = sys.argv[1:]
    override, only, lead = "", None, LEAD
    if "--writer" in args:
        at = args.index("--writer")
        override = os.path.abspath(args[at + 1])
        del args[at:at + 2]
    if "--lead" in args:
        at = args.index("--lead")
        lead = int(args[at + 1])
        del args[at:at + 2]
    if "--only" in args:
        at = args.index("--only")
        only = [int(n) for n in args[at + 1].split(",")]
        del args[at:at + 2]
    bindir, source, module = (os.path.abspath(a) for a in args[:3])
    prefix = isolation()
    if prefix is None:
        print("check_example: skipped: no private /tmp can be had here (unshare refused), and the real region must not be touched")
        sys.exit(SKIP)
    os.environ["KESTRUNE_TOOLS_BINDIR"] = bindir
    failed = []
    for index, (layout, extra, scenario, writer_kind) in enumerate(CASES):
        if only is not None and index not in only:
            continue
        name = f"{index}: {layout} {' '.join(extra)} {scenario}, {writer_kind}".replace("  ", " ")
        print(f"== {name}")
        sys.stdout.flush()
        started = time.monotonic()
        code = subprocess.run(prefix + [sys.executable, os.path.abspath(__file__), "--inside", str(index),
                                        bindir, source, module, override, str(lead)]).returncode
        print(f"   {name}: {'passed' if code == 0 else 'FAILED'} in {time.monotonic() - started:.1f} s")
        if code != 0:
            failed.append(name)
    print("failed: " + "; ".join(failed) if failed else "the writers played every case right")
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
