# Every package the build looks for, looked for once and only where the chosen
# parts need it. The macOS release (the bundle alone) looks for none: JUCE
# comes through KestruneJuce.cmake and brings the AAX SDK with it.
#
# Targets for the rest of the tree:
#   PkgConfig::SNDFILE    libsndfile, when KESTRUNE_HAVE_SNDFILE
#   PkgConfig::SAMPLERATE libsamplerate, when KESTRUNE_HAVE_SAMPLERATE
#   GTest::gtest, GTest::gtest_main
#   benchmark::benchmark  when KESTRUNE_HAVE_BENCHMARK
#   Python3::Interpreter  with the tests, on Linux

# libsndfile: the host stand-in writes its recording with it and the real-host
# checks read theirs, so the Linux build with JUCE, which has those, must find
# it. The companion stand-in only reads --wav files with it: optional.
set(KESTRUNE_HAVE_SNDFILE OFF)
if(KESTRUNE_BUILD_STANDINS OR KESTRUNE_BUILD_TESTS)
    set(sndfile_required "")
    if(KESTRUNE_WITH_JUCE AND KESTRUNE_PLATFORM STREQUAL "Linux")
        set(sndfile_required REQUIRED)
    endif()
    find_package(PkgConfig ${sndfile_required} QUIET)
    if(PkgConfig_FOUND)
        pkg_check_modules(SNDFILE ${sndfile_required} QUIET IMPORTED_TARGET GLOBAL sndfile)
    endif()
    if(SNDFILE_FOUND)
        set(KESTRUNE_HAVE_SNDFILE ON)
    else()
        message(STATUS "libsndfile not found: the companion stand-in is built without --wav")
    endif()
endif()

# libsamplerate (Debian: libsamplerate0-dev): the companion stand-in delivers a
# --wav file at the host's published rate with it. Optional where the companion
# is built alone (a Mac without Homebrew); the stand-in then says so.
set(KESTRUNE_HAVE_SAMPLERATE OFF)
if(KESTRUNE_HAVE_SNDFILE)
    pkg_check_modules(SAMPLERATE ${sndfile_required} QUIET IMPORTED_TARGET GLOBAL samplerate)
    if(SAMPLERATE_FOUND)
        set(KESTRUNE_HAVE_SAMPLERATE ON)
    else()
        message(STATUS "libsamplerate not found: the companion stand-in plays --wav files of another rate unresampled")
    endif()
endif()

# GoogleTest: the system's where it has one (Debian: libgtest-dev), else the
# release the tests are written against, fetched (a Mac without Homebrew).
if(KESTRUNE_BUILD_TESTS)
    find_package(GTest QUIET)
    if(NOT GTest_FOUND)
        include(FetchContent)
        FetchContent_Declare(googletest
            URL https://github.com/google/googletest/archive/refs/tags/release-1.12.1.tar.gz
            URL_HASH SHA256=81964fe578e9bd7c94dfdb09c8e4d6e6759e19967e397dbea48d1c10e45d0df2)
        set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
        set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
        FetchContent_MakeAvailable(googletest) # defines GTest::gtest and GTest::gtest_main
    endif()
endif()

# Google Benchmark (Debian: libbenchmark-dev): kestrune-bench only.
set(KESTRUNE_HAVE_BENCHMARK OFF)
if(KESTRUNE_BUILD_BENCH)
    find_package(benchmark QUIET)
    if(benchmark_FOUND)
        set(KESTRUNE_HAVE_BENCHMARK ON)
    else()
        message(WARNING "Google Benchmark (Debian: libbenchmark-dev) not found: kestrune-bench is not built")
    endif()
endif()

# Python 3: the tests that show, on Linux, what the macOS build would hold.
if(KESTRUNE_BUILD_TESTS AND CMAKE_SYSTEM_NAME STREQUAL "Linux")
    find_package(Python3 REQUIRED COMPONENTS Interpreter)
endif()
