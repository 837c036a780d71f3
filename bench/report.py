#!/usr/bin/env python3
"""Runs kestrune-bench once and prints the side-by-side table.

Every figure is the fastest of the repetitions (--statistic median for the
median): on a shared machine the slower ones carry other programs' load.
"x memcpy" is the time of an implementation over the time of memcpy of the
same bytes on the same block. A line per benchmark goes to stderr as each one
finishes; the table follows on stdout. The benchmark claims this user's region
file: close any plug-in host first (or run it as another user, who has a
region file of their own).
"""

import argparse
import json
import math
import os
import re
import subprocess
import sys
import tempfile

PROGRAM = "report.py"
HERE = os.path.dirname(os.path.abspath(__file__))
IMPLS = ["pull", "literal", "memcpy", "deinterleave"]
LAYOUTS = ["stereo", "5.1", "7.1.4", "16ch"]
RATE = 48000.0


# -- the command line, refused as the stand-ins refuse theirs (standin/CommandLine.h) ------

def project_version(program=PROGRAM):
    """The build's version, from its one statement of it: CMakeLists.txt's project()."""
    path = os.path.join(HERE, "..", "CMakeLists.txt")
    try:
        with open(path) as f:
            found = re.search(r"project\s*\(\s*\S+\s+VERSION\s+([0-9.]+)", f.read())
    except OSError as error:
        sys.exit(f"{program}: cannot read the version from {path}: {error.strerror}")
    if not found:
        sys.exit(f"{program}: {path} states no project VERSION")
    return found.group(1)


def edit_distance(a, b):
    """Edits (insert, delete, replace, swap two neighbours) from a to b."""
    d = [[i + j if i * j == 0 else 0 for j in range(len(b) + 1)] for i in range(len(a) + 1)]
    for i in range(1, len(a) + 1):
        for j in range(1, len(b) + 1):
            d[i][j] = min(d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (a[i - 1] != b[j - 1]))
            if i > 1 and j > 1 and a[i - 1] == b[j - 2] and a[i - 2] == b[j - 1]:
                d[i][j] = min(d[i][j], d[i - 2][j - 2] + 1)
    return d[len(a)][len(b)]


