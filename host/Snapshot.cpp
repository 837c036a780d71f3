#include "Snapshot.h"

#include "HostCommands.h"
#include "MonitorShmHost.h"
#include "PluginEditor.h"
#include "RegionWriter.h"
#include "StopSignals.h"
#include "XDisplay.h"
#include "aax/Instance.h"
#include "aax/Module.h"
#include "aax/Names.h"
#include "aax/Playback.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <iostream>
#include <thread>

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
int lastShownState = -1; // what the last picture showed

// Set, with the stop signals held, once the PNG is in place under its name.
std::atomic<bool> picturePlaced { false };
static_assert (std::atomic<bool>::is_always_lock_free); // read in a signal handler

void say (const char* text) { [[maybe_unused]] const auto written = ::write (STDERR_FILENO, text, std::strlen (text)); }

// A stop ends the snapshot at once, saying so, with 128 + the signal, as
// `run`'s stop does: its private /tmp and its display go with the process.
void onSnapshotStop (int signal)
{
    say ("kestrune-host snapshot: stopped by ");
    say (stopSignalName (signal));
    say (picturePlaced ? "; the picture was written\n" : "; no picture written\n");
    ::_exit (128 + signal);
}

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

// The PNG's file: opened in its folder before anything is arranged (a
// wrong folder is said at once, and the folder stays reachable from a
// private /tmp), written under no name (O_TMPFILE) and linked into place
// only when whole, so a signal or a failure leaves the old file or none
// and nothing beside it.
class PictureFile
{
public:
    ~PictureFile()
    {
        if (data >= 0)
            ::close (data);
        if (folder >= 0)
            ::close (folder);
    }

