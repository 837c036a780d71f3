/*
 * Implements the objects a module talks to while it registers its effects, and keeps what it was
 * told as plain records. HostUnknown::CreateComponent makes property maps, descriptors and the
 * collection; the module fills them and adds components to effects and effects to the collection,
 * with property maps attached along the way. Each hand-over copies the present state, so an inner
 * object has to be complete before it is added. collectionBehind and recordOf then lead to the
 * gathered registration. Calls, refusals and traces collect in HostUnknown under one lock.
 */
#include "HostObjects.h"

#include "StemFormats.h"

#include <algorithm>
#include <cstdio>

namespace kestrune::aax
{
namespace
{
    // A value above zero once a module is done points to an object whose last reference was not
    // given back, or that was handed out and not taken up. Atomic, since objects may be made and
    // released on different threads.
    std::atomic<int> liveObjects { 0 };

    // Holds two pointers and owns neither, so whatever they refer to must last as long as the
    // table: here global identifiers and string literals.
    struct NamedUid
    {
        const acfUID* uid;
        const char* name;
    };

    // The identifiers a module may plausibly ask for, named for the journal.
    const std::vector<NamedUid>& namedUids()
    {
        // Built on the first call and kept for the rest of the run; the language makes that first
        // initialisation thread-safe.
        static const std::vector<NamedUid> uids {
            { &IID_IACFUnknown, "IACFUnknown" },
            { &IID_IACFComponentFactory, "IACFComponentFactory" },
            { &IID_IACFDefinition, "IACFDefinition" },
            { &IID_IACFPluginDefinition, "IACFPluginDefinition" },
            { &IID_IAAXDescriptionHostV1, "AAX description host V1" },
            { &IID_IAAXFeatureInfoV1, "AAX feature info V1" },
            { &IID_IAAXHostServicesV1, "AAX host services V1" },
            { &IID_IAAXHostServicesV2, "AAX host services V2" },
            { &IID_IAAXHostServicesV3, "AAX host services V3" },
            { &IID_IAAXCollectionV1, "AAX collection V1" },
            { &IID_IAAXEffectDescriptorV1, "AAX effect descriptor V1" },
            { &IID_IAAXEffectDescriptorV2, "AAX effect descriptor V2" },
            { &IID_IAAXComponentDescriptorV1, "AAX component descriptor V1" },
            { &IID_IAAXComponentDescriptorV2, "AAX component descriptor V2" },
            { &IID_IAAXComponentDescriptorV3, "AAX component descriptor V3" },
            { &IID_IAAXPropertyMapV1, "AAX property map V1" },
            { &IID_IAAXPropertyMapV2, "AAX property map V2" },
            { &IID_IAAXPropertyMapV3, "AAX property map V3" },
            { &AAXCompID_HostServices, "host services" },
            { &AAXCompID_AAXCollection, "collection" },
            { &AAXCompID_AAXEffectDescriptor, "effect descriptor" },
            { &AAXCompID_AAXComponentDescriptor, "component descriptor" },
            { &AAXCompID_AAXPropertyMap, "property map" },
            { &AAXATTR_ClientFeature_StemFormat, "stem formats" },
            { &AAXATTR_ClientFeature_AuxOutputStem, "aux output stems" },
            { &AAXATTR_ClientFeature_SideChainInput, "side-chain input" },
            { &AAXATTR_ClientFeature_MIDI, "MIDI" },
        };
        return uids;
    }

    std::string nameOf (const acfUID& uid)
    {
        // A linear scan in which the first match wins. An identifier the table lacks still gets a
        // readable entry, its hexadecimal form, so adding a row changes only how the journal
        // reads.
        for (const auto& named : namedUids())
            if (*named.uid == uid)
                return named.name;
        return uidText (uid);
    }

    // Building a std::string from a null pointer is undefined, so optional strings from a module
    // pass through here and null becomes the empty string. The result is a copy, and the module's
    // buffer may go away after the call.
    std::string text (const char* s) { return s != nullptr ? s : ""; }

