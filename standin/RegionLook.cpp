/*
 * Puts into words why a region can not be used: lookThenOpen judges the file, before and, if need
 * be, after the caller's open; headerRefusal judges the header of a region that can be read.
 */
#include "RegionLook.h"

#include <algorithm>
#include <cstdio>

namespace kestrune::standin
{

RegionFileCheck lookThenOpen (const std::string& path, const std::function<bool()>& open)
{
    auto check = checkRegionFile (path);
    // `open` runs only when the look refused nothing, as || stops at the first true.
    if (check.refusal != RegionRefusal::none || open())
        return check;
    check = checkRegionFile (path); // it changed between the look and the open
    if (check.why.empty())
        check.why = "it changed while being looked at";
    return check;
}

std::string headerRefusal (const MonitorShmHeader& header)
{
    const auto magic = header.magic.load (std::memory_order_relaxed);
    const auto version = header.version.load (std::memory_order_relaxed);
    char text[96];
    if (magic == 0)
    {
        // The scan only picks the wording: with magic 0 the header is refused whatever its other
        // bytes hold.
        const auto* bytes = reinterpret_cast<const unsigned char*> (&header);
        const bool zeros = std::all_of (bytes, bytes + headerBytes, [] (unsigned char b) { return b == 0; });
        return zeros ? "a file of zeros: no plug-in has claimed it (magic 0)" : "no plug-in has claimed it (magic 0)";
    }
    if (magic != headerMagic)
    {
        std::snprintf (text, sizeof text, "magic 0x%08X, not 0x%08X: not a region of this layout", magic, headerMagic);
        return text;
    }
    if (version != layoutVersion)
    {
        std::snprintf (text, sizeof text, "layout version %u, not %u", version, layoutVersion);
        return text;
    }
    return {};
}

} // namespace kestrune::standin
