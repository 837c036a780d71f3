#pragma once
// An error for people, laid out for an 80-column terminal.

#include <string>
#include <vector>

namespace kestrune::host
{

// `text` filled to lines of at most 80 columns, the continuation lines
// indented by two, each ending in a newline; a line break in `text` starts
// a new line. Each of `paths` (which may hold spaces) stays one word, and
// a long path that does not fit where it falls takes a line of its own,
// unbroken however long, so that it can be copied whole.
std::string fittedLines (const std::string& text, const std::vector<std::string>& paths = {});

} // namespace kestrune::host
