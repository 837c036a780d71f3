#!/usr/bin/env python3
"""The stand-ins and scripts as a user meets them: every command line and
prepared region in the table must give its exit code and its message, and the
cases that once destroyed a region, hung or mixed two writers must not again.

    check_tools.py BINDIR SOURCEDIR MODULE [SCENE...]

Named scenes run alone (each its own private /tmp), without the table: a
scene that failed once can be run again and again.

Each case runs in a private /tmp (a mount namespace with a tmpfs, as the
fuzzer's jobs do), so no case touches this user's real region and cases
cannot meet. A build or a clone under /tmp is bound back at its own path
inside (opened before the tmpfs hides it), so every path a case names is one
the private /tmp shows. Every wait is bounded and generous, and says how long
it took.
"""

import ctypes
import json
import math
import os
import re
import shutil
import signal
import struct
import subprocess
import sys
import time
import wave

SKIP = 77
UID = os.geteuid()


def region():
    return f"/tmp/kestrune-monitor-{UID}.shm"


# -- running inside a private /tmp -------------------------------------------------

def isolation():
    """The command prefix that gives a child a private /tmp, or None."""
    prefix = ["unshare", "-m"] if UID == 0 else ["unshare", "-Urm"]
    probe = subprocess.run(prefix + ["sh", "-c", "mount -t tmpfs none /tmp"], capture_output=True)
    return prefix if probe.returncode == 0 else None


def under_tmp(path):
    return os.path.realpath(path).startswith("/tmp/")


def bind(fd, path):
    """Mounts the folder open as `fd` at `path` (made if need be)."""
    os.makedirs(path, exist_ok=True)
    libc = ctypes.CDLL(None, use_errno=True)
    ms_bind = 4096
    if libc.mount(f"/proc/self/fd/{fd}".encode(), path.encode(), None, ms_bind, None) != 0:
        raise OSError(ctypes.get_errno(), f"binding a folder at {path}")


def inside_private_tmp(keep):
    """A tmpfs on /tmp, with the folders in `keep` that lie under the real
    /tmp bound back at their own paths, and the working directory entered
    again through them."""
    held = [(path, os.open(path, os.O_PATH | os.O_DIRECTORY)) for path in keep if under_tmp(path)]
    subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64m", "none", "/tmp"], check=True)
    for path, fd in held:
        bind(fd, path)
        os.close(fd)
    if held:
        os.chdir(os.environ["KESTRUNE_TOOLS_BINDIR"])


# -- what the cases run ----------------------------------------------------------------

class Tools:
    def __init__(self, source, module):
        self.source, self.module = source, module

    def companion(self, *args):
        return ["./kestrune-companion", *args]

    def host(self, *args):
        return ["./kestrune-host", *args]

    def script(self, name, *args):
        return ["bash", os.path.join(self.source, "scripts", name), *args]

    def report(self, *args):
        return [sys.executable, os.path.join(self.source, "bench", "report.py"), *args]

    def report_default(self):
        """The benchmark report.py runs when --binary does not name one."""
        return os.path.normpath(os.path.join(self.source, "build", "bin", "kestrune-bench"))

    def sweep(self, *args):
        return [sys.executable, os.path.join(self.source, "bench", "lead_sweep.py"), *args]

    def sweep_refused(self, *args):
        """A lead sweep whose options must be refused before anything starts:
        a value let through meets the missing --bin (exit 1), never a load."""
        return self.sweep("--bin", "/tmp/no-bin", *args)


def run(command, timeout=120, **kwargs):
    started = time.monotonic()
    try:
        done = subprocess.run(command, capture_output=True, text=True, timeout=timeout, **kwargs)
    except subprocess.TimeoutExpired as expired:
        return None, (expired.stdout or b"").decode() if isinstance(expired.stdout, bytes) else (expired.stdout or ""), time.monotonic() - started
    return done.returncode, done.stdout + done.stderr, time.monotonic() - started


def wait_for(condition, limit, what):
    """Polls `condition` until true or `limit` seconds; prints how long it took."""
    started = time.monotonic()
    while time.monotonic() - started < limit:
        value = condition()
        if value:
            print(f"    {what}: after {time.monotonic() - started:.1f} s")
            return value
        time.sleep(0.1)
    print(f"    {what}: not within {limit} s")
    return None


def serving_host(tools, what="a plug-in serves the region"):
    """A host run in the background, once its plug-in serves the region."""
    host = Background(tools.host("run", "--seconds", "300"))
    # The module's description pass claims and lets go before the real
    # instance does: only a published rate says the track's instance serves.
    wait_for(lambda: status_rate(tools) or None, 60, what)
    return host


def status_rate(tools):
    """The rate a serving plug-in published, 0 while none serves."""
    code, out, _ = run(tools.companion("status", "--json"), timeout=30)
    try:
        fields = json.loads(out)
    except ValueError:
        return 0
    return fields["hostSampleRate"] if fields.get("served") else 0


def status_buffered(tools):
    code, out, _ = run(tools.companion("status"), timeout=30)
    found = re.search(r"^buffered\s+(\d+) frames", out, re.M)
    served = re.search(r"^served by a plug-in\s+yes", out, re.M)
    return (int(found.group(1)) if found else None), bool(served)


# -- prepared regions ------------------------------------------------------------------

def prepare(kind, source):
    path = region()
    if kind == "none":
        return
    if kind == "fifo":
        os.mkfifo(path, 0o600)
    elif kind == "folder":
        os.mkdir(path, 0o700)
    elif kind == "symlink":
        os.symlink("/tmp/kestrune-elsewhere", path)
    elif kind == "short":
        with open(path, "wb") as f:
            f.write(b"\0" * 4096)
        os.chmod(path, 0o600)
    elif kind == "foreign":
        with open(path, "wb") as f:
            f.truncate(524544)
        os.chown(path, 65534, 65534)
    elif kind in ("zeros", "othermagic"):
        with open(path, "wb") as f:
            f.write((b"\xef\xbe\xad\xde" if kind == "othermagic" else b"") + b"\0" * (524544 - 4 * (kind == "othermagic")))
        os.chmod(path, 0o600)
    elif kind == "notafolder":
        open("/tmp/plain", "w").close()
    elif kind == "badarchive":
        os.makedirs("/tmp/cache")
        with open("/tmp/cache/JUCE-8.0.8.tar.xz", "wb") as f:
            f.write(b"not the release")
    elif kind in ("stampedcache", "wrongstamp", "xdgcache", "homecache"):
        # What an earlier bootstrap left: JUCE unpacked in a cache folder (KESTRUNE_CACHE's,
        # XDG_CACHE_HOME's or HOME's), stamped with a hash; its CMakeLists.txt says when CMake takes it.
        folder = {"xdgcache": "/tmp/xdg/kestrune-monitor", "homecache": "/tmp/home/.cache/kestrune-monitor"}.get(kind, "/tmp/cache")
        os.makedirs(f"{folder}/juce-8.0.8")
        with open(f"{folder}/juce-8.0.8/.kestrune-sha256", "w") as f:
            f.write(("0" * 64 if kind == "wrongstamp" else juce_sha256(source)) + "\n")
        with open(f"{folder}/juce-8.0.8/CMakeLists.txt", "w") as f:
            f.write('message(FATAL_ERROR "CMake took the cache ${CMAKE_CURRENT_SOURCE_DIR}")\n')
    else:
        raise ValueError(kind)


def juce_sha256(source):
    """The release's hash, as bootstrap.sh states it."""
    with open(os.path.join(source, "scripts", "bootstrap.sh")) as f:
        return re.search(r'^JUCE_SHA256="([0-9a-f]{64})"', f.read(), re.M).group(1)


def project_version(source):
    """The version the build states (CMakeLists.txt's project()), that --version must print."""
    try:
        with open(os.path.join(source, "CMakeLists.txt")) as f:
            return re.search(r"project\s*\(\s*\S+\s+VERSION\s+([0-9.]+)", f.read()).group(1)
    except (OSError, AttributeError):
        return "(no CMakeLists.txt in the source folder)"


# A pattern's prefix: no line of the output is wider than 80 columns.
FITS = r"\A(?![\s\S]*^.{81})[\s\S]*"

