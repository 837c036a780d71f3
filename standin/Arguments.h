#pragma once
// Numbers given on the command line of the stand-ins. The whole word must be a
// finite decimal number inside what the plug-in and the region can carry; anything
// else is refused with the option's name and its bounds, never clamped or read
// as 0 (a tone of "abc" must not play silence and call it success).

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

namespace kestrune::standin
{

struct NumberBounds
{
    double lowest;
    double highest;
    bool lowestIncluded = true; // false: the number must be greater than `lowest`
    bool wholeNumber = false;
    const char* unit = "";
};

inline std::string describeBounds (const NumberBounds& b)
{
    auto text = [] (double v)
    {
        char buffer[32];
        std::snprintf (buffer, sizeof buffer, "%g", v);
        return std::string (buffer);
    };
    std::string what = b.wholeNumber ? "a whole number " : "a number ";
    what += (b.lowestIncluded ? "from " : "greater than ") + text (b.lowest)
            + (b.lowestIncluded ? " to " : " and at most ") + text (b.highest);
    if (*b.unit != '\0')
        what += std::string (" ") + b.unit;
    return what;
}

// Whether `word` is written as a decimal: an optional minus, digits with
// at most one point, and an optional exponent. strtod alone also takes
// hexadecimal ("0x1F40" would play at 8000 Hz), leading spaces and a plus.
inline bool isDecimal (const char* word)
{
    const auto digits = [&word]
    {
        const char* from = word;
        while (*word >= '0' && *word <= '9')
            ++word;
        return word - from;
    };
    if (*word == '-')
        ++word;
    auto mantissa = digits();
    if (*word == '.')
    {
        ++word;
        mantissa += digits();
    }
    if (mantissa == 0)
        return false;
    if (*word == 'e' || *word == 'E')
    {
        ++word;
        if (*word == '-' || *word == '+')
            ++word;
        if (digits() == 0)
            return false;
    }
    return *word == '\0';
}

// The value, or nothing with `error` set to "OPTION wants ..., not 'WORD'".
inline std::optional<double> parseBounded (const char* option, const char* word, const NumberBounds& b,
                                           std::string& error)
{
    char* end = nullptr;
    const bool decimal = word != nullptr && isDecimal (word);
    const double value = decimal ? std::strtod (word, &end) : NAN;
    const bool whole = decimal && end != nullptr && *end == '\0';
    // The floor never exceeds the value, so it is whole exactly when the floor reaches it.
    const bool inRange = std::isfinite (value) && (b.lowestIncluded ? value >= b.lowest : value > b.lowest)
                         && value <= b.highest && (! b.wholeNumber || std::floor (value) >= value);
    if (whole && inRange)
        return value;
    error = std::string (option) + " wants " + describeBounds (b) + ", not '" + (word != nullptr ? word : "") + "'";
    return std::nullopt;
}

} // namespace kestrune::standin
