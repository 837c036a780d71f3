#!/usr/bin/env bash
# The main job, end to end: the companion stand-in plays a 440 Hz tone into the
# region, the plug-in runs inside its AAX module (JUCE 8.0.8's AAX client) in the
# host stand-in, and what the track receives is written to out/demo.wav. Also
# renders the status panel in its four states (the editor made directly: JUCE's
# AAX GUI needs a native view this machine lacks).
# Options are `kestrune-host run`'s, as `--opt value` or `--opt=value` (e.g.
# --layout 7.1.4 --seconds=10 --out other.wav); the companion plays for as long
# as the run lasts. Sourced, it only defines its functions (the tools table
# checks its reading of options and of the run's figures that way).
set -euo pipefail

# kestrune-host run's options, checked here so that a mistake is named in
# run's own words before minutes of building, on a clone where no
# kestrune-host exists yet. The tools table holds these lists, bounds and
# layouts to what `run --help` says and to how run refuses each value.
RUN_VALUED=(--seconds --rate --block --instances --layout --out --module --chunks --save-chunks)
RUN_FLAGS=(--bypass --vary)
# NAME LOWEST HIGHEST from|above number|whole UNIT
RUN_NUMBERS=(
    "--seconds 0 86400 above number seconds"
    "--rate 8000 384000 from whole Hz"
    "--block 1 65536 from whole frames"
    "--instances 1 64 from whole"
)
RUN_LAYOUTS=(mono stereo quad 5.0 5.1 7.0 7.1 7.1.2 5.1.2 5.1.4 7.1.4)

seconds=5
rate=48000
layout=stereo
wav=out/demo.wav
run_args=()

usage() {
    echo "usage: bash scripts/demo.sh [kestrune-host run options]"
    echo "Runs the companion stand-in and the plug-in in the host stand-in; options"
    echo "are kestrune-host run's, as --opt value or --opt=value:"
    echo "  with a value:"
    joined "${RUN_VALUED[@]}" | fold -s -w 72 | sed 's/^/    /; s/ *$//'
    echo "  without one: $(joined "${RUN_FLAGS[@]}")"
    echo "  defaults --seconds 5 --out out/demo.wav"
    echo "(build/bin/kestrune-host run --help says what each does)"
}

# The words filled to 79 columns, later lines two spaces in, as the tools
# fill theirs.
filled() {
    echo "$*" | awk '{
        line = ""
        for (i = 1; i <= NF; i++) {
            if (line != "" && length(line) + 1 + length($i) > 79) { print line; line = "  " $i }
            else line = (line == "" ? $i : line " " $i)
        }
        print line
    }'
}

refuse() {
    filled "demo: $*" >&2
    echo "(bash scripts/demo.sh --help lists its options)" >&2
    exit 2
}

# A path run could not use: exit 1, as run's own refusal of it.
refuse_path() {
    filled "demo: $*" >&2
    exit 1
}

# "a, b, c".
joined() {
    local IFS=,
    local list="$*"
    echo "${list//,/, }"
}

is_one_of() {
    local word="$1"; shift
    local name
    for name in "$@"; do [ "$word" = "$name" ] && return 0; done
    return 1
}

# Refuses VALUE of option NAME in run's words when it is no decimal inside
# the option's bounds in RUN_NUMBERS; nothing for an option without bounds.
check_number() {
    local name="$1" value="$2" entry option lowest highest kind whole unit
    for entry in "${RUN_NUMBERS[@]}"; do
        read -r option lowest highest kind whole unit <<< "$entry"
        [ "$option" = "$name" ] || continue
        local what="a number"
        [ "$whole" = whole ] && what="a whole number"
        if [ "$kind" = from ]; then what="$what from $lowest to $highest"
        else what="$what greater than $lowest and at most $highest"; fi
        [ -z "$unit" ] || what="$what $unit"
        if ! [[ "$value" =~ ^-?([0-9]+([.][0-9]*)?|[.][0-9]+)([eE][-+]?[0-9]+)?$ ]] \
            || ! awk -v v="$value" -v lo="$lowest" -v hi="$highest" -v kind="$kind" -v whole="$whole" \
                'BEGIN { v += 0; ok = (kind == "from" ? v >= lo : v > lo) && v <= hi && (whole != "whole" || v == int(v)); exit !ok }'
        then
            refuse "$name wants $what, not '$value'"
        fi
    done
}

