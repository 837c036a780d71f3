#!/usr/bin/env python3
"""Runs kestrune-bench once and prints the side-by-side table.

    python3 bench/report.py [--binary build/bin/kestrune-bench] [--repetitions 5]
                            [--min-time 0.1] [--cpu N] [--statistic min|median]
                            [extra benchmark flags...]

Every figure is the fastest of the repetitions (--statistic median for the
median): on a shared machine the slower ones carry other programs' load. "x memcpy" is the time of an
implementation over the time of memcpy of the same bytes on the same block.
The benchmark claims this user's region file: close any plug-in host first
(or run it as another user, who has a region file of their own).
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile

IMPLS = ["pull", "literal", "memcpy", "deinterleave"]
LAYOUTS = ["stereo", "5.1", "7.1.4", "16ch"]
RATE = 48000.0


def run(args, extra):
    with tempfile.NamedTemporaryFile(suffix=".json", delete=False) as out:
        path = out.name
    command = [args.binary,
               f"--benchmark_repetitions={args.repetitions}",
               f"--benchmark_min_time={args.min_time}",
               "--benchmark_report_aggregates_only=true",
               f"--benchmark_out={path}", "--benchmark_out_format=json"] + extra
    if args.cpu is not None:
        command = ["taskset", "-c", str(args.cpu)] + command
    print("$ " + " ".join(command), file=sys.stderr)
    try:
        result = subprocess.run(command, stdout=subprocess.DEVNULL)
    except OSError as error:
        os.unlink(path)
        sys.exit(f"report.py: cannot run {args.binary}: {error.strerror}")
    try:
        if result.returncode != 0:
            sys.exit(f"report.py: kestrune-bench failed (exit {result.returncode}); its message is above")
        with open(path) as f:
            data = json.load(f)
    finally:
        os.unlink(path)
    return data


def aggregate(data, statistic):
    times, errors = {}, {}
    for b in data["benchmarks"]:
        name = b.get("run_name", b["name"])
        if b.get("error_occurred"):
            errors[name] = b.get("error_message", "error")
        elif b.get("aggregate_name") == statistic:
            scale = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}[b.get("time_unit", "ns")]
            times[name] = b["real_time"] * scale
    return times, errors


def mfps(frames, ns):
    return frames / ns * 1e3  # frames per ns -> Mframes per s


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    class Formatter(argparse.RawDescriptionHelpFormatter, argparse.ArgumentDefaultsHelpFormatter):
        pass

    parser = argparse.ArgumentParser(description=__doc__, formatter_class=Formatter)
    parser.add_argument("--binary", default=os.path.join(here, "..", "build", "bin", "kestrune-bench"),
                        help="the benchmark to run")
    parser.add_argument("--repetitions", type=int, default=9, help="repetitions of each benchmark")
    parser.add_argument("--min-time", type=float, default=0.1, help="seconds each repetition runs at least")
    parser.add_argument("--cpu", type=int, help="pin to this CPU with taskset; None: unpinned")
    parser.add_argument("--statistic", choices=["min", "median"], default="min", help="the figure kept of the repetitions")
    args, extra = parser.parse_known_args()
    if not os.access(args.binary, os.X_OK):
        sys.exit(f"report.py: no kestrune-bench at {args.binary}; build it first:"
                 " cmake --build --preset default --target kestrune-bench")

    data = run(args, extra)
    times, errors = aggregate(data, args.statistic)
    ctx = data.get("context", {})
    print(f"{ctx.get('host_name', '?')}: {ctx.get('num_cpus', '?')} CPUs at {ctx.get('mhz_per_cpu', '?')} MHz, "
          f"{ctx.get('date', '')}; {args.statistic} of {args.repetitions} repetitions")
    for name, message in sorted(errors.items()):
        print(f"  {name}: {message}")
    if not times:
        sys.exit("report.py: no benchmark ran (see the errors above)")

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
