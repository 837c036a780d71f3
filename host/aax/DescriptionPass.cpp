/*
 * Describes the plug-in to an AAX host's scan by building its JUCE processor and asking it about
 * names, meters, MIDI and buses. describeEffects starts JUCE, has describePlugIn fill one effect
 * descriptor, and then adds that to the collection with the package details. For every pair of
 * main input and output formats the processor is asked for a full bus layout, and each pair it
 * accepts becomes one component with its own plug-in id. Factories for the parameter and editor
 * objects are only registered; each parameter object later builds a processor of its own.
 */
#include "DescriptionPass.h"

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_gui_basics/juce_gui_basics.h>

// Defined by the plug-in itself; the caller owns the processor it returns.
juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter();

// Settings the build system does not always define mean "off", as in the
// framework's own AAX layer. The ones below would add properties whose numbers
// this stand-in does not know; a build that sets them must teach it first.
#if JucePlugin_AAXDisableDefaultSettingsChunks || JucePlugin_AAXDisableSaveRestore
 #error "the scan stand-in does not know the AAX properties these settings add"
#endif

namespace kestrune::aax
{
namespace
{
    // The AAX library's identifier for an effect's master bypass control.
    constexpr const char* masterBypassId = "MasterBypassID";

    // The framework's processor of a plug-in instance, made as its AAX layer makes it.
    std::unique_ptr<juce::AudioProcessor> createProcessorForAax()
    {
        // A JUCE processor picks up its wrapper type while it is being constructed, so the type
        // must be set before the factory runs. It is reset afterwards so that a processor made
        // later for another purpose does not count as an AAX one.
        juce::AudioProcessor::setTypeOfNextNewPlugin (juce::AudioProcessor::wrapperType_AAX);
        std::unique_ptr<juce::AudioProcessor> processor (::createPluginFilter());
        juce::AudioProcessor::setTypeOfNextNewPlugin (juce::AudioProcessor::wrapperType_Undefined);
        jassert (processor != nullptr && processor->wrapperType == juce::AudioProcessor::wrapperType_AAX);
        return processor;
    }

    bool isMeter (const juce::AudioProcessorParameter& parameter)
    {
        // JUCE keeps a category's group in the upper 16 bits, and group 2 holds the meters. A
        // category of 0x20001 gives 2 and is a meter, while a generic parameter's 0 is not.
        return ((parameter.getCategory() & 0xffff0000) >> 16) == 2;
    }

    // A parameter without an id of its own is known by its position in the full list. Meters are
    // skipped but still use up a position, so a parameter that follows one meter at the top of the
    // list is "1", not "0".
    juce::String parameterIdOf (const juce::AudioProcessorParameter& parameter, int index)
    {
        if (auto* withId = dynamic_cast<const juce::AudioProcessorParameterWithID*> (&parameter))
            return withId->paramID;
        return juce::String (index);
    }

    // The parameter object the host makes for every instance: it owns the
    // instance's processor and lists the host parameters, adding the master
    // bypass when the processor has none of its own.
    class FrameworkParameters final : public EffectParametersObject
    {
    public:
        // Takes a snapshot of the processor's parameters; later changes of value do not reach the
        // list.
        FrameworkParameters() : processor (createProcessorForAax())
        {
            auto* bypass = processor->getBypassParameter();
            if (bypass == nullptr)
            {
                // This parameter is never added to the processor, so the object has to keep it
                // alive itself.
                ownedBypass = std::make_unique<juce::AudioParameterBool> (juce::ParameterID { masterBypassId }, "Master Bypass", false);
                bypass = ownedBypass.get();
            }

            // A copy, so that adding the bypass leaves the processor's own list alone. The check
            // for it is needed because a processor's bypass is usually among its parameters
            // already and would otherwise be listed twice.
            auto listed = processor->getParameters();
            if (! listed.contains (bypass))
                listed.add (bypass);

            for (int index = 0; index < listed.size(); ++index)
            {
                auto& parameter = *listed.getUnchecked (index);
                // Meters are reported separately, by describeMeters.
                if (isMeter (parameter))
                    continue;

                const bool isBypass = &parameter == bypass;
                HostParameter host;
                // The bypass goes by the fixed identifier even if the plug-in gave its own
                // parameter another one.
                host.id = isBypass ? juce::String (masterBypassId) : parameterIdOf (parameter, index);
                // JUCE is asked for a name of at most 31 characters, and for a short one of at
                // most 4.
                host.name = parameter.getName (31);
                host.shortName = parameter.getName (4);
                host.defaultValue = parameter.getDefaultValue();
                host.value = parameter.getValue();
                // Some control surfaces cope with no more steps than this.
                host.numSteps = juce::jmin (parameter.getNumSteps(), 2048);
                host.discrete = parameter.isDiscrete();
                host.automatable = parameter.isAutomatable();
                host.masterBypass = isBypass;
                hostParameters.push_back (host);
            }
        }

