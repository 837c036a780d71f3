#pragma once
// The parameters a host shows for an effect: read from an effect parameters
// object made through the procedure the effect registered and initialised
// with a controller, as a host makes one when it inserts the plug-in.

#include "Module.h"

#include <AAX_IString.h>

#include <string>
#include <vector>

namespace kestrune::aax
{

struct HostParameter
{
    std::string id;
    std::string name;           // GetParameterName
    std::string shortName;      // GetParameterNameOfLength, 4 characters: what a control surface shows
    double defaultValue = 0;    // normalised
    double value = 0;           // normalised
    std::string valueText;      // GetParameterValueString
    int numSteps = 0;
    bool discrete = false;      // AAX_eParameterType_Discrete
    bool automatable = false;
    bool masterBypass = false;  // the id GetMasterBypassParameter names
};

struct ParameterListing
{
    std::vector<HostParameter> parameters;
    std::string error;                  // empty when the object was made and initialised
    std::vector<std::string> unanswered; // what the effect asked of its controller and got no answer to
};

// One effect parameters object for the effect's first component, listed and
// released again; the module stays loaded.
ParameterListing listParameters (const Module& module, const RecordedEffect& effect);

// An AAX_IString of the host's, for calls that hand one in.
class HostString final : public AAX_IString
{
public:
    explicit HostString (std::uint32_t maxLength = 255) : limit (maxLength) {}

    uint32_t Length() const override { return (uint32_t) value.size(); }
    uint32_t MaxLength() const override { return limit; }
    const char* Get() const override { return value.c_str(); }
    void Set (const char* text) override { value = text != nullptr ? std::string (text).substr (0, limit) : std::string(); }
    AAX_IString& operator= (const AAX_IString& other) override { Set (other.Get()); return *this; }
    AAX_IString& operator= (const char* text) override { Set (text); return *this; }

    const std::string& str() const { return value; }

private:
    std::uint32_t limit;
    std::string value;
};

} // namespace kestrune::aax
