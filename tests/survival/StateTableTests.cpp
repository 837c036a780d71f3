// One row per transition of link/STATES.md that the survival table does not
// already cover: what a full disk, a file-size limit, a planted object at the
// path, a companion's stray writes and a second plug-in build do to a served
// link. Each row ends with exactly one lock holder per file a live companion
// writes, serving its audio; the panel's flags true to the state; no link
// unconnected after it could serve; no signal.
//
// Each row runs in a child with a /tmp of its own (CaseSupport.h).
#include "CaseSupport.h"
#include "PeerProcess.h"

#include <ctime>
#include <dlfcn.h>
#include <sys/mman.h>
#include <sys/resource.h>

using namespace kestrune;
using namespace kestrune::test;
using namespace kestrune::test::table;

namespace
{
// The wall clock as this program sees it, the link's included: the
// system's, shifted, or frozen at one reading. Each row is a child of its
// own, so a row's clock ends with it.
std::atomic<std::int64_t> wallShiftNs { 0 };
std::atomic<bool> wallFrozen { false };
std::atomic<std::uint64_t> wallFrozenNs { 0 };
}

// Interposes the C library's clock for everything in this process, the C++
// library's system_clock included (as tests/clock does); only the wall clock
// is ever changed, so every wait and the link's monotonic clock run on.
extern "C" int clock_gettime (clockid_t id, struct timespec* ts)
{
    using Real = int (*) (clockid_t, struct timespec*);
    static const Real real = reinterpret_cast<Real> (::dlsym (RTLD_NEXT, "clock_gettime"));
    const int result = real (id, ts);
    if (id != CLOCK_REALTIME || result != 0 || (! wallFrozen.load() && wallShiftNs.load() == 0))
        return result;
    const auto systemNs = (std::uint64_t) ts->tv_sec * 1000000000u + (std::uint64_t) ts->tv_nsec;
    const auto ns = wallFrozen.load() ? wallFrozenNs.load() : systemNs + (std::uint64_t) wallShiftNs.load();
    ts->tv_sec = (time_t) (ns / 1000000000u);
    ts->tv_nsec = (long) (ns % 1000000000u);
    return 0;
}

