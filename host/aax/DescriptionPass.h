#pragma once
// What JUCE's AAX client layer does when a host scans the bundle, against our
// own host interfaces: it makes a temporary processor with createPluginFilter,
// describes the effect from the build's plug-in settings and the processor's
// answers, destroys the processor, and registers the effect.
//
// Built with the plug-in's compile definitions: every value it hands the host
// comes from them, from JUCE's classes or from the processor.

#include "Interfaces.h"

namespace kestrune::aax
{

// The entry a host calls when it scans: resultSuccess, or resultNullObject when
// the collection yields no effect descriptor (then nothing is registered).
Result describeEffects (Collection& collection);

} // namespace kestrune::aax
