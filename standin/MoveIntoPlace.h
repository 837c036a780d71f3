#pragma once
// Renames `from` to `to` only if nothing is at `to`, in one step: no other
// process ever sees `to` missing, half-made, or with a second link. POSIX has
// no such rename; each kernel offers its own (MoveIntoPlace<platform>.cpp).

#include <string>

namespace kestrune::companion
{

bool moveIntoPlaceUnlessTaken (const std::string& from, const std::string& to);

} // namespace kestrune::companion
