#pragma once
// The host side of the SDK's controller interface, one per instance: what an
// instance's effect parameters (and its GUI) ask of the host while they live.
// It answers as a host does: the sample rate, the stem formats and effect
// identifier of the instance, the latency it was told, and it takes the
// packets the effect parameters post for the audio thread; it hands out the
// host's transport. Every query it has no answer for, interface or call, is
// kept so a test or a person can see it.

#include "Sdk.h"

#include <AAX_IACFController.h>
#include <AAX_IACFTransport.h>
#include <AAX_IString.h>

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace kestrune::aax
{

// The latest packet posted for one data-in port, handed from the thread that
// posts (the host's main thread) to the audio thread without a lock: three
// buffers, the writer fills one and publishes it, the reader takes the newest.
class PacketMailbox
{
public:
    PacketMailbox (std::uint32_t fieldIndex, std::uint32_t packetSize);

    std::uint32_t field() const { return index; }
    std::uint32_t size() const { return bytes; }

    // Main thread. False when the payload does not have the port's size.
    bool post (const void* payload, std::uint32_t payloadSize);

    // Audio thread: takes a newer packet if there is one; the data the
    // context's slot points at until the next call.
    const void* latest();

private:
    static constexpr int fresh = 4;
    std::uint32_t index, bytes;
    std::vector<std::byte> storage; // three buffers of `bytes`
    std::atomic<int> middle { 1 };
    int back = 2, front = 0;        // owned by the writer and the reader
    std::byte* buffer (int which) { return storage.data() + (std::size_t) (which & 3) * bytes; }
};

// The transport a host reports while it plays a track from its start with
// the transport stopped: 120 BPM in 4/4, no loop, no selection, no time
// code, the position the host's sample clock has reached. Read from any
// thread (JUCE's play head asks from the audio callback): it locks nothing.
class HostTransport final : public AAX_IACFTransport_V5
{
public:
    HostTransport (IACFUnknown& ownerToUse, double sampleRate, const std::atomic<std::int64_t>& samplePosition)
        : owner (ownerToUse), rate (sampleRate), position (samplePosition) {}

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
    AAX_Result GetBarBeatPosition (int32_t* bars, int32_t* beats, int64_t* displayTicks, int64_t sampleLocation) const override;
    AAX_Result GetTicksPerQuarter (uint32_t* ticks) const override;
    AAX_Result GetCurrentTicksPerBeat (uint32_t* ticks) const override;
    AAX_Result GetTimelineSelectionStartPosition (int64_t* sampleLocation) const override;
    AAX_Result GetTimeCodeInfo (AAX_EFrameRate* frameRate, int32_t* offset) const override;
    AAX_Result GetFeetFramesInfo (AAX_EFeetFramesRate* rateOut, int64_t* offset) const override;
    AAX_Result IsMetronomeEnabled (int32_t* isEnabled) const override;
    AAX_Result GetHDTimeCodeInfo (AAX_EFrameRate* frameRate, int64_t* offset) const override;
    AAX_Result GetTimelineSelectionEndPosition (int64_t* sampleLocation) const override;
    AAX_Result GetKeySignature (int64_t sampleLocation, uint32_t* keySignature) const override;

    static constexpr double tempo = 120.0;
    static constexpr std::int64_t ticksPerQuarter = 960000; // the AAX tick

private:
    std::int64_t ticksAt (std::int64_t sampleLocation) const;

    IACFUnknown& owner;
    double rate;
    const std::atomic<std::int64_t>& position;
};

struct ControllerSetup
{
    std::string effectId;
    double sampleRate = 48000;
    AAX_EStemFormat inputStemFormat = AAX_eStemFormat_None;
    AAX_EStemFormat outputStemFormat = AAX_eStemFormat_None;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> dataInPorts; // field index, packet size
    std::uint32_t meterCount = 0;
    IACFUnknown* hostUnknown = nullptr; // the module's host: asked for what is host-wide (the component factory)
};

class Controller final : public AAX_IACFController_V3
{
public:
    explicit Controller (ControllerSetup setup);
    ~Controller();

    Controller (const Controller&) = delete;
    Controller& operator= (const Controller&) = delete;

    // The instance's effect parameters, handed to a GUI that asks for
    // IID_IAAXEffectParametersV1. Not owned; null to stop handing it out.
    void setEffectParameters (IACFUnknown* effect) { effectParameters = effect; }

    PacketMailbox* mailboxFor (std::uint32_t fieldIndex);

    std::int32_t latencyTold() const { return latency.load(); }
    std::uint32_t references() const { return count.load(); }
    std::uint64_t packetsPosted() const { return posted.load(); }
    void setSamplePosition (std::int64_t frames) { position.store (frames); }

    // Interfaces and calls nobody answered, in the order they were asked.
    std::vector<std::string> unanswered() const;

    // IACFUnknown
    ACFMETHOD (QueryInterface) (const acfIID& iid, void** interfaceOut) override;
    ACFMETHOD_ (acfUInt32, AddRef)() override;
    ACFMETHOD_ (acfUInt32, Release)() override;

    // AAX_IACFController
    AAX_Result GetEffectID (AAX_IString* outEffectID) const override;
    AAX_Result GetSampleRate (AAX_CSampleRate* outSampleRate) const override;
    AAX_Result GetInputStemFormat (AAX_EStemFormat* outStemFormat) const override;
    AAX_Result GetOutputStemFormat (AAX_EStemFormat* outStemFormat) const override;
    AAX_Result GetSignalLatency (int32_t* outSamples) const override;
    AAX_Result GetCycleCount (AAX_EProperty which, AAX_CPropertyValue* outNumCycles) const override;
    AAX_Result GetTODLocation (AAX_CTimeOfDay* outTODLocation) const override;
    AAX_Result SetSignalLatency (int32_t numSamples) override;
    AAX_Result SetCycleCount (AAX_EProperty* which, AAX_CPropertyValue* values, int32_t numValues) override;
    AAX_Result PostPacket (AAX_CFieldIndex field, const void* payload, uint32_t payloadSize) override;
    AAX_Result GetCurrentMeterValue (AAX_CTypeID meterId, float* outValue) const override;
    AAX_Result GetMeterPeakValue (AAX_CTypeID meterId, float* outValue) const override;
    AAX_Result ClearMeterPeakValue (AAX_CTypeID meterId) const override;
    AAX_Result GetMeterClipped (AAX_CTypeID meterId, AAX_CBoolean* outClipped) const override;
    AAX_Result ClearMeterClipped (AAX_CTypeID meterId) const override;
    AAX_Result GetMeterCount (uint32_t* outMeterCount) const override;
    AAX_Result GetNextMIDIPacket (AAX_CFieldIndex* outPort, AAX_CMidiPacket* outPacket) override;
    // V2
    AAX_Result SendNotification (AAX_CTypeID type, const void* data, uint32_t size) override;
    AAX_Result GetHybridSignalLatency (int32_t* outSamples) const override;
    AAX_Result GetCurrentAutomationTimestamp (AAX_CTransportCounter* outTimestamp) const override;
    AAX_Result GetHostName (AAX_IString* outHostName) const override;
    // V3
    AAX_Result GetPlugInTargetPlatform (AAX_CTargetPlatform* outTargetPlatform) const override;
    AAX_Result GetIsAudioSuite (AAX_CBoolean* outIsAudioSuite) const override;

private:
    void note (std::string what) const;

    ControllerSetup setup;
    std::vector<std::unique_ptr<PacketMailbox>> ports;
    IACFUnknown* effectParameters = nullptr;
    std::atomic<std::uint32_t> count { 0 };
    std::atomic<std::int32_t> latency { 0 };
    std::atomic<std::uint64_t> posted { 0 };
    std::atomic<std::int64_t> position { 0 };
    HostTransport transport;
    mutable std::mutex notesLock;
    mutable std::vector<std::string> notes;
};

// The SDK's name for an interface id ("IID_IAAXTransportV1"), or its bytes.
std::string interfaceName (const acfIID& iid);

} // namespace kestrune::aax