        std::vector<HostParameter> parameters() const override { return hostParameters; }

    private:
        std::unique_ptr<juce::AudioProcessor> processor;
        std::unique_ptr<juce::AudioParameterBool> ownedBypass;
        std::vector<HostParameter> hostParameters;
    };

    // The editor object; a scan registers its factory but never opens it.
    class FrameworkGui final : public EffectObject
    {
    };

    // Plain functions, since the descriptor stores them as pointers. Each call makes a new object,
    // and for parameters a new processor with it.
    std::unique_ptr<EffectObject> createParameters() { return std::make_unique<FrameworkParameters>(); }
    std::unique_ptr<EffectObject> createGui() { return std::make_unique<FrameworkGui>(); }

    // Which stem a bus gets when only its channel count matters (auxiliary outputs).
    StemFormat stemFormatForChannelCount (int channels)
    {
        using Set = juce::AudioChannelSet;
        // The position in the table is the channel count: 6 gives 5.1, 12 gives 7.1.4 and 16 gives
        // 9.1.6. A set put in the wrong place would shift all that follow.
        static const Set byCount[] {
            Set::disabled(), Set::mono(), Set::stereo(), Set::createLCR(), Set::quadraphonic(),
            Set::create5point0(), Set::create5point1(), Set::create7point0(), Set::create7point1(),
            Set::create7point0point2(), Set::create7point1point2(), Set::create7point0point4(),
            Set::create7point1point4(), Set::create9point0point4(), Set::create9point1point4(),
            Set::create9point0point6(), Set::create9point1point6(),
        };
        // Zero channels is in range and means disabled. The result is used without a check, so
        // every set in the table must have a stem format.
        if (juce::isPositiveAndBelow (channels, (int) std::size (byCount)))
            return *stemFormatForSet (byCount[channels]);

        // Beyond the table only full ambisonic sets count, with (order + 1) squared channels: 25
        // channels are order 4, while 17 fit no order and end as unknown.
        const auto order = Set::getAmbisonicOrderForNumChannels (channels);
        if (order >= 1)
            if (const auto format = stemFormatForSet (Set::ambisonic (order)))
                return *format;

        return stemUnknown;
    }

    // Each bus keeps its place in the layout even when it is off, so positions match bus numbers.
    // With enableAll, buses that are off by default get their default set too.
    juce::AudioProcessor::BusesLayout defaultLayout (const juce::AudioProcessor& p, bool enableAll)
    {
        juce::AudioProcessor::BusesLayout layout;
        for (const bool isInput : { true, false })
        {
            auto& sets = isInput ? layout.inputBuses : layout.outputBuses;
            for (int i = 0; i < p.getBusCount (isInput); ++i)
                if (auto* bus = p.getBus (isInput, i))
                    sets.add (enableAll || bus->isEnabledByDefault() ? bus->getDefaultLayout() : juce::AudioChannelSet());
        }
        return layout;
    }

