#include "RunCommand.h"

#include "HostCommands.h"
#include "RunTrack.h"
#include "StopSignals.h"
#include "TrackFifo.h"
#include "aax/Names.h"
#include "aax/Playback.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <csignal>
#include <cstdio>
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

void printHelp()
{
    juce::StringArray layouts;
    for (const auto& layout : pluginLayouts())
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

// The signal that stops the run (SIGINT, SIGTERM or SIGHUP), 0 until one comes.
std::atomic<int> stopSignal { 0 };
static_assert (std::atomic<int>::is_always_lock_free); // touched in a signal handler

void onStopSignal (int signal)
{
    if (stopSignal.exchange (signal) != 0)
        ::_exit (128 + signal); // the second: at once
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

// The files the run reads and writes, each refused before the module is
// loaded: loading it runs its description pass, which claims the region,
// and a path's mistake must not cost what a companion has buffered.
int openFiles (const RunOptions& o, Track& track)
{
    const auto channels = aax::stemFormatChannels (aax::stemFormatNamed (o.layout.toStdString()));
    if (std::string error; o.out.isNotEmpty() && ! track.wav.open (o.out, (int) o.rate, channels, error))
    {
        sayError (o, error);
        return 1;
    }
    // An empty session for now, so that a wrong folder is said at once; the
    // state itself is saved at the end.
    if (std::string error; ! o.chunksOut.empty() && ! aax::writeChunkFile (o.chunksOut, {}, error))
    {
        sayError (o, "--save-chunks: " + error);
        return 1;
    }
    // A file that cannot be read, or is no session file: a path that cannot be used.
    if (std::string error; ! o.chunksIn.empty() && ! (track.session = aax::readChunkFile (o.chunksIn, error)))
    {
        sayError (o, "--chunks: " + error);
        return 1;
    }
    return 0;
}

int loadModule (const RunOptions& o, Track& track)
{
    aax::LoadError loadError;
    track.module = aax::Module::load (o.module, loadError);
    if (track.module != nullptr)
        return 0;
    std::fputs (standin::filledMessage ("kestrune-host: ", loadError.message, o.paths()).c_str(), stderr);
    if (o.module == aax::builtModulePath())
        std::fputs (standin::filledMessage ("kestrune-host: ",
                                            "that is the module this binary was built with; a copied binary needs "
                                            "--module PATH")
                        .c_str(),
                    stderr);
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
        std::fputs (standin::filledMessage ("kestrune-host: ",
                                            "the plug-in refuses the layout '" + o.layout.toStdString() + "': " + error)
                        .c_str(),
                    stderr);
        return 2;
    }
    if (track.session && track.instances.empty()
        && ! aax::chunksAreOf (o.chunksIn, *track.session, instance->identifiers(), error))
    {
        sayError (o, "--chunks: " + error);
        return 1;
    }
    if (track.session && ! aax::restoreChunks (*instance, *track.session, error))
    {
        sayError (o, "the plug-in refuses the state in " + o.chunksIn + ": " + error);
        return 1;
    }
    if (o.bypass && instance->setMasterBypass (true) != AAX_SUCCESS)
    {
        sayError (o, "the master bypass cannot be set");
        return 1;
    }
    track.instances.push_back (std::move (instance));
    return 0;
}

// The files, the module and the instances, each refused before the first frame.
int arrange (const RunOptions& o, Track& track)
{
    if (const int status = openFiles (o, track); status != 0)
        return status;
    if (const int status = loadModule (o, track); status != 0)
        return status;
    for (int i = 0; i < o.instances; ++i)
        if (const int status = addInstance (o, track); status != 0)
            return status;
    return 0;
}

// The refusal's reason, once each time it appears or changes: the live
// line has room for "file refused" only.
void sayRefusal (const RunOptions& o, const RegionView& view, std::string& said, bool& liveShown)
{
    const auto why = view.state == RegionView::State::refused ? view.why : std::string();
    if (why == said)
        return;
    said = why;
    if (why.empty())
        return;
    std::fputs (standin::filledMessage (liveShown ? "\r\033[K" : "", describe (view), o.paths()).c_str(), stdout);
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
    std::vector<aax::Instance*> running;
    for (const auto& instance : track.instances)
        running.push_back (instance.get());
    aax::Playback audio (running, playback);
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
            sayRefusal (o, region, refusalSaid, liveShown);
            if (o.seconds > 2 && at >= nextReport)
            {
                drawLive (at, o, region, played.underruns.counted(), terminal);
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
    played.stoppedBy = stopSignal.load();
    return played;
}

}

int runPlayback (const juce::StringArray& args)
{
    const auto parsed = parseRun (args);
    if (! parsed.options)
        return parsed.exitCode;
    const auto& o = *parsed.options;
    // From here a signal stops the run in order, and the summary says what ran.
    catchStopSignals (onStopSignal, false);
    Track track;
    if (const int status = arrange (o, track); status != 0)
        return status;
    const auto played = playTrack (o, track);
    return summarise (o, track, played);
}

} // namespace kestrune::host
