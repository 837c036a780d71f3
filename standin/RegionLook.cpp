#include "RegionLook.h"

namespace kestrune::standin
{

RegionFileCheck lookThenOpen (const std::string& path, const std::function<bool()>& open)
{
    auto check = checkRegionFile (path);
    if (check.refusal != RegionRefusal::none || open())
        return check;
    check = checkRegionFile (path); // it changed between the look and the open
    if (check.why.empty())
        check.why = "it changed while being looked at";
    return check;
}

} // namespace kestrune::standin
