// kestrune-companion: a stand-in for the Kestrune desktop application.
//   kestrune-companion play (--tone HZ | --wav FILE | --pattern) [--seconds S] [--lead FRAMES] [--no-heartbeat]
//                           [--no-realtime]
//   kestrune-companion status [--watch] [--json]
//   kestrune-companion [COMMAND] --help | --version
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include <unistd.h>

#include "CommandLine.h"
#include "Counted.h"
#include "PlayLock.h"
#include "RegionLook.h"
#include "Player.h"
#include "RegionWriter.h"
#include "Sources.h"
#include "StatusReport.h"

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
    return KESTRUNE_COMPANION_WAV ? (KESTRUNE_COMPANION_RESAMPLE ? "" : " (this build cannot resample)")
                                  : " (not in this build: no libsndfile)";
}

// Built at start-up: the help names this user's region and lock paths.
const CommandLine& commandLine()
{
    static const CommandLine line (
        "kestrune-companion",
        "A stand-in for the Kestrune desktop application: writes audio into the region as it does.",
        {
            { "play",
              "Write audio into the region as the desktop application does.",
              {
                  { "--tone", "HZ", "a sine of HZ ({bounds}) at -12 dBFS on every channel", "", toneBounds, {} },
                  { "--wav",
                    "FILE",
                    std::string ("FILE in a loop, streamed, resampled to the host's rate") + wavNote(),
                    "",
                    std::nullopt,
                    {} },
                  { "--pattern",
                    "",
                    "the numbered test pattern (every sample tells its frame and channel)",
                    "",
                    std::nullopt,
                    {} },
                  { "--seconds", "S", "stop after S ({bounds})", "until Ctrl-C or SIGTERM", secondsBounds, {} },
                  { "--lead",
                    "FRAMES",
                    "keep FRAMES buffered ahead of the plug-in ({bounds})",
                    "2048",
                    leadBounds,
                    {} },
                  { "--no-heartbeat", "", "write frames but never announce liveness", "announce", std::nullopt, {} },
                  { "--no-realtime", "", "run the writer at normal priority", "SCHED_FIFO", std::nullopt, {} },
              },
              "(--tone HZ | --wav FILE | --pattern) [--seconds S] [--lead FRAMES] [--no-heartbeat] [--no-realtime]",
              "It writes into " + regionFilePath()
                  + " at the rate and channel count the serving plug-in "
                    "publishes (48000 Hz until one is published). One player per region: a second play refuses "
                    "while the first runs (lock "
                  + PlayLock::pathFor (regionFilePath()) + ").\n" },
            { "status",
              "Say what the region holds now: who serves it, its format, what is buffered, underruns, heartbeats.",
              {
                  { "--watch", "", "report again every second until Ctrl-C", "one report", std::nullopt, {} },
                  { "--json",
                    "",
                    "one JSON object a report, on one line: the header's fields by their names, "
                    "then served, live, the heartbeats' ages, buffered and the lock's holder",
                    "lines for people",
                    std::nullopt,
                    {} },
              },
              "",
              "Exit 1 when no usable region is there (the report says which check the file fails); "
              "--watch goes on until stopped, whatever the region, and exits 0.\n" },
        });
    return line;
}

int refuse (const std::string& why) { return commandLine().refuse (why); }

// One report, or one a second until SIGINT or SIGTERM (then exit 0,
// between two reports, never inside one).
int status (const Given& given)
{
    const bool json = given.has ("--json");
    if (! given.has ("--watch"))
        return printStatus (regionFilePath(), json) ? 0 : 1;
    std::signal (SIGINT, [] (int) { stopRequested = true; });
    std::signal (SIGTERM, [] (int) { stopRequested = true; });
    for (bool first = true; ! stopRequested; first = false)
    {
        if (! first && ! json)
            std::printf ("\n");
        printStatus (regionFilePath(), json);
        std::fflush (stdout);
        for (int tenth = 0; tenth < 10 && ! stopRequested; ++tenth)
            std::this_thread::sleep_for (std::chrono::milliseconds (100));
    }
    return 0;
}