    // The framework's negotiation of a whole layout from a pair of main-bus sets:
    // AAX fixes side-chain and auxiliary buses by the main buses alone.
    bool fullLayoutFromMainLayout (const juce::AudioProcessor& p, const juce::AudioChannelSet& mainInput,
                                   const juce::AudioChannelSet& mainOutput, juce::AudioProcessor::BusesLayout& fullLayout)
    {
        // Negotiation starts with every bus on, so that side-chain and auxiliary buses have a set
        // to keep or give up.
        auto current = defaultLayout (p, true);
        // The attribute is there because the assertion, its only reader, vanishes from release
        // builds.
        [[maybe_unused]] const bool defaultSupported = p.checkBusesLayoutSupported (current);
        jassert (defaultSupported);

        const int numInputBuses = p.getBusCount (true);
        const int numOutputBuses = p.getBusCount (false);

        // isLayoutSupported does more than answer: it rewrites current to the nearest layout the
        // processor accepts with that set on that bus. A main bus that does not exist counts as
        // fitting.
        auto mainsFit = [&]
        {
            if (auto* bus = p.getBus (true, 0))
                if (! bus->isLayoutSupported (mainInput, &current))
                    return false;
            if (auto* bus = p.getBus (false, 0))
                if (! bus->isLayoutSupported (mainOutput, &current))
                    return false;
            return true;
        };
        // Compares what current now holds with the sets asked for, since fitting one bus may have
        // moved another.
        auto mainsAre = [&] (bool outputToo)
        {
            return ! ((numInputBuses > 0 && current.inputBuses.getReference (0) != mainInput)
                      || (outputToo && numOutputBuses > 0 && current.outputBuses.getReference (0) != mainOutput));
        };

        if (! mainsFit())
            return false;
        // Fitting the output may have changed the input again.
        if (! mainsAre (false))
            return false;

       #ifdef JucePlugin_PreferredChannelConfigurations
        short configs[][2] = { JucePlugin_PreferredChannelConfigurations };
        // A plug-in with a fixed list of channel counts accepts only layouts on that list,
        // whatever its buses would allow.
        if (! juce::AudioProcessor::containsLayout (current, configs))
            return false;
       #endif

        // From here the result grows in steps: main buses alone, then with a side-chain, then with
        // auxiliary outputs. Each step that passes overwrites fullLayout, and an early return of
        // foundValid keeps the best one so far.
        bool foundValid = false;
        {
            auto onlyMains = current;
            for (int i = 1; i < numInputBuses; ++i)
                onlyMains.inputBuses.getReference (i) = juce::AudioChannelSet::disabled();
            for (int i = 1; i < numOutputBuses; ++i)
                onlyMains.outputBuses.getReference (i) = juce::AudioChannelSet::disabled();

            if (p.checkBusesLayoutSupported (onlyMains))
            {
                foundValid = true;
                fullLayout = onlyMains;
            }
        }

        if (numInputBuses > 1)
        {
            // The second input may only be a mono side-chain or off, every further one off.
            if (auto* bus = p.getBus (true, 1))
                if (! bus->isLayoutSupported (juce::AudioChannelSet::mono(), &current)
                    && ! bus->isLayoutSupported (juce::AudioChannelSet::disabled(), &current))
                    return foundValid;

            for (int i = 2; i < numInputBuses; ++i)
                if (auto* bus = p.getBus (true, i))
                    if (! bus->isLayoutSupported (juce::AudioChannelSet::disabled(), &current))
                        return foundValid;

            // The questions about the other inputs may have changed the main buses in current, so
            // they are fitted and compared again.
            if (! mainsFit() || ! mainsAre (true))
                return foundValid;

            // A bus that could be mono or off may still have ended up as something else, so the
            // set it really holds decides.
            const auto& sideChain = current.inputBuses.getReference (1);
            if (sideChain != juce::AudioChannelSet::mono() && sideChain != juce::AudioChannelSet::disabled())
                return foundValid;

            for (int i = 2; i < numInputBuses; ++i)
                if (! current.inputBuses.getReference (i).isDisabled())
                    return foundValid;
        }

        const bool hasSideChain = numInputBuses > 1 && current.inputBuses.getReference (1) == juce::AudioChannelSet::mono();
        if (hasSideChain)
        {
            // The side-chain and mains are tried with all auxiliary outputs off, so a plug-in that
            // rejects its auxiliary buses still gets its side-chain.
            auto mainsAndSideChain = current;
            for (int i = 1; i < numOutputBuses; ++i)
                mainsAndSideChain.outputBuses.getReference (i) = juce::AudioChannelSet::disabled();

            if (p.checkBusesLayoutSupported (mainsAndSideChain))
            {
                foundValid = true;
                fullLayout = mainsAndSideChain;
            }
        }

        if (numOutputBuses > 1)
        {
            auto copy = current;
            // The limit of 16 includes the main output, leaving 15 auxiliary buses. With 20 output
            // buses, 1 to 15 get the main output's set and 16 to 19 are switched off; with 4,
            // buses 1 to 3 get it and nothing is left to switch off.
            const int maxAuxBuses = juce::jmin (16, numOutputBuses);
            for (int i = 1; i < maxAuxBuses; ++i)
                copy.outputBuses.getReference (i) = mainOutput;
            for (int i = maxAuxBuses; i < numOutputBuses; ++i)
                copy.outputBuses.getReference (i) = juce::AudioChannelSet::disabled();

            if (p.checkBusesLayoutSupported (copy))
            {
                fullLayout = copy;
                foundValid = true;
            }
            else
            {
                // The processor refused the main set on all auxiliary buses, so its own choice in
                // current is tried. That is taken only if none of them is off.
                for (int i = 1; i < maxAuxBuses; ++i)
                    if (current.outputBuses.getReference (i).isDisabled())
                        return foundValid;

                for (int i = maxAuxBuses; i < numOutputBuses; ++i)
                    if (auto* bus = p.getBus (false, i))
                        if (! bus->isLayoutSupported (juce::AudioChannelSet::disabled(), &current))
                            return foundValid;

                // Switching off the surplus outputs may again have moved the mains, and the
                // side-chain below, so both are checked once more.
                if (! mainsFit() || ! mainsAre (true))
                    return foundValid;

                if (numInputBuses > 1)
                {
                    const auto& sideChain = current.inputBuses.getReference (1);
                    if (sideChain != juce::AudioChannelSet::mono() && sideChain != juce::AudioChannelSet::disabled())
                        return foundValid;
                }

                // Being able to switch a surplus bus off is not enough; it must be off in the
                // layout that is returned.
                for (int i = maxAuxBuses; i < numOutputBuses; ++i)
                    if (! current.outputBuses.getReference (i).isDisabled())
                        return foundValid;

                fullLayout = current;
                foundValid = true;
            }
        }

        return foundValid;
    }

