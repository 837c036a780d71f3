#!/usr/bin/env python3
"""Runs kestrune-bench once and prints the side-by-side table.

Every figure is the fastest of the repetitions (--statistic median for the
median): on a shared machine the slower ones carry other programs' load.
Each row is one block: the pull, its copy alone, memcpy of the same bytes,
the same bytes by a plain vector loop and JUCE's deinterleaveSamples, in
ns, and their ratios (listed under the table), then the targets. A line
per benchmark goes to stderr as each one finishes; the table follows on
stdout. The benchmark claims this user's region file: close any plug-in
host first (or run it as another user, who has a region file of their
own)."""

import argparse
import json
import os
import re
import subprocess
import sys
import tempfile
import textwrap

PROGRAM = "report.py"
HERE = os.path.dirname(os.path.abspath(__file__))
IMPLS = ["pull", "copy", "literal", "memcpy", "loop", "deinterleave"]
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


def decimal(word, whole=False):
    """The number a plain decimal `word` spells ("12", or "0.5" unless `whole`),
    or None: no sign, exponent, spaces, "inf" or "0x", as the stand-ins take them."""
    if re.fullmatch(r"[0-9]+" if whole else r"[0-9]+(\.[0-9]+)?", word):
        return int(word) if whole else float(word)
    return None


def bounded(option, word, lowest, highest, lowest_included=True, whole=False, unit=""):
    """The number in `word`, or exit 2 with "OPTION wants ..., not 'WORD'", as the stand-ins say it."""
    value = decimal(word, whole)
    in_range = (value is not None and (value >= lowest if lowest_included else value > lowest)
                and value <= highest)
    if in_range:
        return value
    what = ("a whole number " if whole else "a number ") + (
        f"from {lowest:g} to {highest:g}" if lowest_included else f"greater than {lowest:g} and at most {highest:g}")
    refuse(f"{option} wants {what}{' ' + unit if unit else ''}, not '{word}'")


def refusal(program, message, code=2):
    """Exit `code` with "PROGRAM: MESSAGE" in 80 columns, as the stand-ins' messages are (later lines two spaces
    in, a path whole on its line); a mistake on the command line (2) points to --help. The bench's tools share it."""
    lines = [wrapped for part in f"{program}: {message}".split("\n")
             for wrapped in textwrap.wrap(part, 80, subsequent_indent="  ", break_long_words=False,
                                          break_on_hyphens=False) or [""]]
    print("\n".join(lines) + (f"\n({program} --help lists its options)" if code == 2 else ""), file=sys.stderr)
    sys.exit(code)


def refuse(message, code=2):
    refusal(PROGRAM, message, code)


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
    """80 columns; a path goes on a line of its own, never broken, so that
    it can be copied."""

    def _get_help_string(self, action):
        shown = action.default is not None and action.default is not argparse.SUPPRESS and action.option_strings
        if not shown or isinstance(action.default, bool):
            return action.help
        return action.help + (f"; default:\n{action.default}" if os.sep in str(action.default)
                              else f"; default {action.default}")

    def _split_lines(self, text, width):
        lines = []
        for part in text.split("\n"):
            lines += textwrap.wrap(part, width, break_long_words=False, break_on_hyphens=False) or [""]
        return lines


def command_line():
    parser = CommandLine(prog=PROGRAM, description=__doc__, formatter_class=lambda prog: Formatter(prog, width=80),
                         allow_abbrev=False, add_help=False,
                         epilog="Options of kestrune-bench itself pass through, as --benchmark_NAME=VALUE\n"
                                "(for example --benchmark_filter='processBlock|aaxProcess').")
    parser.add_argument("--binary", metavar="PATH", default=os.path.normpath(os.path.join(HERE, "..", "build", "bin", "kestrune-bench")),
                        help="the benchmark to run")
    parser.add_argument("--repetitions", metavar="N", default="9", help="repetitions of each benchmark, 1 to 1000")
    parser.add_argument("--min-time", metavar="S", default="0.1", help="least seconds a repetition runs, up to 60")
    parser.add_argument("--cpu", metavar="N", help="pin to this CPU with taskset; default: unpinned")
    parser.add_argument("--kernel", metavar="TIER",
                        help="the copy tier the pull rows run (portable, sse, avx, avx2, avx512);"
                             " default: the one the processor picks")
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
    problem = binary_problem(args.binary)
    if problem:
        refuse(problem, 1)
    if args.kernel is not None:
        extra = [f"--kernel={args.kernel}"] + extra
    return args, extra


