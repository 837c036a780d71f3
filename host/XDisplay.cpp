#include "XDisplay.h"

#include "BlockLoop.h"
#include "CommandLine.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace kestrune::host
{

namespace
{
// Generous: a busy machine starts a server slowly, never wrongly.
constexpr auto startLimit = std::chrono::seconds (60);
constexpr int firstDisplay = 64;
constexpr int displaysTried = 64;

// The host's one wait (BlockLoop.h), polling every 20 ms.
bool waitFor (const std::function<bool()>& ready, std::chrono::milliseconds limit)
{
    return waitUntil (ready, (int) limit.count(), [] { std::this_thread::sleep_for (std::chrono::milliseconds (20)); });
}

// A child that ends with this process, however this one ends: a killed
// test leaves no X server behind. In a session of its own, so that a stop
// sent to the caller's process group (Ctrl-C, a script stopping its jobs)
// reaches this process alone, which then ends the child in order, and the
// display never goes away under it. `keep` stays open in the child.
pid_t spawn (const std::vector<std::string>& words, int keep = -1)
{
    std::vector<char*> argv;
    for (const auto& word : words)
        argv.push_back (const_cast<char*> (word.c_str()));
    argv.push_back (nullptr);
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid != 0)
        return pid;
    ::setsid();
    ::prctl (PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent)
        ::_exit (127);
    const int quiet = ::open ("/dev/null", O_RDWR);
    ::dup2 (quiet, STDIN_FILENO);
    ::dup2 (quiet, STDOUT_FILENO);
    ::dup2 (quiet, STDERR_FILENO);
    for (int fd = 3; fd < 1024; ++fd)
        if (fd != keep)
            ::close (fd);
    ::execvp (argv[0], argv.data());
    ::_exit (127);
}

// Reaped, and forgotten, when it has ended.
bool exited (pid_t& pid)
{
    int status = 0;
    if (pid <= 0 || ::waitpid (pid, &status, WNOHANG) == pid)
    {
        pid = -1;
        return true;
    }
    return false;
}

void stop (pid_t& pid)
{
    if (pid <= 0)
        return;
    ::kill (pid, SIGTERM);
    int status = 0;
    if (! waitFor ([&] { return ::waitpid (pid, &status, WNOHANG) == pid; }, std::chrono::seconds (10)))
    {
        ::kill (pid, SIGKILL);
        ::waitpid (pid, &status, 0);
    }
    pid = -1;
}

// Errors of our own requests are answered where they happen; the
// default handler would end the process.
int ignoreError (Display*, XErrorEvent*) { return 0; }

// What is said when a connection to the display breaks, made ready before
// it can: Xlib calls the handler on whichever thread saw the loss, ours or
// one of the plug-in's, with its own locks held, maybe while the process
// is already exiting. Plain data, set up before any constructor runs
// (a test opens its display from one) and destroyed by nothing.
char lossLine[512];
std::size_t lossLength = 0;

void sayLossOf (const std::string& program, const std::string& display)
{
    const auto line = standin::filledMessage (
        program + ": ", "the X display " + display + " went away (its server ended, or the connection to it broke)");
    lossLength = line.copy (lossLine, sizeof (lossLine));
}

// Xlib's default would print its own words and call exit() from that
// thread, running the exit handlers under the other threads still at work
// (they hang or abort); the process ends here instead, at once, with 1.
int endOnLoss (Display*)
{
    constexpr char unnamed[] = "the X display went away\n";
    [[maybe_unused]] const auto written = lossLength > 0 ? ::write (STDERR_FILENO, lossLine, lossLength)
                                                         : ::write (STDERR_FILENO, unnamed, sizeof (unnamed) - 1);
    ::_exit (1);
}
}

void XDisplay::endProcessOnLoss() { XSetIOErrorHandler (endOnLoss); }

std::unique_ptr<XDisplay> XDisplay::open (std::string& error, const std::string& program)
{
    std::unique_ptr<XDisplay> x (new XDisplay);
    XInitThreads(); // the plug-in's JUCE talks to the same Xlib from its own threads
    XSetErrorHandler (ignoreError);
    x->program = program;
    endProcessOnLoss();
    if (const char* given = std::getenv ("DISPLAY"); given != nullptr && *given != '\0')
    {
        sayLossOf (program, given);
        x->connection = XOpenDisplay (given);
        if (x->connection == nullptr)
        {
            error = std::string ("the display DISPLAY=") + given + " does not answer";
            return nullptr;
        }
        x->displayName = given;
        return x;
    }
    if (! x->startServer (error) || ! x->startWindowManager (error))
        return nullptr;
    return x;
}