# (tool, prepared region, arguments, exit code, message pattern, needs root)
def table(t):
    return [
        # The companion stand-in.
        ("companion", "none", t.companion("play", "--tone", "nan"), 2, r"--tone wants a number greater than 0 and at most 20000 Hz, not 'nan'", False),
        ("companion", "none", t.companion("play", "--tone", "1e400"), 2, r"--tone wants .*not '1e400'", False),
        ("companion", "none", t.companion("play", "--tone", "abc"), 2, r"--tone wants", False),
        ("companion", "none", t.companion("play", "--tone", "0"), 2, r"--tone wants", False),
        ("companion", "none", t.companion("play", "--tone", "440", "--seconds", "-1"), 2, r"--seconds wants a number greater than 0 and at most 86400 seconds, not '-1'", False),
        ("companion", "none", t.companion("play", "--pattern", "--seconds", "abc"), 2, r"--seconds wants", False),
        ("companion", "none", t.companion("play", "--pattern", "--lead", "99999999999"), 2, r"--lead wants a whole number from 1 to 8192 frames", False),
        ("companion", "none", t.companion("play", "--pattern", "--lead", "2.5"), 2, r"--lead wants a whole number", False),
        ("companion", "none", t.companion("play", "--wav", "/tmp/no-such.wav"), 1, r"cannot read /tmp/no-such.wav: No such file or directory$", False),
        ("companion", "none", t.companion("play", "--wav", "/tmp"), 1, r"cannot read /tmp: not a plain file$", False),
        ("companion", "none", t.companion("play", "--seconds", "1"), 2, r"play wants a source", False),
        ("companion", "none", t.companion("play", "--pattern", "--bogus"), 2, r"unknown option --bogus; play takes --tone, --wav, --pattern", False),
        ("companion", "none", t.companion("--help"), 0, r"--lead FRAMES (.|\n)*?default 2048", False),
        ("companion", "none", t.companion("status"), 1, r"no usable region at /tmp/kestrune-monitor-", False),
        ("companion", "fifo", t.companion("status"), 1, r"no usable region", False),
        # play says of the file what status says of it, check for check.
        ("companion", "fifo", t.companion("play", "--pattern", "--seconds", "1"), 1, r"cannot open /tmp/kestrune-monitor-\d+\.shm: a FIFO$", False),
        ("companion", "folder", t.companion("play", "--pattern", "--seconds", "1"), 1, r"cannot open .*: a folder$", False),
        ("companion", "symlink", t.companion("play", "--pattern", "--seconds", "1"), 1, r"cannot open .*: a symbolic link$", False),
        ("companion", "short", t.companion("play", "--pattern", "--seconds", "1"), 1,
         r"cannot open .*: shorter than the region \(4096 of 524544 bytes\)$", False),
        ("companion", "none", t.companion("play", "--pattern", "--seconds", "0.3"), 0, r"wrote 0 frames", False),
        # The host stand-in's run.
        ("run", "none", t.host("run", "--seconds", "inf"), 2, r"--seconds wants a number greater than 0 and at most 86400 seconds, not 'inf'", False),
        ("run", "none", t.host("run", "--seconds", "1e300"), 2, r"--seconds wants", False),
        ("run", "none", t.host("run", "--seconds", "3e6"), 2, r"--seconds wants", False),
        ("run", "none", t.host("run", "--rate", "1e10"), 2, r"--rate wants a whole number from 8000 to 384000 Hz, not '1e10'", False),
        ("run", "none", t.host("run", "--block", "0"), 2, r"--block wants a whole number from 1 to 65536 frames", False),
        ("run", "none", t.host("run", "--instances", "abc"), 2, r"--instances wants a whole number from 1 to 64", False),
        ("run", "none", t.host("run", "--layout", "bogus"), 2, r"this host knows no layout 'bogus'; it knows mono, stereo, .*7\.1\.4", False),
        # A layout the host knows and the plug-in lacks is the plug-in's refusal; one it does not know, the host's.
        ("run", "none", t.host("run", "--seconds", "1", "--layout", "lcr"), 2, r"the plug-in refuses the layout 'lcr'", False),
        ("run", "none", t.host("run", "--layout", "LCR"), 2, r"this host knows no layout 'LCR'; it knows mono, stereo, lcr, quad,", False),
        ("run", "none", ["./kestrune-host", "run", "--seconds"], 2, r"--seconds wants a value", False),
        # Decimals only (strtod alone takes hexadecimal, spaces and a plus), and each option once.
        ("run", "none", t.host("run", "--rate", "0x1F40"), 2, r"--rate wants a whole number from 8000 to 384000 Hz, not '0x1F40'", False),
        ("run", "none", t.host("run", "--block", "0x1p9"), 2, r"--block wants a whole number from 1 to 65536 frames, not '0x1p9'", False),
        ("run", "none", t.host("run", "--rate", " 48000"), 2, r"--rate wants .*, not ' 48000'", False),
        ("run", "none", t.host("run", "--rate=+48000"), 2, r"--rate wants .*, not '\+48000'", False),
        ("run", "none", t.host("run", "--seconds", "1", "--seconds", "2"), 2, r"--seconds is given twice \('1', then '2'\); give it once", False),
        ("run", "none", t.host("run", "--vary", "--vary"), 2, r"--vary is given twice; give it once", False),
        ("companion", "none", t.companion("play", "--pattern", "--lead", "0x800"), 2, r"--lead wants a whole number from 1 to 8192 frames, .*not '0x800'", False),
        ("companion", "none", t.companion("play", "--tone", "440", "--tone", "880"), 2, r"--tone is given twice \('440', then '880'\)", False),
        ("run", "none", t.host("run", "--seconds", "1", "--out", "/tmp/missing/x.wav"), 1, r"cannot write /tmp/missing/x.wav: No such file or directory", False),
        ("run", "notafolder", t.host("run", "--seconds", "1", "--out", "/tmp/plain/x.wav"), 1, r"cannot write /tmp/plain/x.wav: Not a directory", False),
        ("run", "none", t.host("run", "--seconds", "1", "--module", "/tmp/no-module.so"), 1, r"^kestrune-host: no module file at /tmp/no-module.so$", False),
        # A --chunks file that cannot be used is a path's refusal, as --out's and --save-chunks' are.
        ("run", "none", t.host("run", "--seconds", "1", "--chunks", "/tmp/missing.kmch"), 1, r"--chunks: cannot read /tmp/missing.kmch: No such file or directory", False),
        ("run", "none", t.host("run", "--seconds", "1", "--chunks", "/nonexistent"), 1, r"--chunks: cannot read /nonexistent: No such file or directory", False),
        ("run", "none", t.host("run", "--seconds", "1", "--chunks", "/etc/passwd"), 1, r"--chunks: /etc/passwd is no chunk file of kestrune-host", False),
        ("run", "none", t.host("run", "--seconds", "1", "--chunks", "/tmp"), 1, r"--chunks: /tmp is not a plain file", False),
        ("run", "none", t.host("run", "--seconds", "1", "--save-chunks", "/tmp/missing/x.kmch"), 1, r"--save-chunks: cannot write /tmp/missing/x.kmch: No such file or directory", False),
        ("run", "none", t.host("run", "--seconds", "1", "--save-chunks", "/tmp/x.kmch"), 0, r"saved state:\s+/tmp/x.kmch \(elck 4 bytes, juce 0 bytes\)", False),
        ("run", "none", t.host("run", "--help"), 0, r"--module PATH (.|\n)*?a\s+copied\s+binary\s+needs\s+it;\s+default", False),
        ("run", "none", t.host("run", "--seconds", "1"), 0, r"state:\s+serving the region", False),
        ("run", "fifo", t.host("run", "--seconds", "1"), 0, r"state:\s+the plug-in refuses the file at .* \(a FIFO\)", False),
        ("run", "folder", t.host("run", "--seconds", "1"), 0, r"state:\s+the plug-in refuses the file at .* \(a folder\)", False),
        ("run", "symlink", t.host("run", "--seconds", "1"), 0, r"state:\s+the plug-in refuses .* \(a symbolic link\)", False),
        ("run", "foreign", t.host("run", "--seconds", "1"), 0, r"state:\s+the plug-in refuses .* \(a file of user 65534\)", True),
        # The plug-in's count, and the track's silence on a line of its own.
        ("run", "none", t.host("run", "--seconds", "1"), 0, r"underruns:\s+48000 frames \(the plug-in's count while this process served\)", False),
        ("run", "none", t.host("run", "--seconds", "1"), 0, r"silent frames:\s+48000 of 48000 frames of the track exactly 0", False),
        ("run", "folder", t.host("run", "--seconds", "1"), 0, r"underruns:\s+none counted: no process served the region", False),
        # One wording of mistakes for every command.
        ("run", "none", t.host("run", "--seconds=1"), 0, r"frames played:\s+48000", False),
        ("run", "none", t.host("run", "--secnds", "1"), 2, r"unknown option --secnds; did you mean --seconds\?", False),
        ("run", "none", t.host("run", "--bypass=yes"), 2, r"--bypass takes no value, not 'yes'", False),
        ("run", "none", t.host("run", "--version"), 0, r"^kestrune-host \d+\.\d+\.\d+$", False),
        ("run", "none", t.host("run", "--seconds", "1", "stereo"), 2, r"unexpected argument 'stereo' \(run takes options only\)", False),
        ("run", "none", t.host("run", "--help"), 0, r"Layouts, the 11 the plug-in registers:\n  mono\|stereo\|", False),
        ("run", "none", t.host("run", "--seconds", "0.000125", "--rate", "8000", "--block", "1"), 0,
         r"underruns:\s+1 frame \(the plug-in's count(.|\n)*silent frames:\s+1 of 1 frame of the track exactly 0", False),
        ("run", "none", t.host("run", "--seconds", "1", "--instances", "1"), 0, r"^kestrune-host run: the plug-in through its AAX module\n  track:\s+stereo, 1 instance, 48000 Hz, block 512$", False),
        ("run", "none", t.host("run", "--seconds", "1", "--instances", "2"), 0, r"^kestrune-host run: the plug-in through its AAX module\n  track:\s+stereo, 2 instances, 48000 Hz, block 512$", False),
        # The host stand-in's snapshot and the rest.
        ("snapshot", "none", t.host("snapshot", "--rate", "99999999999", "--out", "/tmp/p.png"), 2, r"--rate wants a whole number from 8000 to 384000 Hz", False),
        ("snapshot", "none", t.host("snapshot", "--state", "bogus", "--out", "/tmp/p.png"), 2,
         r"--state wants one of connected, waiting, inuse, notconnected, not 'bogus'", False),
        ("snapshot", "none", t.host("snapshot", "--stat", "waiting", "--out", "/tmp/p.png"), 2, r"unknown option --stat; did you mean --state\?", False),
        ("snapshot", "none", t.host("snapshot", "--state=waiting", "--out=/tmp/p.png"), 0, r"/tmp/p.png \(waiting\)", False),
        ("snapshot", "none", t.host("snapshot", "--state", "waiting", "--out", "/tmp/p.png", "--module", "/tmp/no-module.so"), 1,
         r"/tmp/no-module.so: no module file at /tmp/no-module.so", False),
        ("snapshot", "none", t.host("snapshot", "--state", "waiting", "--out", "/tmp/missing/p.png"), 1, r"cannot write /tmp/missing/p.png: No such file or\s+directory", False),
        ("snapshot", "none", t.host("snapshot", "--state", "waiting"), 2, r"--out FILE.png is required", False),
        ("snapshot", "none", t.host("snapshot", "--help"), 0, r"--rate HZ (.|\n)*?default 48000", False),
        ("snapshot", "none", t.host("snapshot", "--state", "notconnected", "--out", "/tmp/p.png"), 0, r"/tmp/p.png \(notconnected\)", False),
        # The demo's panels show its run's layout and rate.
        ("snapshot", "none", t.host("snapshot", "--state", "waiting", "--layout", "7.1.4", "--rate", "96000", "--out", "/tmp/p.png"), 0,
         r"/tmp/p.png \(waiting\)", False),
        ("snapshot", "none", t.host("snapshot", "--layout", "6.0", "--out", "/tmp/p.png"), 2, r"--layout wants one of mono, stereo, .*7\.1\.4, not '6\.0'", False),
        ("host", "none", t.host("bogus"), 2, r"unknown command bogus; the commands are run, snapshot, scan", False),
        ("host", "none", t.host("runn"), 2, r"unknown command runn; did you mean run\?", False),
        ("host", "none", t.host(), 2, r"no command; the commands are run, snapshot, scan", False),
        ("host", "none", t.host("--version"), 0, r"^kestrune-host \d+\.\d+\.\d+$", False),
        ("host", "none", t.host("scan", "--help"), 0, r"--module PATH", False),
        ("host", "none", t.host("scan", "--modul", "x"), 2, r"unknown option --modul; did you mean --module\?", False),
        ("host", "none", t.host("scan", "--module", "/tmp/no-module.so"), 1, r"no module file at /tmp/no-module.so", False),
        ("fuzz-long", "none", t.script("fuzz-long.sh", "abc"), 2, r"'abc' is not a whole number", False),
        ("fuzz-long", "none", t.script("fuzz-long.sh", "10", "abc"), 2, r"'abc' is not a whole number", False),
        # bench/report.py refuses as the stand-ins do; and run's own late blocks, counted apart.
        ("report.py", "none", t.report("--binary=/tmp"), 1, r"^report\.py: --binary names a folder, not kestrune-bench:\n/tmp$", False),
        ("report.py", "none", t.report("--binary", "/etc/passwd"), 1, r"^report\.py: --binary names a file that is not executable, so not kestrune-bench:\n/etc/passwd$", False),
        ("report.py", "none", t.report("--binar", "x"), 2, r"^report\.py: unknown option --binar; did you mean --binary\?", False),
        ("report.py", "none", t.report("--repetition=3"), 2, r"unknown option --repetition; did you mean --repetitions\?", False),
        ("report.py", "none", t.report("--modul", "x"), 2, r"unknown option --modul; report\.py takes --binary, --repetitions,\s[\s\S]*--help", False),
        ("report.py", "none", t.report("extra"), 2, r"unexpected argument 'extra'", False),
        ("report.py", "none", t.report("--repetitions", "abc"), 2, r"--repetitions wants a whole number from 1 to 1000, not 'abc'", False),
        ("report.py", "none", t.report("--repetitions=0"), 2, r"--repetitions wants a whole number from 1 to 1000, not '0'", False),
        ("report.py", "none", t.report("--repetitions", "+3"), 2, r"--repetitions wants a whole number from 1 to 1000, not '\+3'", False),
        ("report.py", "none", t.report("--min-time", "1e-1"), 2, r"--min-time wants a number greater than 0 and at most 60 seconds, not '1e-1'", False),
        ("report.py", "none", t.report("--repetitions"), 2, r"--repetitions wants a value\n\(report\.py --help lists its options\)", False),
        ("report.py", "none", t.report("--min-time", "inf"), 2, r"--min-time wants a number greater than 0 and at most 60 seconds, not 'inf'", False),
        ("report.py", "none", t.report("--cpu", "-1"), 2, r"--cpu wants a whole number from 0 to \d+, not '-1'", False),
        ("report.py", "none", t.report("--statistic", "mean"), 2, r"--statistic wants one of min, median, not 'mean'", False),
        ("report.py", "none", t.report("--help"), 0, r"--repetitions N +repetitions of each benchmark, 1 to 1000; default 9", False),
        ("report.py", "none", t.report("--version"), 0, rf"^report\.py {re.escape(project_version(t.source))}\n$", False),
        ("run", "none", t.host("run", "--seconds", "1"), 0, r"late blocks:\s+\d+ of 94 ", False),
        ("report.py", "none", t.report("--binary", "/tmp/no-bench"), 1, r"no kestrune-bench at\n/tmp/no-bench\n\(build it: cmake --build", False),
    ] + sweep_rows(t) + standin_rows(t)


