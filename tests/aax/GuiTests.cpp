// The panel through JUCE's AAX GUI in a real X window, as a host on Linux
// shows it: the host's window handed over as the view container
// (AAX_eViewContainer_Type_HWND, the window as pointer), SetViewContainer
// holding the module's message lock, the view's life driven as a host drives
// it (GetViewSize, TimerWakeup, ParameterUpdated, NotificationReceived), and
// the container taken away before the GUI is uninitialised. What the screen
// shows is read back from the X server (XGetImage), never assumed.
#include "AaxTestSupport.h"

#include "XDisplay.h"
#include "aax/HostString.h"
#include "aax/Playback.h"
#include "Player.h"
#include "RegionFixture.h"
#include "TestPattern.h"

#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

using namespace kestrune;
using namespace kestrune::companion;
using namespace kestrune::test;

namespace
{
// Before main, so that the module's JUCE, loaded later, connects to the
// same display ($DISPLAY, or a virtual one started here).
std::string displayError;
std::unique_ptr<host::XDisplay> display = host::XDisplay::open (displayError);

constexpr std::uint32_t background = 0x141414, headerBar = 0x1C1C1C, mark = 0x3B9DFF, connected = 0x4EC8FF;

int count (const host::Picture& picture, std::uint32_t colour)
{
    int n = 0;
    for (auto pixel : picture.pixels)
        n += pixel == colour;
    return n;
}

// The panel painted, as its paint routine draws it: the header bar, the
// mark's ring, the body, and the state's words in the state's colour.
bool showsPanel (const std::optional<host::Picture>& picture, std::uint32_t stateColour)
{
    return picture && picture->width >= 560 && picture->height >= 220 && picture->at (300, 5) == headerBar
           && picture->at (18, 22) == mark && picture->at (300, 210) == background
           && count (*picture, stateColour) > 300;
}

// Waits, generously and bounded, waking the view as a host's timer does,
// until the window shows the panel; how long it took is printed by the caller.
bool waitForPanel (aax::Instance& instance, std::uintptr_t window, std::uint32_t stateColour,
                   std::optional<host::Picture>& last, int timeoutMs = 60000)
{
    return aax::waitUntil (
        [&]
        {
            instance.guiTimerWakeup();
            last = display->grab (window);
            return showsPanel (last, stateColour);
        },
        timeoutMs, [] { std::this_thread::sleep_for (std::chrono::milliseconds (20)); });
}

std::string describe (const std::optional<host::Picture>& picture)
{
    if (! picture)
        return "no picture";
    char text[160];
    std::snprintf (text, sizeof text, "%d x %d, header %06X, mark %06X, body %06X, %d pixels of the state's colour",
                   picture->width, picture->height, picture->width > 300 ? picture->at (300, 5) : 0u,
                   picture->width > 18 ? picture->at (18, 22) : 0u, picture->height > 210 ? picture->at (300, 210) : 0u,
                   count (*picture, connected));
    return text;
}

// Shared-memory segments mapped in this process (XShm images, which
// JUCE's X11 peer draws through).
int sharedImageMappings()
{
    std::ifstream maps ("/proc/self/maps");
    int n = 0;
    for (std::string line; std::getline (maps, line);)
        n += line.find ("/SYSV") != std::string::npos || line.find ("/dev/shm/") != std::string::npos;
    return n;
}

class AaxGui : public RegionTest
{
protected:
    void SetUp() override
    {
        RegionTest::SetUp();
        if (display == nullptr)
            GTEST_SKIP() << "no X display: " << displayError;
    }
};
}

