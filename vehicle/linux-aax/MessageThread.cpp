// The Linux AAX test vehicle's message loop. Never part of the macOS bundle.
//
// JUCE's AAX client leaves the message loop to the host: on macOS the host's
// Cocoa run loop dispatches JUCE's messages, the processors' timers among
// them. No Linux AAX host runs that loop, so without this file a standing-by
// instance would never take the region over. JUCE's own Linux clients (VST3,
// LV2) keep a juce::detail::MessageThread for this; the vehicle does the same
// for as long as a host has the module started: from ACFStartup to
// ACFShutdown. The SDK's entry points are not ours to change, so the linker
// routes their calls of AAXStartup, AAXRegisterPlugin and AAXShutdown through here
// (-Wl,--wrap, see cmake/KestruneAaxLinux.cmake).
//
// A host calls a plug-in's non-audio interfaces from the thread that runs
// its message loop. Here that loop runs on a thread of the module's own, so
// a host that calls from another thread takes the module's message lock
// around those calls (the two exported functions below), as JUCE code off
// the message thread takes a MessageManagerLock: otherwise a timer callback
// could still be running while its processor is destroyed.

#define JUCE_GUI_BASICS_INCLUDE_XHEADERS 1
#include <juce_audio_plugin_client/juce_audio_plugin_client.h>
#include <juce_audio_plugin_client/detail/juce_LinuxMessageThread.h>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

class IACFUnknown;
class IACFPluginDefinition;
using AAX_Result = std::int32_t;

extern "C" __attribute__ ((visibility ("default"))) void* KestruneAaxLinuxEnterMessageLock();
extern "C" __attribute__ ((visibility ("default"))) void KestruneAaxLinuxExitMessageLock (void* token);

namespace
{
struct StartedModule
{
    juce::ScopedJuceInitialiser_GUI juce; // outlives the thread, so the loop never sees JUCE shut down
    juce::SharedResourcePointer<juce::detail::MessageThread> messageThread;
};

// One request for the message lock, from Enter to Exit. The host gets
// its serial number, never the object: a token shutdown has taken back,
// or one given twice, names nothing and is ignored.
struct Token
{
    std::uintptr_t serial = 0;
    juce::MessageManager::Lock lock;
    std::thread::id thread = std::this_thread::get_id();
    bool held = false; // acquired and handed to the host
};

// Whether the module is started, and every lock request, under one mutex:
// a host may call Enter and Exit from any thread, racing ACFShutdown.
// Nobody holds it while waiting for the message thread.
std::mutex stateMutex;
std::condition_variable requestsDone;
std::unique_ptr<StartedModule> started;
std::vector<std::unique_ptr<Token>> tokens;
std::uintptr_t lastSerial = 0;
int requestsInFlight = 0;

// Takes the token out of the table; null when it names nothing.
std::unique_ptr<Token> takeToken (std::uintptr_t serial)
{
    const auto found =
        std::find_if (tokens.begin(), tokens.end(), [serial] (const auto& t) { return t->serial == serial; });
    if (found == tokens.end())
        return nullptr;
    auto token = std::move (*found);
    tokens.erase (found);
    return token;
}
}

// The AAX library's own startup and shutdown (AAX_Init.cpp), by their linker names.
extern "C" AAX_Result __real__Z10AAXStartupP11IACFUnknown (IACFUnknown*);
extern "C" AAX_Result __real__Z11AAXShutdownP11IACFUnknown (IACFUnknown*);

extern "C" AAX_Result __wrap__Z10AAXStartupP11IACFUnknown (IACFUnknown* host)
{
    {
        const std::lock_guard<std::mutex> state (stateMutex);
        if (started == nullptr)
            started = std::make_unique<StartedModule>();
    }
    return __real__Z10AAXStartupP11IACFUnknown (host);
}

// A host registers before it starts the module up (acfbaseapi.h), and then
// there is no message thread: the description pass, which makes and destroys
// a processor, has no timer tick beside it. A host that starts up first gets
// the same by the message lock.
extern "C" AAX_Result __real__Z17AAXRegisterPluginP11IACFUnknownPP20IACFPluginDefinition (IACFUnknown*,
                                                                                          IACFPluginDefinition**);

extern "C" AAX_Result
__wrap__Z17AAXRegisterPluginP11IACFUnknownPP20IACFPluginDefinition (IACFUnknown* host,
                                                                    IACFPluginDefinition** definition)
{
    void* token = KestruneAaxLinuxEnterMessageLock();
    const auto result = __real__Z17AAXRegisterPluginP11IACFUnknownPP20IACFPluginDefinition (host, definition);
    KestruneAaxLinuxExitMessageLock (token);
    return result;
}

// Stopping the loop joins the message thread, which cannot end while it is
// held for a lock, and a request posted to a loop that is gone is never
// answered. So once shutdown begins no request is posted any more; it gives
// back the locks its own caller holds (that thread would otherwise wait for
// itself) and lets the loop answer the requests already posted (each takes
// its lock and gives it straight back) before it stops the loop. A lock
// another thread holds is waited for, as any lock is.
extern "C" AAX_Result __wrap__Z11AAXShutdownP11IACFUnknown (IACFUnknown* host)
{
    const auto result = __real__Z11AAXShutdownP11IACFUnknown (host);
    std::unique_ptr<StartedModule> stopping;
    {
        std::unique_lock<std::mutex> state (stateMutex);
        stopping = std::move (started);
        for (auto it = tokens.begin(); it != tokens.end();)
        {
            auto& token = **it;
            if (token.held && token.thread == std::this_thread::get_id())
            {
                token.lock.exit();
                it = tokens.erase (it);
                continue;
            }
            ++it;
        }
        requestsDone.wait (state, [] { return requestsInFlight == 0; });
    }
    stopping.reset();
    return result;
}

// For a host that calls from a thread other than the module's message thread.
// Enter returns a token, or null at once when the module is not started, is
// shutting down, or this thread holds the lock already; exit takes it back.
extern "C" __attribute__ ((visibility ("default"))) void* KestruneAaxLinuxEnterMessageLock()
{
    Token* token = nullptr;
    {
        const std::lock_guard<std::mutex> state (stateMutex);
        // JUCE's lock is not meant to be entered again by the thread that holds it.
        if (started == nullptr || juce::MessageManager::getInstance()->currentThreadHasLockedMessageManager())
            return nullptr;
        tokens.push_back (std::make_unique<Token>());
        token = tokens.back().get();
        token->serial = ++lastSerial;
        ++requestsInFlight;
    }

    const bool acquired = token->lock.tryEnter();

    const std::lock_guard<std::mutex> state (stateMutex);
    --requestsInFlight;
    requestsDone.notify_all();
    if (! acquired || started == nullptr)
    {
        // Granted as shutdown began: nothing for the host.
        if (acquired)
            token->lock.exit();
        takeToken (token->serial);
        return nullptr;
    }
    token->held = true;
    return reinterpret_cast<void*> (token->serial);
}

extern "C" __attribute__ ((visibility ("default"))) void KestruneAaxLinuxExitMessageLock (void* given)
{
    const std::lock_guard<std::mutex> state (stateMutex);
    if (auto token = takeToken (reinterpret_cast<std::uintptr_t> (given)))
        token->lock.exit();
}
