#pragma once
// A host that only remembers: every call a description pass makes on these
// objects is kept, in order, for a scan to print and tests to look at.

#include "Interfaces.h"

#include <optional>
#include <string>
#include <utility>

namespace kestrune::aax
{

struct RecordedProperty
{
    PropertyValue id;
    PropertyValue value;
};

class RecordingPropertyMap final : public PropertyMap
{
public:
    Result addProperty (Property id, PropertyValue value) override;

    std::vector<RecordedProperty> properties;
};

struct RecordedMidiNode
{
    MidiNodeKind kind;
    std::string name;
    std::uint32_t channelMask;
};

struct RecordedAuxStem
{
    StemFormat format;
    std::string name;
};

class RecordingComponent final : public ComponentDescriptor
{
public:
    Result addMidiNode (MidiNodeKind kind, const char* name, std::uint32_t channelMask) override;
    Result addSideChainIn() override;
    Result addAuxOutputStem (StemFormat format, const char* name) override;
    Result addMeterTaps (std::uint32_t count) override;
    PropertyMap* newPropertyMap() override;
    Result addProcessProc (PropertyMap* properties) override;

    // The properties the process procedure was registered with; empty when none was.
    const std::vector<RecordedProperty>& properties() const;
    // The value of the first property with this id.
    std::optional<PropertyValue> property (Property id) const;

    std::vector<RecordedMidiNode> midiNodes;
    int sideChainInputs = 0;
    std::vector<RecordedAuxStem> auxOutputStems;
    std::uint32_t meterTaps = 0;
    int processProcs = 0;
    int propertyMapsMade = 0;

private:
    std::vector<std::unique_ptr<RecordingPropertyMap>> maps;
    const RecordingPropertyMap* processProperties = nullptr;
};

struct RecordedMeter
{
    TypeId id;
    std::string name;
    int category;
};

class RecordingEffect final : public EffectDescriptor
{
public:
    Result addName (const char* name) override;
    Result addCategory (std::uint32_t category) override;
    Result addResourceInfo (ResourceType type, const char* value) override;
    Result addMeterDescription (TypeId id, const char* name, int category) override;
    Result addProcPtr (ObjectFactory factory, ProcPtr which) override;
    ComponentDescriptor* newComponentDescriptor() override;
    Result addComponent (ComponentDescriptor* component) override;

    // The factory registered for `which`, or null.
    ObjectFactory factory (ProcPtr which) const;

    std::vector<std::string> names;
    std::vector<std::uint32_t> categories;
    std::vector<std::pair<ResourceType, std::string>> resources;
    std::vector<RecordedMeter> meters;
    std::vector<std::pair<ProcPtr, ObjectFactory>> procPtrs;
    std::vector<const RecordingComponent*> components; // in the order added

private:
    std::vector<std::unique_ptr<RecordingComponent>> made;
};

class RecordingCollection final : public Collection
{
public:
    // A host that runs out of descriptors yields none.
    explicit RecordingCollection (bool yieldsDescriptors = true) : yields (yieldsDescriptors) {}

    void acquireStemFormatFeature() override;
    EffectDescriptor* newDescriptor() override;
    Result addEffect (const char* identifier, EffectDescriptor* descriptor) override;
    Result setManufacturerName (const char* name) override;
    Result addPackageName (const char* name) override;
    Result setPackageVersion (std::uint32_t version) override;

    struct Effect
    {
        std::string identifier;
        const RecordingEffect* descriptor;
    };

    // Every call, in order, with what it carried.
    std::vector<std::string> calls;
    std::vector<Effect> effects;
    std::optional<std::string> manufacturerName;
    std::vector<std::string> packageNames;
    std::optional<std::uint32_t> packageVersion;

private:
    bool yields;
    std::vector<std::unique_ptr<RecordingEffect>> made;
};

} // namespace kestrune::aax
