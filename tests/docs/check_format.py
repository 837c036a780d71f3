#!/usr/bin/env python3
"""The tree's C and C++ sources as the tree's .clang-format lays them out.

Layout is the formatter's, one pinned version of it (Debian 12's clang-format
14, which scripts/bootstrap.sh installs): another version may lay out the
same file otherwise, so a different one is refused, not trusted. Every file
git tracks under --root with a C or C++ ending is checked, but those under a
--skip folder; each that clang-format would change is named with the first
line it would change. --expect-findings turns the check round, for a fixture:
every file must be found unformatted.

Mend with: clang-format-14 -i FILE ...
"""

import argparse
import re
import shutil
import subprocess
import sys
from pathlib import Path

VERSION = 14
ENDINGS = (".c", ".h", ".cpp")


def formatter():
    """The pinned clang-format, or None with why on stderr."""
    for name in (f"clang-format-{VERSION}", "clang-format"):
        path = shutil.which(name)
        if not path:
            continue
        out = subprocess.run([path, "--version"], capture_output=True, text=True).stdout
        found = re.search(r"version (\d+)\.", out)
        if found and int(found.group(1)) == VERSION:
            return path
    print(f"check_format: no clang-format {VERSION} on PATH (scripts/bootstrap.sh installs clang-format-{VERSION})",
          file=sys.stderr)
    return None


def sources(root, skips):
    """The tracked C and C++ files below root, but those under skips."""
    listed = subprocess.run(["git", "-C", str(root), "ls-files", "-z"], capture_output=True, text=True)
    if listed.returncode != 0:
        names = [str(p.relative_to(root)) for p in root.rglob("*") if p.is_file()]
    else:
        names = [n for n in listed.stdout.split("\0") if n]
    return sorted(n for n in names
                  if n.endswith(ENDINGS) and not any(n == s or n.startswith(s.rstrip("/") + "/") for s in skips))


def first_change(tool, path):
    """The first line clang-format would change in path, or None."""
    out = subprocess.run([tool, "--dry-run", str(path)], capture_output=True, text=True)
    found = re.search(r":(\d+):\d+: warning", out.stderr)
    return int(found.group(1)) if found else None


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--root", type=Path, required=True)
    parser.add_argument("--skip", action="append", default=[])
    parser.add_argument("--expect-findings", action="store_true")
    args = parser.parse_args()
    tool = formatter()
    if tool is None:
        return 1
    files = sources(args.root, args.skip)
    if not files:
        print(f"check_format: no C or C++ file under {args.root}", file=sys.stderr)
        return 1
    found = {f: first_change(tool, args.root / f) for f in files}
    off = [f for f, line in found.items() if line is not None]
    if args.expect_findings:
        missed = [f for f in files if f not in off]
        for f in missed:
            print(f"check_format: {f} was meant to be found unformatted, and was not")
        return 1 if missed else 0
    for f in off:
        print(f"{f}:{found[f]}: not as .clang-format lays it out")
    if off:
        print(f"check_format: {len(off)} of {len(files)} files to mend: clang-format-{VERSION} -i FILE ...")
        return 1
    print(f"check_format: {len(files)} files as .clang-format lays them out")
    return 0


if __name__ == "__main__":
    sys.exit(main())
