#!/usr/bin/env python3
"""Every Markdown file in the tree against the tree and the built tools.

Links: every relative link [text](target) names a file or folder that exists,
and a #anchor in it names a heading of the Markdown file it points into.

Commands: every line of a fenced block marked sh, bash, shell or console
(console: only the lines after a "$ " prompt) is split into its simple commands,
and each must name something that exists:
  - a script by its path in the tree (bash scripts/demo.sh, scripts/x.sh,
    python3 bench/report.py); a Python script's options must be in its --help;
  - a built tool (kestrune-host, build/bin/kestrune-companion, ...) by its name
    in the build's bin folder; its subcommand must be one its usage lines list,
    and its options must be in the subcommand's --help where the tool's help
    says its commands have one ("COMMAND --help"), else in the tool's own;
  - cmake and ctest with a --preset that CMakePresets.json defines;
  - anything else, a program on this machine's PATH.
The help texts are read from the tools at run time, so a new option or
subcommand is known as soon as the tool has it.

--expect-findings runs it on a fixture whose lines say what must be found
there ("expect: KIND"): every such line must be reported with that kind, and
no other line may be.
"""

import argparse
import functools
import json
import os
import re
import shlex
import shutil
import subprocess
import sys
from pathlib import Path

SKIPPED_FOLDERS = {".git", "out", "node_modules", "_deps"}
COMMAND_FENCES = {"sh", "bash", "shell", "console"}
FENCE = re.compile(r"^(\s*)(```+|~~~+)\s*([\w+-]*)")
LINK = re.compile(r"!?\[(?:[^\[\]]|\[[^\]]*\])*\]\(\s*<?([^)\s>]+)>?(?:\s+\"[^\"]*\")?\s*\)")
CODE_SPAN = re.compile(r"(`+)(?:(?!\1).)+?\1")
HEADING = re.compile(r"^\s{0,3}#{1,6}\s+(.*?)\s*#*\s*$")
EXPECT = re.compile(r"expect:\s*([\w-]+)")
SCRIPT_RUNNERS = {"bash", "sh", "python3", "python"}
# Words that run the command after them; the options they take are skipped.
WRAPPERS = {"sudo": 0, "env": 0, "time": 0, "nice": 0, "exec": 0, "setpriv": 0, "taskset": 1, "flock": 1}


class Finding:
    def __init__(self, path, line, kind, message):
        self.path, self.line, self.kind, self.message = path, line, kind, message

    def __str__(self):
        return f"{self.path}:{self.line}: [{self.kind}] {self.message}"


def markdown_files(root, skips):
    for folder, subfolders, files in os.walk(root):
        here = Path(folder)
        rel = here.relative_to(root)
        subfolders[:] = sorted(s for s in subfolders
                               if s not in SKIPPED_FOLDERS and not (rel == Path(".") and s.startswith("build"))
                               and (rel / s).as_posix() not in skips)
        for name in sorted(files):
            if name.endswith(".md"):
                yield here / name


def split_blocks(lines):
    """Yields (kind, language, first line number, lines): kind 'text' or 'fence'."""
    block, fence, language, start = [], None, "", 1
    for number, line in enumerate(lines, 1):
        match = FENCE.match(line)
        if fence is None and match:
            if block:
                yield "text", "", start, block
            block, fence, language, start = [], match.group(2), match.group(3).lower(), number + 1
        elif fence is not None and line.strip().startswith(fence[0] * len(fence)) and not line.strip().strip(fence[0]):
            yield "fence", language, start, block
            block, fence, start = [], None, number + 1
        else:
            block.append(line)
    if block:
        yield ("fence" if fence else "text"), language, start, block


def slug(heading):
    """GitHub's anchor for a heading."""
    text = re.sub(r"[`*_]|<[^>]+>", "", heading)
    text = re.sub(r"\[([^\]]*)\]\([^)]*\)", r"\1", text)
    text = "".join(c for c in text.lower() if c.isalnum() or c in " -_")
    return text.replace(" ", "-")


