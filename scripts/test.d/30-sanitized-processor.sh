#!/usr/bin/env bash
# The plug-in's own tests (processor, editor, lifecycle, timer against audio
# thread, and instances through the AAX module) built with JUCE under ASan+UBSan
# and, but for the AAX cycles, under TSan (with the parallel audio threads). The presets cover
# the JUCE-free parts; this covers the processor. Debug builds: they compile
# fastest, and JUCE's leak detector is on besides LeakSanitizer.
set -euo pipefail
cd "$(dirname "$0")/../.."
juce="${KESTRUNE_JUCE_DIR:-$(bash scripts/bootstrap.sh | tail -1)}"

run() { # build-folder sanitizers tests...
    local dir="$1" sanitize="$2"; shift 2
    cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKESTRUNE_SANITIZE="$sanitize" \
          -DFETCHCONTENT_SOURCE_DIR_JUCE="$juce" > /dev/null
    cmake --build "$dir" --target "$@" kestrune-companion kestrune-link-peer
    local pattern; pattern="^($(IFS='|'; echo "$*"))\$"
    ctest --test-dir "$dir" -R "$pattern" --output-on-failure
}

# UBSan only reports and goes on unless told to stop.
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
export ASAN_OPTIONS="detect_leaks=1:strict_string_checks=1"
# The AAX SDK's export file leaves one int behind on purpose, allocated in the
# module's own destructor function when a host unloads it (AAX_Exports.cpp,
# module_term_routine); nothing else may leak.
suppressions="$(mktemp)"
trap 'rm -f "$suppressions"' EXIT
echo "leak:_dl_call_fini" > "$suppressions"
export LSAN_OPTIONS="suppressions=$suppressions:print_suppressions=1"
# aax_cycle_tests: a thousand instances made and destroyed through the AAX
# module; LeakSanitizer at exit shows that none left memory behind; nor did
# the 200 views of aax_gui_tests.
run build-asan-juce address,undefined processor_tests editor_tests lifecycle_tests timer_audio_tests aax_cycle_tests aax_gui_tests

# Not lifecycle_tests: its in-process companion writes while instances claim,
# which only races in one process; the real companion is another process.
# aax_parallel_tests: one component's process procedure called from two audio
# threads at once (its companion starts once the instances have claimed);
# aax_gui_tests: the AAX GUI opened and closed in an X window while it plays.
run build-tsan-juce thread processor_tests editor_tests timer_audio_tests aax_parallel_tests aax_gui_tests
