#pragma once
// One plug-in instance made the way an AAX host makes it, from a loaded
// module's registration:
//   - the component whose stem formats match the track,
//   - the effect parameters from the registered procedure pointer,
//     initialised with a controller of the host's own,
//   - the algorithm context laid out from the component's fields (audio
//     channel pointers, buffer length, data-in ports, private data filled by
//     ResetFieldData, meters),
//   - optionally the GUI object, in a window of the host's or in none.
// The host's thread makes, changes and destroys it, holding the module's
// message lock (Module::MessageLock); the audio thread only runs cycles
// (beginCycle, then the process procedure on context()).

#include "EffectParametersClient.h"
#include "HostController.h"
#include "Names.h"
#include "Module.h"

#include <AAX_IACFEffectGUI.h>
#include <AAX_IACFEffectParameters.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kestrune::aax
{

class HostViewContainer;

struct InstanceSetup
{
    AAX_EStemFormat stemFormat = AAX_eStemFormat_Stereo; // the track's, input and output alike
    double sampleRate = 48000;
    int maxBlock = 1024; // the longest block the host will deliver
    float inputLevel = 0.5f; // what the track feeds in, so tests can see it never comes out
    bool feedInputs = true; // false: the inputs stay as they are (silence), costing the host nothing per cycle
    bool audioSuite = false; // an offline instance (see OfflinePass.h); its controller says so
};

struct ViewSize
{
    float width = 0, height = 0;
};

class Instance
{
public:
    // Null, with `error` saying why, when the registration offers no
    // component for the stem format or a step of the making fails.
    static std::unique_ptr<Instance> create (const Module& module, const InstanceSetup& setup, std::string& error);

    // Teardown in a host's order: GUI, then the effect parameters. The audio
    // thread must no longer run this instance.
    ~Instance();

    Instance (const Instance&) = delete;
    Instance& operator= (const Instance&) = delete;

    int numInputs() const { return (int) inputs.size(); }
    int numOutputs() const { return (int) outputs.size(); }
    int maxBlock() const { return setup.maxBlock; }
    double sampleRate() const { return setup.sampleRate; }
    AAX_CProcessProc processProc() const { return proc; }
    HostController& controller() { return *hostController; }

    // Host's thread. Sets a parameter as a host does (UpdateParameterNormalizedValue,
    // then GenerateCoefficients, which posts the packets the next cycle delivers).
    AAX_Result setParameter (const std::string& id, double normalizedValue);
    AAX_Result setMasterBypass (bool on);
    std::string masterBypassId() const;
    std::vector<std::string> parameterIds() const;

    // Host's thread. Creates the GUI object, connects it to this instance's
    // effect parameters, gives it a view container (of the X11 window
    // `window`, or without a native view for 0; see HostViewContainer.h)
    // and asks it for the size of its view.
    std::optional<ViewSize> openGui (std::string& error, std::uintptr_t window = 0);
    bool guiIsOpen() const { return gui != nullptr; }
    // Host's thread, while the GUI is open: the periodic wake-up a host
    // gives its views, and a notification as the effect parameters get it.
    AAX_Result guiTimerWakeup();
    AAX_Result guiNotify (AAX_CTypeID type, const void* data, std::uint32_t size);
    // The size the view last asked its container for (SetViewSize).
    ViewSize askedViewSize() const;
    // Takes the container away (the GUI deletes its view), uninitialises and
    // releases the GUI.
    void closeGui();
    // Uninitialises and releases the effect parameters. A host may do this
    // before or after closing the GUI; the destructor closes the GUI first.
    void releaseEffectParameters();

    // Host's thread, holding the module's message lock for the call: the
    // effect parameters as a host's session code uses them (chunks,
    // notifications). Null once released.
    template <typename Call>
    auto withEffectParameters (Call&& call)
    {
        const Module::MessageLock lock (module);
        return call (parameters ? &*parameters : nullptr);
    }
    // Who the instance is, as a host fills a chunk's header with it: the
    // manufacturer and product of the effect, the plug-in ID of the chosen
    // component's native process procedure.
    AAX_SPlugInIdentifierTriad identifiers() const;

    // Host's thread: a notification as a host sends one (NotificationReceived).
    AAX_Result notify (AAX_CTypeID type, const void* data, std::uint32_t size);
    // Host's thread, the audio thread not running the instance: every
    // private data block filled again by ResetFieldData, as a host does
    // before an offline pass.
    void resetPrivateData();

    // Audio thread, before each call of the process procedure: delivers the
    // latest packets, feeds the inputs and sets the block length.
    void beginCycle (int frames);
    void* context() { return slots.data(); }
    // The track's channels after the call, in the component's (AAX) order.
    const float* output (int channel) const { return outputs[(std::size_t) channel]; }

private:
    Instance (const Module& module, const InstanceSetup& setup);
    bool build (std::string& error);
    bool layOutContext (std::string& error);

    const Module& module;
    InstanceSetup setup;
    const RecordedEffect* effect = nullptr;
    const RecordedComponent* chosen = nullptr;
    AAX_CProcessProc proc = nullptr;
    AAX_CInstanceInitProc initProc = nullptr;
    std::unique_ptr<HostController> hostController;
    EffectParametersClient parameters;
    AAX_IACFEffectGUI* gui = nullptr; // one reference, ours
    std::unique_ptr<HostViewContainer> viewContainer; // while the GUI has it
    bool instanceAdded = false;

    std::vector<void*> slots;
    std::int32_t blockLength = 0;
    std::vector<float> inputMemory, outputMemory;
    std::vector<float*> inputs, outputs;
    std::vector<std::vector<std::max_align_t>> privateBlocks; // private and temporary data
    std::vector<float> meterValues;
    std::vector<float*> meterTaps;
    std::int32_t noSideChain = 0;
    AAX_CSampleRate contextRate = 0;
    struct PortSlot
    {
        PacketMailbox* mailbox;
        std::uint32_t slot;
    };
    std::vector<PortSlot> portSlots;
};

// The bytes of a private or temporary data block in the context: private
// data has the size the component gave; temporary data is that size per
// frame of the longest block (AAX_IComponentDescriptor::AddTemporaryData).
std::size_t contextBlockBytes (const RecordedField& field, int maxBlock);

// Stem formats the registration offers, in its order (input == output only).
std::vector<AAX_EStemFormat> offeredStemFormats (const RecordedEffect& effect);

} // namespace kestrune::aax
