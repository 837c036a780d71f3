/*
 * Tells a plug-in where a stopped session stands. Most answers are constants; the position comes
 * from the sample count that the host advances elsewhere, and ticksAt turns it into musical time.
 * Tick and bar answers share that one conversion, so they agree for the same sample.
 */
#include "HostTransport.h"

#include "Answer.h"

namespace kestrune::aax
{

// The transport versions are answered here and all other ids go to the owner, so a query for
// IID_IACFUnknown yields the owner's identity and not a second one.
ACFRESULT HostTransport::QueryInterface (const acfIID& iid, void** interfaceOut)
{
    if (interfaceOut == nullptr)
        return ACF_E_POINTER;
    if (answers (iid))
    {
        *interfaceOut = static_cast<AAX_IACFTransport_V5*> (this);
        // This counts on the owner, because the transport keeps no count of its own; the matching
        // Release goes there too.
        AddRef();
        return ACF_OK;
    }
    return owner.QueryInterface (iid, interfaceOut);
}

// Samples become seconds, then quarters, then ticks. At 48000 Hz, sample 24000 is 0.5 s, which at
// 120 BPM is one quarter or 960000 ticks. The cast drops a fraction of a tick.
std::int64_t HostTransport::ticksAt (std::int64_t sampleLocation) const
{
    return (std::int64_t) ((double) sampleLocation / rate * tempo / 60.0 * (double) ticksPerQuarter);
}

AAX_Result HostTransport::GetCurrentTempo (double* bpm) const { return answer (bpm, tempo); }

AAX_Result HostTransport::GetCurrentMeter (int32_t* numerator, int32_t* denominator) const
{
    // GetBarBeatPosition divides by four quarters to a bar, so a change of meter here has to be
    // made there too.
    return answer (numerator, 4, denominator, 4);
}

AAX_Result HostTransport::IsTransportPlaying (bool* isPlaying) const { return answer (isPlaying, false); }

AAX_Result HostTransport::GetCurrentTickPosition (int64_t* ticks) const
{
    return answer (ticks, ticksAt (position.load()));
}

AAX_Result HostTransport::GetCurrentLoopPosition (bool* looping, int64_t* startTick, int64_t* endTick) const
{
    return answer (looping, false, startTick, 0, endTick, 0);
}

AAX_Result HostTransport::GetCurrentNativeSampleLocation (int64_t* sampleLocation) const
{
    return answer (sampleLocation, position.load());
}

AAX_Result HostTransport::GetCustomTickPosition (int64_t* ticks, int64_t sampleLocation) const
{
    return answer (ticks, ticksAt (sampleLocation));
}

AAX_Result HostTransport::GetBarBeatPosition (int32_t* bars, int32_t* beats, int64_t* displayTicks,
                                              int64_t sampleLocation) const
{
    // At 48000 Hz, sample 108000 gives 4320000 ticks, or 4 whole quarters: bar 2, beat 1, with
    // 480000 ticks left over.
    const auto ticks = ticksAt (sampleLocation);
    const auto quarters = ticks / ticksPerQuarter;
    // Bars and beats count from 1.
    return answer (bars, quarters / 4 + 1, beats, quarters % 4 + 1, displayTicks, ticks % ticksPerQuarter);
}

AAX_Result HostTransport::GetTicksPerQuarter (uint32_t* ticks) const
{
    return answer (ticks, (uint32_t) ticksPerQuarter);
}
// In 4/4 a beat is a quarter, so both questions have the same answer.
AAX_Result HostTransport::GetCurrentTicksPerBeat (uint32_t* ticks) const { return GetTicksPerQuarter (ticks); }

AAX_Result HostTransport::GetTimelineSelectionStartPosition (int64_t* sampleLocation) const
{
    return answer (sampleLocation, 0);
}

AAX_Result HostTransport::GetTimelineSelectionEndPosition (int64_t* sampleLocation) const
{
    // The end equals the start, which makes the selection empty.
    return GetTimelineSelectionStartPosition (sampleLocation);
}

AAX_Result HostTransport::GetTimeCodeInfo (AAX_EFrameRate* frameRate, int32_t* offset) const
{
    return answer (frameRate, AAX_eFrameRate_Undeclared, offset, 0);
}

AAX_Result HostTransport::GetHDTimeCodeInfo (AAX_EFrameRate* frameRate, int64_t* offset) const
{
    return answer (frameRate, AAX_eFrameRate_Undeclared, offset, 0);
}

AAX_Result HostTransport::GetFeetFramesInfo (AAX_EFeetFramesRate* rateOut, int64_t* offset) const
{
    return answer (rateOut, AAX_eFeetFramesRate_24, offset, 0);
}

AAX_Result HostTransport::IsMetronomeEnabled (int32_t* isEnabled) const { return answer (isEnabled, 0); }

// A session without a key signature: a host has none to report.
AAX_Result HostTransport::GetKeySignature (int64_t, uint32_t*) const { return AAX_ERROR_UNIMPLEMENTED; }

} // namespace kestrune::aax
