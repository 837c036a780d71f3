#!/usr/bin/env bash
# The main job, end to end: the companion stand-in plays a 440 Hz tone into the
# region, the plug-in runs inside its AAX module (JUCE 8.0.8's AAX client) in the
# host stand-in, and what the track receives is written to out/demo.wav. Also
# renders the status panel in its four states (the editor made directly: JUCE's
# AAX GUI needs a native view this machine lacks).
# Extra arguments go to `kestrune-host run` (e.g. --layout 7.1.4 --seconds 10).
set -euo pipefail
cd "$(dirname "$0")/.."

export KESTRUNE_JUCE_DIR="$(bash scripts/bootstrap.sh | tail -1)"
export CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"
cmake --preset default >/dev/null
cmake --build --preset default --target kestrune-host kestrune-companion >/dev/null

bin=build/bin
mkdir -p out
"$bin/kestrune-companion" play --tone 440 --seconds 8 > out/companion.log &
companion=$!
trap 'kill $companion 2>/dev/null || true' EXIT
sleep 0.5
"$bin/kestrune-host" run --seconds 5 --out out/demo.wav "$@"
wait "$companion" || true
trap - EXIT
cat out/companion.log

for state in connected waiting inuse notconnected; do
    "$bin/kestrune-host" snapshot --state "$state" --out "out/panel-$state.png" >/dev/null
done
echo "status panel: out/panel-{connected,waiting,inuse,notconnected}.png"
echo "what the track received: out/demo.wav"