@functools.lru_cache(maxsize=None)
def anchors_of(path):
    found, seen = set(), {}
    for kind, _, _, block in split_blocks(path.read_text(encoding="utf-8").splitlines()):
        if kind != "text":
            continue
        for line in block:
            match = HEADING.match(line)
            if match:
                base = slug(match.group(1))
                count = seen.get(base, 0)
                seen[base] = count + 1
                found.add(base if count == 0 else f"{base}-{count}")
    return found


def check_links(root, path, start, block):
    for offset, line in enumerate(block):
        for match in LINK.finditer(CODE_SPAN.sub("", line)):
            target = match.group(1)
            if re.match(r"^[a-z][a-z0-9+.-]*:", target, re.I) or target.startswith("//"):
                continue  # a URL, not a file of the tree
            file_part, _, anchor = target.partition("#")
            where = path if not file_part else (path.parent / file_part)
            number = start + offset
            if file_part and not where.exists():
                yield Finding(path.relative_to(root), number, "link", f"{target}: no such file in the tree")
            elif anchor and where.is_file() and where.suffix == ".md" and anchor.lower() not in anchors_of(where.resolve()):
                yield Finding(path.relative_to(root), number, "anchor", f"{target}: no heading with that anchor")


class Tools:
    """What the built tools say of themselves, asked once each."""

    def __init__(self, bin_dir):
        self.bin_dir = Path(bin_dir)

    def path(self, name):
        candidate = self.bin_dir / name
        return candidate if candidate.is_file() and os.access(candidate, os.X_OK) else None

    @functools.lru_cache(maxsize=None)
    def help(self, *words):
        """The help text of a tool (words[0]) or of one of its subcommands, or None."""
        command = [str(self.path(words[0])), *words[1:], "--help"]
        try:
            result = subprocess.run(command, capture_output=True, text=True, timeout=20,
                                    stdin=subprocess.DEVNULL)
        except (OSError, subprocess.TimeoutExpired) as e:
            return None if len(words) > 1 else f"<{e}>"
        text = result.stdout + result.stderr
        if len(words) > 1:
            # A subcommand with no help of its own fails, or does its work instead.
            return text if result.returncode == 0 and re.search(r"\busage\b", text, re.I) else None
        return text


@functools.lru_cache(maxsize=None)
def script_help(script):
    try:
        result = subprocess.run([sys.executable, str(script), "--help"], capture_output=True, text=True,
                                timeout=60, stdin=subprocess.DEVNULL)
    except (OSError, subprocess.TimeoutExpired):
        return None
    return result.stdout if result.returncode == 0 else None


def mentions_option(help_text, option):
    """Whether the help names the option (or a family it belongs to, written --prefix_* or --prefix*)."""
    if re.search(r"(?<![\w-])" + re.escape(option) + r"(?![\w-])", help_text):
        return True
    return any(option.startswith(prefix) for prefix in re.findall(r"(?<![\w-])(--?[\w-]+?)\*", help_text))


def options_of(words):
    """The option names among the words: --name (of --name=value) and -x."""
    for word in words:
        if word == "--":
            break
        if word == "--help":
            continue  # what the check itself asks every tool
        if re.match(r"^--[A-Za-z][\w-]*", word):
            yield word.split("=", 1)[0]
        elif re.match(r"^-[A-Za-z]$", word):
            yield word


def simple_commands(text):
    """The simple commands of one shell line: words split at |, &&, ||, ; and &."""
    lexer = shlex.shlex(text, posix=True, punctuation_chars=";&|")
    lexer.whitespace_split = True
    lexer.commenters = "#"
    command = []
    for word in lexer:
        if word and set(word) <= set(";&|"):
            if command:
                yield command
            command = []
        else:
            command.append(word)
    if command:
        yield command


