/*
 * Records what a module says about one algorithm component and runs none of it. Field calls go
 * through fieldOf and add into one list. The three process procedure calls each take a snapshot of
 * a property map, fill in an entry and end in registerProc, which asks the host for a selector. A
 * call that returns an error leaves the record as it was. The result leaves through recorded() as
 * a copy, so a module can describe a component, add it to an effect, Clear it and describe the
 * next one with the same object.
 */
#pragma once
// The host side of AAX_IACFComponentDescriptor (V3): one algorithm
// component as the module describes it, its context fields and process
// procedures kept in order. Made by the host's component factory.

#include "HostUnknown.h"
#include "HostPropertyMap.h"

#include <cstdint>

namespace kestrune::aax
{

// A context field as a component descriptor call describes it.
inline RecordedField fieldOf (FieldKind kind, AAX_CFieldIndex index, std::uint32_t size = 0, std::uint32_t options = 0)
{
    // One shape holds every kind of field, so options carries whatever code the kind has: the type
    // of a reserved field, data port or MIDI node, a DMA mode, or the options of private data.
    // Stem format, name, channel mask and meter IDs are filled in by the caller afterwards.
    RecordedField field;
    field.kind = kind;
    field.index = (std::uint32_t) index;
    field.size = size;
    field.options = options;
    return field;
}

// The last Release deletes the descriptor, not the host. The host is held by reference and must
// outlive it, since registerProc still calls it.
class HostComponentDescriptor final : public HostCounted<AAX_IACFComponentDescriptor_V3>
{
public:
    explicit HostComponentDescriptor (HostUnknown& hostToUse) : host (hostToUse) {}

    AAX_Result Clear() override
    {
        // The count sits outside record so that this reset does not wipe it. Selectors already
        // handed out are not taken back.
        record = {};
        ++clears;
        return AAX_SUCCESS;
    }

    AAX_Result AddReservedField (AAX_CFieldIndex index, uint32_t type) override
    {
        return add (fieldOf (FieldKind::reserved, index, 0, type));
    }
    AAX_Result AddAudioIn (AAX_CFieldIndex index) override { return add (fieldOf (FieldKind::audioIn, index)); }
    AAX_Result AddAudioOut (AAX_CFieldIndex index) override { return add (fieldOf (FieldKind::audioOut, index)); }
    AAX_Result AddAudioBufferLength (AAX_CFieldIndex index) override
    {
        return add (fieldOf (FieldKind::audioBufferLength, index));
    }
    AAX_Result AddSampleRate (AAX_CFieldIndex index) override { return add (fieldOf (FieldKind::sampleRate, index)); }
    AAX_Result AddClock (AAX_CFieldIndex index) override { return add (fieldOf (FieldKind::clock, index)); }
    AAX_Result AddSideChainIn (AAX_CFieldIndex index) override { return add (fieldOf (FieldKind::sideChainIn, index)); }

    AAX_Result AddDataInPort (AAX_CFieldIndex index, uint32_t packetSize, AAX_EDataInPortType type) override
    {
        return add (fieldOf (FieldKind::dataInPort, index, packetSize, (std::uint32_t) type));
    }

    AAX_Result AddAuxOutputStem (AAX_CFieldIndex index, int32_t stemFormat, const char name[]) override
    {
        auto field = fieldOf (FieldKind::auxOutputStem, index);
        field.stemFormat = stemFormat;
        field.name = textOf (name);
        return add (std::move (field));
    }

    AAX_Result AddPrivateData (AAX_CFieldIndex index, int32_t size, uint32_t options) override
    {
        // The interface passes a signed size but the record keeps an unsigned one: -1 would
        // otherwise be stored as 4294967295.
        if (size < 0)
            return AAX_ERROR_INVALID_ARGUMENT;
        return add (fieldOf (FieldKind::privateData, index, (std::uint32_t) size, options));
    }

    AAX_Result AddTemporaryData (AAX_CFieldIndex index, uint32_t elementSize) override
    {
        return add (fieldOf (FieldKind::temporaryData, index, elementSize));
    }

