#pragma once
// The host side of AAX_IACFPropertyMap: a list of properties in the order
// they were added, a second value for an id replacing the first where it
// stands. snapshot takes what a map argument holds at the moment it is
// handed over. Made by the host's component factory (HostUnknown::CreateComponent).

#include "HostCounted.h"
#include "HostString.h"
#include "Registration.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace kestrune::aax
{

class HostPropertyMap final : public HostCounted<AAX_IACFPropertyMap_V3>
{
public:
    AAX_CBoolean GetProperty (AAX_EProperty id, AAX_CPropertyValue* out) const override
    {
        const auto found = find (id);
        if (found == list.end() || found->pointer)
            return 0;
        if (out != nullptr)
            *out = (AAX_CPropertyValue) found->value;
        return 1;
    }

    AAX_Result AddProperty (AAX_EProperty id, AAX_CPropertyValue value) override { return put (id, value, false); }
    AAX_Result AddProperty64 (AAX_EProperty id, AAX_CPropertyValue64 value) override { return put (id, value, true); }

    AAX_CBoolean GetProperty64 (AAX_EProperty id, AAX_CPropertyValue64* out) const override
    {
        const auto found = find (id);
        if (found == list.end())
            return 0;
        if (out != nullptr)
            *out = found->value;
        return 1;
    }

    AAX_Result RemoveProperty (AAX_EProperty id) override
    {
        list.erase (std::remove_if (list.begin(), list.end(), [id] (const auto& p) { return p.id == id; }), list.end());
        idArrays.erase (
            std::remove_if (idArrays.begin(), idArrays.end(), [id] (const auto& a) { return a.first == id; }),
            idArrays.end());
        return AAX_SUCCESS;
    }

    AAX_Result AddPropertyWithIDArray (AAX_EProperty id, const AAX_SPlugInIdentifierTriad* ids, uint32_t count) override
    {
        if (ids == nullptr && count > 0)
            return AAX_ERROR_NULL_ARGUMENT;
        RemoveProperty (id);
        idArrays.emplace_back (id, std::vector<AAX_SPlugInIdentifierTriad> (ids, ids + count));
        list.push_back ({ id, (std::int64_t) count, false });
        return AAX_SUCCESS;
    }

    AAX_CBoolean GetPropertyWithIDArray (AAX_EProperty id, const AAX_SPlugInIdentifierTriad** out,
                                         uint32_t* count) const override
    {
        for (const auto& [key, ids] : idArrays)
            if (key == id)
            {
                if (out != nullptr)
                    *out = ids.data();
                if (count != nullptr)
                    *count = (uint32_t) ids.size();
                return 1;
            }
        return 0;
    }

    const PropertyList& properties() const { return list; }

    void prefill (const PropertyList& values) { list = values; }

protected:
    void* answer (const acfIID& iid) override
    {
        if (iid == IID_IACFUnknown || iid == IID_IAAXPropertyMapV1 || iid == IID_IAAXPropertyMapV2
            || iid == IID_IAAXPropertyMapV3)
            return static_cast<AAX_IACFPropertyMap_V3*> (this);
        return nullptr;
    }

private:
    PropertyList::const_iterator find (std::int32_t id) const
    {
        return std::find_if (list.begin(), list.end(), [id] (const auto& p) { return p.id == id; });
    }

    // A map: a second value for an id replaces the first where it stands.
    AAX_Result put (std::int32_t id, std::int64_t value, bool pointer)
    {
        const auto found = std::find_if (list.begin(), list.end(), [id] (const auto& p) { return p.id == id; });
        if (found != list.end())
            *found = { id, value, pointer };
        else
            list.push_back ({ id, value, pointer });
        return AAX_SUCCESS;
    }

    PropertyList list;
    std::vector<std::pair<std::int32_t, std::vector<AAX_SPlugInIdentifierTriad>>> idArrays;
};

// What a property map argument held at the moment it was handed over.
// A map the host did not make is refused rather than read.
inline bool snapshot (IACFUnknown* unknown, PropertyList& into)
{
    if (unknown == nullptr)
        return true;
    auto* map = hostObjectBehind<HostPropertyMap> (unknown);
    if (map == nullptr)
        return false;
    into = map->properties();
    return true;
}

} // namespace kestrune::aax
