/*
 * Relies on Linux's renameat2 with RENAME_NOREPLACE, which fails when `to` already exists.
 */
#include "MoveIntoPlace.h"

#include <cstdio>
#include <fcntl.h>

namespace kestrune::companion
{

bool moveIntoPlaceUnlessTaken (const std::string& from, const std::string& to)
{
    return ::renameat2 (AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0;
}

} // namespace kestrune::companion
