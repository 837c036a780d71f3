// The Linux AAX vehicle's message thread against every order a host can
// reach through the module's exported calls: start-up before or after
// registration, shutdown from a thread that holds the message lock, lock
// requests racing shutdown, and a host-side lock that outlives the unload.
// Nothing may hang: each sequence runs on a thread of its own and is waited
// for generously; a sequence still running then fails the test and ends the
// process, since its thread can be neither joined nor left behind.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <thread>
#include <vector>

#include "RegionFixture.h"
#include "aax/HostUnknown.h"
#include "aax/Module.h"

using namespace kestrune;
using namespace kestrune::aax;
using namespace kestrune::test;

namespace
{
// Runs `sequence` on a thread of its own; false (with the process ended
// after the report) when it has not returned within the bound.
void runBounded (const char* what, std::function<void()> sequence)
{
    const auto start = std::chrono::steady_clock::now();
    // The task catches whatever the sequence throws and keeps it in the future. Thrown straight
    // out of a std::thread, the same exception would terminate the process with no report.
    std::packaged_task<void()> task (std::move (sequence));
    auto done = task.get_future();
    std::thread runner (std::move (task));
    if (done.wait_for (std::chrono::seconds (120)) != std::future_status::ready)
    {
        std::fprintf (stderr, "%s: still running after 120 s, it hangs\n", what);
        std::fflush (stderr);
        // _Exit runs no destructors or exit handlers and need not flush stdio, hence the fflush
        // before it. Returning instead would destroy a std::thread that is still joinable, which
        // calls std::terminate.
        std::_Exit (1);
    }
    // Joined before get(), because get() rethrows what the sequence threw, and unwinding past a
    // joinable thread would terminate the process.
    runner.join();
    done.get();
    std::printf ("%s: returned after %.3f s\n", what,
                 std::chrono::duration<double> (std::chrono::steady_clock::now() - start).count());
}

// The built module opened by hand, its exports called directly.
struct Vehicle
{
    Vehicle()
    {
        handle = dlopen (builtModulePath().c_str(), RTLD_NOW | RTLD_LOCAL);
        // The pointers then keep their null initialisers, so complete() is false and the test
        // stops with dlerror()'s text.
        if (handle == nullptr)
            return;
        // dlsym knows names, not types, so these casts are unchecked: Proc, RegisterProc and the
        // two lock signatures must be kept equal to what the module exports.
        startup = (Proc) dlsym (handle, "ACFStartup");
        shutdown = (Proc) dlsym (handle, "ACFShutdown");
        canUnloadNow = (Proc) dlsym (handle, "ACFCanUnloadNow");
        registerPlugin = (RegisterProc) dlsym (handle, "ACFRegisterPlugin");
        enter = (void* (*) ()) dlsym (handle, "KestruneAaxLinuxEnterMessageLock");
        exit = (void (*) (void*)) dlsym (handle, "KestruneAaxLinuxExitMessageLock");
    }

    // The body runs before the members are destroyed, so host is still alive while dlclose runs
    // the module's own teardown.
    ~Vehicle()
    {
        if (handle != nullptr)
            dlclose (handle);
    }

    bool complete() const { return startup && shutdown && canUnloadNow && registerPlugin && enter && exit; }

    // Registers, keeps the effect count, lets the definition go.
    std::size_t registerEffects()
    {
        IACFPluginDefinition* definition = nullptr;
        // A refused registration and a definition without a collection both come back as 0, so a
        // test that expects 1 covers both failures.
        if (registerPlugin (host.unknown(), &definition) != ACF_OK)
            return 0;
        std::size_t effects = 0;
        // Counted while the definition is still held, since the collection is reached through it;
        // the count is a plain number and outlasts the Release.
        if (auto* collection = collectionBehind (definition))
            effects = recordOf (*collection).effects.size();
        if (definition != nullptr)
            definition->Release();
        return effects;
    }

    using Proc = ACFRESULT (*) (IACFUnknown*);
    using RegisterProc = ACFRESULT (*) (IACFUnknown*, IACFPluginDefinition**);
    void* handle = nullptr;
    HostUnknown host;
    Proc startup = nullptr, shutdown = nullptr, canUnloadNow = nullptr;
    RegisterProc registerPlugin = nullptr;
    void* (*enter)() = nullptr;
    void (*exit) (void*) = nullptr;
};
}

using MessageThreadOrders = RegionTest;

TEST_F (MessageThreadOrders, RegistrationWorksBeforeAndAfterStartUp)
{
    Vehicle vehicle;
    ASSERT_TRUE (vehicle.complete()) << dlerror();
    runBounded ("register, start up, shut down",
                [&]
                {
                    EXPECT_EQ (vehicle.registerEffects(), 1u) << "the SDK's order: no message thread yet";
                    EXPECT_EQ (vehicle.enter(), nullptr) << "no lock before start-up";
                    EXPECT_EQ (vehicle.startup (vehicle.host.unknown()), ACF_OK);
                    EXPECT_EQ (vehicle.shutdown (vehicle.host.unknown()), ACF_OK);
                });
    // The same Vehicle goes round again, so start-up has to work after an earlier shutdown, and
    // from a different thread, as each runBounded call makes its own.
    runBounded ("start up, register, shut down",
                [&]
                {
                    EXPECT_EQ (vehicle.startup (vehicle.host.unknown()), ACF_OK);
                    EXPECT_EQ (vehicle.registerEffects(), 1u) << "under the message lock the vehicle takes itself";
                    EXPECT_EQ (vehicle.shutdown (vehicle.host.unknown()), ACF_OK);
                });
    EXPECT_EQ (vehicle.canUnloadNow (vehicle.host.unknown()), ACF_OK);
}

