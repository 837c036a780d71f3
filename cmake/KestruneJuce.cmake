# JUCE 8.0.8, the one version this project builds against.
#
# scripts/bootstrap.sh unpacks a local copy of that release (hash-checked)
# into a cache and the presets hand its folder in as
# FETCHCONTENT_SOURCE_DIR_JUCE; without it, the cache so stamped is found here;
# without either, FetchContent takes the 8.0.8 tag upstream.

include(FetchContent)
set(KESTRUNE_JUCE_GIT "https://github.com/juce-framework/JUCE.git")
FetchContent_Declare(JUCE
    GIT_REPOSITORY ${KESTRUNE_JUCE_GIT}
    GIT_TAG 8.0.8
    GIT_SHALLOW TRUE)

# A preset configured by hand (no KESTRUNE_JUCE_DIR) takes the cache that
# scripts/bootstrap.sh fills, at the place it uses, when its stamp holds the
# release's hash: no network, and the same tree bootstrap would print.
function(kestrune_juce_cache out_dir out_stamped)
    if(NOT "$ENV{KESTRUNE_CACHE}" STREQUAL "")
        set(cache "$ENV{KESTRUNE_CACHE}")
    elseif(NOT "$ENV{XDG_CACHE_HOME}" STREQUAL "")
        set(cache "$ENV{XDG_CACHE_HOME}/kestrune-monitor")
    else()
        set(cache "$ENV{HOME}/.cache/kestrune-monitor")
    endif()
    # bootstrap.sh states the hash once; the stamp is checked against it.
    file(STRINGS "${CMAKE_CURRENT_FUNCTION_LIST_DIR}/../scripts/bootstrap.sh" line REGEX "^JUCE_SHA256=\"[0-9a-f]+\"$")
    string(REGEX REPLACE "^JUCE_SHA256=\"([0-9a-f]+)\"$" "\\1" release "${line}")
    set(stamp "")
    if(EXISTS "${cache}/juce-8.0.8/.kestrune-sha256")
        file(READ "${cache}/juce-8.0.8/.kestrune-sha256" stamp)
        string(STRIP "${stamp}" stamp)
    endif()
    set(${out_dir} "${cache}/juce-8.0.8" PARENT_SCOPE)
    if(release AND stamp STREQUAL release)
        set(${out_stamped} TRUE PARENT_SCOPE)
    else()
        set(${out_stamped} FALSE PARENT_SCOPE)
    endif()
endfunction()

if(NOT FETCHCONTENT_SOURCE_DIR_JUCE AND NOT EXISTS "${CMAKE_BINARY_DIR}/_deps/juce-src/CMakeLists.txt")
    kestrune_juce_cache(juce_cache juce_cache_stamped)
    if(juce_cache_stamped)
        message(STATUS "JUCE 8.0.8 from the cache scripts/bootstrap.sh stamped:\n${juce_cache}")
        set(FETCHCONTENT_SOURCE_DIR_JUCE "${juce_cache}")
    endif()
endif()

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
            "(FETCHCONTENT_SOURCE_DIR_JUCE, which the presets take from KESTRUNE_JUCE_DIR), none is "
            "stamped in the cache scripts/bootstrap.sh fills,\n"
            "  ${juce_cache}\n"
            "and ${KESTRUNE_JUCE_GIT} cannot be reached (no network?). "
            "Put the release archive JUCE-8.0.8.tar.xz in that folder's parent, or set "
            "KESTRUNE_JUCE_ARCHIVE to its path, and set KESTRUNE_JUCE_DIR with the one line\n"
            "  export KESTRUNE_JUCE_DIR=$(bash scripts/bootstrap.sh | tail -1)\n"
            "before configuring again; or connect to the network.")
    endif()
endif()

# juceaide is configured once, in a sub-build that remembers its JUCE source.
# A build folder that meets another JUCE tree (another archive location, an
# older cache) would stop with "does not match the source used to generate
# cache", so the stale sub-build goes before JUCE is configured again.
if(DEFINED KESTRUNE_JUCE_SOURCE_SEEN AND NOT KESTRUNE_JUCE_SOURCE_SEEN STREQUAL "${FETCHCONTENT_SOURCE_DIR_JUCE}")
    message(STATUS "JUCE source changed, rebuilding juceaide; it was\n${KESTRUNE_JUCE_SOURCE_SEEN}\nand is\n${FETCHCONTENT_SOURCE_DIR_JUCE}")
    file(REMOVE_RECURSE "${CMAKE_BINARY_DIR}/_deps/juce-build/tools" "${CMAKE_BINARY_DIR}/_deps/juce-subbuild")
endif()
set(KESTRUNE_JUCE_SOURCE_SEEN "${FETCHCONTENT_SOURCE_DIR_JUCE}" CACHE INTERNAL "JUCE source of the last configure")

FetchContent_MakeAvailable(JUCE)
