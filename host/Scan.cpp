/*
 * Loads an AAX module, records what it registers and which parameters its effects offer, unloads
 * it and prints the record as JSON. runScan parses the command and calls scanRegistration, which
 * does the work on the module and returns a self-contained record; toJson then builds the tree
 * from that record alone, going from effects down to components, properties and fields. By then
 * the module has been unloaded, so procedure pointers in the record may be compared with null but
 * not called. Identifiers and bit patterns are written as text, and optional values that were not
 * set become JSON null.
 */
#include "Scan.h"

#include "HostCommands.h"

#include "aax/Names.h"

#include <iostream>

namespace kestrune::host
{
namespace
{
using namespace kestrune::aax;

// JSON has no hexadecimal numbers, so bit patterns go out as text; eight digits cover all 32 bits.
juce::String hex32 (std::uint32_t value) { return juce::String (hexText (value, 8)); }

juce::String fourCharText (std::uint32_t code)
{
    juce::String text;
    // Takes the highest byte first, so that the code reads in its usual order: 0x41424344 gives
    // 0x41, 0x42, 0x43, 0x44, which is "ABCD".
    for (int shift = 24; shift >= 0; shift -= 8)
        text += (juce::juce_wchar) ((code >> shift) & 0xff);
    return text;
}

// Tests whether the property was set, not its value: an unset one returns a void var, printed as
// null, while one set to 0 still yields an object with its name and channel count.
juce::var stemJson (std::optional<std::int64_t> format)
{
    if (! format)
        return {};
    // DynamicObject is reference counted. The var made from this pointer on return takes
    // ownership, so nothing here deletes it; the same holds for the other objects created with new
    // below.
    auto* object = new juce::DynamicObject();
    object->setProperty ("stemFormat", hex32 ((std::uint32_t) *format));
    object->setProperty ("layout", juce::String (stemFormatName (*format)));
    object->setProperty ("channels", stemFormatChannels (*format));
    return object;
}

// The readable form of a property, beside its raw number. The property's id decides the reading:
// plug-in identifiers as four characters, stem formats as hex with their name, the rest in
// decimal.
juce::String propertyText (const RecordedProperty& p)
{
    // Pointers are handled before the ids are looked at. An address means nothing outside this
    // process, so only whether it is null is told.
    if (p.pointer)
        return p.value != 0 ? "pointer" : "null pointer";
    switch (p.id)
    {
        case AAX_eProperty_ManufacturerID:
        case AAX_eProperty_ProductID:
        case AAX_eProperty_PlugInID_Native:
        case AAX_eProperty_PlugInID_AudioSuite:
        case AAX_eProperty_PlugInID_TI: return fourCharText ((std::uint32_t) p.value);
        case AAX_eProperty_InputStemFormat:
        case AAX_eProperty_OutputStemFormat:
        case AAX_eProperty_SideChainStemFormat:
            return hex32 ((std::uint32_t) p.value) + " " + juce::String (stemFormatName (p.value));
        default: return juce::String (p.value);
    }
}

// An array and not an object keyed by name, so that the recorded order survives and an id that
// occurs twice keeps both entries.
juce::var propertiesJson (const PropertyList& properties)
{
    juce::Array<juce::var> list;
    for (const auto& p : properties)
    {
        auto* property = new juce::DynamicObject();
        property->setProperty ("id", p.id);
        property->setProperty ("name", juce::String (propertyName (p.id)));
        // A pointer's value is left null here; "text" still says whether it was a null pointer.
        property->setProperty ("value", p.pointer ? juce::var() : juce::var ((juce::int64) p.value));
        property->setProperty ("text", propertyText (p));
        list.add (property);
    }
    return list;
}

// Kind and index are common to all fields. The record's size and options members are shared
// between kinds, so the switch gives them the name that fits: options is "portType" for a data-in
// port, "nodeType" for a MIDI node and "mode" for a DMA instance.
juce::var fieldJson (const RecordedField& field)
{
    auto* object = new juce::DynamicObject();
    object->setProperty ("kind", juce::String (fieldKindName (field.kind)));
    object->setProperty ("index", (int) field.index);
    switch (field.kind)
    {
        case FieldKind::dataInPort:
            object->setProperty ("packetSize", (int) field.size);
            object->setProperty ("portType", (int) field.options);
            break;
        case FieldKind::privateData:
            object->setProperty ("size", (int) field.size);
            object->setProperty ("options", (int) field.options);
            break;
        case FieldKind::temporaryData: object->setProperty ("elementSize", (int) field.size); break;
        case FieldKind::auxOutputStem:
            object->setProperty ("stemFormat", hex32 ((std::uint32_t) field.stemFormat));
            object->setProperty ("name", juce::String (field.name));
            break;
        case FieldKind::midiNode:
            object->setProperty ("nodeType", (int) field.options);
            object->setProperty ("name", juce::String (field.name));
            object->setProperty ("channelMask", hex32 (field.channelMask));
            break;
        // The braces give ids a scope of its own; without them the later case labels would jump
        // past its initialisation, which C++ rejects.
        case FieldKind::meters:
        {
            juce::Array<juce::var> ids;
            for (auto id : field.meterIds)
                ids.add (fourCharText (id));
            object->setProperty ("meters", ids);
            break;
        }
        case FieldKind::reserved: object->setProperty ("fieldType", (int) field.options); break;
        case FieldKind::dmaInstance: object->setProperty ("mode", (int) field.options); break;
        // These kinds carry nothing beyond kind and index. They are listed instead of using a
        // default, so that a compiler can warn when a new kind is not handled.
        case FieldKind::audioIn:
        case FieldKind::audioOut:
        case FieldKind::audioBufferLength:
        case FieldKind::sampleRate:
        case FieldKind::clock:
        case FieldKind::sideChainIn: break;
    }
    return object;
}

const char* routeName (ProcessProcRoute route)
{
    switch (route)
    {
        case ProcessProcRoute::native: return "native";
        case ProcessProcRoute::ti: return "TI";
        case ProcessProcRoute::generic: return "generic";
    }
    // Reached only by a value that matches no enumerator.
    return "unknown";
}

// The stem formats and plug-in ids are lifted to the top of the object for easy reading; they also
// stay in the full "properties" list.
juce::var componentJson (const RecordedComponent& component)
{
    auto* object = new juce::DynamicObject();
    object->setProperty ("input", stemJson (component.property (AAX_eProperty_InputStemFormat)));
    object->setProperty ("output", stemJson (component.property (AAX_eProperty_OutputStemFormat)));
    const auto native = component.property (AAX_eProperty_PlugInID_Native);
    const auto audioSuite = component.property (AAX_eProperty_PlugInID_AudioSuite);
    object->setProperty ("nativeId", native ? juce::var (fourCharText ((std::uint32_t) *native)) : juce::var());
    object->setProperty ("audioSuiteId",
                         audioSuite ? juce::var (fourCharText ((std::uint32_t) *audioSuite)) : juce::var());
    object->setProperty ("properties", propertiesJson (component.properties()));

    juce::Array<juce::var> fields;
    for (const auto& field : component.fields)
        fields.add (fieldJson (field));
    object->setProperty ("fields", fields);
    object->setProperty ("contextSlots", (int) component.contextSlots());

    juce::Array<juce::var> procs;
    for (const auto& proc : component.processProcs)
    {
        auto* p = new juce::DynamicObject();
        p->setProperty ("route", juce::String (routeName (proc.route)));
        // True if there is either a function pointer or a non-empty TI entry, so one key serves
        // all routes. Only presence is reported, because the pointers are stale once the module is
        // unloaded.
        p->setProperty ("processProc", proc.processProc != nullptr || ! proc.tiProcessProc.empty());
        p->setProperty ("instanceInitProc", proc.instanceInitProc != nullptr || ! proc.tiInstanceInitProc.empty());
        p->setProperty ("backgroundProc", proc.backgroundProc != nullptr || ! proc.tiBackgroundProc.empty());
        p->setProperty ("selector", (juce::int64) proc.selector);
        procs.add (p);
    }
    object->setProperty ("processProcs", procs);
    return object;
}

// Both the default and the current value are written, so a new instance that does not start at its
// defaults can be seen in the output.
juce::var parameterJson (const HostParameter& parameter)
{
    auto* object = new juce::DynamicObject();
    object->setProperty ("id", juce::String (parameter.id));
    object->setProperty ("name", juce::String (parameter.name));
    object->setProperty ("shortName", juce::String (parameter.shortName));
    object->setProperty ("default", parameter.defaultValue);
    object->setProperty ("value", parameter.value);
    object->setProperty ("valueText", juce::String (parameter.valueText));
    object->setProperty ("steps", parameter.numSteps);
    object->setProperty ("discrete", parameter.discrete);
    object->setProperty ("automatable", parameter.automatable);
    object->setProperty ("masterBypass", parameter.masterBypass);
    return object;
}

// An empty vector gives an empty array, not null, so readers can loop over the result without a
// check.
juce::var strings (const std::vector<std::string>& items)
{
    juce::Array<juce::var> list;
    for (const auto& item : items)
        list.add (juce::String (item));
    return list;
}

juce::String procPtrName (AAX_CProcPtrID id)
{
    switch (id)
    {
        case kAAX_ProcPtrID_Create_EffectParameters: return "create effect parameters";
        case kAAX_ProcPtrID_Create_EffectGUI: return "create effect GUI";
        case kAAX_ProcPtrID_Create_HostProcessor: return "create host processor";
        case kAAX_ProcPtrID_Create_EffectDirectData: return "create effect direct data";
        case kAAX_ProcPtrID_Create_TaskAgent: return "create task agent";
        case kAAX_ProcPtrID_Create_SessionDocumentClient: return "create session document client";
    }
    // An id without a name above is kept visible by its number, for example "proc ptr 99", and not
    // dropped.
    return "proc ptr " + juce::String ((int) id);
}

// With a null listing, "parameters" is still present as an empty array, but "controllerUnanswered"
// is left out.
juce::var effectJson (const RecordedEffect& effect, const ParameterListing* listing)
{
    auto* object = new juce::DynamicObject();
    object->setProperty ("identifier", juce::String (effect.identifier));
    object->setProperty ("names", strings (effect.names));

    juce::Array<juce::var> categories;
    for (auto category : effect.categories)
        categories.add (hex32 (category));
    object->setProperty ("categories", categories);

    juce::Array<juce::var> resources;
    for (const auto& [type, value] : effect.resources)
        resources.add (juce::String (type == AAX_eResourceType_PageTable ? "page table " : "page table folder ")
                       + juce::String (value));
    object->setProperty ("resources", resources);

    juce::Array<juce::var> meters;
    for (const auto& meter : effect.meters)
        meters.add (fourCharText (meter.id) + " " + juce::String (meter.name));
    object->setProperty ("meters", meters);

    juce::Array<juce::var> procPtrs;
    for (const auto& p : effect.procPtrs)
        procPtrs.add (procPtrName (p.id));
    object->setProperty ("procPtrs", procPtrs);
    object->setProperty ("properties", propertiesJson (effect.properties));

    juce::Array<juce::var> components;
    for (const auto& component : effect.components)
        components.add (componentJson (component));
    object->setProperty ("components", components);

    juce::Array<juce::var> parameters;
    if (listing != nullptr)
    {
        for (const auto& parameter : listing->parameters)
            parameters.add (parameterJson (parameter));
        // The error is added beside the parameters, not in place of them: those listed before the
        // failure are still printed.
        if (! listing->error.empty())
            object->setProperty ("parameterError", juce::String (listing->error));
        object->setProperty ("controllerUnanswered", strings (listing->unanswered));
    }
    object->setProperty ("parameters", parameters);
    return object;
}
}

std::unique_ptr<Registration> scanRegistration (const std::string& modulePath)
{
    auto scanned = std::make_unique<Registration>();
    // The path as given, so that a record of a failed load names it too; after a successful load
    // the module's own path replaces it.
    scanned->modulePath = modulePath;
    LoadError error;
    auto module = Module::load (modulePath, error);
    if (module == nullptr)
    {
        scanned->error = error;
        return scanned;
    }
    scanned->modulePath = module->path();
    scanned->sdkVersion = module->sdkVersion();
    // Copied into the record, since the module's own registration cannot be relied on after
    // unload.
    scanned->registration = module->registration();
    // Adds one listing per effect in the effects' order, so parameters[i] belongs to effects[i];
    // toJson pairs them by index. It has to happen while the module is loaded, as it creates
    // objects from the module's code.
    for (const auto& effect : module->registration().effects)
        scanned->parameters.push_back (listParameters (*module, effect));
    // Taken after the parameter listings, so that messages from creating those objects are
    // included, and before unload, so anything traced during shutdown is not.
    scanned->traces = module->traces();
    scanned->unloaded = module->unload();
    return scanned;
}

// A record with an error yields just "module" and "error". Readers should look for "error" first,
// as the other keys are then absent.
juce::var toJson (const Registration& scanned)
{
    auto* root = new juce::DynamicObject();
    root->setProperty ("module", juce::String (scanned.modulePath));
    if (scanned.error)
    {
        auto* error = new juce::DynamicObject();
        error->setProperty ("stage", juce::String (stageName (scanned.error->stage)));
        error->setProperty ("result", scanned.error->result);
        error->setProperty ("message", juce::String (scanned.error->message));
        root->setProperty ("error", error);
        return root;
    }
    const auto& registration = scanned.registration;
    // Sixteen digits for a 64-bit value. As text it keeps all its bits even in JSON readers that
    // hold numbers as doubles.
    root->setProperty ("sdkVersion", juce::String (hexText (scanned.sdkVersion, 16)));

    juce::Array<juce::var> effects;
    // The index check covers a record with fewer listings than effects: with 3 effects and 2
    // listings, the third gets a null listing and so an empty "parameters" array.
    for (std::size_t e = 0; e < registration.effects.size(); ++e)
        effects.add (
            effectJson (registration.effects[e], e < scanned.parameters.size() ? &scanned.parameters[e] : nullptr));
    root->setProperty ("effects", effects);

    root->setProperty ("manufacturer", registration.manufacturerName
                                           ? juce::var (juce::String (*registration.manufacturerName))
                                           : juce::var());
    root->setProperty ("packageNames", strings (registration.packageNames));
    root->setProperty ("packageVersion",
                       registration.packageVersion ? juce::var (hex32 (*registration.packageVersion)) : juce::var());
    root->setProperty ("properties", propertiesJson (registration.properties));
    root->setProperty ("calls", strings (registration.calls));
    root->setProperty ("unanswered", strings (registration.unanswered));
    root->setProperty ("traces", strings (scanned.traces));

    // What the module left behind when it was shut down. These results are only reported here and
    // do not affect the command's exit status.
    auto* unload = new juce::DynamicObject();
    unload->setProperty ("shutdownResult", scanned.unloaded.shutdownResult);
    unload->setProperty ("liveObjectsAfterShutdown", scanned.unloaded.liveObjectsAfterShutdown);
    unload->setProperty ("hostReferencesLeft", (int) scanned.unloaded.hostReferencesLeft);
    unload->setProperty ("closed", scanned.unloaded.closed);
    unload->setProperty ("stillMapped", scanned.unloaded.stillMapped);
    root->setProperty ("unload", unload);
    return root;
}

int runScan (const juce::StringArray& args)
{
    const auto words = parseCommand ("scan", args);
    // No options means that there is nothing to scan; the parser has already chosen the exit code,
    // which is passed on unchanged.
    if (! words.options)
        return words.exitCode;
    const auto modulePath = words.options->text ("--module", aax::builtModulePath());
    const auto scanned = scanRegistration (modulePath);
    // On failure only stderr gets text, so a program reading stdout sees either a whole JSON
    // document or nothing.
    if (scanned->error)
    {
        std::cerr << "kestrune-host scan: " << scanned->error->message << "\n";
        return 1;
    }
    std::cout << juce::JSON::toString (toJson (*scanned)) << std::endl;
    return 0;
}

} // namespace kestrune::host
