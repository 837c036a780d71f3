#pragma once
// The kernel's table of file locks is the stand-ins' now (standin/LockTable.h);
// kestrune-bench still finds it under this name.

#include "../../standin/LockTable.h"

namespace kestrune::test
{
using standin::flockHolders;
} // namespace kestrune::test
