#!/usr/bin/env bash
# The link fuzzer for as long as you like: scripts/fuzz-long.sh [SECONDS] [JOBS] [RUNS]
# (default an hour on half the cores; RUNS ends it sooner, after that many
# executions in all). The corpus in build-fuzz/corpus grows
# from run to run, CI's smoke run starts from it too; crashing inputs land in
# build-fuzz/crashes and replay with build-fuzz/link-fuzzer FILE.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-3600}"
jobs="${2:-$(( $(nproc) > 1 ? $(nproc) / 2 : 1 ))}"
fuzzer="$(bash fuzz/build.sh "$PWD/build-fuzz" | tail -1)"
bash fuzz/run.sh "$fuzzer" "$seconds" "$jobs" ${3:+"$3"}