TEST_F (AaxGui, ThePanelIsEmbeddedInTheHostsWindowPaintsAndGoesWithItsContainer)
{
    std::printf ("  display %s (%s)\n", display->name().c_str(),
                 display->started() ? "Xvfb and openbox started here" : "given");
    auto instance = makeInstance (AAX_eStemFormat_Stereo, 48000, 128);
    ASSERT_NE (instance, nullptr);
    aax::Playback audio ({ instance.get() }, pacedUntilStopped (128));
    audio.start();
    PatternCompanion companion;

    const auto window = display->createWindow (560, 220, "Kestrune Monitor");
    ASSERT_NE (window, 0u) << "the window manager maps the host's window";
    std::string error;
    const auto began = std::chrono::steady_clock::now();
    const auto size = instance->openGui (error, window);
    ASSERT_TRUE (size.has_value()) << error;
    EXPECT_EQ (size->width, 560.0f);
    EXPECT_EQ (size->height, 220.0f);
    std::optional<host::Picture> picture;
    ASSERT_TRUE (waitForPanel (*instance, window, connected, picture)) << describe (picture);
    std::printf ("  first paint after %.0f ms: %s; the view asked for %.0f x %.0f\n",
                 std::chrono::duration<double, std::milli> (std::chrono::steady_clock::now() - began).count(),
                 describe (picture).c_str(), instance->askedViewSize().width, instance->askedViewSize().height);
    EXPECT_GE (display->descendants (window), 1) << "JUCE's editor is a window inside the host's";

    // What a host tells an open view: the bypass moved, the track renamed.
    ASSERT_EQ (instance->setMasterBypass (true), AAX_SUCCESS);
    ASSERT_EQ (instance->setMasterBypass (false), AAX_SUCCESS);
    aax::HostString name;
    name.Set ("Kestrune 1");
    EXPECT_EQ (instance->guiNotify (AAX_eNotificationEvent_TrackNameChanged, &name, (std::uint32_t) sizeof name),
               AAX_SUCCESS);
    EXPECT_TRUE (waitForPanel (*instance, window, connected, picture)) << "still the panel: " << describe (picture);

    instance->closeGui();
    EXPECT_TRUE (aax::waitUntil ([&] { return display->descendants (window) == 0; }, 30000))
        << "the editor's window goes with the container";
    audio.stop();
    display->destroyWindow (window);
}

TEST_F (AaxGui, TwoHundredOpensAndClosesWhileTheInstancePlaysLeaveNothingBehind)
{
    auto instance = makeInstance (AAX_eStemFormat_Stereo, 48000, 128);
    ASSERT_NE (instance, nullptr);
    const std::int64_t keep = 48000 * 600;
    aax::Playback audio ({ instance.get() }, pacedUntilStopped (128, keep));
    audio.start();
    PatternCompanion companion;
    const auto window = display->createWindow (560, 220, "Kestrune Monitor");
    ASSERT_NE (window, 0u);

    std::string error;
    std::optional<host::Picture> picture;
    auto cycle = [&]
    {
        ASSERT_TRUE (instance->openGui (error, window).has_value()) << error;
        ASSERT_TRUE (waitForPanel (*instance, window, connected, picture)) << describe (picture);
        instance->closeGui();
        ASSERT_TRUE (aax::waitUntil ([&] { return display->descendants (window) == 0; }, 30000));
        // The next view must paint anew: the host's window shows its own black again.
        ASSERT_TRUE (aax::waitUntil (
            [&]
            {
                picture = display->grab (window);
                return picture && picture->at (300, 5) == 0;
            },
            30000))
            << describe (picture);
    };
    cycle(); // the first view starts what lives as long as the module (JUCE's X connection, its fonts)
    const int descriptors = openDescriptors(), mappings = regionMappings(), threadCount = threads();
    const int shared = sharedImageMappings();
    const auto began = std::chrono::steady_clock::now();
    for (int i = 0; i < 200; ++i)
    {
        cycle();
        if (HasFatalFailure())
            return;
    }
    const auto took = std::chrono::duration<double> (std::chrono::steady_clock::now() - began).count();
    const auto played = audio.framesPlayed();
    audio.stop();

    std::printf ("  200 views opened, painted and closed in %.1f s while %lld frames played; descriptors %d -> %d, "
                 "threads %d -> %d,"
                 " shared images %d -> %d\n",
                 took, (long long) played, descriptors, openDescriptors(), threadCount, threads(), shared,
                 sharedImageMappings());
    EXPECT_EQ (openDescriptors(), descriptors);
    EXPECT_EQ (regionMappings(), mappings);
    EXPECT_EQ (sharedImageMappings(), shared) << "no shared-memory image of a view is left mapped";
    EXPECT_LE (threadsOnceAtMost (threadCount), threadCount);
    EXPECT_EQ (display->descendants (window), 0) << "no window of the editor's is left";
    const auto check = checkTrack (audio.captured(), { 0, 1 });
    std::printf ("  the track: %llu frames, %llu played, %llu silent, %llu wrong, %llu gaps\n",
                 (unsigned long long) check.frames, (unsigned long long) check.played,
                 (unsigned long long) check.silent, (unsigned long long) check.wrong, (unsigned long long) check.gaps);
    EXPECT_EQ (check.wrong, 0u);
    EXPECT_EQ (check.gaps, 0u);
    EXPECT_GT (check.played, 0u);
    display->destroyWindow (window);
}
