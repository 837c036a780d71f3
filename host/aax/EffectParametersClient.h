#pragma once
// The host's hold on one effect-parameters object (AAX_IACFEffectParameters),
// the one way both the scan and an instance make and unmake it:
//   - made through the procedure the effect registered (born with no
//     reference: the host takes the first with a query that frees an object
//     refusing it),
//   - initialised with a controller of the host's, which hands it to a GUI
//     that asks,
//   - undone exactly: Uninitialize after any Initialize, even a failed one
//     (what it set up before failing goes too), then the host's one Release.
// Callers hold the module's message lock (Module::MessageLock) around both.

#include "HostController.h"
#include "Module.h"

#include <AAX_IACFEffectParameters.h>

#include <string>

namespace kestrune::aax
{

// What a controller answers for `component` of `effect`: its stem formats,
// data-in ports and meters, the effect's identifier and the module's host.
HostControllerSetup controllerSetupFor (const Module& module, const RecordedEffect& effect,
                                        const RecordedComponent& component, double sampleRate);

class EffectParametersClient
{
public:
    EffectParametersClient() = default;
    ~EffectParametersClient() { release(); }
    EffectParametersClient (const EffectParametersClient&) = delete;
    EffectParametersClient& operator= (const EffectParametersClient&) = delete;

    // False, with `error` saying why and nothing left held, when the effect
    // registered no procedure, the procedure made nothing or no effect
    // parameters, or Initialize failed.
    bool create (const RecordedEffect& effect, HostController& controller, std::string& error);

    // Undoes what create did; again, it does nothing.
    void release();

    explicit operator bool() const { return object != nullptr; }
    AAX_IACFEffectParameters* operator->() const { return object; }
    AAX_IACFEffectParameters& operator*() const { return *object; }

private:
    AAX_IACFEffectParameters* object = nullptr; // one reference, the host's
    HostController* controller = nullptr;
    bool initializeCalled = false;
};

} // namespace kestrune::aax