# The folder a file is written into, or the file read, as run will find it.
check_paths() {
    local name value
    for name in --out --save-chunks --chunks --module; do
        value="$(given_value "$name")" || continue
        case "$name" in
            --out|--save-chunks)
                local folder label=""
                folder="$(dirname -- "$value")"
                [ "$name" = --out ] || label="$name: "
                [ -d "$folder" ] || refuse_path "${label}cannot write $value: No such file or directory"
                [ -w "$folder" ] || refuse_path "${label}cannot write $value: Permission denied" ;;
            --chunks)
                [ -e "$value" ] || refuse_path "--chunks: cannot read $value: No such file or directory"
                [ -f "$value" ] || refuse_path "--chunks: $value is not a plain file" ;;
            --module)
                [ -e "$value" ] || refuse_path "no module file at $value" ;;
        esac
    done
}

# The value given for NAME (each is given once), or status 1.
given_value() {
    local i
    for ((i = 0; i < ${#given_names[@]}; i++)); do
        [ "${given_names[i]}" = "$1" ] && { echo "${given_values[i]}"; return 0; }
    done
    return 1
}

# Sets seconds, rate, layout, wav and run_args from the command line, the
# two forms alike; exits 2 naming the first word it cannot take, in the
# words run would use.
given_names=()
given_values=()
read_options() {
    while [ $# -gt 0 ]; do
        local word="$1" name value has_value=0 earlier
        shift
        name="${word%%=*}"
        if [ "$name" != "$word" ]; then value="${word#*=}"; has_value=1; fi
        if [ "$name" = --help ] || [ "$name" = -h ]; then
            usage; exit 0
        elif is_one_of "$name" "${RUN_FLAGS[@]}"; then
            [ $has_value -eq 0 ] || refuse "$name takes no value, not '$value'"
            given_value "$name" > /dev/null && refuse "$name is given twice; give it once"
            given_names+=("$name"); given_values+=("")
            run_args+=("$name")
        elif is_one_of "$name" "${RUN_VALUED[@]}"; then
            if [ $has_value -eq 0 ]; then
                [ $# -gt 0 ] || refuse "$name wants a value"
                value="$1"; shift
            fi
            if earlier="$(given_value "$name")"; then
                refuse "$name is given twice ('$earlier', then '$value'); give it once"
            fi
            check_number "$name" "$value"
            given_names+=("$name"); given_values+=("$value")
            case "$name" in
                --seconds) seconds="$value" ;;
                --out) wav="$value" ;;
                --layout)
                    is_one_of "$value" "${RUN_LAYOUTS[@]}" \
                        || refuse "--layout wants one of the plug-in's layouts, $(joined "${RUN_LAYOUTS[@]}"), not '$value'"
                    layout="$value"; run_args+=("$name" "$value") ;;
                --rate) rate="$value"; run_args+=("$name" "$value") ;;
                *) run_args+=("$name" "$value") ;;
            esac
        elif [[ "$word" == -* ]]; then
            refuse "unknown option $name; the demo takes $(joined "${RUN_VALUED[@]}" "${RUN_FLAGS[@]}" --help)"
        else
            refuse "unexpected argument '$word' (the demo takes options only)"
        fi
    done
}

# "1 frame", "2 frames".
frames() {
    if [ "$1" -eq 1 ]; then echo "1 frame"; else echo "$1 frames"; fi
}

