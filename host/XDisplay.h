#pragma once
// An X display for the plug-in's view, as a DAW on Linux has one: the
// display $DISPLAY names, or else a virtual one started here (Xvfb) with a
// window manager (openbox), without which JUCE's window code stops on an X
// error (BadAtom in ChangeProperty). The host's own windows, which it hands
// to the plug-in's GUI as view containers, are made, sized, grabbed and
// destroyed through this connection, on the one thread that opened it.

#include <cerrno>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

struct _XDisplay; // Xlib's Display

namespace kestrune::host
{

struct Picture
{
    int width = 0, height = 0;
    std::vector<std::uint32_t> pixels; // 0xRRGGBB, row by row
    std::uint32_t at (int x, int y) const { return pixels[(std::size_t) y * (std::size_t) width + (std::size_t) x]; }
};

class XDisplay
{
public:
    // $DISPLAY when it names a display that answers; else a virtual one and
    // its window manager, started here and stopped with this object, and
    // $DISPLAY set to it (so the plug-in's JUCE connects there too: open it
    // before the module loads). Null, with `error` saying why, when neither.
    // From then on the process ends at once, with exit status 1 and a line
    // from `program` naming the display, when it loses any connection to
    // it, on whichever thread notices: a snapshot or a test never hangs on
    // a display that went away.
    static std::unique_ptr<XDisplay> open (std::string& error,
                                           const std::string& program = program_invocation_short_name);
    // Takes Xlib's process-wide handler of a lost connection back, after
    // code loaded since (a plug-in's GUI) may have put in its own.
    static void endProcessOnLoss();
    ~XDisplay();

    XDisplay (const XDisplay&) = delete;
    XDisplay& operator= (const XDisplay&) = delete;

    const std::string& name() const { return displayName; }
    bool started() const { return serverPid > 0; }

    // A top-level window, mapped; 0 when the server refuses. Waits (bounded)
    // until the window manager has mapped it.
    std::uintptr_t createWindow (int width, int height, const std::string& title);
    void resizeWindow (std::uintptr_t window, int width, int height);
    void destroyWindow (std::uintptr_t window);
    // The windows inside `window`, children of children too.
    int descendants (std::uintptr_t window);
    // The window's content as the screen shows it (XGetImage).
    std::optional<Picture> grab (std::uintptr_t window);
    // Waits until the server has handled every request so far.
    void sync();

private:
    XDisplay() = default;
    bool startServer (std::string& error);
    bool startWindowManager (std::string& error);

    ::_XDisplay* connection = nullptr;
    std::string displayName, program;
    pid_t serverPid = -1, managerPid = -1;
};

} // namespace kestrune::host
