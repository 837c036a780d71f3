#pragma once
// An AAX plug-in module loaded the way a host loads one: dlopen, the ACF
// entry points in a host's order, and the registration it hands over.
//
//   load:    dlopen -> ACFGetSDKVersion -> ACFRegisterPlugin(host)
//            -> release the plug-in definition -> ACFStartup(host)
//   unload:  ACFShutdown(host) -> ACFCanUnloadNow(host) -> dlclose
//
// The order is acfbaseapi.h's: registration first (the definition it hands
// back is valid only during it, and ACFShutdown never comes during it), then
// start-up, "only called after a plug-in and its components have been
// registered". A module that failed to register or to start is not shut down.
//
// The host's unknown answers IACFComponentFactory, the description host and
// host services for as long as the module is loaded; whatever the module
// registered (procedure pointers above all) is valid only while the Module
// lives. Objects the caller makes through those pointers must be released
// before the Module goes.

#include "HostUnknown.h"
#include "Registration.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace kestrune::aax
{

class HostUnknown;
struct LockEntry;

struct LoadError
{
    enum class Stage
    {
        open, // dlopen refused the file
        entryPoints, // an ACF entry point is missing
        startup, // ACFStartup failed
        registration, // ACFRegisterPlugin failed or registered no effect
    };
    Stage stage = Stage::open;
    std::int32_t result = 0; // the ACF/AAX result, where there is one
    std::string message; // for people: what went wrong, with the path
};

const char* stageName (LoadError::Stage stage);

class Module
{
public:
    // Loads and registers the module at path (a .so file, or a bundle folder
    // `X.aaxplugin`, whose Contents/<arch>-linux/X.so is taken). Null and
    // error filled when any step fails; nothing stays loaded then.
    static std::unique_ptr<Module> load (const std::string& path, LoadError& error, HostOptions options = {});

    ~Module(); // the unload sequence above

    Module (const Module&) = delete;
    Module& operator= (const Module&) = delete;

    const std::string& path() const { return file; }
    const RecordedRegistration& registration() const;
    std::uint64_t sdkVersion() const { return sdk; }

    // The module's own count of live ACF objects (ACFCanUnloadNow): 0 when
    // everything it made has been released.
    std::int32_t liveObjects() const;

    // The host's unknown, as the module was given it: pass it where the SDK
    // wants the host (it answers IID_IACFComponentFactory,
    // IID_IAAXDescriptionHostV1, IID_IACFDefinition, IID_IAAXHostServicesV1..3).
    IACFUnknown* host() const;

    // The module's asserts and traces through host services so far.
    std::vector<std::string> traces() const;

    // While one lives, the module's message thread is held still: take one
    // around calls into the module from a thread of the host's (registering,
    // making and releasing effect parameters), as JUCE code off the message
    // thread takes a MessageManagerLock. Nothing is held for a module without
    // a message thread of its own (the Linux vehicle exports one), nor once
    // the module is shut down. A lock may outlive the module's unloading: it
    // then gives nothing back to code that is no longer there.
    class MessageLock
    {
    public:
        explicit MessageLock (const Module& module);
        ~MessageLock();
        MessageLock (const MessageLock&) = delete;
        MessageLock& operator= (const MessageLock&) = delete;

    private:
        std::shared_ptr<struct LockEntry> entry;
        void* token = nullptr;
    };

    // The unload sequence, once; the destructor runs it when nobody did.
    struct Unloaded
    {
        std::int32_t shutdownResult = 0; // ACFShutdown
        std::int32_t liveObjectsAfterShutdown = 0; // ACFCanUnloadNow: 0 = none left
        std::uint32_t hostReferencesLeft = 0; // references the module kept on the host
        bool closed = false; // dlclose returned 0
        bool stillMapped = false; // the system kept the file loaded after dlclose
    };
    Unloaded unload();

private:
    Module() = default;
    struct EntryPoints;
    // The load's steps; each failure is said without the file's name.
    static std::unique_ptr<EntryPoints> entryPointsOf (void* handle, std::string& missing);
    std::optional<LoadError> registerPlugin();
    std::optional<LoadError> startUp();

    std::string file;
    void* handle = nullptr;
    std::uint64_t sdk = 0;
    std::unique_ptr<EntryPoints> entries;
    std::shared_ptr<LockEntry> lockEntry; // shared with the locks alive
    HostUnknown* hostObject = nullptr; // deleted once the module let go of it
    RecordedRegistration record;
    bool unloaded = false;
};

// The binary a module path names: a bundle folder `X.aaxplugin` names its
// Contents/<arch>-linux/X.so, a file is taken as it is.
std::string moduleBinary (const std::string& path);

// Where the build put this project's module (the Linux test vehicle).
std::string builtModulePath();

} // namespace kestrune::aax
