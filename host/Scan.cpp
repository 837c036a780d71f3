#include "Scan.h"

#include "aax/DescriptionPass.h"

#include <iostream>

namespace kestrune::host
{
namespace
{
    using namespace kestrune::aax;

    juce::String hex32 (std::uint32_t value)
    {
        return "0x" + juce::String::toHexString ((juce::int64) value).paddedLeft ('0', 8).toUpperCase();
    }

    juce::String layoutName (StemFormat format)
    {
        if (format == stemNone)
            return "none";
        for (const auto& layout : candidateStemLayouts())
            if (layout.format() == format)
                return layout.name;
        return "unknown";
    }

    juce::var stemJson (StemFormat format)
    {
        auto* object = new juce::DynamicObject();
        object->setProperty ("stemFormat", hex32 (format));
        object->setProperty ("layout", layoutName (format));
        object->setProperty ("channels", (int) stemChannels (format));
        return object;
    }

    juce::String propertyText (PropertyValue id, PropertyValue value)
    {
        switch ((Property) id)
        {
            case Property::manufacturerId:
            case Property::productId:
            case Property::pluginIdNative:
            case Property::pluginIdAudioSuite:
                return fourCharText ((std::uint32_t) value);
            case Property::inputStemFormat:
            case Property::outputStemFormat:
                return hex32 ((std::uint32_t) value) + " " + layoutName ((StemFormat) value);
            case Property::canBypass:
            case Property::supportsSideChainInput:
            case Property::usesClientGui:
            case Property::multiMonoSupport:
            case Property::observesTransportState:
            case Property::alwaysProcess:
                break;
        }
        return juce::String (value);
    }

    juce::var componentJson (const RecordingComponent& component)
    {
        auto* object = new juce::DynamicObject();
        const auto in = component.property (Property::inputStemFormat);
        const auto out = component.property (Property::outputStemFormat);
        object->setProperty ("input", in ? stemJson ((StemFormat) *in) : juce::var());
        object->setProperty ("output", out ? stemJson ((StemFormat) *out) : juce::var());
        const auto native = component.property (Property::pluginIdNative);
        const auto audioSuite = component.property (Property::pluginIdAudioSuite);
        object->setProperty ("nativeId", native ? juce::var (fourCharText ((std::uint32_t) *native)) : juce::var());
        object->setProperty ("audioSuiteId", audioSuite ? juce::var (fourCharText ((std::uint32_t) *audioSuite)) : juce::var());

        juce::Array<juce::var> properties;
        for (const auto& p : component.properties())
        {
            auto* property = new juce::DynamicObject();
            property->setProperty ("id", p.id);
            property->setProperty ("name", propertyName (p.id));
            property->setProperty ("value", p.value);
            property->setProperty ("text", propertyText (p.id, p.value));
            properties.add (property);
        }
        object->setProperty ("properties", properties);

        juce::Array<juce::var> midiNodes;
        for (const auto& node : component.midiNodes)
            midiNodes.add (juce::String (node.kind == MidiNodeKind::localInput ? "input " : "output ") + node.name);
        object->setProperty ("midiNodes", midiNodes);
        object->setProperty ("sideChainInputs", component.sideChainInputs);

        juce::Array<juce::var> auxStems;
        for (const auto& stem : component.auxOutputStems)
            auxStems.add (juce::String (stem.name) + " " + hex32 (stem.format));
        object->setProperty ("auxOutputStems", auxStems);
        object->setProperty ("meterTaps", (int) component.meterTaps);
        return object;
    }

    juce::var parameterJson (const HostParameter& parameter)
    {
        auto* object = new juce::DynamicObject();
        object->setProperty ("id", parameter.id);
        object->setProperty ("name", parameter.name);
        object->setProperty ("shortName", parameter.shortName);
        object->setProperty ("default", parameter.defaultValue);
        object->setProperty ("value", parameter.value);
        object->setProperty ("steps", parameter.numSteps);
        object->setProperty ("discrete", parameter.discrete);
        object->setProperty ("automatable", parameter.automatable);
        object->setProperty ("masterBypass", parameter.masterBypass);
        return object;
    }

    juce::var strings (const std::vector<std::string>& items)
    {
        juce::Array<juce::var> list;
        for (const auto& item : items)
            list.add (juce::String (item));
        return list;
    }
}

std::unique_ptr<Registration> scanRegistration()
{
    auto registration = std::make_unique<Registration>();
    registration->result = describeEffects (registration->collection);

    for (const auto& effect : registration->collection.effects)
    {
        std::vector<HostParameter> parameters;
        if (auto factory = effect.descriptor->factory (ProcPtr::createEffectParameters))
            if (auto object = factory())
                if (auto* parameterObject = dynamic_cast<EffectParametersObject*> (object.get()))
                    parameters = parameterObject->parameters();
        registration->parameters.push_back (std::move (parameters));
    }
    return registration;
}

juce::var toJson (const Registration& registration)
{
    const auto& collection = registration.collection;
    auto* root = new juce::DynamicObject();
    root->setProperty ("result", registration.result);

    juce::Array<juce::var> effects;
    for (std::size_t e = 0; e < collection.effects.size(); ++e)
    {
        const auto& effect = *collection.effects[e].descriptor;
        auto* object = new juce::DynamicObject();
        object->setProperty ("identifier", juce::String (collection.effects[e].identifier));
        object->setProperty ("names", strings (effect.names));

        juce::Array<juce::var> categories;
        for (auto category : effect.categories)
            categories.add (hex32 (category));
        object->setProperty ("categories", categories);

        juce::Array<juce::var> resources;
        for (const auto& [type, value] : effect.resources)
            resources.add (juce::String (type == ResourceType::pageTableFile ? "page table " : "page table folder ") + value);
        object->setProperty ("resources", resources);

        juce::Array<juce::var> meters;
        for (const auto& meter : effect.meters)
            meters.add (fourCharText (meter.id) + " " + meter.name);
        object->setProperty ("meters", meters);

        juce::Array<juce::var> procPtrs;
        for (const auto& [which, factory] : effect.procPtrs)
            procPtrs.add (which == ProcPtr::createEffectGui ? "create effect GUI" : "create effect parameters");
        object->setProperty ("procPtrs", procPtrs);

        juce::Array<juce::var> components;
        for (const auto* component : effect.components)
            components.add (componentJson (*component));
        object->setProperty ("components", components);

        juce::Array<juce::var> parameters;
        if (e < registration.parameters.size())
            for (const auto& parameter : registration.parameters[e])
                parameters.add (parameterJson (parameter));
        object->setProperty ("parameters", parameters);
        effects.add (object);
    }
    root->setProperty ("effects", effects);

    root->setProperty ("manufacturer", collection.manufacturerName ? juce::var (juce::String (*collection.manufacturerName)) : juce::var());
    root->setProperty ("packageNames", strings (collection.packageNames));
    root->setProperty ("packageVersion", collection.packageVersion ? juce::var (hex32 (*collection.packageVersion)) : juce::var());
    root->setProperty ("calls", strings (collection.calls));
    return root;
}

int runScan (const juce::StringArray& args)
{
    if (! args.isEmpty())
    {
        std::cerr << "usage: kestrune-host scan\n";
        return 2;
    }
    const auto registration = scanRegistration();
    std::cout << juce::JSON::toString (toJson (*registration)) << std::endl;
    return registration->result == aax::resultSuccess ? 0 : 1;
}

} // namespace kestrune::host
