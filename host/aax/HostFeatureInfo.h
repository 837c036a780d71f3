#pragma once
// The host side of AAX_IACFFeatureInfo: the support level of one feature
// and, for each caller, a property map of its own.

#include "HostPropertyMap.h"

namespace kestrune::aax
{

class HostFeatureInfo final : public HostCounted<AAX_IACFFeatureInfo>
{
public:
    HostFeatureInfo (AAX_ESupportLevel levelToReport, PropertyList propertiesToReport)
        : level (levelToReport), properties (std::move (propertiesToReport))
    {
    }

    AAX_Result SupportLevel (AAX_ESupportLevel* out) const override
    {
        if (out == nullptr)
            return AAX_ERROR_NULL_ARGUMENT;
        *out = level;
        return AAX_SUCCESS;
    }

    // Each caller gets a map of its own.
    AAX_Result AcquireProperties (IACFUnknown** out) override
    {
        if (out == nullptr)
            return AAX_ERROR_NULL_ARGUMENT;
        auto* map = new HostPropertyMap();
        map->prefill (properties);
        *out = unreferenced (static_cast<AAX_IACFPropertyMap_V3*> (map));
        return AAX_SUCCESS;
    }

protected:
    void* answer (const acfIID& iid) override
    {
        if (iid == IID_IACFUnknown || iid == IID_IAAXFeatureInfoV1)
            return static_cast<AAX_IACFFeatureInfo*> (this);
        return nullptr;
    }

private:
    AAX_ESupportLevel level;
    PropertyList properties;
};

} // namespace kestrune::aax