    AAX_Result AddDmaInstance (AAX_CFieldIndex index, AAX_IDma::EMode mode) override
    {
        return add (fieldOf (FieldKind::dmaInstance, index, 0, (std::uint32_t) mode));
    }

    AAX_Result AddMIDINode (AAX_CFieldIndex index, AAX_EMIDINodeType type, const char name[],
                            uint32_t channelMask) override
    {
        auto field = fieldOf (FieldKind::midiNode, index, 0, (std::uint32_t) type);
        field.name = textOf (name);
        field.channelMask = channelMask;
        return add (std::move (field));
    }

    AAX_Result AddMeters (AAX_CFieldIndex index, const AAX_CTypeID* ids, const uint32_t count) override
    {
        // A null list with a count of 0 is accepted and records a meters field without IDs; with a
        // higher count the assign below would read through null.
        if (ids == nullptr && count > 0)
            return AAX_ERROR_NULL_ARGUMENT;
        auto field = fieldOf (FieldKind::meters, index);
        field.meterIds.assign (ids, ids + count);
        return add (std::move (field));
    }

    AAX_Result AddProcessProc_Native (AAX_CProcessProc processProc, IACFUnknown* properties,
                                      AAX_CInstanceInitProc initProc, AAX_CBackgroundProc backgroundProc,
                                      AAX_CSelector* outProcId) override
    {
        if (processProc == nullptr)
            return AAX_ERROR_NULL_ARGUMENT;
        RecordedProcessProc proc;
        // The properties are captured before registerProc is reached, so a failed snapshot uses up
        // no selector and leaves no half-filled entry.
        if (! snapshot (properties, proc.properties))
            return AAX_ERROR_INVALID_ARGUMENT;
        proc.route = ProcessProcRoute::native;
        proc.processProc = processProc;
        proc.instanceInitProc = initProc;
        proc.backgroundProc = backgroundProc;
        return registerProc (std::move (proc), outProcId);
    }

    AAX_Result AddProcessProc_TI (const char dll[], const char processProc[], IACFUnknown* properties,
                                  const char initProc[], const char backgroundProc[], AAX_CSelector* outProcId) override
    {
        // Only the DLL and the process procedure are required; the init and background names are
        // not checked and go through textOf.
        if (dll == nullptr || processProc == nullptr)
            return AAX_ERROR_NULL_ARGUMENT;
        RecordedProcessProc proc;
        if (! snapshot (properties, proc.properties))
            return AAX_ERROR_INVALID_ARGUMENT;
        proc.route = ProcessProcRoute::ti;
        proc.tiDll = dll;
        proc.tiProcessProc = processProc;
        proc.tiInstanceInitProc = textOf (initProc);
        proc.tiBackgroundProc = textOf (backgroundProc);
        return registerProc (std::move (proc), outProcId);
    }

