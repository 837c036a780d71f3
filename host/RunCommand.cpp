#include "RunCommand.h"

#include "Counted.h"
#include "HostCommands.h"
#include "TrackOut.h"
#include "LockTable.h"
#include "MonitorShmHost.h"
#include "RegionLook.h"
#include "TrackFifo.h"
#include "aax/Instance.h"
#include "aax/Module.h"
#include "aax/Playback.h"
#include "aax/SessionChunks.h"
#include "aax/Names.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <csignal>
#include <cstddef>
#include <functional>
#include <cstdio>
#include <optional>
#include <sndfile.h>
#include <thread>
#include <unistd.h>

namespace kestrune::host
{

namespace
{
// The track reaches the main thread through a FIFO of this many seconds
// (at most this many bytes): room for a slow disk and a busy machine
// between two polls of run's wait loop, whatever the run's length.
constexpr double handOverSeconds = 4.0;
constexpr double handOverBytes = 64.0 * 1024 * 1024;

struct RunOptions
{
    double seconds = 5, rate = 48000;
    int block = 512, instances = 1;
    juce::String layout = "stereo", out;
    std::string chunksIn, chunksOut; // the session's state to start from, and to save
    std::string module = aax::builtModulePath();
    bool bypass = false, vary = false;
};

// The --layout names this host knows, in the SDK's order: the ones it
// takes, so a refusal lists "lcr" as it is typed.
juce::StringArray knownLayouts()
{
    juce::StringArray names;
    for (const auto& known : aax::knownStemFormats())
        if (known.layout != nullptr)
            names.add (known.layout);
    return names;
}

// The plug-in's layouts as --layout names, in the order it registers them.
// Written here rather than read from the module: loading the module runs
// its description pass, whose instance claims the region, and a help text
// must not wipe what a companion has buffered. The tools table holds this
// list to what `scan` reads from the module.
constexpr const char* pluginLayouts[] = { "mono", "stereo", "quad",  "5.0",   "5.1",  "7.0",
                                          "7.1",  "7.1.2",  "5.1.2", "5.1.4", "7.1.4" };

void printHelp()
{
    juce::StringArray layouts;
    for (const auto* layout : pluginLayouts)
        layouts.add (layout);
    std::fputs (hostCommandLine().help (*hostCommandLine().find ("run")).c_str(), stdout);
    std::printf ("Layouts, the %d the plug-in registers:\n  %s\n", layouts.size(),
                 layouts.joinIntoString ("|").toRawUTF8());
}

// The parsed options into the run's; empty when they make a run, else why not.
std::string take (const standin::Given& given, RunOptions& o)
{
    o.seconds = given.number ("--seconds", o.seconds);
    o.rate = given.number ("--rate", o.rate);
    o.block = (int) given.number ("--block", o.block);
    o.instances = (int) given.number ("--instances", o.instances);
    o.layout = given.text ("--layout", o.layout.toStdString());
    o.out = given.text ("--out");
    o.module = given.text ("--module", o.module);
    o.chunksIn = given.text ("--chunks");
    o.chunksOut = given.text ("--save-chunks");
    o.bypass = given.has ("--bypass");
    o.vary = given.has ("--vary");
    if (aax::stemFormatNamed (o.layout.toStdString()) == AAX_eStemFormat_None)
        return ("this host knows no layout '" + o.layout + "'; it knows " + knownLayouts().joinIntoString (", "))
            .toStdString();
    return {};
}

// The plug-in runs inside the module; the host sees the region as the
// companion does: who holds its lock (the stand-ins' lock table), and the
// words of its header. Every look goes through the region contract's file
// checks, so a FIFO, a link or another user's file at the path is
// reported, never waited on, in the words `kestrune-companion status` uses.
struct RegionView
{
    enum class State
    {
        absent,
        refused,
        free,
        ours,
        others
    } state = State::absent;
    std::string why; // for `refused`
    std::uint32_t underruns = 0; // the region's count since its last claim
};

// Main thread, polled: a moment's look, never a wait on the file.
RegionView lookAtRegion()
{
    RegionView view;
    const auto path = MonitorShmHost::defaultPath();
    int fd = -1;
    // A descriptor and one read, not a mapping: run looks every few
    // milliseconds, and each unmapping would stop the audio thread's core
    // for a TLB flush.
    const auto check = standin::lookThenOpen (path,
                                              [&]
                                              {
                                                  fd = openRegionFile (path, false);
                                                  if (fd >= 0 && ! isUsableRegionFile (fd, regionBytes))
                                                  {
                                                      ::close (fd);
                                                      fd = -1;
                                                  }
                                                  return fd >= 0;
                                              });
    if (fd < 0)
    {
        if (check.refusal != RegionRefusal::missing)
        {
            view.state = RegionView::State::refused;
            view.why = check.why;
        }
        return view;
    }
    if (::pread (fd, &view.underruns, sizeof view.underruns, (off_t) offsetof (MonitorShmHeader, underrunCount))
        != (ssize_t) sizeof view.underruns)
        view.underruns = 0;
    ::close (fd);

    const auto holders = standin::flockHolders (path);
    if (holders.empty())
        view.state = RegionView::State::free;
    else
        view.state = std::find (holders.begin(), holders.end(), (long) ::getpid()) != holders.end()
                         ? RegionView::State::ours
                         : RegionView::State::others;
    return view;
}

// The state in a few words, for the live line: the refusal's reason is
// a line of its own when it appears (see `sayRefusal`).
const char* briefly (const RegionView& view)
{
    switch (view.state)
    {
        case RegionView::State::ours: return "serving";
        case RegionView::State::others: return "standing by";
        case RegionView::State::free: return "unclaimed";
        case RegionView::State::absent: return "no region";
        case RegionView::State::refused: return "file refused";
    }
    return "";
}

std::string describe (const RegionView& view)
{
    switch (view.state)
    {
        case RegionView::State::ours: return "serving the region";
        case RegionView::State::others: return "standing by (another process serves)";
        case RegionView::State::free: return "region unclaimed";
        case RegionView::State::absent: return "no region";
        case RegionView::State::refused:
            return "the plug-in refuses the file at " + MonitorShmHost::defaultPath() + " (" + view.why + ")";
    }
    return "";
}

// What this process's instances added to the region's underrun count:
// the increases seen while this process held the lock, summed across
// claims (a claim sets the count back to 0). Main thread, polled; the
// audio thread is never asked.
struct UnderrunWatch
{
    std::uint64_t counted = 0;
    bool served = false, othersServed = false;
    std::optional<std::uint32_t> last; // the count at the last look while this process held the lock

