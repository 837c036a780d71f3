#include "Parameters.h"

#include "HostController.h"

#include <AAX_IACFEffectParameters.h>

namespace kestrune::aax
{
namespace
{
    HostControllerSetup setupFor (const Module& module, const RecordedEffect& effect)
    {
        HostControllerSetup setup;
        setup.effectId = effect.identifier;
        setup.hostUnknown = module.host();
        if (effect.components.empty())
            return setup;
        const auto& component = effect.components.front();
        setup.inputStemFormat = (AAX_EStemFormat) component.property (AAX_eProperty_InputStemFormat).value_or (AAX_eStemFormat_None);
        setup.outputStemFormat = (AAX_EStemFormat) component.property (AAX_eProperty_OutputStemFormat).value_or (AAX_eStemFormat_None);
        for (const auto* port : component.fieldsOf (FieldKind::dataInPort))
            setup.dataInPorts.emplace_back (port->index, port->size);
        setup.meterCount = (std::uint32_t) effect.meters.size();
        return setup;
    }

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
        int32_t steps = 0;
        effect.GetParameterNumberOfSteps (id.c_str(), &steps);
        parameter.numSteps = steps;
        AAX_EParameterType type = AAX_eParameterType_Continuous;
        effect.GetParameterType (id.c_str(), &type);
        parameter.discrete = type == AAX_eParameterType_Discrete;
        AAX_CBoolean automatable = 0;
        effect.GetParameterIsAutomatable (id.c_str(), &automatable);
        parameter.automatable = automatable != 0;
        parameter.masterBypass = ! bypassId.empty() && id == bypassId;
        return parameter;
    }
}

ParameterListing listParameters (const Module& module, const RecordedEffect& effect)
{
    ParameterListing listing;
    const Module::MessageLock lock (module);
    const auto create = effect.createEffectParameters();
    if (create == nullptr)
    {
        listing.error = "the effect registered no effect parameters procedure";
        return listing;
    }

    // Born with no reference: the host takes the first.
    IACFUnknown* object = create();
    if (object == nullptr)
    {
        listing.error = "the effect parameters procedure made nothing";
        return listing;
    }
    object->AddRef();

    AAX_IACFEffectParameters* parameters = nullptr;
    if (object->QueryInterface (IID_IAAXEffectParametersV1, (void**) &parameters) != ACF_OK || parameters == nullptr)
    {
        listing.error = "the object made is no effect parameters object";
        object->Release();
        return listing;
    }

    HostController controller (setupFor (module, effect));
    if (const auto result = parameters->Initialize (&controller); result != AAX_SUCCESS)
        listing.error = "Initialize failed with " + std::to_string (result);
    else
    {
        HostString bypass;
        parameters->GetMasterBypassParameter (&bypass);
        int32_t count = 0;
        parameters->GetNumberOfParameters (&count);
        for (int32_t i = 0; i < count; ++i)
        {
            HostString id;
            if (parameters->GetParameterIDFromIndex (i, &id) == AAX_SUCCESS)
                listing.parameters.push_back (describe (*parameters, id.str(), bypass.str()));
        }
    }
    // Uninitialize after a failed Initialize too: the object may have begun.
    parameters->Uninitialize();
    parameters->Release();
    object->Release();
    listing.unanswered = controller.unanswered();
    return listing;
}

} // namespace kestrune::aax
