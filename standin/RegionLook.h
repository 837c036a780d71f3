#pragma once
// A tool's look at the region file: `kestrune-companion status` and
// `kestrune-host run` both say why a file at the path will not do in the
// region contract's words, and the same thing when it changes under them.

#include <functional>
#include <string>

#include "RegionFormat.h"

namespace kestrune::standin
{

// Checks the file at `path` (checkRegionFile) and, when it passes, calls
// `open`, the caller's own open of it; when that fails, checks again, so the
// answer names what changed in between ("it changed while being looked at"
// when the second check finds nothing). Whether the file is open is the
// caller's to know: `why` is set whenever `open` was not called or failed.
// Any thread; never waits on the file.
RegionFileCheck lookThenOpen (const std::string& path, const std::function<bool()>& open);

// Why a file that passed the file checks still holds no region a companion
// can read: no plug-in has laid out its header yet (magic 0, "a file of
// zeros" when every header byte is 0), another magic, or another layout
// version. Empty when the header is this layout's.
std::string headerRefusal (const MonitorShmHeader& header);

} // namespace kestrune::standin
