// Eight processes open, serve or stand by, take over and close the region
// over and over while their drivers kill them at random, some in the middle
// of a command. Each driver thread owns one peer, so it knows exactly what its
// peer last did; from the drivers' time-stamped records the test proves:
//  - no two peers ever believed themselves serving at the same moment, and the
//    kernel's lock table names the peer that says it serves;
//  - every claim re-initialised the region;
//  - no attempt to claim was refused while nobody could have held the lock, so
//    a standing-by instance claims at its first tick after the server goes;
//  - every peer answered every command in time and died only when killed.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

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
    constexpr int cyclesPerPeer = 1000;

    struct Span { Time from, to; };

    // What one driver saw of its peer.
    struct Record
    {
        std::vector<Span> serving;  // from the "active" answer to sending close or kill
        std::vector<Span> mayHold;  // from sending the claiming command to the release completing
        std::vector<Span> refused;  // a claim attempt from sending it to its "standby" answer
        std::vector<Time> claims, releases;
        std::vector<std::string> faults;
        long cycles = 0, kills = 0, killsInFlight = 0;
    };

    // The process holding a whole-file lock on the region, from the kernel's table.
    std::vector<long> lockHolders()
    {
        struct stat info {};
        if (::stat (MonitorShmHost::defaultPath().c_str(), &info) != 0)
            return {};
        char id[64];
        std::snprintf (id, sizeof id, "%02x:%02x:%llu", major (info.st_dev), minor (info.st_dev), (unsigned long long) info.st_ino);

        // One read, so the kernel prints the table in one pass under its lock;
        // a table read in pieces can repeat lines when others lock meanwhile.
        std::vector<char> buffer (1 << 20);
        const int fd = ::open ("/proc/locks", O_RDONLY | O_CLOEXEC);
        const auto got = fd >= 0 ? ::read (fd, buffer.data(), buffer.size()) : -1;
        if (fd >= 0)
            ::close (fd);
        std::istringstream table (std::string (buffer.data(), (std::size_t) std::max<ssize_t> (got, 0)));

        std::vector<long> holders;
        for (std::string line; std::getline (table, line);)
        {
            std::istringstream words (line);
            std::string number, kind, mode, access, file;
            long pid = 0;
            words >> number >> kind;
            if (kind == "->")
                continue; // a waiter, not a holder
            words >> mode >> access >> pid >> file;
            if (kind == "FLOCK" && file == id)
                holders.push_back (pid);
        }
        return holders;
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
        const auto& h = view.header();
        const auto* bytes = view.bytes();
        if (h.magic != headerMagic || h.version != layoutVersion || h.channels != 2 || h.capacityFrames != ringFrames
            || h.flags != hostLive || h.writePos != 0 || h.readPos != 0 || h.underrunCount != 0
            || h.appHeartbeatNs != 0 || h.hostSampleRate != 0 || h.hostHeartbeatNs == 0
            || bytes[200] != 0 || bytes[headerBytes] != 0 || bytes[regionBytes - 1] != 0)
            return "a claim left the region as it was";
        return {};
    }

    class Driver
    {
    public:
        Driver (int index, std::uint32_t seed) : index (index), random (seed) {}

        void run()
        {
            spawn();
            while (record.cycles < cyclesPerPeer && record.faults.size() < 5)
                step();
            const auto end = Clock::now();
            if (state == State::active)
            {
                record.serving.push_back ({ servingFrom, end });
                record.mayHold.push_back ({ claimSent, end });
            }
            if (! peer->ask ("exit").empty())
                fault ("answered exit");
            expectExit (peer->wait(), false);
        }

        Record record;

    private:
        enum class State { closed, standby, active };

        void spawn()
        {
            peer = std::make_unique<PeerProcess> (linkPeerPath());
            state = State::closed;
        }

        bool chance (double p) { return std::uniform_real_distribution<> (0, 1) (random) < p; }

        void fault (const std::string& what)
        {
            record.faults.push_back ("peer " + std::to_string (index) + ": " + what);
        }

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
            auto answer = peer->ask (command);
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
            ++record.cycles;
            spawn();
        }

        void claimAnswered (const std::string& answer, Time sent)
        {
            const auto answered = Clock::now();
            if (answer == "standby")
            {
                record.refused.push_back ({ sent, answered });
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

            const auto holders = lockHolders();
            if (holders.size() != 1 || holders[0] != (long) peer->pid())
            {
                std::string names;
                for (const auto pid : holders)
                    names += " " + std::to_string (pid);
                fault ("peer " + std::to_string (peer->pid()) + " serves, but the lock table names:" + (names.empty() ? " nobody" : names));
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
                        if (ask (chance (0.5) ? "heartbeat" : "config 48000 256 " + std::to_string (1 + random() % 16)) != "active")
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
        std::unique_ptr<PeerProcess> peer;
        State state = State::closed;
        Time claimSent {}, servingFrom {};
    };

    std::vector<Span> merged (std::vector<Span> spans)
    {
        std::sort (spans.begin(), spans.end(), [] (const Span& a, const Span& b) { return a.from < b.from; });
        std::vector<Span> out;
        for (const auto& s : spans)
            if (! out.empty() && s.from <= out.back().to)
                out.back().to = std::max (out.back().to, s.to);
            else
                out.push_back (s);
        return out;
    }

    bool overlapsAny (const std::vector<Span>& sortedDisjoint, const Span& s)
    {
        auto it = std::upper_bound (sortedDisjoint.begin(), sortedDisjoint.end(), s.to,
                                    [] (Time t, const Span& x) { return t < x.from; });
        return it != sortedDisjoint.begin() && std::prev (it)->to > s.from;
    }

    double ms (Clock::duration d) { return std::chrono::duration<double, std::milli> (d).count(); }
}

using Churn = RegionTest;

TEST_F (Churn, EightProcessesServeOneAtATimeThroughKillsAndTakeOvers)
{
    const auto seed = (std::uint32_t) std::random_device {}();
    std::printf ("seed %u\n", seed);

    std::vector<std::unique_ptr<Driver>> drivers;
    for (int i = 0; i < peers; ++i)
        drivers.push_back (std::make_unique<Driver> (i, seed + (std::uint32_t) i));
    std::vector<std::thread> threads;
    for (auto& d : drivers)
        threads.emplace_back ([&d] { d->run(); });
    for (auto& t : threads)
        t.join();

    Record all;
    for (auto& d : drivers)
    {
        auto& r = d->record;
        EXPECT_GE (r.cycles, cyclesPerPeer);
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
    std::sort (all.serving.begin(), all.serving.end(), [] (const Span& a, const Span& b) { return a.from < b.from; });
    long overlaps = 0;
    for (std::size_t i = 1; i < all.serving.size(); ++i)
        overlaps += all.serving[i].from < all.serving[i - 1].to;
    EXPECT_EQ (overlaps, 0) << "two peers served at once";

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

    EXPECT_GT (all.claims.size(), (std::size_t) cyclesPerPeer);
    EXPECT_GT (all.refused.size(), all.claims.size()) << "standing by must have happened";
    EXPECT_GT (all.kills, 0);
    ASSERT_FALSE (gaps.empty());
    std::printf ("cycles %ld, claims %zu, refusals %zu, kills %ld (%ld in flight), unserved after a release: median %.2f ms, max %.2f ms\n",
                 all.cycles, all.claims.size(), all.refused.size(), all.kills, all.killsInFlight,
                 gaps[gaps.size() / 2], gaps.back());

    // Nothing stale is left behind: a newcomer claims at once.
    MonitorShmHost fresh;
    EXPECT_TRUE (fresh.open());
    EXPECT_TRUE (fresh.isActive());
}
