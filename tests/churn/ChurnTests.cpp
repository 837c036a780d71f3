// Eight processes open, serve or stand by, take over and close the region
// over and over while their drivers kill them at random, some in the middle
// of a command. Each driver thread owns one peer, so it knows exactly what its
// peer last did; from the drivers' time-stamped records the test proves:
//  - no two peers ever believed themselves serving at the same moment, and the
//    kernel's lock table names the peer that says it serves;
//  - every claim re-initialised the region;
//  - no attempt to claim was refused while nobody could have held the lock, so
//    a standing-by instance claims at its first tick after the server goes;
//  - every peer answered every command and died only when killed.
// The drivers go on until they have seen enough claims, refusals and kills
// for those to mean something, however slowly a busy machine lets them; a
// generous time limit ends a run that gets less, which then passes on what it
// saw as long as every kind of event happened. The seed is printed, and
// KESTRUNE_CHURN_SEED=<seed> replays the drivers' choices.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "FreshClaim.h"
#include "Intervals.h"
#include "LockTable.h"
#include "MonitorShmHost.h"
#include "PeerProcess.h"
#include "RegionFixture.h"

using namespace kestrune;
using namespace kestrune::test;

namespace
{
using Clock = std::chrono::steady_clock;
using Time = Clock::time_point;

constexpr int peers = 8;

// Enough of each event to exercise every path many times over.
struct Targets
{
    long cycles = 8000, claims = 1000, refusals = 1000, kills = 200, killsInFlight = 100;
};
// A run on a starved machine ends here with what it has.
constexpr auto timeLimit = std::chrono::seconds (180);
// A peer that says nothing this long is hung, not slow.
constexpr int answerTimeoutMs = 30000;

// The events all drivers have seen so far, to know when to stop.
struct Progress
{
    std::atomic<long> cycles { 0 }, claims { 0 }, refusals { 0 }, kills { 0 }, killsInFlight { 0 };

    bool enough (const Targets& t) const
    {
        return cycles.load() >= t.cycles && claims.load() >= t.claims && refusals.load() >= t.refusals
               && kills.load() >= t.kills && killsInFlight.load() >= t.killsInFlight;
    }
};

// What one driver saw of its peer.
struct Record
{
    std::vector<Span> serving; // from the "active" answer to sending close or kill
    std::vector<Span> mayHold; // from sending the claiming command to the release completing
    std::vector<Span> refused; // a claim attempt from sending it to its "standby" answer
    std::vector<Time> claims, releases;
    std::vector<std::string> faults;
    long cycles = 0, kills = 0, killsInFlight = 0;
};

std::uint32_t chosenSeed()
{
    if (const char* given = std::getenv ("KESTRUNE_CHURN_SEED"); given != nullptr && *given != 0)
        return (std::uint32_t) std::strtoul (given, nullptr, 10);
    return (std::uint32_t) std::random_device {}();
}

// Leaves marks everywhere a claim must clear.
void scribble (std::uint32_t mark)
{
    RegionView view;
    if (! view.isOpen())
        return;
    auto& h = view.header();
    h.writePos = 5000 + mark;
    h.readPos = 4000;
    h.underrunCount = mark;
    h.channels = 6;
    h.hostSampleRate = 44100;
    h.flags |= appLive;
    h.appHeartbeatNs = 123;
    auto* bytes = const_cast<std::uint8_t*> (view.bytes());
    bytes[200] = 0xA5;
    bytes[headerBytes] = 0xA5;
    bytes[regionBytes - 1] = 0xA5;
}

std::string freshnessFault()
{
    RegionView view;
    if (! view.isOpen())
        return "the region is not full length after a claim";
    if (const auto fault = freshClaimFault (view.header()); ! fault.empty())
        return "a claim left the region as it was: " + fault;
    return {};
}

class Driver
{
public:
    Driver (int driverIndex, std::uint32_t seed, Progress& shared)
        : index (driverIndex), random (seed), progress (shared)
    {
    }

    void run (const Targets& targets, Time until)
    {
        spawn();
        while (! progress.enough (targets) && Clock::now() < until && record.faults.size() < 5)
            step();
        const auto end = Clock::now();
        if (! peer->ask ("exit", answerTimeoutMs).empty())
            fault ("answered exit");
        expectExit (peer->wait(), false);
        // The lock goes with the process: other drivers still at work may
        // be refused until it is reaped.
        if (state == State::active)
        {
            record.serving.push_back ({ servingFrom, end });
            record.mayHold.push_back ({ claimSent, Clock::now() });
        }
    }

