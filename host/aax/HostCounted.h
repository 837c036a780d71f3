#pragma once
// ACF reference counting for the host's own objects, the one way every host
// object here counts. ACF's rules are COM's: an object is born with no
// reference, QueryInterface hands out one, Release of the last one deletes
// it. A null out-pointer is ACF_E_POINTER; an interface the object does not
// have is ACF_E_NOINTERFACE with the out-pointer cleared.

#include "Sdk.h"

#include <atomic>

namespace kestrune::aax
{

// Answered by every host object with the object itself and no reference:
// how the host tells its own objects from anything else it is handed. Never
// given out to a module.
inline const acfIID iidHostObject { 0x6b657374, 0x7275, 0x6e65, { 0x68, 0x6f, 0x73, 0x74, 0x6f, 0x62, 0x6a, 0x31 } };

// Host objects alive right now (all kinds but the host's unknown and the
// controller, which the host owns outright).
int liveHostObjects();

class HostObject
{
public:
    HostObject();
    virtual ~HostObject();
    HostObject (const HostObject&) = delete;
    HostObject& operator= (const HostObject&) = delete;

    // The object behind an interface pointer, if the host made it.
    static HostObject* behind (IACFUnknown* unknown);
};

template <class Object>
Object* hostObjectBehind (IACFUnknown* unknown)
{
    return dynamic_cast<Object*> (HostObject::behind (unknown));
}

// One host object with its interfaces, counted. Deleted by the Release of
// its last reference, or, where a module is known to keep references it
// never gives back (ownedByHost), deleted by the host when it is done.
template <bool ownedByHost, class... Interfaces>
class HostCountedObject : public HostObject, public Interfaces...
{
public:
    ACFRESULT QueryInterface (const acfIID& iid, void** out) override
    {
        if (out == nullptr)
            return ACF_E_POINTER;
        *out = nullptr;
        if (iid == iidHostObject)
        {
            *out = static_cast<HostObject*> (this);
            return ACF_OK;
        }
        if (void* found = answer (iid))
        {
            *out = found;
            AddRef();
            return ACF_OK;
        }
        return ACF_E_NOINTERFACE;
    }

    acfUInt32 AddRef() override { return ++refs; }

    acfUInt32 Release() override
    {
        const auto left = --refs;
        if (left == 0 && ! ownedByHost)
            delete this;
        return left;
    }

    acfUInt32 references() const { return refs.load(); }

protected:
    // The interface pointer for iid, or null.
    virtual void* answer (const acfIID& iid) = 0;

private:
    std::atomic<acfUInt32> refs { 0 };
};

template <class... Interfaces>
using HostCounted = HostCountedObject<false, Interfaces...>;
template <class... Interfaces>
using HostOwned = HostCountedObject<true, Interfaces...>;

// Hands a newly made object out as iid, with the one reference the query
// takes; an object the query refuses is freed.
inline ACFRESULT handOut (IACFUnknown* object, const acfIID& iid, void** out)
{
    object->AddRef(); // held while asking, so a refusal frees it
    const auto result = object->QueryInterface (iid, out);
    object->Release();
    return result;
}

// What the Acquire calls hand out: an object with no reference yet. The AAX
// library takes its own through QueryInterface, releases that when done and
// never releases the pointer it was handed (AAX_VDescriptionHost,
// AAX_VFeatureInfo, AAX_VPropertyMap::Acquire), so a counted hand-out would
// never be freed.
inline IACFUnknown* unreferenced (IACFUnknown* object) { return object; }

} // namespace kestrune::aax