def sweep_rows(t):
    """bench/lead_sweep.py's options, each value checked with its bounds before anything starts."""
    def refused(args, message):
        # The message may wrap at any space to stay within 80 columns.
        return ("lead_sweep.py", "none", t.sweep_refused(*args), 2, r"\Alead_sweep\.py: " + message.replace(" ", r"\s+"), False)
    frames = r"wants a whole number from 1 to 8192 frames, not "
    return [
        refused(["--blocks", "0"], "--blocks " + frames + "'0'"),
        refused(["--blocks", "64,,512"], "--blocks " + frames + "''"),
        refused(["--blocks", "64,9000"], "--blocks " + frames + "'9000'"),
        refused(["--blocks", "64,64"], r"--blocks names the block 64 twice"),
        refused(["--seconds", "-1"], r"--seconds wants a number greater than 0 and at most 3600 seconds, not '-1'"),
        refused(["--seconds=0"], r"--seconds wants a number greater than 0"),
        refused(["--seconds", "1e3"], r"--seconds wants .* not '1e3'"),
        refused(["--seconds", "1", "--seconds", "2"], r"--seconds is given twice"),
        refused(["--warmup", "61"], r"--warmup wants a number from 0 to 60 seconds, not '61'"),
        refused(["--fifo", "100"], r"--fifo wants a whole number from 1 to 99, not '100'"),
        refused(["--fifo", "0"], r"--fifo wants a whole number from 1 to 99, not '0'"),
        refused(["--runs", "0"], r"--runs wants a whole number from 1 to 100, not '0'"),
        refused(["--runs", "+5"], r"--runs wants a whole number from 1 to 100, not '\+5'"),
        refused(["--resolution", "0"], "--resolution " + frames + "'0'"),
        refused(["--start", "9000"], "--start " + frames + "'9000'"),
        refused(["--start", "0x100"], "--start " + frames + "'0x100'"),
        refused(["--lead", "32"], r"--lead 32 is below the block 512: the plug-in takes a whole block at once"),
        refused(["--lead", "256", "--start", "512"], r"--lead measures one lead and --start steers the search"),
        refused(["--fifo"], r"--fifo wants a value\n\(lead_sweep\.py --help lists its options\)"),
        refused(["--no-stress=yes"], r"--no-stress takes no value, not 'yes'"),
        refused(["--bloks", "64"], r"unknown option --bloks; did you mean --blocks\?"),
        refused(["64"], r"unexpected argument '64'"),
        ("lead_sweep.py", "none", t.sweep("--bin", "/tmp/no-bin"), 1, r"\Alead_sweep\.py: no kestrune-host in /tmp/no-bin; build first", False),
        ("lead_sweep.py", "none", t.sweep("--help"), 0, r"^  --lead FRAMES\n +measure this lead alone", False),
        ("lead_sweep.py", "none", t.sweep("--version"), 0, rf"^lead_sweep\.py {re.escape(project_version(t.source))}\n$", False),
    ]


def standin_rows(t):
    """The companion's command line through the stand-ins' parser, status's
    reason for each prepared region, and the first command without JUCE."""
    offline = ["unshare", "-n", "env", "-u", "KESTRUNE_JUCE_DIR", "KESTRUNE_JUCE_ARCHIVE=/tmp/no-juce.tar.xz", "KESTRUNE_CACHE=/tmp/cache"]
    # The same with no KESTRUNE_CACHE and no XDG_CACHE_HOME, for a row to give one of the defaults.
    unset = ["unshare", "-n", "env", "-u", "KESTRUNE_JUCE_DIR", "-u", "KESTRUNE_CACHE", "-u", "XDG_CACHE_HOME",
             "KESTRUNE_JUCE_ARCHIVE=/tmp/no-juce.tar.xz"]
    configure = ["cmake", "-S", t.source, "--preset", "default", "-B", "/tmp/configured", "-DKESTRUNE_BUILD_TESTS=OFF",
                 "-DKESTRUNE_BUILD_BENCH=OFF"]
    return [
        ("companion", "none", t.companion(), 2, r"kestrune-companion: no command; the commands are play, status", False),
        ("companion", "none", t.companion("stats"), 2, r"kestrune-companion: unknown command stats; did you mean status\?", False),
        ("companion", "none", t.companion("status", "--bogus"), 2, r"unknown option --bogus; status takes --watch, --json, --help, --version", False),
        ("companion", "none", t.companion("status", "--jsn"), 2, r"unknown option --jsn; did you mean --json\?", False),
        ("companion", "none", t.companion("play", "--patern"), 2, r"unknown option --patern; did you mean --pattern\?", False),
        ("companion", "none", t.companion("play", "--pattern=yes"), 2, r"--pattern takes no value, not 'yes'", False),
        ("companion", "none", t.companion("play", "--pattern", "--lead=2.5"), 2, r"--lead wants a whole number from 1 to 8192 frames", False),
        ("companion", "none", t.companion("play", "--pattern", "--lead"), 2, r"--lead wants a value", False),
        ("companion", "none", t.companion("play", "--pattern", "stray"), 2, r"unexpected argument 'stray' \(play takes options only\)", False),
        ("companion", "none", t.companion("play", "--tone", "440", "--pattern"), 2, r"one source only", False),
        ("companion", "none", t.companion("play", "--pattern", "--seconds=0.3"), 0, r"wrote 0 frames", False),
        ("companion", "none", t.companion("--version"), 0, r"kestrune-companion 0\.1\.3\n", False),
        ("companion", "none", t.companion("status", "--version"), 0, r"kestrune-companion 0\.1\.3\n", False),
        ("companion", "none", t.companion("status", "--help"), 0, r"usage: kestrune-companion status \[--watch\] \[--json\]\n(.*\n)*  --watch .*; default one report", False),
        ("companion", "none", t.companion("play", "--help"), 0, r"--lead FRAMES (.|\n)*?default 2048", False),
        ("companion", "none", t.companion("status"), 1, r"no usable region at /tmp/kestrune-monitor-\d+\.shm: missing", False),
        ("companion", "fifo", t.companion("status"), 1, r"no usable region at .*: a FIFO", False),
        ("companion", "folder", t.companion("status"), 1, r"no usable region at .*: a folder", False),
        ("companion", "symlink", t.companion("status"), 1, r"no usable region at .*: a symbolic link", False),
        ("companion", "short", t.companion("status"), 1, r"no usable region at .*: shorter than the region \(4096 of 524544 bytes\)", False),
        ("companion", "foreign", t.companion("status"), 1, r"no usable region at .*: a file of user 65534", True),
        ("companion", "fifo", t.companion("status", "--json"), 1, r'\{"region": "/tmp/kestrune-monitor-\d+\.shm", "usable": false, "refusal": "fifo", "why": "a FIFO"\}', False),
        # A file of the region's length that no plug-in has laid out is no region to read.
        ("companion", "zeros", t.companion("status"), 1, r"^no usable region at .*: a file of zeros: no plug-in has claimed it \(magic 0\)$", False),
        ("companion", "zeros", t.companion("status", "--json"), 1, r'"usable": false, "refusal": "header", "why": "a file of zeros: no plug-in has claimed it \(magic 0\)"', False),
        ("companion", "othermagic", t.companion("status"), 1, r"^no usable region at .*: magic 0xDEADBEEF, not 0x4B524D31: not a region of this layout$", False),
        ("companion", "none", t.companion("status", "--json"), 1, r'"usable": false, "refusal": "missing", "why": "missing"', False),
        # On a terminal (script gives it one) play redraws a live line in place;
        # with nothing serving, it says so instead of figures nobody produced.
        ("companion", "none", ["script", "-qec", " ".join(t.companion("play", "--pattern", "--seconds", "0.5")), "/dev/null"], 0,
         r"waiting: no plug-in serves the region\r?\n(.*\n)*.*\x1b\[Kwaiting for a plug-in to serve the region", False),
        ("bootstrap", "none", offline + t.script("bootstrap.sh"), 1,
         FITS + r"no archive at\n    /tmp/no-juce\.tar\.xz\nbootstrap: no JUCE 8\.0\.8 unpacked and stamped in\n    /tmp/cache/juce-8\.0\.8\n"
         r"(.*\n)*.*cannot be fetched(.*\n)*.*in the cache folder,\n    /tmp/cache/\n.*set KESTRUNE_JUCE_ARCHIVE=.*\n.*or connect to the network", False),
        # A cache an earlier run checked needs neither the archive nor the network; one of another hash is not taken.
        ("bootstrap", "stampedcache", offline + t.script("bootstrap.sh"), 0, r"^/tmp/cache/juce-8\.0\.8$", False),
        ("bootstrap", "wrongstamp", offline + t.script("bootstrap.sh"), 1, FITS + r"no JUCE 8\.0\.8 unpacked and stamped in\n    /tmp/cache/juce-8\.0\.8$", False),
        # The cache folder is the archive's documented place; one of another content is named and left alone.
        ("bootstrap", "badarchive", ["unshare", "-n", "env", "-u", "KESTRUNE_JUCE_ARCHIVE", "KESTRUNE_CACHE=/tmp/cache"] + t.script("bootstrap.sh"), 1,
         r"\Abootstrap: this archive is not JUCE 8\.0\.8 \(its sha256 is not the release's\):\n    /tmp/cache/JUCE-8\.0\.8\.tar\.xz\n\Z", False),
        ("bootstrap", "xdgcache", unset + ["XDG_CACHE_HOME=/tmp/xdg"] + t.script("bootstrap.sh"), 0, r"^/tmp/xdg/kestrune-monitor/juce-8\.0\.8$", False),
        # A preset configured by hand takes the cache bootstrap would print, where bootstrap looks for it.
        ("cmake", "stampedcache", offline + configure, 1, r"JUCE 8\.0\.8 from the cache scripts/bootstrap\.sh stamped:\s+/tmp/cache/juce-8\.0\.8\n"
         r"(.*\n)*.*CMake took the cache /tmp/cache/juce-8\.0\.8", False),
        ("cmake", "xdgcache", unset + ["XDG_CACHE_HOME=/tmp/xdg"] + configure, 1, r"CMake took the cache /tmp/xdg/kestrune-monitor/juce-8\.0\.8", False),
        ("cmake", "homecache", unset + ["HOME=/tmp/home"] + configure, 1, r"CMake took the cache /tmp/home/\.cache/kestrune-monitor/juce-8\.0\.8", False),
        ("cmake", "wrongstamp", offline + configure, 1, r"none is\s+stamped in the cache scripts/bootstrap\.sh\s+fills,\n\n    /tmp/cache/juce-8\.0\.8\n"
         r"(.*\n)*    export KESTRUNE_JUCE_DIR=\$\(bash scripts/bootstrap\.sh \| tail -1\)\n", False),
        # The demo reads its options as the tools do, before bootstrap and the build (offline: a
        # mistake it let through would end there, not in a build).
        ("demo", "none", offline + t.script("demo.sh", "--secnds", "3"), 2, r"\Ademo: unknown option --secnds; the demo takes --seconds, ", False),
        ("demo", "none", offline + t.script("demo.sh", "--seconds=abc"), 2, r"\Ademo: --seconds wants a number greater than 0 and at most 86400 seconds,\s+not 'abc'", False),
        ("demo", "none", offline + t.script("demo.sh", "--bypass=yes"), 2, r"\Ademo: --bypass takes no value, not 'yes'", False),
        ("demo", "none", offline + t.script("demo.sh", "--layout"), 2, r"\Ademo: --layout wants a value", False),
        ("demo", "none", offline + t.script("demo.sh", "stereo"), 2, r"\Ademo: unexpected argument 'stereo'", False),
        ("demo", "none", offline + t.script("demo.sh", "--layout", "6.0"), 2, r"\Ademo: --layout wants one of the plug-in's layouts, mono, stereo, .*, not '6\.0'", False),
        ("demo", "none", offline + t.script("demo.sh", "--out", "/nonexistent/x.wav"), 1, r"\Ademo: cannot write /nonexistent/x\.wav: No such file or directory\n\Z", False),
        ("demo", "none", offline + t.script("demo.sh", "--chunks", "/nonexistent"), 1, r"\Ademo: --chunks: cannot read /nonexistent: No such file or directory\n\Z", False),
        ("demo", "none", offline + t.script("demo.sh", "--help"), 0, r"\Ausage: bash scripts/demo.sh (.*\n)*.*--opt=value", False),
        ("cmake", "none", offline + ["cmake", "-S", t.source, "-B", "/tmp/configured", "-G", "Ninja", "-DKESTRUNE_BUILD_TESTS=OFF",
                                     "-DKESTRUNE_BUILD_BENCH=OFF"], 1, r"JUCE 8.0.8 is neither here nor reachable(.*\n)*.*KESTRUNE_JUCE_ARCHIVE(.*\n)*.*or connect to the\s+network", False),
    ]