    Record record;

private:
    enum class State
    {
        closed,
        standby,
        active
    };

    void spawn()
    {
        peer = std::make_unique<PeerProcess> (linkPeerPath());
        state = State::closed;
    }

    bool chance (double p) { return std::uniform_real_distribution<> (0, 1) (random) < p; }

    void fault (const std::string& what) { record.faults.push_back ("peer " + std::to_string (index) + ": " + what); }

    void expectExit (int status, bool killed)
    {
        const bool ok = killed ? WIFSIGNALED (status) && WTERMSIG (status) == SIGKILL
                               : WIFEXITED (status) && WEXITSTATUS (status) == 0;
        if (! ok)
            fault ("ended with wait status " + std::to_string (status));
    }

    void tick() { std::this_thread::sleep_for (std::chrono::microseconds (1000 + random() % 2000)); }

    std::string ask (const std::string& command)
    {
        auto answer = peer->ask (command, answerTimeoutMs);
        if (answer.empty())
            fault ("no answer to " + command + " (hung or crashed)");
        return answer;
    }

    // The command may be half done, done or not started when the signal lands.
    void kill (const char* inFlight)
    {
        const auto sent = Clock::now();
        if (inFlight != nullptr)
        {
            peer->ask (inFlight, 0);
            std::this_thread::sleep_for (std::chrono::microseconds (random() % 400));
            ++record.killsInFlight;
            ++progress.killsInFlight;
        }
        const auto killedAt = Clock::now();
        peer->kill (SIGKILL);
        expectExit (peer->wait(), true);
        const auto reaped = Clock::now();

        const bool mightClaim = inFlight != nullptr && state != State::active
                                && (std::strcmp (inFlight, "open") == 0 || std::strcmp (inFlight, "takeover") == 0);
        if (state == State::active)
        {
            record.serving.push_back ({ servingFrom, killedAt });
            record.mayHold.push_back ({ claimSent, reaped });
            record.releases.push_back (reaped);
        }
        else if (mightClaim)
            record.mayHold.push_back ({ sent, reaped });
        ++record.kills;
        ++progress.kills;
        ++record.cycles;
        ++progress.cycles;
        spawn();
    }

    void claimAnswered (const std::string& answer, Time sent)
    {
        const auto answered = Clock::now();
        if (answer == "standby")
        {
            record.refused.push_back ({ sent, answered });
            ++progress.refusals;
            state = State::standby;
            return;
        }
        if (answer != "active")
        {
            fault ("claim answered '" + answer + "'");
            return;
        }
        state = State::active;
        claimSent = sent;
        servingFrom = answered;
        record.claims.push_back (answered);
        ++progress.claims;

        const auto holders = standin::flockHolders (MonitorShmHost::defaultPath());
        if (holders.size() != 1 || holders[0] != (long) peer->pid())
        {
            std::string names;
            for (const auto pid : holders)
                names += " " + std::to_string (pid);
            fault ("peer " + std::to_string (peer->pid())
                   + " serves, but the lock table names:" + (names.empty() ? " nobody" : names));
        }
        if (const auto problem = freshnessFault(); ! problem.empty())
            fault (problem);
    }

    void release()
    {
        const auto sent = Clock::now();
        if (ask ("close") != "closed")
            fault ("close did not close");
        const auto done = Clock::now();
        if (state == State::active)
        {
            record.serving.push_back ({ servingFrom, sent });
            record.mayHold.push_back ({ claimSent, done });
            record.releases.push_back (done);
        }
        state = State::closed;
        ++record.cycles;
        ++progress.cycles;
    }

    void step()
    {
        switch (state)
        {
            case State::closed:
            {
                if (chance (0.02))
                    return kill ("open");
                const auto sent = Clock::now();
                claimAnswered (ask ("open"), sent);
                return;
            }
            case State::standby:
            {
                tick();
                if (chance (0.08))
                    return release();
                if (chance (0.02))
                    return kill (chance (0.5) ? "takeover" : nullptr);
                const auto sent = Clock::now();
                claimAnswered (ask ("takeover"), sent);
                return;
            }
            case State::active:
            {
                for (int beats = (int) (random() % 4); beats > 0; --beats)
                {
                    scribble ((std::uint32_t) index + 1);
                    tick();
                    if (ask (chance (0.5) ? "heartbeat" : "config 48000 256 " + std::to_string (1 + random() % 16))
                        != "active")
                        fault ("an active link stopped serving by itself");
                }
                scribble ((std::uint32_t) index + 1);
                if (chance (0.3))
                    return kill (chance (0.5) ? "heartbeat" : nullptr);
                return release();
            }
        }
    }