def binary_problem(path):
    """What keeps `path` from being run as kestrune-bench, or None."""
    build = "build it: cmake --build --preset default --target kestrune-bench"
    if not os.path.lexists(path):
        return f"no kestrune-bench at\n{path}\n({build})"
    if os.path.isdir(path):
        return f"--binary names a folder, not kestrune-bench:\n{path}"
    if not os.path.exists(path):
        return f"--binary is a symbolic link to nothing:\n{path}"
    if not os.access(path, os.X_OK):
        return f"--binary names a file that is not executable, so not kestrune-bench:\n{path}"
    return None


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


def cpu_model():
    """The processor's name as the system gives it, with its family and model
    numbers where a virtual machine's name alone says little."""
    try:
        with open("/proc/cpuinfo") as f:
            fields = dict(line.split(":", 1) for line in f.read().split("\n\n")[0].splitlines() if ":" in line)
        fields = {k.strip(): v.strip() for k, v in fields.items()}
        return f"{fields.get('model name', '?')} (family {fields.get('cpu family', '?')}, model {fields.get('model', '?')})"
    except OSError:
        pass
    try:
        return subprocess.run(["sysctl", "-n", "machdep.cpu.brand_string"], capture_output=True,
                              text=True).stdout.strip() or "?"
    except OSError:
        return "?"


def describe_run(ctx, args):
    """The lines above the table: the copy tier, how it was built, the machine."""
    tier, loaded = ctx.get("copy_tier", "?"), ctx.get("loaded_tier", "?")
    chosen = "the processor's own" if tier == loaded else f"by --kernel; the processor's own is {loaded}"
    print(f"copy tier {tier} ({chosen})")
    print(f"built by {ctx.get('compiler', '?').strip()}, {ctx.get('build_type', '?')} build")
    print(f"CPU: {cpu_model()}, {ctx.get('num_cpus', '?')} CPUs at {ctx.get('mhz_per_cpu', '?')} MHz")
    print(f"{ctx.get('host_name', '?')}, {ctx.get('date', '')}; "
          + ("one repetition" if args.repetitions == 1 else f"{args.statistic} of {args.repetitions} repetitions"))


def ratio(a, b, width, digits=2):
    return f"{a / b:{width}.{digits}f}" if a is not None and b else f"{'-':>{width}}"


def ns(value, width=6):
    if value is None:
        return f"{'-':>{width}}"
    return f"{value:{width}.1f}" if value < 1000 else f"{value:{width}.0f}"


def print_table(data, args):
    """The table of the copy rows; what the targets need of them."""
    times, errors = aggregate(data, args.statistic, args.repetitions)
    describe_run(data.get("context", {}), args)
    for name, message in sorted(errors.items()):
        print(f"  {name}: {message}")
    if not times:
        sys.exit(f"{PROGRAM}: no benchmark gave a figure" + (": each one failed, as listed above" if errors else ""))

    beat = times.get("heartbeat")
    header = (f"{'layout':6} {'frames':>5} {'wrap':6}|{'pull':>6}{'copy':>6}{'memcpy':>7}{'loop':>6}{'deint':>6}|"
              f"{'p/(m+b)':>8}{'c/l':>5}{'p/(d+b)':>8}{'lit/p':>6}")
    print()
    print(header)
    print("-" * len(header))
    rows = {}
    for layout in LAYOUTS:
        for frames in (32, 64, 256, 512, 2048):
            for wrap in ("nowrap", "wrap"):
                key = f"{layout}/{frames}/{wrap}"
                t = {impl: times.get(f"{impl}/{key}") for impl in IMPLS}
                if t["pull"] is None:
                    continue
                rows[key] = t
                with_beat = {impl: t[impl] + beat if t[impl] is not None and beat is not None else None
                             for impl in ("memcpy", "deinterleave")}
                print(f"{layout:6} {frames:5} {wrap:6}|{ns(t['pull'])}{ns(t['copy'])}{ns(t['memcpy'], 7)}"
                      f"{ns(t['loop'])}{ns(t['deinterleave'])}|{ratio(t['pull'], with_beat['memcpy'], 8)}"
                      f"{ratio(t['copy'], t['loop'], 5)}{ratio(t['pull'], with_beat['deinterleave'], 8)}"
                      f"{ratio(t['literal'], t['pull'], 6, 1)}")

    print("\nns of one call; b is the heartbeat: the admission, the flag and the clock.")
    if beat is not None:
        print(f"heartbeat alone (it ends every pull): {beat:.1f} ns"
              + (f" (the clock read {times['clock']:.1f} ns)" if "clock" in times else ""))
    print("copy is the pull's copy alone; loop the same bytes by a plain loop of 256-bit")
    print("loads and stores; p/(m+b) pull / (memcpy + b), c/l copy / loop,")
    print("p/(d+b) pull / (deinterleaveSamples + b), lit/p literal / pull.")
    return times, rows, beat, data.get("context", {})


