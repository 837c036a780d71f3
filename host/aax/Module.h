#pragma once
// An AAX plug-in module loaded the way a host loads one: dlopen, the ACF
// entry points in a host's order, and the registration it hands over.
//
//   load:    dlopen -> ACFGetSDKVersion -> ACFStartup(host) -> ACFRegisterPlugin(host)
//   unload:  release what the module handed over -> ACFShutdown(host)
//            -> ACFCanUnloadNow(host) -> dlclose
//
// The host's unknown answers IACFComponentFactory, the description host and
// host services for as long as the module is loaded; whatever the module
// registered (procedure pointers above all) is valid only while the Module
// lives. Objects the caller makes through those pointers must be released
// before the Module goes.

#include "Registration.h"

#include <functional>
#include <memory>
#include <string>

namespace kestrune::aax
{

class HostUnknown;

struct LoadError
{
    enum class Stage
    {
        open,           // dlopen refused the file
        entryPoints,    // an ACF entry point is missing
        startup,        // ACFStartup failed
        registration,   // ACFRegisterPlugin failed or registered no effect
    };
    Stage stage = Stage::open;
    std::int32_t result = 0;        // the ACF/AAX result, where there is one
    std::string message;            // for people: what went wrong, with the path
};

const char* stageName (LoadError::Stage stage);

class Module
{
public:
    // Loads and registers the module at path (a .so file, or a bundle folder
    // `X.aaxplugin`, whose Contents/<arch>-linux/X.so is taken). Null and
    // error filled when any step fails; nothing stays loaded then.
    static std::unique_ptr<Module> load (const std::string& path, LoadError& error);

    ~Module();                      // the unload sequence above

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

    // What ACFShutdown and ACFCanUnloadNow returned when the last Module went
    // (for tests of the unload order).
    struct Unloaded
    {
        std::int32_t shutdownResult = 0;
        std::int32_t liveObjectsAfterShutdown = 0;
        bool closed = false;        // dlclose returned 0
    };
    static Unloaded lastUnload();

private:
    Module() = default;

    std::string file;
    void* handle = nullptr;
    std::uint64_t sdk = 0;
    std::unique_ptr<HostUnknown> hostObject;
    IACFPluginDefinition* definition = nullptr;   // what ACFRegisterPlugin handed back
};

// Where the build put this project's module (the Linux test vehicle).
std::string builtModulePath();

} // namespace kestrune::aax