bool XDisplay::startServer (std::string& error)
{
    // Never display 0: JUCE connects to ":0.0" when DISPLAY is not set, so a
    // server of ours there would draw in every other JUCE process of the
    // machine (a test running beside, a plug-in scanned), and cut them off
    // when it ends. A number in use makes the server exit; the next is tried.
    std::string number;
    for (int candidate = firstDisplay; candidate < firstDisplay + displaysTried && number.empty(); ++candidate)
    {
        int numberPipe[2];
        if (::pipe2 (numberPipe, O_CLOEXEC) != 0)
        {
            error = std::string ("no pipe for Xvfb: ") + std::strerror (errno);
            return false;
        }
        ::fcntl (numberPipe[1], F_SETFD, 0);
        serverPid = spawn ({ "Xvfb", ":" + std::to_string (candidate), "-displayfd", std::to_string (numberPipe[1]),
                             "-screen", "0", "1280x800x24", "-nolisten", "tcp" },
                           numberPipe[1]);
        ::close (numberPipe[1]);
        if (serverPid <= 0)
        {
            ::close (numberPipe[0]);
            break;
        }
        // The server writes its number once it listens, or exits.
        ::fcntl (numberPipe[0], F_SETFL, O_NONBLOCK);
        waitFor (
            [&]
            {
                char c = 0;
                while (::read (numberPipe[0], &c, 1) == 1)
                {
                    if (c == '\n')
                        return true;
                    number += c;
                }
                return exited (serverPid);
            },
            startLimit);
        ::close (numberPipe[0]);
        if (number.empty() || exited (serverPid))
        {
            number.clear();
            stop (serverPid);
        }
    }
    if (serverPid <= 0 || number.empty())
    {
        error = "no display: DISPLAY is not set and Xvfb started on none of :" + std::to_string (firstDisplay) + " to :"
                + std::to_string (firstDisplay + displaysTried - 1) + " (is the Debian package xvfb installed?)";
        stop (serverPid);
        return false;
    }
    displayName = ":" + number;
    sayLossOf (program, displayName);
    connection = XOpenDisplay (displayName.c_str());
    if (connection == nullptr)
    {
        error = "Xvfb " + displayName + " does not answer";
        stop (serverPid);
        return false;
    }
    ::setenv ("DISPLAY", displayName.c_str(), 1);
    return true;
}

bool XDisplay::startWindowManager (std::string& error)
{
    managerPid = spawn ({ "openbox", "--sm-disable" });
    if (managerPid <= 0)
    {
        error = "no window manager: openbox cannot be started (install the Debian package openbox)";
        return false;
    }
    // A window manager that runs says so on the root window (EWMH).
    const auto check = XInternAtom (connection, "_NET_SUPPORTING_WM_CHECK", False);
    const bool up = waitFor (
        [&]
        {
            if (exited (managerPid))
                return true;
            Atom type = None;
            int format = 0;
            unsigned long items = 0, left = 0;
            unsigned char* data = nullptr;
            const bool set = XGetWindowProperty (connection, DefaultRootWindow (connection), check, 0, 1, False,
                                                 XA_WINDOW, &type, &format, &items, &left, &data)
                                 == Success
                             && items == 1;
            if (data != nullptr)
                XFree (data);
            return set;
        },
        startLimit);
    if (! up || exited (managerPid))
    {
        error = "openbox did not start on " + displayName;
        stop (managerPid);
        return false;
    }
    return true;
}

XDisplay::~XDisplay()
{
    if (connection != nullptr)
        XCloseDisplay (connection);
    stop (managerPid);
    if (serverPid > 0)
        ::unsetenv ("DISPLAY"); // it named the server that goes now
    stop (serverPid);
}

std::uintptr_t XDisplay::createWindow (int width, int height, const std::string& title)
{
    const auto screen = DefaultScreen (connection);
    const auto window =
        XCreateSimpleWindow (connection, RootWindow (connection, screen), 0, 0, (unsigned) width, (unsigned) height, 0,
                             BlackPixel (connection, screen), BlackPixel (connection, screen));
    if (window == 0)
        return 0;
    XStoreName (connection, window, title.c_str());
    // A window manager still starting up may drop the request: asked again
    // every second until it maps the window.
    auto asked = std::chrono::steady_clock::time_point();
    const bool mapped = waitFor (
        [&]
        {
            if (std::chrono::steady_clock::now() - asked > std::chrono::seconds (1))
            {
                XMapWindow (connection, window);
                asked = std::chrono::steady_clock::now();
            }
            XWindowAttributes attributes {};
            return XGetWindowAttributes (connection, window, &attributes) != 0 && attributes.map_state == IsViewable;
        },
        startLimit);
    if (! mapped)
    {
        XDestroyWindow (connection, window);
        return 0;
    }
    return window;
}

void XDisplay::resizeWindow (std::uintptr_t window, int width, int height)
{
    XResizeWindow (connection, (Window) window, (unsigned) width, (unsigned) height);
    XSync (connection, False);
}

void XDisplay::destroyWindow (std::uintptr_t window)
{
    XDestroyWindow (connection, (Window) window);
    XSync (connection, False);
}

int XDisplay::descendants (std::uintptr_t window)
{
    Window root = 0, parent = 0, *children = nullptr;
    unsigned count = 0;
    if (XQueryTree (connection, (Window) window, &root, &parent, &children, &count) == 0)
        return 0;
    int all = (int) count;
    for (unsigned k = 0; k < count; ++k)
        all += descendants (children[k]);
    if (children != nullptr)
        XFree (children);
    return all;
}

std::optional<Picture> XDisplay::grab (std::uintptr_t window)
{
    XWindowAttributes attributes {};
    if (XGetWindowAttributes (connection, (Window) window, &attributes) == 0)
        return std::nullopt;
    auto* image = XGetImage (connection, (Window) window, 0, 0, (unsigned) attributes.width,
                             (unsigned) attributes.height, AllPlanes, ZPixmap);
    if (image == nullptr)
        return std::nullopt;
    Picture picture;
    picture.width = attributes.width;
    picture.height = attributes.height;
    picture.pixels.resize ((std::size_t) picture.width * (std::size_t) picture.height);
    for (int y = 0; y < picture.height; ++y)
        for (int x = 0; x < picture.width; ++x)
            picture.pixels[(std::size_t) y * (std::size_t) picture.width + (std::size_t) x] =
                (std::uint32_t) (XGetPixel (image, x, y) & 0xffffff);
    XDestroyImage (image);
    return picture;
}

void XDisplay::sync() { XSync (connection, False); }

} // namespace kestrune::host