    // Returns the number of meters, which each component later needs for its taps. Ids follow the
    // order of the parameters: the first meter gets 0x4D657472, the second 0x4D657473.
    int describeMeters (juce::AudioProcessor& p, EffectDescriptor& descriptor)
    {
        // Meter ids count up from the characters "Metr".
        constexpr TypeId firstMeterId = 0x4D657472;
        int meters = 0;
        for (auto* parameter : p.getParameters())
            if (isMeter (*parameter))
                descriptor.addMeterDescription (firstMeterId + (TypeId) meters++, parameter->getName (1024).toRawUTF8(),
                                                (int) parameter->getCategory());
        return meters;
    }

    // Turns a set that has no stem format into the unknown format, so that a component can still
    // be described.
    StemFormat knownOrUnknown (std::optional<StemFormat> format) { return format.value_or (stemUnknown); }

    void describeComponent (ComponentDescriptor& component, const juce::AudioProcessor::BusesLayout& layout,
                            juce::AudioProcessor& processor, juce::Array<juce::int32>& pluginIds, int numMeters)
    {
        // Fills one component from a layout that has already been negotiated. pluginIds is shared
        // by all components of the effect and collects their native ids.
        auto inputFormat = knownOrUnknown (stemFormatForSet (layout.getMainInputChannelSet()));
        auto outputFormat = knownOrUnknown (stemFormatForSet (layout.getMainOutputChannelSet()));

       #if JucePlugin_IsSynth
        // A synth without an audio input reports its output format on both sides.
        if (inputFormat == stemNone)
            inputFormat = outputFormat;
       #endif

        // A MIDI effect has no audio buses to take a format from, so it is shown as mono in and
        // mono out.
        if (processor.isMidiEffect())
            inputFormat = outputFormat = *stemFormatForSet (juce::AudioChannelSet::mono());

        if (processor.isMidiEffect() || processor.acceptsMidi())
            component.addMidiNode (MidiNodeKind::localInput, JucePlugin_Name, 0xffff);
        // The two literals join at compile time, so the plug-in's name has to be a string literal.
        if (processor.isMidiEffect() || processor.producesMidi())
            component.addMidiNode (MidiNodeKind::localOutput, JucePlugin_Name " Out", 0xffff);

        if (numMeters > 0)
            component.addMeterTaps ((std::uint32_t) numMeters);

        auto* properties = component.newPropertyMap();
        // The assertion speaks up in debug builds only, so the null test after it is still needed.
        // A component without a map gets no process entry.
        jassert (properties != nullptr);
        if (properties == nullptr)
            return;

        properties->addProperty (Property::manufacturerId, (PropertyValue) JucePlugin_AAXManufacturerCode);
        properties->addProperty (Property::productId, (PropertyValue) JucePlugin_AAXProductId);
       #if JucePlugin_AAXDisableBypass
        properties->addProperty (Property::canBypass, 0);
       #else
        properties->addProperty (Property::canBypass, 1);
       #endif
        properties->addProperty (Property::inputStemFormat, (PropertyValue) inputFormat);
        properties->addProperty (Property::outputStemFormat, (PropertyValue) outputFormat);
        // Without an editor of its own the plug-in asks the host for a generic one.
        properties->addProperty (Property::usesClientGui, processor.hasEditor() ? 0 : 1);

        // The id depends on the main input and output sets alone, not on side-chain or auxiliary
        // buses. The last argument chooses between the real-time id and the AudioSuite one.
        const auto& extensions = processor.getAAXClientExtensions();
        const auto nativeId = extensions.getPluginIDForMainBusConfig (layout.getMainInputChannelSet(),
                                                                      layout.getMainOutputChannelSet(), false);
        // Components of one effect must differ in their native id; a repeat shows up here in debug
        // builds.
        jassert (! pluginIds.contains (nativeId));
        pluginIds.add (nativeId);
        properties->addProperty (Property::pluginIdNative, nativeId);

       #if ! JucePlugin_AAXDisableAudioSuite
        properties->addProperty (Property::pluginIdAudioSuite,
                                 extensions.getPluginIDForMainBusConfig (layout.getMainInputChannelSet(),
                                                                         layout.getMainOutputChannelSet(), true));
       #endif

       #if JucePlugin_AAXDisableMultiMono
        properties->addProperty (Property::multiMonoSupport, 0);
       #else
        properties->addProperty (Property::multiMonoSupport, 1);
       #endif

       #if JucePlugin_AAXDisableDynamicProcessing
        properties->addProperty (Property::alwaysProcess, 1);
       #endif

        properties->addProperty (Property::observesTransportState, 1);

        // Asking for a second input that does not exist gives an empty set, so no bus count is
        // needed first.
        if (layout.getChannelSet (true, 1) == juce::AudioChannelSet::mono())
        {
            component.addSideChainIn();
            properties->addProperty (Property::supportsSideChainInput, 1);
        }

        // With no output bus the size less one is -1, which the outer limit raises to 0. With 20
        // buses the result is 15, the same limit the negotiation uses.
        const int maxAuxBuses = juce::jmax (0, juce::jmin (15, layout.outputBuses.size() - 1));
        for (int bus = 1; bus < maxAuxBuses + 1; ++bus)
        {
            const auto set = layout.getChannelSet (false, bus);
            // The first bus that is off ends the list, even if a later one is on.
            if (set.isDisabled())
                break;

            // A bus whose channel count has no stem format is left out, and the loop goes on to
            // the next.
            const auto format = stemFormatForChannelCount (set.size());
            if (format != stemUnknown && format != stemNone)
                component.addAuxOutputStem (format, processor.getBus (false, bus)->getName().toRawUTF8());
        }

        // The map goes to the process entry last, when all its properties are in place.
        component.addProcessProc (properties);
    }

