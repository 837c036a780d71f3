#pragma once
// What the table tests of this folder share: each case runs in a child
// process with a /tmp of its own (a mount namespace, a tmpfs of the case's
// size), so a full disk is a real one and a crash is a failed case, not a
// dead test run. The child drives links as the processor does: audio blocks
// with a timer tick every eighth. The waits are for something to happen,
// bounded only so a hang ends; how long each took is printed, never asserted.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include "FreshClaim.h"
#include "LockTable.h"
#include "MonitorShmHost.h"
#include "PatternTrack.h"
#include "PatternWriter.h"
#include "PeerProcess.h"
#include "RegionFixture.h"

namespace kestrune::test::table
{
// Asked each time: a case may change its user.
inline std::string regionPath() { return MonitorShmHost::defaultPath(); }

inline constexpr int noPrivateTmp = 77;
inline constexpr auto generous = std::chrono::seconds (60);
inline constexpr int blockFrames = 256;

// A case returns 0 or the number of its first failed check.
struct Checks
{
    int count = 0;
    int failed = 0;
    void operator() (bool ok, const char* what)
    {
        ++count;
        if (! ok && failed == 0)
        {
            failed = count;
            std::fprintf (stderr, "  check %d failed: %s\n", count, what);
        }
    }
};

inline bool writeFile (const char* path, const std::string& text)
{
    std::ofstream out (path);
    out << text;
    return bool (out.flush());
}

// Makes `path` and its parents as folders.
inline bool makeFolders (const std::string& path)
{
    for (auto slash = path.find ('/', 1);; slash = path.find ('/', slash + 1))
    {
        const auto part = path.substr (0, slash);
        if (::mkdir (part.c_str(), 0755) != 0 && errno != EEXIST)
            return false;
        if (slash == std::string::npos)
            return true;
    }
}

// A mount namespace with a fresh tmpfs of `size` on /tmp. Root needs no
// user namespace; anyone else maps their own ids into one. A build under /tmp
// (a clone there) would vanish with the real /tmp, so the peer tool's folder
// is opened before the tmpfs is mounted and bound back at its own path after.
inline bool enterPrivateTmp (const std::string& size)
{
    if (::unshare (CLONE_NEWNS) != 0)
    {
        const auto uid = ::geteuid();
        const auto gid = ::getegid();
        if (::unshare (CLONE_NEWUSER | CLONE_NEWNS) != 0 || ! writeFile ("/proc/self/setgroups", "deny")
            || ! writeFile ("/proc/self/uid_map", std::to_string (uid) + " " + std::to_string (uid) + " 1")
            || ! writeFile ("/proc/self/gid_map", std::to_string (gid) + " " + std::to_string (gid) + " 1"))
            return false;
    }
    if (::mount ("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return false;

    // Opened inside the new namespace: a bind takes its source from there.
    const auto peer = linkPeerPath();
    const auto peerFolder = peer.substr (0, peer.rfind ('/'));
    const bool peerUnderTmp = peerFolder.rfind ("/tmp/", 0) == 0;
    struct HeldFolder
    {
        int fd;
        ~HeldFolder()
        {
            if (fd >= 0)
                ::close (fd);
        }
    } held { peerUnderTmp ? ::open (peerFolder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC) : -1 };

    if (::mount ("none", "/tmp", "tmpfs", 0, ("size=" + size).c_str()) != 0)
        return false;
    if (peerUnderTmp
        && ! (makeFolders (peerFolder)
              && ::mount (("/proc/self/fd/" + std::to_string (held.fd)).c_str(), peerFolder.c_str(), nullptr, MS_BIND,
                          nullptr)
                     == 0))
    {
        // A private /tmp was had: the case fails, naming why, rather than skip.
        std::fprintf (stderr, "  the peer tool's folder %s cannot be bound back into the private /tmp: %s\n",
                      peerFolder.c_str(), std::strerror (errno));
        ::_exit (1);
    }
    return true;
}

inline double secondsSince (std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double> (std::chrono::steady_clock::now() - start).count();
}

inline struct stat statOfPath()
{
    struct stat info = {};
    if (::lstat (regionPath().c_str(), &info) != 0)
        info.st_ino = 0;
    return info;
}

inline std::size_t freeBytes()
{
    struct statvfs info = {};
    return ::statvfs ("/tmp", &info) == 0 ? (std::size_t) info.f_bavail * info.f_frsize : 0;
}

// Fills the disk but for `leftBytes` or less, so the region no longer fits.
class Filler
{
public:
    explicit Filler (std::size_t leftBytes)
    {
        const int fd = ::open (path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        const std::vector<char> page (4096, 'x');
        while (fd >= 0 && freeBytes() > leftBytes && ::write (fd, page.data(), page.size()) == (ssize_t) page.size())
        {
        }
        if (fd >= 0)
            ::close (fd);
    }
    ~Filler() { free(); }
    Filler (const Filler&) = delete;
    Filler& operator= (const Filler&) = delete;
    void free() { ::unlink (path); }

private:
    static constexpr const char* path = "/tmp/filler";
};

// A link driven as the processor drives it, and what its audio blocks heard.
struct Instance
{
    MonitorShmHost link;
    std::vector<std::vector<float>> heard { {}, {} };

    void tick() { link.tick(); }

    void block()
    {
        float left[blockFrames] {}, right[blockFrames] {};
        float* outs[] = { left, right };
        link.setHostConfig (48000, blockFrames, 2);
        link.pullPlanar (outs, 2, blockFrames);
        heard[0].insert (heard[0].end(), left, left + blockFrames);
        heard[1].insert (heard[1].end(), right, right + blockFrames);
    }

    void forget() { heard = { {}, {} }; }
    TrackCheck check() const { return checkTrack (heard); }
};

// Audio blocks with a tick every eighth, as at 48 kHz and 8 Hz, until
// `done` or a generous time is up.
inline bool runUntil (const std::vector<Instance*>& instances, const std::function<bool()>& done, const char* what)
{
    const auto start = std::chrono::steady_clock::now();
    for (long round = 0; ! done(); ++round)
    {
        if (std::chrono::steady_clock::now() - start > generous)
        {
            std::printf ("  %s: not within %.0f s\n", what, secondsSince (start));
            return false;
        }
        for (auto* instance : instances)
        {
            instance->block();
            if (round % 8 == 0)
                instance->tick();
        }
        std::this_thread::sleep_for (std::chrono::microseconds (500));
    }
    std::printf ("  %s: %.3f s\n", what, secondsSince (start));
    return true;
}

inline bool heardPattern (const Instance& instance, std::uint64_t frames)
{
    const auto c = instance.check();
    return c.played >= frames;
}

// Everything heard is silence or the pattern in order, from the claim's
// position 0, and enough of it to have gone round the ring.
inline bool patternExact (const Instance& instance)
{
    const auto c = instance.check();
    std::printf ("  heard %llu frames: %llu played, %llu silent, %llu wrong, %llu gaps\n",
                 (unsigned long long) c.frames, (unsigned long long) c.played, (unsigned long long) c.silent,
                 (unsigned long long) c.wrong, (unsigned long long) c.gaps);
    std::size_t first = 0;
    while (first < instance.heard[0].size() && std::equal_to<float>() (instance.heard[0][first], 0.0f))
        ++first;
    const auto code =
        first < instance.heard[0].size() ? companion::decodePattern (instance.heard[0][first]) : std::nullopt;
    return c.wrong == 0 && c.gaps == 0 && c.played >= 2 * ringFrames && code && code->frame == 0;
}

// The companion writing the file at the path counts as live. A claim clears
// that until the writer's next turn, and an instance that ticks in between
// judges the path's file as having no companion: which file it then serves
// would depend on the writer thread's scheduling. No tick runs meanwhile.
inline bool companionAtPathAnswers()
{
    const auto start = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - start < generous)
    {
        RegionView view;
        if (view.isOpen() && companionIsLive (view.header().flags.load(), view.header().appHeartbeatNs.load(), nowNs()))
            return true;
        std::this_thread::sleep_for (std::chrono::milliseconds (1));
    }
    return false;
}

inline bool connected (const MonitorShmHost& link) { return link.isActive() && link.appIsLive(); }

// Forgets what the instance heard, then runs until it has heard the pattern
// for three rings and the panel shows the companion connected.
inline bool hearsCompanionAfresh (Instance& instance, const char* what)
{
    instance.forget();
    return runUntil (
        { &instance }, [&] { return heardPattern (instance, 3 * ringFrames) && connected (instance.link); }, what);
}

inline bool freshClaim (const MonitorShmHost& link)
{
    RegionView view;
    const auto fault = view.isOpen() ? freshClaimFault (view.header()) : std::string ("the file is short");
    if (! fault.empty())
        std::printf ("  not a fresh claim: %s\n", fault.c_str());
    struct stat info = {};
    const bool allocated = ::stat (regionPath().c_str(), &info) == 0 && info.st_size == (off_t) regionBytes
                           && (std::size_t) info.st_blocks * 512 >= regionBytes;
    return fault.empty() && allocated && link.isActive();
}

inline bool atMostOneHolder() { return standin::flockHolders (regionPath()).size() <= 1; }

// Once every instance has ticked: one of them serves, and it is the one
// lock holder of the file at the path.
inline bool oneServer (const std::vector<Instance*>& instances)
{
    int active = 0;
    for (auto* instance : instances)
        active += instance->link.isActive();
    return active == 1 && standin::flockHolders (regionPath()).size() == 1;
}

struct Case
{
    const char* name;
    const char* tmpSize;
    std::function<int()> run;
};

inline int runInChild (const Case& c)
{
    std::fflush (stdout);
    const pid_t child = ::fork();
    if (child == 0)
    {
        if (! enterPrivateTmp (c.tmpSize))
            ::_exit (noPrivateTmp);
        const int result = c.run();
        std::fflush (stdout);
        ::_exit (result);
    }
    int status = 0;
    while (::waitpid (child, &status, 0) < 0 && errno == EINTR)
    {
    }
    return WIFEXITED (status) ? WEXITSTATUS (status) : 1000 + (WIFSIGNALED (status) ? WTERMSIG (status) : 0);
}

// Runs every case in a child of its own; a signal or a failed check fails
// the calling test, and no private /tmp skips it. KESTRUNE_TABLE_ROW, when
// set, runs only the cases whose name contains it (while working on one).
template <std::size_t count>
void runTable (const Case (&cases)[count], const char* label)
{
    const char* only = std::getenv ("KESTRUNE_TABLE_ROW");
    int passed = 0, ran = 0;
    for (const auto& c : cases)
    {
        if (only != nullptr && std::strstr (c.name, only) == nullptr)
            continue;
        ++ran;
        SCOPED_TRACE (c.name);
        std::printf ("%s (/tmp of %s)\n", c.name, c.tmpSize);
        const int result = runInChild (c);
        if (result == noPrivateTmp)
            GTEST_SKIP() << "no private /tmp here (mount and user namespaces are refused)";
        if (result >= 1000)
            ADD_FAILURE() << "the case ended with signal " << result - 1000;
        else
            EXPECT_EQ (result, 0) << "first failed check, counted from 1";
        passed += result == 0;
    }
    std::printf ("%s: %d of %d passed\n", label, passed, ran);
}

} // namespace kestrune::test::table
