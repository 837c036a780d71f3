#pragma once
// The host's side of an offline (AudioSuite) pass over one instance made
// with InstanceSetup::audioSuite (its controller answers GetIsAudioSuite
// true). Made: the offline notifications a host sends before a pass
// (entering offline mode, then the AudioSuite processing states
// "begin pass group" and "start pass" with their AAX_EProcessingState
// payloads) and every private field reset again; `process` then runs one
// cycle unpaced, as fast as it returns; gone: "stop pass", "end pass group"
// and exiting offline mode. The thread that makes it runs the cycles, as a
// host's offline render thread does; no Playback runs the instance meanwhile.

#include "Instance.h"

#include <cstdint>
#include <vector>

namespace kestrune::aax
{

class OfflinePass
{
public:
    explicit OfflinePass (Instance& instance);
    ~OfflinePass();
    OfflinePass (const OfflinePass&) = delete;
    OfflinePass& operator= (const OfflinePass&) = delete;

    // One block of `frames`, its output appended to `track` (one vector per
    // output channel, AAX order) when given.
    void process (int frames, std::vector<std::vector<float>>* track = nullptr);

    // What NotificationReceived answered so far, in the order sent.
    const std::vector<AAX_Result>& answers() const { return results; }

private:
    void send (AAX_CTypeID type, const void* data, std::uint32_t size);
    void sendState (AAX_EProcessingState state);

    Instance& instance;
    std::vector<void*> contexts;
    std::vector<AAX_Result> results;
};

} // namespace kestrune::aax