    void describePlugIn (EffectDescriptor& descriptor)
    {
        // This processor serves the description only and is destroyed when the function returns.
        auto plugin = createProcessorForAax();
        const int numInputBuses = plugin->getBusCount (true);
        const int numOutputBuses = plugin->getBusCount (false);

        // The main name goes first and stays first, since removing duplicates keeps the earliest
        // copy. The comparison heeds case, so "Echo" and "echo" would both remain.
        auto names = plugin->getAlternateDisplayNames();
        names.insert (0, JucePlugin_Name);
        names.removeDuplicates (false);
        for (const auto& name : names)
            descriptor.addName (name.toRawUTF8());

        descriptor.addCategory (JucePlugin_AAXCategory);

        // Meters come before the components, which need their number.
        const int numMeters = describeMeters (*plugin, descriptor);

        const auto& extensions = plugin->getAAXClientExtensions();
        // Page table details are passed on only when the plug-in names them; an empty path or file
        // name adds nothing.
        if (const auto searchPath = extensions.getPageFileSearchPath().getFullPathName(); searchPath.isNotEmpty())
            descriptor.addResourceInfo (ResourceType::pageTableDirectory, searchPath.toRawUTF8());
        if (const auto fileName = extensions.getPageFileName(); fileName.isNotEmpty())
            descriptor.addResourceInfo (ResourceType::pageTableFile, fileName.toRawUTF8());

        descriptor.addProcPtr (createGui, ProcPtr::createEffectGui);
        descriptor.addProcPtr (createParameters, ProcPtr::createEffectParameters);

        juce::Array<juce::int32> pluginIds;

        if (plugin->isMidiEffect())
        {
            // A MIDI effect has no audio buses: one component for its only layout.
            if (auto* component = descriptor.newComponentDescriptor())
            {
                describeComponent (*component, plugin->getBusesLayout(), *plugin, pluginIds, numMeters);
                descriptor.addComponent (component);
            }
            return;
        }

        const auto& candidates = candidateStemLayouts();
        // A side without buses has no candidates, but the loops below still run once for it with a
        // disabled set. An effect with input and output tries every pair, while a synth without
        // inputs tries each output format once.
        const int numIns = numInputBuses > 0 ? (int) candidates.size() : 0;
        const int numOuts = numOutputBuses > 0 ? (int) candidates.size() : 0;

        for (int in = 0; in < juce::jmax (numIns, 1); ++in)
        {
            const auto inLayout = numIns > 0 ? candidates[(std::size_t) in].set : juce::AudioChannelSet::disabled();

            for (int out = 0; out < juce::jmax (numOuts, 1); ++out)
            {
                const auto outLayout = numOuts > 0 ? candidates[(std::size_t) out].set : juce::AudioChannelSet::disabled();

                juce::AudioProcessor::BusesLayout fullLayout;
                // Most pairs may well be refused; that is normal and simply gives no component.
                if (! fullLayoutFromMainLayout (*plugin, inLayout, outLayout, fullLayout))
                    continue;

                // When no component can be made, the pair is passed over and the search continues.
                if (auto* component = descriptor.newComponentDescriptor())
                {
                    describeComponent (*component, fullLayout, *plugin, pluginIds, numMeters);
                    descriptor.addComponent (component);
                }
            }
        }

        // A plug-in that accepts no pair at all would end up with no component, which debug builds
        // report here.
        jassert (! pluginIds.isEmpty());
    }
}

Result describeEffects (Collection& collection)
{
    // JUCE must be running before the processor is built and until it is gone. The processor lives
    // only inside describePlugIn, so it is destroyed before this object shuts JUCE down.
    const juce::ScopedJuceInitialiser_GUI libraryInitialiser;

    // Asked for, as the framework asks, but not consulted.
    collection.acquireStemFormatFeature();

    auto* descriptor = collection.newDescriptor();
    if (descriptor == nullptr)
        return resultNullObject;

    // The descriptor is filled completely before the collection receives it.
    describePlugIn (*descriptor);
    // The identifier is defined as bare text and not as a string, so the macro has to put the
    // quotes around it.
    collection.addEffect (JUCE_STRINGIFY (JucePlugin_AAXIdentifier), descriptor);
    collection.setManufacturerName (JucePlugin_Manufacturer);
    collection.addPackageName (JucePlugin_Desc);
    collection.addPackageName (JucePlugin_Name);
    collection.setPackageVersion (JucePlugin_VersionCode);
    return resultSuccess;
}

} // namespace kestrune::aax
