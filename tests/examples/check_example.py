#!/usr/bin/env python3
"""The example writer (examples/companion_writer.c) against the plug-in, as
its authors would try it: the writer starts on a /tmp with no region file,
`kestrune-host run` plays the plug-in through its AAX module, and the track
it writes must be the writer's numbered pattern, sample for sample, in the
channel order link/REGION.md's table gives for the layout.

    check_example.py BINDIR SOURCEDIR MODULE

A last run removes the path under the served file, as another process may:
the writer must make a new file, clear appLive in the one it leaves, and
answer the claim of the plug-in that follows it there.

Each run has a private /tmp (a mount namespace with a tmpfs), so the real
region is never touched. Nothing here depends on the machine's speed:
frames the writer was too late for are the track's silence, and they must be
exactly the frames the plug-in counted as underruns.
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
SECONDS, RATE, LEAD = 4, 48000, 4096
# (layout, what else the host is asked, whether the path is removed mid-run):
# one block length each, or blocks that vary; then the path removed under a
# served file, which the writer must replace and leave.
CASES = [("stereo", [], False), ("5.1", ["--block", "64"], False), ("7.1.4", ["--vary"], False),
         ("stereo", [], True)]


def track_order(source):
    """REGION.md's table: for each layout, the ring channel each track channel carries."""
    with open(os.path.join(source, "link", "REGION.md"), encoding="utf-8") as f:
        rows = re.findall(r"^\| ([\w.]+) \|[^|\n]*\|[^|\n]*\| ([\d ]+) \|$", f.read(), re.M)
    return {layout: [int(k) for k in order.split()] for layout, order in rows}


def pattern_sample(position, channel):
    """The numbered pattern's sample, as TestPattern.h defines it (exact as a float)."""
    return ((position % PATTERN_PERIOD + 1) * 16 + (channel & 15)) / 16777216.0


def check_track(frames, order):
    """Counts of the track's frames: silent, sounding, wrong (not the pattern in
    this order), restarts (frame 0 after another: a claim) and gaps (any other
    sounding frame not the one after the last)."""
    counts = {"silent": 0, "sounding": 0, "wrong": 0, "restarts": 0, "gaps": 0}
    previous = None
    for index, frame in enumerate(frames):
        if all(v == 0.0 for v in frame):
            counts["silent"] += 1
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
            counts["restarts" if position == 0 else "gaps"] += 1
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


def expect(ok, what):
    print(f"    {'ok  ' if ok else 'FAIL'} {what}")
    return 0 if ok else 1


def remove_path_while_served(failures):
    """Unlinks the served file from the path, as another process may; returns
    a descriptor of it (to look into after the writer left it) and the failures."""
    first = os.open(region(), os.O_RDONLY)
    os.unlink(region())
    replaced = wait_for(lambda: (lambda f: f is not None and f[4] == HOST_LIVE | APP_LIVE)(region_facts())
                        and os.stat(region()).st_ino != os.fstat(first).st_ino, 60,
                        "the writer made a new file, and the plug-in serves it")
    failures += expect(replaced is not None, "a new file at the path, served, with appLive set")
    return first, failures


