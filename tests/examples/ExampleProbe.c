/* The example writer compiled as it stands, its main renamed, so that what C
 * makes of the writer library's declarations (and of the example's pattern)
 * can be compared with the C++ side's. */
int exampleMain (int argc, char** argv);
#define main exampleMain
#include "companion_writer.c"
#undef main

#include "ExampleLayout.h"

#define OFFSET(word) offsetof (kw_header, word)
#define WIDTH(word) sizeof (((kw_header*) 0)->word)

struct ExampleLayout exampleLayout (void)
{
    const struct ExampleLayout layout = {
        sizeof (kw_header),
        kw_region_bytes,
        kw_header_bytes,
        { OFFSET (magic), OFFSET (version), OFFSET (channels), OFFSET (capacityFrames), OFFSET (hostSampleRate),
          OFFSET (hostBlockSize), OFFSET (flags), OFFSET (underrunCount), OFFSET (writePos), OFFSET (readPos),
          OFFSET (hostHeartbeatNs), OFFSET (appHeartbeatNs) },
        { WIDTH (magic), WIDTH (version), WIDTH (channels), WIDTH (capacityFrames), WIDTH (hostSampleRate),
          WIDTH (hostBlockSize), WIDTH (flags), WIDTH (underrunCount), WIDTH (writePos), WIDTH (readPos),
          WIDTH (hostHeartbeatNs), WIDTH (appHeartbeatNs) },
        OFFSET (reserved),
        kw_ring_frames,
        kw_max_channels,
        kw_host_live,
        kw_app_live,
    };
    return layout;
}

float examplePatternSample (uint64_t position, uint32_t channel) { return patternSample (position, channel); }
