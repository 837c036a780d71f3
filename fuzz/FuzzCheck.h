/*
 * CHECK tests a condition and, when it is false, passes its source text, file and line to fail(),
 * which prints them to stderr and aborts.
 */
#pragma once
// A failed check is a crash libFuzzer keeps the input of.

#include <cstdio>
#include <cstdlib>

namespace kestrune::fuzz
{

[[noreturn]] inline void fail (const char* what, const char* file, int line)
{
    std::fprintf (stderr, "link fuzzer: check failed at %s:%d: %s\n", file, line, what);
    std::abort();
}

} // namespace kestrune::fuzz

// The condition runs once in every build, unlike assert under NDEBUG, so callers may put calls
// with needed effects, such as mprotect, inside it.
#define CHECK(condition)                                                                                               \
    do                                                                                                                 \
    {                                                                                                                  \
        if (! (condition))                                                                                             \
            ::kestrune::fuzz::fail (#condition, __FILE__, __LINE__);                                                   \
    } while (false)
