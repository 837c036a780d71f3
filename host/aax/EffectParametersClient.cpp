/*
 * Builds a controller's setup from a recorded component, and makes and unmakes one
 * effect-parameters object. create() goes through the registered procedure, the interface query
 * and Initialize, stopping at the first that fails. release() undoes those steps and serves a
 * failed Initialize, a repeated create() and the destructor alike.
 */
#include "EffectParametersClient.h"

namespace kestrune::aax
{

// A stem format property the component lacks becomes AAX_eStemFormat_None. Meter ids add up over
// the meter fields: fields of 2 and 3 ids add 5.
HostControllerSetup controllerSetupFor (const Module& module, const RecordedEffect& effect,
                                        const RecordedComponent& component, double sampleRate)
{
    HostControllerSetup setup;
    setup.effectId = effect.identifier;
    setup.sampleRate = sampleRate;
    setup.hostUnknown = module.host();
    setup.inputStemFormat =
        (AAX_EStemFormat) component.property (AAX_eProperty_InputStemFormat).value_or (AAX_eStemFormat_None);
    setup.outputStemFormat =
        (AAX_EStemFormat) component.property (AAX_eProperty_OutputStemFormat).value_or (AAX_eStemFormat_None);
    for (const auto* port : component.fieldsOf (FieldKind::dataInPort))
        setup.dataInPorts.emplace_back (port->index, port->size);
    // The meters the context carries: those the component's meter fields tap.
    for (const auto* meters : component.fieldsOf (FieldKind::meters))
        setup.meterCount += (std::uint32_t) meters->meterIds.size();
    return setup;
}

bool EffectParametersClient::create (const RecordedEffect& effect, HostController& hostController, std::string& error)
{
    // An object from an earlier create() goes first, so each failure below leaves the client
    // empty.
    release();
    const auto procedure = effect.createEffectParameters();
    if (procedure == nullptr)
    {
        error = "the effect registered no effect-parameters procedure";
        return false;
    }
    IACFUnknown* made = procedure();
    if (made == nullptr)
    {
        error = "the effect-parameters procedure made nothing";
        return false;
    }
    void* answered = nullptr;
    if (handOut (made, IID_IAAXEffectParametersV1, &answered) != ACF_OK || answered == nullptr)
    {
        error = "the effect-parameters object does not answer IID_IAAXEffectParametersV1";
        return false;
    }
    object = static_cast<AAX_IACFEffectParameters*> (answered);
    controller = &hostController;
    // Set before Initialize, so the controller already has the object during that call.
    controller->setEffectParameters (object);

    // Raised before the call, so the release() on failure still runs Uninitialize.
    initializeCalled = true;
    if (const auto result = object->Initialize (controller); result != AAX_SUCCESS)
    {
        error = "the effect parameters refused to initialise (" + std::to_string (result) + ")";
        release();
        return false;
    }
    return true;
}

void EffectParametersClient::release()
{
    if (object == nullptr)
        return;
    if (initializeCalled)
        object->Uninitialize();
    initializeCalled = false;
    // The controller must still be alive here; it forgets the object before Release, which may
    // destroy it.
    controller->setEffectParameters (nullptr);
    object->Release();
    object = nullptr;
    controller = nullptr;
}

} // namespace kestrune::aax
