#include "RunCommand.h"
#include "PluginHost.h"

#include "PluginEditor.h"
#include "PluginProcessor.h"

#include <cmath>
#include <cstdio>
#include <sndfile.h>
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
            nonZero += channel[i] != 0.0f;
            if (i > 0 && (channel[i - 1] < 0.0f) != (channel[i] < 0.0f))
                ++crossings;
        }
        const double seconds = (double) channel.size() / rate;
        std::printf ("  channel 0:      rms %.4f, %.1f%% of samples non-zero, about %.1f Hz by zero crossings\n",
                     channel.empty() ? 0.0 : std::sqrt (energy / (double) channel.size()),
                     channel.empty() ? 0.0 : 100.0 * (double) nonZero / (double) channel.size(),
                     seconds > 0 ? (double) crossings / 2.0 / seconds : 0.0);
    }

    const char* stateName (int code)
    {
        switch (code)
        {
            case 3: return "in use";
            case 2: return "connected";
            case 1: return "waiting";
            default: return "not connected";
        }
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

    std::vector<std::unique_ptr<PluginInstance>> instances;
    std::vector<PluginInstance*> running;
    for (int i = 0; i < o.instances; ++i)
    {
        auto instance = std::make_unique<PluginInstance>();
        if (! instance->applyLayout (layoutNamed (o.layout)))
        {
            std::fprintf (stderr, "kestrune-host: the plug-in refuses the layout '%s'\n", o.layout.toRawUTF8());
            return 2;
        }
        instance->prepare (o.rate, o.block);
        running.push_back (instance.get());
        instances.push_back (std::move (instance));
    }

    const auto totalFrames = (std::int64_t) (o.seconds * o.rate);
    AudioThread audio (running, { o.block, o.vary, true, totalFrames, o.out.isNotEmpty() ? totalFrames : 0 });
    audio.setBypassed (o.bypass);
    audio.start();

    auto& first = instances.front()->as<KestruneMonitorAudioProcessor>();
    double nextReport = 1.0;
    // One line rewritten in place on a terminal, a line each in a log.
    const bool terminal = ::isatty (STDOUT_FILENO) != 0;
    const char* progressStart = terminal ? "\r" : "";
    pumpMessagesUntil ([&] {
        const double at = (double) audio.framesPlayed() / o.rate;
        if (o.seconds > 2 && at >= nextReport)
        {
            std::printf ("%s%5.1f / %.1f s  %s  underruns %u   ", progressStart, at, o.seconds,
                         first.isMonitorActive() ? "serving" : first.alreadyInstantiated() ? "standing by" : "closed",
                         first.underruns());
            if (! terminal)
                std::printf ("\n");
            std::fflush (stdout);
            nextReport += 1.0;
        }
        return audio.finished();
    }, (int) (o.seconds * 1000) + 10000);
    audio.stop();
    if (o.seconds > 2 && terminal)
        std::printf ("\n");

    auto* view = dynamic_cast<KestruneMonitorAudioProcessorEditor*> (instances.front()->openEditor());
    std::printf ("kestrune-host run: %s, %d instance(s), %.0f Hz, block %d%s%s\n", o.layout.toRawUTF8(), o.instances, o.rate,
                 o.block, o.vary ? " (varying)" : "", o.bypass ? ", bypassed" : "");
    std::printf ("  state:          %s\n", first.isMonitorActive() ? "serving the region"
                                           : first.alreadyInstantiated() ? "standing by (another instance serves)" : "link closed");
    std::printf ("  frames played:  %lld\n", (long long) audio.framesPlayed());
    std::printf ("  underruns:      %u frames\n", first.underruns());
    if (view != nullptr)
        std::printf ("  panel:          %s | %s\n", stateName (view->currentState()), view->statusDetail().toRawUTF8());
    if (o.out.isNotEmpty())
    {
        describeSignal (audio.captured().empty() ? std::vector<float>() : audio.captured()[0], o.rate);
        if (! writeWav (o.out, audio.captured(), (int) o.rate))
        {
            std::fprintf (stderr, "kestrune-host: cannot write %s\n", o.out.toRawUTF8());
            return 1;
        }
        std::printf ("  wrote:          %s (32-bit float)\n", o.out.toRawUTF8());
    }
    instances.clear();
    return 0;
}

} // namespace kestrune::host
