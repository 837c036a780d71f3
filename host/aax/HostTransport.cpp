/*
 * Answers a plug-in's transport queries from a steady timeline: one tempo, 4/4 meter, stopped, no
 * loop and an empty selection at sample 0. Positions start as sample counts, either the shared
 * position or one the caller passes, and ticksAt turns them into the ticks from which bars and
 * beats are cut. The getters check their output pointers before writing, so a call refused with
 * AAX_ERROR_NULL_ARGUMENT leaves the other outputs untouched. Interface ids the transport does not
 * answer itself go on to its owner.
 */
#include "HostTransport.h"

namespace kestrune::aax
{

ACFRESULT HostTransport::QueryInterface (const acfIID& iid, void** interfaceOut)
{
    if (interfaceOut == nullptr)
        return ACF_E_POINTER;
    if (answers (iid))
    {
        *interfaceOut = static_cast<AAX_IACFTransport_V5*> (this);
        // The caller receives a counted reference and must release it, as COM rules require.
        AddRef();
        return ACF_OK;
    }
    // The owner's result is returned unchanged, so the pointer handed back may belong to the owner
    // rather than to this object.
    return owner.QueryInterface (iid, interfaceOut);
}

// Samples over rate give seconds, times tempo / 60 gives quarters, then ticks. At rate 48000 and
// tempo 120, sample 24000 is 0.5 s, or one quarter, giving ticksPerQuarter. The cast drops any
// fraction of a tick.
std::int64_t HostTransport::ticksAt (std::int64_t sampleLocation) const
{
    return (std::int64_t) ((double) sampleLocation / rate * tempo / 60.0 * (double) ticksPerQuarter);
}

AAX_Result HostTransport::GetCurrentTempo (double* bpm) const
{
    if (bpm == nullptr)
        return AAX_ERROR_NULL_ARGUMENT;
    *bpm = tempo;
    return AAX_SUCCESS;
}

// The fixed 4/4 must agree with the divisions by 4 in GetBarBeatPosition and with
// GetCurrentTicksPerBeat, which takes a beat to be a quarter.
AAX_Result HostTransport::GetCurrentMeter (int32_t* numerator, int32_t* denominator) const
{
    if (numerator == nullptr || denominator == nullptr)
        return AAX_ERROR_NULL_ARGUMENT;
    *numerator = 4;
    *denominator = 4;
    return AAX_SUCCESS;
}

AAX_Result HostTransport::IsTransportPlaying (bool* isPlaying) const
{
    if (isPlaying == nullptr)
        return AAX_ERROR_NULL_ARGUMENT;
    *isPlaying = false;
    return AAX_SUCCESS;
}

AAX_Result HostTransport::GetCurrentTickPosition (int64_t* ticks) const
{
    if (ticks == nullptr)
        return AAX_ERROR_NULL_ARGUMENT;
    *ticks = ticksAt (position.load());
    return AAX_SUCCESS;
}

AAX_Result HostTransport::GetCurrentLoopPosition (bool* looping, int64_t* startTick, int64_t* endTick) const
{
    if (looping == nullptr || startTick == nullptr || endTick == nullptr)
        return AAX_ERROR_NULL_ARGUMENT;
    *looping = false;
    *startTick = *endTick = 0;
    return AAX_SUCCESS;
}

AAX_Result HostTransport::GetCurrentNativeSampleLocation (int64_t* sampleLocation) const
{
    if (sampleLocation == nullptr)
        return AAX_ERROR_NULL_ARGUMENT;
    *sampleLocation = position.load();
    return AAX_SUCCESS;
}

AAX_Result HostTransport::GetCustomTickPosition (int64_t* ticks, int64_t sampleLocation) const
{
    if (ticks == nullptr)
        return AAX_ERROR_NULL_ARGUMENT;
    *ticks = ticksAt (sampleLocation);
    return AAX_SUCCESS;
}

AAX_Result HostTransport::GetBarBeatPosition (int32_t* bars, int32_t* beats, int64_t* displayTicks, int64_t sampleLocation) const
{
    if (bars == nullptr || beats == nullptr || displayTicks == nullptr)
        return AAX_ERROR_NULL_ARGUMENT;
    const auto ticks = ticksAt (sampleLocation);
    // Whole quarters elapsed. With 5 of them, 5 / 4 + 1 gives bar 2 and 5 % 4 + 1 gives beat 2;
    // the ticks left over within the quarter become displayTicks, which counts from 0.
    const auto quarters = ticks / ticksPerQuarter;
    *bars = (int32_t) (quarters / 4) + 1; // bars and beats count from 1
    *beats = (int32_t) (quarters % 4) + 1;
    *displayTicks = ticks % ticksPerQuarter;
    return AAX_SUCCESS;
}

AAX_Result HostTransport::GetTicksPerQuarter (uint32_t* ticks) const
{
    if (ticks == nullptr)
        return AAX_ERROR_NULL_ARGUMENT;
    *ticks = (uint32_t) ticksPerQuarter;
    return AAX_SUCCESS;
}
AAX_Result HostTransport::GetCurrentTicksPerBeat (uint32_t* ticks) const { return GetTicksPerQuarter (ticks); }

AAX_Result HostTransport::GetTimelineSelectionStartPosition (int64_t* sampleLocation) const
{
    if (sampleLocation == nullptr)
        return AAX_ERROR_NULL_ARGUMENT;
    *sampleLocation = 0;
    return AAX_SUCCESS;
}

// Start and end are the same sample, so the selection has no length.
AAX_Result HostTransport::GetTimelineSelectionEndPosition (int64_t* sampleLocation) const { return GetTimelineSelectionStartPosition (sampleLocation); }

// Succeeds with an undeclared frame rate, so callers must check the rate as well as the result.
AAX_Result HostTransport::GetTimeCodeInfo (AAX_EFrameRate* frameRate, int32_t* offset) const
{
    if (frameRate == nullptr || offset == nullptr)
        return AAX_ERROR_NULL_ARGUMENT;
    *frameRate = AAX_eFrameRate_Undeclared;
    *offset = 0;
    return AAX_SUCCESS;
}

AAX_Result HostTransport::GetHDTimeCodeInfo (AAX_EFrameRate* frameRate, int64_t* offset) const
{
    if (frameRate == nullptr || offset == nullptr)
        return AAX_ERROR_NULL_ARGUMENT;
    *frameRate = AAX_eFrameRate_Undeclared;
    *offset = 0;
    return AAX_SUCCESS;
}

AAX_Result HostTransport::GetFeetFramesInfo (AAX_EFeetFramesRate* rateOut, int64_t* offset) const
{
    if (rateOut == nullptr || offset == nullptr)
        return AAX_ERROR_NULL_ARGUMENT;
    *rateOut = AAX_eFeetFramesRate_24;
    *offset = 0;
    return AAX_SUCCESS;
}

AAX_Result HostTransport::IsMetronomeEnabled (int32_t* isEnabled) const
{
    if (isEnabled == nullptr)
        return AAX_ERROR_NULL_ARGUMENT;
    *isEnabled = 0;
    return AAX_SUCCESS;
}

// A session without a key signature: a host has none to report.
AAX_Result HostTransport::GetKeySignature (int64_t, uint32_t*) const { return AAX_ERROR_UNIMPLEMENTED; }

} // namespace kestrune::aax
