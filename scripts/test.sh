#!/usr/bin/env bash
# Everything from a fresh Debian 12 machine to green tests: installs what is
# missing, builds, runs the test suite, then the sanitizer builds of the
# JUCE-free parts. Extra stages in scripts/test.d/*.sh run last, in order.
set -euo pipefail
cd "$(dirname "$0")/.."

# Bootstrap's last line is the JUCE folder; when it fails, its own message is
# the last word and its status the script's.
juce_dir="$(bash scripts/bootstrap.sh)" || exit
export KESTRUNE_JUCE_DIR="${juce_dir##*$'\n'}"
export CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"

stage() { echo; echo "== $* ($(date +%T))"; }

stage "build"
cmake --preset default >/dev/null
cmake --build --preset default

stage "tests"
ctest --preset default -j "$(nproc)"

for sanitizer in tsan asan; do
    stage "tests under $sanitizer"
    cmake --preset "$sanitizer" >/dev/null
    cmake --build --preset "$sanitizer"
    ctest --preset "$sanitizer" -j "$(nproc)"
done

for extra in scripts/test.d/*.sh; do
    [ -e "$extra" ] || continue
    stage "$(basename "$extra" .sh)"
    bash "$extra"
done
