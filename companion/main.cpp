// kestrune-companion: a stand-in for the Kestrune desktop application.
//   kestrune-companion play (--tone HZ | --wav FILE | --pattern) [--seconds S] [--lead FRAMES] [--no-heartbeat]
//   kestrune-companion status
//   kestrune-companion --help
#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Arguments.h"
#include "PlayLock.h"
#include "Player.h"
#include "RegionWriter.h"
#include "Sources.h"

using namespace kestrune;
using namespace kestrune::companion;

namespace
{
    std::atomic<bool> stopRequested { false };

    constexpr NumberBounds toneBounds { 0, 20000, false, false, "Hz" };
    constexpr NumberBounds secondsBounds { 0, 86400, false, false, "seconds" };
    constexpr NumberBounds leadBounds { 1, ringFrames, true, true, "frames, the ring's length" };

    void printHelp (std::FILE* to)
    {
        std::fprintf (to,
                      "usage: kestrune-companion play (--tone HZ | --wav FILE | --pattern) [--seconds S] [--lead FRAMES] [--no-heartbeat]\n"
                      "       kestrune-companion status\n"
                      "\n"
                      "play: write audio into the region %s as the desktop application does,\n"
                      "      at the rate and channel count the serving plug-in publishes (48000 Hz until one is published).\n"
                      "  --tone HZ        a sine of HZ (%s) at -12 dBFS on every channel\n"
                      "  --wav FILE       FILE in a loop, streamed, resampled to the host's rate%s\n"
                      "  --pattern        the numbered test pattern (every sample tells its frame and channel)\n"
                      "  --seconds S      stop after S (%s); default: until Ctrl-C or SIGTERM\n"
                      "  --lead FRAMES    keep FRAMES buffered ahead of the plug-in (%s); default 2048\n"
                      "  --no-heartbeat   write frames but never announce liveness; default: announce\n"
                      "  One player per region: a second play refuses while the first runs (lock %s).\n"
                      "status: what the region says now (who serves it, the published format, buffered frames,\n"
                      "      underruns, both heartbeats). Exit 1 when no usable region is there.\n",
                      MonitorShmHost::defaultPath().c_str(), describeBounds (toneBounds).c_str(),
                      KESTRUNE_COMPANION_WAV ? (KESTRUNE_COMPANION_RESAMPLE ? "" : " (this build cannot resample)") : " (not in this build: no libsndfile)",
                      describeBounds (secondsBounds).c_str(), describeBounds (leadBounds).c_str(),
                      PlayLock::pathFor (MonitorShmHost::defaultPath()).c_str());
    }

    int usage()
    {
        printHelp (stderr);
        return 2;
    }

    int refuse (const std::string& why)
    {
        std::fprintf (stderr, "kestrune-companion: %s\n", why.c_str());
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
        const auto rate = h.hostSampleRate.load (relaxed);
        char duration[48] = "no rate published";
        if (rate != 0)
            std::snprintf (duration, sizeof duration, "%.1f ms", (double) region.buffered() * 1000.0 / rate);
        std::printf ("buffered               %llu frames, %s (write %llu, read %llu)\n", (unsigned long long) region.buffered(), duration,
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
        bool heartbeatOnly = false;
        for (int i = 2; i < argc; ++i)
        {
            const std::string arg = argv[i];
            const bool valued = arg == "--tone" || arg == "--wav" || arg == "--seconds" || arg == "--lead";
            if (valued && i + 1 >= argc)
                return refuse (arg + " wants a value");
            if (valued && source != nullptr && (arg == "--tone" || arg == "--wav"))
                return refuse ("one source only: --tone, --wav or --pattern");
            if (arg == "--tone")
            {
                const auto hertz = parseBounded ("--tone", argv[++i], toneBounds, error);
                if (! hertz)
                    return refuse (error);
                source = makeToneSource (*hertz);
            }
            else if (arg == "--wav")
            {
                source = makeWavSource (argv[++i], error);
                if (source == nullptr)
                {
                    std::fprintf (stderr, "kestrune-companion: cannot read %s: %s\n", argv[i], error.c_str());
                    return 1;
                }
            }
            else if (arg == "--pattern")
            {
                if (source != nullptr)
                    return refuse ("one source only: --tone, --wav or --pattern");
                source = makePatternSource();
            }
            else if (arg == "--seconds")
            {
                const auto seconds = parseBounded ("--seconds", argv[++i], secondsBounds, error);
                if (! seconds)
                    return refuse (error);
                options.seconds = *seconds;
            }
            else if (arg == "--lead")
            {
                const auto lead = parseBounded ("--lead", argv[++i], leadBounds, error);
                if (! lead)
                    return refuse (error);
                options.leadFrames = (std::uint32_t) *lead;
            }
            else if (arg == "--no-heartbeat")
                heartbeatOnly = true;
            else if (arg == "--help" || arg == "-h")
            {
                printHelp (stdout);
                return 0;
            }
            else
                return refuse ("unknown option '" + arg + "' (--help lists them)");
        }
        options.heartbeat = ! heartbeatOnly;
        if (source == nullptr)
            return refuse ("play wants a source: --tone HZ, --wav FILE or --pattern (--help lists the options)");

        PlayLock lock;
        if (! lock.acquire (MonitorShmHost::defaultPath(), error))
        {
            std::fprintf (stderr, "kestrune-companion: %s\n", error.c_str());
            return 1;
        }

        RegionWriter region;
        errno = 0; // set only by a refused open or create; a file that fails the checks leaves it 0
        if (! region.open())
        {
            const int why = errno;
            std::fprintf (stderr, "kestrune-companion: cannot open %s: %s\n", MonitorShmHost::defaultPath().c_str(),
                          why != 0 ? std::strerror (why) : "not this user's plain file of the region's length");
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
    if (argc >= 2 && (std::strcmp (argv[1], "--help") == 0 || std::strcmp (argv[1], "-h") == 0 || std::strcmp (argv[1], "help") == 0))
    {
        printHelp (stdout);
        return 0;
    }
    if (argc >= 2 && std::strcmp (argv[1], "status") == 0)
        return status();
    if (argc >= 2 && std::strcmp (argv[1], "play") == 0)
        return playCommand (argc, argv);
    return usage();
}
