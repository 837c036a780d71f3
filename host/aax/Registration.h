#pragma once
// What a plug-in module hands an AAX host while it describes itself, kept as
// plain values in the order it arrived. Pointers (procedures, the process
// procedure's pointer properties) point into the module: they stay valid only
// while the Module that recorded them is loaded.

#include "Sdk.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kestrune::aax
{

struct RecordedProperty
{
    std::int32_t id = 0; // an AAX_EProperty
    std::int64_t value = 0; // 32-bit values sign-extended; pointer values whole
    bool pointer = false; // added through AddProperty64 (a pointer-sized value)
};

using PropertyList = std::vector<RecordedProperty>;

// The first value with this id, if any.
std::optional<std::int64_t> findProperty (const PropertyList& properties, std::int32_t id);

// One field of the algorithm context, in the order the component added it.
enum class FieldKind
{
    reserved,
    audioIn,
    audioOut,
    audioBufferLength,
    sampleRate,
    clock,
    sideChainIn,
    dataInPort, // size: packet size; options: AAX_EDataInPortType
    auxOutputStem, // stemFormat, name
    privateData, // size: bytes; options: AAX_EPrivateDataOptions bits
    temporaryData, // size: bytes per element
    dmaInstance, // options: AAX_IDma::EMode
    midiNode, // options: AAX_EMIDINodeType; name, channelMask
    meters, // meterIds
};

const char* fieldKindName (FieldKind kind);

struct RecordedField
{
    FieldKind kind = FieldKind::reserved;
    std::uint32_t index = 0; // AAX_CFieldIndex: the slot in the context
    std::uint32_t size = 0;
    std::uint32_t options = 0; // reserved: the field type
    std::int32_t stemFormat = 0;
    std::string name;
    std::uint32_t channelMask = 0;
    std::vector<std::uint32_t> meterIds;
};

enum class ProcessProcRoute
{
    native, // AddProcessProc_Native
    ti, // AddProcessProc_TI (recorded, never run here)
    generic, // AddProcessProc (V3): the procedures travel as pointer properties
};

struct RecordedProcessProc
{
    ProcessProcRoute route = ProcessProcRoute::native;
    // Native route: the arguments. Generic route: the pointer properties
    // AAX_eProperty_NativeProcessProc / NativeInstanceInitProc /
    // NativeBackgroundProc, copied here so both routes read alike.
    AAX_CProcessProc processProc = nullptr;
    AAX_CInstanceInitProc instanceInitProc = nullptr;
    AAX_CBackgroundProc backgroundProc = nullptr;
    std::string tiDll, tiProcessProc, tiInstanceInitProc, tiBackgroundProc;
    PropertyList properties; // the map it was registered with, as it was then
    AAX_CSelector selector = 0; // what the host answered in outProcID
};

struct RecordedComponent
{
    std::vector<RecordedField> fields;
    std::vector<RecordedProcessProc> processProcs;
    int clears = 0;

    // The properties of the first process procedure (empty when none).
    const PropertyList& properties() const;
    std::optional<std::int64_t> property (std::int32_t id) const;
    // Fields of one kind, in order.
    std::vector<const RecordedField*> fieldsOf (FieldKind kind) const;
    // One past the highest field index: the context's pointer slots.
    std::uint32_t contextSlots() const;
};

struct RecordedProcPtr
{
    AAX_CProcPtrID id = kAAX_ProcPtrID_Create_EffectParameters;
    void* proc = nullptr; // an AAXCreateObjectProc for the Create_ ids
};

struct RecordedMeter
{
    AAX_CTypeID id = 0;
    std::string name;
    PropertyList properties;
};

struct RecordedMidiNode
{
    AAX_CTypeID id = 0;
    std::int32_t type = 0;
    std::string name;
    std::uint32_t channelMask = 0;
};

struct RecordedEffect
{
    std::string identifier; // from AddEffect
    std::vector<std::string> names;
    std::vector<std::uint32_t> categories;
    std::vector<std::pair<std::uint32_t, std::string>> categoryBypassParameters;
    std::vector<RecordedProcPtr> procPtrs;
    std::vector<std::pair<std::int32_t, std::string>> resources; // AAX_EResourceType, value
    std::vector<RecordedMeter> meters;
    std::vector<RecordedMidiNode> controlMidiNodes;
    PropertyList properties; // SetProperties
    std::vector<RecordedComponent> components; // in the order added

    void* procPtr (AAX_CProcPtrID id) const; // null when not registered
    AAXCreateObjectProc createEffectParameters() const;
    AAXCreateObjectProc createEffectGui() const;
};

struct RecordedRegistration
{
    std::vector<RecordedEffect> effects; // in the order added
    std::optional<std::string> manufacturerName;
    std::vector<std::string> packageNames;
    std::optional<std::uint32_t> packageVersion;
    PropertyList properties; // the collection's SetProperties
    // Every call on the collection and the description host, in order, with
    // what it carried; and what the module asked of the host and got no
    // answer to.
    std::vector<std::string> calls;
    std::vector<std::string> unanswered;
};

} // namespace kestrune::aax