def check_row(tools, index):
    tool, kind, command, code, pattern, root = table(tools)[index]
    if root and os.environ.get("KESTRUNE_TOOLS_ROOT") != "1":
        print(f"  skipped (needs root to make another user's file): [{tool}, {kind}] {' '.join(command)}")
        return 0
    prepare(kind, tools.source)
    got, out, took = run(command)
    said = re.search(pattern, out, re.M) or re.search(pattern, unwrapped(out), re.M)
    wide = too_wide_but_paths(screen_lines(out))
    ok = got == code and said is not None and not wide
    print(f"  {'ok  ' if ok else 'FAIL'} [{tool}, {kind}] {' '.join(command)} -> {got} ({took:.1f} s)")
    if not ok:
        print(f"       wanted exit {code} and /{pattern}/, every line within {WIDTH} columns; got exit {got}:\n       "
              + out.replace("\n", "\n       ") + (f"\n       too wide: {wide}" if wide else ""))
    return 0 if ok else 1


def unwrapped(out):
    """A message cut to fit read on: its later lines go on two spaces in."""
    return re.sub(r"\n +(?=\S)", " ", out)


def too_wide_but_paths(lines):
    """The lines past WIDTH, but for a path longer than a line alone on its own
    (it must stay whole to be copied), a JSON object, which is for programs, and
    CMake's own line naming where a message came from."""
    return [(length, line) for length, line in too_wide(lines, WIDTH)
            if not re.fullmatch(r" *(/[^/]*)+[:,.]?", line) and not re.fullmatch(r"\{.*\}", line)
            and not re.fullmatch(r"CMake (Error|Warning) at /.*:\d+ \(message\):", line)]


# -- the destructive and hanging cases, as scenes ---------------------------------------

class Background:
    def __init__(self, command, **popen):
        self.process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, **popen)

    def output(self, timeout=120):
        try:
            out, _ = self.process.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.process.kill()
            out, _ = self.process.communicate()
            return None, out
        return self.process.returncode, out

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
        return self.output()


def expect(condition, message):
    print(f"    {'ok  ' if condition else 'FAIL'} {message}")
    return 0 if condition else 1


def scene_snapshot_keeps_the_users_region(tools):
    """A faked state never touches the region a companion writes, even when killed."""
    failures = 0
    player = Background(tools.companion("play", "--tone", "440", "--seconds", "120"))
    wait_for(lambda: os.path.exists(region()), 30, "the companion made its region")
    before = os.stat(region())
    for state in ("notconnected", "waiting", "connected", "inuse"):
        code, out, took = run(tools.host("snapshot", "--state", state, "--out", f"/tmp/panel-{state}.png"))
        failures += expect(code == 0 and f"({state})" in out, f"snapshot --state {state} -> {code} ({took:.1f} s)")
    interrupted = Background(tools.host("snapshot", "--state", "notconnected", "--out", "/tmp/panel-killed.png"))
    time.sleep(0.5)
    interrupted.process.send_signal(signal.SIGTERM)
    interrupted.output()
    after = os.lstat(region())
    failures += expect((after.st_dev, after.st_ino) == (before.st_dev, before.st_ino) and after.st_size == 524544,
                       "the region is the companion's file still, after four states and a killed snapshot")
    code, out, _ = run(tools.host("run", "--seconds", "2"))
    silent = re.search(r"silent frames:\s+(\d+) of (\d+) frames", out)
    failures += expect(code == 0 and silent and int(silent.group(1)) < int(silent.group(2)) // 4,
                       "a host started afterwards hears the companion: " + (silent.group(0) if silent else out))
    player.stop()
    return failures


def scene_two_players(tools):
    """A second player refuses, naming the first; the first plays on."""
    failures = 0
    first = Background(tools.companion("play", "--tone", "440", "--seconds", "120"))
    wait_for(lambda: os.path.exists(region() + ".play.lock") and os.path.getsize(region() + ".play.lock") > 0, 30,
             "the first player holds its lock")
    code, out, _ = run(tools.companion("play", "--tone", "1000", "--seconds", "1"))
    failures += expect(code == 1 and re.search(rf"another kestrune-companion play \(process {first.process.pid}\) is writing\s+into", out),
                       f"the second play -> {code}: {out.strip()}")
    failures += expect(first.process.poll() is None, "the first player still runs")
    code, out, _ = run(tools.host("run", "--seconds", "2", "--out", "/tmp/two.wav"))
    pitch = re.search(r"about ([\d.]+) Hz", out)
    failures += expect(pitch and abs(float(pitch.group(1)) - 440) < 15, "the track carries the first player's 440 Hz alone: "
                       + (pitch.group(0) if pitch else out))
    first.stop()
    code, out, _ = run(tools.companion("play", "--pattern", "--seconds", "0.5"))
    failures += expect(code == 0, f"once the first is gone, a new player plays -> {code}")
    return failures


def scene_stall_returns_to_the_lead(tools):
    """After a 10 s stall of either side the buffered amount comes back to the lead."""
    failures = 0
    lead = 2048
    host = serving_host(tools)
    player = Background(tools.companion("play", "--tone", "440", "--lead", str(lead)))

    def settled():
        # Five readings in a row within the lead: the writer tops up to it, the reader drains it.
        for _ in range(5):
            buffered, served = status_buffered(tools)
            if buffered is None or not served or not 0 < buffered <= lead:
                return None
            time.sleep(0.05)
        return buffered

    failures += expect(wait_for(settled, 60, "playing at its lead") is not None, "the companion keeps its lead")
    for name, side in (("companion", player), ("host", host)):
        side.process.send_signal(signal.SIGSTOP)
        time.sleep(10)
        buffered, _ = status_buffered(tools)
        print(f"    {name} stopped 10 s: {buffered} frames buffered")
        side.process.send_signal(signal.SIGCONT)
        back = wait_for(settled, 60, f"back to the lead after the {name}'s stall")
        failures += expect(back is not None, f"after the {name}'s stall the buffered amount returns to at most {lead} frames"
                           f" (now {status_buffered(tools)[0]}; a full ring is 8192)")
    code, out, _ = run(tools.companion("status"))
    failures += expect(re.search(r"^buffered\s+\d+ frames, [\d.]+ ms", out, re.M) is not None,
                       "status shows the buffered amount in frames and milliseconds")
    player.stop()
    host.stop()
    return failures


def write_tone(path, rate, hertz, seconds):
    with wave.open(path, "wb") as f:
        f.setnchannels(1)
        f.setsampwidth(2)
        f.setframerate(rate)
        f.writeframes(b"".join(struct.pack("<h", int(8000 * math.sin(2 * math.pi * hertz * i / rate)))
                               for i in range(int(rate * seconds))))


def scene_wav_at_the_hosts_rate(tools):
    """A file of another rate plays at its own pitch in a 48 kHz host."""
    failures = 0
    for rate in (44100, 8000):
        write_tone(f"/tmp/tone-{rate}.wav", rate, 440, 1.5)
        player = Background(tools.companion("play", "--wav", f"/tmp/tone-{rate}.wav", "--seconds", "60"))
        code, out, _ = run(tools.host("run", "--seconds", "3", "--out", f"/tmp/heard-{rate}.wav"))
        player.stop()
        pitch = re.search(r"about ([\d.]+) Hz", out)
        failures += expect(code == 0 and pitch and abs(float(pitch.group(1)) - 440) < 15,
                           f"a {rate} Hz file of 440 Hz is heard at " + (pitch.group(0) if pitch else out))
    return failures


def wav_header(path):
    """What a WAV or RF64 file's header says of its data: (channels, bits,
    data offset, data bytes), read as a reader sees it."""
    with open(path, "rb") as f:
        head = f.read(1 << 16)
    riff, at, ds64, fmt = head[:4], 12, None, None
    while at + 8 <= len(head):
        chunk, size = head[at:at + 4], struct.unpack("<I", head[at + 4:at + 8])[0]
        if chunk == b"ds64":
            ds64 = struct.unpack("<QQQ", head[at + 8:at + 32])
        elif chunk == b"fmt ":
            fmt = struct.unpack("<HHIIHH", head[at + 8:at + 24])
        elif chunk == b"data":
            data = ds64[1] if size == 0xFFFFFFFF and ds64 else size
            return riff.decode(errors="replace"), fmt[1], fmt[5], at + 8, data
        at += 8 + size + (size & 1)
    return riff.decode(errors="replace"), None, None, None, None


def figure(pattern, text):
    found = re.search(pattern, text, re.M)
    return int(found.group(1)) if found else None


def scene_underruns_are_the_plugins_count(tools):
    """The summary's underruns are the region's count, not the track's silent frames."""
    failures = 0
    player = Background(tools.companion("play", "--tone", "440", "--seconds", "120"))
    wait_for(lambda: os.path.exists(region()), 30, "the companion made its region")
    code, out, _ = run(tools.host("run", "--seconds", "2", "--out", "/tmp/tone.wav"))
    _, status, _ = run(tools.companion("status"))
    player.stop()
    counted = figure(r"underruns:\s+(\d+) frames \(the plug-in's count", out)
    region_count = figure(r"^underruns\s+(\d+) frames", status)
    silent = figure(r"silent frames:\s+(\d+) of 96000 frames", out)
    print(f"    the run counts {counted} underruns and {silent} silent frames; the region {region_count} since the run's claim")
    failures += expect(code == 0 and counted is not None and counted == region_count,
                       "the underruns are the plug-in's count, as the region holds it")
    failures += expect(silent is not None and counted is not None and silent >= counted,
                       "every frame the plug-in missed is a silent frame of the track, on a line of its own")
    return failures


def exchange(a, b):
    """Swaps the files at two paths in one step (renameat2's RENAME_EXCHANGE),
    so that the path never names no file, which a plug-in would fill."""
    libc = ctypes.CDLL(None, use_errno=True)
    at_fdcwd, rename_exchange = -100, 2
    if libc.renameat2(at_fdcwd, a.encode(), at_fdcwd, b.encode(), rename_exchange) != 0:
        raise OSError(ctypes.get_errno(), f"exchanging {a} and {b}")