    // The generic route: which procedures there are follows from the plug-in
    // IDs in the map, the procedures themselves travel as pointer properties.
    AAX_Result AddProcessProc (IACFUnknown* properties, AAX_CSelector* outProcIds, int32_t outSize) override
    {
        RecordedProcessProc proc;
        if (properties == nullptr)
            return AAX_ERROR_NULL_ARGUMENT;
        if (! snapshot (properties, proc.properties))
            return AAX_ERROR_INVALID_ARGUMENT;
        const auto& p = proc.properties;
        // A native and an AudioSuite ID together still make one native procedure, since both are
        // served by the same NativeProcessProc pointer.
        const bool native =
            findProperty (p, AAX_eProperty_PlugInID_Native) || findProperty (p, AAX_eProperty_PlugInID_AudioSuite);
        const bool ti = findProperty (p, AAX_eProperty_PlugInID_TI).has_value();
        const int routes = (native ? 1 : 0) + (ti ? 1 : 0);
        if (routes == 0)
            return AAX_ERROR_INVALID_ARGUMENT;
        // The array needs a slot per route and one for the closing 0: with native and TI IDs,
        // routes is 2 and outSize must be at least 3. Checking before the first registerProc means
        // a short array leaves nothing registered. A null array skips the check and the selectors
        // are kept in the record alone.
        if (outProcIds != nullptr && outSize < routes + 1)
            return AAX_ERROR_ARGUMENT_BUFFER_OVERFLOW;

        int written = 0;
        if (native)
        {
            // A copy, because p refers to proc.properties: moving proc itself into registerProc
            // could leave the TI branch searching an emptied map.
            auto nativeProc = proc;
            nativeProc.route = ProcessProcRoute::generic;
            nativeProc.processProc = (AAX_CProcessProc) pointerIn (p, AAX_eProperty_NativeProcessProc);
            nativeProc.instanceInitProc = (AAX_CInstanceInitProc) pointerIn (p, AAX_eProperty_NativeInstanceInitProc);
            nativeProc.backgroundProc = (AAX_CBackgroundProc) pointerIn (p, AAX_eProperty_NativeBackgroundProc);
            // Returning before any registration also keeps the TI half of the same call out of the
            // record.
            if (nativeProc.processProc == nullptr)
                return AAX_ERROR_NULL_ARGUMENT;
            if (const auto result =
                    registerProc (std::move (nativeProc), outProcIds != nullptr ? outProcIds + written : nullptr);
                result != AAX_SUCCESS)
                return result;
            ++written;
        }
        if (ti)
        {
            auto tiProc = proc;
            tiProc.route = ProcessProcRoute::ti;
            tiProc.tiDll = textOf ((const char*) pointerIn (p, AAX_eProperty_TIDLLFileName));
            tiProc.tiProcessProc = textOf ((const char*) pointerIn (p, AAX_eProperty_TIProcessProc));
            tiProc.tiInstanceInitProc = textOf ((const char*) pointerIn (p, AAX_eProperty_TIInstanceInitProc));
            tiProc.tiBackgroundProc = textOf ((const char*) pointerIn (p, AAX_eProperty_TIBackgroundProc));
            if (const auto result =
                    registerProc (std::move (tiProc), outProcIds != nullptr ? outProcIds + written : nullptr);
                result != AAX_SUCCESS)
                return result;
            ++written;
        }
        // written now indexes the slot after the last selector: with both routes, slot 0 holds the
        // native selector, slot 1 the TI one, and slot 2 gets the 0.
        if (outProcIds != nullptr)
            outProcIds[written] = 0;
        return AAX_SUCCESS;
    }

    // Returned by value because the clear count is joined in here, and so that a later Clear
    // cannot change what an effect has already taken.
    RecordedComponent recorded() const
    {
        auto copy = record;
        copy.clears = clears;
        return copy;
    }

protected:
    // The cast has to come before the conversion to void*: HostObject is the first base, so a
    // plain this would give the address of that part and not of the interface. The V3 pointer also
    // serves callers asking for V1 or V2, which V3 extends.
    void* answer (const acfIID& iid) override
    {
        if (iid == IID_IACFUnknown || iid == IID_IAAXComponentDescriptorV1 || iid == IID_IAAXComponentDescriptorV2
            || iid == IID_IAAXComponentDescriptorV3)
            return static_cast<AAX_IACFComponentDescriptor_V3*> (this);
        return nullptr;
    }

private:
    // Matches only entries flagged as pointers, so a plain number stored under the same ID is
    // passed over and never turned into an address. Null means there was no such entry, or that it
    // held null.
    static void* pointerIn (const PropertyList& properties, std::int32_t id)
    {
        for (const auto& p : properties)
            if (p.id == id && p.pointer)
                return (void*) (std::intptr_t) p.value;
        return nullptr;
    }

    AAX_Result add (RecordedField field)
    {
        record.fields.push_back (std::move (field));
        return AAX_SUCCESS;
    }

    // Every route ends here, so selectors come from the host's one source and not from a count
    // kept per component. outProcId may be null; the selector is recorded either way.
    AAX_Result registerProc (RecordedProcessProc proc, AAX_CSelector* outProcId)
    {
        proc.selector = host.nextSelector();
        if (outProcId != nullptr)
            *outProcId = proc.selector;
        record.processProcs.push_back (std::move (proc));
        return AAX_SUCCESS;
    }

    HostUnknown& host;
    RecordedComponent record;
    int clears = 0;
};

} // namespace kestrune::aax
