/*
 * Wraps offline processing in matching notifications: the constructor announces the pass and the
 * destructor closes it in reverse order, with each answer kept in results. Between the two,
 * process runs the shared runCycle on this one instance.
 */
#include "OfflinePass.h"
#include "Playback.h"

namespace kestrune::aax
{

OfflinePass::OfflinePass (Instance& i) : instance (i)
{
    // Room for the single context, so runCycle does not grow the vector during a pass.
    contexts.reserve (1);
    send (AAX_eNotificationEvent_EnteringOfflineMode, nullptr, 0);
    sendState (AAX_eProcessingState_BeginPassGroup);
    sendState (AAX_eProcessingState_StartPass);
    instance.resetPrivateData();
}

OfflinePass::~OfflinePass()
{
    sendState (AAX_eProcessingState_StopPass);
    sendState (AAX_eProcessingState_EndPassGroup);
    send (AAX_eNotificationEvent_ExitingOfflineMode, nullptr, 0);
}

void OfflinePass::send (AAX_CTypeID type, const void* data, std::uint32_t size)
{
    results.push_back (instance.notify (type, data, size));
}

void OfflinePass::sendState (AAX_EProcessingState state)
{
    send (AAX_eNotificationEvent_ASProcessingState, &state, (std::uint32_t) sizeof state);
}

void OfflinePass::process (int frames, std::vector<std::vector<float>>* track)
{
    runCycle ({ &instance }, frames, contexts);
    if (track == nullptr)
        return;
    // Earlier samples stay when the channel count is unchanged: two calls of 512 frames leave 1024
    // per channel.
    track->resize ((std::size_t) instance.numOutputs());
    for (std::size_t ch = 0; ch < track->size(); ++ch)
        (*track)[ch].insert ((*track)[ch].end(), instance.output ((int) ch), instance.output ((int) ch) + frames);
}

} // namespace kestrune::aax
