// kestrune-companion: a stand-in for the Kestrune desktop application.
//   kestrune-companion play (--tone HZ | --wav FILE | --pattern) [--seconds S] [--lead FRAMES] [--no-heartbeat]
//   kestrune-companion status
//   kestrune-companion [COMMAND] --help | --version
#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "CommandLine.h"
#include "PlayLock.h"
#include "Player.h"
#include "RegionWriter.h"
#include "Sources.h"

using namespace kestrune;
using namespace kestrune::companion;
using namespace kestrune::standin;

namespace
{
    std::atomic<bool> stopRequested { false };

    constexpr NumberBounds toneBounds { 0, 20000, false, false, "Hz" };
    constexpr NumberBounds secondsBounds { 0, 86400, false, false, "seconds" };
    constexpr NumberBounds leadBounds { 1, ringFrames, true, true, "frames, the ring's length" };

    const char* wavNote()
    {
        return KESTRUNE_COMPANION_WAV ? (KESTRUNE_COMPANION_RESAMPLE ? "" : " (this build cannot resample)") : " (not in this build: no libsndfile)";
    }

    // Built at start-up: the help names this user's region and lock paths.
    const CommandLine& commandLine()
    {
        static const CommandLine line (
            "kestrune-companion", "A stand-in for the Kestrune desktop application: writes audio into the region as it does.",
            {
                { "play",
                  "Write audio into the region as the desktop application does.",
                  {
                      { "--tone", "HZ", "a sine of HZ ({bounds}) at -12 dBFS on every channel", "", toneBounds, {} },
                      { "--wav", "FILE", std::string ("FILE in a loop, streamed, resampled to the host's rate") + wavNote(), "", std::nullopt, {} },
                      { "--pattern", "", "the numbered test pattern (every sample tells its frame and channel)", "", std::nullopt, {} },
                      { "--seconds", "S", "stop after S ({bounds})", "until Ctrl-C or SIGTERM", secondsBounds, {} },
                      { "--lead", "FRAMES", "keep FRAMES buffered ahead of the plug-in ({bounds})", "2048", leadBounds, {} },
                      { "--no-heartbeat", "", "write frames but never announce liveness", "announce", std::nullopt, {} },
                  },
                  "(--tone HZ | --wav FILE | --pattern) [--seconds S] [--lead FRAMES] [--no-heartbeat]",
                  "It writes into " + regionFilePath() + " at the rate and channel count the serving plug-in\n"
                  "publishes (48000 Hz until one is published). One player per region: a second play refuses\n"
                  "while the first runs (lock " + PlayLock::pathFor (regionFilePath()) + ").\n" },
                { "status",
                  "Say what the region holds now: who serves it, its format, what is buffered, underruns, heartbeats.",
                  {},
                  "",
                  "Exit 1 when no usable region is there.\n" },
            });
        return line;
    }

    int refuse (const std::string& why) { return commandLine().refuse (why); }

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
        const auto path = regionFilePath();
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

    int playCommand (const Given& given)
    {
        std::string error;
        if (given.count ("--tone") + given.count ("--wav") + given.count ("--pattern") > 1)
            return refuse ("one source only: --tone, --wav or --pattern");
        std::unique_ptr<Source> source;
        if (given.has ("--tone"))
            source = makeToneSource (given.number ("--tone", 0));
        else if (given.has ("--pattern"))
            source = makePatternSource();
        else if (given.has ("--wav"))
        {
            const auto file = given.text ("--wav");
            source = makeWavSource (file, error);
            if (source == nullptr)
            {
                std::fprintf (stderr, "kestrune-companion: cannot read %s: %s\n", file.c_str(), error.c_str());
                return 1;
            }
        }
        else
            return refuse ("play wants a source: --tone HZ, --wav FILE or --pattern (--help lists the options)");

        PlayerOptions options;
        options.seconds = given.number ("--seconds", options.seconds);
        options.leadFrames = (std::uint32_t) given.number ("--lead", options.leadFrames);
        options.heartbeat = ! given.has ("--no-heartbeat");

        PlayLock lock;
        if (! lock.acquire (regionFilePath(), error))
        {
            std::fprintf (stderr, "kestrune-companion: %s\n", error.c_str());
            return 1;
        }

        RegionWriter region;
        errno = 0; // set only by a refused open or create; a file that fails the checks leaves it 0
        if (! region.open())
        {
            const int why = errno;
            std::fprintf (stderr, "kestrune-companion: cannot open %s: %s\n", regionFilePath().c_str(),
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
    const auto parsed = commandLine().parse (argc, argv);
    if (parsed.outcome != Parsed::Outcome::run)
        return commandLine().finish (parsed);
    if (parsed.command->name == "play")
        return playCommand (parsed.options);
    return status();
}