def nearest_name(word, names):
    """The name closest to `word` if near enough to be meant (the stand-ins' rule), or None."""
    core = word.lstrip("-")
    best, best_distance, beginning = None, 3, []
    for name in names:
        target = name.lstrip("-")
        distance = edit_distance(core, target)
        if distance <= min(2, max(1, len(target) // 3)) and distance < best_distance:
            best, best_distance = name, distance
        if len(core) >= 2 and target.startswith(core):
            beginning.append(name)
    return best if best is not None or len(beginning) != 1 else beginning[0]


def bounded(option, word, lowest, highest, lowest_included=True, whole=False, unit=""):
    """The number in `word`, or exit 2 with "OPTION wants ..., not 'WORD'", as the stand-ins say it."""
    try:
        value = float(word)
    except ValueError:
        value = math.nan
    in_range = (math.isfinite(value) and (value >= lowest if lowest_included else value > lowest)
                and value <= highest and (not whole or value == math.floor(value)))
    if in_range:
        return int(value) if whole else value
    what = ("a whole number " if whole else "a number ") + (
        f"from {lowest:g} to {highest:g}" if lowest_included else f"greater than {lowest:g} and at most {highest:g}")
    refuse(f"{option} wants {what}{' ' + unit if unit else ''}, not '{word}'")


def refuse(message, code=2):
    """Exit `code` with "report.py: MESSAGE"; a mistake on the command line (2) points to --help."""
    print(f"{PROGRAM}: {message}" + (f"\n({PROGRAM} --help lists its options)" if code == 2 else ""), file=sys.stderr)
    sys.exit(code)


class CommandLine(argparse.ArgumentParser):
    """argparse with the stand-ins' words: unknown options named with a suggestion,
    "OPTION wants a value", exit 2; options of kestrune-bench itself
    (--benchmark_NAME=VALUE) pass through."""

    def error(self, message):
        missing = re.match(r"argument (\S+?)(/\S+)?: expected one argument", message)
        refuse(f"{missing.group(1)} wants a value" if missing else message)

    def parse(self, words):
        args, rest = self.parse_known_args(words)
        names = [o for action in self._actions for o in action.option_strings
                 if o.startswith("--") and o not in ("--help", "--version")] + ["--help", "--version"]
        passed = []
        for word in rest:
            if word.startswith("--benchmark_"):
                passed.append(word)
            elif word.startswith("-") and word != "-":
                name = word.split("=", 1)[0]
                near = nearest_name(name, names)
                refuse(f"unknown option {name}; " + (f"did you mean {near}?" if near else f"{PROGRAM} takes " + ", ".join(names)))
            else:
                refuse(f"unexpected argument '{word}' ({PROGRAM} takes options only; kestrune-bench's own as --benchmark_NAME=VALUE)")
        return args, passed


class Version(argparse.Action):
    """--version: "report.py 0.1.3", read only when asked for."""

    def __init__(self, option_strings, dest, **kwargs):
        super().__init__(option_strings, dest, nargs=0, default=argparse.SUPPRESS, **kwargs)

    def __call__(self, parser, namespace, values, option_string=None):
        print(f"{PROGRAM} {project_version()}")
        parser.exit(0)


class Formatter(argparse.RawDescriptionHelpFormatter):
    def _get_help_string(self, action):
        shown = action.default is not None and action.default is not argparse.SUPPRESS and action.option_strings
        return action.help + (f"; default {action.default}" if shown and not isinstance(action.default, bool) else "")


def command_line():
    parser = CommandLine(prog=PROGRAM, description=__doc__, formatter_class=lambda prog: Formatter(prog, width=100),
                         allow_abbrev=False, add_help=False,
                         epilog="Options of kestrune-bench itself pass through, as --benchmark_NAME=VALUE\n"
                                "(for example --benchmark_filter='processBlock|aaxProcess').")
    parser.add_argument("--binary", metavar="PATH", default=os.path.normpath(os.path.join(HERE, "..", "build", "bin", "kestrune-bench")),
                        help="the benchmark to run")
    parser.add_argument("--repetitions", metavar="N", default="9", help="repetitions of each benchmark, 1 to 1000")
    parser.add_argument("--min-time", metavar="S", default="0.1", help="seconds each repetition runs at least, up to 60")
    parser.add_argument("--cpu", metavar="N", help="pin to this CPU with taskset; default: unpinned")
    parser.add_argument("--statistic", metavar="min|median", default="min", help="the figure kept of the repetitions")
    parser.add_argument("--help", "-h", action="help", help="print this help and exit")
    parser.add_argument("--version", action=Version, help="print the version and exit")
    return parser


def parse_arguments(words):
    args, extra = command_line().parse(words)
    args.repetitions = bounded("--repetitions", args.repetitions, 1, 1000, whole=True)
    args.min_time = bounded("--min-time", args.min_time, 0, 60, lowest_included=False, unit="seconds")
    if args.cpu is not None:
        args.cpu = bounded("--cpu", args.cpu, 0, (os.cpu_count() or 1) - 1, whole=True)
    if args.statistic not in ("min", "median"):
        refuse(f"--statistic wants one of min, median, not '{args.statistic}'")
    if not (os.path.isfile(args.binary) and os.access(args.binary, os.X_OK)):
        refuse(f"no kestrune-bench at {args.binary}; build it first:"
               " cmake --build --preset default --target kestrune-bench", 1)
    return args, extra


# -- running it -----------------------------------------------------------------------------

# One finished benchmark on kestrune-bench's console: its aggregate, "NAME_min  12.3 ns ...",
# or with one repetition (which has no aggregates) the run itself, "NAME  12.3 ns ...".
FINISHED = re.compile(r"^(\S+)_(mean|median|stddev|cv|min)\s+([\d.]+) (ns|us|ms|s)\b")
SINGLE = re.compile(r"^(\S+)\s+([\d.]+) (ns|us|ms|s)\b")
FAILED = re.compile(r"^(\S+?)(_\w+)?\s+ERROR OCCURRED: (.*)$")


def benchmark_names(command):
    """The benchmarks the run will hold (kestrune-bench's list). A refusal
    (another process serves the region) is kestrune-bench's to say: its words
    and its exit code end the report here, before the run would say them again."""
    listed = subprocess.run(command + ["--benchmark_list_tests=true"], capture_output=True, text=True)
    if listed.returncode != 0:
        sys.stderr.write(listed.stderr)
        sys.exit(listed.returncode)
    names = listed.stdout.split()
    if not names:
        sys.exit(f"{PROGRAM}: kestrune-bench lists no benchmark for the options given")
    return names


def finished_line(line, args):
    """(name, figure, unit) of a benchmark the console says finished, in the
    statistic asked for, or None."""
    if args.repetitions == 1:
        single = SINGLE.match(line)
        return single.groups() if single else None
    finished = FINISHED.match(line)
    return (finished.group(1), finished.group(3), finished.group(4)) if finished and finished.group(2) == args.statistic else None


def run(args, extra):
    """kestrune-bench's JSON report of one run; its JSON file goes with the
    folder it was written in, whichever way the run ends."""
    with tempfile.TemporaryDirectory(prefix="kestrune-bench-") as folder:
        path = os.path.join(folder, "report.json")
        command = [args.binary,
                   f"--benchmark_repetitions={args.repetitions}",
                   f"--benchmark_min_time={args.min_time}",
                   "--benchmark_report_aggregates_only=true", "--benchmark_color=false",
                   f"--benchmark_out={path}", "--benchmark_out_format=json"] + extra
        if args.cpu is not None:
            command = ["taskset", "-c", str(args.cpu)] + command
        print("$ " + " ".join(command), file=sys.stderr)
        try:
            returncode = follow(command, args, len(benchmark_names(command)))
        except OSError as error:
            sys.exit(f"{PROGRAM}: cannot run {args.binary}: {error.strerror}")
        if returncode != 0:
            sys.exit(f"{PROGRAM}: kestrune-bench failed (exit {returncode}); its message is above")
        with open(path) as f:
            return json.load(f)


def follow(command, args, total):
    """Runs kestrune-bench, its console read as it goes: a line per benchmark,
    so a run of minutes shows where it is. Its exit code."""
    done = 0
    with subprocess.Popen(command, stdout=subprocess.PIPE, text=True, bufsize=1) as bench:
        for line in bench.stdout:
            failed = FAILED.match(line)
            finished = None if failed else finished_line(line, args)
            if finished:
                done += 1
                of = "one run" if args.repetitions == 1 else f"{args.statistic} of {args.repetitions}"
                print(f"[{done}/{total}] {finished[0]}: {finished[1]} {finished[2]} ({of})", file=sys.stderr, flush=True)
            elif failed:
                done += 1
                print(f"[{done}/{total}] {failed.group(1)}: {failed.group(3)}", file=sys.stderr, flush=True)
    return bench.returncode


def aggregate(data, statistic, repetitions):
    """Each benchmark's figure in ns, and the message of each that failed. One
    repetition has no aggregates: its one run is the figure."""
    times, errors = {}, {}
    for b in data["benchmarks"]:
        name = b.get("run_name", b["name"])
        kept = b.get("run_type") == "iteration" if repetitions == 1 else b.get("aggregate_name") == statistic
        if b.get("error_occurred"):
            errors[name] = b.get("error_message", "error")
        elif kept:
            scale = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}[b.get("time_unit", "ns")]
            times[name] = b["real_time"] * scale
    return times, errors


def mfps(frames, ns):
    return frames / ns * 1e3  # frames per ns -> Mframes per s


def main():
    args, extra = parse_arguments(sys.argv[1:])
    data = run(args, extra)
    times, errors = aggregate(data, args.statistic, args.repetitions)
    ctx = data.get("context", {})
    print(f"{ctx.get('host_name', '?')}: {ctx.get('num_cpus', '?')} CPUs at {ctx.get('mhz_per_cpu', '?')} MHz, "
          f"{ctx.get('date', '')}; " + ("one repetition" if args.repetitions == 1 else f"{args.statistic} of {args.repetitions} repetitions"))
    for name, message in sorted(errors.items()):
        print(f"  {name}: {message}")
    if not times:
        sys.exit(f"{PROGRAM}: no benchmark gave a figure" + (": each one failed, as listed above" if errors else ""))

    header = f"{'layout':7} {'frames':>6} {'wrap':6}"
    for impl in IMPLS:
        header += f" | {impl + ' Mf/s':>17} {'x memcpy':>8}"
    header += f" | {'literal/pull':>12} {'deint/pull':>10} {'copy x memcpy':>13}"
    print()
    print(header)
    print("-" * len(header))

    beat = times.get("heartbeat")
    rows = {}
    for layout in LAYOUTS:
        for frames in (32, 64, 256, 512, 2048):
            for wrap in ("nowrap", "wrap"):
                key = f"{layout}/{frames}/{wrap}"
                t = {impl: times.get(f"{impl}/{key}") for impl in IMPLS}
                if t["pull"] is None:
                    continue
                rows[key] = t
                line = f"{layout:7} {frames:6} {wrap:6}"
                for impl in IMPLS:
                    if t[impl] is None or t["memcpy"] is None:
                        line += f" | {'-':>17} {'-':>8}"
                    else:
                        line += f" | {mfps(frames, t[impl]):17.1f} {t[impl] / t['memcpy']:8.2f}"
                lit = f"{t['literal'] / t['pull']:12.1f}" if t["literal"] else f"{'-':>12}"
                dei = f"{t['deinterleave'] / t['pull']:10.2f}" if t["deinterleave"] else f"{'-':>10}"
                copy = f"{(t['pull'] - beat) / t['memcpy']:13.2f}" if beat is not None and t["memcpy"] else f"{'-':>13}"
                print(line + " | " + lit + " " + dei + " " + copy)

    if beat is not None:
        print(f"\nheartbeat alone (flag OR + wall-clock read), the last step of every pull: {beat:.1f} ns;"
              " 'copy x memcpy' is (pull - heartbeat) / memcpy")

    blocks = {}
    for name, ns in times.items():
        if name.startswith("processBlock/"):
            _, layout, frames, _ = name.split("/")
            budget = int(frames) / RATE * 1e9
            blocks[(layout, int(frames))] = (ns, budget)
    if blocks:
        print()
        for (layout, frames), (ns, budget) in sorted(blocks.items()):
            print(f"processBlock {layout}/{frames}: {ns:.1f} ns of a {budget / 1e6:.3f} ms budget at 48 kHz"
                  f" = {100 * ns / budget:.4f} %")
            aax = times.get(f"aaxProcess/{layout}/{frames}/nowrap")
            if aax:
                print(f"aaxProcess   {layout}/{frames}: {aax:.1f} ns, the AAX client's share {aax - ns:+.1f} ns"
                      f" ({aax / ns:.2f}x processBlock)")

    print("\ntargets:")

    def verdict(ok):
        return "met" if ok else "SHORT"

    for key, limit in (("stereo/512", 1.5), ("7.1.4/64", 2.0)):
        for wrap in ("nowrap", "wrap"):
            t = rows.get(f"{key}/{wrap}")
            if t and t["memcpy"]:
                ratio = t["pull"] / t["memcpy"]
                print(f"  {key}/{wrap}: pull {ratio:.2f}x memcpy (target {limit}x): {verdict(ratio <= limit)}")
    speedups = [(t["literal"] / t["pull"], k) for k, t in rows.items() if t["literal"]]
    if speedups:
        worst, where = min(speedups)
        print(f"  vs literal: at least {worst:.1f}x faster (slowest gain at {where}; target 10x): {verdict(worst >= 10)}")
    versus = [(t["deinterleave"] / t["pull"], k) for k, t in rows.items() if t["deinterleave"]]
    if versus:
        worst, where = min(versus)
        print(f"  vs deinterleaveSamples: at least {worst:.2f}x its speed (at {where}; target 1x): {verdict(worst >= 1)}")
    if ("7.1.4", 64) in blocks:
        ns, budget = blocks[("7.1.4", 64)]
        print(f"  processBlock 7.1.4/64: {100 * ns / budget:.4f} % of budget (target < 0.1 %): {verdict(ns < budget / 1000)}")



if __name__ == "__main__":
    main()
