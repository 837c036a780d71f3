#include "RunCommand.h"

#include "Arguments.h"
#include "TrackOut.h"
#include "MonitorShmHost.h"
#include "TrackFifo.h"
#include "aax/Instance.h"
#include "aax/Module.h"
#include "aax/Playback.h"
#include "aax/SessionChunks.h"
#include "aax/Names.h"

#include <cerrno>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <functional>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <optional>
#include <sndfile.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <thread>
#include <unistd.h>

namespace kestrune::host
{

namespace
{
    using companion::NumberBounds;

    constexpr NumberBounds secondsBounds { 0, 86400, false, false, "seconds" };
    // hostSampleRate is a whole number in the region; AAX hosts run 44.1 to 192 kHz.
    constexpr NumberBounds rateBounds { 8000, 384000, true, true, "Hz" };
    constexpr NumberBounds blockBounds { 1, 65536, true, true, "frames" };
    constexpr NumberBounds instancesBounds { 1, 64, true, true, "" };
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
        bool bypass = false, vary = false, help = false;
    };

    // The layout names this host knows, in the SDK's order.
    juce::StringArray knownLayouts()
    {
        juce::StringArray names;
        for (const auto& known : aax::knownStemFormats())
            if (aax::stemFormatNamed (known.name) == known.format)
                names.add (known.name);
        return names;
    }

    void printHelp (std::FILE* to)
    {
        std::fprintf (to,
            "usage: kestrune-host run [--seconds S] [--rate R] [--block B] [--layout NAME] [--instances N] [--bypass] [--vary]\n"
            "                         [--out FILE.wav] [--chunks FILE] [--save-chunks FILE] [--module PATH]\n"
            "Plays the plug-in through its AAX module on a real-time audio thread, reading the region\n"
            "%s, and summarises what the track received.\n"
            "  --seconds S      how long to play (%s); default 5\n"
            "  --rate R         the host's sample rate (%s); default 48000\n"
            "  --block B        the host's maximum block (%s); default 512\n"
            "  --layout NAME    the track's layout, one of %s; default stereo\n"
            "  --instances N    plug-in instances on the track's audio thread (%s); default 1 (the first serves, the rest stand by)\n"
            "  --bypass         set \"Master Bypass\"; default off\n"
            "  --vary           blocks of changing length up to B; default: every block B\n"
            "  --out FILE.wav   write the first instance's track (32-bit float, AAX channel order); default: none.\n"
            "                   The folder must exist and be writable; it is checked before playing.\n"
            "  --chunks FILE    start every instance from the state in FILE (a file --save-chunks wrote, at most %zu bytes,\n"
            "                   of this plug-in), given to each before its first audio cycle, as a host reopens a session;\n"
            "                   default: a fresh state\n"
            "  --save-chunks FILE  save the first instance's state (its chunks) to FILE at the end, as a host saves a\n"
            "                   session; default: none. The folder must exist and be writable; it is checked before playing.\n"
            "  --module PATH    the AAX module to load; default the one this binary was built with:\n"
            "                   %s\n"
            "                   (a copied binary finds no module there: give --module)\n",
            MonitorShmHost::defaultPath().c_str(), companion::describeBounds (secondsBounds).c_str(),
            companion::describeBounds (rateBounds).c_str(), companion::describeBounds (blockBounds).c_str(),
            knownLayouts().joinIntoString ("|").toRawUTF8(), companion::describeBounds (instancesBounds).c_str(),
            aax::maxChunkFileBytes, aax::builtModulePath().c_str());
    }

