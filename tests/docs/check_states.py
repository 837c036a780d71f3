#!/usr/bin/env python3
"""The link's table of states (link/STATES.md) against the code and the tests.

States: the `LinkState` values of link/MonitorShmHost.h are the States
table's, one row each.

Moves: every row of the transitions table makes the moves its From and Next
state columns name: (from, next) for each state named there, or, where the
next state reads "X, through Y", (from, Y) and (Y, X). A From of "any" is
every state; a row that keeps its state makes no move, and one that names
no state ("as rows ...") makes none of its own. The state names are those of
the States table. link/LinkMoves.h lists one move a line,
"{ LinkState::a, LinkState::b }, // rows ...": every move a row makes must be
listed, and each line must name exactly the rows that make its move.

Rows: every "row N" or "rows N, M and K to L" cited in link/ and tests/ must
be a row of the table, and every row must be named by at least one test case:
a case whose name begins with its rows ("rows 3, 7: ...") or a TEST whose
comment right above it begins with them ("// Rows 2, 25: ...").

--expect-findings runs it on a fixture whose lines say what must be found
there ("finds: KIND"): every such line must be reported with that kind, and
no other line may be.
"""

import argparse
import re
import sys
from pathlib import Path

from check_docs import Finding, fixture_verdict

STATES = Path("link/STATES.md")
MOVES = Path("link/LinkMoves.h")
HEADER = Path("link/MonitorShmHost.h")
CITING_FOLDERS = ("link", "tests")
SKIPPED = ("tests/docs",)  # the checks of documents, and their fixtures
TEXT_FILES = {".md", ".cpp", ".h", ".py", ".txt", ".sh"}
FINDS = re.compile(r"finds:\s*([\w-]+)")

# Between the words of a row list, a line may break inside a comment.
GAP = r"(?:\s|//|#|\*)+"
LIST = rf"\d+(?:(?:{GAP}|,|\band\b|\bto\b|\bor\b|\bthen\b)+\d+)*"
CITATION = re.compile(rf"\b[Rr]ows?{GAP}({LIST})")
# A test case's rows: all before the colon that ends them.
CASE_NAME = re.compile(r"\"[Rr]ows?\s+(\d[^\":]*):")
TEST_MACRO = re.compile(r"^\s*(TEST|TEST_F|TEST_P)\s*\(")
COMMENT_ROWS = re.compile(r"^\s*//\s*[Rr]ows?\s+(\d[^:]*)")
CODE_MOVE = re.compile(r"\{\s*LinkState::(\w+)\s*,\s*LinkState::(\w+)\s*\}\s*,?\s*(?://\s*(.*))?$")


def rows_of(text):
    """The row numbers of a list: "10, 11, 13", "13, 16 to 18", "13 and 21"."""
    words = re.findall(r"\d+|\bto\b", text)
    rows, i = set(), 0
    while i < len(words):
        if words[i] == "to":
            i += 1
        elif i + 2 < len(words) and words[i + 1] == "to" and words[i + 2] != "to":
            rows.update(range(int(words[i]), int(words[i + 2]) + 1))
            i += 3
        else:
            rows.add(int(words[i]))
            i += 1
    return rows


def table_cells(line):
    return [cell.strip() for cell in line.strip().strip("|").split("|")]


class Table:
    """The States table's names and the transitions table's rows."""

    def __init__(self, path):
        self.path = path
        self.names = {}  # "repair pending" -> "repairPending"
        self.name_lines = {}
        self.rows = {}  # number -> (line, from, next)
        for number, line in enumerate(path.read_text(encoding="utf-8").splitlines(), 1):
            if not line.lstrip().startswith("|"):
                continue
            cells = table_cells(line)
            value = re.fullmatch(r"`(\w+)`", cells[1]) if len(cells) > 1 else None
            if value and cells[0] not in ("State", "---"):
                self.names[cells[0]] = value.group(1)
                self.name_lines[cells[0]] = number
            elif len(cells) >= 4 and cells[0].isdigit():
                self.rows[int(cells[0])] = (number, cells[1], cells[3])

    def states_in(self, text):
        found = []
        for name in sorted(self.names, key=len, reverse=True):
            if re.search(rf"\b{re.escape(name)}\b", text):
                found.append(self.names[name])
                text = re.sub(rf"\b{re.escape(name)}\b", " ", text)
        return found

    def moves_of(self, row):
        _, source, target = self.rows[row]
        froms = list(self.names.values()) if source == "any" else self.states_in(source)
        before, _, after = target.partition("through")
        targets, via = self.states_in(before), self.states_in(after)
        if via:
            pairs = [(f, via[0]) for f in froms] + [(via[0], t) for t in targets]
        else:
            pairs = [(f, t) for f in froms for t in targets]
        return {(a, b) for a, b in pairs if a != b}

    def rows_making(self):
        making = {}
        for row in self.rows:
            for move in self.moves_of(row):
                making.setdefault(move, set()).add(row)
        return making


