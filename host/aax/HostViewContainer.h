#pragma once
// The host side of AAX_IACFViewContainer: what a host gives a plug-in's GUI
// to show its view in, before it shows it, and takes away again
// (SetViewContainer (nullptr)) before it uninitialises the GUI. A GUI given
// a container deletes its view when the container goes, so the view (and
// JUCE's editor in it) never outlives the processor, whichever of the GUI
// and the effect parameters the host releases first.
//
// The AAX library never releases the references it takes on a container
// (AAX_VViewContainer's destructor detaches them on purpose: some hosts
// destroyed their views twice), so the host owns its container outright and
// deletes it once the GUI has let go of it (SetViewContainer (nullptr)).
//
// This container holds no native view (AAX_eViewContainer_Type_NULL): JUCE's
// client then builds its editor and attaches it to nothing. A container of a
// native window answers the same interface with its type and pointer.

#include "HostCounted.h"

#include <AAX_GUITypes.h>
#include <AAX_IACFViewContainer.h>

namespace kestrune::aax
{

class HostViewContainer final : public HostOwned<AAX_IACFViewContainer_V3>
{
public:
    int32_t GetType() override { return AAX_eViewContainer_Type_NULL; }
    void* GetPtr() override { return nullptr; }

    AAX_Result GetModifiers (uint32_t* modifiers) override
    {
        if (modifiers == nullptr)
            return AAX_ERROR_NULL_ARGUMENT;
        *modifiers = 0;
        return AAX_SUCCESS;
    }

    // The size the view asks its window to take.
    AAX_Result SetViewSize (AAX_Point& size) override
    {
        asked = size;
        return AAX_SUCCESS;
    }
    AAX_Point askedSize() const { return asked; }

    // No window, so no mouse: a host's parameter-control gestures never start here.
    AAX_Result HandleParameterMouseDown (AAX_CParamID, uint32_t) override { return AAX_SUCCESS; }
    AAX_Result HandleParameterMouseDrag (AAX_CParamID, uint32_t) override { return AAX_SUCCESS; }
    AAX_Result HandleParameterMouseUp (AAX_CParamID, uint32_t) override { return AAX_SUCCESS; }
    AAX_Result HandleMultipleParametersMouseDown (const AAX_CParamID*, uint32_t, uint32_t) override { return AAX_SUCCESS; }
    AAX_Result HandleMultipleParametersMouseDrag (const AAX_CParamID*, uint32_t, uint32_t) override { return AAX_SUCCESS; }
    AAX_Result HandleMultipleParametersMouseUp (const AAX_CParamID*, uint32_t, uint32_t) override { return AAX_SUCCESS; }
    AAX_Result HandleParameterMouseEnter (AAX_CParamID, uint32_t) override { return AAX_SUCCESS; }
    AAX_Result HandleParameterMouseExit (AAX_CParamID, uint32_t) override { return AAX_SUCCESS; }

protected:
    void* answer (const acfIID& iid) override
    {
        if (iid == IID_IACFUnknown || iid == IID_IAAXViewContainerV1 || iid == IID_IAAXViewContainerV2
            || iid == IID_IAAXViewContainerV3)
            return static_cast<AAX_IACFViewContainer_V3*> (this);
        return nullptr;
    }

private:
    AAX_Point asked { 0, 0 };
};

} // namespace kestrune::aax