    // An empty string when the words make options; else why not.
    std::string parse (const juce::StringArray& args, RunOptions& o)
    {
        std::string error;
        auto number = [&] (const juce::String& option, const juce::String& word, const NumberBounds& bounds, auto& into)
        {
            const auto value = companion::parseBounded (option.toRawUTF8(), word.toRawUTF8(), bounds, error);
            if (value)
                into = (std::remove_reference_t<decltype (into)>) *value;
            return value.has_value();
        };
        for (int i = 0; i < args.size(); ++i)
        {
            const auto& a = args[i];
            const bool valued = a == "--seconds" || a == "--rate" || a == "--block" || a == "--layout" || a == "--instances"
                             || a == "--out" || a == "--module" || a == "--chunks" || a == "--save-chunks";
            if (valued && i + 1 >= args.size())
                return (a + " wants a value").toStdString();
            if (a == "--seconds") { if (! number (a, args[++i], secondsBounds, o.seconds)) return error; }
            else if (a == "--rate") { if (! number (a, args[++i], rateBounds, o.rate)) return error; }
            else if (a == "--block") { if (! number (a, args[++i], blockBounds, o.block)) return error; }
            else if (a == "--instances") { if (! number (a, args[++i], instancesBounds, o.instances)) return error; }
            else if (a == "--layout")
            {
                o.layout = args[++i];
                if (aax::stemFormatNamed (o.layout.toStdString()) == AAX_eStemFormat_None)
                    return ("this host knows no layout '" + o.layout + "'; it knows " + knownLayouts().joinIntoString (", ")).toStdString();
            }
            else if (a == "--out") o.out = args[++i];
            else if (a == "--module") o.module = args[++i].toStdString();
            else if (a == "--chunks") o.chunksIn = args[++i].toStdString();
            else if (a == "--save-chunks") o.chunksOut = args[++i].toStdString();
            else if (a == "--bypass") o.bypass = true;
            else if (a == "--vary") o.vary = true;
            else if (a == "--help" || a == "-h") o.help = true;
            else return ("unknown option '" + a + "' (--help lists them)").toStdString();
        }
        return {};
    }

    // The plug-in runs inside the module; the host sees the region as the
    // companion does: who holds its lock, and the words of its header. Every
    // look goes through the region contract's file checks, so a FIFO, a
    // link or another user's file at the path is reported, never waited on.
    struct RegionView
    {
        enum class State { absent, refused, free, ours, others } state = State::absent;
        std::string why;              // for `refused`
        std::uint32_t underruns = 0;  // the region's count since its last claim
    };

    std::string refusalOf (const std::string& path)
    {
        struct stat info {};
        if (::lstat (path.c_str(), &info) != 0)
            return std::strerror (errno);
        if (S_ISLNK (info.st_mode)) return "a symbolic link";
        if (S_ISDIR (info.st_mode)) return "a folder";
        if (S_ISFIFO (info.st_mode)) return "a FIFO";
        if (! S_ISREG (info.st_mode)) return "not a plain file";
        if (info.st_uid != ::geteuid()) return "a file of user " + std::to_string (info.st_uid);
        if (info.st_nlink != 1) return "a file with " + std::to_string (info.st_nlink) + " links";
        return "not of the region's length";
    }

    RegionView lookAtRegion()
    {
        RegionView view;
        const auto path = MonitorShmHost::defaultPath();
        struct stat info {};
        if (::lstat (path.c_str(), &info) != 0 && errno == ENOENT)
            return view;

        const int fd = openRegionFile (path, false);
        if (fd < 0 || ! isUsableRegionFile (fd, regionBytes) || ::fstat (fd, &info) != 0)
        {
            if (fd >= 0)
                ::close (fd);
            view.state = RegionView::State::refused;
            view.why = refusalOf (path);
            return view;
        }
        if (::pread (fd, &view.underruns, sizeof view.underruns, (off_t) offsetof (MonitorShmHeader, underrunCount))
            != (ssize_t) sizeof view.underruns)
            view.underruns = 0;
        ::close (fd);

        // /proc/locks names a file by its file system's device (hex major:minor) and its inode.
        char id[64];
        std::snprintf (id, sizeof id, "%02x:%02x:%lu", major (info.st_dev), minor (info.st_dev), (unsigned long) info.st_ino);
        view.state = RegionView::State::free;
        std::ifstream locks ("/proc/locks");
        for (std::string line; std::getline (locks, line);)
        {
            std::istringstream fields (line);
            std::string number, kind, mode, access, pid, device;
            fields >> number >> kind >> mode >> access >> pid >> device;
            if (kind == "FLOCK" && device == id && pid != "->")
            {
                view.state = std::atol (pid.c_str()) == (long) ::getpid() ? RegionView::State::ours : RegionView::State::others;
                break;
            }
        }
        return view;
    }

    std::string describe (const RegionView& view)
    {
        switch (view.state)
        {
            case RegionView::State::ours: return "serving the region";
            case RegionView::State::others: return "standing by (another process serves)";
            case RegionView::State::free: return "region unclaimed";
            case RegionView::State::absent: return "no region";
            case RegionView::State::refused: return "the plug-in refuses the file at " + MonitorShmHost::defaultPath() + " (" + view.why + ")";
        }
        return "";
    }

}