    // A context field as a component descriptor call describes it.
    RecordedField fieldOf (FieldKind kind, AAX_CFieldIndex index, std::uint32_t size = 0, std::uint32_t options = 0)
    {
        RecordedField field;
        field.kind = kind;
        field.index = (std::uint32_t) index;
        field.size = size;
        // What options means depends on the kind: the type of a reserved field, data-in port or
        // MIDI node, the mode of a DMA instance, or the option bits of private data. Read it
        // together with kind.
        field.options = options;
        return field;
    }

}

int liveHostObjects() { return liveObjects.load(); }

std::string uidText (const acfUID& uid)
{
    // The text is 38 characters long: 32 hexadecimal digits, 4 hyphens and 2 braces. With the
    // terminator that makes 39, which fits in 40.
    char buffer[40];
    std::snprintf (buffer, sizeof (buffer), "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                   (unsigned) uid.Data1, (unsigned) uid.Data2, (unsigned) uid.Data3,
                   uid.Data4[0], uid.Data4[1], uid.Data4[2], uid.Data4[3],
                   uid.Data4[4], uid.Data4[5], uid.Data4[6], uid.Data4[7]);
    return buffer;
}

// Every counted object has HostObject as a base, so this pair covers all kinds without any of them
// counting for itself.
HostObject::HostObject() { ++liveObjects; }
HostObject::~HostObject() { --liveObjects; }

HostObject* HostObject::behind (IACFUnknown* unknown)
{
    void* self = nullptr;
    // The private identifier is answered without a reference, so nothing is released here, and the
    // pointer is good only while the caller keeps the object alive. An object that does not know
    // the identifier refuses it and yields null; HostUnknown is one of those, and it journals the
    // query as well.
    if (unknown == nullptr || unknown->QueryInterface (iidHostObject, &self) != ACF_OK)
        return nullptr;
    // HostCountedObject stored exactly a HostObject pointer in the void pointer, which is what
    // makes this static_cast valid. Going on to the concrete class needs the dynamic_cast in
    // hostObjectBehind.
    return static_cast<HostObject*> (self);
}

//==============================================================================
class PropertyMapObject final : public HostCounted<AAX_IACFPropertyMap_V3>
{
public:
    AAX_CBoolean GetProperty (AAX_EProperty id, AAX_CPropertyValue* out) const override
    {
        const auto found = find (id);
        // An entry set through AddProperty64 counts as absent here, so that its value is not cut
        // down to the narrower type. GetProperty64 finds it.
        if (found == list.end() || found->pointer)
            return 0;
        // A null out turns the call into a plain test for presence.
        if (out != nullptr)
            *out = (AAX_CPropertyValue) found->value;
        return 1;
    }

    // The last argument marks how the value came in: false for AddProperty, true for
    // AddProperty64. GetProperty hides marked entries, and pointerIn accepts nothing but marked
    // ones.
    AAX_Result AddProperty (AAX_EProperty id, AAX_CPropertyValue value) override { return put (id, value, false); }
    AAX_Result AddProperty64 (AAX_EProperty id, AAX_CPropertyValue64 value) override { return put (id, value, true); }

    AAX_CBoolean GetProperty64 (AAX_EProperty id, AAX_CPropertyValue64* out) const override
    {
        // Finds entries of both widths, because each value is stored as 64 bits however it was
        // added.
        const auto found = find (id);
        if (found == list.end())
            return 0;
        if (out != nullptr)
            *out = found->value;
        return 1;
    }

    AAX_Result RemoveProperty (AAX_EProperty id) override
    {
        // An ID array lives in two places, its count in list and its triads in idArrays, so both
        // are cleared. Removing an id that is not there also succeeds.
        list.erase (std::remove_if (list.begin(), list.end(), [id] (const auto& p) { return p.id == id; }), list.end());
        idArrays.erase (std::remove_if (idArrays.begin(), idArrays.end(), [id] (const auto& a) { return a.first == id; }), idArrays.end());
        return AAX_SUCCESS;
    }

    AAX_Result AddPropertyWithIDArray (AAX_EProperty id, const AAX_SPlugInIdentifierTriad* ids, uint32_t count) override
    {
        // Null is fine for an empty array: the range built below is then empty and nothing is
        // read.
        if (ids == nullptr && count > 0)
            return AAX_ERROR_NULL_ARGUMENT;
        // Takes out any earlier value or array under this id first, so the two push-backs below
        // cannot leave duplicates.
        RemoveProperty (id);
        idArrays.emplace_back (id, std::vector<AAX_SPlugInIdentifierTriad> (ids, ids + count));
        // The count doubles as the property's plain value: after adding 3 triads, GetProperty
        // yields 3 for this id.
        list.push_back ({ id, (std::int64_t) count, false });
        return AAX_SUCCESS;
    }

    AAX_CBoolean GetPropertyWithIDArray (AAX_EProperty id, const AAX_SPlugInIdentifierTriad** out, uint32_t* count) const override
    {
        for (const auto& [key, ids] : idArrays)
            if (key == id)
            {
                // Lends the map's own storage. The pointer holds until this id is removed or given
                // a new array, or the map is freed.
                if (out != nullptr)
                    *out = ids.data();
                if (count != nullptr)
                    *count = (uint32_t) ids.size();
                return 1;
            }
        return 0;
    }

    const PropertyList& properties() const { return list; }