def flock_holders(path):
    """The processes holding a whole-file lock on the file at `path`, as the kernel's table says."""
    info = os.stat(path)
    identity = f"{os.major(info.st_dev):02x}:{os.minor(info.st_dev):02x}:{info.st_ino}"
    with open("/proc/locks") as table:
        return [int(words[4]) for words in (line.split() for line in table)
                if len(words) > 5 and words[1] == "FLOCK" and words[5] == identity]


def underrun_count(path):
    """The header's underrunCount in the regular file at `path`."""
    with open(path, "rb") as f:
        f.seek(28)
        word = f.read(4)
    return struct.unpack("<I", word)[0] if len(word) == 4 else None


def scene_underruns_across_path_flips(tools):
    """The path exchanged with another file and back, three times: the run's underruns are the plug-in's count."""
    failures = 0
    # A FIFO the plug-in refuses, so it serves its file throughout and that
    # file's count is the whole truth; an empty file it claims in turn, each
    # claim starting that file's count at 0 again. A file the plug-in has
    # left keeps its count until its next claim: read then, the counts of
    # the files it left and of the one it ends on are all it counted.
    for kind, make in (("a FIFO", lambda path: os.mkfifo(path, 0o600)), ("an empty file", lambda path: open(path, "w").close())):
        host = serving_host(tools)
        make("/tmp/other")
        left = []
        for flip in range(6):
            exchange(region(), "/tmp/other")
            if kind == "an empty file":
                moved = wait_for(lambda: flock_holders(region()) == [host.process.pid] and not flock_holders("/tmp/other"),
                                 30, f"flip {flip + 1}: the plug-in serves the path's file, the other left")
                left.append(underrun_count("/tmp/other") if moved else None)
            time.sleep(0.3)
        host.process.send_signal(signal.SIGINT)
        code, out = host.output()
        _, status, _ = run(tools.companion("status"))
        counted = figure(r"underruns:\s+(\d+) frames? \(the plug-in's count", out or "")
        played = figure(r"frames played:\s+(\d+)", out or "")
        region_count = figure(r"^underruns\s+(\d+) frames?", status)
        truth = None if None in left or region_count is None else sum(left) + region_count
        print(f"    {kind}: the run counts {counted} underruns of {played} frames played;"
              f" the plug-in {truth} ({' + '.join(str(n) for n in left + [region_count])})")
        if kind == "a FIFO":
            seen = len(re.findall(r"^the plug-in refuses the file at .* \(a FIFO\)$", out or "", re.M))
            failures += expect(code == 130 and seen == 3, f"the run saw the path name the FIFO each time ({seen})")
        failures += expect(code == 130 and truth is not None and counted == truth and played is not None and counted <= played,
                           "the run's underruns are what the plug-in counted in every file it served, at most the frames played")
        os.unlink("/tmp/other")
        os.unlink(region())
    return failures


def scene_run_refuses_paths_before_the_module(tools):
    """A path run cannot use is refused before the module loads: no region is made or claimed for it."""
    failures = 0
    for args, said in ((["--out", "/nonexistent/x.wav"], r"cannot write /nonexistent/x\.wav: No such file or directory"),
                       (["--save-chunks", "/nonexistent/x.kmch"], r"--save-chunks: cannot write /nonexistent/x\.kmch"),
                       (["--chunks", "/nonexistent"], r"--chunks: cannot read /nonexistent: No such file"),
                       (["--chunks", "/etc/passwd"], r"--chunks: /etc/passwd is no chunk file")):
        code, out, _ = run(tools.host("run", "--seconds", "1", *args))
        failures += expect(code == 1 and re.search(said, out) is not None and not os.path.exists(region()),
                           f"run {' '.join(args)} -> {code}, no region made: {out.strip()}")
    return failures


def scene_standing_by_says_so(tools):
    """A process whose instances only stood by says so, not that it underran."""
    failures = 0
    server = serving_host(tools, "the first host serves the region")
    code, out, _ = run(tools.host("run", "--seconds", "2"))
    server.stop()
    failures += expect(code == 0 and re.search(r"^  underruns:\s+stood by: another process served$", out, re.M) is not None,
                       "the second host: " + (re.search(r"underruns:.*", out) or re.search(".*", out)).group(0))
    failures += expect(re.search(r"silent frames:\s+96000 of 96000 frames", out) is not None,
                       "its silence is counted as silent frames: " + (re.search(r"silent frames:.*", out) or re.search(".*", out)).group(0))
    return failures