int runPlayback (const juce::StringArray& args)
{
    RunOptions o;
    if (const auto error = parse (args, o); ! error.empty())
    {
        std::fprintf (stderr, "kestrune-host run: %s\n", error.c_str());
        return 2;
    }
    if (o.help)
    {
        printHelp (stdout);
        return 0;
    }

    const auto format = aax::stemFormatNamed (o.layout.toStdString());
    const auto channels = aax::stemFormatChannels (format);
    const auto totalFrames = (std::int64_t) std::llround (o.seconds * o.rate);
    aax::LoadError loadError;
    auto module = aax::Module::load (o.module, loadError);
    if (module == nullptr)
    {
        std::fprintf (stderr, "kestrune-host: %s\n", loadError.message.c_str());
        if (o.module == aax::builtModulePath())
            std::fprintf (stderr, "kestrune-host: that is the module this binary was built with; a copied binary needs --module PATH\n");
        return 1;
    }

    aax::InstanceSetup setup;
    setup.stemFormat = format;
    setup.sampleRate = o.rate;
    setup.maxBlock = o.block;
    std::vector<std::unique_ptr<aax::Instance>> instances;
    std::vector<aax::Instance*> running;
    std::optional<std::vector<aax::SavedChunk>> session;
    for (int i = 0; i < o.instances; ++i)
    {
        std::string error;
        auto instance = aax::Instance::create (*module, setup, error);
        if (instance == nullptr)
        {
            std::fprintf (stderr, "kestrune-host: the plug-in refuses the layout '%s': %s\n", o.layout.toRawUTF8(), error.c_str());
            return 2;
        }
        if (! o.chunksIn.empty() && ! session)
            session = aax::readChunkFile (o.chunksIn, instance->identifiers(), error);
        if (! o.chunksIn.empty() && ! session)
        {
            std::fprintf (stderr, "kestrune-host run: --chunks: %s\n", error.c_str());
            return 2;
        }
        if (session && ! aax::restoreChunks (*instance, *session, error))
        {
            std::fprintf (stderr, "kestrune-host run: the plug-in refuses the state in %s: %s\n", o.chunksIn.c_str(), error.c_str());
            return 1;
        }
        if (o.bypass && instance->setMasterBypass (true) != AAX_SUCCESS)
        {
            std::fprintf (stderr, "kestrune-host: the master bypass cannot be set\n");
            return 1;
        }
        running.push_back (instance.get());
        instances.push_back (std::move (instance));
    }

    WavOut wav; // before the first frame: a wrong folder is said at once
    if (std::string error; o.out.isNotEmpty() && ! wav.open (o.out, (int) o.rate, channels, error))
    {
        std::fprintf (stderr, "kestrune-host run: %s\n", error.c_str());
        return 1;
    }

    // Saved once now, so that a wrong folder is said before the first frame, and again at the end.
    std::vector<aax::SavedChunk> saved;
    auto saveSession = [&] (std::string& error) {
        return aax::saveChunks (*instances.front(), saved, error) && aax::writeChunkFile (o.chunksOut, saved, error);
    };
    if (std::string error; ! o.chunksOut.empty() && ! saveSession (error))
    {
        std::fprintf (stderr, "kestrune-host run: --save-chunks: %s\n", error.c_str());
        return 1;
    }

    aax::PlaybackOptions playback;
    playback.maxBlock = o.block;
    playback.varyBlocks = o.vary;
    playback.totalFrames = totalFrames;
    aax::Playback audio (running, playback);
    const auto trackChannels = instances.front()->numOutputs();
    TrackFifo handOver (trackChannels, std::llround (std::min (handOverSeconds * o.rate,
                                                               handOverBytes / ((double) trackChannels * sizeof (float)))));
    audio.streamTo (handOver);
    TrackSummary summary;
    std::vector<float> drained ((std::size_t) 4096 * (std::size_t) trackChannels);
    // Main thread: what the audio thread handed over, into the summary and the recording.
    auto drain = [&] {
        for (int got; (got = handOver.pop (drained.data(), 4096)) > 0;)
        {
            summary.add (drained.data(), got, trackChannels);
            if (o.out.isNotEmpty())
                wav.append (drained.data(), got);
        }
    };
    audio.start();

    double nextReport = 1.0;
    // One line rewritten in place on a terminal, a line each in a log.
    const bool terminal = ::isatty (STDOUT_FILENO) != 0;
    const char* progressStart = terminal ? "\r" : "";
    aax::waitUntil ([&] {
        const double at = (double) audio.framesPlayed() / o.rate;
        if (o.seconds > 2 && at >= nextReport)
        {
            const auto region = lookAtRegion();
            std::printf ("%s%5.1f / %.1f s  %s  underruns %u   ", progressStart, at, o.seconds, describe (region).c_str(), region.underruns);
            if (! terminal)
                std::printf ("\n");
            std::fflush (stdout);
            nextReport += 1.0;
        }
        return audio.finished();
    }, (int) (o.seconds * 1000) + 10000, [&] {
        drain();
        std::this_thread::sleep_for (std::chrono::milliseconds (10));
    });
    audio.stop();
    drain();
    if (o.seconds > 2 && terminal)
        std::printf ("\n");

    const auto region = lookAtRegion();
    std::string guiError;
    const auto view = instances.front()->openGui (guiError);
    std::printf ("kestrune-host run: %s through the AAX module, %d instance(s), %.0f Hz, block %d%s%s\n", o.layout.toRawUTF8(),
                 o.instances, o.rate, o.block, o.vary ? " (varying)" : "", o.bypass ? ", bypassed" : "");
    std::printf ("  module:         %s\n", module->path().c_str());
    std::printf ("  state:          %s\n", describe (region).c_str());
    std::printf ("  frames played:  %lld\n", (long long) audio.framesPlayed());
    std::printf ("  late blocks:    %lld of %lld (begun after their frames were due: the host's own misses)\n",
                 (long long) audio.lateBlocks(), (long long) audio.blocksBegun());
    const bool counted = region.state == RegionView::State::ours || region.state == RegionView::State::others
                      || region.state == RegionView::State::free;
    const auto regionCount = counted ? "; the region counts " + std::to_string (region.underruns) + " since its last claim" : std::string();
    std::printf ("  underruns:      %zu of %zu frames of the track silent%s\n", summary.silentFrames(), summary.framesCounted(),
                 regionCount.c_str());
    if (view)
        std::printf ("  view:           %.0f x %.0f (the GUI object's size; no native view to attach here)\n", view->width, view->height);
    else
        std::printf ("  view:           none (%s)\n", guiError.c_str());
    juce::StringArray unanswered;
    for (const auto& query : instances.front()->controller().unanswered())
        unanswered.addIfNotAlreadyThere (juce::String (query));
    if (! unanswered.isEmpty())
        std::printf ("  unanswered:     %s\n", unanswered.joinIntoString (", ").toRawUTF8());
    auto chunkList = [] (const std::vector<aax::SavedChunk>& chunks) {
        juce::StringArray parts;
        for (const auto& chunk : chunks)
            parts.add (juce::String (aax::chunkIdText (chunk.id())) + " " + juce::String ((int) chunk.data.size()) + " bytes");
        return parts.joinIntoString (", ");
    };
    if (session)
        std::printf ("  started from:   %s (%s)\n", o.chunksIn.c_str(), chunkList (*session).toRawUTF8());
    int status = 0;
    if (std::string error; ! o.chunksOut.empty())
    {
        if (saveSession (error))
            std::printf ("  saved state:    %s (%s)\n", o.chunksOut.c_str(), chunkList (saved).toRawUTF8());
        else
        {
            std::fprintf (stderr, "kestrune-host run: --save-chunks: %s\n", error.c_str());
            status = 1;
        }
    }
    if (o.out.isNotEmpty())
    {
        summary.describeSignal (o.rate);
        if (std::string error; ! wav.finish (error))
        {
            std::fprintf (stderr, "kestrune-host run: %s\n", error.c_str());
            status = 1;
        }
        else if (handOver.dropped() == 0)
            std::printf ("  wrote:          %s (32-bit float, the track's channels in AAX order)\n", o.out.toRawUTF8());
    }
    if (const auto missing = handOver.dropped(); missing > 0)
    {
        // The audio thread found the FIFO full: this machine or its disk fell behind the track.
        if (o.out.isNotEmpty())
            std::fprintf (stderr, "kestrune-host run: %s is missing %lld of the track's %lld frames: the recording fell behind the audio thread\n",
                          o.out.toRawUTF8(), (long long) missing, (long long) audio.framesPlayed());
        else
            std::fprintf (stderr, "kestrune-host run: the summary misses %lld of the track's %lld frames: the count fell behind the audio thread\n",
                          (long long) missing, (long long) audio.framesPlayed());
        status = 1;
    }
    instances.clear();
    return status;
}

} // namespace kestrune::host