    RegionView look()
    {
        const auto view = lookAtRegion();
        if (view.state == RegionView::State::ours)
        {
            served = true;
            counted += last && view.underruns >= *last ? view.underruns - *last : view.underruns;
            last = view.underruns;
        }
        else
        {
            last.reset();
            othersServed = othersServed || view.state == RegionView::State::others;
        }
        return view;
    }

    std::string describe() const
    {
        if (served)
            return standin::counted (counted, "frame", "frames") + " (the plug-in's count while this process served)";
        if (othersServed)
            return "stood by: another process served";
        return "none counted: no process served the region";
    }
};

// The signal that stops the run (SIGINT, SIGTERM or SIGHUP), 0 until one comes.
std::atomic<int> stopSignal { 0 };
static_assert (std::atomic<int>::is_always_lock_free); // touched in a signal handler

extern "C" void onStopSignal (int signal)
{
    if (stopSignal.exchange (signal) != 0)
        ::_exit (128 + signal); // the second: at once
}

void catchStopSignals()
{
    struct sigaction action = {};
    action.sa_handler = onStopSignal;
    sigemptyset (&action.sa_mask);
    for (const int signal : { SIGINT, SIGTERM, SIGHUP })
        ::sigaction (signal, &action, nullptr);
}

const char* signalName (int signal)
{
    return signal == SIGINT ? "SIGINT" : signal == SIGTERM ? "SIGTERM" : signal == SIGHUP ? "SIGHUP" : "a signal";
}

// What the run was given, or the exit status when it is not to run.
struct RunWords
{
    std::optional<RunOptions> options;
    int exitCode = 0;
};

RunWords parseRun (const juce::StringArray& args)
{
    if (args.contains ("--help") || args.contains ("-h"))
    {
        printHelp();
        return {};
    }
    const auto words = parseCommand ("run", args);
    if (! words.options)
        return { std::nullopt, words.exitCode };
    RunOptions o;
    if (const auto error = take (*words.options, o); ! error.empty())
        return { std::nullopt, hostCommandLine().refuse (error) };
    return { o, 0 };
}

// The module, its instances on the track and the files the run writes,
// from arrangement to summary.
struct Track
{
    std::unique_ptr<aax::Module> module;
    std::vector<std::unique_ptr<aax::Instance>> instances;
    std::optional<std::vector<aax::SavedChunk>> session; // the state the instances started from
    std::vector<aax::SavedChunk> saved;
    WavOut wav;

