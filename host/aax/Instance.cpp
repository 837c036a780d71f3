/*
 * Runs one instance of a module's first effect: it picks a component, builds the effect parameters
 * and lays out the context that the process procedure reads. The context is an array of pointers,
 * one per field, into memory the instance owns, so that memory must stay in place while the
 * instance lives. Parameter changes make the plug-in post coefficients to the controller's
 * mailboxes, and beginCycle puts the latest of them into the context. A GUI can be opened on top
 * and is closed before the parameters are released. Calls into the plug-in's objects are mostly
 * made under the module's message lock.
 */
#include "Instance.h"
#include "EffectParametersClient.h"
#include "HostViewContainer.h"
#include "Parameters.h"
#include "Names.h"

#include <algorithm>
#include <cstring>

namespace kestrune::aax
{

namespace
{
// An object a registered procedure made, born with no reference: the
// query takes the host's one, and an object that refuses it is freed.
template <typename Interface>
Interface* firstReference (IACFUnknown* made, const acfIID& iid)
{
    // The result is cast from void without a check, so iid must be the id of Interface.
    void* out = nullptr;
    if (made == nullptr || handOut (made, iid, &out) != ACF_OK)
        return nullptr;
    return static_cast<Interface*> (out);
}

// A component without the property gives an empty optional, which compares unequal to every format
// and so never matches by accident.
std::optional<AAX_EStemFormat> propertyFormat (const RecordedComponent& c, AAX_EProperty id)
{
    if (auto value = c.property (id))
        return (AAX_EStemFormat) *value;
    return std::nullopt;
}
}

Instance::Instance (const Module& m, const InstanceSetup& s) : module (m), setup (s) {}

std::unique_ptr<Instance> Instance::create (const Module& module, const InstanceSetup& setup, std::string& error)
{
    std::unique_ptr<Instance> instance (new Instance (module, setup));
    // Declared after instance and therefore released before a failed instance is destroyed; the
    // destructor then takes the lock itself.
    const Module::MessageLock lock (module);
    if (! instance->build (error))
        return nullptr; // the destructor undoes what was done
    return instance;
}

// The order matters: the parameters need the controller, and the context needs both, for the
// mailboxes and for ResetFieldData. On false, error says why, and whatever was already built is
// left for the destructor.
bool Instance::build (std::string& error)
{
    const auto& effects = module.registration().effects;
    if (effects.empty())
    {
        error = "the module registered no effect";
        return false;
    }
    // This pointer and chosen point into the module's registration, which must stay unchanged for
    // as long as the instance lives.
    effect = &effects.front();

    // Input and output must both have the requested format, so a mono-to-stereo component is
    // passed over for either. The first match in registration order wins.
    for (const auto& candidate : effect->components)
        if (propertyFormat (candidate, AAX_eProperty_InputStemFormat) == setup.stemFormat
            && propertyFormat (candidate, AAX_eProperty_OutputStemFormat) == setup.stemFormat)
        {
            chosen = &candidate;
            break;
        }
    if (chosen == nullptr)
    {
        error = "the plug-in offers no component for the stem format " + stemFormatName (setup.stemFormat);
        return false;
    }
    const auto native =
        std::find_if (chosen->processProcs.begin(), chosen->processProcs.end(),
                      [] (const auto& p) { return p.processProc != nullptr && p.route != ProcessProcRoute::ti; });
    if (native == chosen->processProcs.end())
    {
        error = "the component has no native process procedure";
        return false;
    }
    proc = native->processProc;
    // Taken from the same entry as the process procedure, so the two belong together. It may be
    // null, in which case neither the adding nor the removing call is made.
    initProc = native->instanceInitProc;

    auto controllerSetup = controllerSetupFor (module, *effect, *chosen, setup.sampleRate);
    controllerSetup.audioSuite = setup.audioSuite;
    hostController = std::make_unique<HostController> (std::move (controllerSetup));
    if (! parameters.create (*effect, *hostController, error))
        return false;

    if (! layOutContext (error))
        return false;

    // The context's initial coefficients: whatever the parameters post now.
    parameters->GenerateCoefficients();
    return true;
}

bool Instance::layOutContext (std::string& error)
{
    const auto channels = (int) AAX_STEM_FORMAT_CHANNEL_COUNT (setup.stemFormat);
    // At least one frame, so that a block size of 0 still gives each channel memory of its own.
    const auto frames = (std::size_t) std::max (1, setup.maxBlock);
    // Every slot starts as null, and a slot that no field claims stays so.
    slots.assign (chosen->contextSlots(), nullptr);

    // The memory is sized first because the pointers are taken from it. Stereo with 512 frames
    // makes 1024 floats, with channels starting at 0 and 512. The slot receives the address of the
    // pointer array, so neither vector may be resized afterwards.
    auto channelArray = [&] (std::vector<float>& memory, std::vector<float*>& pointers)
    {
        memory.assign ((std::size_t) channels * frames, 0.0f);
        pointers.clear();
        for (int ch = 0; ch < channels; ++ch)
            pointers.push_back (memory.data() + (std::size_t) ch * frames);
    };

    std::size_t privateCount = 0;
    for (const auto& field : chosen->fields)
        privateCount += field.kind == FieldKind::privateData || field.kind == FieldKind::temporaryData;
    // With room for all blocks reserved, emplace_back below does not relocate blocks whose
    // addresses the slots already hold.
    privateBlocks.reserve (privateCount);

    for (const auto& field : chosen->fields)
    {
        auto& slot = slots[field.index];
        switch (field.kind)
        {
            case FieldKind::audioIn:
                channelArray (inputMemory, inputs);
                slot = inputs.data();
                break;
            case FieldKind::audioOut:
                channelArray (outputMemory, outputs);
                slot = outputs.data();
                break;
            // The slot holds the address of the member, so beginCycle changes the length by
            // writing blockLength alone.
            case FieldKind::audioBufferLength: slot = &blockLength; break;
            case FieldKind::sampleRate:
                contextRate = (AAX_CSampleRate) setup.sampleRate;
                slot = &contextRate;
                break;
            case FieldKind::sideChainIn:
                slot = &noSideChain; // 0: no side chain connected
                break;
            case FieldKind::dataInPort:
                // The mailbox is kept together with its slot because this pointer is just a first
                // value: the parameters post their initial coefficients after the layout, and
                // beginCycle fetches them.
                portSlots.push_back ({ hostController->mailboxFor (field.index), field.index });
                slot = const_cast<void*> (portSlots.back().mailbox->latest());
                break;
            case FieldKind::meters:
                // All values are allocated before their addresses are taken. The plug-in gets an
                // array of pointers, one to each meter's float.
                meterValues.assign (field.meterIds.size(), 0.0f);
                meterTaps.clear();
                for (auto& value : meterValues)
                    meterTaps.push_back (&value);
                slot = meterTaps.data();
                break;
            case FieldKind::privateData:
            case FieldKind::temporaryData:
            {
                // Zeroed and aligned for any type the plug-in places there.
                const auto words = (contextBlockBytes (field, setup.maxBlock) + sizeof (std::max_align_t) - 1)
                                   / sizeof (std::max_align_t);
                // The bytes were rounded up to whole words: if a word has 16 bytes, 20 bytes take
                // (20 + 15) / 16 = 2. A field of size 0 still gets one word, so that its slot is
                // not null.
                privateBlocks.emplace_back (std::max<std::size_t> (1, words));
                slot = privateBlocks.back().data();
                // The plug-in fills in its private data itself; temporary data just stays zeroed.
                if (field.kind == FieldKind::privateData)
                    parameters->ResetFieldData ((AAX_CFieldIndex) field.index, slot, field.size);
                break;
            }
            case FieldKind::reserved:
            case FieldKind::clock:
            case FieldKind::auxOutputStem:
            case FieldKind::dmaInstance:
            case FieldKind::midiNode:
            default:
                // Refusing the component here keeps the process procedure from meeting a null slot
                // where it expects a field.
                error = std::string ("the component asks for a ") + fieldKindName (field.kind)
                        + " field, which this host does not provide";
                return false;
        }
    }
    // One side is enough: a component with only inputs or only outputs passes.
    if (inputs.empty() && outputs.empty())
    {
        error = "the component has no audio fields";
        return false;
    }
    if (initProc != nullptr)
    {
        // Called last, when every field has its slot, since the procedure may read any of them.
        // The flag records that the matching removing call is now due.
        initProc (slots.data(), AAX_eComponentInstanceInitAction_AddingNewInstance);
        instanceAdded = true;
    }
    return true;
}

Instance::~Instance()
{
    // The two calls below take this lock again, so it has to allow nesting on one thread. The GUI
    // goes first because it holds a reference to the effect parameters.
    const Module::MessageLock lock (module);
    closeGui();
    releaseEffectParameters();
}

void Instance::releaseEffectParameters()
{
    const Module::MessageLock lock (module);
    // The removing call comes while the context and the parameters still exist. Clearing the flag
    // afterwards lets the destructor run this method again without a second removing call.
    if (instanceAdded)
        initProc (slots.data(), AAX_eComponentInstanceInitAction_RemovingInstance);
    instanceAdded = false;
    parameters.release();
}

AAX_SPlugInIdentifierTriad Instance::identifiers() const
{
    // An id the component does not declare is reported as 0.
    auto id = [this] (AAX_EProperty which) { return (AAX_CTypeID) chosen->property (which).value_or (0); };
    return { id (AAX_eProperty_ManufacturerID), id (AAX_eProperty_ProductID), id (AAX_eProperty_PlugInID_Native) };
}

AAX_Result Instance::notify (AAX_CTypeID type, const void* data, std::uint32_t size)
{
    return withEffectParameters (
        [&] (AAX_IACFEffectParameters* p)
        { return p == nullptr ? AAX_ERROR_NULL_OBJECT : p->NotificationReceived (type, data, size); });
}

void Instance::resetPrivateData()
{
    const Module::MessageLock lock (module);
    if (! parameters)
        return;
    // The blocks were made in the order of the fields.
    std::size_t block = 0;
    // Temporary blocks are counted but not reset. With the fields private, temporary, private,
    // blocks 0 and 2 are reset and block 1 is skipped. The test must pick the same fields as
    // layOutContext, or the blocks would go to the wrong fields.
    for (const auto& field : chosen->fields)
        if (field.kind == FieldKind::privateData || field.kind == FieldKind::temporaryData)
        {
            if (field.kind == FieldKind::privateData)
                parameters->ResetFieldData ((AAX_CFieldIndex) field.index, privateBlocks[block].data(), field.size);
            ++block;
        }
}

std::string Instance::masterBypassId() const
{
    HostString id;
    // Released parameters and a failed query both give an empty id, which setMasterBypass takes as
    // having no bypass.
    if (! parameters || parameters->GetMasterBypassParameter (&id) != AAX_SUCCESS)
        return {};
    return id.str();
}

std::vector<std::string> Instance::parameterIds() const
{
    std::vector<std::string> ids;
    std::int32_t count = 0;
    if (! parameters || parameters->GetNumberOfParameters (&count) != AAX_SUCCESS)
        return ids;
    for (std::int32_t i = 0; i < count; ++i)
    {
        HostString id;
        // An index whose id cannot be read is left out, so a position in the result need not be
        // the plug-in's parameter index.
        if (parameters->GetParameterIDFromIndex (i, &id) == AAX_SUCCESS)
            ids.push_back (id.str());
    }
    return ids;
}

AAX_Result Instance::setParameter (const std::string& id, double normalizedValue)
{
    const Module::MessageLock lock (module);
    if (! parameters)
        return AAX_ERROR_NULL_OBJECT;
    // The order is value, view, coefficients. The coefficients are generated from the new value,
    // and processing sees them once beginCycle has fetched them. A refused value changes neither
    // the view nor the coefficients.
    const auto result =
        parameters->UpdateParameterNormalizedValue (id.c_str(), normalizedValue, AAX_eUpdateSource_Unspecified);
    if (result != AAX_SUCCESS)
        return result;
    // An open view hears of it, as a host tells its GUI of every change.
    if (gui != nullptr)
        gui->ParameterUpdated (id.c_str());
    return parameters->GenerateCoefficients();
}

AAX_Result Instance::setMasterBypass (bool on)
{
    const auto id = masterBypassId();
    if (id.empty())
        return AAX_ERROR_INVALID_PARAMETER_ID;
    return setParameter (id, on ? 1.0 : 0.0);
}

std::optional<ViewSize> Instance::openGui (std::string& error, std::uintptr_t window)
{
    // With a GUI already open, window is ignored and just the current view size is returned.
    const Module::MessageLock lock (module);
    if (! parameters)
    {
        error = "the effect parameters are released: there is nothing to show";
        return std::nullopt;
    }
    if (gui == nullptr)
    {
        const auto create = effect->createEffectGui();
        if (create == nullptr)
        {
            error = "the effect registered no GUI procedure";
            return std::nullopt;
        }
        // This is the host's one reference, and closeGui gives it back.
        gui = firstReference<AAX_IACFEffectGUI> (create(), IID_IAAXEffectGUIV1);
        if (gui == nullptr)
        {
            error = "the GUI object does not answer IID_IAAXEffectGUIV1";
            return std::nullopt;
        }
        // The GUI takes a reference to the effect parameters from this controller.
        if (const auto result = gui->Initialize (hostController.get()); result != AAX_SUCCESS)
        {
            error = "the GUI refused to initialise (" + std::to_string (result) + ")";
            // No container exists yet at this point, so closeGui skips that step and only
            // uninitialises and releases the GUI.
            closeGui();
            return std::nullopt;
        }
        // Before the view is shown: the GUI builds it into the container.
        viewContainer =
            window != 0 ? std::make_unique<HostViewContainer> (window) : std::make_unique<HostViewContainer>();
        // The container stays owned by viewContainer and must live until the GUI has been given
        // null in its place.
        if (const auto result = gui->SetViewContainer (static_cast<AAX_IACFViewContainer_V3*> (viewContainer.get()));
            result != AAX_SUCCESS)
        {
            error = "the GUI refused its view container (" + std::to_string (result) + ")";
            closeGui();
            return std::nullopt;
        }
    }
    AAX_Point size;
    // A failure here leaves the GUI open, unlike the failures above; a later call can ask for the
    // size again.
    if (const auto result = gui->GetViewSize (&size); result != AAX_SUCCESS)
    {
        error = "the GUI reports no view size (" + std::to_string (result) + ")";
        return std::nullopt;
    }
    return ViewSize { size.horz, size.vert };
}

AAX_Result Instance::guiTimerWakeup()
{
    const Module::MessageLock lock (module);
    return gui == nullptr ? AAX_ERROR_NULL_OBJECT : gui->TimerWakeup();
}

AAX_Result Instance::guiNotify (AAX_CTypeID type, const void* data, std::uint32_t size)
{
    const Module::MessageLock lock (module);
    return gui == nullptr ? AAX_ERROR_NULL_OBJECT : gui->NotificationReceived (type, data, size);
}

ViewSize Instance::askedViewSize() const
{
    // This is the size the view last requested from its container, which may differ from the one
    // openGui reports. It is 0 by 0 until the view asks.
    if (viewContainer == nullptr)
        return {};
    const auto size = viewContainer->askedSize();
    return { size.horz, size.vert };
}

void Instance::closeGui()
{
    if (gui == nullptr)
        return;
    const Module::MessageLock lock (module);
    if (viewContainer != nullptr)
    {
        // The GUI must let go of the container before the container is deleted, and must be
        // uninitialised before its reference is given back.
        gui->SetViewContainer (nullptr);
        viewContainer.reset();
    }
    gui->Uninitialize();
    gui->Release();
    gui = nullptr;
}

void Instance::beginCycle (int frames)
{
    // With a maxBlock of 512, 600 frames become 512 and -1 becomes 0, so the length never exceeds
    // the channel memory.
    blockLength = std::clamp (frames, 0, setup.maxBlock);
    // The pointers are fetched once per cycle, so coefficients posted during a cycle are picked up
    // by the next one.
    for (const auto& port : portSlots)
        slots[port.slot] = const_cast<void*> (port.mailbox->latest());
    // Only the samples of this block are written. With feedInputs off, the input buffers keep what
    // they hold.
    if (setup.feedInputs)
        for (auto* channel : inputs)
            std::fill (channel, channel + blockLength, setup.inputLevel);
}

std::size_t contextBlockBytes (const RecordedField& field, int maxBlock)
{
    // The size of a temporary field counts per sample: 8 bytes with a maxBlock of 512 make 4096,
    // while a private field of 8 bytes stays at 8. The casts come before the product, so it is
    // computed in size_t.
    if (field.kind == FieldKind::temporaryData)
        return (std::size_t) field.size * (std::size_t) std::max (1, maxBlock);
    return field.size;
}

std::vector<AAX_EStemFormat> offeredStemFormats (const RecordedEffect& effect)
{
    std::vector<AAX_EStemFormat> formats;
    for (const auto& component : effect.components)
    {
        const auto in = propertyFormat (component, AAX_eProperty_InputStemFormat);
        const auto out = propertyFormat (component, AAX_eProperty_OutputStemFormat);
        // The same format test as in build, so mixed formats are left out. Two components with one
        // format list it twice, and a listed format can still be refused by build if its component
        // has no native procedure.
        if (in && out && *in == *out)
            formats.push_back (*out);
    }
    return formats;
}

} // namespace kestrune::aax
