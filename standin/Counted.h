#pragma once
// A count with its noun for people, in every tool's lines: "1 channel",
// "2 channels", "0 frames".

#include <string>

namespace kestrune::standin
{

inline std::string counted (unsigned long long count, const char* one, const char* many)
{
    return std::to_string (count) + " " + (count == 1 ? one : many);
}

} // namespace kestrune::standin
