/*
 * Makes one effect parameters object against a temporary HostController, asks it about each
 * parameter by index and copies the answers into plain data that outlives it. When creation fails,
 * the listing has no parameters.
 */
#include "Parameters.h"

#include "EffectParametersClient.h"

#include <AAX_IACFEffectParameters.h>

namespace kestrune::aax
{
namespace
{
HostParameter describe (const AAX_IACFEffectParameters& effect, const std::string& id, const std::string& bypassId)
{
    HostParameter parameter;
    parameter.id = id;
    HostString name, shortName, valueText;
    effect.GetParameterName (id.c_str(), &name);
    effect.GetParameterNameOfLength (id.c_str(), &shortName, 4);
    effect.GetParameterValueString (id.c_str(), &valueText, 31);
    parameter.name = name.str();
    parameter.shortName = shortName.str();
    parameter.valueText = valueText.str();
    effect.GetParameterDefaultNormalizedValue (id.c_str(), &parameter.defaultValue);
    effect.GetParameterNormalizedValue (id.c_str(), &parameter.value);
    // A call that writes nothing leaves the starting value, so steps stay 0, the type continuous
    // and the parameter not automatable.
    int32_t steps = 0;
    effect.GetParameterNumberOfSteps (id.c_str(), &steps);
    parameter.numSteps = steps;
    AAX_EParameterType type = AAX_eParameterType_Continuous;
    effect.GetParameterType (id.c_str(), &type);
    parameter.discrete = type == AAX_eParameterType_Discrete;
    AAX_CBoolean automatable = 0;
    effect.GetParameterIsAutomatable (id.c_str(), &automatable);
    parameter.automatable = automatable != 0;
    // Without the empty check, a parameter with an empty id would count as the bypass of an effect
    // that names none.
    parameter.masterBypass = ! bypassId.empty() && id == bypassId;
    return parameter;
}
}

ParameterListing listParameters (const Module& module, const RecordedEffect& effect)
{
    ParameterListing listing;
    static const RecordedComponent noComponent;
    const auto& component = effect.components.empty() ? noComponent : effect.components.front();
    const Module::MessageLock lock (module);
    HostController controller (controllerSetupFor (module, effect, component, 48000));
    {
        // The inner scope ends the parameters object before its controller, and before
        // unanswered() is read, so requests made while it goes away are included.
        EffectParametersClient parameters;
        if (parameters.create (effect, controller, listing.error))
        {
            HostString bypass;
            parameters->GetMasterBypassParameter (&bypass);
            int32_t count = 0;
            parameters->GetNumberOfParameters (&count);
            for (int32_t i = 0; i < count; ++i)
            {
                HostString id;
                // An index whose id cannot be read is skipped, so the listing may hold fewer than
                // `count` entries.
                if (parameters->GetParameterIDFromIndex (i, &id) == AAX_SUCCESS)
                    listing.parameters.push_back (describe (*parameters, id.str(), bypass.str()));
            }
        }
    }
    listing.unanswered = controller.unanswered();
    return listing;
}

} // namespace kestrune::aax