    std::vector<aax::Instance*> running() const
    {
        std::vector<aax::Instance*> list;
        for (const auto& instance : instances)
            list.push_back (instance.get());
        return list;
    }

    bool saveSession (const RunOptions& o, std::string& error)
    {
        return aax::saveChunks (*instances.front(), saved, error) && aax::writeChunkFile (o.chunksOut, saved, error);
    }
};

int loadModule (const RunOptions& o, Track& track)
{
    aax::LoadError loadError;
    track.module = aax::Module::load (o.module, loadError);
    if (track.module != nullptr)
        return 0;
    std::fprintf (stderr, "kestrune-host: %s\n", loadError.message.c_str());
    if (o.module == aax::builtModulePath())
        std::fprintf (
            stderr,
            "kestrune-host: that is the module this binary was built with; a copied binary needs --module PATH\n");
    return 1;
}

// One instance more on the track, started from the session's state where one is given.
int addInstance (const RunOptions& o, Track& track)
{
    aax::InstanceSetup setup;
    setup.stemFormat = aax::stemFormatNamed (o.layout.toStdString());
    setup.sampleRate = o.rate;
    setup.maxBlock = o.block;
    std::string error;
    auto instance = aax::Instance::create (*track.module, setup, error);
    if (instance == nullptr)
    {
        std::fprintf (stderr, "kestrune-host: the plug-in refuses the layout '%s': %s\n", o.layout.toRawUTF8(),
                      error.c_str());
        return 2;
    }
    if (! o.chunksIn.empty() && ! track.session)
        track.session = aax::readChunkFile (o.chunksIn, instance->identifiers(), error);
    if (! o.chunksIn.empty() && ! track.session)
    {
        // A file that cannot be read, or is no session of this plug-in: a path that cannot be used.
        std::fprintf (stderr, "kestrune-host run: --chunks: %s\n", error.c_str());
        return 1;
    }
    if (track.session && ! aax::restoreChunks (*instance, *track.session, error))
    {
        std::fprintf (stderr, "kestrune-host run: the plug-in refuses the state in %s: %s\n", o.chunksIn.c_str(),
                      error.c_str());
        return 1;
    }
    if (o.bypass && instance->setMasterBypass (true) != AAX_SUCCESS)
    {
        std::fprintf (stderr, "kestrune-host: the master bypass cannot be set\n");
        return 1;
    }
    track.instances.push_back (std::move (instance));
    return 0;
}

// The module, the instances and the files, each refused before the first frame.
int arrange (const RunOptions& o, Track& track)
{
    if (const int status = loadModule (o, track); status != 0)
        return status;
    for (int i = 0; i < o.instances; ++i)
        if (const int status = addInstance (o, track); status != 0)
            return status;
    const auto channels = aax::stemFormatChannels (aax::stemFormatNamed (o.layout.toStdString()));
    if (std::string error; o.out.isNotEmpty() && ! track.wav.open (o.out, (int) o.rate, channels, error))
    {
        std::fprintf (stderr, "kestrune-host run: %s\n", error.c_str());
        return 1;
    }
    // Saved once now, so that a wrong folder is said before the first frame, and again at the end.
    if (std::string error; ! o.chunksOut.empty() && ! track.saveSession (o, error))
    {
        std::fprintf (stderr, "kestrune-host run: --save-chunks: %s\n", error.c_str());
        return 1;
    }
    return 0;
}

// What the run played, counted on the main thread.
struct Played
{
    std::int64_t frames = 0, blocksBegun = 0, lateBlocks = 0, dropped = 0;
    TrackSummary summary;
    UnderrunWatch underruns;
    RegionView region; // at the end, with the instances still holding the lock
};

// The refusal's reason, once each time it appears or changes: the live
// line has room for "file refused" only.
void sayRefusal (const RegionView& view, std::string& said, bool& liveShown)
{
    const auto why = view.state == RegionView::State::refused ? view.why : std::string();
    if (why == said)
        return;
    said = why;
    if (why.empty())
        return;
    std::printf ("%s%s\n", liveShown ? "\r\033[K" : "", describe (view).c_str());
    liveShown = false; // the live line was cleared for it
}

// One line rewritten in place on a terminal, a line each in a log; under
// 80 columns at any length of run and any count.
void drawLive (double at, const RunOptions& o, const RegionView& region, std::uint64_t underruns, bool terminal)
{
    std::printf ("%s%5.1f / %.1f s  %s  underruns %llu%s", terminal ? "\r\033[K" : "", at, o.seconds, briefly (region),
                 (unsigned long long) underruns, terminal ? "" : "\n");
    std::fflush (stdout);
}

Played playTrack (const RunOptions& o, Track& track)
{
    aax::PlaybackOptions playback;
    playback.maxBlock = o.block;
    playback.varyBlocks = o.vary;
    playback.totalFrames = (std::int64_t) std::llround (o.seconds * o.rate);
    aax::Playback audio (track.running(), playback);
    const auto trackChannels = track.instances.front()->numOutputs();
    TrackFifo handOver (
        trackChannels,
        std::llround (std::min (handOverSeconds * o.rate, handOverBytes / ((double) trackChannels * sizeof (float)))));
    audio.streamTo (handOver);
    Played played;
    std::vector<float> drained ((std::size_t) 4096 * (std::size_t) trackChannels);
    // Main thread: what the audio thread handed over, into the summary and the recording.
    auto drain = [&]
    {
        for (int got; (got = handOver.pop (drained.data(), 4096)) > 0;)
        {
            played.summary.add (drained.data(), got, trackChannels);
            if (o.out.isNotEmpty())
                track.wav.append (drained.data(), got);
        }
    };
    audio.start();

    double nextReport = 1.0;
    const bool terminal = ::isatty (STDOUT_FILENO) != 0;
    bool liveShown = false;
    std::string refusalSaid;
    aax::waitUntil (
        [&]
        {
            const double at = (double) audio.framesPlayed() / o.rate;
            const auto region = played.underruns.look();
            sayRefusal (region, refusalSaid, liveShown);
            if (o.seconds > 2 && at >= nextReport)
            {
                drawLive (at, o, region, played.underruns.counted, terminal);
                liveShown = terminal;
                nextReport += 1.0;
            }
            return audio.finished() || stopSignal.load() != 0;
        },
        (int) (o.seconds * 1000) + 10000,
        [&]
        {
            drain();
            std::this_thread::sleep_for (std::chrono::milliseconds (10));
        });
    audio.stop();
    drain();
    if (liveShown)
        std::printf ("\n");
    played.frames = audio.framesPlayed();
    played.blocksBegun = audio.blocksBegun();
    played.lateBlocks = audio.lateBlocks();
    played.dropped = handOver.dropped();
    played.region = played.underruns.look();
    return played;
}

std::string chunkList (const std::vector<aax::SavedChunk>& chunks)
{
    juce::StringArray parts;
    for (const auto& chunk : chunks)
        parts.add (juce::String (aax::chunkIdText (chunk.id())) + " " + juce::String ((int) chunk.data.size())
                   + " bytes");
    return parts.joinIntoString (", ").toStdString();
}

// The summary's figures: what the track received and how the run went.
void printFigures (const RunOptions& o, const Track& track, const Played& played)
{
    std::string guiError;
    const auto view = track.instances.front()->openGui (guiError);
    std::printf ("kestrune-host run: %s through the AAX module, %s, %.0f Hz, block %d%s%s\n", o.layout.toRawUTF8(),
                 standin::counted ((unsigned long long) o.instances, "instance", "instances").c_str(), o.rate, o.block,
                 o.vary ? " (varying)" : "", o.bypass ? ", bypassed" : "");
    std::printf ("  module:         %s\n", track.module->path().c_str());
    std::printf ("  state:          %s\n", describe (played.region).c_str());
    std::printf ("  frames played:  %lld\n", (long long) played.frames);
    std::printf ("  late blocks:    %lld of %lld (begun after their frames were due: the host's own misses)\n",
                 (long long) played.lateBlocks, (long long) played.blocksBegun);
    if (const int signal = stopSignal.load(); signal != 0)
        std::printf ("  stopped:        by %s after %.2f of %.2f s\n", signalName (signal),
                     (double) played.frames / o.rate, o.seconds);
    std::printf ("  underruns:      %s\n", played.underruns.describe().c_str());
    std::printf ("  silent frames:  %zu of %s of the track exactly 0\n", played.summary.silentFrames(),
                 standin::counted (played.summary.framesCounted(), "frame", "frames").c_str());
    if (view)
        std::printf ("  view:           %.0f x %.0f (the GUI object's size; no native view to attach here)\n",
                     view->width, view->height);
    else
        std::printf ("  view:           none (%s)\n", guiError.c_str());
    juce::StringArray unanswered;
    for (const auto& query : track.instances.front()->controller().unanswered())
        unanswered.addIfNotAlreadyThere (juce::String (query));
    if (! unanswered.isEmpty())
        std::printf ("  unanswered:     %s\n", unanswered.joinIntoString (", ").toRawUTF8());
    if (track.session)
        std::printf ("  started from:   %s (%s)\n", o.chunksIn.c_str(), chunkList (*track.session).c_str());
}

// The files the run writes, finished; 1 when one of them is not whole.
int finishFiles (const RunOptions& o, Track& track, const Played& played)
{
    int status = 0;
    if (std::string error; ! o.chunksOut.empty())
    {
        if (track.saveSession (o, error))
            std::printf ("  saved state:    %s (%s)\n", o.chunksOut.c_str(), chunkList (track.saved).c_str());
        else
        {
            std::fprintf (stderr, "kestrune-host run: --save-chunks: %s\n", error.c_str());
            status = 1;
        }
    }
    if (o.out.isNotEmpty())
    {
        played.summary.describeSignal (o.rate);
        if (std::string error; ! track.wav.finish (error))
        {
            std::fprintf (stderr, "kestrune-host run: %s\n", error.c_str());
            status = 1;
        }
        else if (played.dropped == 0)
            std::printf ("  wrote:          %s (32-bit float, the track's channels in AAX order)\n", o.out.toRawUTF8());
    }
    if (played.dropped > 0)
    {
        // The audio thread found the FIFO full: this machine or its disk fell behind the track.
        if (o.out.isNotEmpty())
            std::fprintf (stderr,
                          "kestrune-host run: %s is missing %lld of the track's %lld frames: the recording fell behind "
                          "the audio thread\n",
                          o.out.toRawUTF8(), (long long) played.dropped, (long long) played.frames);
        else
            std::fprintf (stderr,
                          "kestrune-host run: the summary misses %lld of the track's %lld frames: the count fell "
                          "behind the audio thread\n",
                          (long long) played.dropped, (long long) played.frames);
        status = 1;
    }
    return status;
}

// After the last block, with the instances still holding the lock.
int summarise (const RunOptions& o, Track& track, const Played& played)
{
    printFigures (o, track, played);
    const int status = finishFiles (o, track, played);
    track.instances.clear(); // in order: the serving instance clears hostLive as it goes
    if (const int signal = stopSignal.load(); signal != 0)
        return 128 + signal;
    return status;
}

}

int runPlayback (const juce::StringArray& args)
{
    const auto parsed = parseRun (args);
    if (! parsed.options)
        return parsed.exitCode;
    const auto& o = *parsed.options;
    // From here a signal stops the run in order, and the summary says what ran.
    catchStopSignals();
    Track track;
    if (const int status = arrange (o, track); status != 0)
        return status;
    const auto played = playTrack (o, track);
    return summarise (o, track, played);
}

} // namespace kestrune::host
