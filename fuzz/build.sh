#!/usr/bin/env bash
# Builds the link fuzzer with libFuzzer, ASan and UBSan straight from the
# sources, without the project's CMake: fuzz/build.sh [output folder].
# Needs clang and its runtime libraries (Debian: clang, libclang-rt-14-dev).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
out="${1:-$root/build-fuzz}"
mkdir -p "$out"

cxx="${FUZZ_CXX:-}"
if [ -z "$cxx" ]; then
    for candidate in clang++ clang++-19 clang++-18 clang++-17 clang++-16 clang++-15 clang++-14; do
        command -v "$candidate" >/dev/null 2>&1 && { cxx="$candidate"; break; }
    done
fi
[ -n "$cxx" ] || { echo "fuzz/build.sh: no clang++ found (install clang and libclang-rt-14-dev)" >&2; exit 1; }

# The link (every source in link/) is instrumented for coverage too; only the
# harness gets libFuzzer's main.
flags=(-std=c++17 -O1 -g -fno-omit-frame-pointer -fsanitize=address,undefined -fno-sanitize-recover=all
       -I "$root/link")
objects=()
for source in "$root"/link/*.cpp; do
    object="$out/$(basename "$source" .cpp).o"
    "$cxx" "${flags[@]}" -fsanitize=fuzzer-no-link -c "$source" -o "$object"
    objects+=("$object")
done
"$cxx" "${flags[@]}" -fsanitize=fuzzer "$root/fuzz/LinkFuzzer.cpp" "${objects[@]}" -o "$out/link-fuzzer"
echo "$out/link-fuzzer"