    // Replaces the whole list and leaves idArrays alone, so it suits a map that has just been made
    // and holds nothing yet.
    void prefill (const PropertyList& values) { list = values; }

protected:
    void* answer (const acfIID& iid) override
    {
        // The cast matters because the result travels as a void pointer. HostObject is the first
        // base of every counted object, so a bare this would not be the address of the interface.
        if (iid == IID_IACFUnknown || iid == IID_IAAXPropertyMapV1 || iid == IID_IAAXPropertyMapV2
            || iid == IID_IAAXPropertyMapV3)
            return static_cast<AAX_IACFPropertyMap_V3*> (this);
        return nullptr;
    }

private:
    PropertyList::const_iterator find (std::int32_t id) const
    {
        return std::find_if (list.begin(), list.end(), [id] (const auto& p) { return p.id == id; });
    }

    // A map: a second value for an id replaces the first where it stands.
    AAX_Result put (std::int32_t id, std::int64_t value, bool pointer)
    {
        // Searches again instead of using find, which gives a const iterator, while the entry has
        // to be overwritten here. Replacing in place keeps the order of first insertion: setting
        // ids 5, 7 and then 5 again leaves 5 before 7.
        const auto found = std::find_if (list.begin(), list.end(), [id] (const auto& p) { return p.id == id; });
        if (found != list.end())
            *found = { id, value, pointer };
        else
            list.push_back ({ id, value, pointer });
        return AAX_SUCCESS;
    }

    // Holds at most one entry per id, which put and AddPropertyWithIDArray both keep up.
    PropertyList list;
    std::vector<std::pair<std::int32_t, std::vector<AAX_SPlugInIdentifierTriad>>> idArrays;
};

namespace
{
    // What a property map argument held at the moment it was handed over.
    // A map the host did not make is refused rather than read.
    bool snapshot (IACFUnknown* unknown, PropertyList& into)
    {
        // No map is a valid way of saying no properties. It succeeds and leaves the target as it
        // was, so callers that need a map must test for null themselves, as AddProcessProc does.
        if (unknown == nullptr)
            return true;
        auto* map = hostObjectBehind<PropertyMapObject> (unknown);
        if (map == nullptr)
            return false;
        // Replaces the target's contents and does not merge: a second map with one property leaves
        // that one alone. Later changes to the map do not reach the copy. Of an ID array just the
        // count travels, since the triads are not part of the list.
        into = map->properties();
        return true;
    }
}

//==============================================================================
class ComponentObject final : public HostCounted<AAX_IACFComponentDescriptor_V3>
{
public:
    // Keeps a reference to the host for drawing selectors, so the host must outlive every
    // component it made.
    explicit ComponentObject (HostUnknown& hostToUse) : host (hostToUse) {}

    AAX_Result Clear() override
    {
        record = {};
        // Counted outside the record, which the line above has just emptied; a count kept inside
        // would start again at each Clear.
        ++clears;
        return AAX_SUCCESS;
    }

    AAX_Result AddReservedField (AAX_CFieldIndex index, uint32_t type) override
    {
        return add (fieldOf (FieldKind::reserved, index, 0, type));
    }
    AAX_Result AddAudioIn (AAX_CFieldIndex index) override { return add (fieldOf (FieldKind::audioIn, index)); }
    AAX_Result AddAudioOut (AAX_CFieldIndex index) override { return add (fieldOf (FieldKind::audioOut, index)); }
    AAX_Result AddAudioBufferLength (AAX_CFieldIndex index) override { return add (fieldOf (FieldKind::audioBufferLength, index)); }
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
        // Set after fieldOf, which fills in just the parts that the kinds of field have in common.
        field.stemFormat = stemFormat;
        field.name = text (name);
        return add (std::move (field));
    }

