#pragma once
// What `kestrune-companion status` says of the region: the header's words by
// their names and what follows from them (served, live, ages, buffered), or
// which of the region's file checks the file at the path fails.

#include <string>

namespace kestrune::companion
{

// Prints one report of the region at `path` on stdout: lines for people, or
// one JSON object on one line. Returns false when no usable region is there
// (the report then says why). Reads the header once, without any lock: a
// snapshot whose words may be of slightly different moments.
bool printStatus (const std::string& path, bool json);

} // namespace kestrune::companion
