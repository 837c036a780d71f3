/*
 * Answers a plug-in's description calls by storing what they carry. Collections, effects and
 * components own the objects they hand out, and a later add or registration call accepts only a
 * pointer its own parent made, keeping a borrowed pointer to it. An object that is made but not
 * added therefore stays alive without appearing in the public lists. Because pointers are kept
 * rather than copies, changes made to an object after it was added remain visible.
 */
#include "Recording.h"

#include <algorithm>

namespace kestrune::aax
{

Result RecordingPropertyMap::addProperty (Property id, PropertyValue value)
{
    // Repeated ids are kept in order of arrival; property() later answers with the first.
    properties.push_back ({ (PropertyValue) id, value });
    return resultSuccess;
}

Result RecordingComponent::addMidiNode (MidiNodeKind kind, const char* name, std::uint32_t channelMask)
{
    // A null name becomes an empty one, because a std::string must not be built from a null
    // pointer.
    midiNodes.push_back ({ kind, name != nullptr ? name : "", channelMask });
    return resultSuccess;
}

Result RecordingComponent::addSideChainIn()
{
    ++sideChainInputs;
    return resultSuccess;
}

Result RecordingComponent::addAuxOutputStem (StemFormat format, const char* name)
{
    auxOutputStems.push_back ({ format, name != nullptr ? name : "" });
    return resultSuccess;
}

Result RecordingComponent::addMeterTaps (std::uint32_t count)
{
    // Calls add up: 2 taps and then 4 give 6.
    meterTaps += count;
    return resultSuccess;
}

PropertyMap* RecordingComponent::newPropertyMap()
{
    ++propertyMapsMade;
    // Held through unique_ptr so that the address handed out stays valid when the vector grows.
    maps.push_back (std::make_unique<RecordingPropertyMap>());
    return maps.back().get();
}

Result RecordingComponent::addProcessProc (PropertyMap* properties)
{
    // A null map, or one made by another component, is not found here and is refused before
    // anything is counted.
    const auto mine = std::find_if (maps.begin(), maps.end(), [&] (const auto& m) { return m.get() == properties; });
    if (mine == maps.end())
        return resultNullObject;
    ++processProcs;
    // A second registration replaces the map that properties() reports, while processProcs counts
    // both.
    processProperties = mine->get();
    return resultSuccess;
}

const std::vector<RecordedProperty>& RecordingComponent::properties() const
{
    // Static, so a reference can be returned even when no procedure was registered.
    static const std::vector<RecordedProperty> none;
    return processProperties != nullptr ? processProperties->properties : none;
}

std::optional<PropertyValue> RecordingComponent::property (Property id) const
{
    for (const auto& p : properties())
        if (p.id == (PropertyValue) id)
            return p.value;
    // An empty optional keeps a missing property distinct from one whose value is 0.
    return std::nullopt;
}

Result RecordingEffect::addName (const char* name)
{
    names.emplace_back (name != nullptr ? name : "");
    return resultSuccess;
}

Result RecordingEffect::addCategory (std::uint32_t category)
{
    categories.push_back (category);
    return resultSuccess;
}

Result RecordingEffect::addResourceInfo (ResourceType type, const char* value)
{
    resources.emplace_back (type, value != nullptr ? value : "");
    return resultSuccess;
}

Result RecordingEffect::addMeterDescription (TypeId id, const char* name, int category)
{
    meters.push_back ({ id, name != nullptr ? name : "", category });
    return resultSuccess;
}

Result RecordingEffect::addProcPtr (ObjectFactory factory, ProcPtr which)
{
    // Null factories are kept out, so a null from factory() means that nothing was registered for
    // that kind.
    if (factory == nullptr)
        return resultNullObject;
    procPtrs.emplace_back (which, factory);
    return resultSuccess;
}

ObjectFactory RecordingEffect::factory (ProcPtr which) const
{
    // If a kind was registered twice, the earlier factory wins.
    for (const auto& [kind, f] : procPtrs)
        if (kind == which)
            return f;
    return nullptr;
}

ComponentDescriptor* RecordingEffect::newComponentDescriptor()
{
    made.push_back (std::make_unique<RecordingComponent>());
    return made.back().get();
}

Result RecordingEffect::addComponent (ComponentDescriptor* component)
{
    const auto mine = std::find_if (made.begin(), made.end(), [&] (const auto& c) { return c.get() == component; });
    if (mine == made.end())
        return resultNullObject;
    // Adding the same component twice lists it twice; both entries point to the one object.
    components.push_back (mine->get());
    return resultSuccess;
}

void RecordingCollection::acquireStemFormatFeature()
{
    calls.emplace_back ("AcquireFeatureProperties(stem formats)");
}

EffectDescriptor* RecordingCollection::newDescriptor()
{
    // Logged before the early return, so a refused request shows in calls as well.
    calls.emplace_back (yields ? "NewDescriptor" : "NewDescriptor -> none");
    if (! yields)
        return nullptr;
    made.push_back (std::make_unique<RecordingEffect>());
    return made.back().get();
}

Result RecordingCollection::addEffect (const char* identifier, EffectDescriptor* descriptor)
{
    const std::string id = identifier != nullptr ? identifier : "";
    // Logged before the ownership check: a descriptor this collection did not make leaves an entry
    // in calls but none in effects.
    calls.push_back ("AddEffect(" + id + ")");
    const auto mine = std::find_if (made.begin(), made.end(), [&] (const auto& e) { return e.get() == descriptor; });
    if (mine == made.end())
        return resultNullObject;
    effects.push_back ({ id, mine->get() });
    return resultSuccess;
}

Result RecordingCollection::setManufacturerName (const char* name)
{
    // A later name replaces this one, while calls keeps both.
    manufacturerName = name != nullptr ? name : "";
    calls.push_back ("SetManufacturerName(" + *manufacturerName + ")");
    return resultSuccess;
}

Result RecordingCollection::addPackageName (const char* name)
{
    packageNames.emplace_back (name != nullptr ? name : "");
    calls.push_back ("AddPackageName(" + packageNames.back() + ")");
    return resultSuccess;
}

Result RecordingCollection::setPackageVersion (std::uint32_t version)
{
    packageVersion = version;
    // Eight hex digits: 65538 is logged as 00010002. Widening the unsigned value to 64 bits keeps
    // it positive, so a set top bit does not produce sixteen digits.
    calls.push_back ("SetPackageVersion(" + juce::String::toHexString ((juce::int64) version).paddedLeft ('0', 8).toStdString() + ")");
    return resultSuccess;
}

} // namespace kestrune::aax
