/*
 * Works out block lengths from the index alone, so a run's lengths repeat exactly, and polls a
 * condition against a steady-clock deadline.
 */
#include "BlockLoop.h"

namespace kestrune::host
{

int blockLength (const BlockOptions& options, std::int64_t index)
{
    if (! options.varyBlocks)
        return options.maxBlock;
    if (index % 97 == 50)
        return options.beyondMaximum ? options.maxBlock * 2 : options.maxBlock;
    if (options.beyondMaximum && index % 89 == 13)
        return 0;
    // With a maximum of 512, index 4 gives 524 mod 512 = 12, so 13 frames; the added 1 keeps this
    // branch from returning 0.
    return 1 + (int) ((index * 131) % options.maxBlock);
}

int longestBlock (const BlockOptions& options)
{
    return options.varyBlocks && options.beyondMaximum ? options.maxBlock * 2 : options.maxBlock;
}

bool waitUntil (const std::function<bool()>& condition, int timeoutMs, const std::function<void()>& betweenPolls)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds (timeoutMs);
    // Tested before the deadline, so even a timeout of 0 gets one look.
    while (! condition())
    {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        if (betweenPolls)
            betweenPolls();
        else
            std::this_thread::sleep_for (std::chrono::milliseconds (2));
    }
    return true;
}

} // namespace kestrune::host
