#!/usr/bin/env bash
# A minute of the link fuzzer (libFuzzer with ASan and UBSan) on every change.
# KESTRUNE_FUZZ_SECONDS sets the length; scripts/fuzz-long.sh is the long run.
set -euo pipefail
cd "$(dirname "$0")/../.."
fuzzer="$(bash fuzz/build.sh "$PWD/build-fuzz" | tail -1)"
bash fuzz/run.sh "$fuzzer" "${KESTRUNE_FUZZ_SECONDS:-60}" 1