TEST_F (MessageThreadOrders, ShutdownFromTheThreadHoldingTheLockReturnsAndTheTokenIsThenInert)
{
    Vehicle vehicle;
    ASSERT_TRUE (vehicle.complete()) << dlerror();
    // Later rounds start up again after a shutdown that took the lock back from its holder; a lock
    // left taken would show there as a null token or a hang.
    for (int round = 0; round < 3; ++round)
    {
        SCOPED_TRACE (round);
        runBounded ("shutdown under the message lock",
                    [&]
                    {
                        // A failed ASSERT returns from this lambda and not from the test:
                        // runBounded sees an ordinary return, and the next round still runs.
                        ASSERT_EQ (vehicle.startup (vehicle.host.unknown()), ACF_OK);
                        void* outer = vehicle.enter();
                        ASSERT_NE (outer, nullptr);
                        EXPECT_EQ (vehicle.enter(), nullptr) << "the holder asking again gets nothing";
                        // Called on the very thread that holds outer: a shutdown that waited for
                        // the lock to be given back would be waiting for its own caller.
                        EXPECT_EQ (vehicle.shutdown (vehicle.host.unknown()), ACF_OK);
                        EXPECT_EQ (vehicle.enter(), nullptr) << "after shutdown a lock comes back empty";
                        vehicle.exit (outer); // taken back by shutdown: nothing to give back
                        vehicle.exit (outer); // nor twice
                    });
    }
}

TEST_F (MessageThreadOrders, LockRequestsRacingShutdownAllReturn)
{
    Vehicle vehicle;
    ASSERT_TRUE (vehicle.complete()) << dlerror();
    constexpr int rounds = 10, requesters = 4;
    // Plain ints will do: the runner thread writes them, and the join in runBounded comes before
    // the next round or the final check reads them.
    int grantedInAll = 0, emptyAfterShutdown = 0;
    for (int round = 0; round < rounds; ++round)
    {
        SCOPED_TRACE (round);
        runBounded ("lock requests racing shutdown",
                    [&]
                    {
                        ASSERT_EQ (vehicle.startup (vehicle.host.unknown()), ACF_OK);
                        std::atomic<bool> shutDown { false };
                        std::atomic<int> granted { 0 }, emptyAfter { 0 };
                        std::vector<std::thread> threads;
                        for (int i = 0; i < requesters; ++i)
                            threads.emplace_back (
                                [&]
                                {
                                    for (;;)
                                    {
                                        // Read before asking, so that true means shutdown had
                                        // returned before the request began. Read afterwards, a
                                        // lock granted just before shutdown could be blamed as
                                        // late. A null token with false here, from a request that
                                        // met the shutdown midway, just loops: the next pass
                                        // settles it.
                                        const bool wasShutDown = shutDown.load();
                                        if (void* token = vehicle.enter())
                                        {
                                            EXPECT_FALSE (wasShutDown) << "a lock granted after shutdown returned";
                                            ++granted;
                                            vehicle.exit (token);
                                        }
                                        else if (wasShutDown)
                                        {
                                            // The one way out of the loop, so a requester adds
                                            // exactly one: 4 a round, 40 over the ten rounds.
                                            ++emptyAfter;
                                            return;
                                        }
                                    }
                                });
                        // Shut down once every requester has had the lock, while they keep asking.
                        while (granted.load() < requesters)
                            std::this_thread::yield();
                        // This thread does not hold the lock itself, but a requester may hold it,
                        // or be waiting for it, at this moment.
                        EXPECT_EQ (vehicle.shutdown (vehicle.host.unknown()), ACF_OK);
                        // Set after shutdown has returned, as the check on late grants relies on
                        // it, and before the joins, as the requesters do not leave until they have
                        // seen it.
                        shutDown = true;
                        for (auto& t : threads)
                            t.join();
                        // Read after the joins, when no requester can still add to either count;
                        // the joins also keep the captured locals alive for as long as the threads
                        // use them.
                        grantedInAll += granted.load();
                        emptyAfterShutdown += emptyAfter.load();
                    });
    }
    std::printf ("%d locks granted before shutdown, %d requests after it came back empty\n", grantedInAll,
                 emptyAfterShutdown);
    // The number granted depends on scheduling and is just printed; the number of empty answers is
    // exact.
    EXPECT_EQ (emptyAfterShutdown, rounds * requesters);
    EXPECT_EQ (vehicle.canUnloadNow (vehicle.host.unknown()), ACF_OK);
}

TEST_F (MessageThreadOrders, AHostLockHeldAcrossTheUnloadNeitherHangsNorCallsIntoTheClosedModule)
{
    runBounded ("unload under a host lock",
                []
                {
                    LoadError error;
                    auto module = Module::load (builtModulePath(), error);
                    ASSERT_NE (module, nullptr) << error.message;
                    // Locals are destroyed in reverse order: afterwards, then held, then module.
                    // So held gives its lock back when the library has already been closed, which
                    // is the moment this test is about.
                    const Module::MessageLock held (*module);
                    const auto unloaded = module->unload();
                    EXPECT_EQ (unloaded.shutdownResult, ACF_OK);
                    EXPECT_TRUE (unloaded.closed);
                    // Checked apart from closed, because dlclose can succeed and still leave a
                    // library mapped, for instance when something else holds a reference to it.
                    EXPECT_FALSE (unloaded.stillMapped);
                    const Module::MessageLock afterwards (*module); // empty: nothing to enter
                });
    // Checked outside the sequence, once its module and both locks have been destroyed.
    EXPECT_EQ (liveHostObjects(), 0);
}