def report_blocks(times):
    """processBlock and aaxProcess against the block's time at 48 kHz."""
    blocks = {}
    for name, spent in times.items():
        if name.startswith("processBlock/"):
            _, layout, frames, _ = name.split("/")
            budget = int(frames) / RATE * 1e9
            blocks[(layout, int(frames))] = (spent, budget)
    if blocks:
        print()
        for (layout, frames), (spent, budget) in sorted(blocks.items()):
            print(f"processBlock {layout}/{frames}: {spent:.1f} ns of a {budget / 1e6:.3f} ms budget"
                  f" at 48 kHz = {100 * spent / budget:.4f} %")
            aax = times.get(f"aaxProcess/{layout}/{frames}/nowrap")
            if aax:
                print(f"aaxProcess   {layout}/{frames}: {aax:.1f} ns, the AAX client's share"
                      f" {aax - spent:+.1f} ns ({aax / spent:.2f}x)")

    return blocks


def report_targets(times, rows, beat, ctx, blocks):
    """Each target beside what the run measured."""
    def verdict(ok):
        return "met" if ok else "SHORT"

    tier = ctx.get("copy_tier", "?")
    print(f"\ntargets (copy tier {tier}):")
    if beat is not None:
        for key in ("stereo/512", "7.1.4/64"):
            for wrap in ("nowrap", "wrap"):
                t = rows.get(f"{key}/{wrap}")
                if t and t["memcpy"]:
                    r = t["pull"] / (t["memcpy"] + beat)
                    print(f"  {key}/{wrap}: pull {r:.2f}x (memcpy + b); on avx2 1.2x: {verdict(r <= 1.2)}")
        worst = max(((t["pull"] / (t["memcpy"] + beat), k) for k, t in rows.items() if t["memcpy"]), default=None)
        if worst:
            limit = 2.0 if tier == "avx" else 1.5
            print(f"  every row: at most {worst[0]:.2f}x (memcpy + b), at {worst[1]};"
                  f" {limit}x: {verdict(worst[0] <= limit)}")
        versus = [(t["pull"] / (t["deinterleave"] + beat), k) for k, t in rows.items() if t["deinterleave"]]
        if versus:
            worst, where = max(versus)
            print(f"  vs deinterleaveSamples + b: at most {worst:.2f}x, at {where}; 1x: {verdict(worst <= 1)}")
    wraps = [(t["pull"] / rows[k.replace("/wrap", "/nowrap")]["pull"], k) for k, t in rows.items()
             if k.endswith("/wrap") and k.replace("/wrap", "/nowrap") in rows]
    if wraps:
        worst, where = max(wraps)
        print(f"  a wrap: at most {worst:.2f}x the same block without, at {where}; 1.1x: {verdict(worst <= 1.1)}")
    speedups = [(t["literal"] / t["pull"], k) for k, t in rows.items() if t["literal"]]
    if speedups:
        worst, where = min(speedups)
        print(f"  vs literal: at least {worst:.1f}x faster, at {where}; 10x: {verdict(worst >= 10)}")
    if ("7.1.4", 64) in blocks:
        spent, budget = blocks[("7.1.4", 64)]
        print(f"  processBlock 7.1.4/64: {100 * spent / budget:.4f} % of its budget; under 0.1 %:"
              f" {verdict(spent < budget / 1000)}")


def main():
    args, extra = parse_arguments(sys.argv[1:])
    times, rows, beat, ctx = print_table(run(args, extra), args)
    report_targets(times, rows, beat, ctx, report_blocks(times))


if __name__ == "__main__":
    main()
