#pragma once
// The parameters a host shows for an effect: read from an effect parameters
// object made through the procedure the effect registered and initialised
// with a controller, as a host makes one when it inserts the plug-in.

#include "Module.h"

#include "HostString.h"

#include <string>
#include <vector>

namespace kestrune::aax
{

struct HostParameter
{
    std::string id;
    std::string name; // GetParameterName
    std::string shortName; // GetParameterNameOfLength, 4 characters: what a control surface shows
    double defaultValue = 0; // normalised
    double value = 0; // normalised
    std::string valueText; // GetParameterValueString
    int numSteps = 0;
    bool discrete = false; // AAX_eParameterType_Discrete
    bool automatable = false;
    bool masterBypass = false; // the id GetMasterBypassParameter names
};

struct ParameterListing
{
    std::vector<HostParameter> parameters;
    std::string error; // empty when the object was made and initialised
    std::vector<std::string> unanswered; // what the effect asked of its controller and got no answer to
};

// One effect parameters object for the effect's first component, listed and
// released again; the module stays loaded.
ParameterListing listParameters (const Module& module, const RecordedEffect& effect);

} // namespace kestrune::aax
