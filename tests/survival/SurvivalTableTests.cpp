// What other processes of the same user and a full disk can do to the region
// while it is served: no room for it, every byte wiped, the path unlinked and
// made again by a new writer, the file shortened. The plug-in's end must come
// through each without a signal and serve the region at the path again, with
// at most one instance holding its lock.
//
// Each case runs in a child with a /tmp of its own (CaseSupport.h).
#include "CaseSupport.h"

using namespace kestrune;
using namespace kestrune::test;
using namespace kestrune::test::table;

namespace
{
// Another process of the user, as a shell would do it.
void shortenTo (off_t length)
{
    const int fd = ::open (regionPath().c_str(), O_RDWR | O_CLOEXEC);
    if (fd >= 0)
    {
        (void) ! ::ftruncate (fd, length);
        ::close (fd);
    }
}

// A companion that re-creates its file: open with O_TRUNC, then the length.
void truncateAndRestore()
{
    const int fd = ::open (regionPath().c_str(), O_RDWR | O_TRUNC | O_CLOEXEC);
    if (fd >= 0)
    {
        (void) ! ::ftruncate (fd, (off_t) regionBytes);
        ::close (fd);
    }
}

void wipe()
{
    const int fd = ::open (regionPath().c_str(), O_RDWR | O_CLOEXEC);
    const std::vector<char> zeros (regionBytes, 0);
    if (fd >= 0)
    {
        (void) ! ::pwrite (fd, zeros.data(), zeros.size(), 0);
        ::close (fd);
    }
}

int tooSmallAtOpen()
{
    Checks check;
    Filler filler (256 * 1024);
    check (freeBytes() < regionBytes, "the disk is full enough");
    {
        MonitorShmHost link;
        check (! link.open(), "open reports false");
        check (link.state() == LinkState::seeking && link.header() == nullptr, "the link seeks a usable file");
        link.keepRegion();
        check (! link.tryTakeOver() && ! link.isActive(), "while there is no room it keeps seeking");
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
    const int holder = ::open (regionPath().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    check (holder >= 0 && ::ftruncate (holder, 100) == 0 && ::flock (holder, LOCK_EX) == 0, "a holder");
    Instance standing;
    check (standing.link.open() && standing.link.isStandby(), "the instance stands by");
    Filler filler (256 * 1024);
    ::close (holder);
    for (int tick = 0; tick < 16; ++tick)
    {
        standing.tick();
        standing.block();
        check (standing.link.state() == LinkState::seeking,
               "it seeks a usable file: nobody holds the lock, so not 'in use'");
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
    check (runUntil (
               { &serving }, [&] { return heardPattern (serving, 4 * ringFrames) && connected (serving.link); },
               "pattern heard"),
           "the pattern plays");
    wipe();
    serving.forget();
    check (runUntil (
               { &serving }, [&] { return heardPattern (serving, 3 * ringFrames) && connected (serving.link); },
               "pattern heard again after the wipe"),
           "the pattern plays again");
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
    check (runUntil (
               all, [&] { return heardPattern (first, 2 * ringFrames); }, "old file's pattern heard"),
           "plays");
    const auto oldFile = statOfPath().st_ino;

    // The old companion goes; a new one finds no file and makes its own.
    oldWriter.reset();
    check (::unlink (regionPath().c_str()) == 0, "unlinked");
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
        check (companionAtPathAnswers(), "the new writer answers the claim before the next instance ticks");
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
    check (runUntil (
               all, [&] { return heardPattern (server, 3 * ringFrames) && connected (server.link); },
               "new file's pattern heard"),
           "the new writer plays");
    check (patternExact (server), "exactly the new writer's pattern");
    check (oneServer (all), "one server");

    if (instances == 2 && ! serverLeaves)
    {
        // The server goes; the one left takes the file at the path over.
        Instance& other = &server == &first ? second : first;
        server.link.close();
        other.forget();
        check (runUntil (
                   { &other }, [&] { return heardPattern (other, 3 * ringFrames) && connected (other.link); },
                   "taken over"),
               "the standing-by instance takes the new file over");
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
        check (serving.link.state() == LinkState::seeking,
               "a region it cannot size, it seeks a usable file (not 'in use')");
        check (regionLockIsFree(), "and gives the lock back");
    }
    check (! serving.link.appIsLive() && serving.link.underruns() == 0, "status reads are safe");
    filler.free();
    serving.tick();
    check (freshClaim (serving.link), "once there is room it serves again");
    return check.failed;
}

const Case cases[] = {
    { "rows 3, 7, then 1: /tmp too small for the region at open", "1m", tooSmallAtOpen },
    { "rows 2, 23, then 7, 5: /tmp too small for the region at take-over", "1m", tooSmallAtTakeOver },
    { "row 9: region wiped while served, the writer re-announcing itself", "16m", wipedWhileServed },
    { "row 13: path unlinked and made again by a new writer, one instance", "16m",
      [] { return replaced (1, true, false); } },
    { "rows 13, 21: path unlinked and made again, two instances, the server ticks first", "16m",
      [] { return replaced (2, true, false); } },
    { "rows 21, 13: path unlinked and made again, two instances, the standing-by one ticks first", "16m",
      [] { return replaced (2, false, false); } },
    { "rows 26, 21: path unlinked and made again, the server gone before any tick", "16m",
      [] { return replaced (2, true, true); } },
    { "rows 16, 17 as 10: file shortened to 0 bytes and restored (O_TRUNC, then the length)", "16m",
      [] { return shortened (0, true); } },
    { "rows 16, 17 as 10: file shortened to 4,096 bytes and restored", "16m", [] { return shortened (4096, true); } },
    { "rows 16, 17 as 10: file shortened to 40,000 bytes and restored", "16m", [] { return shortened (40000, true); } },
    { "rows 16, 17 as 10: file shortened to 4,096 bytes and left so", "16m", [] { return shortened (4096, false); } },
    { "rows 16, 17 as 11: file shortened to 0 bytes with no room to size it again", "1m", shortenedWithNoRoom },
};

}

TEST (SurvivalTable, EachCaseEndsWithTheRegionAtThePathServedAndNoSignal) { runTable (cases, "survival cases"); }
