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

# Coverage (edges and comparisons) only where the fuzzer is to explore: the
# link, every source in link/. The harness's own checks walk whole regions and
# buffers; instrumented, their loops would be most of each execution's time
# and guide nothing in the link. Everything is under ASan and UBSan; only the
# harness gets libFuzzer's main.
flags=(-std=c++17 -g -fno-omit-frame-pointer -fsanitize=address,undefined -fno-sanitize-recover=all
       -Wall -Wextra -I "$root/link" -I "$root/tests/support")
# The copy kernels (PlanarCopy) get edges without comparison tracing: their
# comparisons are loop bounds over frames and channels, traced once per sample,
# while the values they derive from are compared, and traced, in the reading
# rule (MonitorShmHost) first.
coverage() {
    case "$(basename "$1")" in
        PlanarCopy.cpp) echo -fsanitize-coverage=inline-8bit-counters,indirect-calls,pc-table ;;
        *) echo -fsanitize=fuzzer-no-link ;;
    esac
}
objects=()
for source in "$root"/link/*.cpp; do
    case "$(basename "$source")" in *Darwin.cpp) continue ;; esac # macOS's twin of a *Linux.cpp
    object="$out/link-$(basename "$source" .cpp).o"
    "$cxx" "${flags[@]}" -O1 $(coverage "$source") -c "$source" -o "$object"
    objects+=("$object")
done
for source in "$root"/fuzz/*.cpp; do
    object="$out/fuzz-$(basename "$source" .cpp).o"
    "$cxx" "${flags[@]}" -O2 -c "$source" -o "$object"
    objects+=("$object")
done
"$cxx" "${flags[@]}" -fsanitize=fuzzer "${objects[@]}" -o "$out/link-fuzzer"
echo "$out/link-fuzzer"
