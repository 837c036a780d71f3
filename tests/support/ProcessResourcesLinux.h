#pragma once
// What this process holds, read from /proc, for the tests that check that
// nothing stays behind.

#include <string>

namespace kestrune::test
{

int openDescriptors();
int threads();
// The bytes of this process's memory resident now (/proc/self/statm).
long long residentBytes();
// Mappings of the file at `path`, and of the region file at its default path.
int mappingsOf (const std::string& path);
int regionMappings();

// The thread count once it has fallen to `expected`, or after 30 s if it
// never does. A joined thread can still be listed for a moment: the kernel
// wakes the joiner before it removes the exiting task, and on a busy machine
// that moment can span a reading.
int threadsOnceAtMost (int expected);

} // namespace kestrune::test
