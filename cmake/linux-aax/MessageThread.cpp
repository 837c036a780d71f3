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

#include <memory>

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

    std::unique_ptr<StartedModule> started;
}

// The AAX library's own startup and shutdown (AAX_Init.cpp), by their linker names.
extern "C" AAX_Result __real__Z10AAXStartupP11IACFUnknown (IACFUnknown*);
extern "C" AAX_Result __real__Z11AAXShutdownP11IACFUnknown (IACFUnknown*);

extern "C" AAX_Result __wrap__Z10AAXStartupP11IACFUnknown (IACFUnknown* host)
{
    if (started == nullptr)
        started = std::make_unique<StartedModule>();
    return __real__Z10AAXStartupP11IACFUnknown (host);
}

// The description pass makes and destroys a processor on the host's thread:
// it runs under the message lock, so no timer tick of it runs alongside.
extern "C" AAX_Result __real__Z17AAXRegisterPluginP11IACFUnknownPP20IACFPluginDefinition (IACFUnknown*, IACFPluginDefinition**);

extern "C" AAX_Result __wrap__Z17AAXRegisterPluginP11IACFUnknownPP20IACFPluginDefinition (IACFUnknown* host,
                                                                                         IACFPluginDefinition** definition)
{
    void* token = KestruneAaxLinuxEnterMessageLock();
    const auto result = __real__Z17AAXRegisterPluginP11IACFUnknownPP20IACFPluginDefinition (host, definition);
    KestruneAaxLinuxExitMessageLock (token);
    return result;
}

extern "C" AAX_Result __wrap__Z11AAXShutdownP11IACFUnknown (IACFUnknown* host)
{
    const auto result = __real__Z11AAXShutdownP11IACFUnknown (host);
    started.reset();
    return result;
}

// For a host that calls from a thread other than the module's message thread.
// Enter returns a token (null when the module is not started or this thread
// holds the lock already); exit takes it back.
extern "C" __attribute__ ((visibility ("default"))) void* KestruneAaxLinuxEnterMessageLock()
{
    // JUCE's lock is not meant to be entered again by the thread that holds it.
    if (started == nullptr || juce::MessageManager::getInstance()->currentThreadHasLockedMessageManager())
        return nullptr;
    auto lock = std::make_unique<juce::MessageManager::Lock>();
    lock->enter();
    return lock.release();
}

extern "C" __attribute__ ((visibility ("default"))) void KestruneAaxLinuxExitMessageLock (void* token)
{
    std::unique_ptr<juce::MessageManager::Lock> lock (static_cast<juce::MessageManager::Lock*> (token));
    if (lock != nullptr)
        lock->exit();
}
