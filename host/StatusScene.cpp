/*
 * Brings the status panel into a chosen display state by changing what lies at the region path,
 * then creating instances around it. The free functions clear, block or open that path and report
 * failure through a trouble string; the StatusScene constructor calls them in an order that
 * matters, since each instance must meet the path already arranged. It then opens the editor, runs
 * the message loop and compares the state shown with the one wanted. Destruction undoes this, and
 * removes the folder only if this scene put it there.
 */
#include "StatusScene.h"

#include "MonitorShmHost.h"
#include "PluginEditor.h"
#include "RegionWriter.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kestrune::host
{

namespace
{
std::unique_ptr<PluginInstance> createPrepared (double sampleRate)
{
    auto instance = std::make_unique<PluginInstance>();
    instance->prepare (sampleRate, sceneBlockSize);
    return instance;
}

// The cast yields null for a missing editor as well as for one of another type, so both give -1,
// which matches no real state.
int shownState (const juce::AudioProcessorEditor* editor)
{
    if (auto* panel = dynamic_cast<const KestruneMonitorAudioProcessorEditor*> (editor))
        return panel->currentState();
    return -1;
}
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

bool clearUnservedRegionPath (juce::String& trouble)
{
    const auto path = MonitorShmHost::defaultPath();
    struct stat info = {};
    // lstat looks at a symbolic link itself, so a link here is unlinked below and its target left
    // alone.
    if (::lstat (path.c_str(), &info) != 0)
        return true;

    // A region someone serves stays: removing it would cut that instance off.
    if (S_ISREG (info.st_mode))
    {
        // The lock is only a trial: taking it without waiting shows that no one else holds it, and
        // closing the descriptor gives it up again. A file that cannot be opened leaves free false
        // and so stays in place.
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

    // rmdir removes only an empty folder, so one with contents is reported as trouble and keeps
    // them.
    if ((S_ISDIR (info.st_mode) ? ::rmdir (path.c_str()) : ::unlink (path.c_str())) != 0)
    {
        trouble = "cannot clear " + juce::String (path) + ": " + juce::String (std::strerror (errno));
        return false;
    }
    return true;
}

bool blockRegionPath (juce::String& trouble)
{
    if (! clearUnservedRegionPath (trouble))
        return false;
    const auto path = MonitorShmHost::defaultPath();
    if (::mkdir (path.c_str(), 0700) != 0)
    {
        trouble = "cannot put a folder at " + juce::String (path) + ": " + juce::String (std::strerror (errno));
        return false;
    }
    return true;
}

std::unique_ptr<companion::RegionWriter> companionOnRegion (juce::String& trouble)
{
    const auto path = MonitorShmHost::defaultPath();
    auto writer = std::make_unique<companion::RegionWriter>();
    if (! writer->open (path, false))
        trouble = "the companion stand-in cannot open " + juce::String (path);
    return writer;
}

juce::String wrongStateTrouble (int got, int wanted)
{
    return "the region's conditions give the state " + stateName (got) + ", not " + stateName (wanted)
           + " (is another instance or a companion using " + juce::String (MonitorShmHost::defaultPath()) + "?)";
}

std::optional<Arrangement> arrangementNamed (const juce::String& name)
{
    if (name == "notconnected")
        return Arrangement::notConnected;
    if (name == "waiting")
        return Arrangement::waiting;
    if (name == "connected")
        return Arrangement::connected;
    if (name == "inuse")
        return Arrangement::inUse;
    return std::nullopt;
}

// These numbers must agree with stateName: inUse gives 3, which is spelled "inuse". The -1 for
// asFound turns off the constructor's check.
int displayStateOf (Arrangement arrangement)
{
    switch (arrangement)
    {
        case Arrangement::inUse: return 3;
        case Arrangement::connected: return 2;
        case Arrangement::waiting: return 1;
        case Arrangement::notConnected: return 0;
        case Arrangement::asFound: break;
    }
    return -1;
}

StatusScene::StatusScene (Arrangement arrangement, double sampleRate)
{
    if (arrangement == Arrangement::notConnected)
    {
        // Returning here leaves shown null and blocked false, so the destructor does not remove a
        // folder this scene never made.
        if (! blockRegionPath (trouble))
            return;
        blocked = true;
    }

    // Prepared before the shown instance, so that this one comes to the region first.
    if (arrangement == Arrangement::inUse)
        serving = createPrepared (sampleRate);

    shown = createPrepared (sampleRate);

    if (arrangement == Arrangement::connected)
        companionWriter = companionOnRegion (trouble);

    openEditor();
    pump (settleMilliseconds);

    // An earlier trouble is kept, as it names the cause. With connected, wanted is 2; a panel
    // still at 1 gives "waiting, not connected".
    if (const int wanted = displayStateOf (arrangement); trouble.isEmpty() && wanted >= 0)
        if (const int got = shownState (editor()); got != wanted)
            trouble = wrongStateTrouble (got, wanted);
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

juce::AudioProcessorEditor* StatusScene::openEditor() { return shown != nullptr ? shown->openEditor() : nullptr; }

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

} // namespace kestrune::host