def check_states(root, table):
    """The enum's values against the States table's, each way."""
    text = (root / HEADER).read_text(encoding="utf-8")
    body = re.search(r"enum class LinkState\b[^{]*\{(.*?)\}", text, re.S)
    if not body:
        return [Finding(HEADER, 1, "state", "no enum class LinkState")]
    start = text.count("\n", 0, body.start(1)) + 1
    findings, values = [], set()
    for offset, line in enumerate(body.group(1).split("\n")):
        value = re.match(r"\s*(\w+)", line.split("//")[0])
        if value:
            values.add(value.group(1))
            if value.group(1) not in table.names.values():
                findings.append(Finding(HEADER, start + offset, "state",
                                        f"{value.group(1)} is no state of the States table in {STATES}"))
    for name, value in sorted(table.names.items()):
        if value not in values:
            findings.append(Finding(STATES, table.name_lines[name], "state", f"{value} is no LinkState value"))
    return findings


def check_moves(root, table):
    findings, listed = [], set()
    making = table.rows_making()
    moves_file = root / MOVES
    for number, line in enumerate(moves_file.read_text(encoding="utf-8").splitlines(), 1):
        match = CODE_MOVE.search(line)
        if not match:
            continue
        move = (match.group(1), match.group(2))
        listed.add(move)
        citation = CITATION.search(match.group(3) or "")
        cited = rows_of(citation.group(1)) if citation else set()
        due = making.get(move, set())
        if not due:
            findings.append(Finding(MOVES, number, "move", f"{move[0]} to {move[1]}: no row of {STATES} makes it"))
        elif cited != due:
            findings.append(Finding(MOVES, number, "move", f"{move[0]} to {move[1]}: names rows "
                                    f"{sorted(cited)}, made by rows {sorted(due)}"))
    for move, rows in sorted(making.items()):
        if move not in listed:
            for row in sorted(rows):
                findings.append(Finding(STATES, table.rows[row][0], "row-move",
                                        f"row {row}: {move[0]} to {move[1]} is not in {MOVES}"))
    return findings


def citing_files(root):
    for folder in CITING_FOLDERS:
        for path in sorted((root / folder).rglob("*")):
            relative = path.relative_to(root)
            if path.is_file() and path.suffix in TEXT_FILES and not relative.as_posix().startswith(SKIPPED):
                yield relative, path.read_text(encoding="utf-8", errors="replace")


def test_case_rows(text):
    """The rows each test case of a file names, by its name or its comment."""
    named = set()
    for match in CASE_NAME.finditer(text):
        named |= rows_of(match.group(1))
    lines = text.splitlines()
    for i, line in enumerate(lines):
        if TEST_MACRO.match(line):
            j = i - 1
            while j >= 0 and lines[j].lstrip().startswith("//"):
                j -= 1
            if j + 1 < i and COMMENT_ROWS.match(lines[j + 1]):
                named |= rows_of(COMMENT_ROWS.match(lines[j + 1]).group(1))
    return named


def check_rows(root, table):
    findings, named = [], set()
    for relative, text in citing_files(root):
        for match in CITATION.finditer(text):
            number = text.count("\n", 0, match.start()) + 1
            for row in sorted(rows_of(match.group(1)) - set(table.rows)):
                findings.append(Finding(relative, number, "cite", f"row {row} is not a row of {STATES}"))
        if relative.parts[0] == "tests":
            named |= test_case_rows(text)
    for row in sorted(set(table.rows) - named):
        findings.append(Finding(STATES, table.rows[row][0], "unnamed-row", f"row {row}: no test case names it"))
    return findings


def expected_findings(root):
    expected = {}
    for folder in CITING_FOLDERS:
        for path in sorted((root / folder).rglob("*")):
            if path.is_file():
                for number, line in enumerate(path.read_text(encoding="utf-8").splitlines(), 1):
                    match = FINDS.search(line)
                    if match:
                        expected[(path.relative_to(root), number)] = match.group(1)
    return expected


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--root", required=True, type=Path, help="the tree (link/STATES.md, LinkMoves.h, MonitorShmHost.h; tests/)")
    parser.add_argument("--expect-findings", action="store_true",
                        help="the tree is a fixture: report exactly the lines marked 'finds: KIND'")
    args = parser.parse_args()
    root = args.root.resolve()
    table = Table(root / STATES)
    if not table.names or not table.rows:
        print(f"{STATES}: no States table or no transitions table found")
        return 1

    findings = check_states(root, table) + check_moves(root, table) + check_rows(root, table)
    for finding in findings:
        print(finding)
    print(f"{len(table.rows)} rows, {len(table.rows_making())} moves, {len(findings)} findings")
    if not args.expect_findings:
        return 1 if findings else 0

    return fixture_verdict(findings, expected_findings(root))


if __name__ == "__main__":
    sys.exit(main())
