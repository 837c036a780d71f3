#pragma once
// The host side of a description pass, cut down to the calls through which
// the plug-in's values travel: a collection hands out effect descriptors, an
// effect descriptor hands out component descriptors, a component descriptor
// hands out property maps. The plug-in fills them; the host keeps them.

#include "Vocabulary.h"

#include <memory>
#include <vector>

namespace kestrune::aax
{

// An object the host asks a registered factory for when it makes an instance.
class EffectObject
{
public:
    virtual ~EffectObject() = default;
};

struct HostParameter
{
    juce::String id;
    juce::String name;          // as the host is given it, at most 31 characters
    juce::String shortName;     // at most 4 characters
    float defaultValue = 0;
    float value = 0;
    int numSteps = 0;
    bool discrete = false;
    bool automatable = false;
    bool masterBypass = false;
};

class EffectParametersObject : public EffectObject
{
public:
    virtual std::vector<HostParameter> parameters() const = 0;
};

using ObjectFactory = std::unique_ptr<EffectObject> (*)();

class PropertyMap
{
public:
    virtual ~PropertyMap() = default;
    virtual Result addProperty (Property id, PropertyValue value) = 0;
};

class ComponentDescriptor
{
public:
    virtual ~ComponentDescriptor() = default;
    virtual Result addMidiNode (MidiNodeKind kind, const char* name, std::uint32_t channelMask) = 0;
    virtual Result addSideChainIn() = 0;
    virtual Result addAuxOutputStem (StemFormat format, const char* name) = 0;
    virtual Result addMeterTaps (std::uint32_t count) = 0;
    virtual PropertyMap* newPropertyMap() = 0;
    virtual Result addProcessProc (PropertyMap* properties) = 0;
};

class EffectDescriptor
{
public:
    virtual ~EffectDescriptor() = default;
    virtual Result addName (const char* name) = 0;
    virtual Result addCategory (std::uint32_t category) = 0;
    virtual Result addResourceInfo (ResourceType type, const char* value) = 0;
    virtual Result addMeterDescription (TypeId id, const char* name, int category) = 0;
    virtual Result addProcPtr (ObjectFactory factory, ProcPtr which) = 0;
    virtual ComponentDescriptor* newComponentDescriptor() = 0;
    virtual Result addComponent (ComponentDescriptor* component) = 0;
};

class Collection
{
public:
    virtual ~Collection() = default;
    // The host's report of the stem formats it supports.
    virtual void acquireStemFormatFeature() = 0;
    virtual EffectDescriptor* newDescriptor() = 0;
    virtual Result addEffect (const char* identifier, EffectDescriptor* descriptor) = 0;
    virtual Result setManufacturerName (const char* name) = 0;
    virtual Result addPackageName (const char* name) = 0;
    virtual Result setPackageVersion (std::uint32_t version) = 0;
};

} // namespace kestrune::aax
