#!/usr/bin/env python3
"""Configures the macOS release preset's options on this Linux machine, with the
platform switch set to Darwin, and shows that the configuration holds nothing
Linux-only: no target the bundle does not need, no Linux source, no package
check in our CMake files (the release needs Xcode and CMake alone), and
nothing of the tests' builds: the link's check of its moves stays out.

The Linux test build's options (the default preset) go through the same check
as the control: each kind of finding must turn up there, or the check is blind.
"""
import argparse
import json
import re
import shutil
import subprocess
import sys
from pathlib import Path

RELEASE_PRESET = "macos-aax"
CONTROL_PRESET = "default"
# The bundle needs the plug-in's code (JUCE's format targets around it) and the link.
BUNDLE_TARGETS = {"KestruneMonitor", "KestruneMonitor_All", "KestruneMonitor_AAX", "kestrune_link", "kestrune_warnings"}
LINUX_SOURCE = re.compile(r"Linux\.(cpp|h)$")
NOT_IN_BUNDLE = re.compile(r"^(tests|host|standin|companion|bench|fuzz)/")
# The tests' builds stop on a move of the link's state no row allows; the bundle never does.
MOVE_CHECK = "KESTRUNE_CHECK_LINK_MOVES"
PACKAGE_CHECKS = {"find_package", "pkg_check_modules", "pkg_search_module", "find_library", "find_path"}


def preset_variables(source, name):
    presets = {p["name"]: p for p in json.loads((source / "CMakePresets.json").read_text())["configurePresets"]}
    variables, preset = {}, presets[name]
    chain = [preset]
    while "inherits" in chain[-1]:
        parent = chain[-1]["inherits"]
        chain.append(presets[parent if isinstance(parent, str) else parent[0]])
    for p in reversed(chain):
        for key, value in p.get("cacheVariables", {}).items():
            variables[key] = value["value"] if isinstance(value, dict) else value
    # Values read from the environment are the machine's, not the option set's.
    return {k: str(v) for k, v in variables.items() if "$env{" not in str(v)}


def our_cmake_files(source):
    skip = ("build", ".git", "out")
    return [f for f in source.rglob("*") if f.is_file() and (f.name == "CMakeLists.txt" or f.suffix == ".cmake")
            and not any(part.startswith(skip) for part in f.relative_to(source).parts)]


def configure(cmake, source, build, variables, juce):
    shutil.rmtree(build / ".cmake" / "api", ignore_errors=True)
    (build / ".cmake" / "api" / "v1" / "query").mkdir(parents=True, exist_ok=True)
    (build / ".cmake" / "api" / "v1" / "query" / "codemodel-v2").write_text("")
    (build / "CMakeCache.txt").unlink(missing_ok=True)
    trace = build / "trace.json"
    command = [cmake, "-S", str(source), "-B", str(build), "-G", "Ninja",
               "--trace-expand", "--trace-format=json-v1", f"--trace-redirect={trace}"]
    command += [f"--trace-source={f}" for f in our_cmake_files(source)]
    command += [f"-D{k}={v}" for k, v in variables.items()]
    if juce:
        command.append(f"-DFETCHCONTENT_SOURCE_DIR_JUCE={juce}")
    result = subprocess.run(command, capture_output=True, text=True)
    if result.returncode != 0:
        print(result.stdout[-4000:], result.stderr[-4000:])
        raise SystemExit(f"configuring {build.name} failed")
    return trace


def targets(build, source):
    reply = build / ".cmake" / "api" / "v1" / "reply"
    index = json.loads(sorted(reply.glob("index-*.json"))[-1].read_text())
    codemodel = json.loads((reply / index["reply"]["codemodel-v2"]["jsonFile"]).read_text())
    for entry in codemodel["configurations"][0]["targets"]:
        target = json.loads((reply / entry["jsonFile"]).read_text())
        folder = Path(target["paths"]["source"])
        if folder.is_absolute() or folder.parts[:1] == ("_deps",):
            continue # JUCE's own, or fetched
        sources = [s["path"] for s in target.get("sources", [])]
        defines = {d["define"] for group in target.get("compileGroups", []) for d in group.get("defines", [])}
        yield target["name"], [s for s in sources if not Path(s).is_absolute()], defines


def findings(build, source, trace):
    found = {"Linux-only source": [], "Linux AAX module": [], "package check": [], "format beside AAX": [],
             "target beyond the bundle": [], "source beyond the bundle": [], "move check": []}
    names = set()
    for name, sources, defines in targets(build, source):
        names.add(name)
        if MOVE_CHECK in defines:
            found["move check"].append(f"{name}: {MOVE_CHECK}")
        if name not in BUNDLE_TARGETS:
            found["target beyond the bundle"].append(name)
        for s in sources:
            if LINUX_SOURCE.search(s):
                found["Linux-only source"].append(f"{name}: {s}")
            elif NOT_IN_BUNDLE.search(s):
                found["source beyond the bundle"].append(f"{name}: {s}")
    for line in trace.read_text().splitlines()[1:]:
        call = json.loads(line)
        where = f"{Path(call['file']).relative_to(source)}:{call['line']}"
        command = call["cmd"].lower()
        if command in PACKAGE_CHECKS:
            found["package check"].append(f"{where}: {call['cmd']}({' '.join(call['args'])})")
        elif command == "include" and call["args"][:1] == ["KestruneAaxLinux"]:
            found["Linux AAX module"].append(f"{where}: include(KestruneAaxLinux)")
        elif command == "juce_add_plugin":
            # The bundle carries the AAX client layer and no other format's.
            formats = ";".join(call["args"][call["args"].index("FORMATS") + 1:]).split(";")
            found["format beside AAX"] += [f"{where}: {f}" for f in formats if f != "AAX"]
    return found, names


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--source", required=True, type=Path)
    parser.add_argument("--work", required=True, type=Path)
    parser.add_argument("--cmake", default="cmake")
    parser.add_argument("--juce", default="")
    args = parser.parse_args()
    source = args.source.resolve()
    if not args.juce:
        print("no local JUCE (FETCHCONTENT_SOURCE_DIR_JUCE is empty): the release configure would fetch it; skipped")
        return 77

    release = preset_variables(source, RELEASE_PRESET) | {"KESTRUNE_PLATFORM": "Darwin"}
    control = preset_variables(source, CONTROL_PRESET) | {"KESTRUNE_PLATFORM": "Linux"}
    print(f"release option set: {release}")
    print(f"control option set: {control}")

    failed = False
    for label, variables in (("release", release), ("control", control)):
        build = args.work / label
        trace = configure(args.cmake, source, build, variables, args.juce)
        found, names = findings(build, source, trace)
        print(f"\n{label}: {len(names)} targets of ours: {', '.join(sorted(names))}")
        for kind, items in found.items():
            for item in items[:12]:
                print(f"  {kind}: {item}")
            if len(items) > 12:
                print(f"  {kind}: ... {len(items) - 12} more")
        if label == "release":
            missing = {"KestruneMonitor", "kestrune_link"} - names
            if missing or any(found.values()):
                failed = True
                print(f"  FAIL: the release configuration {'lacks ' + ', '.join(missing) if missing else 'holds Linux-only parts or parts the bundle does not need'}")
        else:
            blind = [kind for kind, items in found.items() if not items]
            if blind:
                failed = True
                print(f"  FAIL: the control shows no {', '.join(blind)}: the check cannot see them")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