# What the WAV's silence is made of, from the run's own two figures in its
# summary: only what those figures show is said. An underrun plays as 0, so
# the silent frames beyond the underruns are zeros the ring carried.
explain_run() {
    local log="$1" underruns silent
    underruns="$(sed -n 's/^  underruns: *\([0-9][0-9]*\) frames\{0,1\} .*/\1/p' "$log")"
    silent="$(sed -n 's/^  silent frames: *\([0-9]*\) of.*/\1/p' "$log")"
    [ -n "$underruns" ] && [ -n "$silent" ] || return 0
    if [ "$underruns" -eq 0 ]; then
        echo "underruns: none: every block the plug-in asked for was in the ring."
    else
        echo "underruns: $(frames "$underruns") the plug-in had nothing for (its own count)."
        echo "  A claim empties the ring; if the first blocks come before the companion"
        echo "  refills it at its next tick, they are those; any later one is a gap."
    fi
    local tone=$((silent - underruns)) why=""
    if [ "$silent" -eq 0 ]; then
        echo "silent frames: none of $wav is exactly 0."
        return 0
    elif [ "$tone" -lt 0 ]; then
        why="" # fewer than the underruns: the track is not the ring's audio alone
    elif [ "$underruns" -eq 0 ]; then
        why=":\n  the tone's own (a 440 Hz sine starts at 0)"
    elif [ "$tone" -eq 0 ]; then
        why=":\n  the underruns"
    else
        why=":\n  the underruns, and $tone of the tone's own (a 440 Hz sine starts at 0)"
    fi
    local verb="are"
    [ "$silent" -ne 1 ] || verb="is"
    printf '%s%b.\n' "silent frames: $(frames "$silent") of $wav $verb exactly 0" "$why"
}

main() {
    cd "$(dirname "$0")/.."
    read_options "$@"
    check_paths

    # Bootstrap's last line is the JUCE folder; when it fails, its own message
    # is the last word and its status the demo's.
    local juce_dir
    juce_dir="$(bash scripts/bootstrap.sh)" || exit
    export KESTRUNE_JUCE_DIR="${juce_dir##*$'\n'}"
    export CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"

    mkdir -p out
    echo "demo: configuring (log in out/configure.log)"
    if ! cmake --preset default > out/configure.log 2>&1; then
        cat out/configure.log >&2
        echo "demo: configuring failed (above)" >&2
        exit 1
    fi
    echo "demo: building kestrune-host, kestrune-companion and the AAX module"
    echo "      (the first build takes several minutes)"
    if ! cmake --build --preset default --target kestrune-host kestrune-companion; then
        echo "demo: the build failed (above)" >&2
        exit 1
    fi

    local bin=build/bin status=0
    # The companion plays until it is stopped, after the run.
    "$bin/kestrune-companion" play --tone 440 > out/companion.log 2>&1 &
    companion=$! # global: the EXIT trap may run outside this function
    trap 'kill $companion 2>/dev/null || true' EXIT
    sleep 0.5
    "$bin/kestrune-host" run --seconds "$seconds" --out "$wav" ${run_args[@]+"${run_args[@]}"} | tee out/run.log \
        || status=${PIPESTATUS[0]}
    kill "$companion" 2>/dev/null || true
    wait "$companion" || true
    trap - EXIT
    cat out/companion.log
    if [ "$status" -ne 0 ]; then
        echo "demo: kestrune-host run failed (exit $status)" >&2
        exit "$status"
    fi
    explain_run out/run.log

    local state
    for state in connected waiting inuse notconnected; do
        "$bin/kestrune-host" snapshot --state "$state" --rate "$rate" --layout "$layout" \
            --out "out/panel-$state.png" >/dev/null
    done
    echo "status panel: out/panel-{connected,waiting,inuse,notconnected}.png"
    echo "what the track received: $wav"
}

if [ "${BASH_SOURCE[0]}" = "$0" ]; then
    main "$@"
fi