// The region opened for writing (made when missing), or why not, in the
// words status uses for the same check.
std::string openRegion (RegionWriter& region)
{
    const auto path = regionFilePath();
    const auto check = standin::lookThenOpen (path, [&] { return region.open (path); });
    if (region.isOpen())
        return {};
    if (check.refusal != RegionRefusal::missing)
        return check.why;
    errno = 0; // set only by a refused create; a file that appeared meanwhile and fails the checks leaves it 0
    if (region.open (path))
        return {};
    const int why = errno;
    const auto after = checkRegionFile (path);
    return why != 0 ? std::strerror (why) : after.why.empty() ? "it changed while being looked at" : after.why;
}

// The live line: what is buffered, the format and the count, in well under
// 80 columns for any rate and channel count a host runs (the lead is an
// event line when it changes).
void drawLive (const PlayerState& now)
{
    // Figures left by a run that ended would read as this one's.
    if (! now.served)
    {
        std::printf ("\r\033[Kwaiting for a plug-in to serve the region");
        return;
    }
    const double ms = now.rate != 0 ? (double) now.buffered * 1000.0 / now.rate : 0.0;
    std::printf ("\r\033[Kbuffered %.1f ms (%s)  %u Hz  %s  underruns %u", ms,
                 counted (now.buffered, "frame", "frames").c_str(), now.rate,
                 counted (now.channels, "channel", "channels").c_str(), now.underruns);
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
            return commandLine().refuse ("cannot read " + file + ": " + error, 1, { file });
        }
    }
    else
        return refuse ("play wants a source: --tone HZ, --wav FILE or --pattern (--help lists the options)");

    PlayerOptions options;
    options.seconds = given.number ("--seconds", options.seconds);
    options.leadFrames = (std::uint32_t) given.number ("--lead", options.leadFrames);
    options.heartbeat = ! given.has ("--no-heartbeat");
    options.realtime = ! given.has ("--no-realtime");

    PlayLock lock;
    if (! lock.acquire (regionFilePath(), error))
    {
        return commandLine().refuse (error, 1, { regionFilePath() });
    }

    RegionWriter region;
    if (const auto why = openRegion (region); ! why.empty())
    {
        return commandLine().refuse ("cannot open " + regionFilePath() + ": " + why, 1, { regionFilePath() });
    }
    std::signal (SIGINT, [] (int) { stopRequested = true; });
    std::signal (SIGTERM, [] (int) { stopRequested = true; });
    // One line per event; on a terminal also a live line, redrawn in place
    // at most ten times a second and cleared before each event line.
    const bool terminal = ::isatty (STDOUT_FILENO) == 1;
    bool liveShown = false;
    auto clearLive = [&]
    {
        if (liveShown)
            std::fputs ("\r\033[K", stdout);
        liveShown = false;
    };
    options.onEvent = [&] (const PlayerEvent& event)
    {
        clearLive();
        std::fputs (standin::filledMessage ("kestrune-companion: ", event.text).c_str(), stdout);
        std::fflush (stdout);
    };
    auto lastDrawn = std::chrono::steady_clock::now() - std::chrono::seconds (1);
    // What the host's format takes from the source, said once for each format it is published in.
    std::string lastLoss;
    options.onTick = [&] (const PlayerState& now)
    {
        if (auto loss = source->lossAt (now.rate, frameStride (now.channels)); loss != lastLoss)
        {
            lastLoss = std::move (loss);
            if (! lastLoss.empty())
                options.onEvent ({ PlayerEvent::Kind::format, lastLoss });
        }
        const auto at = std::chrono::steady_clock::now();
        if (! terminal || at - lastDrawn < std::chrono::milliseconds (100))
            return;
        lastDrawn = at;
        drawLive (now);
        std::fflush (stdout);
        liveShown = true;
    };
    const auto stats = play (region, *source, options, stopRequested);
    clearLive();
    std::printf ("kestrune-companion: wrote %s, saw %s\n", counted (stats.framesWritten, "frame", "frames").c_str(),
                 counted (stats.claimsSeen, "claim", "claims").c_str());
    return 0;
}
}

int main (int argc, char** argv)
{
    const auto parsed = commandLine().parse (argc, argv);
    // Whatever does not lead to running a command is completed by `finish`, whose result is the
    // exit code.
    if (parsed.outcome != Parsed::Outcome::run)
        return commandLine().finish (parsed);
    // The table has two commands, so anything but "play" is "status". A third entry there needs
    // its own branch here, or it would run `status`.
    if (parsed.command->name == "play")
        return playCommand (parsed.options);
    return status (parsed.options);
}
