/*
 * Answers a plug-in instance's questions to its host from fixed settings and a few atomics, and
 * carries its posted packets to the audio thread. The sample position set from outside feeds the
 * controller's time calls and also the transport, which holds a reference to the same counter and
 * turns it into ticks at a constant tempo. Controller and transport share one reference count and
 * split interface requests between them. PostPacket writes into the mailbox of the named port, and
 * the audio thread takes the newest packet from there. Unknown interfaces, rejected packets and
 * some calls are written to a list behind a mutex.
 */
#include "Controller.h"

#include <cstdio>
#include <cstring>

namespace kestrune::aax
{

namespace
{
    // Every version of the transport interface the host's transport object implements.
    bool isTransportInterface (const acfIID& iid)
    {
        // Both QueryInterface methods use this one test to decide which object answers, so a
        // request that one passes to the other cannot bounce back. A single object can serve all
        // five ids because it is handed out as the V5 interface, which extends the earlier ones.
        return iid == IID_IAAXTransportV1 || iid == IID_IAAXTransportV2 || iid == IID_IAAXTransportV3
            || iid == IID_IAAXTransportV4 || iid == IID_IAAXTransportV5;
    }
}

// The vector zero-fills the three buffers, so a reader that comes before the first post gets a
// packet of zeros. Each buffer starts with one holder: 0 with the reader, 1 in the middle, 2 with
// the writer.
PacketMailbox::PacketMailbox (std::uint32_t fieldIndex, std::uint32_t packetSize)
    : index (fieldIndex), bytes (packetSize), storage ((std::size_t) packetSize * 3)
{
}

bool PacketMailbox::post (const void* payload, std::uint32_t payloadSize)
{
    // The copy takes the port's full size, so a shorter payload would be read past its end and a
    // longer one cut off.
    if (payloadSize != bytes || payload == nullptr)
        return false;
    std::memcpy (buffer (back), payload, bytes);
    // Publishes the filled buffer and takes back whatever lay in the middle, read or not. The
    // release half makes the copied bytes visible to the reader before the index. On the first
    // post back is 2 and middle 1: middle becomes 2 | 4 = 6 and back becomes 1. A second post
    // before any read leaves 5 in the middle and gets 6 & 3 = 2 back, so the older packet is
    // dropped.
    back = middle.exchange (back | fresh, std::memory_order_acq_rel) & 3;
    return true;
}

const void* PacketMailbox::latest()
{
    // A relaxed look is enough, since the exchange does the acquiring and only the reader ever
    // clears the mark. Putting front back without the mark means the next call keeps its buffer
    // until something new is posted; without this test it would swap in an older one.
    if ((middle.load (std::memory_order_relaxed) & fresh) != 0)
        front = middle.exchange (front, std::memory_order_acq_rel) & 3;
    return buffer (front);
}

// Members are built in the order the class declares them, so setup and position must stay declared
// before transport. The rate is read from setup because s has already been moved from.
Controller::Controller (ControllerSetup s)
    : setup (std::move (s)), transport (*static_cast<AAX_IACFController_V3*> (this), setup.sampleRate, position)
{
    // Mailboxes sit behind pointers because their atomic member makes them impossible to move when
    // the vector grows. The pointers mailboxFor gives out stay valid as long as the controller.
    for (const auto& [field, size] : setup.dataInPorts)
        ports.push_back (std::make_unique<PacketMailbox> (field, size));
}

Controller::~Controller() = default;

// A plain search in setup order: the first port wins if a field index occurs twice, and an unknown
// index gives null.
PacketMailbox* Controller::mailboxFor (std::uint32_t fieldIndex)
{
    for (auto& port : ports)
        if (port->field() == fieldIndex)
            return port.get();
    return nullptr;
}

// Const, with a mutable lock and list, because const getters such as GetCycleCount have to record
// themselves too. It locks and may allocate.
void Controller::note (std::string what) const
{
    const std::lock_guard<std::mutex> guard (notesLock);
    notes.push_back (std::move (what));
}

std::vector<std::string> Controller::unanswered() const
{
    // The list is copied while the lock is held, so the caller can read the result while other
    // threads go on adding notes.
    const std::lock_guard<std::mutex> guard (notesLock);
    return notes;
}

// Requests are tried in turn against the controller, its transport, the effect parameters and the
// host. The output is cleared first, so an interface nobody knows leaves null behind.
ACFRESULT Controller::QueryInterface (const acfIID& iid, void** interfaceOut)
{
    if (interfaceOut == nullptr)
        return ACF_E_INVALIDARG;
    *interfaceOut = nullptr;

    if (iid == IID_IACFUnknown || iid == IID_IAAXControllerV1 || iid == IID_IAAXControllerV2 || iid == IID_IAAXControllerV3)
    {
        *interfaceOut = static_cast<AAX_IACFController_V3*> (this);
        // By COM rules a handed-out interface carries a reference, which the caller gives back
        // with Release.
        AddRef();
        return ACF_OK;
    }
    // The transport forwards its AddRef to this object, so references to either one show up in the
    // same count.
    if (isTransportInterface (iid))
        return transport.QueryInterface (iid, interfaceOut);
    // A GUI finds its instance's effect parameters through its controller.
    if (iid == IID_IAAXEffectParametersV1 && effectParameters != nullptr)
        return effectParameters->QueryInterface (iid, interfaceOut);
    // Host-wide services come from the host itself.
    if (iid == IID_IACFComponentFactory && setup.hostUnknown != nullptr)
        return setup.hostUnknown->QueryInterface (iid, interfaceOut);

    // Reached also for effect parameters or the component factory while their pointer is null. A
    // refusal from an object that was asked is returned as it is and not noted.
    note ("interface " + interfaceName (iid));
    return ACF_E_NOINTERFACE;
}

acfUInt32 Controller::AddRef() { return ++count; }

// The instance owns its controller; the count only shows that every
// reference the plug-in took was given back.
acfUInt32 Controller::Release() { return --count; }

AAX_Result Controller::GetEffectID (AAX_IString* outEffectID) const
{
    if (outEffectID == nullptr)
        return AAX_ERROR_NULL_ARGUMENT;
    outEffectID->Set (setup.effectId.c_str());
    return AAX_SUCCESS;
}

AAX_Result Controller::GetSampleRate (AAX_CSampleRate* outSampleRate) const
{
    if (outSampleRate == nullptr)
        return AAX_ERROR_NULL_ARGUMENT;
    *outSampleRate = (AAX_CSampleRate) setup.sampleRate;
    return AAX_SUCCESS;
}

AAX_Result Controller::GetInputStemFormat (AAX_EStemFormat* outStemFormat) const
{
    if (outStemFormat == nullptr)
        return AAX_ERROR_NULL_ARGUMENT;
    *outStemFormat = setup.inputStemFormat;
    return AAX_SUCCESS;
}

AAX_Result Controller::GetOutputStemFormat (AAX_EStemFormat* outStemFormat) const
{
    if (outStemFormat == nullptr)
        return AAX_ERROR_NULL_ARGUMENT;
    *outStemFormat = setup.outputStemFormat;
    return AAX_SUCCESS;
}

AAX_Result Controller::GetSignalLatency (int32_t* outSamples) const
{
    // Reports the last value SetSignalLatency stored, or 0 before the first call.
    if (outSamples == nullptr)
        return AAX_ERROR_NULL_ARGUMENT;
    *outSamples = latency.load();
    return AAX_SUCCESS;
}

AAX_Result Controller::GetCycleCount (AAX_EProperty which, AAX_CPropertyValue*) const
{
    // The request is recorded and the output left untouched.
    note ("GetCycleCount " + std::to_string ((int) which));
    return AAX_ERROR_UNIMPLEMENTED;
}

AAX_Result Controller::GetTODLocation (AAX_CTimeOfDay* outTODLocation) const
{
    if (outTODLocation == nullptr)
        return AAX_ERROR_NULL_ARGUMENT;
    *outTODLocation = position.load();
    return AAX_SUCCESS;
}

AAX_Result Controller::SetSignalLatency (int32_t numSamples)
{
    latency.store (numSamples);
    return AAX_SUCCESS;
}

AAX_Result Controller::SetCycleCount (AAX_EProperty*, AAX_CPropertyValue*, int32_t numValues)
{
    // Cycle counts budget DSP chips; a native host has nothing to do with them.
    note ("SetCycleCount (" + std::to_string (numValues) + " values)");
    return AAX_SUCCESS;
}

// An unknown field, a null payload and a wrong size all end in the same error and the same note.
// The counter rises for each accepted packet, even one that a later post replaces before the audio
// thread sees it.
AAX_Result Controller::PostPacket (AAX_CFieldIndex field, const void* payload, uint32_t payloadSize)
{
    auto* port = mailboxFor ((std::uint32_t) field);
    if (port == nullptr || ! port->post (payload, payloadSize))
    {
        note ("PostPacket to field " + std::to_string (field) + " of " + std::to_string (payloadSize) + " bytes, no such port");
        return AAX_ERROR_INVALID_FIELD_INDEX;
    }
    ++posted;
    return AAX_SUCCESS;
}

// The id is ignored: whether the call succeeds depends only on the instance having meters at all,
// and the level is 0 either way.
AAX_Result Controller::GetCurrentMeterValue (AAX_CTypeID, float* outValue) const
{
    if (outValue == nullptr)
        return AAX_ERROR_NULL_ARGUMENT;
    *outValue = 0;
    return setup.meterCount > 0 ? AAX_SUCCESS : AAX_ERROR_INVALID_METER_INDEX;
}

AAX_Result Controller::GetMeterPeakValue (AAX_CTypeID id, float* outValue) const { return GetCurrentMeterValue (id, outValue); }
AAX_Result Controller::ClearMeterPeakValue (AAX_CTypeID) const { return setup.meterCount > 0 ? AAX_SUCCESS : AAX_ERROR_INVALID_METER_INDEX; }

AAX_Result Controller::GetMeterClipped (AAX_CTypeID, AAX_CBoolean* outClipped) const
{
    if (outClipped == nullptr)
        return AAX_ERROR_NULL_ARGUMENT;
    *outClipped = false;
    return setup.meterCount > 0 ? AAX_SUCCESS : AAX_ERROR_INVALID_METER_INDEX;
}

AAX_Result Controller::ClearMeterClipped (AAX_CTypeID id) const { return ClearMeterPeakValue (id); }

AAX_Result Controller::GetMeterCount (uint32_t* outMeterCount) const
{
    if (outMeterCount == nullptr)
        return AAX_ERROR_NULL_ARGUMENT;
    *outMeterCount = setup.meterCount;
    return AAX_SUCCESS;
}

AAX_Result Controller::GetNextMIDIPacket (AAX_CFieldIndex*, AAX_CMidiPacket*)
{
    // No MIDI travels here: the component has no MIDI nodes.
    return AAX_ERROR_NO_COMPONENTS;
}

AAX_Result Controller::SendNotification (AAX_CTypeID type, const void*, uint32_t size)
{
    // Only the type and size are kept; the data itself is not read.
    note ("SendNotification " + std::to_string (type) + " (" + std::to_string (size) + " bytes)");
    return AAX_SUCCESS;
}

AAX_Result Controller::GetHybridSignalLatency (int32_t* outSamples) const
{
    if (outSamples == nullptr)
        return AAX_ERROR_NULL_ARGUMENT;
    *outSamples = 0;
    return AAX_SUCCESS;
}

// Gives the same sample counter as GetTODLocation.
AAX_Result Controller::GetCurrentAutomationTimestamp (AAX_CTransportCounter* outTimestamp) const
{
    if (outTimestamp == nullptr)
        return AAX_ERROR_NULL_ARGUMENT;
    *outTimestamp = position.load();
    return AAX_SUCCESS;
}

AAX_Result Controller::GetHostName (AAX_IString* outHostName) const
{
    if (outHostName == nullptr)
        return AAX_ERROR_NULL_ARGUMENT;
    outHostName->Set ("kestrune-host");
    return AAX_SUCCESS;
}

AAX_Result Controller::GetPlugInTargetPlatform (AAX_CTargetPlatform* outTargetPlatform) const
{
    if (outTargetPlatform == nullptr)
        return AAX_ERROR_NULL_ARGUMENT;
    *outTargetPlatform = kAAX_eTargetPlatform_Native;
    return AAX_SUCCESS;
}

AAX_Result Controller::GetIsAudioSuite (AAX_CBoolean* outIsAudioSuite) const
{
    if (outIsAudioSuite == nullptr)
        return AAX_ERROR_NULL_ARGUMENT;
    *outIsAudioSuite = false;
    return AAX_SUCCESS;
}

ACFRESULT HostTransport::QueryInterface (const acfIID& iid, void** interfaceOut)
{
    if (interfaceOut == nullptr)
        return ACF_E_INVALIDARG;
    if (isTransportInterface (iid))
    {
        *interfaceOut = static_cast<AAX_IACFTransport_V5*> (this);
        AddRef();
        return ACF_OK;
    }
    // Everything but transport ids goes to the controller, so its interfaces can be reached from
    // the transport as well.
    return owner.QueryInterface (iid, interfaceOut);
}

// Samples to seconds, to quarters, to ticks, cut towards zero at the end. At 48000 Hz, sample
// 48000 is 1 second, which at 120 BPM is 2 quarters or 1920000 ticks.
std::int64_t HostTransport::ticksAt (std::int64_t sampleLocation) const
{
    return (std::int64_t) ((double) sampleLocation / rate * tempo / 60.0 * (double) ticksPerQuarter);
}

// Leaves the calling method at once. Methods with several outputs check them all before writing,
// so a failed call changes none of them.
#define KESTRUNE_NEEDS(p) if ((p) == nullptr) return AAX_ERROR_NULL_ARGUMENT

AAX_Result HostTransport::GetCurrentTempo (double* bpm) const { KESTRUNE_NEEDS (bpm); *bpm = tempo; return AAX_SUCCESS; }

AAX_Result HostTransport::GetCurrentMeter (int32_t* numerator, int32_t* denominator) const
{
    KESTRUNE_NEEDS (numerator);
    KESTRUNE_NEEDS (denominator);
    *numerator = 4;
    *denominator = 4;
    return AAX_SUCCESS;
}

AAX_Result HostTransport::IsTransportPlaying (bool* isPlaying) const { KESTRUNE_NEEDS (isPlaying); *isPlaying = false; return AAX_SUCCESS; }

AAX_Result HostTransport::GetCurrentTickPosition (int64_t* ticks) const
{
    KESTRUNE_NEEDS (ticks);
    *ticks = ticksAt (position.load());
    return AAX_SUCCESS;
}

AAX_Result HostTransport::GetCurrentLoopPosition (bool* looping, int64_t* startTick, int64_t* endTick) const
{
    KESTRUNE_NEEDS (looping);
    KESTRUNE_NEEDS (startTick);
    KESTRUNE_NEEDS (endTick);
    *looping = false;
    *startTick = *endTick = 0;
    return AAX_SUCCESS;
}

AAX_Result HostTransport::GetCurrentNativeSampleLocation (int64_t* sampleLocation) const
{
    KESTRUNE_NEEDS (sampleLocation);
    *sampleLocation = position.load();
    return AAX_SUCCESS;
}

AAX_Result HostTransport::GetCustomTickPosition (int64_t* ticks, int64_t sampleLocation) const
{
    KESTRUNE_NEEDS (ticks);
    *ticks = ticksAt (sampleLocation);
    return AAX_SUCCESS;
}

AAX_Result HostTransport::GetBarBeatPosition (int32_t* bars, int32_t* beats, int64_t* displayTicks, int64_t sampleLocation) const
{
    KESTRUNE_NEEDS (bars);
    KESTRUNE_NEEDS (beats);
    KESTRUNE_NEEDS (displayTicks);
    // At 48000 Hz, sample 126000 is 2.625 seconds, or 5.25 quarters and 5040000 ticks. That makes
    // 5 whole quarters: bar 5 / 4 + 1 = 2, beat 5 % 4 + 1 = 2, with 240000 ticks left over. The
    // fours must agree with the meter GetCurrentMeter reports.
    const auto ticks = ticksAt (sampleLocation);
    const auto quarters = ticks / ticksPerQuarter;
    *bars = (int32_t) (quarters / 4) + 1; // bars and beats count from 1
    *beats = (int32_t) (quarters % 4) + 1;
    *displayTicks = ticks % ticksPerQuarter;
    return AAX_SUCCESS;
}

AAX_Result HostTransport::GetTicksPerQuarter (uint32_t* ticks) const { KESTRUNE_NEEDS (ticks); *ticks = (uint32_t) ticksPerQuarter; return AAX_SUCCESS; }
// A beat is a quarter here because the meter is 4/4.
AAX_Result HostTransport::GetCurrentTicksPerBeat (uint32_t* ticks) const { return GetTicksPerQuarter (ticks); }

AAX_Result HostTransport::GetTimelineSelectionStartPosition (int64_t* sampleLocation) const
{
    KESTRUNE_NEEDS (sampleLocation);
    *sampleLocation = 0;
    return AAX_SUCCESS;
}

// End equal to start is how an empty selection is reported.
AAX_Result HostTransport::GetTimelineSelectionEndPosition (int64_t* sampleLocation) const { return GetTimelineSelectionStartPosition (sampleLocation); }

AAX_Result HostTransport::GetTimeCodeInfo (AAX_EFrameRate* frameRate, int32_t* offset) const
{
    KESTRUNE_NEEDS (frameRate);
    KESTRUNE_NEEDS (offset);
    *frameRate = AAX_eFrameRate_Undeclared;
    *offset = 0;
    return AAX_SUCCESS;
}

AAX_Result HostTransport::GetHDTimeCodeInfo (AAX_EFrameRate* frameRate, int64_t* offset) const
{
    KESTRUNE_NEEDS (frameRate);
    KESTRUNE_NEEDS (offset);
    *frameRate = AAX_eFrameRate_Undeclared;
    *offset = 0;
    return AAX_SUCCESS;
}

AAX_Result HostTransport::GetFeetFramesInfo (AAX_EFeetFramesRate* rateOut, int64_t* offset) const
{
    KESTRUNE_NEEDS (rateOut);
    KESTRUNE_NEEDS (offset);
    *rateOut = AAX_eFeetFramesRate_24;
    *offset = 0;
    return AAX_SUCCESS;
}

AAX_Result HostTransport::IsMetronomeEnabled (int32_t* isEnabled) const { KESTRUNE_NEEDS (isEnabled); *isEnabled = 0; return AAX_SUCCESS; }

// A session without a key signature: a host has none to report.
AAX_Result HostTransport::GetKeySignature (int64_t, uint32_t*) const { return AAX_ERROR_UNIMPLEMENTED; }

#undef KESTRUNE_NEEDS

std::string interfaceName (const acfIID& iid)
{
    struct Known { const acfIID* id; const char* name; };
// Pairs an id's address with its own spelling, so the text cannot drift from the constant.
#define KESTRUNE_IID(name) Known { &name, #name }
    static const Known known[] = {
        KESTRUNE_IID (IID_IAAXTransportV1), KESTRUNE_IID (IID_IAAXTransportV2), KESTRUNE_IID (IID_IAAXTransportV3),
        KESTRUNE_IID (IID_IAAXTransportV4), KESTRUNE_IID (IID_IAAXTransportV5), KESTRUNE_IID (IID_IAAXTransportControlV1),
        KESTRUNE_IID (IID_IAAXAutomationDelegateV1), KESTRUNE_IID (IID_IAAXPageTableController),
        KESTRUNE_IID (IID_IAAXPageTableControllerV2), KESTRUNE_IID (IID_IAAXPrivateDataAccessV1),
        KESTRUNE_IID (IID_IAAXViewContainerV1), KESTRUNE_IID (IID_IAAXViewContainerV2), KESTRUNE_IID (IID_IAAXViewContainerV3),
        KESTRUNE_IID (IID_IAAXEffectParametersV1), KESTRUNE_IID (IID_IAAXHostServicesV1), KESTRUNE_IID (IID_IACFComponentFactory),
        KESTRUNE_IID (IID_IAAXSessionDocumentV1), KESTRUNE_IID (IID_IAAXTaskAgentV1),
    };
#undef KESTRUNE_IID
    for (const auto& k : known)
        if (*k.id == iid)
            return k.name;
    // An id outside the table is written in the usual GUID form, 38 characters and a terminator,
    // which fits the buffer.
    char text[64];
    std::snprintf (text, sizeof text, "{%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}", (unsigned) iid.Data1,
                   (unsigned) iid.Data2, (unsigned) iid.Data3, iid.Data4[0], iid.Data4[1], iid.Data4[2], iid.Data4[3],
                   iid.Data4[4], iid.Data4[5], iid.Data4[6], iid.Data4[7]);
    return text;
}

} // namespace kestrune::aax
