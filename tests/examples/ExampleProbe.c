/* The example writer compiled as it stands, its main renamed, so that what C
 * makes of its declarations can be compared with the C++ side's. */
int exampleMain (int argc, char** argv);
#define main exampleMain
#include "companion_writer.c"
#undef main

#include "ExampleLayout.h"

#define OFFSET(word) offsetof (struct MonitorShmHeader, word)
#define WIDTH(word) sizeof (((struct MonitorShmHeader*) 0)->word)

struct ExampleLayout exampleLayout (void)
{
    const struct ExampleLayout layout = {
        sizeof (struct MonitorShmHeader),
        sizeof (struct Region),
        offsetof (struct Region, ring),
        { OFFSET (magic), OFFSET (version), OFFSET (channels), OFFSET (capacityFrames), OFFSET (hostSampleRate),
          OFFSET (hostBlockSize), OFFSET (flags), OFFSET (underrunCount), OFFSET (writePos), OFFSET (readPos),
          OFFSET (hostHeartbeatNs), OFFSET (appHeartbeatNs) },
        { WIDTH (magic), WIDTH (version), WIDTH (channels), WIDTH (capacityFrames), WIDTH (hostSampleRate),
          WIDTH (hostBlockSize), WIDTH (flags), WIDTH (underrunCount), WIDTH (writePos), WIDTH (readPos),
          WIDTH (hostHeartbeatNs), WIDTH (appHeartbeatNs) },
        OFFSET (reserved),
        ringFrames,
        maxChannels,
        hostLive,
        appLive,
    };
    return layout;
}

float examplePatternSample (uint64_t position, uint32_t channel) { return patternSample (position, channel); }
