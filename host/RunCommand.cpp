#include "RunCommand.h"

#include "MonitorShmHost.h"
#include "aax/Instance.h"
#include "aax/Module.h"
#include "aax/Playback.h"

#include <cmath>
#include <cstddef>
#include <cstring>
#include <functional>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <sndfile.h>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace kestrune::host
{

namespace
{
    struct RunOptions
    {
        double seconds = 5, rate = 48000;
        int block = 512, instances = 1;
        juce::String layout = "stereo", out;
        bool bypass = false, vary = false;
    };

    bool parse (const juce::StringArray& args, RunOptions& o)
    {
        for (int i = 0; i < args.size(); ++i)
        {
            const auto& a = args[i];
            const bool hasValue = i + 1 < args.size();
            if (a == "--seconds" && hasValue) o.seconds = args[++i].getDoubleValue();
            else if (a == "--rate" && hasValue) o.rate = args[++i].getDoubleValue();
            else if (a == "--block" && hasValue) o.block = args[++i].getIntValue();
            else if (a == "--layout" && hasValue) o.layout = args[++i];
            else if (a == "--instances" && hasValue) o.instances = args[++i].getIntValue();
            else if (a == "--out" && hasValue) o.out = args[++i];
            else if (a == "--bypass") o.bypass = true;
            else if (a == "--vary") o.vary = true;
            else return false;
        }
        return o.seconds > 0 && o.rate >= 1 && o.block >= 1 && o.block <= 65536 && o.instances >= 1 && o.instances <= 64;
    }

    bool writeWav (const juce::String& file, const std::vector<std::vector<float>>& planar, int rate)
    {
        if (planar.empty())
            return false;
        SF_INFO info {};
        info.samplerate = rate;
        info.channels = (int) planar.size();
        info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
        SNDFILE* handle = sf_open (file.toRawUTF8(), SFM_WRITE, &info);
        if (handle == nullptr)
            return false;
        const auto frames = planar[0].size();
        std::vector<float> interleaved (frames * planar.size());
        for (std::size_t j = 0; j < frames; ++j)
            for (std::size_t k = 0; k < planar.size(); ++k)
                interleaved[j * planar.size() + k] = planar[k][j];
        const bool ok = sf_writef_float (handle, interleaved.data(), (sf_count_t) frames) == (sf_count_t) frames;
        sf_close (handle);
        return ok;
    }

    // What a person wants to know of the track: is there sound, and which.
    void describeSignal (const std::vector<float>& channel, double rate)
    {
        double energy = 0;
        std::size_t crossings = 0, nonZero = 0;
        for (std::size_t i = 0; i < channel.size(); ++i)
        {
            energy += (double) channel[i] * channel[i];
            nonZero += std::not_equal_to<float>() (channel[i], 0.0f);
            if (i > 0 && (channel[i - 1] < 0.0f) != (channel[i] < 0.0f))
                ++crossings;
        }
        const double seconds = (double) channel.size() / rate;
        std::printf ("  channel 0:      rms %.4f, %.1f%% of samples non-zero, about %.1f Hz by zero crossings\n",
                     channel.empty() ? 0.0 : std::sqrt (energy / (double) channel.size()),
                     channel.empty() ? 0.0 : 100.0 * (double) nonZero / (double) channel.size(),
                     seconds > 0 ? (double) crossings / 2.0 / seconds : 0.0);
    }

    // The plug-in runs inside the module; the host sees the region as the
    // companion does: who holds its lock, and the words of its header.
    enum class RegionState { absent, free, ours, others };

    RegionState regionState()
    {
        struct stat file {};
        if (::stat (MonitorShmHost::defaultPath().c_str(), &file) != 0)
            return RegionState::absent;
        char id[64];
        std::snprintf (id, sizeof id, ":%lu", (unsigned long) file.st_ino);
        std::ifstream locks ("/proc/locks");
        for (std::string line; std::getline (locks, line);)
        {
            std::istringstream fields (line);
            std::string number, kind, mode, access, pid, device;
            fields >> number >> kind >> mode >> access >> pid >> device;
            if (kind == "FLOCK" && device.size() > std::strlen (id) && device.compare (device.size() - std::strlen (id), std::string::npos, id) == 0)
                return std::stol (pid) == (long) ::getpid() ? RegionState::ours : RegionState::others;
        }
        return RegionState::free;
    }

    std::uint32_t headerWord (std::size_t offset)
    {
        std::uint32_t value = 0;
        const int fd = ::open (MonitorShmHost::defaultPath().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        if (fd >= 0)
        {
            if (::pread (fd, &value, sizeof value, (off_t) offset) != (ssize_t) sizeof value)
                value = 0;
            ::close (fd);
        }
        return value;
    }

    std::uint32_t regionUnderruns() { return headerWord (offsetof (MonitorShmHeader, underrunCount)); }

    const char* describe (RegionState state)
    {
        switch (state)
        {
            case RegionState::ours: return "serving the region";
            case RegionState::others: return "standing by (another process serves)";
            case RegionState::free: return "region unclaimed";
            case RegionState::absent: return "no region";
        }
        return "";
    }

}

int runPlayback (const juce::StringArray& args)
{
    RunOptions o;
    if (! parse (args, o))
    {
        std::fprintf (stderr, "usage: kestrune-host run [--seconds S] [--rate R] [--block B] [--layout mono|stereo|quad|5.0|5.1|"
                              "5.1.2|5.1.4|7.0|7.1|7.1.2|7.1.4] [--instances N] [--bypass] [--vary] [--out FILE.wav]\n");
        return 2;
    }

    aax::LoadError loadError;
    auto module = aax::Module::load (aax::builtModulePath(), loadError);
    if (module == nullptr)
    {
        std::fprintf (stderr, "kestrune-host: %s\n", loadError.message.c_str());
        return 1;
    }

    aax::InstanceSetup setup;
    setup.stemFormat = aax::stemFormatNamed (o.layout.toStdString());
    setup.sampleRate = o.rate;
    setup.maxBlock = o.block;
    std::vector<std::unique_ptr<aax::Instance>> instances;
    std::vector<aax::Instance*> running;
    for (int i = 0; i < o.instances; ++i)
    {
        std::string error;
        auto instance = aax::Instance::create (*module, setup, error);
        if (instance == nullptr)
        {
            std::fprintf (stderr, "kestrune-host: the plug-in refuses the layout '%s': %s\n", o.layout.toRawUTF8(), error.c_str());
            return 2;
        }
        if (o.bypass && instance->setMasterBypass (true) != AAX_SUCCESS)
        {
            std::fprintf (stderr, "kestrune-host: the master bypass cannot be set\n");
            return 1;
        }
        running.push_back (instance.get());
        instances.push_back (std::move (instance));
    }

    const auto totalFrames = (std::int64_t) (o.seconds * o.rate);
    aax::PlaybackOptions playback;
    playback.maxBlock = o.block;
    playback.varyBlocks = o.vary;
    playback.totalFrames = totalFrames;
    playback.captureFrames = o.out.isNotEmpty() ? totalFrames : 0;
    aax::Playback audio (running, playback);
    audio.start();

    double nextReport = 1.0;
    // One line rewritten in place on a terminal, a line each in a log.
    const bool terminal = ::isatty (STDOUT_FILENO) != 0;
    const char* progressStart = terminal ? "\r" : "";
    aax::waitUntil ([&] {
        const double at = (double) audio.framesPlayed() / o.rate;
        if (o.seconds > 2 && at >= nextReport)
        {
            std::printf ("%s%5.1f / %.1f s  %s  underruns %u   ", progressStart, at, o.seconds,
                         describe (regionState()), regionUnderruns());
            if (! terminal)
                std::printf ("\n");
            std::fflush (stdout);
            nextReport += 1.0;
        }
        return audio.finished();
    }, (int) (o.seconds * 1000) + 10000, [] { std::this_thread::sleep_for (std::chrono::milliseconds (10)); });
    audio.stop();
    if (o.seconds > 2 && terminal)
        std::printf ("\n");

    std::string guiError;
    const auto view = instances.front()->openGui (guiError);
    std::printf ("kestrune-host run: %s through the AAX module, %d instance(s), %.0f Hz, block %d%s%s\n", o.layout.toRawUTF8(),
                 o.instances, o.rate, o.block, o.vary ? " (varying)" : "", o.bypass ? ", bypassed" : "");
    std::printf ("  module:         %s\n", module->path().c_str());
    std::printf ("  state:          %s\n", describe (regionState()));
    std::printf ("  frames played:  %lld\n", (long long) audio.framesPlayed());
    std::printf ("  underruns:      %u frames (the region's count)\n", regionUnderruns());
    if (view)
        std::printf ("  view:           %.0f x %.0f (the GUI object's size; no native view to attach here)\n", view->width, view->height);
    else
        std::printf ("  view:           none (%s)\n", guiError.c_str());
    juce::StringArray unanswered;
    for (const auto& query : instances.front()->controller().unanswered())
        unanswered.addIfNotAlreadyThere (juce::String (query));
    if (! unanswered.isEmpty())
        std::printf ("  unanswered:     %s\n", unanswered.joinIntoString (", ").toRawUTF8());
    if (o.out.isNotEmpty())
    {
        describeSignal (audio.captured().empty() ? std::vector<float>() : audio.captured()[0], o.rate);
        if (! writeWav (o.out, audio.captured(), (int) o.rate))
        {
            std::fprintf (stderr, "kestrune-host: cannot write %s\n", o.out.toRawUTF8());
            return 1;
        }
        std::printf ("  wrote:          %s (32-bit float, the track's channels in AAX order)\n", o.out.toRawUTF8());
    }
    instances.clear();
    return 0;
}

} // namespace kestrune::host
