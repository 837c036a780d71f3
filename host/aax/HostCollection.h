#pragma once
// The host side of AAX_IACFCollection, which is also the plug-in definition
// ACFRegisterPlugin hands back: the effects as they stand when added, the
// manufacturer and packages. The AAX library defines no attributes on the
// definition, so those calls are answered as not implemented.

#include "HostEffectDescriptor.h"
#include "Names.h"

namespace kestrune::aax
{

class HostCollection final : public HostCounted<AAX_IACFCollection>
{
public:
    explicit HostCollection (HostUnknown& hostToUse) : host (hostToUse) {}

    // An effect is taken as it stands when it is added.
    AAX_Result AddEffect (const char* identifier, IACFUnknown* descriptor) override
    {
        host.noteCall ("AddEffect(" + textOf (identifier) + ")");
        auto* effect = hostObjectBehind<HostEffectDescriptor> (descriptor);
        if (effect == nullptr || identifier == nullptr)
            return AAX_ERROR_NULL_OBJECT;
        record.effects.push_back (effect->recorded());
        record.effects.back().identifier = identifier;
        return AAX_SUCCESS;
    }

    AAX_Result SetManufacturerName (const char* name) override
    {
        host.noteCall ("SetManufacturerName(" + textOf (name) + ")");
        record.manufacturerName = textOf (name);
        return AAX_SUCCESS;
    }

    AAX_Result AddPackageName (const char* name) override
    {
        host.noteCall ("AddPackageName(" + textOf (name) + ")");
        record.packageNames.push_back (textOf (name));
        return AAX_SUCCESS;
    }

    AAX_Result SetPackageVersion (uint32_t version) override
    {
        host.noteCall ("SetPackageVersion(" + hexText (version, 8) + ")");
        record.packageVersion = version;
        return AAX_SUCCESS;
    }

    AAX_Result SetProperties (IACFUnknown* properties) override
    {
        host.noteCall ("SetProperties(collection)");
        return snapshot (properties, record.properties) ? AAX_SUCCESS : AAX_ERROR_INVALID_ARGUMENT;
    }

    // The AAX library defines no attributes on the plug-in definition; a
    // module that tries is told so.
    ACFRESULT DefineAttribute (const acfUID& attribute, const acfUID&, const void*, acfUInt32) override
    {
        host.noteUnanswered ("plug-in definition DefineAttribute " + uidText (attribute));
        return ACF_E_NOTIMPL;
    }

    ACFRESULT GetAttributeInfo (const acfUID& attribute, acfUID*, acfUInt32*) override
    {
        host.noteUnanswered ("plug-in definition GetAttributeInfo " + uidText (attribute));
        return ACF_E_ATTRIBUTEUNDEFINED;
    }

    ACFRESULT CopyAttribute (const acfUID& attribute, const acfUID&, void*, acfUInt32) override
    {
        host.noteUnanswered ("plug-in definition CopyAttribute " + uidText (attribute));
        return ACF_E_ATTRIBUTEUNDEFINED;
    }

    ACFRESULT InitializePlugin (const acfUID&, acfUInt32, acfUInt32, const acfWChar*, const acfUID&, const acfWChar*,
                                acfUInt32, acfBool) override
    {
        host.noteUnanswered ("plug-in definition InitializePlugin");
        return ACF_E_NOTIMPL;
    }

    const RecordedRegistration& recorded() const { return record; }

protected:
    void* answer (const acfIID& iid) override
    {
        if (iid == IID_IACFUnknown || iid == IID_IAAXCollectionV1 || iid == IID_IACFPluginDefinition
            || iid == IID_IACFDefinition)
            return static_cast<AAX_IACFCollection*> (this);
        return nullptr;
    }

private:
    HostUnknown& host;
    RecordedRegistration record;
};

} // namespace kestrune::aax
