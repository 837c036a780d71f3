#pragma once
// The host side of AAX_IACFTransport (V1 to V5).

#include "Sdk.h"

#include <AAX_IACFTransport.h>

#include <atomic>
#include <cstdint>

namespace kestrune::aax
{

// The transport a host reports while it plays a track from its start with
// the transport stopped: 120 BPM in 4/4, no loop, no selection, no time
// code, the position the host's sample clock has reached. Read from any
// thread (JUCE's play head asks from the audio callback): it locks nothing.
class HostTransport final : public AAX_IACFTransport_V5
{
public:
    HostTransport (IACFUnknown& ownerToUse, double sampleRate, const std::atomic<std::int64_t>& samplePosition)
        : owner (ownerToUse), rate (sampleRate), position (samplePosition)
    {
    }

    ACFMETHOD (QueryInterface) (const acfIID& iid, void** interfaceOut) override;
    ACFMETHOD_ (acfUInt32, AddRef)() override { return owner.AddRef(); }
    ACFMETHOD_ (acfUInt32, Release)() override { return owner.Release(); }

    AAX_Result GetCurrentTempo (double* bpm) const override;
    AAX_Result GetCurrentMeter (int32_t* numerator, int32_t* denominator) const override;
    AAX_Result IsTransportPlaying (bool* isPlaying) const override;
    AAX_Result GetCurrentTickPosition (int64_t* ticks) const override;
    AAX_Result GetCurrentLoopPosition (bool* looping, int64_t* startTick, int64_t* endTick) const override;
    AAX_Result GetCurrentNativeSampleLocation (int64_t* sampleLocation) const override;
    AAX_Result GetCustomTickPosition (int64_t* ticks, int64_t sampleLocation) const override;
    AAX_Result GetBarBeatPosition (int32_t* bars, int32_t* beats, int64_t* displayTicks,
                                   int64_t sampleLocation) const override;
    AAX_Result GetTicksPerQuarter (uint32_t* ticks) const override;
    AAX_Result GetCurrentTicksPerBeat (uint32_t* ticks) const override;
    AAX_Result GetTimelineSelectionStartPosition (int64_t* sampleLocation) const override;
    AAX_Result GetTimeCodeInfo (AAX_EFrameRate* frameRate, int32_t* offset) const override;
    AAX_Result GetFeetFramesInfo (AAX_EFeetFramesRate* rateOut, int64_t* offset) const override;
    AAX_Result IsMetronomeEnabled (int32_t* isEnabled) const override;
    AAX_Result GetHDTimeCodeInfo (AAX_EFrameRate* frameRate, int64_t* offset) const override;
    AAX_Result GetTimelineSelectionEndPosition (int64_t* sampleLocation) const override;
    AAX_Result GetKeySignature (int64_t sampleLocation, uint32_t* keySignature) const override;

    // Every version of the transport interface this object implements.
    static bool answers (const acfIID& iid)
    {
        return iid == IID_IAAXTransportV1 || iid == IID_IAAXTransportV2 || iid == IID_IAAXTransportV3
               || iid == IID_IAAXTransportV4 || iid == IID_IAAXTransportV5;
    }

    static constexpr double tempo = 120.0;
    static constexpr std::int64_t ticksPerQuarter = 960000; // the AAX tick

private:
    std::int64_t ticksAt (std::int64_t sampleLocation) const;

    IACFUnknown& owner;
    double rate;
    const std::atomic<std::int64_t>& position;
};

} // namespace kestrune::aax
