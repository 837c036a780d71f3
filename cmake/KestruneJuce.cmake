# JUCE 8.0.8, the one version this project builds against.
#
# Where the network allows, FetchContent takes the 8.0.8 tag upstream. Offline,
# scripts/bootstrap.sh unpacks a local copy of that release (hash-checked) and
# the presets hand its folder in as FETCHCONTENT_SOURCE_DIR_JUCE.

include(FetchContent)
FetchContent_Declare(JUCE
    GIT_REPOSITORY https://github.com/juce-framework/JUCE.git
    GIT_TAG 8.0.8
    GIT_SHALLOW TRUE)

# juceaide is configured once, in a sub-build that remembers its JUCE source.
# A build folder that meets another JUCE tree (another archive location, an
# older cache) would stop with "does not match the source used to generate
# cache", so the stale sub-build goes before JUCE is configured again.
if(DEFINED KESTRUNE_JUCE_SOURCE_SEEN AND NOT KESTRUNE_JUCE_SOURCE_SEEN STREQUAL "${FETCHCONTENT_SOURCE_DIR_JUCE}")
    message(STATUS "JUCE source changed (${KESTRUNE_JUCE_SOURCE_SEEN} -> ${FETCHCONTENT_SOURCE_DIR_JUCE}): rebuilding juceaide")
    file(REMOVE_RECURSE "${CMAKE_BINARY_DIR}/_deps/juce-build/tools" "${CMAKE_BINARY_DIR}/_deps/juce-subbuild")
endif()
set(KESTRUNE_JUCE_SOURCE_SEEN "${FETCHCONTENT_SOURCE_DIR_JUCE}" CACHE INTERNAL "JUCE source of the last configure")

FetchContent_MakeAvailable(JUCE)
