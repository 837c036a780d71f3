#!/usr/bin/env bash
# The link fuzzer for as long as you like: scripts/fuzz-long.sh [SECONDS] [JOBS] [RUNS]
# (default an hour on half the cores; RUNS ends it sooner, after that many
# executions in all). The corpus in build-fuzz/corpus grows
# from run to run, CI's smoke run starts from it too; crashing inputs land in
# build-fuzz/crashes and replay with build-fuzz/link-fuzzer FILE.
set -euo pipefail
cd "$(dirname "$0")/.."
usage() {
    {
        echo "usage: scripts/fuzz-long.sh [SECONDS] [JOBS] [RUNS]   (whole numbers, >= 1)"
        echo "  SECONDS  how long the jobs run; default 3600"
        echo "  JOBS     fuzzer processes; default half the cores ($(( $(nproc) > 1 ? $(nproc) / 2 : 1 )))"
        echo "  RUNS     stop after this many executions in all; default: no limit"
    } >&"$(( ${1:-2} == 0 ? 1 : 2 ))"
    exit "${1:-2}"
}
case "${1:-}" in --help|-h) usage 0 ;; esac
[ $# -le 3 ] || usage
for value in "$@"; do
    [[ "$value" =~ ^[1-9][0-9]{0,8}$ ]] || { echo "fuzz-long: '$value' is not a whole number from 1 to 999999999" >&2; usage; }
done
seconds="${1:-3600}"
jobs="${2:-$(( $(nproc) > 1 ? $(nproc) / 2 : 1 ))}"
fuzzer="$(bash fuzz/build.sh "$PWD/build-fuzz" | tail -1)"
bash fuzz/run.sh "$fuzzer" "$seconds" "$jobs" ${3:+"$3"}
