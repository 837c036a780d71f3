/*
 * Answers questions about what an effect registered by searching the recorded lists in order.
 * Where an id occurs twice, the first entry wins.
 */
#include "Registration.h"

#include <algorithm>

namespace kestrune::aax
{

// The optional keeps a property set to 0 distinct from one that was not set.
std::optional<std::int64_t> findProperty (const PropertyList& properties, std::int32_t id)
{
    for (const auto& p : properties)
        if (p.id == id)
            return p.value;
    return std::nullopt;
}

const char* fieldKindName (FieldKind kind)
{
    switch (kind)
    {
        case FieldKind::reserved: return "reserved";
        case FieldKind::audioIn: return "audio in";
        case FieldKind::audioOut: return "audio out";
        case FieldKind::audioBufferLength: return "buffer length";
        case FieldKind::sampleRate: return "sample rate";
        case FieldKind::clock: return "clock";
        case FieldKind::sideChainIn: return "side-chain in";
        case FieldKind::dataInPort: return "data-in port";
        case FieldKind::auxOutputStem: return "aux output stem";
        case FieldKind::privateData: return "private data";
        case FieldKind::temporaryData: return "temporary data";
        case FieldKind::dmaInstance: return "DMA instance";
        case FieldKind::midiNode: return "MIDI node";
        case FieldKind::meters: return "meters";
    }
    // Reached only for a value outside the cases; with no default, compilers can warn about an
    // enumerator the switch lacks.
    return "unknown";
}

const PropertyList& RecordedComponent::properties() const
{
    // Static, so the reference stays valid for a component without a process procedure. With
    // several procedures, only the first one's properties are seen.
    static const PropertyList none;
    return processProcs.empty() ? none : processProcs.front().properties;
}

std::optional<std::int64_t> RecordedComponent::property (std::int32_t id) const
{
    return findProperty (properties(), id);
}

// The pointers lead into `fields`, so they hold only while the component lives and that list is
// unchanged.
std::vector<const RecordedField*> RecordedComponent::fieldsOf (FieldKind kind) const
{
    std::vector<const RecordedField*> found;
    for (const auto& field : fields)
        if (field.kind == kind)
            found.push_back (&field);
    return found;
}

// Highest index plus one, not the number of fields: indices 0, 1 and 5 need 6 slots, and no fields
// need 0.
std::uint32_t RecordedComponent::contextSlots() const
{
    std::uint32_t slots = 0;
    for (const auto& field : fields)
        slots = std::max (slots, field.index + 1);
    return slots;
}

void* RecordedEffect::procPtr (AAX_CProcPtrID id) const
{
    for (const auto& p : procPtrs)
        if (p.id == id)
            return p.proc;
    return nullptr;
}

// An unregistered procedure comes through the cast as null, so test the result before calling it.
AAXCreateObjectProc RecordedEffect::createEffectParameters() const
{
    return reinterpret_cast<AAXCreateObjectProc> (procPtr (kAAX_ProcPtrID_Create_EffectParameters));
}

AAXCreateObjectProc RecordedEffect::createEffectGui() const
{
    return reinterpret_cast<AAXCreateObjectProc> (procPtr (kAAX_ProcPtrID_Create_EffectGUI));
}

} // namespace kestrune::aax
