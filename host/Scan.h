#pragma once
// `kestrune-host scan`: the registration an AAX host receives when it scans
// the bundle, read from the real AAX module through the SDK's interfaces
// and printed as JSON.

#include "aax/Module.h"
#include "aax/Parameters.h"

#include <juce_core/juce_core.h>

#include <memory>
#include <optional>

namespace kestrune::host
{

struct Registration
{
    std::string modulePath;
    std::uint64_t sdkVersion = 0;
    std::optional<aax::LoadError> error; // set when the module could not be loaded or registered
    aax::RecordedRegistration registration;
    // Per registered effect, the parameters of one new instance.
    std::vector<aax::ParameterListing> parameters;
    std::vector<std::string> traces; // the module's asserts and traces while scanned
    aax::Module::Unloaded unloaded;
};

// Scans as a host does: load and register, one effect parameters object per
// effect, then unload. The procedure pointers in the record are not valid
// any more when this returns; everything else is.
std::unique_ptr<Registration> scanRegistration (const std::string& modulePath = aax::builtModulePath());

juce::var toJson (const Registration& registration);

// `scan [--module PATH]`: prints the registration as JSON on stdout, or the
// error on stderr; 0 when the module registered.
int runScan (const juce::StringArray& args);

} // namespace kestrune::host
