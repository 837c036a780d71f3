#pragma once
/* What C makes of the example writer's own declaration of the region (its
 * header words, the ring, the flag bits) and its pattern, for the test that
 * holds them against RegionFormat.h and TestPattern.h. */
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C"
{
#endif

enum
{
    exampleHeaderWords = 12
};

struct ExampleLayout
{
    size_t headerSize, regionSize, ringOffset;
    size_t offsets[exampleHeaderWords]; /* magic to appHeartbeatNs, in the header's order */
    size_t widths[exampleHeaderWords];
    size_t reservedOffset;
    unsigned ringFrames, maxChannels, hostLive, appLive;
};

struct ExampleLayout exampleLayout (void);
float examplePatternSample (uint64_t position, uint32_t channel);

#ifdef __cplusplus
}
#endif
