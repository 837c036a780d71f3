#pragma once
// The host side of the SDK's controller interface, one per instance: what an
// instance's effect parameters (and its GUI) ask of the host while they live.
// It answers as a host does: the sample rate, the stem formats and effect
// identifier of the instance, the latency it was told, and it takes the
// packets the effect parameters post for the audio thread; it hands out the
// host's transport. Every query it has no answer for, interface or call, is
// kept so a test or a person can see it.

#include "Sdk.h"

#include "HostTransport.h"
#include "PacketMailbox.h"

#include <AAX_IACFController.h>
#include <AAX_IString.h>

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace kestrune::aax
{

struct HostControllerSetup
{
    std::string effectId;
    double sampleRate = 48000;
    AAX_EStemFormat inputStemFormat = AAX_eStemFormat_None;
    AAX_EStemFormat outputStemFormat = AAX_eStemFormat_None;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> dataInPorts; // field index, packet size
    std::uint32_t meterCount = 0;
    IACFUnknown* hostUnknown = nullptr; // the module's host: asked for what is host-wide (the component factory)
    bool audioSuite = false; // an offline (AudioSuite) instance: GetIsAudioSuite answers true
};

class HostController final : public AAX_IACFController_V3
{
public:
    explicit HostController (HostControllerSetup setup);
    ~HostController();

    HostController (const HostController&) = delete;
    HostController& operator= (const HostController&) = delete;

    // The instance's effect parameters, handed to a GUI that asks for
    // IID_IAAXEffectParametersV1. Not owned; null to stop handing it out.
    void setEffectParameters (IACFUnknown* effect) { effectParameters = effect; }

    // The data-in port's mailbox, made with the controller; null for a field
    // that is no data-in port of the component.
    PacketMailbox* mailboxFor (std::uint32_t fieldIndex);

    // Either thread: the latency the effect parameters set, the references
    // held on this controller and the packets posted, so far.
    std::int32_t latencyTold() const { return latency.load(); }
    std::uint32_t references() const { return count.load(); }
    std::uint64_t packetsPosted() const { return posted.load(); }
    // Audio thread, after each cycle: the frames played, which the transport reports.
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

    HostControllerSetup setup;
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

} // namespace kestrune::aax