namespace
{
constexpr int ticksPerSecond = 8;
constexpr std::uint64_t secondNs = 1000000000ull;

void freezeWallClock()
{
    wallFrozenNs = nowNs();
    wallFrozen = true;
}

void stepWallClockBack (std::uint64_t ns) { wallShiftNs = -(std::int64_t) ns; }

struct stat statOf (int descriptor)
{
    struct stat info = {};
    ::fstat (descriptor, &info);
    return info;
}

// The region file as it is now, held open so it can be named after the
// path has moved on.
struct HeldFile
{
    HeldFile() : fd (::open (regionPath().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC)) {}
    ~HeldFile()
    {
        if (fd >= 0)
            ::close (fd);
    }
    HeldFile (const HeldFile&) = delete;
    HeldFile& operator= (const HeldFile&) = delete;
    std::vector<long> holders() const { return fd >= 0 ? standin::flockHolders (statOf (fd)) : std::vector<long> {}; }
    bool isAtPath() const
    {
        const auto atPath = statOfPath();
        const auto held = statOf (fd);
        return atPath.st_ino == held.st_ino && atPath.st_dev == held.st_dev;
    }
    const int fd;
};

bool onlyHolderIs (const std::vector<long>& holders, long pid) { return holders.size() == 1 && holders[0] == pid; }

// Without a file, every tick trying `open`'s steps again: not 'in use'.
bool seeking (const MonitorShmHost& link) { return link.state() == LinkState::seeking && link.header() == nullptr; }

// Holding the lock and the mapping with the audio calls turned away.
bool repairPending (const MonitorShmHost& link)
{
    return link.state() == LinkState::repairPending && link.header() != nullptr;
}

void ticks (const std::vector<Instance*>& instances, int count)
{
    for (int tick = 0; tick < count; ++tick)
        for (auto* instance : instances)
        {
            for (int block = 0; block < 8; ++block)
                instance->block();
            instance->tick();
        }
}

// A full-length file at the path, made as the companion stand-in does:
// under a temporary name, then moved into place. `length` bytes, all of
// them given storage unless `sparse` (made by ftruncate alone).
bool makeRegionFile (std::uint32_t flags = 0, std::uint64_t appStamp = 0, off_t length = (off_t) regionBytes,
                     bool sparse = false)
{
    const std::string temporary = "/tmp/region.new";
    const int fd = ::open (temporary.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    bool ok = fd >= 0 && (sparse ? ::ftruncate (fd, length) == 0 : ::posix_fallocate (fd, 0, length) == 0);
    ok = ok && ::pwrite (fd, &flags, sizeof flags, (off_t) offsetof (MonitorShmHeader, flags)) == sizeof flags;
    ok = ok
         && ::pwrite (fd, &appStamp, sizeof appStamp, (off_t) offsetof (MonitorShmHeader, appHeartbeatNs))
                == sizeof appStamp;
    if (fd >= 0)
        ::close (fd);
    return ok && ::rename (temporary.c_str(), regionPath().c_str()) == 0;
}

void removePath()
{
    if (::unlink (regionPath().c_str()) != 0)
        ::rmdir (regionPath().c_str());
}

// Runs `during` with the path unusable in one of the ways below for a
// second of ticks; the server must keep serving its file meanwhile.
enum class Unusable
{
    symbolicLink,
    folder,
    fifo,
    secondLinkOfAnother,
    modeZero,
    cannotBeSized
};

bool plant (Unusable kind)
{
    const std::string target = regionPath();
    switch (kind)
    {
        case Unusable::symbolicLink: return ::symlink ("/tmp/elsewhere", target.c_str()) == 0;
        case Unusable::folder: return ::mkdir (target.c_str(), 0700) == 0;
        case Unusable::fifo: return ::mkfifo (target.c_str(), 0600) == 0;
        case Unusable::secondLinkOfAnother:
        {
            const int fd = ::open ("/tmp/another", O_RDWR | O_CREAT | O_CLOEXEC, 0600);
            const bool sized = fd >= 0 && ::ftruncate (fd, (off_t) regionBytes) == 0;
            if (fd >= 0)
                ::close (fd);
            return sized && ::link ("/tmp/another", target.c_str()) == 0;
        }
        case Unusable::modeZero:
        {
            const int fd = ::open (target.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0000);
            if (fd >= 0)
                ::close (fd);
            return fd >= 0;
        }
        case Unusable::cannotBeSized:
        {
            const int fd = ::open (target.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            if (fd >= 0)
                ::close (fd);
            return fd >= 0;
        }
    }
    return false;
}

// Drops root for the row that needs an unprivileged user (root opens a
// mode-000 file anyway). 0 when it worked or was not needed.
int becomeUnprivileged()
{
    if (::geteuid() != 0)
        return 0;
    const uid_t nobody = 65534;
    return ::setresgid (nobody, nobody, nobody) == 0 && ::setresuid (nobody, nobody, nobody) == 0 ? 0 : 1;
}

int pathUnusableForASecond (Unusable kind)
{
    Checks check;
    if (kind == Unusable::modeZero)
        check (becomeUnprivileged() == 0 && ::geteuid() != 0, "runs as an unprivileged user");
    Instance serving;
    check (serving.link.open() && serving.link.isActive(), "serves");
    const HeldFile served;
    std::unique_ptr<Filler> filler;
    removePath();
    if (kind == Unusable::cannotBeSized)
        filler = std::make_unique<Filler> (256 * 1024);
    check (plant (kind), "the path is made unusable");
    ticks ({ &serving }, ticksPerSecond);
    check (serving.link.isActive() && onlyHolderIs (served.holders(), ::getpid()),
           "it keeps serving its file meanwhile");
    check (serving.link.underruns() > 0, "and its audio blocks run");

    filler.reset();
    removePath();
    PatternWriter companion (PatternWriter::Follows::itsFile);
    check (companion.isOpen(), "a good file is made at the path and a companion writes it");
    check (hearsCompanionAfresh (serving, "the new file's pattern heard"), "the link follows the path to the new file");
    check (patternExact (serving), "exactly the companion's pattern");
    check (oneServer ({ &serving }), "one server, of the file at the path");
    return check.failed;
}

// Full disk, the path deleted while the companion keeps its file open.
int fullDiskAfterUnlink()
{
    Checks check;
    Instance serving;
    check (serving.link.open() && serving.link.isActive(), "serves");
    const HeldFile served;
    PatternWriter companion (PatternWriter::Follows::itsFile);
    check (runUntil (
               { &serving }, [&] { return heardPattern (serving, 2 * ringFrames); }, "pattern heard"),
           "plays");
    check (::unlink (regionPath().c_str()) == 0, "the path is deleted");
    Filler filler (256 * 1024);
    serving.forget();
    ticks ({ &serving }, ticksPerSecond);
    check (serving.link.isActive() && statOfPath().st_ino == 0, "it keeps serving; no file is made at the path");
    filler.free();
    ticks ({ &serving }, ticksPerSecond);
    check (serving.link.isActive() && onlyHolderIs (served.holders(), ::getpid()), "still serving, with room again");
    check (hearsCompanionAfresh (serving, "the companion heard on"), "the companion's audio plays on");
    check (serving.check().wrong == 0 && serving.check().gaps == 0, "every frame right");
    return check.failed;
}

// Two instances, the served file shortened and no room to size it again.
int twoInstancesSizingFails()
{
    Checks check;
    Instance first, second;
    check (first.link.open() && first.link.isActive(), "the first serves");
    check (second.link.open() && second.link.isStandby(), "the second stands by");
    const HeldFile served;
    const int shortener = ::open (regionPath().c_str(), O_RDWR | O_CLOEXEC);
    check (shortener >= 0 && ::ftruncate (shortener, 4096) == 0, "the file is shortened to one page");
    Filler filler (2 * 1024);
    ticks ({ &first, &second }, 4);
    check (seeking (first.link) && seeking (second.link), "both seek a usable file: neither is 'in use'");
    check (served.holders().empty(), "nobody holds the lock");
    std::uint32_t flags = hostLive;
    check (::pread (shortener, &flags, sizeof flags, (off_t) offsetof (MonitorShmHeader, flags)) == sizeof flags
               && (flags & hostLive) == 0,
           "hostLive was cleared before the lock was given back");
    ::close (shortener);
    filler.free();
    ticks ({ &first, &second }, 1);
    check (first.link.isActive() != second.link.isActive(), "with room, exactly one serves");
    check (first.link.isStandby() || second.link.isStandby(), "and the other stands by");
    check (oneServer ({ &first, &second }), "one lock holder");
    return check.failed;
}

// A companion that maps its file once, and a third party deletes the path.
int companionOnItsFile (bool besideLiteralPeer)
{
    Checks check;
    Instance serving;
    check (serving.link.open() && serving.link.isActive(), "serves");
    const HeldFile oldFile;
    std::unique_ptr<PeerProcess> literal;
    if (besideLiteralPeer)
    {
        literal = std::make_unique<PeerProcess> (linkPeerPath(), std::vector<std::string> { "literal" });
        check (literal->ask ("open") == "standby", "a build of the plain design stands by beside it");
    }
    PatternWriter mapsOnce (PatternWriter::Follows::itsFile);
    check (::unlink (regionPath().c_str()) == 0, "the path is deleted");
    for (int tick = 0; tick < 2 * ticksPerSecond; ++tick)
    {
        ticks ({ &serving }, 1);
        if (literal)
            check (literal->ask ("tick") == "standby", "the literal build keeps standing by");
    }
    check (statOfPath().st_ino == 0, "no file is made at the path");
    check (onlyHolderIs (oldFile.holders(), ::getpid()), "ours is the one holder of the companion's file");
    check (hearsCompanionAfresh (serving, "the companion heard on its file"), "its audio plays");
    check (serving.check().wrong == 0 && serving.check().gaps == 0, "every frame right");
    if (! literal)
        return check.failed;

    // A second companion makes a new file at the path: ours follows (both
    // are live), the literal build takes the old one over.
    PatternWriter follows (PatternWriter::Follows::path);
    check (follows.isOpen(), "a new file at the path with a live companion");
    const HeldFile newFile;
    ticks ({ &serving }, 1);
    check (literal->ask ("tick") == "active", "the literal build takes over the old file");
    check (serving.link.isActive() && onlyHolderIs (newFile.holders(), ::getpid()), "ours serves the new file");
    check (onlyHolderIs (oldFile.holders(), literal->pid()), "one holder of the old file: the literal build");
    check (hearsCompanionAfresh (serving, "the new companion heard"), "the new companion plays");
    check (patternExact (serving), "exactly its pattern, from the claim on");
    return check.failed;
}

// A companion that writes header words the plug-in does not judge
// (`magic`, `version`, a `capacityFrames` of its own) or one that stops
// reading (`capacityFrames` 0), every 50 ms for 3 s.
int companionWritesHeader (std::uint32_t capacity)
{
    Checks check;
    Instance serving;
    check (serving.link.open() && serving.link.isActive(), "serves");
    PatternWriter companion (PatternWriter::Follows::itsFile);
    check (runUntil (
               { &serving }, [&] { return heardPattern (serving, 2 * ringFrames); }, "pattern heard"),
           "plays");
    std::atomic<bool> stop { false };
    std::atomic<int> writes { 0 }, wipes { 0 };
    std::thread stray (
        [&]
        {
            RegionView view;
            while (view.isOpen() && ! stop.load())
            {
                // A claim puts the plug-in's magic back: the ring was wiped.
                if (writes.load() > 0 && view.header().magic.load() == headerMagic)
                    wipes.fetch_add (1);
                view.header().magic.store (0x0BADF00D);
                view.header().version.store (7);
                view.header().capacityFrames.store (capacity);
                writes.fetch_add (1);
                std::this_thread::sleep_for (std::chrono::milliseconds (50));
            }
        });
    const auto start = std::chrono::steady_clock::now();
    serving.forget();
    while (secondsSince (start) < 3.0)
    {
        ticks ({ &serving }, 1);
        std::this_thread::sleep_for (std::chrono::milliseconds (10));
    }
    stop = true;
    stray.join();
    const auto heard = serving.check();
    std::printf ("  %d stray writes of capacityFrames %u, %d wipes; %llu frames played\n", writes.load(), capacity,
                 wipes.load(), (unsigned long long) heard.played);
    check (writes.load() > 10, "the companion wrote the header again and again");
    check (wipes.load() == 0, "no write cost the ring a claim");
    check (serving.link.isActive() && connected (serving.link), "served and connected throughout");
    check (heard.played > 0, "the companion's audio kept playing");
    return check.failed;
}

int servedFileGainsSecondLink()
{
    Checks check;
    Instance serving;
    check (serving.link.open() && serving.link.isActive(), "serves");
    PatternWriter companion (PatternWriter::Follows::path);
    check (runUntil (
               { &serving }, [&] { return heardPattern (serving, 2 * ringFrames); }, "pattern heard"),
           "plays");
    check (::link (regionPath().c_str(), "/tmp/second-name") == 0, "the file gains a second link");
    serving.forget();
    ticks ({ &serving }, ticksPerSecond);
    check (serving.link.isActive() && oneServer ({ &serving }), "it keeps serving the file (checked at open only)");
    check (runUntil (
               { &serving }, [&] { return heardPattern (serving, 3 * ringFrames); }, "heard on"),
           "plays on");
    check (serving.check().wrong == 0 && serving.check().gaps == 0, "every frame right");
    return check.failed;
}

int pathsNewFileLockedByAnotherServer()
{
    Checks check;
    Instance ours, other;
    check (ours.link.open() && ours.link.isActive(), "ours serves");
    removePath();
    check (other.link.open() && other.link.isActive(), "another instance makes a new file and serves it");
    ticks ({ &ours, &other }, 2);
    check (ours.link.isStandby() && other.link.isActive(), "ours follows the path and stands by ('in use' is true)");
    check (oneServer ({ &ours, &other }), "one lock holder of the file at the path");
    other.link.close();
    ticks ({ &ours }, 1);
    check (ours.link.isActive() && oneServer ({ &ours }), "ours takes over when the other goes");
    return check.failed;
}

// The clock stepped back: both files' companion stamps lie in the future
// and count as fresh, so both are live and the path is followed.
int clockStepBothStampsInFuture()
{
    Checks check;
    Instance serving;
    check (serving.link.open() && serving.link.isActive(), "serves");
    const HeldFile oldFile;
    const auto future = nowNs() + 3600ull * 1000000000ull;
    {
        RegionView view;
        view.header().flags.fetch_or (appLive);
        view.header().appHeartbeatNs.store (future);
    }
    check (makeRegionFile (appLive, future), "a new file at the path, its stamp as far ahead");
    const HeldFile newFile;
    ticks ({ &serving }, 1);
    check (serving.link.isActive() && onlyHolderIs (newFile.holders(), ::getpid()), "the path is followed");
    check (oldFile.holders().empty(), "the old file is let go");
    check (freshClaim (serving.link), "and the new one claimed");
    return check.failed;
}

// The open file's companion is live, the path's file has none: ours stays.
int deadFileAtPathWhileOursIsLive()
{
    Checks check;
    Instance serving;
    check (serving.link.open() && serving.link.isActive(), "serves");
    const HeldFile oldFile;
    PatternWriter mapsOnce (PatternWriter::Follows::itsFile);
    check (makeRegionFile(), "a file with no live companion replaces it at the path");
    const HeldFile newFile;
    serving.forget();
    ticks ({ &serving }, ticksPerSecond);
    check (serving.link.isActive() && onlyHolderIs (oldFile.holders(), ::getpid()), "ours stays on its live companion");
    check (newFile.holders().empty(), "the dead file is left alone");
    check (runUntil (
               { &serving }, [&] { return heardPattern (serving, 3 * ringFrames); }, "heard on"),
           "plays on");
    return check.failed;
}

// A companion that re-opens the path when its file changes, and the file
// at the path is replaced: the companion moves, and so does the link.
int companionFollowsThePath()
{
    Checks check;
    Instance serving;
    check (serving.link.open() && serving.link.isActive(), "serves");
    PatternWriter follows (PatternWriter::Follows::path);
    check (runUntil (
               { &serving }, [&] { return heardPattern (serving, 2 * ringFrames); }, "pattern heard"),
           "plays");
    check (makeRegionFile(), "the file at the path is replaced");
    const HeldFile newFile;
    check (runUntil (
               { &serving }, [&] { return onlyHolderIs (newFile.holders(), ::getpid()); }, "followed"),
           "the link follows the path");
    check (hearsCompanionAfresh (serving, "heard on the new file"), "and the companion plays there");
    check (follows.reopened() == 1, "the companion moved to the new file once");
    check (onlyHolderIs (newFile.holders(), ::getpid()), "ours is the one holder of the new file");
    check (patternExact (serving), "exactly the pattern, from the claim on");
    return check.failed;
}

bool limitFileSize (rlim_t bytes)
{
    struct rlimit limit = {};
    if (::getrlimit (RLIMIT_FSIZE, &limit) != 0)
        return false;
    limit.rlim_cur = bytes;
    return ::setrlimit (RLIMIT_FSIZE, &limit) == 0;
}

// Under `ulimit -f 256`, nothing at the path: the first open and the
// ticks after it fail cleanly, seeking, and make no file the link could
// not size.
bool seeksUnderSizeLimitMakingNoFile (Instance& instance)
{
    const bool failed = limitFileSize (256 * 1024) && ! instance.link.open() && seeking (instance.link);
    ticks ({ &instance }, 4);
    return failed && seeking (instance.link) && statOfPath().st_ino == 0;
}

// As `ulimit -f 256`: the claim must fail cleanly, without SIGXFSZ (which
// would end this child), and a full-length file is still served.
int fileSizeLimit()
{
    Checks check;
    {
        Instance first;
        check (seeksUnderSizeLimitMakingNoFile (first),
               "under a file-size limit, open and every tick fail cleanly: seeking, no file made");

        check (limitFileSize (RLIM_INFINITY) && makeRegionFile() && limitFileSize (256 * 1024),
               "someone without the limit makes a full-length file");
        ticks ({ &first }, 1);
        check (first.link.isActive() && freshClaim (first.link), "under the limit, a full-length file is served");

        const int fd = ::open (regionPath().c_str(), O_RDWR | O_CLOEXEC);
        check (fd >= 0 && ::ftruncate (fd, 4096) == 0, "then shortened");
        if (fd >= 0)
            ::close (fd);
        ticks ({ &first }, 2);
        check (seeking (first.link), "the re-claim fails cleanly: seeking");
    }
    return check.failed;
}

// The first open finds the path unusable; once it is usable the link serves.
int firstOpenFailsThenUsable()
{
    Checks check;
    check (::symlink ("/tmp/elsewhere", regionPath().c_str()) == 0, "a symbolic link at the path");
    Instance instance;
    check (! instance.link.open() && seeking (instance.link), "the first open fails: seeking");
    ticks ({ &instance }, 2);
    check (seeking (instance.link), "seeking while the path is unusable");
    removePath();
    PatternWriter companion (PatternWriter::Follows::path);
    check (hearsCompanionAfresh (instance, "served after a failed first open"), "it serves once the path is usable");
    check (patternExact (instance) && oneServer ({ &instance }), "exactly the pattern, one server");
    return check.failed;
}

// An audio thread that calls back to back while every tick has a repair
// that needs it out (the path's file replaced each time): no tick waits for
// it. Both threads share one core and the audio thread runs at the lowest
// priority, so it is often preempted inside a call. The figures are
// printed; only a generous bound is asserted.
int tickNeverWaitsForAudio()
{
    Checks check;
    cpu_set_t oneCore;
    CPU_ZERO (&oneCore);
    CPU_SET (0, &oneCore);
    const bool pinned = ::sched_setaffinity (0, sizeof oneCore, &oneCore) == 0;
    MonitorShmHost link;
    check (link.open() && link.isActive(), "serves");
    std::atomic<bool> stop { false };
    std::atomic<long> calls { 0 };
    std::thread audio (
        [&]
        {
            (void) ::setpriority (PRIO_PROCESS, (id_t)::gettid(), 19);
            float left[64] {}, right[64] {};
            float* outs[] = { left, right };
            while (! stop.load (std::memory_order_relaxed))
            {
                link.setHostConfig (48000, 64, 2);
                link.pullPlanar (outs, 2, 64);
                calls.fetch_add (1, std::memory_order_relaxed);
            }
        });
    std::vector<double> durations;
    int pending = 0, followed = 0;
    const auto start = std::chrono::steady_clock::now();
    for (int round = 0; round < 200 && secondsSince (start) < 60; ++round)
    {
        check (makeRegionFile(), "the path's file replaced");
        const HeldFile atPath;
        for (int tick = 0; tick < 1000 && ! onlyHolderIs (atPath.holders(), ::getpid()); ++tick)
        {
            const auto before = std::chrono::steady_clock::now();
            link.tick();
            durations.push_back (
                std::chrono::duration<double, std::milli> (std::chrono::steady_clock::now() - before).count());
            pending += ! link.isActive();
            std::this_thread::sleep_for (std::chrono::milliseconds (1));
        }
        followed += link.isActive() && onlyHolderIs (atPath.holders(), ::getpid());
    }
    stop = true;
    audio.join();
    std::sort (durations.begin(), durations.end());
    const double worst = durations.empty() ? 0 : durations.back();
    std::printf ("  %s; %zu ticks, %d followed the path, %d left a repair pending; tick median %.3f ms, 99th %.3f ms, "
                 "worst %.3f ms; %ld audio calls\n",
                 pinned ? "one core" : "not pinned", durations.size(), followed, pending,
                 durations.empty() ? 0 : durations[durations.size() / 2],
                 durations.empty() ? 0 : durations[durations.size() * 99 / 100], worst, calls.load());
    check (followed == 200, "every replacement was followed");
    check (worst < 100.0, "no tick took anywhere near as long as a wait for the audio thread would");
    return check.failed;
}

// The companion's words in `descriptor` as pread finds them count as
// live by the two-second window, as the panel judges them.
bool liveByItsStamp (int descriptor)
{
    std::uint32_t flags = 0;
    std::uint64_t stamp = 0;
    return readHeaderWord (descriptor, offsetof (MonitorShmHeader, flags), flags)
           && readHeaderWord (descriptor, offsetof (MonitorShmHeader, appHeartbeatNs), stamp)
           && companionIsLive (flags, stamp, nowNs());
}

std::uint64_t stampIn (int descriptor)
{
    std::uint64_t stamp = 0;
    readHeaderWord (descriptor, offsetof (MonitorShmHeader, appHeartbeatNs), stamp);
    return stamp;
}

// Row 13, not 15: `rm; touch` on the path under a companion that leaves
// its file at once for the path's and waits for that one's length. The
// old file's stamp still counts as fresh by its age: while the wall clock
// stands still (frozen here, so the row does not hang on how soon the
// ticks come), or for a whole hour when it was written before the clock
// stepped back an hour. A stamp that stopped moving holds nothing: the
// link follows the path's file and the companion is served there.
int companionLeavesForAnEmptyFile (bool clockStepsBack)
{
    Checks check;
    Instance serving;
    check (serving.link.open() && serving.link.isActive(), "serves");
    const HeldFile oldFile;
    PatternWriter leaves (PatternWriter::Follows::pathAtOnce);
    check (runUntil (
               { &serving }, [&] { return heardPattern (serving, 2 * ringFrames); }, "pattern heard"),
           "plays");
    removePath();
    check (plant (Unusable::cannotBeSized), "rm; touch: an empty file at the path");
    const HeldFile newFile;
    check (runUntil (
               {}, [&] { return leaves.left() == 1; }, "the companion left its file"),
           "the companion leaves its file");
    if (clockStepsBack)
        stepWallClockBack (3600 * secondNs);
    else
        freezeWallClock();
    check (liveByItsStamp (oldFile.fd) && (! clockStepsBack || stampIn (oldFile.fd) > nowNs()),
           "the old file's stamp counts as fresh (ahead of the clock after the step)");
    check (runUntil (
               { &serving }, [&] { return onlyHolderIs (newFile.holders(), ::getpid()); }, "followed"),
           "the link follows the path's file");
    check (liveByItsStamp (oldFile.fd), "while the old stamp's age still says fresh");
    check (oldFile.holders().empty(), "the old file is let go");
    check (hearsCompanionAfresh (serving, "heard on the path's file"), "the companion plays on the path's file");
    check (leaves.reopened() == 1 && patternExact (serving) && oneServer ({ &serving }),
           "exactly its pattern, one server");
    return check.failed;
}

// Rows 21 and 24, then 7 and 5: /tmp full and the path removed; a third
// instance's open leaves an empty file at the path that nobody can size.
// Then the companion goes, its stamp ages out, and the server closes. The
// link standing by may take neither its file (the path names one to
// follow) nor the path's (no room): it waits, showing 'not connected',
// not 'in use' with no lock held anywhere. With room again one serves.
int standbyWithAFileItCannotTake()
{
    Checks check;
    Instance server, standby, third;
    check (server.link.open() && server.link.isActive(), "one serves");
    check (standby.link.open() && standby.link.isStandby(), "one stands by");
    const HeldFile oldFile;
    auto companion = std::make_unique<PatternWriter> (PatternWriter::Follows::itsFile);
    check (runUntil (
               { &server }, [&] { return heardPattern (server, 2 * ringFrames); }, "pattern heard"),
           "plays");
    removePath();
    Filler filler (2 * 1024);
    check (! third.link.open() && seeking (third.link) && statOfPath().st_ino != 0 && statOfPath().st_size == 0,
           "a third instance's open fails, leaving an empty file at the path");
    ticks ({ &server, &standby, &third }, 2);
    check (server.link.isActive() && standby.link.isStandby(),
           "while the companion writes, the server stays on its file");
    companion.reset();
    check (runUntil (
               { &server, &standby, &third }, [&] { return ! liveByItsStamp (oldFile.fd); }, "the companion ages out"),
           "the companion's stamp ages out");
    check (server.link.isActive() && standby.link.isStandby(),
           "the server stays on its file: the path's cannot be sized");
    server.link.close();
    check (runUntil (
               { &standby, &third }, [&] { return seeking (standby.link); }, "the standby seeks"),
           "the link that stood by seeks");
    ticks ({ &standby, &third }, ticksPerSecond);
    check (seeking (standby.link) && seeking (third.link), "both seek, tick after tick");
    check (oldFile.holders().empty() && standin::flockHolders (regionPath()).empty(), "and nobody holds a lock");
    filler.free();
    ticks ({ &standby, &third }, 1);
    check (standby.link.isActive() != third.link.isActive(), "with room, exactly one serves");
    check (oneServer ({ &standby, &third }), "one lock holder, of the file at the path");
    return check.failed;
}

// Row 13, with the claim all rows share: a fully allocated file far
// longer than the region replaces the served one at the path, and the
// companion follows it there. The claim gives the region its storage and
// leaves the length as it is: cutting it frees every block past the
// region inside the tick (a fully allocated GiB took over 120 ms).
int longFileAtThePath()
{
    constexpr off_t longBytes = off_t (32) << 20;
    Checks check;
    Instance serving;
    check (serving.link.open() && serving.link.isActive(), "serves");
    PatternWriter follows (PatternWriter::Follows::path);
    check (runUntil (
               { &serving }, [&] { return heardPattern (serving, 2 * ringFrames); }, "pattern heard"),
           "plays");
    check (makeRegionFile (0, 0, longBytes), "a fully allocated file of 32 MiB replaces it at the path");
    const HeldFile longFile;
    const auto before = statOf (longFile.fd);
    check (runUntil (
               { &serving }, [&] { return onlyHolderIs (longFile.holders(), ::getpid()); }, "followed"),
           "the link follows it");
    check (hearsCompanionAfresh (serving, "heard on the long file"), "the companion plays there");
    check (patternExact (serving) && oneServer ({ &serving }), "exactly its pattern, one server");
    const auto after = statOf (longFile.fd);
    std::printf ("  length %lld -> %lld bytes, %lld -> %lld blocks\n", (long long) before.st_size,
                 (long long) after.st_size, (long long) before.st_blocks, (long long) after.st_blocks);
    check (after.st_size == longBytes && after.st_blocks == before.st_blocks,
           "its length and storage are as they were");
    return check.failed;
}

// Rows 1 and 13 under `ulimit -f 256`: full-length files made by
// ftruncate alone, as the companion stand-in makes them. Storage given
// inside a file's length does not grow it, so both are served.
int sparseFilesUnderSizeLimit()
{
    Checks check;
    check (makeRegionFile (0, 0, (off_t) regionBytes, true), "a full-length file made by ftruncate alone");
    check (limitFileSize (256 * 1024), "a file-size limit below the region");
    Instance instance;
    check (instance.link.open() && freshClaim (instance.link), "open serves it, its storage given");
    check (limitFileSize (RLIM_INFINITY) && makeRegionFile (0, 0, (off_t) regionBytes, true)
               && limitFileSize (256 * 1024),
           "someone without the limit puts another such file at the path");
    const HeldFile newFile;
    ticks ({ &instance }, 1);
    check (onlyHolderIs (newFile.holders(), ::getpid()) && freshClaim (instance.link),
           "the tick follows and serves it");
    return check.failed;
}

// An audio call held inside the ring copy, as a descheduled thread would
// be: its first store into the outputs faults on a page kept
// inaccessible, and the fault handler keeps the thread there until the
// test lets it go. Any other fault (the ring read through an unmapped
// region) takes the default action and ends the child with SIGSEGV.
class CopyHold
{
public:
    static constexpr int frames = 512;

    CopyHold()
    {
        bytes = (std::size_t)::sysconf (_SC_PAGESIZE);
        void* page = ::mmap (nullptr, bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        guarded = page == MAP_FAILED ? nullptr : static_cast<float*> (page);
        outputs[0] = guarded.load();
        outputs[1] = guarded.load() + bytes / sizeof (float) / 2;
        struct sigaction action = {};
        action.sa_sigaction = holdOnGuardedPage;
        action.sa_flags = SA_SIGINFO;
        sigemptyset (&action.sa_mask);
        installed = guarded.load() != nullptr && bytes >= 2 * frames * sizeof (float)
                    && ::sigaction (SIGSEGV, &action, nullptr) == 0;
    }
    ~CopyHold()
    {
        ::signal (SIGSEGV, SIG_DFL);
        if (guarded.load() != nullptr)
            ::munmap (guarded.load(), bytes);
    }
    CopyHold (const CopyHold&) = delete;
    CopyHold& operator= (const CopyHold&) = delete;

    bool waitUntilHeld() const
    {
        const auto start = std::chrono::steady_clock::now();
        while (! held.load() && std::chrono::steady_clock::now() - start < generous)
            std::this_thread::sleep_for (std::chrono::milliseconds (1));
        return held.load();
    }
    void letGo() { released = true; }

    bool installed = false;
    float* outputs[2] {};

private:
    static void holdOnGuardedPage (int, siginfo_t* info, void*)
    {
        const int saved = errno;
        auto* start = reinterpret_cast<char*> (guarded.load());
        auto* at = static_cast<char*> (info->si_addr);
        if (start != nullptr && at >= start && at < start + bytes)
        {
            held = true;
            const timespec pause { 0, 1000000 };
            while (! released.load())
                ::nanosleep (&pause, nullptr);
            ::mprotect (start, bytes, PROT_READ | PROT_WRITE);
        }
        else
            ::signal (SIGSEGV, SIG_DFL);
        errno = saved;
    }

    static inline std::atomic<float*> guarded { nullptr };
    static inline std::size_t bytes = 0;
    static inline std::atomic<bool> held { false }, released { false };
};

// Rows 16, 18, then 17 as 13: the path's file replaced while one audio
// call is held inside the copy, and another thread's audio calls enter and
// leave meanwhile. The release waits for the held call, however long: the
// old file stays mapped and locked until it has left, and what it copied
// is the ring's. With `servedFileComesBack` (rows 16, 18, then 19) the
// served file is put back at the path before the call leaves: nothing is
// left to repair, so the link serves on with the ring as the call left it
// (no claim), and the file that stood at the path meanwhile is never taken.
int heldAudioCallHoldsTheReleaseBack (bool servedFileComesBack)
{
    Checks check;
    MonitorShmHost link;
    check (link.open() && link.isActive(), "serves");
    const HeldFile oldFile;
    check (::link (regionPath().c_str(), "/tmp/kept") == 0, "a second name keeps the served file");
    const std::uint32_t stride = frameStride (2);
    for (std::uint32_t frame = 0; frame < CopyHold::frames; ++frame)
        for (std::uint32_t channel = 0; channel < 2; ++channel)
            link.samples()[frame * stride + channel] = (float) (1 + frame * 2 + channel);
    link.header()->writePos.store (CopyHold::frames);

    CopyHold hold;
    check (hold.installed, "a guarded page for the outputs");
    std::thread audio ([&] { link.pullPlanar (hold.outputs, 2, CopyHold::frames); });
    check (hold.waitUntilHeld(), "an audio call is held inside the copy");
    check (makeRegionFile(), "the path's file replaced: a repair that needs the audio out");
    const HeldFile newFile;
    link.tick();
    check (repairPending (link), "the repair is pending");
    if (servedFileComesBack)
        check (::rename ("/tmp/kept", regionPath().c_str()) == 0 && oldFile.isAtPath(),
               "the served file is put back at the path");

    std::thread other (
        [&]
        {
            float left[CopyHold::frames] {}, right[CopyHold::frames] {};
            float* outs[] = { left, right };
            link.setHostConfig (48000, CopyHold::frames, 2);
            link.touchHeartbeat();
            link.pullPlanar (outs, 2, CopyHold::frames);
        });
    other.join();
    for (int tick = 0; tick < ticksPerSecond; ++tick)
    {
        link.tick();
        check (
            repairPending (link) && onlyHolderIs (oldFile.holders(), ::getpid()) && newFile.holders().empty(),
            "while the call is held, every tick leaves the repair pending: the old file kept, the new one untouched");
    }

    hold.letGo();
    audio.join();
    bool copied = true;
    for (int frame = 0; frame < CopyHold::frames; ++frame)
        for (int channel = 0; channel < 2; ++channel)
            copied = copied && std::equal_to<float>() (hold.outputs[channel][frame], (float) (1 + frame * 2 + channel));
    check (copied, "the held call copied the ring's frames");
    link.tick();
    if (servedFileComesBack)
    {
        check (link.isActive() && onlyHolderIs (oldFile.holders(), ::getpid()) && newFile.holders().empty(),
               "once it has left, the link serves on; the other file was never taken");
        check (link.header()->writePos.load() == CopyHold::frames && link.header()->readPos.load() == CopyHold::frames,
               "its ring as the call left it: no claim");
        return check.failed;
    }
    check (link.isActive() && onlyHolderIs (newFile.holders(), ::getpid()) && oldFile.holders().empty(),
           "once it has left, the next tick follows the path");
    check (freshClaim (link), "and claims the new file");
    return check.failed;
}

// A file twice the region's length, all of it allocated, with a page of
// its region holed by another process of the user: storage past the region
// makes its block count look full, so only the file system's own map of
// its holes shows the one that a store would fault in on a full disk.
constexpr off_t holedFileBytes = 2 * (off_t) regionBytes;
constexpr off_t headerPage = 0;
constexpr off_t ringPage = 64 * 1024;

bool punchHole (off_t at)
{
    const int fd = ::open (regionPath().c_str(), O_RDWR | O_CLOEXEC);
    const bool punched = fd >= 0 && ::fallocate (fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, at, 4096) == 0;
    if (fd >= 0)
        ::close (fd);
    return punched;
}

// Where the file's first hole is (its end counts as one), by lseek: no
// load or store through a mapping, which a hole faults on a full disk.
off_t firstHole (int descriptor) { return ::lseek (descriptor, 0, SEEK_HOLE); }

// The long file at the path written through, every byte of it, and then
// holed at `at`: a range allocated but never written reads as a hole too.
bool makeHoledFile (off_t at)
{
    if (! makeRegionFile (0, 0, holedFileBytes))
        return false;
    const std::vector<char> zeros ((std::size_t) holedFileBytes, 0);
    const int fd = ::open (regionPath().c_str(), O_RDWR | O_CLOEXEC);
    const bool written = fd >= 0 && ::pwrite (fd, zeros.data(), zeros.size(), 0) == (ssize_t) zeros.size();
    if (fd >= 0)
        ::close (fd);
    return written && punchHole (at) && firstHole (HeldFile().fd) == at
           && (std::uint64_t) statOfPath().st_blocks * 512u > regionBytes;
}

// A claim of the holed file, once there is room: a fresh region with no
// hole left in it, and the file's length as it was.
bool claimedWhole (const MonitorShmHost& link, const HeldFile& file)
{
    RegionView view;
    const auto fault = view.isOpen() ? freshClaimFault (view.header()) : std::string ("the file is short");
    if (! fault.empty())
        std::printf ("  not a fresh claim: %s\n", fault.c_str());
    std::printf ("  first hole at %lld, length %lld\n", (long long) firstHole (file.fd),
                 (long long) statOf (file.fd).st_size);
    return link.isActive() && fault.empty() && firstHole (file.fd) >= (off_t) regionBytes
           && statOf (file.fd).st_size == holedFileBytes && onlyHolderIs (file.holders(), ::getpid());
}

// /tmp has room again: at the next tick the instance claims the file whole.
bool claimedWholeWithRoom (Instance& instance, std::unique_ptr<Filler>& filler, const HeldFile& file)
{
    filler.reset();
    ticks ({ &instance }, 1);
    return claimedWhole (instance.link, file);
}

// The long file at the path, all of it allocated, and held open.
struct LongFile
{
    const bool made = makeRegionFile (0, 0, holedFileBytes);
    const HeldFile held;
};

// The same, served by a link of ours.
struct ServedLongFile : LongFile
{
    Instance instance;
    const bool served = made && instance.link.open() && instance.link.isActive();
};

// Rows 3, 7, then 5: the holed file at the path, /tmp full and a file-size
// limit at open, as in a DAW's scan under `ulimit -f 256`. The allocation
// fails, and that is a failed sizing however full the count looks: the
// claim's zero-fill would store into the hole.
int holedFileAtOpenUnderSizeLimit()
{
    Checks check;
    check (makeHoledFile (ringPage), "a long file at the path, a page of its ring holed, its count still full");
    const HeldFile file;
    auto filler = std::make_unique<Filler> (2 * 1024);
    check (limitFileSize (256 * 1024), "a file-size limit below the region");
    Instance instance;
    check (! instance.link.open() && seeking (instance.link), "the open fails cleanly: seeking");
    ticks ({ &instance }, 4);
    check (seeking (instance.link) && firstHole (file.fd) == ringPage, "every tick fails cleanly, the hole untouched");
    check (claimedWholeWithRoom (instance, filler, file), "with room, the tick claims it whole, under the limit");
    return check.failed;
}

// The holed file served, then another process holes the header page while
// /tmp is full. The hole reads `capacityFrames` 0, so the header looks
// damaged, but a mend would store into the hole: the tick judges the hole
// first. `closing`: the host closes the link instead of ticking (row 26),
// and clearing `hostLive` would store there too.
int headerHoledOnAFullDisk (bool closing)
{
    Checks check;
    ServedLongFile served;
    const HeldFile& file = served.held;
    Instance& serving = served.instance;
    check (served.served, "a long file at the path, served");
    check (punchHole (headerPage) && firstHole (file.fd) == headerPage, "its header page holed");
    auto filler = std::make_unique<Filler> (2 * 1024);
    if (closing)
    {
        serving.link.close();
        check (serving.link.state() == LinkState::closed, "closed");
    }
    else
    {
        serving.tick(); // before any audio block: the block's stores would fault
        check (seeking (serving.link), "the tick claims it again, cannot size it, and seeks");
    }
    check (file.holders().empty(), "the lock is given back");
    check (firstHole (file.fd) == headerPage, "nothing was stored into the hole (hostLive left as it was)");
    if (closing)
        return check.failed;
    ticks ({ &serving }, 4);
    check (seeking (serving.link), "every tick fails cleanly");
    check (claimedWholeWithRoom (serving, filler, file), "with room, it claims the file whole again");
    return check.failed;
}

// Row 23, then 5: the holed file's server, another process, is killed
// with the header page holed and /tmp full. The link standing by wins the
// lock, cannot size the file, and seeks without clearing the dead
// server's `hostLive` into the hole.
int takeOverOfAHoledFileOnAFullDisk()
{
    Checks check;
    const LongFile longFile;
    const HeldFile& file = longFile.held;
    check (longFile.made, "a long file at the path");
    PeerProcess server (linkPeerPath());
    check (server.ask ("open") == "active", "another process serves it");
    Instance standby;
    check (standby.link.open() && standby.link.isStandby(), "ours stands by");
    server.kill (SIGKILL);
    check (server.wait() >= 0 && file.holders().empty(), "the server is killed, its lock gone with it");
    // Filled only now: whatever the dead process had of /tmp is free again.
    check (punchHole (headerPage) && firstHole (file.fd) == headerPage, "its header page holed");
    auto filler = std::make_unique<Filler> (2 * 1024);
    standby.tick();
    check (seeking (standby.link), "the take-over cannot size the file: seeking");
    check (file.holders().empty() && firstHole (file.fd) == headerPage, "the lock given back, nothing stored");
    check (claimedWholeWithRoom (standby, filler, file), "with room, it claims the file whole");
    return check.failed;
}

// Row 10 with room: the served long file's ring page holed. The count
// still looks full; the hole is seen all the same and the file claimed
// again, which gives the page its storage back.
int holedFileWithRoom()
{
    Checks check;
    ServedLongFile served;
    const HeldFile& file = served.held;
    Instance& serving = served.instance;
    check (served.served, "a long file at the path, served");
    for (int block = 0; block < 8; ++block)
        serving.block();
    check (serving.link.underruns() > 0, "its audio blocks count underruns: a claim would clear them");
    check (punchHole (ringPage) && firstHole (file.fd) == ringPage, "a page of its ring holed");
    serving.tick();
    check (claimedWhole (serving.link, file), "the tick claims it again, whole");
    return check.failed;
}

// Rows 3, 7, then 5: the host starts first under a file-size limit, with
// no file at the path. It makes none it could not size, so a companion
// that keeps REGION.md (it maps only a full-length file, and makes one
// only where nothing is at the path) makes the region whole there, and
// the next tick serves it.
int sizeLimitThenCompanion()
{
    Checks check;
    Instance instance;
    check (seeksUnderSizeLimitMakingNoFile (instance),
           "under a file-size limit, open and every tick fail cleanly: seeking, no file made");
    check (limitFileSize (RLIM_INFINITY), "the companion runs without the limit");
    PatternWriter companion (PatternWriter::Follows::path);
    check (companion.isOpen() && limitFileSize (256 * 1024), "the companion makes the region and writes it");
    check (hearsCompanionAfresh (instance, "the companion's file served"), "the link serves the companion's file");
    check (patternExact (instance) && oneServer ({ &instance }), "exactly its pattern, one server");
    return check.failed;
}

const Case rows[] = {
    { "row 12: serving, full disk, the path deleted, the companion on its file", "1m", fullDiskAfterUnlink },
    { "rows 11, 23, then 5, 6: two instances, the re-claim's sizing fails: both seek, then one serves", "1m",
      twoInstancesSizingFails },
    { "row 12: the companion maps once and the path is deleted: kept serving", "16m",
      [] { return companionOnItsFile (false); } },
    { "rows 12, then 13: the same beside a build of the plain design, then a new file", "16m",
      [] { return companionOnItsFile (true); } },
    { "row 8: a companion writes magic, version and capacityFrames 4096 every 50 ms", "16m",
      [] { return companionWritesHeader (4096); } },
    { "row 9: a companion writes capacityFrames 0 every 50 ms", "16m", [] { return companionWritesHeader (0); } },
    { "rows 12, 13: the path a symbolic link for a second, then a good file", "16m",
      [] { return pathUnusableForASecond (Unusable::symbolicLink); } },
    { "rows 12, 13: the path a folder for a second, then a good file", "16m",
      [] { return pathUnusableForASecond (Unusable::folder); } },
    { "rows 12, 13: the path a FIFO for a second, then a good file", "16m",
      [] { return pathUnusableForASecond (Unusable::fifo); } },
    { "rows 12, 13: the path a second link of another file, then a good file", "16m",
      [] { return pathUnusableForASecond (Unusable::secondLinkOfAnother); } },
    { "rows 12, 13: the path an empty mode-000 file (unprivileged), then a good file", "16m",
      [] { return pathUnusableForASecond (Unusable::modeZero); } },
    { "rows 14, 13: the path a file that cannot be sized (full /tmp), then a good file", "2m",
      [] { return pathUnusableForASecond (Unusable::cannotBeSized); } },
    { "row 8: the served file gains a second link", "16m", servedFileGainsSecondLink },
    { "rows 13, 20, 22: the path's new file is locked by another server", "16m", pathsNewFileLockedByAnotherServer },
    { "row 13: a clock step puts both companions' stamps in the future", "16m", clockStepBothStampsInFuture },
    { "row 15: a dead file at the path while the open file's companion is live", "16m", deadFileAtPathWhileOursIsLive },
    { "rows 15, 13: the path's file replaced under a companion that re-opens the path", "16m",
      companionFollowsThePath },
    { "rows 3, 7, 5, 11: a file-size limit below the region", "16m", fileSizeLimit },
    { "rows 3, 7, 5: the first open fails, then the path is usable", "16m", firstOpenFailsThenUsable },
    { "rows 13, 16 to 18: ticks with an audio thread calling back to back", "16m", tickNeverWaitsForAudio },
    { "rows 16, 18, then 17 as 13: a call held in the copy, another thread calls in", "16m",
      [] { return heldAudioCallHoldsTheReleaseBack (false); } },
    { "rows 16, 18, then 19: the same, the served file back at the path before the call leaves", "16m",
      [] { return heldAudioCallHoldsTheReleaseBack (true); } },
    { "row 13: rm; touch under a companion that leaves its file: followed", "16m",
      [] { return companionLeavesForAnEmptyFile (false); } },
    { "row 13: the same with its stamps an hour ahead (clock stepped back)", "16m",
      [] { return companionLeavesForAnEmptyFile (true); } },
    { "rows 21, 24, then 7, 5: standing by, the path's empty file cannot be sized: seeking", "2m",
      standbyWithAFileItCannotTake },
    { "row 13: a fully allocated 32 MiB file at the path: served, not cut", "64m", longFileAtThePath },
    { "rows 1, 13: a file-size limit, full-length files without storage: served", "16m", sparseFilesUnderSizeLimit },
    { "rows 3, 7, 5: a holed long file, /tmp full, under a file-size limit at open", "4m",
      holedFileAtOpenUnderSizeLimit },
    { "rows 16, 17 as 11, then 5: a holed long file's header page, /tmp full: no mend into the hole", "4m",
      [] { return headerHoledOnAFullDisk (false); } },
    { "row 26: the same at close: hostLive left in the hole", "4m", [] { return headerHoledOnAFullDisk (true); } },
    { "rows 23, then 5: a killed server's holed long file, /tmp full: the take-over seeks", "4m",
      takeOverOfAHoledFileOnAFullDisk },
    { "rows 16, 17 as 10: a holed long file with room: claimed again", "4m", holedFileWithRoom },
    { "rows 3, 7, 5: a file-size limit and no file: none made, the companion's served", "16m", sizeLimitThenCompanion },
};
}

TEST (StateTable, EachTransitionEndsServedByOneHolderWithoutASignal) { runTable (rows, "state table rows"); }
