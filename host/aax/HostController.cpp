/*
 * Answers an instance's questions from three sources: the setup fixed at construction, a few
 * atomics that change while it runs, and fixed replies for what this host does not model. Packets
 * go the other way, through PostPacket into the mailbox of their field. QueryInterface answers for
 * the controller itself and passes other requests on to the transport, the effect parameters or
 * the module's host. Whatever finds no taker is written down by note and read back through
 * unanswered().
 */
#include "HostController.h"

#include "Answer.h"
#include "Names.h"

#include <cstdio>
#include <cstring>

namespace kestrune::aax
{

// Relies on the order of the members in the class: setup is filled before transport reads its
// sample rate, and position exists before transport is given it. Moving transport above either
// would hand it something not yet constructed.
HostController::HostController (HostControllerSetup s)
    : setup (std::move (s)), transport (*static_cast<AAX_IACFController_V3*> (this), setup.sampleRate, position)
{
    // The list is not changed after this loop, so pointers from mailboxFor stay valid as long as
    // the controller, and looking one up needs no lock.
    for (const auto& [field, size] : setup.dataInPorts)
        ports.push_back (std::make_unique<PacketMailbox> (field, size));
}

HostController::~HostController() = default;

// If two ports were set up with the same field index, the first one listed is found.
PacketMailbox* HostController::mailboxFor (std::uint32_t fieldIndex)
{
    for (auto& port : ports)
        if (port->field() == fieldIndex)
            return port.get();
    return nullptr;
}

// Const so that the const getters can call it too, which is why the list and its lock are mutable.
void HostController::note (std::string what) const
{
    const std::lock_guard<std::mutex> guard (notesLock);
    notes.push_back (std::move (what));
}

// Returns a copy made under the lock, so the caller can read it while further notes arrive.
std::vector<std::string> HostController::unanswered() const
{
    const std::lock_guard<std::mutex> guard (notesLock);
    return notes;
}

ACFRESULT HostController::QueryInterface (const acfIID& iid, void** interfaceOut)
{
    if (interfaceOut == nullptr)
        return ACF_E_POINTER;
    *interfaceOut = nullptr;

    if (iid == IID_IACFUnknown || iid == IID_IAAXControllerV1 || iid == IID_IAAXControllerV2
        || iid == IID_IAAXControllerV3)
    {
        *interfaceOut = static_cast<AAX_IACFController_V3*> (this);
        AddRef();
        return ACF_OK;
    }
    // On the forwarding paths no reference is added here; the object that answers does its own
    // counting.
    if (HostTransport::answers (iid))
        return transport.QueryInterface (iid, interfaceOut);
    // A GUI finds its instance's effect parameters through its controller.
    if (iid == IID_IAAXEffectParametersV1 && effectParameters != nullptr)
        return effectParameters->QueryInterface (iid, interfaceOut);
    // Host-wide services come from the host itself.
    if (iid == IID_IACFComponentFactory && setup.hostUnknown != nullptr)
        return setup.hostUnknown->QueryInterface (iid, interfaceOut);

    // Also reached by a request for the effect parameters while none are set, or for the component
    // factory when there is no host behind the setup.
    note ("interface " + uidName (iid));
    return ACF_E_NOINTERFACE;
}

// The count starts at 0, so it shows just the references taken and not yet released.
acfUInt32 HostController::AddRef() { return ++count; }

// The instance owns its controller; the count only shows that every
// reference the plug-in took was given back.
acfUInt32 HostController::Release() { return --count; }

AAX_Result HostController::GetEffectID (AAX_IString* outEffectID) const
{
    return answer (outEffectID, setup.effectId.c_str());
}

AAX_Result HostController::GetSampleRate (AAX_CSampleRate* outSampleRate) const
{
    return answer (outSampleRate, (AAX_CSampleRate) setup.sampleRate);
}

AAX_Result HostController::GetInputStemFormat (AAX_EStemFormat* outStemFormat) const
{
    return answer (outStemFormat, setup.inputStemFormat);
}

AAX_Result HostController::GetOutputStemFormat (AAX_EStemFormat* outStemFormat) const
{
    return answer (outStemFormat, setup.outputStemFormat);
}

AAX_Result HostController::GetSignalLatency (int32_t* outSamples) const { return answer (outSamples, latency.load()); }

AAX_Result HostController::GetCycleCount (AAX_EProperty which, AAX_CPropertyValue*) const
{
    note ("GetCycleCount " + std::to_string ((int) which));
    return AAX_ERROR_UNIMPLEMENTED;
}

// Time of day and automation timestamp both report position, the frame count the audio thread
// stores after each cycle.
AAX_Result HostController::GetTODLocation (AAX_CTimeOfDay* outTODLocation) const
{
    return answer (outTODLocation, position.load());
}

AAX_Result HostController::SetSignalLatency (int32_t numSamples)
{
    latency.store (numSamples);
    return AAX_SUCCESS;
}

AAX_Result HostController::SetCycleCount (AAX_EProperty*, AAX_CPropertyValue*, int32_t numValues)
{
    // Cycle counts budget DSP chips; a native host has nothing to do with them.
    note ("SetCycleCount (" + std::to_string (numValues) + " values)");
    return AAX_SUCCESS;
}

AAX_Result HostController::PostPacket (AAX_CFieldIndex field, const void* payload, uint32_t payloadSize)
{
    auto* port = mailboxFor ((std::uint32_t) field);
    if (port == nullptr || ! port->post (payload, payloadSize))
    {
        note ("PostPacket to field " + std::to_string (field) + " of " + std::to_string (payloadSize)
              + " bytes, no such port");
        return AAX_ERROR_INVALID_FIELD_INDEX;
    }
    // Counted only once the mailbox has taken the packet, so refused posts do not show in
    // packetsPosted().
    ++posted;
    return AAX_SUCCESS;
}

// No levels are kept, so the value is 0. ClearMeterPeakValue serves as the check that there are
// meters: with a meterCount of 0 the caller gets 0.0 and AAX_ERROR_INVALID_METER_INDEX, with 2 it
// gets 0.0 and success for whichever ID it names.
AAX_Result HostController::GetCurrentMeterValue (AAX_CTypeID id, float* outValue) const
{
    const auto given = answer (outValue, 0.0f);
    return given != AAX_SUCCESS ? given : ClearMeterPeakValue (id);
}

AAX_Result HostController::GetMeterPeakValue (AAX_CTypeID id, float* outValue) const
{
    return GetCurrentMeterValue (id, outValue);
}
AAX_Result HostController::ClearMeterPeakValue (AAX_CTypeID) const
{
    return setup.meterCount > 0 ? AAX_SUCCESS : AAX_ERROR_INVALID_METER_INDEX;
}

AAX_Result HostController::GetMeterClipped (AAX_CTypeID id, AAX_CBoolean* outClipped) const
{
    const auto given = answer (outClipped, false);
    return given != AAX_SUCCESS ? given : ClearMeterPeakValue (id);
}

AAX_Result HostController::ClearMeterClipped (AAX_CTypeID id) const { return ClearMeterPeakValue (id); }

AAX_Result HostController::GetMeterCount (uint32_t* outMeterCount) const
{
    return answer (outMeterCount, setup.meterCount);
}

AAX_Result HostController::GetNextMIDIPacket (AAX_CFieldIndex*, AAX_CMidiPacket*)
{
    // No MIDI travels here: the component has no MIDI nodes.
    return AAX_ERROR_NO_COMPONENTS;
}

// Accepted but delivered to nobody: the type and size are noted and the payload is not read.
AAX_Result HostController::SendNotification (AAX_CTypeID type, const void*, uint32_t size)
{
    note ("SendNotification " + std::to_string (type) + " (" + std::to_string (size) + " bytes)");
    return AAX_SUCCESS;
}

AAX_Result HostController::GetHybridSignalLatency (int32_t* outSamples) const { return answer (outSamples, 0); }

AAX_Result HostController::GetCurrentAutomationTimestamp (AAX_CTransportCounter* outTimestamp) const
{
    return answer (outTimestamp, position.load());
}

AAX_Result HostController::GetHostName (AAX_IString* outHostName) const
{
    return answer (outHostName, "kestrune-host");
}

AAX_Result HostController::GetPlugInTargetPlatform (AAX_CTargetPlatform* outTargetPlatform) const
{
    return answer (outTargetPlatform, kAAX_eTargetPlatform_Native);
}

AAX_Result HostController::GetIsAudioSuite (AAX_CBoolean* outIsAudioSuite) const
{
    return answer (outIsAudioSuite, setup.audioSuite);
}

} // namespace kestrune::aax
