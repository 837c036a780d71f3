// kestrune-companion: a stand-in for the Kestrune desktop application.
//   kestrune-companion play (--tone HZ | --wav FILE | --pattern) [--seconds S] [--lead FRAMES] [--no-heartbeat]
//   kestrune-companion status
#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Player.h"
#include "RegionWriter.h"
#include "Sources.h"

using namespace kestrune;
using namespace kestrune::companion;

namespace
{
    std::atomic<bool> stopRequested { false };

    int usage()
    {
        std::fprintf (stderr,
                      "usage: kestrune-companion play (--tone HZ | --wav FILE | --pattern) [--seconds S] [--lead FRAMES] [--no-heartbeat]\n"
                      "       kestrune-companion status\n");
        return 2;
    }

    double ageSeconds (std::uint64_t stampNs)
    {
        const auto now = nowNs();
        return stampNs == 0 ? -1.0 : (now >= stampNs ? (double) (now - stampNs) / 1e9 : 0.0);
    }

    void printAge (const char* label, std::uint64_t stampNs)
    {
        const double age = ageSeconds (stampNs);
        if (age < 0)
            std::printf ("%-22s never\n", label);
        else
            std::printf ("%-22s %.3f s ago\n", label, age);
    }

    int status()
    {
        RegionWriter region;
        const auto path = MonitorShmHost::defaultPath();
        if (! region.open (path, false))
        {
            std::printf ("no usable region at %s (missing, not ours, not a plain file, or not yet sized)\n", path.c_str());
            return 1;
        }
        // A snapshot for people: no word needs ordering against another.
        constexpr auto relaxed = std::memory_order_relaxed;
        auto& h = *region.header();
        const auto flags = h.flags.load (relaxed);
        const auto now = nowNs();
        const bool hostFresh = isFresh (h.hostHeartbeatNs.load (relaxed), now);
        std::printf ("region                 %s\n", path.c_str());
        std::printf ("magic/version          0x%08X / %u\n", h.magic.load (relaxed), h.version.load (relaxed));
        std::printf ("served by a plug-in    %s (hostLive %s, heartbeat %s)\n",
                     (flags & hostLive) && hostFresh ? "yes" : "no", (flags & hostLive) ? "set" : "clear",
                     hostFresh ? "fresh" : "stale");
        std::printf ("host rate/block/ch     %u Hz / %u frames / %u\n", h.hostSampleRate.load (relaxed), h.hostBlockSize.load (relaxed),
                     h.channels.load (relaxed));
        std::printf ("capacity               %u frames\n", h.capacityFrames.load (relaxed));
        std::printf ("buffered               %llu frames (write %llu, read %llu)\n", (unsigned long long) region.buffered(),
                     (unsigned long long) h.writePos.load (relaxed), (unsigned long long) h.readPos.load (relaxed));
        std::printf ("underruns              %u frames\n", h.underrunCount.load (relaxed));
        printAge ("plug-in heartbeat", h.hostHeartbeatNs.load (relaxed));
        printAge ("app heartbeat", h.appHeartbeatNs.load (relaxed));
        std::printf ("app live               %s\n", companionIsLive (flags, h.appHeartbeatNs.load (relaxed), now) ? "yes" : "no");
        return 0;
    }

    int playCommand (int argc, char** argv)
    {
        std::unique_ptr<Source> source;
        PlayerOptions options;
        std::string error;
        for (int i = 2; i < argc; ++i)
        {
            const std::string arg = argv[i];
            const bool hasValue = i + 1 < argc;
            if (arg == "--tone" && hasValue)
                source = makeToneSource (std::atof (argv[++i]));
            else if (arg == "--wav" && hasValue)
            {
                source = makeWavSource (argv[++i], error);
                if (source == nullptr)
                {
                    std::fprintf (stderr, "kestrune-companion: cannot read %s: %s\n", argv[i], error.c_str());
                    return 1;
                }
            }
            else if (arg == "--pattern")
                source = makePatternSource();
            else if (arg == "--seconds" && hasValue)
                options.seconds = std::atof (argv[++i]);
            else if (arg == "--lead" && hasValue)
                options.leadFrames = (std::uint32_t) std::clamp (std::atoi (argv[++i]), 1, (int) ringFrames);
            else if (arg == "--no-heartbeat")
                options.heartbeat = false;
            else
                return usage();
        }
        if (source == nullptr)
            return usage();

        RegionWriter region;
        if (! region.open())
        {
            std::fprintf (stderr, "kestrune-companion: cannot open %s\n", MonitorShmHost::defaultPath().c_str());
            return 1;
        }
        std::signal (SIGINT, [] (int) { stopRequested = true; });
        std::signal (SIGTERM, [] (int) { stopRequested = true; });
        const auto stats = play (region, *source, options, stopRequested);
        std::printf ("kestrune-companion: wrote %llu frames, saw %llu claims\n", (unsigned long long) stats.framesWritten,
                     (unsigned long long) stats.claimsSeen);
        return 0;
    }
}

int main (int argc, char** argv)
{
    if (argc >= 2 && std::strcmp (argv[1], "status") == 0)
        return status();
    if (argc >= 2 && std::strcmp (argv[1], "play") == 0)
        return playCommand (argc, argv);
    return usage();
}
