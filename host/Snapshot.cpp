#include "Snapshot.h"

#include "Arguments.h"
#include "PluginEditor.h"
#include "RegionWriter.h"

#include <cerrno>
#include <cstring>
#include <iostream>

#include <fcntl.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kestrune::host
{

namespace
{
    constexpr int hostBlockSize = 512;

    // Long enough for two ticks of the processor's and the editor's timers.
    constexpr int settleMilliseconds = 300;

    std::unique_ptr<PluginInstance> createPrepared (double sampleRate)
    {
        auto instance = std::make_unique<PluginInstance>();
        instance->prepare (sampleRate, hostBlockSize);
        return instance;
    }

    juce::String stateName (int state)
    {
        switch (state)
        {
            case 3: return "inuse";
            case 2: return "connected";
            case 1: return "waiting";
            case 0: return "notconnected";
            default: return "unknown";
        }
    }

    int shownState (const juce::AudioProcessorEditor* editor)
    {
        if (auto* panel = dynamic_cast<const KestruneMonitorAudioProcessorEditor*> (editor))
            return panel->currentState();
        return -1;
    }

    constexpr companion::NumberBounds rateBounds { 8000, 384000, true, true, "Hz" };

    bool writeText (const char* file, const std::string& text)
    {
        const int fd = ::open (file, O_WRONLY | O_CLOEXEC);
        const bool ok = fd >= 0 && ::write (fd, text.data(), text.size()) == (ssize_t) text.size();
        if (fd >= 0)
            ::close (fd);
        return ok;
    }

    // A state is faked on a /tmp of this process's own (a mount namespace, as
    // the fuzzer's jobs run), so the user's real region, and whatever serves
    // or writes it, is never touched, and nothing is left behind when the
    // process is killed. Must run before any thread starts. Empty when done,
    // else why not.
    std::string enterPrivateTmp()
    {
        const auto uid = ::geteuid();
        const auto gid = ::getegid();
        if (::unshare (CLONE_NEWNS) != 0)
        {
            // Without the privilege, a user namespace that maps this user to itself.
            if (errno != EPERM || ::unshare (CLONE_NEWUSER | CLONE_NEWNS) != 0)
                return std::string ("unshare: ") + std::strerror (errno);
            if (! writeText ("/proc/self/setgroups", "deny")
                || ! writeText ("/proc/self/uid_map", std::to_string (uid) + " " + std::to_string (uid) + " 1")
                || ! writeText ("/proc/self/gid_map", std::to_string (gid) + " " + std::to_string (gid) + " 1"))
                return std::string ("mapping this user into the namespace: ") + std::strerror (errno);
        }
        if (::mount ("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            return std::string ("making the mounts private: ") + std::strerror (errno);
        if (::mount ("kestrune-snapshot", "/tmp", "tmpfs", MS_NOSUID | MS_NODEV, "size=16m,mode=1777") != 0)
            return std::string ("mounting a private /tmp: ") + std::strerror (errno);
        return {};
    }

    void printHelp (std::ostream& to)
    {
        to << "usage: kestrune-host snapshot --out FILE.png [--state connected|waiting|inuse|notconnected] [--rate HZ]\n"
              "Renders the plug-in's status panel (processor and editor made directly) to a PNG.\n"
              "  --out FILE.png   where to write it (required); the folder must exist and be writable\n"
              "  --state NAME     the state to bring about: connected, waiting, inuse or notconnected; default: none,\n"
              "                   one instance on whatever " << MonitorShmHost::defaultPath() << " holds now.\n"
              "                   A state is arranged on a private /tmp of the process's own (a mount namespace),\n"
              "                   never on the real region; where none can be had, snapshot refuses and says why\n"
              "  --rate HZ        the host's sample rate the panel shows (" << companion::describeBounds (rateBounds) << "); default 48000\n";
    }
}

std::optional<Arrangement> arrangementNamed (const juce::String& name)
{
    if (name == "notconnected") return Arrangement::notConnected;
    if (name == "waiting")      return Arrangement::waiting;
    if (name == "connected")    return Arrangement::connected;
    if (name == "inuse")        return Arrangement::inUse;
    return std::nullopt;
}

int displayStateOf (Arrangement arrangement)
{
    switch (arrangement)
    {
        case Arrangement::inUse:        return 3;
        case Arrangement::connected:    return 2;
        case Arrangement::waiting:      return 1;
        case Arrangement::notConnected: return 0;
        case Arrangement::asFound:      break;
    }
    return -1;
}

StatusScene::StatusScene (Arrangement arrangement, double sampleRate)
{
    const auto path = MonitorShmHost::defaultPath();

    if (arrangement == Arrangement::notConnected)
    {
        if (! clearRegionPath())
            return;
        if (::mkdir (path.c_str(), 0700) != 0)
        {
            trouble = "cannot put a folder at " + juce::String (path) + ": " + juce::String (std::strerror (errno));
            return;
        }
        blocked = true;
    }

    if (arrangement == Arrangement::inUse)
        serving = createPrepared (sampleRate);

    shown = createPrepared (sampleRate);

    if (arrangement == Arrangement::connected)
    {
        // Only after the claim: claiming clears the companion's liveness bit.
        companionWriter = std::make_unique<companion::RegionWriter>();
        if (! companionWriter->open (path, false))
            trouble = "the companion stand-in cannot open " + juce::String (path);
    }

    openEditor();
    pump (settleMilliseconds);

    if (const int wanted = displayStateOf (arrangement); trouble.isEmpty() && wanted >= 0)
        if (const int got = shownState (editor()); got != wanted)
            trouble = "the region's conditions give the state " + stateName (got) + ", not " + stateName (wanted)
                    + " (is another instance or a companion using " + juce::String (path) + "?)";
}

StatusScene::~StatusScene()
{
    closeEditor(); // a host's order: the editor before any processor
    for (auto* instance : { shown.get(), serving.get() })
        if (instance != nullptr)
            instance->processor().releaseResources();
    shown.reset();
    serving.reset();
    companionWriter.reset();
    if (blocked)
        ::rmdir (MonitorShmHost::defaultPath().c_str());
}

bool StatusScene::clearRegionPath()
{
    const auto path = MonitorShmHost::defaultPath();
    struct stat info {};
    if (::lstat (path.c_str(), &info) != 0)
        return true;

    // A region someone serves stays: removing it would cut that instance off.
    if (S_ISREG (info.st_mode))
    {
        const int fd = ::open (path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
        const bool free = fd >= 0 && ::flock (fd, LOCK_EX | LOCK_NB) == 0;
        if (fd >= 0)
            ::close (fd);
        if (! free)
        {
            trouble = "another instance serves " + juce::String (path) + "; close it first";
            return false;
        }
    }

    if ((S_ISDIR (info.st_mode) ? ::rmdir (path.c_str()) : ::unlink (path.c_str())) != 0)
    {
        trouble = "cannot clear " + juce::String (path) + ": " + juce::String (std::strerror (errno));
        return false;
    }
    return true;
}

juce::AudioProcessorEditor* StatusScene::openEditor()
{
    return shown != nullptr ? shown->openEditor() : nullptr;
}

void StatusScene::closeEditor()
{
    if (shown != nullptr)
        shown->closeEditor();
}

void StatusScene::pump (int milliseconds)
{
    if (companionWriter != nullptr)
        companionWriter->stamp();
    juce::MessageManager::getInstance()->runDispatchLoopUntil (milliseconds);
    if (companionWriter != nullptr)
        companionWriter->stamp();
}

juce::Image StatusScene::render() const
{
    auto* view = editor();
    if (view == nullptr)
        return {};
    return view->createComponentSnapshot (view->getLocalBounds());
}

int runSnapshot (const juce::StringArray& args, StateTmp where)
{
    const auto usage = [] (const juce::String& why)
    {
        std::cerr << "kestrune-host snapshot: " << why << "\n";
        return 2;
    };

    juce::String out;
    Arrangement arrangement = Arrangement::asFound;
    double sampleRate = 48000.0;

    for (int i = 0; i < args.size(); ++i)
    {
        const auto& word = args[i];
        const bool valued = word == "--out" || word == "--state" || word == "--rate";
        if (valued && i + 1 >= args.size())
            return usage (word + " wants a value");
        if (word == "--out")
            out = args[++i];
        else if (word == "--state")
        {
            const auto named = arrangementNamed (args[++i]);
            if (! named)
                return usage ("no state '" + args[i] + "': connected, waiting, inuse or notconnected");
            arrangement = *named;
        }
        else if (word == "--rate")
        {
            std::string error;
            const auto rate = companion::parseBounded ("--rate", args[++i].toRawUTF8(), rateBounds, error);
            if (! rate)
                return usage (error);
            sampleRate = *rate;
        }
        else if (word == "--help" || word == "-h")
        {
            printHelp (std::cout);
            return 0;
        }
        else
            return usage ("unknown option '" + word + "' (--help lists them)");
    }
    if (out.isEmpty())
        return usage ("--out FILE.png is required (--help lists the options)");

    // Opened before /tmp may be replaced, so that a file under /tmp lands in
    // the user's /tmp; and before anything is arranged, so that a wrong folder
    // is said at once, with the system's reason. No folder is made.
    const auto file = juce::File::getCurrentWorkingDirectory().getChildFile (out);
    const auto fullPath = file.getFullPathName();
    bool created = true;
    int fd = ::open (fullPath.toRawUTF8(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NONBLOCK, 0644);
    if (fd < 0 && errno == EEXIST)
    {
        created = false;
        fd = ::open (fullPath.toRawUTF8(), O_WRONLY | O_CLOEXEC | O_NONBLOCK);
    }
    struct stat info {};
    if (fd < 0 || ::fstat (fd, &info) != 0 || ! S_ISREG (info.st_mode))
    {
        std::cerr << "kestrune-host snapshot: cannot write " << fullPath << ": " << (fd < 0 ? std::strerror (errno) : "not a plain file") << "\n";
        if (fd >= 0)
            ::close (fd);
        return 1;
    }
    const auto fail = [&] (const juce::String& why)
    {
        std::cerr << "kestrune-host snapshot: " << why << "\n";
        ::close (fd);
        if (created)
            ::unlink (fullPath.toRawUTF8());
        return 1;
    };

    if (arrangement != Arrangement::asFound && where == StateTmp::privateTmp)
        if (const auto why = enterPrivateTmp(); ! why.empty())
            return fail ("--state is arranged only on a private /tmp, so that the user's region is never touched, and none can be had here ("
                         + juce::String (why) + ")");

    juce::ScopedJuceInitialiser_GUI juce;
    StatusScene scene (arrangement, sampleRate);
    if (scene.problem().isNotEmpty())
        return fail (scene.problem());

    juce::MemoryOutputStream png;
    const auto image = scene.render();
    if (! image.isValid() || ! juce::PNGImageFormat().writeImageToStream (image, png))
        return fail ("the panel did not render");
    if (::ftruncate (fd, 0) != 0 || ::write (fd, png.getData(), png.getDataSize()) != (ssize_t) png.getDataSize() || ::close (fd) != 0)
    {
        const int why = errno;
        if (created)
            ::unlink (fullPath.toRawUTF8());
        std::cerr << "kestrune-host snapshot: cannot write " << fullPath << ": " << std::strerror (why) << "\n";
        return 1;
    }

    std::cout << fullPath << " (" << stateName (shownState (scene.editor())) << ")\n";
    return 0;
}

} // namespace kestrune::host