def play(layout, extra, remove_path, bindir, source, module):
    """One layout, inside the private /tmp. Returns the number of failed checks."""
    order = track_order(source).get(layout)
    if order is None:
        return expect(False, f"REGION.md's channel-order table has a row for {layout}")
    failures = 0
    writer_log = open("/tmp/writer.log", "w+")
    writer = subprocess.Popen([os.path.join(bindir, "kestrune-example-writer"), "--lead", str(LEAD)],
                              stdout=writer_log, stderr=subprocess.STDOUT)
    try:
        mapped = wait_for(lambda: "mapped" in open("/tmp/writer.log").read(), 60, "the writer created and mapped the file")
        facts = region_facts()
        failures += expect(mapped is not None and facts is not None and facts[:2] == (0o600, 1)
                           and facts[3] == REGION_BYTES and facts[2] >= REGION_BYTES,
                           f"the file it made: mode 0600, one link, full length, all of it allocated {facts}")

        wav = "/tmp/track.wav"
        host = subprocess.Popen([os.path.join(bindir, "kestrune-host"), "run", "--layout", layout, "--seconds", str(SECONDS),
                                 "--rate", str(RATE), "--out", wav, "--module", module, *extra],
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        seen = wait_for(lambda: "both" if (region_facts() or (0,) * 5)[4] == HOST_LIVE | APP_LIVE
                        else ("ended" if host.poll() is not None else None), 120, "hostLive and appLive both set")
        failures += expect(seen == "both", "served, and appLive set again after the claim cleared it")
        left = None
        if remove_path:
            time.sleep(1)
            left, failures = remove_path_while_served(failures)
        out, _ = host.communicate(timeout=300)
    finally:
        writer.send_signal(signal.SIGTERM)
        try:
            writer.wait(timeout=60)
        except subprocess.TimeoutExpired:
            writer.kill()
            writer.wait()
    writer_log.seek(0)
    said = writer_log.read()
    print("    the writer said:\n      " + said.strip().replace("\n", "\n      "))
    print("    the host said:\n      " + out.strip().replace("\n", "\n      "))
    failures += expect(host.returncode == 0 and writer.returncode == 0, f"both exit 0 (host {host.returncode}, writer {writer.returncode})")
    facts = region_facts()
    failures += expect(facts is not None and facts[4] is not None and facts[4] & (HOST_LIVE | APP_LIVE) == 0,
                       f"both bits clear once both have gone (flags {facts[4] if facts else None})")
    if left is not None:
        old = region_facts(left)
        os.close(left)
        failures += expect(old is not None and old[4] & (HOST_LIVE | APP_LIVE) == 0,
                           f"both bits clear in the file both left when the path changed (flags {old[4] if old else None})")

    played = re.search(r"frames played:\s+(\d+)", out)
    underruns = re.search(r"underruns:\s+(\d+) frames", out)
    channels, frames = read_float_wav(wav)
    counts = check_track(frames, order)
    print(f"    the track: {len(frames)} frames of {channels} channels; {counts}; "
          f"underruns {underruns.group(1) if underruns else '?'}")
    failures += expect(played is not None and int(played.group(1)) == SECONDS * RATE == len(frames),
                       "the WAV holds every frame played")
    failures += expect(channels == len(order), f"{layout} has {len(order)} channels in the table and in the track")
    failures += expect(counts["wrong"] == 0 and counts["gaps"] == 0,
                       "every sounding frame is the pattern frame after the last, each channel where the table puts it")
    failures += expect(counts["restarts"] == (1 if remove_path else 0),
                       "the pattern starts again from frame 0 only at the new file's claim")
    # Across a change of file the host stand-in cannot count what the old
    # file lost after the path stopped naming it: there the count is a floor.
    failures += expect(underruns is not None and (counts["silent"] >= int(underruns.group(1)) if remove_path
                                                  else counts["silent"] == int(underruns.group(1))),
                       "the track is silent where the plug-in counted underruns"
                       + (" (at least)" if remove_path else " (exactly)"))
    failures += expect(counts["sounding"] >= len(frames) // 2, "most of the track is the pattern")
    return failures


def main():
    if len(sys.argv) >= 2 and sys.argv[1] == "--inside":
        _, _, index, bindir, source, module = sys.argv
        inside_private_tmp([bindir, source, os.path.dirname(module)])
        layout, extra, remove_path = CASES[int(index)]
        sys.exit(1 if play(layout, extra, remove_path, bindir, source, module) else 0)

    bindir, source, module = (os.path.abspath(a) for a in sys.argv[1:4])
    prefix = isolation()
    if prefix is None:
        print("check_example: skipped: no private /tmp can be had here (unshare refused), and the real region must not be touched")
        sys.exit(SKIP)
    os.environ["KESTRUNE_TOOLS_BINDIR"] = bindir
    failed = []
    for index, (layout, extra, remove_path) in enumerate(CASES):
        name = " ".join([layout, *extra] + (["(the path removed)"] if remove_path else []))
        print(f"== {name}")
        sys.stdout.flush()
        started = time.monotonic()
        code = subprocess.run(prefix + [sys.executable, os.path.abspath(__file__), "--inside", str(index),
                                        bindir, source, module]).returncode
        print(f"   {name}: {'passed' if code == 0 else 'FAILED'} in {time.monotonic() - started:.1f} s")
        if code != 0:
            failed.append(name)
    print("failed: " + ", ".join(failed) if failed else "the example writer played every layout right")
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