    int index;
    std::mt19937 random;
    Progress& progress;
    std::unique_ptr<PeerProcess> peer;
    State state = State::closed;
    Time claimSent {}, servingFrom {};
};

double ms (Clock::duration d) { return std::chrono::duration<double, std::milli> (d).count(); }
}

using Churn = RegionTest;

TEST_F (Churn, EightProcessesServeOneAtATimeThroughKillsAndTakeOvers)
{
    const auto seed = chosenSeed();
    std::printf ("seed %u (replay the drivers' choices with KESTRUNE_CHURN_SEED=%u)\n", seed, seed);

    const Targets targets;
    Progress progress;
    const auto started = Clock::now();
    std::vector<std::unique_ptr<Driver>> drivers;
    for (int i = 0; i < peers; ++i)
        drivers.push_back (std::make_unique<Driver> (i, seed + (std::uint32_t) i, progress));
    std::vector<std::thread> threads;
    for (auto& d : drivers)
        threads.emplace_back ([&d, &targets, until = started + timeLimit] { d->run (targets, until); });
    for (auto& t : threads)
        t.join();
    const auto seconds = std::chrono::duration<double> (Clock::now() - started).count();

    Record all;
    for (auto& d : drivers)
    {
        auto& r = d->record;
        EXPECT_GT (r.cycles, 0) << "every peer took part";
        for (const auto& f : r.faults)
            ADD_FAILURE() << f;
        all.serving.insert (all.serving.end(), r.serving.begin(), r.serving.end());
        all.mayHold.insert (all.mayHold.end(), r.mayHold.begin(), r.mayHold.end());
        all.refused.insert (all.refused.end(), r.refused.begin(), r.refused.end());
        all.claims.insert (all.claims.end(), r.claims.begin(), r.claims.end());
        all.releases.insert (all.releases.end(), r.releases.begin(), r.releases.end());
        all.cycles += r.cycles;
        all.kills += r.kills;
        all.killsInFlight += r.killsInFlight;
    }

    // At most one server at any moment.
    EXPECT_EQ (overlapping (all.serving), 0) << "two peers served at once";

    // A refused claim needs a holder at some point while it was asked.
    const auto held = merged (all.mayHold);
    long unexplained = 0;
    for (const auto& r : all.refused)
        unexplained += ! overlapsAny (held, r);
    EXPECT_EQ (unexplained, 0) << "claims refused while nobody held the lock";

    // How long the region went unserved after each release, for the record.
    std::sort (all.claims.begin(), all.claims.end());
    std::vector<double> gaps;
    for (const auto released : all.releases)
        if (auto next = std::lower_bound (all.claims.begin(), all.claims.end(), released); next != all.claims.end())
            gaps.push_back (ms (*next - released));
    std::sort (gaps.begin(), gaps.end());

    std::printf ("%.1f s (%s), cycles %ld, claims %zu, refusals %zu, kills %ld (%ld in flight)", seconds,
                 progress.enough (targets) ? "all targets seen" : "time limit before the targets", all.cycles,
                 all.claims.size(), all.refused.size(), all.kills, all.killsInFlight);
    if (! gaps.empty())
        std::printf (", unserved after a release: median %.2f ms, max %.2f ms", gaps[gaps.size() / 2], gaps.back());
    std::printf ("\n");

    // Properties proved over nothing prove nothing.
    EXPECT_GT (all.claims.size(), 0u) << "nobody ever served";
    EXPECT_GT (all.refused.size(), 0u) << "standing by must have happened";
    EXPECT_GT (all.kills, 0);
    EXPECT_GT (all.killsInFlight, 0) << "no command was ever cut short";
    EXPECT_FALSE (gaps.empty()) << "no release was ever followed by a claim";

    // Nothing stale is left behind: a newcomer claims at once.
    MonitorShmHost fresh;
    EXPECT_TRUE (fresh.open());
    EXPECT_TRUE (fresh.isActive());
}
