// The one place the SDK's interface identifiers are defined on the host side.
// The module defines its own copies, hidden inside it.
#define INITACFIDS
#include <acfunknown.h>
#include <acfbaseapi.h>
#include <AAX_UIDs.h>