    AAX_Result AddPrivateData (AAX_CFieldIndex index, int32_t size, uint32_t options) override
    {
        // Has to come before the cast to unsigned, which would turn -1 into 4294967295 bytes.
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

    AAX_Result AddMIDINode (AAX_CFieldIndex index, AAX_EMIDINodeType type, const char name[], uint32_t channelMask) override
    {
        auto field = fieldOf (FieldKind::midiNode, index, 0, (std::uint32_t) type);
        field.name = text (name);
        field.channelMask = channelMask;
        return add (std::move (field));
    }

    AAX_Result AddMeters (AAX_CFieldIndex index, const AAX_CTypeID* ids, const uint32_t count) override
    {
        if (ids == nullptr && count > 0)
            return AAX_ERROR_NULL_ARGUMENT;
        auto field = fieldOf (FieldKind::meters, index);
        // Copies the identifiers, so the module's array need not outlive the call. With a count of
        // 0 the pointer may be null, and the field is still recorded, with no meters.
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
        // Null properties pass here, unlike in AddProcessProc, because the procedures come as
        // arguments and not through the map. Both checks stand before registerProc, so a refused
        // call draws no selector and records nothing.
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
        // The library and the process procedure have to be named. The init and background names
        // are optional and are recorded as empty strings when null.
        if (dll == nullptr || processProc == nullptr)
            return AAX_ERROR_NULL_ARGUMENT;
        RecordedProcessProc proc;
        if (! snapshot (properties, proc.properties))
            return AAX_ERROR_INVALID_ARGUMENT;
        proc.route = ProcessProcRoute::ti;
        proc.tiDll = dll;
        proc.tiProcessProc = processProc;
        proc.tiInstanceInitProc = text (initProc);
        proc.tiBackgroundProc = text (backgroundProc);
        return registerProc (std::move (proc), outProcId);
    }

    // The generic route: which procedures there are follows from the plug-in
    // IDs in the map, the procedures themselves travel as pointer properties.
    AAX_Result AddProcessProc (IACFUnknown* properties, AAX_CSelector* outProcIds, int32_t outSize) override
    {
        RecordedProcessProc proc;
        // Needs its own test, because snapshot would accept null as an empty set, and here the map
        // is the only source of the procedures.
        if (properties == nullptr)
            return AAX_ERROR_NULL_ARGUMENT;
        if (! snapshot (properties, proc.properties))
            return AAX_ERROR_INVALID_ARGUMENT;
        // Refers into proc, so proc must stay unmoved for the rest of the method. That is why each
        // route below works on a copy of it.
        const auto& p = proc.properties;
        // Either identifier selects the native route, and a map with both still counts as one
        // route with one selector.
        const bool native = findProperty (p, AAX_eProperty_PlugInID_Native) || findProperty (p, AAX_eProperty_PlugInID_AudioSuite);
        const bool ti = findProperty (p, AAX_eProperty_PlugInID_TI).has_value();
        const int routes = (native ? 1 : 0) + (ti ? 1 : 0);
        if (routes == 0)
            return AAX_ERROR_INVALID_ARGUMENT;
        // The array needs a slot per route and one for the closing zero. A map with native and TI
        // identifiers has 2 routes and needs an outSize of 3; a native one alone needs 2. Checked
        // before anything is registered, so a short buffer leaves the record untouched.
        if (outProcIds != nullptr && outSize < routes + 1)
            return AAX_ERROR_ARGUMENT_BUFFER_OVERFLOW;

        // Both the number of selectors handed out and the index of the next free slot. With two
        // routes, slot 0 gets the native selector, slot 1 the TI one and slot 2 the zero.
        int written = 0;
        if (native)
        {
            auto nativeProc = proc;
            // Marked generic to set it apart from a procedure that came through
            // AddProcessProc_Native; the TI half below shares its mark with AddProcessProc_TI.
            nativeProc.route = ProcessProcRoute::generic;
            nativeProc.processProc = (AAX_CProcessProc) pointerIn (p, AAX_eProperty_NativeProcessProc);
            nativeProc.instanceInitProc = (AAX_CInstanceInitProc) pointerIn (p, AAX_eProperty_NativeInstanceInitProc);
            nativeProc.backgroundProc = (AAX_CBackgroundProc) pointerIn (p, AAX_eProperty_NativeBackgroundProc);
            // Returns before either route is registered, since native goes first. A map that names
            // both routes but lacks the native procedure therefore records neither.
            if (nativeProc.processProc == nullptr)
                return AAX_ERROR_NULL_ARGUMENT;
            if (const auto result = registerProc (std::move (nativeProc), outProcIds != nullptr ? outProcIds + written : nullptr); result != AAX_SUCCESS)
                return result;
            ++written;
        }
        if (ti)
        {
            auto tiProc = proc;
            tiProc.route = ProcessProcRoute::ti;
            // These properties carry addresses of C strings, which are read and copied during this
            // call. A property that is missing gives null from pointerIn and so an empty name.
            tiProc.tiDll = text ((const char*) pointerIn (p, AAX_eProperty_TIDLLFileName));
            tiProc.tiProcessProc = text ((const char*) pointerIn (p, AAX_eProperty_TIProcessProc));
            tiProc.tiInstanceInitProc = text ((const char*) pointerIn (p, AAX_eProperty_TIInstanceInitProc));
            tiProc.tiBackgroundProc = text ((const char*) pointerIn (p, AAX_eProperty_TIBackgroundProc));
            if (const auto result = registerProc (std::move (tiProc), outProcIds != nullptr ? outProcIds + written : nullptr); result != AAX_SUCCESS)
                return result;
            ++written;
        }
        // The zero ends the list, so a caller can walk it without being told how many selectors
        // there are.
        if (outProcIds != nullptr)
            outProcIds[written] = 0;
        return AAX_SUCCESS;
    }

    RecordedComponent recorded() const
    {
        // Puts the separate clear counter into the copy. A component cleared once and filled again
        // reports the new fields with clears at 1.
        auto copy = record;
        copy.clears = clears;
        return copy;
    }

protected:
    void* answer (const acfIID& iid) override
    {
        if (iid == IID_IACFUnknown || iid == IID_IAAXComponentDescriptorV1
            || iid == IID_IAAXComponentDescriptorV2 || iid == IID_IAAXComponentDescriptorV3)
            return static_cast<AAX_IACFComponentDescriptor_V3*> (this);
        return nullptr;
    }

private:
    static void* pointerIn (const PropertyList& properties, std::int32_t id)
    {
        // Asks for the pointer mark as well as the id, so a number set through AddProperty is not
        // mistaken for an address.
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

    AAX_Result registerProc (RecordedProcessProc proc, AAX_CSelector* outProcId)
    {
        // The selector is stored and passed out before proc is moved into the record, as proc is
        // not to be read after that. All three AddProcessProc routes end here, so their selectors
        // come from the one source in the host.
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

//==============================================================================
class EffectObject final : public HostCounted<AAX_IACFEffectDescriptor_V2>
{
public:
    // A component is taken as it stands when it is added.
    AAX_Result AddComponent (IACFUnknown* component) override
    {
        // A component made by something other than this host yields null, as does a host object
        // that is not a ComponentObject, and nothing is added.
        auto* object = hostObjectBehind<ComponentObject> (component);
        if (object == nullptr)
            return AAX_ERROR_NULL_OBJECT;
        // recorded returns a copy, so the module may clear and refill the same component and add
        // it again as the next one.
        record.components.push_back (object->recorded());
        return AAX_SUCCESS;
    }

    AAX_Result AddName (const char* name) override
    {
        if (name == nullptr)
            return AAX_ERROR_NULL_ARGUMENT;
        record.names.emplace_back (name);
        return AAX_SUCCESS;
    }

    AAX_Result AddCategory (uint32_t category) override
    {
        record.categories.push_back (category);
        return AAX_SUCCESS;
    }

    AAX_Result AddCategoryBypassParameter (uint32_t category, AAX_CParamID parameter) override
    {
        record.categoryBypassParameters.emplace_back (category, text (parameter));
        return AAX_SUCCESS;
    }

    AAX_Result AddProcPtr (void* proc, AAX_CProcPtrID id) override
    {
        // Checked before the push, so no recorded entry carries a null procedure. An id given
        // twice is kept twice, in call order.
        if (proc == nullptr)
            return AAX_ERROR_NULL_ARGUMENT;
        record.procPtrs.push_back ({ id, proc });
        return AAX_SUCCESS;
    }

    AAX_Result SetProperties (IACFUnknown* properties) override
    {
        // Passing null succeeds and keeps the properties set earlier, while another map takes
        // their place completely.
        return snapshot (properties, record.properties) ? AAX_SUCCESS : AAX_ERROR_INVALID_ARGUMENT;
    }

    AAX_Result AddResourceInfo (AAX_EResourceType type, const char* info) override
    {
        record.resources.emplace_back ((std::int32_t) type, text (info));
        return AAX_SUCCESS;
    }

    AAX_Result AddMeterDescription (AAX_CTypeID id, const char* name, IACFUnknown* properties) override
    {
        RecordedMeter meter { id, text (name), {} };
        // The meter is built aside and joins the record once its map has been accepted; a null map
        // gives a meter without properties.
        if (! snapshot (properties, meter.properties))
            return AAX_ERROR_INVALID_ARGUMENT;
        record.meters.push_back (std::move (meter));
        return AAX_SUCCESS;
    }

    AAX_Result AddControlMIDINode (AAX_CTypeID id, AAX_EMIDINodeType type, const char name[], uint32_t channelMask) override
    {
        record.controlMidiNodes.push_back ({ id, (std::int32_t) type, text (name), channelMask });
        return AAX_SUCCESS;
    }

    // Returned by reference without a copy. AddEffect makes the copy, which is what fixes the
    // effect's state at that moment.
    const RecordedEffect& recorded() const { return record; }

protected:
    void* answer (const acfIID& iid) override
    {
        if (iid == IID_IACFUnknown || iid == IID_IAAXEffectDescriptorV1 || iid == IID_IAAXEffectDescriptorV2)
            return static_cast<AAX_IACFEffectDescriptor_V2*> (this);
        return nullptr;
    }

private:
    RecordedEffect record;
};

//==============================================================================
class CollectionObject final : public HostCounted<AAX_IACFCollection>
{
public:
    // The reference is used to journal each registration call, so the collection must not outlive
    // the host.
    explicit CollectionObject (HostUnknown& hostToUse) : host (hostToUse) {}

    // An effect is taken as it stands when it is added.
    AAX_Result AddEffect (const char* identifier, IACFUnknown* descriptor) override
    {
        // Journalled before the checks, so refused attempts show up as well; a null identifier
        // reads as AddEffect().
        host.noteCall ("AddEffect(" + text (identifier) + ")");
        auto* effect = hostObjectBehind<EffectObject> (descriptor);
        if (effect == nullptr || identifier == nullptr)
            return AAX_ERROR_NULL_OBJECT;
        record.effects.push_back (effect->recorded());
        // The identifier belongs to the recorded copy and not to the descriptor, so one descriptor
        // can be added under two identifiers. It must follow the push, since back() then is the
        // new entry.
        record.effects.back().identifier = identifier;
        return AAX_SUCCESS;
    }

    AAX_Result SetManufacturerName (const char* name) override
    {
        host.noteCall ("SetManufacturerName(" + text (name) + ")");
        record.manufacturerName = text (name);
        return AAX_SUCCESS;
    }

    AAX_Result AddPackageName (const char* name) override
    {
        host.noteCall ("AddPackageName(" + text (name) + ")");
        record.packageNames.push_back (text (name));
        return AAX_SUCCESS;
    }

    AAX_Result SetPackageVersion (uint32_t version) override
    {
        // Eight digits and the terminator take 9 of the 16 bytes. Version 258, for example, is
        // journalled as 00000102.
        char hex[16];
        std::snprintf (hex, sizeof (hex), "%08X", (unsigned) version);
        host.noteCall (std::string ("SetPackageVersion(") + hex + ")");
        record.packageVersion = version;
        return AAX_SUCCESS;
    }

    AAX_Result SetProperties (IACFUnknown* properties) override
    {
        host.noteCall ("SetProperties(collection)");
        // A foreign map is refused and leaves the collection's earlier properties in place,
        // although the call is in the journal.
        return snapshot (properties, record.properties) ? AAX_SUCCESS : AAX_ERROR_INVALID_ARGUMENT;
    }

    // The AAX library defines no attributes on the plug-in definition; a
    // module that tries is told so.
    ACFRESULT DefineAttribute (const acfUID& attribute, const acfUID&, const void*, acfUInt32) override
    {
        host.noteUnanswered ("plug-in definition DefineAttribute " + uidText (attribute));
        return ACF_E_NOTIMPL;
    }

    ACFRESULT GetAttributeInfo (const acfUID& attribute, acfUID*, acfUInt32*) override
    {
        // The output arguments are not written, so a caller has to go by the result code.
        // CopyAttribute behaves the same way.
        host.noteUnanswered ("plug-in definition GetAttributeInfo " + uidText (attribute));
        return ACF_E_ATTRIBUTEUNDEFINED;
    }

    ACFRESULT CopyAttribute (const acfUID& attribute, const acfUID&, void*, acfUInt32) override
    {
        host.noteUnanswered ("plug-in definition CopyAttribute " + uidText (attribute));
        return ACF_E_ATTRIBUTEUNDEFINED;
    }

    ACFRESULT InitializePlugin (const acfUID&, acfUInt32, acfUInt32, const acfWChar*, const acfUID&,
                                const acfWChar*, acfUInt32, acfBool) override
    {
        host.noteUnanswered ("plug-in definition InitializePlugin");
        return ACF_E_NOTIMPL;
    }

    const RecordedRegistration& recorded() const { return record; }

protected:
    void* answer (const acfIID& iid) override
    {
        // The collection is also the plug-in definition, so one object answers for both. A single
        // pointer is enough because AAX_IACFCollection is its only interface base and the
        // definition calls are overridden through it.
        if (iid == IID_IACFUnknown || iid == IID_IAAXCollectionV1 || iid == IID_IACFPluginDefinition
            || iid == IID_IACFDefinition)
            return static_cast<AAX_IACFCollection*> (this);
        return nullptr;
    }

private:
    HostUnknown& host;
    RecordedRegistration record;
};

//==============================================================================
class FeatureInfoObject final : public HostCounted<AAX_IACFFeatureInfo>
{
public:
    FeatureInfoObject (AAX_ESupportLevel levelToReport, PropertyList propertiesToReport)
        : level (levelToReport), properties (std::move (propertiesToReport)) {}

    AAX_Result SupportLevel (AAX_ESupportLevel* out) const override
    {
        if (out == nullptr)
            return AAX_ERROR_NULL_ARGUMENT;
        *out = level;
        return AAX_SUCCESS;
    }

    // Each caller gets a map of its own.
    AAX_Result AcquireProperties (IACFUnknown** out) override
    {
        if (out == nullptr)
            return AAX_ERROR_NULL_ARGUMENT;
        auto* map = new PropertyMapObject();
        // The map gets its own copy of the list, so a caller may change it without affecting other
        // callers, and it can outlive this object.
        map->prefill (properties);
        *out = unreferenced (static_cast<AAX_IACFPropertyMap_V3*> (map));
        return AAX_SUCCESS;
    }

protected:
    void* answer (const acfIID& iid) override
    {
        if (iid == IID_IACFUnknown || iid == IID_IAAXFeatureInfoV1)
            return static_cast<AAX_IACFFeatureInfo*> (this);
        return nullptr;
    }

private:
    AAX_ESupportLevel level;
    PropertyList properties;
};

//==============================================================================
HostUnknown::HostUnknown (const HostOptions& optionsToUse) : options (optionsToUse) {}
HostUnknown::~HostUnknown() = default;

ACFRESULT HostUnknown::QueryInterface (const acfIID& iid, void** out)
{
    if (out == nullptr)
        return ACF_E_POINTER;
    *out = nullptr;
    // IACFUnknown and the factory share one pointer. The other interfaces are separate bases with
    // other addresses, and COM's identity rule wants the same IACFUnknown pointer whichever
    // interface is asked, so this choice must stay fixed.
    if (iid == IID_IACFUnknown || iid == IID_IACFComponentFactory)
        *out = static_cast<IACFComponentFactory*> (this);
    else if (iid == IID_IAAXDescriptionHostV1 && options.answersDescriptionHost)
        *out = static_cast<AAX_IACFDescriptionHost*> (this);
    else if (iid == IID_IAAXHostServicesV1 || iid == IID_IAAXHostServicesV2 || iid == IID_IAAXHostServicesV3)
        *out = static_cast<AAX_IACFHostServices_V3*> (this);

    // A null pointer at this point means no branch matched, which includes the description host
    // when the options switch it off. That lets a host without it be played, and the query is
    // journalled like any unknown one.
    if (*out == nullptr)
    {
        noteUnanswered ("host QueryInterface " + nameOf (iid));
        return ACF_E_NOINTERFACE;
    }
    AddRef();
    return ACF_OK;
}

acfUInt32 HostUnknown::AddRef() { return ++refs; }
// Counts and does not delete, unlike HostCountedObject: reaching zero has no effect, and the
// host's owner decides when it ends.
acfUInt32 HostUnknown::Release() { return --refs; }

ACFRESULT HostUnknown::CreateComponent (const acfUID& compid, IACFUnknown* outer, const acfIID& iid, void** out)
{
    if (out == nullptr)
        return ACF_E_POINTER;
    *out = nullptr;
    // Noted before any decision, so the calls list holds refused requests too. Refusals are noted
    // a second time in the unanswered list, with the reason in their wording.
    noteCall ("CreateComponent(" + nameOf (compid) + ")");
    if (outer != nullptr)
    {
        noteUnanswered ("CreateComponent aggregated " + nameOf (compid));
        return ACF_E_NOTIMPL;
    }

    // The host's services are the host's own, one for all who ask.
    if (compid == AAXCompID_HostServices)
    {
        // Tests the interface before forwarding, because QueryInterface would also hand out the
        // factory or the description host, which are not part of this component. The reference
        // taken is one on the host itself.
        if (iid == IID_IAAXHostServicesV1 || iid == IID_IAAXHostServicesV2 || iid == IID_IAAXHostServicesV3
            || iid == IID_IACFUnknown)
            return QueryInterface (iid, out);
        noteUnanswered ("CreateComponent host services as " + nameOf (iid));
        return ACF_E_NOINTERFACE;
    }

    // Stays null for an identifier with no branch, and for effect descriptors when the options
    // turn them off; both end as a class that is not registered. Each object is cast to its
    // interface first, so that the conversion to IACFUnknown is unambiguous.
    IACFUnknown* made = nullptr;
    if (compid == AAXCompID_AAXCollection)
        made = static_cast<AAX_IACFCollection*> (new CollectionObject (*this));
    else if (compid == AAXCompID_AAXEffectDescriptor && options.makesEffectDescriptors)
        made = static_cast<AAX_IACFEffectDescriptor_V2*> (new EffectObject());
    else if (compid == AAXCompID_AAXComponentDescriptor)
        made = static_cast<AAX_IACFComponentDescriptor_V3*> (new ComponentObject (*this));
    else if (compid == AAXCompID_AAXPropertyMap)
        made = static_cast<AAX_IACFPropertyMap_V3*> (new PropertyMapObject());

    if (made == nullptr)
    {
        noteUnanswered ("CreateComponent " + nameOf (compid));
        return ACF_E_CLASSNOTREG;
    }
    // made must not be used after this line: when the interface is refused, handOut's own Release
    // was the last one and has deleted the object.
    const auto result = handOut (made, iid, out);
    if (result != ACF_OK)
        noteUnanswered ("CreateComponent " + nameOf (compid) + " as " + nameOf (iid));
    return result;
}

ACFRESULT HostUnknown::CreateInstance (const acfCLSID& clsid, IACFUnknown*, const acfIID&, void** out)
{
    // Clears the out-pointer even though the call fails, so a caller that ignores the result finds
    // null and no leftover value. The three lookups below do the same.
    if (out != nullptr)
        *out = nullptr;
    noteUnanswered ("CreateInstance " + nameOf (clsid));
    return ACF_E_CLASSNOTREG;
}

ACFRESULT HostUnknown::GetClassFactory (const acfCLSID& clsid, const acfIID&, void** out)
{
    if (out != nullptr)
        *out = nullptr;
    noteUnanswered ("GetClassFactory " + nameOf (clsid));
    return ACF_E_CLASSNOTREG;
}

ACFRESULT HostUnknown::FindDefinition (const acfUID& uid, const acfIID&, IACFDefinition** out)
{
    if (out != nullptr)
        *out = nullptr;
    noteUnanswered ("FindDefinition " + nameOf (uid));
    return ACF_E_UNKNOWNDEFINITION;
}

ACFRESULT HostUnknown::EnumDefinitions (const acfUID& type, IACFEnumDefinitions** out)
{
    if (out != nullptr)
        *out = nullptr;
    noteUnanswered ("EnumDefinitions " + nameOf (type));
    return ACF_E_NOTIMPL;
}

// A current host knows every stem format of the SDK. The other features
// (aux output stems, side chain, MIDI) are ones this host does not deliver
// to an instance, so it offers no information on them.
AAX_Result HostUnknown::AcquireFeatureProperties (const AAX_Feature_UID& feature, IACFUnknown** out)
{
    if (out == nullptr)
        return AAX_ERROR_NULL_ARGUMENT;
    *out = nullptr;
    noteCall ("AcquireFeatureProperties(" + nameOf (feature) + ")");
    if (feature != AAXATTR_ClientFeature_StemFormat)
    {
        noteUnanswered ("feature " + nameOf (feature));
        return AAX_ERROR_UNIMPLEMENTED;
    }
    // Each stem format becomes a property whose id is the format and whose value is the support
    // level. The entries are not marked as pointers, so a plug-in can read them with the plain
    // GetProperty; a format not listed comes back as absent.
    PropertyList formats;
    for (const auto& known : knownStemFormats())
        formats.push_back ({ (std::int32_t) known.format, AAX_eSupportLevel_Supported, false });
    *out = unreferenced (static_cast<AAX_IACFFeatureInfo*> (new FeatureInfoObject (AAX_eSupportLevel_Supported, std::move (formats))));
    return AAX_SUCCESS;
}

void HostUnknown::trace (std::string line) const
{
    // Takes the lock that also guards the journal. It is not recursive, so neither this nor the
    // note methods may be called with logLock held.
    const std::lock_guard<std::mutex> guard (logLock);
    traceLines.push_back (std::move (line));
}

AAX_Result HostUnknown::Assert (const char* file, int32_t line, const char* note)
{
    trace ("assert " + text (file) + ":" + std::to_string (line) + " " + text (note));
    return AAX_SUCCESS;
}

AAX_Result HostUnknown::Trace (int32_t priority, const char* message)
{
    trace ("trace " + std::to_string (priority) + " " + text (message));
    return AAX_SUCCESS;
}

AAX_Result HostUnknown::StackTrace (int32_t tracePriority, int32_t, const char* message)
{
    // Has the same form as a line from Trace, so the two read alike in traces.
    trace ("trace " + std::to_string (tracePriority) + " " + text (message));
    return AAX_SUCCESS;
}

AAX_Result HostUnknown::HandleAssertFailure (const char* file, int32_t line, const char* note, int32_t flags) const
{
    // Starts like the line Assert writes and adds the flags, so a search for the word assert finds
    // both.
    trace ("assert " + text (file) + ":" + std::to_string (line) + " " + text (note) + " flags " + std::to_string (flags));
    return AAX_SUCCESS;
}

std::vector<std::string> HostUnknown::traces() const
{
    // The copy is made under the lock, so a caller can read it while a module goes on tracing.
    const std::lock_guard<std::mutex> guard (logLock);
    return traceLines;
}

Journal HostUnknown::journal() const
{
    // Calls and refusals are copied under one lock and so belong to the same moment.
    const std::lock_guard<std::mutex> guard (logLock);
    return log;
}

void HostUnknown::noteCall (std::string call)
{
    const std::lock_guard<std::mutex> guard (logLock);
    // Calls and refusals go to separate lists, each in its own order; how an entry in one falls
    // between entries of the other is not kept.
    log.calls.push_back (std::move (call));
}

void HostUnknown::noteUnanswered (std::string query)
{
    const std::lock_guard<std::mutex> guard (logLock);
    log.unanswered.push_back (std::move (query));
}

// CollectionObject is defined in this file, so code elsewhere can pass its pointer around but not
// look inside; this function and recordOf give it that access. Null comes back for anything but a
// collection this host made. No reference is taken, so the caller must keep the definition alive.
CollectionObject* collectionBehind (IACFUnknown* definition)
{
    return hostObjectBehind<CollectionObject> (definition);
}

const RecordedRegistration& recordOf (const CollectionObject& collection)
{
    // Refers into the collection and follows later additions; copy it before the collection's last
    // reference is released.
    return collection.recorded();
}

} // namespace kestrune::aax