def unwrap(words):
    """The words from the command a wrapper (sudo, env, flock FILE, setpriv ...) runs."""
    while words:
        if re.match(r"^[A-Za-z_][A-Za-z0-9_]*=", words[0]):
            words = words[1:]
        elif words[0] in WRAPPERS:
            arguments = WRAPPERS[words[0]]
            words = words[1:]
            while words and words[0].startswith("-"):
                words = words[1:]
            words = words[arguments:]
        else:
            return words
    return words


class CommandChecker:
    def __init__(self, root, tools):
        self.root, self.tools = root, tools
        presets_file = root / "CMakePresets.json"
        presets = json.loads(presets_file.read_text()) if presets_file.exists() else {}
        self.presets = {kind: {p["name"] for p in presets.get(kind, [])}
                        for kind in ("configurePresets", "buildPresets", "testPresets")}

    def check(self, words):
        """What is wrong with one simple command, as a list of (kind, message)."""
        words = unwrap(words)
        if not words:
            return []
        program = words[0]
        if program in SCRIPT_RUNNERS and len(words) > 1 and not words[1].startswith("-"):
            return self.check_script(words[1], words[2:], python=program.startswith("python"))
        if program in SCRIPT_RUNNERS:
            return []  # bash -c, python3 -m: nothing of ours named
        if program in ("cmake", "ctest"):
            return self.check_cmake(program, words[1:])
        if self.tools.path(Path(program).name) or Path(program).name.startswith("kestrune-"):
            return self.check_tool(program, words[1:])
        if "/" in program:
            return self.check_script(program, words[1:], python=program.endswith(".py"))
        if program == "cd" or shutil.which(program):
            return []
        return [("program", f"{program}: no script in the tree, no built tool and no program on PATH")]

    def check_script(self, name, arguments, python):
        script = self.root / name
        if not script.is_file():
            return [("script", f"{name}: no such script in the tree")]
        if not python:
            return []
        help_text = script_help(script)
        if help_text is None:
            return [("script", f"{name} --help fails")]
        # A script that hands other options to a tool it names (report.py to kestrune-bench).
        forwarded = [self.tools.help(t) or "" for t in sorted(set(re.findall(r"\bkestrune-[\w-]+", help_text)))
                     if self.tools.path(t)]
        return [("option", f"{name}: {option} is not in its --help")
                for option in options_of(arguments)
                if not mentions_option(help_text, option) and not any(mentions_option(h, option) for h in forwarded)]

    def check_tool(self, program, arguments):
        name = Path(program).name
        if not self.tools.path(name):
            return [("tool", f"{program}: {name} is not built in {self.tools.bin_dir}")]
        top = self.tools.help(name)
        subcommand = arguments[0] if arguments and not arguments[0].startswith("-") else None
        help_text = top
        if subcommand is not None:
            known = self.subcommands(name, top)
            if known and subcommand not in known:
                return [("subcommand", f"{name} {subcommand}: its --help lists only {', '.join(sorted(known))}")]
            # Only a tool that says its commands have help of their own is asked:
            # another would take "status --help" as "status" and do its work.
            if re.search(r"\b(COMMAND|SUBCOMMAND|" + re.escape(subcommand) + r")\s+--help\b", top, re.I):
                help_text = self.tools.help(name, subcommand) or top
        return [("option", f"{name}{' ' + subcommand if subcommand else ''}: {option} is not in its --help")
                for option in options_of(arguments) if not mentions_option(help_text, option)]

    @staticmethod
    def subcommands(name, help_text):
        """The words its usage lines put right after the tool's name: "usage: NAME run|scan [...]"."""
        found = set()
        for match in re.finditer(r"^\s*(?:usage:\s*)?" + re.escape(name) + r"\s+([A-Za-z][\w|-]*)", help_text, re.M | re.I):
            found.update(w for w in match.group(1).split("|") if w)
        return found

    def check_cmake(self, program, arguments):
        problems = []
        for i, word in enumerate(arguments):
            preset = word.split("=", 1)[1] if word.startswith("--preset=") else (
                arguments[i + 1] if word == "--preset" and i + 1 < len(arguments) else None)
            if preset is None:
                continue
            kind = "testPresets" if program == "ctest" else (
                "buildPresets" if "--build" in arguments else "configurePresets")
            if preset not in self.presets[kind]:
                problems.append(("preset", f"{program}: no {kind[:-7]} preset {preset} in CMakePresets.json"))
        return problems


