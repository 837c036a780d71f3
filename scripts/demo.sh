#!/usr/bin/env bash
# The main job, end to end: the companion stand-in plays a 440 Hz tone into the
# region, the plug-in runs inside its AAX module (JUCE 8.0.8's AAX client) in the
# host stand-in, and what the track receives is written to out/demo.wav. Also
# renders the status panel in its four states (the editor made directly: JUCE's
# AAX GUI needs a native view this machine lacks).
# Extra arguments go to `kestrune-host run` (e.g. --layout 7.1.4 --seconds 10,
# --out other.wav); the companion plays for as long as the run lasts.
set -euo pipefail
cd "$(dirname "$0")/.."

export KESTRUNE_JUCE_DIR="$(bash scripts/bootstrap.sh | tail -1)"
export CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"

# What the run is asked for, so the companion covers it and the summary names
# the right file. `kestrune-host run` itself checks every value.
seconds=5
wav=out/demo.wav
args=("$@")
for ((i = 0; i < ${#args[@]}; ++i)); do
    case "${args[i]}" in
        --seconds) seconds="${args[i + 1]:-$seconds}" ;;
        --out) wav="${args[i + 1]:-$wav}" ;;
        --help|-h) build/bin/kestrune-host run --help 2>/dev/null || echo "usage: bash scripts/demo.sh [kestrune-host run options]"; exit 0 ;;
    esac
done
if ! [[ "$seconds" =~ ^[0-9]+([.][0-9]+)?$ ]]; then
    echo "demo: --seconds wants a number of seconds, not '$seconds'" >&2
    exit 2
fi

mkdir -p out
echo "demo: configuring (log in out/configure.log)"
if ! cmake --preset default > out/configure.log 2>&1; then
    cat out/configure.log >&2
    echo "demo: configuring failed (above)" >&2
    exit 1
fi
echo "demo: building kestrune-host, kestrune-companion and the AAX module (the first build takes several minutes)"
if ! cmake --build --preset default --target kestrune-host kestrune-companion; then
    echo "demo: the build failed (above)" >&2
    exit 1
fi

bin=build/bin
companion_seconds="$(awk -v s="$seconds" 'BEGIN { printf "%.1f", s + 3 }')"
"$bin/kestrune-companion" play --tone 440 --seconds "$companion_seconds" > out/companion.log 2>&1 &
companion=$!
trap 'kill $companion 2>/dev/null || true' EXIT
sleep 0.5
status=0
"$bin/kestrune-host" run --seconds 5 --out out/demo.wav "$@" | tee out/run.log || status=${PIPESTATUS[0]}
kill "$companion" 2>/dev/null || true
wait "$companion" || true
trap - EXIT
cat out/companion.log
if [ "$status" -ne 0 ]; then
    echo "demo: kestrune-host run failed (exit $status)" >&2
    exit "$status"
fi
# What the WAV's silence is made of, from the run's own two figures.
underruns="$(sed -n 's/^  underruns: *\([0-9]*\) frames.*/\1/p' out/run.log)"
silent="$(sed -n 's/^  silent frames: *\([0-9]*\) of.*/\1/p' out/run.log)"
if [ -n "$underruns" ] && [ -n "$silent" ]; then
    echo "underruns: $underruns frames the plug-in had nothing for (its own count). A claim empties the ring; if the"
    echo "  first blocks come before the companion refills it at its next tick, they are those; any later one is a gap."
    echo "silent frames: $silent frames of $wav are exactly 0: the underruns, and $((silent - underruns)) of the tone's own"
    echo "  (a 440 Hz sine starts at 0)."
fi

for state in connected waiting inuse notconnected; do
    "$bin/kestrune-host" snapshot --state "$state" --out "out/panel-$state.png" >/dev/null
done
echo "status panel: out/panel-{connected,waiting,inuse,notconnected}.png"
echo "what the track received: $wav"
