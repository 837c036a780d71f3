// What other processes of the same user and a full disk can do to the region
// while it is served: no room for it, every byte wiped, the path unlinked and
// made again by a new writer, the file shortened. The plug-in's end must come
// through each without a signal and serve the region at the path again, with
// at most one instance holding its lock.
//
// Each case runs in a child process with a /tmp of its own (a mount namespace,
// a tmpfs of the case's size), so a full disk is a real one and a crash is a
// failed case, not a dead test run. The child drives the link as the
// processor does: audio blocks (`setHostConfig`, `pullPlanar`) with a timer
// tick (`keepRegion`, `tryTakeOver`, `touchHeartbeat`) every few blocks. The
// waits are for something to happen, bounded only so a hang ends; how long
// each took is printed, never asserted.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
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
#include "RegionFixture.h"

using namespace kestrune;
using namespace kestrune::companion;
using namespace kestrune::test;

namespace
{
    const std::string regionPath = MonitorShmHost::defaultPath();

    constexpr int noPrivateTmp = 77;
    constexpr auto generous = std::chrono::seconds (60);
    constexpr int blockFrames = 256;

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

    bool writeFile (const char* path, const std::string& text)
    {
        std::ofstream out (path);
        out << text;
        return bool (out.flush());
    }

    // A mount namespace with a fresh tmpfs of `size` on /tmp. Root needs no
    // user namespace; anyone else maps their own ids into one.
    bool enterPrivateTmp (const std::string& size)
    {
        if (::unshare (CLONE_NEWNS) != 0)
        {
            const auto uid = ::geteuid();
            const auto gid = ::getegid();
            if (::unshare (CLONE_NEWUSER | CLONE_NEWNS) != 0
                || ! writeFile ("/proc/self/setgroups", "deny")
                || ! writeFile ("/proc/self/uid_map", std::to_string (uid) + " " + std::to_string (uid) + " 1")
                || ! writeFile ("/proc/self/gid_map", std::to_string (gid) + " " + std::to_string (gid) + " 1"))
                return false;
        }
        return ::mount ("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0
            && ::mount ("none", "/tmp", "tmpfs", 0, ("size=" + size).c_str()) == 0;
    }

    double secondsSince (std::chrono::steady_clock::time_point start)
    {
        return std::chrono::duration<double> (std::chrono::steady_clock::now() - start).count();
    }

    struct stat statOfPath()
    {
        struct stat info {};
        if (::lstat (regionPath.c_str(), &info) != 0)
            info.st_ino = 0;
        return info;
    }

    std::size_t freeBytes()
    {
        struct statvfs info {};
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
            while (fd >= 0 && freeBytes() > leftBytes && ::write (fd, page.data(), page.size()) == (ssize_t) page.size()) {}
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

        void tick()
        {
            link.keepRegion();
            if (link.isStandby())
                link.tryTakeOver();
            if (link.isActive())
                link.touchHeartbeat();
        }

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
    bool runUntil (const std::vector<Instance*>& instances, const std::function<bool()>& done, const char* what)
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

    bool heardPattern (const Instance& instance, std::uint64_t frames)
    {
        const auto c = instance.check();
        return c.played >= frames;
    }

    // Everything heard is silence or the pattern in order, from the claim's
    // position 0, and enough of it to have gone round the ring.
    bool patternExact (const Instance& instance)
    {
        const auto c = instance.check();
        std::printf ("  heard %llu frames: %llu played, %llu silent, %llu wrong, %llu gaps\n",
                     (unsigned long long) c.frames, (unsigned long long) c.played, (unsigned long long) c.silent,
                     (unsigned long long) c.wrong, (unsigned long long) c.gaps);
        std::size_t first = 0;
        while (first < instance.heard[0].size() && std::equal_to<float>() (instance.heard[0][first], 0.0f))
            ++first;
        const auto code = first < instance.heard[0].size() ? decodePattern (instance.heard[0][first]) : std::nullopt;
        return c.wrong == 0 && c.gaps == 0 && c.played >= 2 * ringFrames && code && code->frame == 0;
    }

    bool connected (const MonitorShmHost& link) { return link.isActive() && link.appIsLive(); }

    bool freshClaim (const MonitorShmHost& link)
    {
        RegionView view;
        const auto fault = view.isOpen() ? freshClaimFault (view.header()) : std::string ("the file is short");
        if (! fault.empty())
            std::printf ("  not a fresh claim: %s\n", fault.c_str());
        struct stat info {};
        const bool allocated = ::stat (regionPath.c_str(), &info) == 0 && info.st_size == (off_t) regionBytes
                            && (std::size_t) info.st_blocks * 512 >= regionBytes;
        return fault.empty() && allocated && link.isActive();
    }

    bool atMostOneHolder() { return standin::flockHolders (regionPath).size() <= 1; }

    // Once every instance has ticked: one of them serves, and it is the one
    // lock holder of the file at the path.
    bool oneServer (const std::vector<Instance*>& instances)
    {
        int active = 0;
        for (auto* instance : instances)
            active += instance->link.isActive();
        return active == 1 && standin::flockHolders (regionPath).size() == 1;
    }

    // Another process of the user, as a shell would do it.
    void shortenTo (off_t length)
    {
        const int fd = ::open (regionPath.c_str(), O_RDWR | O_CLOEXEC);
        if (fd >= 0)
        {
            (void) ! ::ftruncate (fd, length);
            ::close (fd);
        }
    }

    // A companion that re-creates its file: open with O_TRUNC, then the length.
    void truncateAndRestore()
    {
        const int fd = ::open (regionPath.c_str(), O_RDWR | O_TRUNC | O_CLOEXEC);
        if (fd >= 0)
        {
            (void) ! ::ftruncate (fd, (off_t) regionBytes);
            ::close (fd);
        }
    }

    void wipe()
    {
        const int fd = ::open (regionPath.c_str(), O_RDWR | O_CLOEXEC);
        const std::vector<char> zeros (regionBytes, 0);
        if (fd >= 0)
        {
            (void) ! ::pwrite (fd, zeros.data(), zeros.size(), 0);
            ::close (fd);
        }
    }

    struct Case
    {
        const char* name;
        const char* tmpSize;
        std::function<int()> run;
    };

    int tooSmallAtOpen()
    {
        Checks check;
        Filler filler (256 * 1024);
        check (freeBytes() < regionBytes, "the disk is full enough");
        {
            MonitorShmHost link;
            check (! link.open(), "open reports false");
            check (! link.isActive() && ! link.isStandby() && link.header() == nullptr, "the link is closed");
            link.keepRegion();
            check (! link.tryTakeOver() && ! link.isActive(), "a closed link stays closed");
            check (regionLockIsFree(), "the lock is given back");
            check (statOfPath().st_size == 0, "the file is left empty, never full length with holes");
        }
        filler.free();
        MonitorShmHost later;
        check (later.open() && freshClaim (later), "with room, an instance claims the region");
        return check.failed;
    }

    int tooSmallAtTakeOver()
    {
        Checks check;
        // A program that is not a plug-in holds the lock of a short file.
        const int holder = ::open (regionPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        check (holder >= 0 && ::ftruncate (holder, 100) == 0 && ::flock (holder, LOCK_EX) == 0, "a holder");
        Instance standing;
        check (standing.link.open() && standing.link.isStandby(), "the instance stands by");
        Filler filler (256 * 1024);
        ::close (holder);
        for (int tick = 0; tick < 16; ++tick)
        {
            standing.tick();
            standing.block();
            check (standing.link.isStandby() && ! standing.link.isActive(), "it stays on standby");
            check (regionLockIsFree(), "between ticks it holds no lock");
        }
        check (statOfPath().st_size == 100, "the file is as the holder left it");
        check (! standing.link.appIsLive() && standing.link.underruns() == 0, "status reads are safe");
        filler.free();
        standing.tick();
        check (freshClaim (standing.link), "once there is room it serves");
        return check.failed;
    }

    int wipedWhileServed()
    {
        Checks check;
        Instance serving;
        check (serving.link.open() && serving.link.isActive(), "serves");
        PatternWriter writer;
        check (writer.isOpen(), "the writer opened the region");
        check (runUntil ({ &serving }, [&] { return heardPattern (serving, 4 * ringFrames) && connected (serving.link); },
                         "pattern heard"), "the pattern plays");
        wipe();
        serving.forget();
        check (runUntil ({ &serving }, [&] { return heardPattern (serving, 3 * ringFrames) && connected (serving.link); },
                         "pattern heard again after the wipe"), "the pattern plays again");
        check (patternExact (serving), "exactly the writer's pattern, from the claim on");
        check (connected (serving.link), "the panel's state is connected again");
        check (oneServer ({ &serving }), "one server");
        return check.failed;
    }

    // The path is unlinked and a new writer makes a new file there, with one
    // instance or two; `serverGoesFirst`: the serving instance ticks first;
    // `serverLeaves`: it is closed before any tick.
    int replaced (int instances, bool serverGoesFirst, bool serverLeaves)
    {
        Checks check;
        Instance first, second;
        std::vector<Instance*> all { &first };
        check (first.link.open() && first.link.isActive(), "serves");
        if (instances == 2)
        {
            check (second.link.open() && second.link.isStandby(), "the second stands by");
            all.push_back (&second);
        }
        auto oldWriter = std::make_unique<PatternWriter>();
        check (runUntil (all, [&] { return heardPattern (first, 2 * ringFrames); }, "old file's pattern heard"), "plays");
        const auto oldFile = statOfPath().st_ino;

        // The old companion goes; a new one finds no file and makes its own.
        oldWriter.reset();
        check (::unlink (regionPath.c_str()) == 0, "unlinked");
        PatternWriter newWriter;
        check (newWriter.isOpen() && statOfPath().st_ino != oldFile, "a new writer made a new file");

        if (serverLeaves)
            first.link.close();
        std::vector<Instance*> order = all;
        if (! serverGoesFirst)
            std::reverse (order.begin(), order.end());
        for (auto* instance : order)
        {
            instance->tick();
            check (atMostOneHolder(), "never two lock holders on the file at the path after a tick");
        }
        if (serverLeaves)
            check (second.link.isActive(), "the standing-by instance of the old file took over the new one");
        else if (instances == 2)
            check (first.link.isActive() != second.link.isActive() && (first.link.isStandby() || second.link.isStandby()),
                   "one serves the new file, the other stands by");
        else
            check (first.link.isActive(), "the instance serves the new file");

        Instance& server = first.link.isActive() ? first : second;
        server.forget();
        check (runUntil (all, [&] { return heardPattern (server, 3 * ringFrames) && connected (server.link); },
                         "new file's pattern heard"), "the new writer plays");
        check (patternExact (server), "exactly the new writer's pattern");
        check (oneServer (all), "one server");

        if (instances == 2 && ! serverLeaves)
        {
            // The server goes; the one left takes the file at the path over.
            Instance& other = &server == &first ? second : first;
            server.link.close();
            other.forget();
            check (runUntil ({ &other }, [&] { return heardPattern (other, 3 * ringFrames) && connected (other.link); },
                             "taken over"), "the standing-by instance takes the new file over");
            check (patternExact (other), "and plays the new writer's pattern");
            check (oneServer ({ &other }), "one server");
        }
        return check.failed;
    }

    // Shortened (and, with `restored`, grown again) by another process while
    // no audio block runs, as a companion that re-creates its file would do.
    int shortened (off_t length, bool restored)
    {
        Checks check;
        Instance serving;
        check (serving.link.open() && serving.link.isActive(), "serves");
        serving.block();
        if (restored && length == 0)
            truncateAndRestore();
        else
        {
            shortenTo (length);
            if (restored)
                shortenTo ((off_t) regionBytes);
        }
        const auto before = nowNs();
        serving.link.keepRegion();
        const auto after = nowNs();
        {
            RegionView view;
            const auto fault = view.isOpen() ? freshClaimFault (view.header(), before, after) : std::string ("short");
            if (! fault.empty())
                std::printf ("  after the tick: %s\n", fault.c_str());
            check (fault.empty(), "the tick re-sized and re-claimed the region");
        }
        check (freshClaim (serving.link), "full length, every block allocated, served");
        serving.tick();
        for (int i = 0; i < 16; ++i)
            serving.block();
        check (serving.link.underruns() == 16 * blockFrames, "the audio blocks run again");
        check (oneServer ({ &serving }), "one server");
        return check.failed;
    }

    int shortenedWithNoRoom()
    {
        Checks check;
        Instance serving;
        check (serving.link.open() && serving.link.isActive(), "serves");
        shortenTo (0);
        Filler filler (256 * 1024);
        for (int tick = 0; tick < 16; ++tick)
        {
            serving.tick();
            serving.block();
            check (serving.link.isStandby() && ! serving.link.isActive(), "a region it cannot size, it stands by");
            check (regionLockIsFree(), "and gives the lock back");
        }
        check (! serving.link.appIsLive() && serving.link.underruns() == 0, "status reads are safe");
        filler.free();
        serving.tick();
        check (freshClaim (serving.link), "once there is room it serves again");
        return check.failed;
    }

    const Case cases[] = {
        { "/tmp too small for the region at open", "1m", tooSmallAtOpen },
        { "/tmp too small for the region at take-over", "1m", tooSmallAtTakeOver },
        { "region wiped while served, the writer re-announcing itself", "16m", wipedWhileServed },
        { "path unlinked and made again by a new writer, one instance", "16m", [] { return replaced (1, true, false); } },
        { "path unlinked and made again, two instances, the server ticks first", "16m", [] { return replaced (2, true, false); } },
        { "path unlinked and made again, two instances, the standing-by one ticks first", "16m", [] { return replaced (2, false, false); } },
        { "path unlinked and made again, the server gone before any tick", "16m", [] { return replaced (2, true, true); } },
        { "file shortened to 0 bytes and restored (O_TRUNC, then the length)", "16m", [] { return shortened (0, true); } },
        { "file shortened to 4,096 bytes and restored", "16m", [] { return shortened (4096, true); } },
        { "file shortened to 40,000 bytes and restored", "16m", [] { return shortened (40000, true); } },
        { "file shortened to 4,096 bytes and left so", "16m", [] { return shortened (4096, false); } },
        { "file shortened to 0 bytes with no room to size it again", "1m", shortenedWithNoRoom },
    };

    int runInChild (const Case& c)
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
        while (::waitpid (child, &status, 0) < 0 && errno == EINTR) {}
        return WIFEXITED (status) ? WEXITSTATUS (status) : 1000 + (WIFSIGNALED (status) ? WTERMSIG (status) : 0);
    }
}

TEST (SurvivalTable, EachCaseEndsWithTheRegionAtThePathServedAndNoSignal)
{
    int passed = 0;
    for (const auto& c : cases)
    {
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
    std::printf ("survival cases: %d of %zu passed\n", passed, std::size (cases));
}