def command_lines(language, start, block):
    """(line number, shell text) of each command in a fenced block, continuations joined."""
    pending, first = "", None
    for offset, line in enumerate(block):
        number = start + offset
        if language == "console" and not pending:
            if not line.lstrip().startswith("$ "):
                continue
            line = line.lstrip()[2:]
        if first is None:
            first = number
        if line.rstrip().endswith("\\"):
            pending += line.rstrip()[:-1] + " "
            continue
        yield first, pending + line
        pending, first = "", None
    if pending:
        yield first, pending


def check_commands(root, path, checker, language, start, block):
    for number, text in command_lines(language, start, block):
        try:
            commands = list(simple_commands(text))
        except ValueError as e:
            yield Finding(path.relative_to(root), number, "shell", f"{text.strip()}: {e}")
            continue
        for words in commands:
            for kind, message in checker.check(words):
                yield Finding(path.relative_to(root), number, kind, message)


def check_tree(root, bin_dir, skips):
    checker = CommandChecker(root, Tools(bin_dir))
    files, findings = 0, []
    for path in markdown_files(root, skips):
        files += 1
        for kind, language, start, block in split_blocks(path.read_text(encoding="utf-8").splitlines()):
            if kind == "text":
                findings += check_links(root, path, start, block)
            elif language in COMMAND_FENCES:
                findings += check_commands(root, path, checker, language, start, block)
    return files, findings


def expected_findings(root, skips):
    expected = {}
    for path in markdown_files(root, skips):
        for number, line in enumerate(path.read_text(encoding="utf-8").splitlines(), 1):
            match = EXPECT.search(line)
            if match:
                expected[(path.relative_to(root), number)] = match.group(1)
    return expected


def fixture_verdict(findings, expected):
    """1 unless the findings are exactly the fixture's expected ones, each of its kind."""
    found = {}
    for f in findings:
        found.setdefault((Path(f.path), f.line), set()).add(f.kind)
    failed = False
    for (path, line), kind in sorted(expected.items()):
        if kind not in found.get((path, line), set()):
            print(f"MISSED {path}:{line}: expected a finding of kind {kind}")
            failed = True
    for (path, line), kinds in sorted(found.items()):
        if (path, line) not in expected:
            print(f"UNEXPECTED {path}:{line}: {', '.join(sorted(kinds))}")
            failed = True
    if not expected:
        print("the fixture marks no expected finding")
        failed = True
    print("the check sees every fault in the fixture" if not failed else "the check is blind or wrong here")
    return 1 if failed else 0


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--root", required=True, type=Path, help="the tree whose Markdown files are checked")
    parser.add_argument("--bin", required=True, help="the build's folder of tools (kestrune-host, ...)")
    parser.add_argument("--skip", action="append", default=[], help="a folder of the tree to leave out")
    parser.add_argument("--expect-findings", action="store_true",
                        help="the tree is a fixture: report exactly the lines marked 'expect: KIND'")
    args = parser.parse_args()
    root = args.root.resolve()
    skips = {Path(s).as_posix() for s in args.skip}

    files, findings = check_tree(root, args.bin, skips)
    for finding in findings:
        print(finding)
    print(f"{files} Markdown files, {len(findings)} findings")
    if files == 0:
        print(f"no Markdown file under {root}")
        return 1
    if not args.expect_findings:
        return 1 if findings else 0

    return fixture_verdict(findings, expected_findings(root, skips))


if __name__ == "__main__":
    sys.exit(main())
