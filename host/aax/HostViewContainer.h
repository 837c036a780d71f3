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
// A container of no native view (AAX_eViewContainer_Type_NULL) gets JUCE's
// editor built and attached to nothing. A container of an X11 window says
// AAX_eViewContainer_Type_HWND, the type JUCE's client attaches to on every
// platform but macOS, and hands the window (an XID) as its pointer: JUCE's
// editor then becomes a child window of it.

#include "HostCounted.h"

#include <AAX_GUITypes.h>
#include <AAX_IACFViewContainer.h>

#include <cstdint>

namespace kestrune::aax
{

class HostViewContainer final : public HostOwned<AAX_IACFViewContainer_V3>
{
public:
    HostViewContainer() = default;
    // The X11 window to show the view in, as JUCE's client takes an HWND.
    explicit HostViewContainer (std::uintptr_t window) : native (window) {}

    int32_t GetType() override { return native != 0 ? AAX_eViewContainer_Type_HWND : AAX_eViewContainer_Type_NULL; }
    void* GetPtr() override { return reinterpret_cast<void*> (native); }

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

    // A host's parameter-control gestures (the ctrl-click of Pro Tools) start
    // here; this host has none, so the view handles its mouse itself.
    AAX_Result HandleParameterMouseDown (AAX_CParamID, uint32_t) override { return AAX_SUCCESS; }
    AAX_Result HandleParameterMouseDrag (AAX_CParamID, uint32_t) override { return AAX_SUCCESS; }
    AAX_Result HandleParameterMouseUp (AAX_CParamID, uint32_t) override { return AAX_SUCCESS; }
    AAX_Result HandleMultipleParametersMouseDown (const AAX_CParamID*, uint32_t, uint32_t) override
    {
        return AAX_SUCCESS;
    }
    AAX_Result HandleMultipleParametersMouseDrag (const AAX_CParamID*, uint32_t, uint32_t) override
    {
        return AAX_SUCCESS;
    }
    AAX_Result HandleMultipleParametersMouseUp (const AAX_CParamID*, uint32_t, uint32_t) override
    {
        return AAX_SUCCESS;
    }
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
    std::uintptr_t native = 0;
    AAX_Point asked { 0, 0 };
};

} // namespace kestrune::aax
