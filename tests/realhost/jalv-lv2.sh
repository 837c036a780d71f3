#!/usr/bin/env bash
# The LV2 build in jalv on a JACK server with the dummy driver, with the
# companion stand-in playing the numbered pattern: jack_capture's recording
# of the plug-in's outputs must be the pattern, frame for frame.
#   jalv-lv2.sh LV2_BUNDLE PLUGIN_URI COMPANION CHECKER
# Exit 77 (skip) only when jalv or JACK can not run here.
set -uo pipefail

bundle=$1 uri=$2 companion=$3 checker=$4
here=$(cd "$(dirname "$0")" && pwd)
seconds=3

skip() { echo "SKIP: $*"; exit 77; }
fail() {
    echo "FAIL: $*"
    tail -n 20 "$work"/*.log 2>/dev/null
    "$companion" status
    exit 1
}

bash "$here/install-hosts.sh" || skip "jalv's and JACK's Debian packages can not be installed here"
for tool in jackd jalv jack_capture jack_lsp; do
    command -v "$tool" >/dev/null || skip "$tool is missing after installing the hosts"
done
# The companion application plays in real time; starved of the CPU by a busy
# machine it would leave the ring empty. Real-time priority where allowed.
realtime=""
chrt -f 10 true 2>/dev/null && realtime="chrt -f 10"

work=$(mktemp -d /tmp/kestrune-jalv.XXXXXX)
jackdPid="" companionPid="" jalvPid=""
# Stops a process, waiting up to 5 s before killing it outright.
stop() {
    [ -n "$1" ] || return 0
    kill "$1" 2>/dev/null
    for ((t = 0; t < 50; ++t)); do kill -0 "$1" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$1" 2>/dev/null
    wait "$1" 2>/dev/null
}
# Clients first: a server that goes while clients hold it may not unregister.
cleanup() {
    exec 3>&- 2>/dev/null
    stop "$jalvPid"
    stop "$companionPid"
    stop "$jackdPid"
    rm -rf "$work"
}
trap cleanup EXIT
[ -f "$bundle/manifest.ttl" ] || fail "no LV2 bundle at $bundle"
# A server of our own, so that no other JACK user on the machine is touched;
# one fixed name, so that JACK reclaims its entry after a run that died (the
# region lock keeps two runs apart). Clients must not start a server of their
# own when ours is missing.
export HOME="$work" JACK_DEFAULT_SERVER=kestrune-realhost JACK_NO_START_SERVER=1 JACK_NO_AUDIO_RESERVATION=1
export LV2_PATH="$(dirname "$bundle")"

# Polls `command` until it succeeds, for at most `tenths` tenths of a second.
await() {
    local tenths=$1; shift
    for ((i = 0; i < tenths; ++i)); do "$@" >/dev/null 2>&1 && return 0; sleep 0.1; done
    return 1
}

# Where real-time scheduling is allowed, the server and its clients' process
# threads take it too: a busy machine must not make them miss cycles.
startJack() {
    jackd "$@" --sync --timeout 5000 -n "$JACK_DEFAULT_SERVER" -d dummy -r 48000 -p 256 >>"$work/jackd.log" 2>&1 &
    jackdPid=$!
    await 600 jack_lsp && return 0
    stop "$jackdPid"
    jackdPid=""
    echo "jackd $* did not come up:"; tail -n 5 "$work/jackd.log"
    return 1
}
{ [ -n "$realtime" ] && startJack --realtime --realtime-priority 20; } || startJack --no-realtime \
    || { cat "$work/jackd.log"; skip "jackd -d dummy does not start here"; }

$realtime "$companion" play --pattern --seconds 120 >"$work/companion.log" 2>&1 &
companionPid=$!

# jalv quits at the end of its input: a FIFO held open keeps it running.
mkfifo "$work/jalv.in"
exec 3<>"$work/jalv.in"
jalv -n kmon -x "$uri" <"$work/jalv.in" >"$work/jalv.log" 2>&1 &
jalvPid=$!
hasOutputs() { jack_lsp kmon: | grep -q .; }
await 600 hasOutputs || fail "jalv did not bring up the plug-in $uri"

mapfile -t outputs < <(jack_lsp -p -t kmon: | awk '/^kmon:/ {port = $0; out = 0; next}
                                                  /properties:/ {out = /output/; next}
                                                  /audio/ && out {print port}')
[ ${#outputs[@]} -ge 1 ] || fail "the plug-in has no audio outputs in JACK"
portArgs=()
for port in "${outputs[@]}"; do portArgs+=(-p "$port"); done

timeout -k 5 180 jack_capture -d "$seconds" -dc -c "${#outputs[@]}" "${portArgs[@]}" "$work/capture.wav" >"$work/capture.log" 2>&1 \
    || fail "jack_capture did not record"
# Every frame from the first that sounds must be the pattern; how late in the
# recording the first comes depends on how busy the machine was, so a second
# of it (the ring goes round several times) is all the length asked for.
"$checker" --channels "${#outputs[@]}" --min-frames 48000 "$work/capture.wav" \
    || fail "the recording does not carry the pattern"
