/*
 * Gathers the description of one effect into a single record, mostly by appending in call order
 * without looking for duplicates. Components and property maps come in as interfaces and are
 * stored as snapshots, so the module may change or release them afterwards. The collection then
 * copies the whole record through recorded() and puts the effect's identifier on its own copy, so
 * calls made here after that do not reach it.
 */
#pragma once
// The host side of AAX_IACFEffectDescriptor (V2): one effect, its
// components taken as they stand when added, its names, procedures, meters
// and properties.

#include "HostComponentDescriptor.h"

namespace kestrune::aax
{

class HostEffectDescriptor final : public HostCounted<AAX_IACFEffectDescriptor_V2>
{
public:
    // A component is taken as it stands when it is added.
    AAX_Result AddComponent (IACFUnknown* component) override
    {
        // Null for an interface whose host object is of another kind, such as a property map.
        // Adding one component twice makes two entries: describe 3 fields, add, Clear, describe 5,
        // add, and the effect holds one component with 3 fields and one with 5.
        auto* object = hostObjectBehind<HostComponentDescriptor> (component);
        if (object == nullptr)
            return AAX_ERROR_NULL_OBJECT;
        record.components.push_back (object->recorded());
        return AAX_SUCCESS;
    }

    AAX_Result AddName (const char* name) override
    {
        if (name == nullptr)
            return AAX_ERROR_NULL_ARGUMENT;
        record.names.emplace_back (name);
        return AAX_SUCCESS;
    }

    AAX_Result AddCategory (uint32_t category) override
    {
        record.categories.push_back (category);
        return AAX_SUCCESS;
    }

    AAX_Result AddCategoryBypassParameter (uint32_t category, AAX_CParamID parameter) override
    {
        record.categoryBypassParameters.emplace_back (category, textOf (parameter));
        return AAX_SUCCESS;
    }

    AAX_Result AddProcPtr (void* proc, AAX_CProcPtrID id) override
    {
        if (proc == nullptr)
            return AAX_ERROR_NULL_ARGUMENT;
        record.procPtrs.push_back ({ id, proc });
        return AAX_SUCCESS;
    }

    AAX_Result SetProperties (IACFUnknown* properties) override
    {
        return snapshot (properties, record.properties) ? AAX_SUCCESS : AAX_ERROR_INVALID_ARGUMENT;
    }

    AAX_Result AddResourceInfo (AAX_EResourceType type, const char* info) override
    {
        record.resources.emplace_back ((std::int32_t) type, textOf (info));
        return AAX_SUCCESS;
    }

    AAX_Result AddMeterDescription (AAX_CTypeID id, const char* name, IACFUnknown* properties) override
    {
        // Built aside and moved in last, so a failed snapshot leaves no meter without its
        // properties in the list.
        RecordedMeter meter { id, textOf (name), {} };
        if (! snapshot (properties, meter.properties))
            return AAX_ERROR_INVALID_ARGUMENT;
        record.meters.push_back (std::move (meter));
        return AAX_SUCCESS;
    }

    AAX_Result AddControlMIDINode (AAX_CTypeID id, AAX_EMIDINodeType type, const char name[],
                                   uint32_t channelMask) override
    {
        record.controlMidiNodes.push_back ({ id, (std::int32_t) type, textOf (name), channelMask });
        return AAX_SUCCESS;
    }

    // A reference to the live record: copy it to keep it, since later calls change it and the last
    // Release frees it.
    const RecordedEffect& recorded() const { return record; }

protected:
    void* answer (const acfIID& iid) override
    {
        if (iid == IID_IACFUnknown || iid == IID_IAAXEffectDescriptorV1 || iid == IID_IAAXEffectDescriptorV2)
            return static_cast<AAX_IACFEffectDescriptor_V2*> (this);
        return nullptr;
    }

private:
    RecordedEffect record;
};

} // namespace kestrune::aax
