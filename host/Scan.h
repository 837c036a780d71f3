#pragma once
// `kestrune-host scan`: the registration an AAX host receives when it scans
// the bundle, recorded by a host stand-in and printed as JSON.

#include "aax/Recording.h"

#include <juce_core/juce_core.h>

#include <memory>

namespace kestrune::host
{

struct Registration
{
    aax::RecordingCollection collection;
    aax::Result result = aax::resultNullObject;
    // Per registered effect, the host parameters of one new instance, made
    // through the parameter-object factory the effect registered.
    std::vector<std::vector<aax::HostParameter>> parameters;
};

// Scans as a host does: one description pass, then one instance per effect.
std::unique_ptr<Registration> scanRegistration();

juce::var toJson (const Registration& registration);

// Prints the registration as JSON on stdout; 0 when the pass succeeded.
int runScan (const juce::StringArray& args);

} // namespace kestrune::host
