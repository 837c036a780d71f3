#pragma once
// The host's unknown: what a module is given as the host. It answers
// IACFComponentFactory (the AAX library makes every collection, descriptor
// and property map through it: HostCollection.h, HostEffectDescriptor.h,
// HostComponentDescriptor.h, HostPropertyMap.h), AAX_IACFDescriptionHost
// (with feature info, HostFeatureInfo.h) and AAX_IACFHostServices (V1 to V3).
//
// Every other file carries one interface; this one carries three because a
// host is one object: the module asks the unknown it was given for each of
// them, and COM's rules (which ACF keeps) want every QueryInterface on it to
// answer with one identity and one reference count. Three objects would give
// the module three hosts.
//
// The objects it makes count their references as HostCounted.h says. The
// host's unknown itself belongs to the Module and is never deleted by a
// Release; its count only tells whether the module let go.

#include "HostCounted.h"
#include "Registration.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace kestrune::aax
{

// What passed between host and module that is not part of a descriptor.
struct Journal
{
    std::vector<std::string> calls; // collection, factory and description-host calls, in order
    std::vector<std::string> unanswered; // queries nobody here answers
};

// How the host presents itself to the module. A current host answers all of
// it; switching a part off shows what the module does with an older or a
// failing one.
struct HostOptions
{
    bool answersDescriptionHost = true; // IID_IAAXDescriptionHostV1
    bool makesEffectDescriptors = true; // CreateComponent(AAXCompID_AAXEffectDescriptor)
};

class HostPropertyMap;
class HostComponentDescriptor;
class HostEffectDescriptor;
class HostCollection;

// Answers whatever the host provides: the component factory, the description
// host (with feature info) and host services.
class HostUnknown final : public IACFComponentFactory, public AAX_IACFDescriptionHost, public AAX_IACFHostServices_V3
{
public:
    explicit HostUnknown (const HostOptions& options = {});
    ~HostUnknown();

    IACFUnknown* unknown() { return static_cast<IACFComponentFactory*> (this); }
    // A copy: the module may call in from any of its threads.
    Journal journal() const;
    void noteCall (std::string call);
    void noteUnanswered (std::string query);
    // The module's asserts and traces through host services, in order
    // (they may come from any of the module's threads).
    std::vector<std::string> traces() const;
    // References the module holds on the host's unknown right now.
    std::uint32_t references() const { return refs.load(); }

    // IACFUnknown
    ACFRESULT QueryInterface (const acfIID& iid, void** out) override;
    acfUInt32 AddRef() override;
    acfUInt32 Release() override;

    // IACFComponentFactory
    ACFRESULT CreateComponent (const acfUID& compid, IACFUnknown* outer, const acfIID& iid, void** out) override;
    ACFRESULT CreateInstance (const acfCLSID& clsid, IACFUnknown* outer, const acfIID& iid, void** out) override;
    ACFRESULT GetClassFactory (const acfCLSID& clsid, const acfIID& iid, void** out) override;
    ACFRESULT FindDefinition (const acfUID& uid, const acfIID& iid, IACFDefinition** out) override;
    ACFRESULT EnumDefinitions (const acfUID& type, IACFEnumDefinitions** out) override;

    // AAX_IACFDescriptionHost
    AAX_Result AcquireFeatureProperties (const AAX_Feature_UID& feature, IACFUnknown** out) override;

    // AAX_IACFHostServices_V3
    AAX_Result Assert (const char* file, int32_t line, const char* note) override;
    AAX_Result Trace (int32_t priority, const char* message) override;
    AAX_Result StackTrace (int32_t tracePriority, int32_t stackPriority, const char* message) override;
    AAX_Result HandleAssertFailure (const char* file, int32_t line, const char* note, int32_t flags) const override;

    AAX_CSelector nextSelector() { return ++selectors; }

private:
    void trace (std::string text) const;

    const HostOptions options;
    std::atomic<std::uint32_t> refs { 0 };
    Journal log;
    mutable std::mutex logLock;
    mutable std::vector<std::string> traceLines;
    AAX_CSelector selectors = 0;
};

// The collection a registration leaves behind: what ACFRegisterPlugin hands
// back as the plug-in definition. The record is complete once
// ACFRegisterPlugin returns.
HostCollection* collectionBehind (IACFUnknown* definition);
const RecordedRegistration& recordOf (const HostCollection& collection);

} // namespace kestrune::aax