    // Empty when the folder takes a file, else why not.
    std::string open (const juce::File& target)
    {
        name = target.getFileName().toStdString();
        const auto parent = target.getParentDirectory().getFullPathName().toStdString();
        folder = ::open (parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (folder < 0)
            return std::strerror (errno);
        struct stat info = {};
        if (::fstatat (folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && ! S_ISREG (info.st_mode))
            return "not a plain file";
        data = ::open (parent.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0644);
        if (data >= 0)
            return {};
        if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)
            return std::strerror (errno);
        // A file system without unnamed files: a named one, made at the end.
        return ::faccessat (folder, ".", W_OK, AT_EACCESS) == 0 ? std::string() : std::string (std::strerror (errno));
    }

    // The bytes into place under the target's name; empty when done, else why not.
    std::string write (const void* bytes, std::size_t size)
    {
        // No stop signal between the first byte and the rename: it would leave a name behind.
        sigset_t stops, before;
        sigemptyset (&stops);
        for (const int signal : { SIGINT, SIGTERM, SIGHUP, SIGQUIT })
            sigaddset (&stops, signal);
        ::pthread_sigmask (SIG_BLOCK, &stops, &before);
        const auto why = place (bytes, size);
        picturePlaced = why.empty();
        ::pthread_sigmask (SIG_SETMASK, &before, nullptr);
        return why;
    }

private:
    std::string place (const void* bytes, std::size_t size)
    {
        const auto temporary = "." + name + ".kestrune-" + std::to_string (::getpid());
        const bool unnamed = data >= 0;
        if (! unnamed)
            data = ::openat (folder, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (data < 0)
            return std::strerror (errno);
        const bool named = ! unnamed;
        auto failed = [&]
        {
            const std::string why = std::strerror (errno);
            if (named)
                ::unlinkat (folder, temporary.c_str(), 0);
            return why;
        };
        if (::write (data, bytes, size) != (ssize_t) size || ::fsync (data) != 0)
            return failed();
        // The unnamed file gets the temporary name, then the target's, which replaces any old file whole.
        const auto self = "/proc/self/fd/" + std::to_string (data);
        if (unnamed && ::linkat (AT_FDCWD, self.c_str(), folder, temporary.c_str(), AT_SYMLINK_FOLLOW) != 0)
            return std::strerror (errno);
        if (::renameat (folder, temporary.c_str(), folder, name.c_str()) != 0)
        {
            const std::string why = std::strerror (errno);
            ::unlinkat (folder, temporary.c_str(), 0);
            return why;
        }
        return {};
    }

    std::string name;
    int folder = -1, data = -1;
};

// The module's binary opened while the real /tmp is in view: a build
// under /tmp is hidden once the private one is mounted, the open file is
// not. The path to load it by, or empty with `why` said.
std::string keepModuleReachable (const std::string& module, std::string& why)
{
    const auto binary = aax::moduleBinary (module);
    const int fd = ::open (binary.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
    {
        why = module + ": no module file at " + binary + " (" + std::strerror (errno) + ")";
        return {};
    }
    return "/proc/self/fd/" + std::to_string (fd); // open for the process's life, as the loaded module is
}
}
namespace
{
// The colour of each state's words (the editor's paint), by display state.
constexpr std::uint32_t stateColours[] = { 0xF3F3F3, 0xC8C8C8, 0x4EC8FF, 0xFFB347 };
constexpr int panelWidth = 560, panelHeight = 220;

// The state the picture shows: the one whose colour its words are in.
int stateShown (const Picture& picture)
{
    int best = -1, most = 300; // fewer pixels than a word's are no words
    for (int state = 0; state < 4; ++state)
    {
        int n = 0;
        for (int y = 44; y < picture.height; ++y)
            for (int x = 0; x < picture.width; ++x)
                n += picture.at (x, y) == stateColours[state];
        if (n > most)
        {
            most = n;
            best = state;
        }
    }
    return best;
}

bool paintedPanel (const Picture& picture)
{
    return picture.width >= panelWidth && picture.height >= panelHeight && picture.at (300, 5) == 0x1C1C1C
           && picture.at (300, 210) == 0x141414;
}

// One display for the process, opened before the module is first loaded:
// the module's JUCE connects where $DISPLAY says, once, and keeps it.
XDisplay* processDisplay (juce::String& trouble)
{
    static std::unique_ptr<XDisplay> display;
    std::string error;
    if (display == nullptr)
        display = XDisplay::open (error, "kestrune-host snapshot");
    if (display == nullptr)
        trouble = "the panel is shown in an X window: " + juce::String (error);
    return display.get();
}

// The region's path held by a folder (the state "not connected") for as
// long as this lives, so that no instance can claim it.
class BlockedRegionPath
{
public:
    BlockedRegionPath() = default;
    BlockedRegionPath (const BlockedRegionPath&) = delete;
    BlockedRegionPath& operator= (const BlockedRegionPath&) = delete;
    ~BlockedRegionPath()
    {
        if (blocked)
            ::rmdir (MonitorShmHost::defaultPath().c_str());
    }

    bool block (juce::String& trouble) { return blocked = blockRegionPath (trouble); }

private:
    bool blocked = false;
};

// What the arrangement puts around the region: the instance shown, one
// serving before it for "in use", the companion writing for "connected".
// Members go in reverse: the instances first, the companion last.
struct SceneInstances
{
    std::unique_ptr<companion::RegionWriter> companionWriter;
    std::unique_ptr<aax::Instance> serving, shown;
};

// The scene's instances; `trouble` says why when one could not be made.
SceneInstances makeInstances (aax::Module& module, Arrangement arrangement, double sampleRate,
                              const std::string& layout, juce::String& trouble)
{
    aax::InstanceSetup setup;
    setup.sampleRate = sampleRate;
    setup.stemFormat = aax::stemFormatNamed (layout);
    setup.maxBlock = sceneBlockSize;
    SceneInstances made;
    std::string error;
    if (arrangement == Arrangement::inUse)
        made.serving = aax::Instance::create (module, setup, error);
    if (arrangement != Arrangement::inUse || made.serving != nullptr)
        made.shown = aax::Instance::create (module, setup, error);
    if (made.shown == nullptr)
        trouble = "the plug-in made no instance: " + juce::String (error);
    else if (arrangement == Arrangement::connected)
        made.companionWriter = companionOnRegion (trouble);
    return made;
}

// A top-level window of the host's, mapped, for as long as this lives; 0
// when the window manager did not map it.
class HostWindow
{
public:
    explicit HostWindow (XDisplay& on)
        : display (on), id (on.createWindow (panelWidth, panelHeight, "Kestrune Monitor"))
    {
    }
    HostWindow (const HostWindow&) = delete;
    HostWindow& operator= (const HostWindow&) = delete;
    ~HostWindow()
    {
        if (id != 0)
            display.destroyWindow (id);
    }

    XDisplay& display;
    const std::uintptr_t id;
};

// The instance's GUI closed when this goes, before the window and the
// instance do, as a host does.
class GuiShown
{
public:
    explicit GuiShown (aax::Instance& shown) : instance (shown) {}
    GuiShown (const GuiShown&) = delete;
    GuiShown& operator= (const GuiShown&) = delete;
    ~GuiShown() { instance.closeGui(); }

private:
    aax::Instance& instance;
};

// The window's content once the panel is painted and the state settled:
// two ticks of the timers past the first paint, bounded generously. Null,
// with `trouble` saying why, when it never was.
std::optional<Picture> settledPicture (const HostWindow& window, aax::Instance& shown,
                                       companion::RegionWriter* companionWriter, int wanted, juce::String& trouble)
{
    std::optional<Picture> picture;
    int settled = 0;
    aax::waitUntil (
        [&]
        {
            if (companionWriter != nullptr)
                companionWriter->stamp();
            shown.guiTimerWakeup();
            picture = window.display.grab (window.id);
            const bool showing = picture && paintedPanel (*picture)
                                 && (wanted < 0 ? stateShown (*picture) >= 0 : stateShown (*picture) == wanted);
            settled = showing ? settled + 1 : 0;
            return settled * 20 >= settleMilliseconds;
        },
        60000, [] { std::this_thread::sleep_for (std::chrono::milliseconds (20)); });
    const int got = picture ? stateShown (*picture) : -1;
    if (! picture || ! paintedPanel (*picture))
        trouble = "the plug-in's GUI painted no panel into the window within a minute";
    else if (wanted >= 0 && got != wanted)
        trouble = wrongStateTrouble (got, wanted);
    else
    {
        lastShownState = got;
        return picture;
    }
    return std::nullopt;
}

juce::Image imageOf (const Picture& picture)
{
    juce::Image image (juce::Image::ARGB, picture.width, picture.height, false);
    const juce::Image::BitmapData pixels (image, juce::Image::BitmapData::writeOnly);
    for (int y = 0; y < picture.height; ++y)
        for (int x = 0; x < picture.width; ++x)
            pixels.setPixelColour (x, y, juce::Colour ((juce::uint32) (0xFF000000u | picture.at (x, y))));
    return image;
}
}

// The panel as a host shows it: the plug-in in its AAX module, its GUI given
// a window of the host's on an X display, the window's content read back.
// What is set up is taken down in reverse by the guards' destructors.
juce::Image renderThroughAax (Arrangement arrangement, double sampleRate, juce::String& trouble,
                              const std::string& modulePath, const std::string& layout)
{
    auto* display = processDisplay (trouble);
    if (display == nullptr)
        return {};
    aax::LoadError loadError;
    const auto module = aax::Module::load (modulePath, loadError);
    if (module == nullptr)
    {
        trouble = juce::String (loadError.message);
        return {};
    }
    BlockedRegionPath blocked;
    if (arrangement == Arrangement::notConnected && ! blocked.block (trouble))
        return {};
    const auto scene = makeInstances (*module, arrangement, sampleRate, layout, trouble);
    if (trouble.isNotEmpty())
        return {};
    const HostWindow window (*display);
    if (window.id == 0)
    {
        trouble = "the window manager on " + juce::String (display->name()) + " did not map the host's window";
        return {};
    }
    const GuiShown gui (*scene.shown);
    std::string error;
    const auto size = scene.shown->openGui (error, window.id);
    if (! size)
    {
        trouble = "the plug-in's GUI did not open: " + juce::String (error);
        return {};
    }
    XDisplay::endProcessOnLoss(); // over whatever handler the GUI's code put in
    if ((int) size->width != panelWidth || (int) size->height != panelHeight)
        display->resizeWindow (window.id, (int) size->width, (int) size->height);
    const auto picture =
        settledPicture (window, *scene.shown, scene.companionWriter.get(), displayStateOf (arrangement), trouble);
    return picture ? imageOf (*picture) : juce::Image();
}

int runSnapshot (const juce::StringArray& args, StateTmp where)
{
    const auto words = parseCommand ("snapshot", args);
    if (! words.options)
        return words.exitCode;
    const auto& given = *words.options;
    const juce::String out = given.text ("--out");
    // The table admits only the states' names.
    const auto arrangement = given.has ("--state")
                                 ? arrangementNamed (given.text ("--state")).value_or (Arrangement::asFound)
                                 : Arrangement::asFound;
    const double sampleRate = given.number ("--rate", 48000.0);
    const auto layout = given.text ("--layout", "stereo"); // the table admits only the plug-in's
    std::string module = given.text ("--module", aax::builtModulePath());
    if (out.isEmpty())
        return hostCommandLine().refuse (
            "--out FILE.png is required (kestrune-host snapshot --help lists the options)");
    catchStopSignals (onSnapshotStop, true); // a stop the caller ignores stays ignored

    // Opened before /tmp may be replaced, so that a file under /tmp lands in
    // the user's /tmp; and before anything is arranged, so that a wrong folder
    // is said at once, with the system's reason. No folder is made.
    const auto file = juce::File::getCurrentWorkingDirectory().getChildFile (out);
    const auto fullPath = file.getFullPathName();
    const auto binary = aax::moduleBinary (module); // named before the private /tmp may hide it
    // The paths the messages name, each kept whole on its line.
    const std::vector<std::string> paths { fullPath.toStdString(), module, binary, MonitorShmHost::defaultPath() };
    const auto fail = [&] (const juce::String& why)
    {
        std::cerr << standin::filledMessage ("kestrune-host snapshot: ", why.toStdString(), paths);
        return 1;
    };
    PictureFile picture;
    if (const auto why = picture.open (file); ! why.empty())
        return fail ("cannot write " + fullPath + ": " + juce::String (why));

    std::string reachedAs; // the module's path inside, which its messages are to name as the user gave it
    if (arrangement != Arrangement::asFound && where == StateTmp::privateTmp)
    {
        std::string why;
        module = reachedAs = keepModuleReachable (module, why);
        if (module.empty())
            return fail (why);
        if (why = enterPrivateTmp(); ! why.empty())
            return fail ("--state is arranged only on a private /tmp, so that the user's region is never touched, and "
                         "none can be had here ("
                         + juce::String (why) + ")");
    }

    juce::ScopedJuceInitialiser_GUI juce;
    juce::String problem;
    const auto image = renderThroughAax (arrangement, sampleRate, problem, module, layout);
    if (problem.isNotEmpty())
        return fail (reachedAs.empty() ? problem : problem.replace (reachedAs, binary));

    juce::MemoryOutputStream png;
    if (! image.isValid() || ! juce::PNGImageFormat().writeImageToStream (image, png))
        return fail ("the panel did not render");
    if (const auto why = picture.write (png.getData(), png.getDataSize()); ! why.empty())
        return fail ("cannot write " + fullPath + ": " + juce::String (why));

    std::cout << fullPath << " (" << stateName (lastShownState) << ")\n";
    return 0;
}

} // namespace kestrune::host
