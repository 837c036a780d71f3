/*
 * Plays the host towards a module: it hands out interfaces, makes the objects a registration is
 * built from, and writes down what was asked. A query goes through QueryInterface or
 * CreateComponent, and one that gets no interface is noted as unanswered before the error is
 * returned. Asserts and traces go to a separate list of lines. One mutex guards both records, and
 * readers get copies. The file also counts the live host objects and finds the host's own object
 * behind an interface pointer.
 */
#include "HostUnknown.h"

#include "HostCollection.h"
#include "HostFeatureInfo.h"
#include "Names.h"

#include <algorithm>
#include <cstdio>

namespace kestrune::aax
{
namespace
{
// One count for the whole process, shared by every HostObject. It is atomic, so objects may be
// made and freed on different threads.
std::atomic<int> liveObjects { 0 };
}

int liveHostObjects() { return liveObjects.load(); }

HostObject::HostObject() { ++liveObjects; }
HostObject::~HostObject() { --liveObjects; }

// The query uses an id of the host's own, so an object that does not know it yields null and is
// not cast blindly. The void pointer is cast straight to HostObject, so whoever answers this id
// must hand out exactly a HostObject pointer.
HostObject* HostObject::behind (IACFUnknown* unknown)
{
    void* self = nullptr;
    if (unknown == nullptr || unknown->QueryInterface (iidHostObject, &self) != ACF_OK)
        return nullptr;
    return static_cast<HostObject*> (self);
}

//==============================================================================
HostUnknown::HostUnknown (const HostOptions& optionsToUse) : options (optionsToUse) {}
HostUnknown::~HostUnknown() = default;

ACFRESULT HostUnknown::QueryInterface (const acfIID& iid, void** out)
{
    if (out == nullptr)
        return ACF_E_POINTER;
    *out = nullptr;
    // Each base class has its own address inside this object, so the cast must name the interface
    // asked for. IID_IACFUnknown goes through IACFComponentFactory, as unknown() does, which keeps
    // the identity pointer the same for every caller.
    if (iid == IID_IACFUnknown || iid == IID_IACFComponentFactory)
        *out = static_cast<IACFComponentFactory*> (this);
    else if (iid == IID_IAAXDescriptionHostV1 && options.answersDescriptionHost)
        *out = static_cast<AAX_IACFDescriptionHost*> (this);
    else if (iid == IID_IAAXHostServicesV1 || iid == IID_IAAXHostServicesV2 || iid == IID_IAAXHostServicesV3)
        *out = static_cast<AAX_IACFHostServices_V3*> (this);

    // A description host that was switched off in the options ends up here as well, so the journal
    // shows that the module asked for it.
    if (*out == nullptr)
    {
        noteUnanswered ("host QueryInterface " + uidName (iid));
        return ACF_E_NOINTERFACE;
    }
    AddRef();
    return ACF_OK;
}

acfUInt32 HostUnknown::AddRef() { return ++refs; }
acfUInt32 HostUnknown::Release() { return --refs; }

ACFRESULT HostUnknown::CreateComponent (const acfUID& compid, IACFUnknown* outer, const acfIID& iid, void** out)
{
    if (out == nullptr)
        return ACF_E_POINTER;
    *out = nullptr;
    // Noted before the request is judged, so the list of calls also holds those that are refused
    // below.
    noteCall ("CreateComponent(" + uidName (compid) + ")");
    if (outer != nullptr)
    {
        noteUnanswered ("CreateComponent aggregated " + uidName (compid));
        return ACF_E_NOTIMPL;
    }

    // The host's services are the host's own, one for all who ask.
    if (compid == AAXCompID_HostServices)
    {
        // Only the host services ids and the plain unknown pass. The component factory and the
        // description host are not reachable through this component id, although QueryInterface
        // would answer them.
        if (iid == IID_IAAXHostServicesV1 || iid == IID_IAAXHostServicesV2 || iid == IID_IAAXHostServicesV3
            || iid == IID_IACFUnknown)
            return QueryInterface (iid, out);
        noteUnanswered ("CreateComponent host services as " + uidName (iid));
        return ACF_E_NOINTERFACE;
    }

    // Stays null for an unknown component id, and also for an effect descriptor when
    // makesEffectDescriptors is off; the module then sees an unregistered class in both cases.
    IACFUnknown* made = nullptr;
    if (compid == AAXCompID_AAXCollection)
        made = static_cast<AAX_IACFCollection*> (new HostCollection (*this));
    else if (compid == AAXCompID_AAXEffectDescriptor && options.makesEffectDescriptors)
        made = static_cast<AAX_IACFEffectDescriptor_V2*> (new HostEffectDescriptor());
    else if (compid == AAXCompID_AAXComponentDescriptor)
        made = static_cast<AAX_IACFComponentDescriptor_V3*> (new HostComponentDescriptor (*this));
    else if (compid == AAXCompID_AAXPropertyMap)
        made = static_cast<AAX_IACFPropertyMap_V3*> (new HostPropertyMap());

    if (made == nullptr)
    {
        noteUnanswered ("CreateComponent " + uidName (compid));
        return ACF_E_CLASSNOTREG;
    }
    // The new object has no reference yet, and handOut takes the first one for the caller. An
    // object that refuses iid is freed there, so made must not be used after this line.
    const auto result = handOut (made, iid, out);
    if (result != ACF_OK)
        noteUnanswered ("CreateComponent " + uidName (compid) + " as " + uidName (iid));
    return result;
}

// Like the three methods below, this clears the caller's pointer if there is one, notes the query
// and refuses. A caller that ignores the error then finds null and not a stale pointer.
ACFRESULT HostUnknown::CreateInstance (const acfCLSID& clsid, IACFUnknown*, const acfIID&, void** out)
{
    if (out != nullptr)
        *out = nullptr;
    noteUnanswered ("CreateInstance " + uidName (clsid));
    return ACF_E_CLASSNOTREG;
}

ACFRESULT HostUnknown::GetClassFactory (const acfCLSID& clsid, const acfIID&, void** out)
{
    if (out != nullptr)
        *out = nullptr;
    noteUnanswered ("GetClassFactory " + uidName (clsid));
    return ACF_E_CLASSNOTREG;
}

ACFRESULT HostUnknown::FindDefinition (const acfUID& uid, const acfIID&, IACFDefinition** out)
{
    if (out != nullptr)
        *out = nullptr;
    noteUnanswered ("FindDefinition " + uidName (uid));
    return ACF_E_UNKNOWNDEFINITION;
}

ACFRESULT HostUnknown::EnumDefinitions (const acfUID& type, IACFEnumDefinitions** out)
{
    if (out != nullptr)
        *out = nullptr;
    noteUnanswered ("EnumDefinitions " + uidName (type));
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
    noteCall ("AcquireFeatureProperties(" + uidName (feature) + ")");
    if (feature != AAXATTR_ClientFeature_StemFormat)
    {
        noteUnanswered ("feature " + uidName (feature));
        return AAX_ERROR_UNIMPLEMENTED;
    }
    // The number of a stem format serves as the property id and its support level as the value, so
    // the module looks a format up as it would any property. The false marks a plain value; with
    // true, GetProperty would report the entry as absent.
    PropertyList formats;
    for (const auto& known : knownStemFormats())
        formats.push_back ({ (std::int32_t) known.format, AAX_eSupportLevel_Supported, false });
    *out = unreferenced (
        static_cast<AAX_IACFFeatureInfo*> (new HostFeatureInfo (AAX_eSupportLevel_Supported, std::move (formats))));
    return AAX_SUCCESS;
}

// Const, with a mutable lock and list, because HandleAssertFailure is const in the interface and
// has to record too.
void HostUnknown::trace (std::string line) const
{
    const std::lock_guard<std::mutex> guard (logLock);
    traceLines.push_back (std::move (line));
}

AAX_Result HostUnknown::Assert (const char* file, int32_t line, const char* note)
{
    trace ("assert " + textOf (file) + ":" + std::to_string (line) + " " + textOf (note));
    return AAX_SUCCESS;
}

AAX_Result HostUnknown::Trace (int32_t priority, const char* message)
{
    trace ("trace " + std::to_string (priority) + " " + textOf (message));
    return AAX_SUCCESS;
}

AAX_Result HostUnknown::StackTrace (int32_t tracePriority, int32_t, const char* message)
{
    // Recorded in the same form as Trace; the stack priority is dropped and no stack is collected.
    trace ("trace " + std::to_string (tracePriority) + " " + textOf (message));
    return AAX_SUCCESS;
}

AAX_Result HostUnknown::HandleAssertFailure (const char* file, int32_t line, const char* note, int32_t flags) const
{
    trace ("assert " + textOf (file) + ":" + std::to_string (line) + " " + textOf (note) + " flags "
           + std::to_string (flags));
    return AAX_SUCCESS;
}

std::vector<std::string> HostUnknown::traces() const
{
    const std::lock_guard<std::mutex> guard (logLock);
    return traceLines;
}

Journal HostUnknown::journal() const
{
    // The returned copy is complete before the guard lets go. The mutex is not recursive, so code
    // that holds it must not call noteCall, noteUnanswered or trace.
    const std::lock_guard<std::mutex> guard (logLock);
    return log;
}

void HostUnknown::noteCall (std::string call)
{
    const std::lock_guard<std::mutex> guard (logLock);
    log.calls.push_back (std::move (call));
}

void HostUnknown::noteUnanswered (std::string query)
{
    const std::lock_guard<std::mutex> guard (logLock);
    log.unanswered.push_back (std::move (query));
}

// Defined here because the header only forward-declares HostCollection, and the lookup needs the
// complete type.
HostCollection* collectionBehind (IACFUnknown* definition) { return hostObjectBehind<HostCollection> (definition); }

const RecordedRegistration& recordOf (const HostCollection& collection) { return collection.recorded(); }

} // namespace kestrune::aax
