// Serving and standing by between real processes, as two DAWs would.
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <vector>

#include "FreshClaim.h"
#include "MonitorShmHost.h"
#include "PeerProcess.h"
#include "RegionFixture.h"

using namespace kestrune;
using namespace kestrune::test;

namespace
{
// Copies the whole region, header and ring, so that two snapshots compare equal only if no byte
// differs between them.
std::vector<std::uint8_t> snapshot()
{
    RegionView view;
    return { view.bytes(), view.bytes() + regionBytes };
}

// Puts in values that a fresh claim would not leave, so a later claim, or the lack of one, can be
// seen. The flags are or-ed to keep hostLive as it was.
void scribble (MonitorShmHeader& h)
{
    h.writePos = 5000;
    h.readPos = 4000;
    h.underrunCount = 9;
    h.channels = 6;
    h.flags |= appLive;
    h.appHeartbeatNs = 123;
}
}

using BetweenProcesses = RegionTest;

// Rows 2, 25: standing by, the lock refused at every try.
TEST_F (BetweenProcesses, ASecondInstanceStandsByAndChangesNothing)
{
    MonitorShmHost serving;
    ASSERT_TRUE (serving.open());
    scribble (RegionView().header());
    // Taken after the scribble, which is itself a change to the region.
    const auto before = snapshot();

    PeerProcess peer (linkPeerPath());
    EXPECT_EQ (peer.ask ("open"), "standby");
    EXPECT_EQ (peer.ask ("takeover"), "standby");
    EXPECT_EQ (peer.ask ("heartbeat"), "standby");
    EXPECT_EQ (peer.ask ("config 96000 64 8"), "standby");
    EXPECT_EQ (peer.ask ("close"), "closed");
    EXPECT_TRUE (snapshot() == before) << "a standby instance wrote into the region";
    EXPECT_TRUE (serving.isActive());
}

// Rows 26, 22: the server's close clears `hostLive`; the take-over claims.
TEST_F (BetweenProcesses, StandbyTakesOverAfterAnOrderlyClose)
{
    PeerProcess peer (linkPeerPath());
    // The peer has to open first here, so that it holds the lock and the local link is the one
    // standing by.
    ASSERT_EQ (peer.ask ("open"), "active");

    MonitorShmHost watching;
    ASSERT_TRUE (watching.open());
    ASSERT_TRUE (watching.isStandby());
    EXPECT_FALSE (watching.tryTakeOver()) << "the lock is still held";

    RegionView view;
    scribble (view.header());
    ASSERT_EQ (peer.ask ("close"), "closed");
    EXPECT_EQ (view.header().flags.load() & hostLive, 0u);
    // The 5000 from scribble survives the close; resetting the content is left to the next claim.
    EXPECT_EQ (view.header().writePos.load(), 5000u) << "release must not touch the content";

    // Read before the take-over, as the earliest time the new claim's stamp may carry. An empty
    // string from freshClaimFault means it found nothing wrong.
    const auto now = nowNs();
    ASSERT_TRUE (watching.tryTakeOver());
    EXPECT_TRUE (watching.isActive());
    EXPECT_FALSE (watching.isStandby());
    EXPECT_EQ (freshClaimFault (view.header(), now), "");
}

TEST_F (BetweenProcesses, StandbyTakesOverWhenTheServingProcessIsKilled)
{
    PeerProcess peer (linkPeerPath());
    ASSERT_EQ (peer.ask ("open"), "active");
    MonitorShmHost watching;
    ASSERT_TRUE (watching.open());
    RegionView view;
    scribble (view.header());

    // SIGKILL cannot be caught, so the peer never runs its close, and the kernel frees the lock as
    // it tears the process down. Without the wait, the take-over could run while the lock is still
    // held.
    peer.kill (SIGKILL);
    peer.wait();
    EXPECT_NE (view.header().flags.load() & hostLive, 0u) << "a killed server leaves hostLive set";

    const auto now = nowNs();
    // It succeeds with hostLive still set, so the lock decides who may serve, not the flag.
    ASSERT_TRUE (watching.tryTakeOver());
    EXPECT_EQ (freshClaimFault (view.header(), now), "");
}

TEST_F (BetweenProcesses, ALocalInstanceStandsByForAPeerAndViceVersa)
{
    MonitorShmHost first, second;
    ASSERT_TRUE (first.open());
    ASSERT_TRUE (second.open());
    EXPECT_TRUE (second.isStandby()) << "the lock belongs to the open file, so it also excludes this process";

    PeerProcess peer (linkPeerPath());
    EXPECT_EQ (peer.ask ("open"), "standby");

    const auto before = snapshot();
    EXPECT_TRUE (first.tryTakeOver()) << "an active link reports active";
    EXPECT_TRUE (snapshot() == before) << "and changes nothing";

    // From here the lock passes from first to the peer and then to second. Each try depends on the
    // holder before it having let go, hence the wait after "exit".
    first.close();
    EXPECT_EQ (peer.ask ("takeover"), "active");
    EXPECT_FALSE (second.tryTakeOver());
    EXPECT_EQ (peer.ask ("exit"), "");
    peer.wait();
    EXPECT_TRUE (second.tryTakeOver());
}
