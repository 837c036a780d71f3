#include "MoveIntoPlace.h"

#include <cstdio> // renamex_np and RENAME_EXCL, macOS 10.12 and later

namespace kestrune::companion
{

bool moveIntoPlaceUnlessTaken (const std::string& from, const std::string& to)
{
    return ::renamex_np (from.c_str(), to.c_str(), RENAME_EXCL) == 0;
}

} // namespace kestrune::companion