def scene_run_stopped_by_a_signal(tools):
    """SIGINT, SIGTERM or SIGHUP: the summary of what ran, the region left unserved, a WAV whose header is true."""
    failures = 0
    player = Background(tools.companion("play", "--tone", "440", "--seconds", "600"))
    for name, signals, code in (("SIGINT", [signal.SIGINT], 130), ("SIGTERM", [signal.SIGTERM], 143),
                                ("SIGHUP", [signal.SIGHUP], 129), ("SIGINT twice", [signal.SIGINT, signal.SIGINT], 130)):
        wav = f"/tmp/stopped-{name.replace(' ', '-')}.wav"
        host = Background(tools.host("run", "--seconds", "120", "--out", wav))
        wait_for(lambda: status_buffered(tools)[1] or None, 60, f"the host serves ({name})")
        time.sleep(0.5)
        for sent in signals:
            host.process.send_signal(sent)
        got, out = host.output()
        played = figure(r"frames played:\s+(\d+)", out)
        _, status, _ = run(tools.companion("status"))
        kind, channels, bits, offset, data = wav_header(wav)
        size = os.path.getsize(wav)
        print(f"    {name}: exit {got}, {played} frames played; {wav}: {kind}, header {data} bytes of data, file {size} bytes")
        failures += expect(got == code, f"{name} exits {code}")
        failures += expect(data is not None and data == size - offset and data % (channels * bits // 8) == 0,
                           f"{name}: the header counts every byte of data the file holds")
        if len(signals) == 1:
            failures += expect(re.search(rf"stopped:\s+by {name} after", out) is not None and played is not None
                               and data == played * channels * bits // 8, f"{name}: the summary says what ran, and the file holds it")
            failures += expect(re.search(r"^served by a plug-in\s+no \(hostLive clear", status, re.M) is not None,
                               f"{name}: the serving instance was destroyed in order (hostLive clear): "
                               + (re.search(r"^served by.*", status, re.M) or re.search(".*", status)).group(0))
    player.stop()
    return failures


def is_whole_png(path):
    with open(path, "rb") as f:
        data = f.read()
    return data.startswith(b"\x89PNG\r\n\x1a\n") and data.endswith(b"IEND\xaeB`\x82")


def scene_snapshot_whole_or_none(tools):
    """A snapshot stopped at any moment, or failing in its private /tmp, leaves a whole PNG or none, and nothing else."""
    failures = 0
    before = set(os.listdir("/tmp"))
    for delay in (0.05, 0.2, 0.5, 1.0, 2.0):
        png = f"/tmp/stopped-{delay}.png"
        shot = Background(tools.host("snapshot", "--state", "waiting", "--out", png))
        time.sleep(delay)
        shot.process.send_signal(signal.SIGINT)
        got, _ = shot.output()
        there = os.path.exists(png)
        print(f"    SIGINT after {delay} s: exit {got}, {'a PNG' if there else 'no file'}")
        failures += expect(is_whole_png(png) if there else got != 0,
                           f"after {delay} s: " + ("a whole PNG" if there else "no PNG, and the snapshot says it did not finish"))
    with open("/tmp/not-a-module.so", "w") as f:
        f.write("no module\n")
    code, out, _ = run(tools.host("snapshot", "--state", "waiting", "--out", "/tmp/failed.png", "--module", "/tmp/not-a-module.so"))
    failures += expect(code == 1 and not os.path.exists("/tmp/failed.png"), f"a snapshot failing inside its /tmp -> {code}, no PNG: {out.strip()}")
    left = set(os.listdir("/tmp")) - before - {"not-a-module.so"} - {f"stopped-{d}.png" for d in (0.05, 0.2, 0.5, 1.0, 2.0)}
    failures += expect(not left, f"nothing else is left in the outer /tmp: {sorted(left)}")
    return failures


def children_named(pid, names):
    """This process's children among `names`, by name: {name: pid}."""
    found = {}
    for entry in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{entry}/stat") as f:
                name, rest = f.read().rsplit(")", 1)
        except OSError:
            continue
        name = name.split("(", 1)[1]
        if int(rest.split()[1]) == pid and name in names:
            found[name] = int(entry)
    return found


def ended(pid):
    """Gone, or a zombie nobody needs: what a child of an ended process becomes."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "Z"
    except OSError:
        return True


def snapshot_with_its_display(tools, png, ignore_sigint):
    """A snapshot on an Xvfb of its own (DISPLAY unset), in a process group of
    its own as a script's job is, once its server and window manager run."""
    env = {k: v for k, v in os.environ.items() if k != "DISPLAY"}
    ignore = (lambda: signal.signal(signal.SIGINT, signal.SIG_IGN)) if ignore_sigint else None
    shot = subprocess.Popen(tools.host("snapshot", "--state", "waiting", "--out", png), env=env, text=True,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, start_new_session=True, preexec_fn=ignore)
    display = {}
    started = time.monotonic()
    while shot.poll() is None and len(display) < 2 and time.monotonic() - started < 60:
        display = children_named(shot.pid, ("Xvfb", "openbox"))
        time.sleep(0.005)
    return shot, display


def finished(shot, limit=30):
    """Exit status and stderr, None for a snapshot still running after `limit` s (then killed)."""
    try:
        _, err = shot.communicate(timeout=limit)
        return shot.returncode, err
    except subprocess.TimeoutExpired:
        send(os.killpg, shot.pid, signal.SIGKILL)
        return None, shot.communicate()[1]


def send(kill, target, sent):
    """A signal to a process or group that may have ended already."""
    try:
        kill(target, sent)
    except ProcessLookupError:
        pass


def fits_with_paths(err, paths):
    """Every line of `err` in 80 columns, but for a line that is one of `paths` alone."""
    return all(len(line) <= WIDTH or line.strip().rstrip(":") in paths for line in err.splitlines())


def scene_snapshot_display_goes_away(tools):
    """The snapshot's X server killed at any moment, with SIGINT ignored (a script's job) and sent to the group or
    not: an error naming the display and exit 1, every time; no hang, no abort, nothing of the display left."""
    failures = 0
    for ignore_sigint in (False, True):
        for delay in (0.0, 0.1, 0.2, 0.4):
            what = f"Xvfb killed {delay} s after openbox started" + (", SIGINT ignored and sent to the group" if ignore_sigint else "")
            png = "/tmp/display-gone.png"
            shot, display = snapshot_with_its_display(tools, png, ignore_sigint)
            time.sleep(delay)
            if ignore_sigint:
                send(os.killpg, shot.pid, signal.SIGINT)
            if "Xvfb" in display:
                send(os.kill, display["Xvfb"], signal.SIGKILL)
            code, err = finished(shot)
            said = " ".join(err.split())
            left = wait_for(lambda: all(map(ended, display.values())), 30, "Xvfb and openbox gone") if display else None
            print(f"    {what}: exit {code}: {said}")
            gone = code == 1 and re.fullmatch(r"kestrune-host snapshot: the X display :\d+ went away \(.*\)", said) and fits_with_paths(err, ())
            # Later than the picture (a fast machine) it may have ended first; with no window manager yet, never.
            done_first = delay > 0 and code == 0 and is_whole_png(png)
            failures += expect(len(display) == 2 and (gone or done_first) and left,
                               f"{what}: " + ("ended first, its PNG whole" if done_first else "exit 1, the display named")
                               + ", within 30 s, Xvfb and openbox gone")
            if code == 1 and os.path.exists(png):
                failures += expect(is_whole_png(png), f"{what}: the PNG it left is whole")
            if os.path.exists(png):
                os.unlink(png)
    # The stop a script sends its jobs: the display is the snapshot's own, ended by it, not by the stop.
    for ignore_sigint, want in ((True, 0), (False, 130)):
        png = f"/tmp/group-sigint-{want}.png"
        shot, display = snapshot_with_its_display(tools, png, ignore_sigint)
        send(os.killpg, shot.pid, signal.SIGINT)
        code, err = finished(shot)
        said = " ".join(err.split())
        print(f"    SIGINT to the group, {'ignored' if ignore_sigint else 'not ignored'}: exit {code}: {said}")
        if want == 0:
            failures += expect(code == 0 and is_whole_png(png), "SIGINT ignored and sent to the group: the snapshot goes on to its PNG")
        else:
            failures += expect(code == 130 and re.fullmatch(r"kestrune-host snapshot: stopped by SIGINT; "
                                                            + ("the picture was written" if os.path.exists(png) else "no picture written"), said),
                               "SIGINT to the group: exit 130, saying what it stopped")
        failures += expect(len(display) == 2 and wait_for(lambda: all(map(ended, display.values())), 30, "Xvfb and openbox gone"),
                           "its display ended with it")
    return failures


def scene_snapshot_errors_fit_80_columns(tools):
    """The snapshot's errors fit 80 columns; a long path stands whole on a line of its own."""
    failures = 0
    folder = "/tmp/a folder that is not there, with a name as long as a user may give it"
    # A bundle whose binary is missing: the message names both, and both hold spaces.
    bundle = "/tmp/a build that holds no module/Kestrune Monitor.aaxplugin"
    os.makedirs(f"{bundle}/Contents", exist_ok=True)
    cases = [
        (tools.host("snapshot", "--out", f"{folder}/panel.png"), [f"{folder}/panel.png"]),
        (tools.host("snapshot", "--state", "waiting", "--out", "/tmp/p.png", "--module", bundle),
         [bundle, f"{bundle}/Contents/x86_64-linux/Kestrune Monitor.so"]),
        (tools.host("snapshot", "--out", "/tmp/p.png", "--module", bundle),
         [bundle, f"{bundle}/Contents/x86_64-linux/Kestrune Monitor.so"]),
    ]
    for command, paths in cases:
        code, out, _ = run(command)
        lines = out.splitlines()
        whole = all(any(path in line for line in lines) for path in paths)
        failures += expect(code == 1 and whole and fits_with_paths(out, paths) and len(lines) > 1,
                           f"{' '.join(command[1:3])} ...: exit {code}, in 80 columns, each path whole on one line:\n      "
                           + out.rstrip().replace("\n", "\n      "))
    env = dict(os.environ, DISPLAY=":65535")
    code, out, _ = run(tools.host("snapshot", "--out", "/tmp/p.png"), env=env)
    failures += expect(code == 1 and "DISPLAY=:65535 does not answer" in " ".join(out.split()) and fits_with_paths(out, ()),
                       "a display that does not answer, in 80 columns: " + " ".join(out.split()))
    return failures


def scene_panel_shows_the_tracks_layout_and_rate(tools):
    """The panel snapshot renders is the track's: another layout or rate is another picture."""
    pictures = {}
    for name, extra in (("stereo at 48 kHz", []), ("7.1.4", ["--layout", "7.1.4"]), ("96 kHz", ["--rate", "96000"]),
                        ("stereo at 48 kHz again", ["--layout", "stereo", "--rate", "48000"])):
        png = f"/tmp/panel-{len(pictures)}.png"
        code, out, _ = run(tools.host("snapshot", "--state", "connected", *extra, "--out", png))
        pictures[name] = open(png, "rb").read() if code == 0 and os.path.exists(png) else None
        print(f"    {name}: exit {code}")
    drawn = list(pictures.values())
    # The same track twice is the same picture, so a difference is the options'.
    return expect(None not in drawn and len(set(drawn)) == 3 and drawn[0] == drawn[3],
                  "three panels, each its own picture; the first again is the same")


def scene_a_build_under_tmp(tools):
    """A build under /tmp, which the snapshot's private /tmp hides: its module is kept reachable."""
    failures = 0
    # The build's module folder, mounted under this case's /tmp: a build there, as the snapshot sees it.
    copy = "/tmp/a build under tmp"
    folder = os.open(os.path.dirname(tools.module), os.O_PATH | os.O_DIRECTORY)
    bind(folder, copy)
    os.close(folder)
    module = os.path.join(copy, os.path.basename(tools.module))
    host = "./kestrune-host"
    for state in ("waiting", "notconnected"):
        code, out, took = run([host, "snapshot", "--state", state, "--module", module, "--out", f"/tmp/copied-{state}.png"])
        failures += expect(code == 0 and f"({state})" in out and is_whole_png(f"/tmp/copied-{state}.png"),
                           f"snapshot --state {state} with the module at {module} -> {code} ({took:.1f} s): {out.strip()}")
    code, out, _ = run([host, "run", "--seconds", "0.5", "--module", module])
    failures += expect(code == 0 and re.search(rf"module:\s+{re.escape(module)}", out) is not None, f"run with that module -> {code}")
    return failures


def scene_layouts_are_the_scans(tools):
    """run --help offers exactly the layouts the module registers, as scan prints them."""
    code, out, _ = run(tools.host("run", "--help"))
    offered = re.search(r"^Layouts, the (\d+) the plug-in registers:\n  (.*)$", out, re.M)
    help_claimed = os.path.exists(region())
    code, scanned, _ = run(tools.host("scan"))
    outputs = []
    if code == 0:
        for effect in json.loads(scanned)["effects"]:
            for component in effect["components"]:
                if component["output"]["layout"] not in outputs:
                    outputs.append(component["output"]["layout"])
    listed = offered.group(2).split("|") if offered else []
    print(f"    run --help: {listed}\n    scan:       {outputs}")
    failures = expect(offered is not None and sorted(listed) == sorted(outputs) and int(offered.group(1)) == len(listed) == 11,
                      "the eleven layouts of run --help are the scan's")
    failures += expect("6.0" not in listed and "7.0.2" not in listed, "no layout the plug-in refuses is offered")
    failures += expect(not help_claimed, "run --help claims no region")
    return failures


def read_float_wav(path):
    """(channels, frames as tuples) of a 32-bit float WAV or RF64, by its chunks."""
    with open(path, "rb") as f:
        data = f.read()
    if data[:4] not in (b"RIFF", b"RF64") or data[8:12] != b"WAVE":
        raise ValueError(f"{path} is no WAV")
    at, channels, samples = 12, 0, b""
    while at + 8 <= len(data):
        kind, size = data[at:at + 4], struct.unpack("<I", data[at + 4:at + 8])[0]
        body = data[at + 8:] if size == 0xFFFFFFFF else data[at + 8:at + 8 + size]
        if kind == b"fmt ":
            fmt, channels = struct.unpack("<HH", body[:4])
            bits = struct.unpack("<H", body[14:16])[0]
            if bits != 32 or fmt not in (3, 0xFFFE):
                raise ValueError(f"{path}: not 32-bit float (format {fmt}, {bits} bits)")
        elif kind == b"data":
            samples = body
            break
        at += 8 + size + (size & 1)
    values = struct.unpack(f"<{len(samples) // 4}f", samples[:len(samples) // 4 * 4])
    return channels, [values[i:i + channels] for i in range(0, len(values) - channels + 1, channels)]


def longest_silence_after_sound(frames, skip):
    """The longest run of frames with every channel exactly 0 from `skip` frames
    after the first sound on, and where sound began."""
    first = next((i for i, f in enumerate(frames) if any(v != 0.0 for v in f)), None)
    if first is None:
        return None, None
    longest = run = 0
    for f in frames[first + skip:]:
        run = run + 1 if all(v == 0.0 for v in f) else 0
        longest = max(longest, run)
    return longest, first


def scene_the_lead_covers_the_block(tools):
    """With the default lead, blocks of 4096 (fixed or varying) play without silence past the claim."""
    failures = 0
    player = Background(tools.companion("play", "--tone", "440", "--seconds", "120"))
    wait_for(lambda: os.path.exists(region()), 30, "the companion made its region")
    for extra in ([], ["--vary"]):
        name = " ".join(["--block", "4096", *extra])
        code, out, _ = run(tools.host("run", "--seconds", "3", "--block", "4096", *extra, "--out", "/tmp/block.wav"))
        failures += expect(code == 0, f"run {name} -> {code}")
        if code != 0:
            print("       " + out.replace("\n", "\n       "))
            continue
        channels, frames = read_float_wav("/tmp/block.wav")
        # The block that meets the claim may find the ring holding less than
        # itself (the writer learns the block from that very callback): the
        # claim's silence. Past it, none.
        whole, first = longest_silence_after_sound(frames, 0)
        longest, _ = longest_silence_after_sound(frames, 4096)
        print(f"    {name}: {len(frames)} frames of {channels} channels, sound from frame {first}, longest silence after it {whole},"
              f" after its first block {longest}")
        # A tone's samples are exactly 0 at most at a lone crossing; a block
        # the ring could not cover is a run of hundreds.
        failures += expect(longest is not None and longest <= 2, f"{name}: no silence past the claim's block")
    code, out = player.stop()
    print("    " + out.strip().replace("\n", "\n    "))
    out = unwrapped(out)
    failures += expect(re.search(r"lead raised to 4576 frames for the plug-in's blocks of 4096 \(--lead 2048\)", out) is not None,
                       "play says it raised its lead for the block")
    failures += expect(re.search(r"claim \d+: a plug-in claimed the region", out) is not None and "format: 48000 Hz, 2 channels" in out,
                       "play says each claim and the format")
    return failures


def scene_status_names_the_server(tools):
    """status, --json and --watch on a served region: the fields by name, the serving process."""
    failures = 0
    host = serving_host(tools)
    code, out, _ = run(tools.companion("status"))
    failures += expect(code == 0 and re.search(rf"^lock held by\s+process {host.process.pid} \(kestrune-host\)$", out, re.M) is not None,
                       f"status names the serving process {host.process.pid}: "
                       + (re.search(r"^lock held by.*$", out, re.M) or re.search(".*", out)).group(0))
    code, out, _ = run(tools.companion("status", "--json"))
    try:
        fields = json.loads(out)
    except ValueError:
        fields = {}
    header = ["magic", "version", "channels", "capacityFrames", "hostSampleRate", "hostBlockSize", "flags", "underrunCount",
              "writePos", "readPos", "hostHeartbeatNs", "appHeartbeatNs"]
    derived = ["served", "live", "hostHeartbeatAgeSeconds", "appHeartbeatAgeSeconds", "bufferedFrames", "bufferedMs", "holderPid", "holderName"]
    missing = [k for k in header + derived if k not in fields]
    failures += expect(code == 0 and not missing, f"status --json carries the header's fields and the derived ones (missing: {missing})")
    failures += expect(fields.get("served") is True and fields.get("hostLive") is True and fields.get("hostSampleRate") == 48000
                       and fields.get("holderPid") == host.process.pid and fields.get("holderName") == "kestrune-host"
                       and fields.get("magic") != 0 and fields.get("bufferedFrames") == fields.get("writePos", 0) - fields.get("readPos", 0),
                       "status --json: served at 48000 Hz by the host's process, buffered = writePos - readPos: " + out.strip()[:400])
    with open("/tmp/watch.out", "w") as sink:
        watch = subprocess.Popen(tools.companion("status", "--watch", "--json"), stdout=sink, stderr=subprocess.STDOUT)
        reports = lambda: (open("/tmp/watch.out").read().count('"region"') >= 3) or None
        wait_for(reports, 60, "status --watch printed three reports")
        watch.send_signal(signal.SIGINT)
        try:
            code = watch.wait(timeout=30)
        except subprocess.TimeoutExpired:
            watch.kill()
            code = None
    lines = open("/tmp/watch.out").read().splitlines()
    whole = all(line.startswith("{") and line.endswith("}") for line in lines)
    failures += expect(code == 0 and len(lines) >= 3 and whole,
                       f"status --watch --json repeats until SIGINT and exits 0 between reports -> {code}, {len(lines)} whole lines: {whole}")
    host.stop()
    return failures


def sourced_demo(tools, script):
    """Runs `script` in a bash that has sourced demo.sh (its functions, not its main)."""
    demo = os.path.join(tools.source, "scripts", "demo.sh")
    return run(["bash", "-c", f'source "$1"; {script}', "bash", demo])


def scene_demo_reads_what_the_run_says(tools):
    """The demo takes run's options in both forms, knows exactly run's options,
    and explains the run's silence from its figures alone."""
    failures = 0
    code, out, _ = sourced_demo(tools, 'read_options --seconds=10 --out=/tmp/x.wav --layout=5.1 --bypass --block 64;'
                                       ' echo "$seconds|$wav|${run_args[*]}"')
    failures += expect(code == 0 and out.strip() == "10|/tmp/x.wav|--layout 5.1 --bypass --block 64",
                       f"--opt=value and --opt value are read alike: {out.strip()}")
    # The names the demo checks before building are run's own.
    _, listed, _ = sourced_demo(tools, 'echo "${RUN_VALUED[*]}"; echo "${RUN_FLAGS[*]}"')
    _, help_text, _ = run(tools.host("run", "--help"))
    options = re.findall(r"^  (--[\w-]+)( [A-Z][\w.]*)?\s", help_text, re.M)
    valued = sorted(name for name, value in options if value)
    flags = sorted(name for name, value in options if not value and name not in ("--help", "--version"))
    demo_valued, demo_flags = (sorted(line.split()) for line in (listed.splitlines() + ["", ""])[:2])
    failures += expect(valued and (demo_valued, demo_flags) == (valued, flags),
                       f"the demo's options are run --help's: {demo_valued} {demo_flags} against {valued} {flags}")
    failures += demo_refuses_as_run_does(tools, help_text)
    # (underruns, silent frames) -> what must and must not be said.
    for underruns, silent, said, unsaid in (
            (0, 1, [r"underruns: none", r"silent frames: 1 frame of out/demo.wav is exactly 0:\n  the tone's own"],
             [r"claim empties", r"the underruns"]),
            (0, 0, [r"silent frames: none of out/demo.wav"], [r"claim empties", r"tone's own"]),
            (512, 513, [r"underruns: 512 frames the plug-in had nothing for", r"claim empties",
                        r"513 frames of out/demo.wav are exactly 0:\n  the underruns, and 1 of the tone's own"], []),
            (1, 1, [r"underruns: 1 frame the plug-in", r"1 frame of out/demo.wav is exactly 0:\n  the underruns\.$"], [r"tone's own"]),
            (3, 0, [r"silent frames: none of"], [r"the underruns"])):
        with open("/tmp/run.log", "w") as f:
            f.write(f"  underruns:      {underruns} frames (the plug-in's count while this process served)\n"
                    f"  silent frames:  {silent} of 240000 frames of the track exactly 0\n")
        code, out, _ = sourced_demo(tools, "explain_run /tmp/run.log")
        wrong = [p for p in said if not re.search(p, out, re.M)] + [p for p in unsaid if re.search(p, out, re.M)]
        wide = [line for line in out.splitlines() if len(line) > 80]
        failures += expect(code == 0 and not wrong and not wide,
                           f"{underruns} underruns, {silent} silent frames: " + out.strip().replace("\n", " / ")
                           + (f" (wrong: {wrong})" if wrong else "") + (f" (past 80 columns: {wide})" if wide else ""))
    return failures


def demo_refuses_as_run_does(tools, help_text):
    """The demo's own copy of run's bounds and layouts, held to run's: each
    value either both take, or both refuse in the same words."""
    failures = 0
    _, layouts, _ = sourced_demo(tools, 'echo "${RUN_LAYOUTS[*]}"')
    offered = re.search(r"^Layouts, the \d+ the plug-in registers:\n  (.*)$", help_text, re.M)
    failures += expect(offered is not None and layouts.split() == offered.group(1).split("|"),
                       f"the demo's layouts are run --help's: {layouts.split()}")
    offline = ["unshare", "-n", "env", "KESTRUNE_JUCE_ARCHIVE=/tmp/no-juce.tar.xz", "KESTRUNE_CACHE=/tmp/cache"]
    _, numbers, _ = sourced_demo(tools, 'printf "%s\\n" "${RUN_NUMBERS[@]}"')
    cases = [["--seconds", "1", "--seconds", "2"], ["--vary", "--vary"]]
    for name in (line.split()[0] for line in numbers.splitlines()):
        # The bounds as run states them, read from its refusal of a word.
        _, said, _ = run(tools.host("run", name, "abc"))
        bounds = re.search(r"wants a (whole )?number (from|greater than) ([\d.]+) (to|and at most) ([\d.]+)", said)
        if bounds is None:
            failures += expect(False, f"run states the bounds of {name}: {said.strip()}")
            continue
        lowest, highest = float(bounds.group(3)), float(bounds.group(5))
        edge = lowest if bounds.group(2) == "from" else lowest + 0.5
        for value in (edge, highest):
            code, out, _ = run(offline + tools.script("demo.sh", name, f"{value:.10g}"))
            failures += expect(code != 2, f"demo {name} {value:.10g}, which run takes, is not refused: {out.strip()[:100]}")
        wrong = [lowest - 1 if bounds.group(2) == "from" else lowest, highest + 1, "0x10", "+5", " 5", "5 ", "abc", "1e999", ""]
        if bounds.group(1):
            wrong.append(highest - 0.5)
        cases += [[name, v if isinstance(v, str) else f"{v:.10g}"] for v in wrong]
    for case in cases:
        code, out, _ = run(offline + tools.script("demo.sh", *case))
        _, said, _ = run(tools.host("run", *case))
        demo_words = " ".join(out.split("(bash scripts/demo.sh")[0].split())
        run_words = " ".join(said.split("(kestrune-host run --help")[0].split())
        failures += expect(code == 2 and demo_words.startswith("demo: ") and run_words.startswith("kestrune-host: ")
                           and demo_words[len("demo: "):] == run_words[len("kestrune-host: "):],
                           f"demo {case!r} refused as run refuses it: {demo_words} | {run_words}")
    return failures


def scene_bench_refuses_beside_a_server(tools):
    """kestrune-bench beside a serving host refuses, naming it, and report.py
    shows that refusal after one pass; with the region free one repetition reports."""
    if not os.access("./kestrune-bench", os.X_OK):
        print("    skipped: this build has no kestrune-bench (no Google Benchmark)")
        return 0
    failures = 0
    prepare("fifo", tools.source)
    code, out, _ = run(["./kestrune-bench", "--benchmark_filter=^heartbeat$"])
    os.unlink(region())
    failures += expect(code == 1 and re.search(r"no usable region at /tmp/kestrune-monitor-\d+\.shm: a FIFO", out) is not None,
                       f"a FIFO at the path is named -> {code}: {out.strip()}")
    host = serving_host(tools)
    holder = rf"process {host.process.pid} \(kestrune-host\) serves /tmp/kestrune-monitor-\d+\.shm"
    code, out, _ = run(["./kestrune-bench", "--benchmark_filter=^heartbeat$"])
    failures += expect(code == 1 and re.search(holder, out) is not None, f"kestrune-bench names the server -> {code}: {out.strip()}")
    # Each start of the benchmark leaves a line: the refusal must end the report at its first.
    with open("/tmp/counted-bench", "w") as f:
        f.write(f'#!/bin/sh\necho started >> /tmp/bench-starts\nexec "{os.path.abspath("kestrune-bench")}" "$@"\n')
    os.chmod("/tmp/counted-bench", 0o755)
    code, out, _ = run(tools.report("--binary=/tmp/counted-bench", "--repetitions=1", "--benchmark_filter=^heartbeat$"))
    starts = open("/tmp/bench-starts").read().count("started") if os.path.exists("/tmp/bench-starts") else 0
    failures += expect(code == 1 and len(re.findall(holder, out)) == 1 and starts == 1,
                       f"report.py shows the refusal once, after {starts} start(s) of the benchmark -> {code}: {out.strip()}")
    host.stop()
    code, out, _ = run(tools.report("--binary=./kestrune-bench", "--repetitions=1", "--min-time=0.01", "--benchmark_filter=^heartbeat$"))
    failures += expect(code == 0 and re.search(r"^heartbeat alone .*: [\d.]+ ns", out, re.M) is not None
                       and re.search(r"; one repetition$", out, re.M) is not None,
                       f"--repetitions 1 reports the one run -> {code}: " + out.strip()[-300:].replace("\n", " / "))
    return failures


# A stress-ng that will not go: it and its workers ignore SIGTERM, as a stuck
# load would, so that only a stop which kills the whole group ends them.
STUBBORN_STRESS = """#!/bin/sh
trap '' TERM
echo "$@" > /tmp/stress-args
echo $$ >> /tmp/stress-pids
for i in 1 2 3 4; do (trap '' TERM; exec sleep 600) & echo $! >> /tmp/stress-pids; done
wait
"""


def alive(pid):
    """Whether a process still runs (a zombie has ended)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def children(pid):
    """The processes `pid` started and has not yet reaped, with their command names."""
    try:
        with open(f"/proc/{pid}/task/{pid}/children") as f:
            pids = [int(p) for p in f.read().split()]
    except OSError:
        return {}
    names = {}
    for child in pids:
        try:
            with open(f"/proc/{child}/comm") as f:
                names[child] = f.read().strip()
        except OSError:
            pass
    return names


def scene_lead_sweep_stops_with_its_children(tools):
    """SIGTERM to lead_sweep.py, and Ctrl-C to its group, mid-measurement:
    no traceback, and neither its stress-ng (workers included) nor its host
    and companion outlive it."""
    if os.environ.get("KESTRUNE_TOOLS_ROOT") != "1":
        print("    skipped (the sweep's wakeup probe needs SCHED_FIFO, which takes root)")
        return 0
    failures = 0
    os.makedirs("/tmp/fake")
    with open("/tmp/fake/stress-ng", "w") as f:
        f.write(STUBBORN_STRESS)
    os.chmod("/tmp/fake/stress-ng", 0o755)
    env = dict(os.environ, PATH="/tmp/fake:" + os.environ["PATH"])
    for name, to_group in (("SIGTERM", False), ("SIGINT", True)):
        if os.path.exists("/tmp/stress-pids"):
            os.unlink("/tmp/stress-pids")
        sweep = Background(tools.sweep("--bin", ".", "--blocks", "64", "--lead", "256", "--runs", "1", "--seconds", "60"),
                           env=env, start_new_session=True)
        pid = sweep.process.pid
        # Stopped while the companion plays: every kind of child is running.
        wait_for(lambda: "kestrune-compan" in children(pid).values(), 60, "the sweep's companion plays")
        started = children(pid)
        signum = getattr(signal, name)
        (os.killpg if to_group else os.kill)(pid, signum)
        code, out = sweep.output(timeout=90)
        stress = [int(p) for p in open("/tmp/stress-pids").read().split()] if os.path.exists("/tmp/stress-pids") else []
        left = sorted(p for p in set(stress) | set(started) if alive(p))
        failures += expect(code == 128 + signum and "Traceback" not in (out or "")
                           and re.search(rf"^lead_sweep\.py: stopped by {name}", out or "", re.M) is not None,
                           f"{name}{' to the group' if to_group else ''} -> {code}: " + (out or "").strip()[-300:].replace("\n", " / "))
        failures += expect(len(stress) == 5 and {"kestrune-host", "kestrune-compan"} <= set(started.values()) and not left,
                           f"after {name}, of stress-ng and its {len(stress) - 1} workers and {sorted(started.values())}"
                           f" none lives (left: {left})")
        for straggler in left:  # so that a failing case leaves nothing running either
            try:
                os.kill(straggler, signal.SIGKILL)
            except ProcessLookupError:
                pass
    args = open("/tmp/stress-args").read().split() if os.path.exists("/tmp/stress-args") else []
    failures += expect("--timeout" in args, f"stress-ng is bounded in time even if the sweep is killed outright: {' '.join(args)}")
    return failures

ANSI = re.compile(r"\x1b\[[0-9;]*[A-Za-z]")
WIDTH = 80


def screen_lines(out):
    """What a terminal shows of `out`, piece by piece: split at line ends and
    carriage returns, the escape sequences taken out."""
    return [ANSI.sub("", piece) for piece in re.split(r"\r\n|\r|\n", out)]


def too_wide(lines, limit):
    return [(len(line), line) for line in lines if len(line) > limit]


def scene_every_help_fits_80_columns(tools):
    """Every help text fits an 80-column terminal, and the overview says each command whole."""
    failures = 0
    helps = [tools.host("--help"), tools.host("run", "--help"), tools.host("snapshot", "--help"), tools.host("scan", "--help"),
             tools.companion("--help"), tools.companion("play", "--help"), tools.companion("status", "--help"),
             tools.host("bogus"), tools.companion(), tools.sweep("--help")]
    for command in helps:
        code, out, _ = run(command)
        wide = too_wide_but_paths(screen_lines(out))
        longest = max((len(line) for line in screen_lines(out)), default=0)
        failures += expect(out.strip() and not wide, f"{' '.join(command)}: {len(out.splitlines())} lines, the longest {longest}"
                           + (f"; too wide: {wide[:3]}" if wide else ""))
    # report.py's default path stands on a line of its own, whole, however long the clone's path.
    code, out, _ = run(tools.report("--help"))
    wide = [line for line in too_wide(screen_lines(out), WIDTH) if line[1].strip() != tools.report_default()]
    failures += expect(code == 0 and not wide, "report.py --help fits 80 columns" + (f"; too wide: {wide[:3]}" if wide else ""))
    code, out, _ = run(tools.host("--help"))
    # The module's path, spaces and all, whole on one line: it is copied from there.
    module = os.path.abspath(tools.module)
    failures += expect(any(module in line for line in out.splitlines()), f"the module's path is whole on a line of --help: {module}")
    overview = out.split("\n\n")[0]
    for summary in ("its GUI in an X window of the host's", "and print what it registers, as JSON."):
        failures += expect(summary in " ".join(overview.split()), f"the overview says the whole summary: ...{summary}")
    return failures


def scene_live_lines_fit_80_columns(tools):
    """run's live line, with the longest state, and play's fit a terminal: redrawn in place, never wrapped."""
    failures = 0
    live = re.compile(r"^\s*\d+\.\d / \d+\.\d s ")
    states = []
    for kind in ("fifo", "none"):
        prepare(kind, tools.source)
        code, out, _ = run(["script", "-qec", " ".join(tools.host("run", "--seconds", "3")), "/dev/null"])
        lines = [line for line in screen_lines(out) if live.match(line)]
        states += lines
        wide = too_wide(lines, WIDTH - 1)
        failures += expect(code == 0 and lines and not wide, f"run's live line ({kind} region): {len(lines)} drawn, e.g. {lines[:1]}"
                           + (f"; too wide: {wide[:2]}" if wide else ""))
        refused = re.search(r"^the plug-in refuses the file at .* \(a FIFO\)$", "\n".join(screen_lines(out)), re.M)
        if kind == "fifo":
            failures += expect(refused is not None, "the refusal's reason, which the live line has no room for, is a line of its own")
            os.unlink(region())
    player = Background(["script", "-qec", " ".join(tools.companion("play", "--tone", "440", "--seconds", "4")), "/dev/null"])
    run(tools.host("run", "--seconds", "3"))
    code, out = player.output()
    lines = [line for line in screen_lines(out) if line.startswith("buffered ")]
    wide = too_wide(lines, WIDTH - 1)
    failures += expect(code == 0 and lines and not wide, f"play's live line: {len(lines)} drawn, e.g. {lines[-1:]}"
                       + (f"; too wide: {wide[:2]}" if wide else ""))
    return failures


def scene_status_goes_by_the_lock(tools):
    """A host killed a moment ago leaves hostLive set and a fresh heartbeat, but no lock: status says unserved."""
    failures = 0
    host = serving_host(tools)
    code, out, _ = run(tools.companion("status"))
    failures += expect(re.search(r"^served by a plug-in\s+yes \(hostLive set, heartbeat fresh, lock held\)$", out, re.M) is not None,
                       "while it serves: " + (re.search(r"^served by.*$", out, re.M) or re.search(".*", out)).group(0))
    host.process.send_signal(signal.SIGKILL)
    host.output()
    code, out, _ = run(tools.companion("status"))
    served = (re.search(r"^served by.*$", out, re.M) or re.search(".*", out)).group(0)
    # Whether the heartbeat is still fresh here depends on the machine; the answer must not.
    print(f"    after SIGKILL: {served}")
    failures += expect(re.search(r"^served by a plug-in\s+no \(hostLive set, heartbeat \w+, lock free\)$", out, re.M) is not None
                       and re.search(r"^lock held by\s+no process$", out, re.M) is not None,
                       "once the host is gone, not served: the lock is free")
    code, out, _ = run(tools.companion("status", "--json"))
    failures += expect('"served": false' in out and '"hostLive": true' in out, "status --json agrees: served false, hostLive true")
    return failures


def write_channels(path, rate, channels, seconds):
    with wave.open(path, "wb") as f:
        f.setnchannels(channels)
        f.setsampwidth(2)
        f.setframerate(rate)
        f.writeframes(b"\0\0" * channels * int(rate * seconds))


def scene_play_says_what_the_host_takes(tools):
    """A tone above the host's Nyquist frequency, a file wider than the host: play says what is lost."""
    failures = 0
    player = Background(tools.companion("play", "--tone", "5000", "--seconds", "60"))
    code, out, _ = run(tools.host("run", "--seconds", "2", "--rate", "8000", "--out", "/tmp/aliased.wav"))
    said = unwrapped(player.stop()[1] or "")
    pitch = re.search(r"about ([\d.]+) Hz", out)
    print(f"    a 5000 Hz tone at 8000 Hz: {pitch.group(0) if pitch else out}")
    failures += expect(re.search(r"^kestrune-companion: the tone's 5000 Hz is above the host's Nyquist frequency \(4000 Hz at 8000 Hz\): "
                                 r"it aliases to 3000 Hz$", said or "", re.M) is not None, "play says the tone aliases, and to what")
    failures += expect(pitch is not None and abs(float(pitch.group(1)) - 3000) < 300, "the track carries the alias it names")
    write_channels("/tmp/twelve.wav", 48000, 12, 1)
    player = Background(tools.companion("play", "--wav", "/tmp/twelve.wav", "--seconds", "60"))
    run(tools.host("run", "--seconds", "2"))
    said = unwrapped(player.stop()[1] or "")
    failures += expect(re.search(r"^kestrune-companion: the host takes 2 of the file's 12 channels: channels 3 to 12 are dropped$",
                                 said or "", re.M) is not None, "play names the channels a stereo host drops: "
                       + " | ".join(line for line in (said or "").splitlines() if "channel" in line))
    player = Background(tools.companion("play", "--tone", "440", "--seconds", "60"))
    run(tools.host("run", "--seconds", "2", "--rate", "8000"))
    said = unwrapped(player.stop()[1] or "")
    failures += expect("Nyquist" not in (said or ""), "a tone below the Nyquist frequency plays without a word")
    player = Background(tools.companion("play", "--tone", "440", "--seconds", "60"))
    run(tools.host("run", "--seconds", "1", "--layout", "mono"))
    said = unwrapped(player.stop()[1] or "")
    failures += expect(re.search(r"^kestrune-companion: format: 48000 Hz, 1 channel \(block \d+ frames?\)$", said or "", re.M) is not None,
                       "one channel is said in the singular: "
                       + " | ".join(line for line in (said or "").splitlines() if "format:" in line))
    return failures


SCENES = [scene_every_help_fits_80_columns, scene_live_lines_fit_80_columns, scene_status_goes_by_the_lock,
          scene_play_says_what_the_host_takes, scene_snapshot_keeps_the_users_region, scene_two_players, scene_stall_returns_to_the_lead, scene_wav_at_the_hosts_rate,
          scene_underruns_are_the_plugins_count, scene_underruns_across_path_flips,
          scene_run_refuses_paths_before_the_module, scene_standing_by_says_so, scene_run_stopped_by_a_signal,
          scene_snapshot_whole_or_none, scene_snapshot_display_goes_away, scene_snapshot_errors_fit_80_columns,
          scene_panel_shows_the_tracks_layout_and_rate, scene_a_build_under_tmp, scene_layouts_are_the_scans,
          scene_the_lead_covers_the_block, scene_status_names_the_server, scene_demo_reads_what_the_run_says,
          scene_bench_refuses_beside_a_server, scene_lead_sweep_stops_with_its_children]


def inside(which, tools):
    inside_private_tmp(os.environ["KESTRUNE_TOOLS_KEEP"].split(os.pathsep))
    if which.startswith("row:"):
        return check_row(tools, int(which[4:]))
    scene = {s.__name__: s for s in SCENES}[which]
    print(f"  {scene.__name__}: {scene.__doc__}")
    return scene(tools)


def main():
    if len(sys.argv) >= 2 and sys.argv[1] == "--inside":
        _, _, which, source, module = sys.argv
        sys.exit(1 if inside(which, Tools(source, module)) else 0)

    bindir, source, module = (os.path.abspath(a) for a in sys.argv[1:4])
    chosen = sys.argv[4:]
    unknown = [name for name in chosen if name not in {s.__name__ for s in SCENES}]
    if unknown:
        print("check_tools: no scene named " + ", ".join(unknown))
        sys.exit(2)
    prefix = isolation()
    if prefix is None:
        print("check_tools: skipped: no private /tmp can be had here (unshare refused), and the tools must not touch the real region")
        sys.exit(SKIP)
    # Inside a user namespace everyone is root: whether we truly are is told from here.
    os.environ["KESTRUNE_TOOLS_ROOT"] = "1" if UID == 0 else "0"
    os.chdir(bindir)
    # What the cases inside need of the real /tmp, bound back there (a build or clone under /tmp).
    os.environ["KESTRUNE_TOOLS_BINDIR"] = bindir
    os.environ["KESTRUNE_TOOLS_KEEP"] = os.pathsep.join([source, bindir, os.path.dirname(module)])
    # Relative from the binaries' folder, the working directory inside.
    rel = lambda p: os.path.relpath(p, bindir)
    me = rel(os.path.abspath(__file__))
    failed = []
    rows = [] if chosen else [f"row:{i}" for i in range(len(table(Tools("", ""))))]
    if rows:
        print(f"== the table: {len(rows)} command lines, each in a private /tmp")
    for which in rows + (chosen or [s.__name__ for s in SCENES]):
        if not which.startswith("row:"):
            print(f"== {which}")
        sys.stdout.flush()
        code = subprocess.run(prefix + [sys.executable, me, "--inside", which, rel(source), rel(module)]).returncode
        if code != 0:
            failed.append(which)
    print("failed: " + ", ".join(failed) if failed else "all cases gave their exit code and message")
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
