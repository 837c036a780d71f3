#!/usr/bin/env bash
# The VST3 build in Ardour 7, headless, with the companion stand-in playing
# the numbered pattern: Ardour's export of what the plug-in put out must be
# the pattern, frame for frame.
#   ardour-vst3.sh VST3_MODULE MANUFACTURER_CODE PLUGIN_CODE NAME VENDOR COMPANION CHECKER
# Exit 77 (skip) only when Ardour itself can not run here.
set -uo pipefail

module=$1 manufacturer=$2 code=$3 name=$4 vendor=$5 companion=$6 checker=$7
here=$(cd "$(dirname "$0")" && pwd)
seconds=3

skip() { echo "SKIP: $*"; exit 77; }
fail() { echo "FAIL: $*"; "$companion" status; exit 1; }

bash "$here/install-hosts.sh" || skip "Ardour's Debian packages can not be installed here"
for tool in ardour7-lua /usr/lib/ardour7/ardour-vst3-scanner; do
    command -v "$tool" >/dev/null || skip "$tool is missing after installing Ardour"
done

# The scanner finds a bundle only by its absolute path.
bundle=$(cd "$(dirname "$module")/../.." && pwd)
[ -f "$module" ] && [ "${bundle##*.}" = vst3 ] || fail "no VST3 bundle around $module"

# The companion application plays in real time; starved of the CPU by a busy
# machine it would leave the ring empty. Real-time priority where allowed.
realtime=""
chrt -f 10 true 2>/dev/null && realtime="chrt -f 10"

work=$(mktemp -d /tmp/kestrune-ardour.XXXXXX)
companionPid=""
cleanup() {
    if [ -n "$companionPid" ]; then
        kill "$companionPid" 2>/dev/null
        wait "$companionPid" 2>/dev/null
    fi
    rm -rf "$work"
}
trap cleanup EXIT
export HOME="$work/home" VST3_PATH="$(dirname "$bundle")"
mkdir -p "$HOME/.config/ardour7/export" "$work/export"

# JUCE's VST3 class id: a fixed prefix, then the manufacturer and plug-in codes.
hex() { printf '%s' "$1" | od -An -tx1 | tr -d ' \n' | tr a-f A-F; }
classId="ABCDEF019182FAEB$(hex "$manufacturer")$(hex "$code")"

# An export preset for Ardour's own 32-bit float WAV format: integer samples
# would not carry the pattern's numbers.
format=$(grep -lZ 'value="SF_Float"' /usr/share/ardour7/export/*.format | xargs -0 grep -l 'id="F_WAV"' | head -1)
formatId=$(sed -n 's/.*<ExportFormatSpecification[^>]* id="\([^"]*\)".*/\1/p' "$format" | head -1)
[ -n "$formatId" ] || skip "Ardour ships no 32-bit float WAV export format"
presetId=5f6b0c1e-8c3a-4c1d-9b7e-6b6f6e69746f
cat > "$HOME/.config/ardour7/export/kestrune-float.preset" <<EOF
<?xml version="1.0" encoding="UTF-8"?>
<ExportPreset id="$presetId" name="Kestrune float WAV">
  <ExportFormat id="$formatId"/>
  <ExportFilename>
    <Folder relative="0" path="$work/export"/>
    <Field name="timespan" enabled="1"/>
  </ExportFilename>
</ExportPreset>
EOF

# Ardour stamps its scan cache in whole seconds and passes over a module newer
# than its cache: a module linked within the current second would not be found.
while [ $(($(date +%s) - $(stat -c %Y "$module"))) -lt 1 ]; do sleep 0.2; done
LD_LIBRARY_PATH=/usr/lib/ardour7 timeout -k 5 180 /usr/lib/ardour7/ardour-vst3-scanner -f "$bundle" >"$work/scan.log" 2>&1 \
    || { cat "$work/scan.log"; fail "ardour-vst3-scanner does not take the bundle"; }

$realtime "$companion" play --pattern --seconds 120 >"$work/companion.log" 2>&1 &
companionPid=$!

timeout -k 5 240 ardour7-lua "$here/ardour-record.lua" "$work" "$classId" "$name" "$vendor" "$presetId" "$seconds" \
    >"$work/ardour.log" 2>&1
status=$?
grep '^ardour-record:' "$work/ardour.log"
case $status in
    0) ;;
    77) skip "Ardour can not run here (see above)" ;;
    124) tail -20 "$work/ardour.log"; fail "Ardour did not finish within 240 s" ;;
    *) tail -20 "$work/ardour.log"; fail "Ardour ended with status $status" ;;
esac

exported=("$work"/export/*.wav)
[ -f "${exported[0]}" ] || fail "Ardour exported no WAV"
# Every frame from the first that sounds must be the pattern; how late in the
# recording the first comes depends on how busy the machine was, so a second
# of it (the ring goes round several times) is all the length asked for.
"$checker" --channels 2 --min-frames 48000 "${exported[@]}" || fail "the export does not carry the pattern"
