# JUCE 8.0.8, the one version this project builds against.
#
# Where the network allows, FetchContent takes the 8.0.8 tag upstream. Offline,
# scripts/bootstrap.sh unpacks a local copy of that release (hash-checked) and
# the presets hand its folder in as FETCHCONTENT_SOURCE_DIR_JUCE.

include(FetchContent)
set(KESTRUNE_JUCE_GIT "https://github.com/juce-framework/JUCE.git")
FetchContent_Declare(JUCE
    GIT_REPOSITORY ${KESTRUNE_JUCE_GIT}
    GIT_TAG 8.0.8
    GIT_SHALLOW TRUE)

# Offline and without the archive the fetch fails after three clones and
# names neither the archive nor the network: one look first, and the remedy.
if(NOT FETCHCONTENT_SOURCE_DIR_JUCE AND NOT EXISTS "${CMAKE_BINARY_DIR}/_deps/juce-src/CMakeLists.txt")
    find_program(KESTRUNE_GIT_PROGRAM git)
    set(juce_reachable 1)
    if(KESTRUNE_GIT_PROGRAM)
        execute_process(COMMAND ${KESTRUNE_GIT_PROGRAM} ls-remote --exit-code ${KESTRUNE_JUCE_GIT} refs/tags/8.0.8
                        RESULT_VARIABLE juce_reachable OUTPUT_QUIET ERROR_QUIET TIMEOUT 60)
    endif()
    if(NOT juce_reachable EQUAL 0)
        message(FATAL_ERROR "JUCE 8.0.8 is neither here nor reachable: no local copy was given "
            "(FETCHCONTENT_SOURCE_DIR_JUCE, which the presets take from KESTRUNE_JUCE_DIR) and "
            "${KESTRUNE_JUCE_GIT} cannot be reached (no network?). Set KESTRUNE_JUCE_ARCHIVE to the release "
            "archive JUCE-8.0.8.tar.xz and run scripts/bootstrap.sh (it unpacks it and prints the folder for "
            "KESTRUNE_JUCE_DIR), or connect to the network.")
    endif()
endif()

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
