/*
 * Resolves a plug-in path to a binary, maps it with dlopen, looks up its C entry points by name
 * and drives them through registration, start-up and unloading. A Module is made only once the
 * required entry points are found; from then on unload does the closing, for a failed load as for
 * a finished one. The registration is copied into record while the definition is alive, so later
 * readers need no definition. Message locks share a LockEntry with the Module, whose mapped flag
 * tells a late lock that the code behind its exit function is gone.
 */
#include "Module.h"

#include "HostUnknown.h"

#include <dlfcn.h>

#include <filesystem>
#include <mutex>
#include <optional>

namespace kestrune::aax
{
namespace
{
using RegisterPluginProc = ACFRESULT (*) (IACFUnknown*, IACFPluginDefinition**);
using RegisterComponentProc = ACFRESULT (*) (IACFUnknown*, acfUInt32, IACFComponentDefinition**);
using GetClassFactoryProc = ACFRESULT (*) (IACFUnknown*, const acfCLSID&, const acfIID&, void**);
using HostProc = ACFRESULT (*) (IACFUnknown*);
using GetSdkVersionProc = ACFRESULT (*) (acfUInt64*);
}

std::string moduleBinary (const std::string& path)
{
    namespace fs = std::filesystem;
    const fs::path given (path);
    std::error_code ec;
    if (! fs::is_directory (given, ec))
        return path;
    // A trailing slash leaves filename() empty, so the name then comes from the parent:
    // "/p/X.aaxplugin" and "/p/X.aaxplugin/" both give "X".
    const auto stem = given.filename().empty() ? given.parent_path().stem() : given.stem();
    const auto contents = given / "Contents";
    // With ec, a missing Contents folder gives an empty loop instead of an exception. The first
    // folder holding the binary wins, in whatever order the file system lists them.
    for (const auto& entry : fs::directory_iterator (contents, ec))
    {
        const auto name = entry.path().filename().string();
        // Something must stand before the suffix: "x86_64-linux" has 12 characters and matches
        // from position 6, while a folder named just "-linux" is passed over.
        if (entry.is_directory() && name.size() > 6 && name.compare (name.size() - 6, 6, "-linux") == 0)
        {
            const auto binary = entry.path() / (stem.string() + ".so");
            if (fs::exists (binary, ec))
                return binary.string();
        }
    }
    // Nothing was found, yet a concrete path is returned so that openBinary can name the file it
    // lacks.
    return (contents / "x86_64-linux" / (stem.string() + ".so")).string();
}

namespace
{
void* symbol (void* handle, const char* name)
{
    // Drops any older error text; callers judge the lookup by the null pointer alone.
    dlerror();
    return dlsym (handle, name);
}
}

const char* stageName (LoadError::Stage stage)
{
    switch (stage)
    {
        case LoadError::Stage::open: return "open";
        case LoadError::Stage::entryPoints: return "entry points";
        case LoadError::Stage::startup: return "startup";
        case LoadError::Stage::registration: return "registration";
    }
    // Reached only by a value outside the enumerators.
    return "unknown";
}

// The first four must be found or load gives up; the other three may be null and are tested before
// each call.
struct Module::EntryPoints
{
    RegisterPluginProc registerPlugin = nullptr;
    RegisterComponentProc registerComponent = nullptr;
    GetClassFactoryProc getClassFactory = nullptr;
    HostProc canUnloadNow = nullptr;
    HostProc startup = nullptr; // optional in ACF
    HostProc shutdown = nullptr; // optional in ACF
    GetSdkVersionProc sdkVersion = nullptr; // AAX's, optional
};

// The Linux vehicle's two lock functions, for as long as they are mapped.
// The mutex keeps an exit from running beside the dlclose; entering runs
// outside it, since it waits for the message thread, which may itself wait
// for another lock's exit.
struct LockEntry
{
    std::mutex mutex;
    void* (*enter)() = nullptr;
    void (*exit) (void*) = nullptr;
    // Cleared by unload, under the mutex, before dlclose.
    bool mapped = true;
};

Module::MessageLock::MessageLock (const Module& module)
{
    if (module.unloaded || module.lockEntry == nullptr)
        return;
    // Sharing the entry keeps the mutex and the flag alive even when this lock outlives the
    // Module.
    entry = module.lockEntry;
    token = entry->enter();
}

Module::MessageLock::~MessageLock()
{
    if (entry == nullptr || token == nullptr)
        return;
    // Held across the exit call: unload needs the same mutex to clear mapped, so dlclose cannot
    // start while exit is still running.
    const std::lock_guard<std::mutex> guard (entry->mutex);
    if (entry->mapped)
        entry->exit (token);
}

namespace
{
// The binary dlopened; null, with `error` said, when it is no file or no
// loadable module.
void* openBinary (const std::string& path, const std::string& file, LoadError& error)
{
    std::error_code ec;
    if (! std::filesystem::is_regular_file (file, ec))
    {
        // The bundle's name and the binary inside it; a path to the binary itself is said once.
        error = { LoadError::Stage::open, 0, (path == file ? "" : path + ": ") + "no module file at " + file };
        return nullptr;
    }
    dlerror();
    // RTLD_NOW makes an unresolved function fail here rather than at its first call; RTLD_LOCAL
    // keeps the module's symbols from serving libraries loaded later.
    void* handle = dlopen (file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr)
    {
        // Read once into a variable, because dlerror clears its message when it hands it out.
        const char* why = dlerror();
        error = { LoadError::Stage::open, 0,
                  file + " is not a loadable module: " + (why != nullptr ? why : "dlopen failed") };
    }
    return handle;
}

// The Linux vehicle's lock functions, or null for a module without them.
std::shared_ptr<LockEntry> lockEntryOf (void* handle)
{
    auto entry = std::make_shared<LockEntry>();
    entry->enter = (void* (*) ()) symbol (handle, "KestruneAaxLinuxEnterMessageLock");
    entry->exit = (void (*) (void*)) symbol (handle, "KestruneAaxLinuxExitMessageLock");
    // One function without the other is no use: the result is null, and a MessageLock then holds
    // nothing.
    return entry->enter != nullptr && entry->exit != nullptr ? entry : nullptr;
}
}

std::unique_ptr<Module::EntryPoints> Module::entryPointsOf (void* handle, std::string& missing)
{
    auto entries = std::make_unique<EntryPoints>();
    entries->registerPlugin = (RegisterPluginProc) symbol (handle, "ACFRegisterPlugin");
    entries->registerComponent = (RegisterComponentProc) symbol (handle, "ACFRegisterComponent");
    entries->getClassFactory = (GetClassFactoryProc) symbol (handle, "ACFGetClassFactory");
    entries->canUnloadNow = (HostProc) symbol (handle, "ACFCanUnloadNow");
    entries->startup = (HostProc) symbol (handle, "ACFStartup");
    entries->shutdown = (HostProc) symbol (handle, "ACFShutdown");
    entries->sdkVersion = (GetSdkVersionProc) symbol (handle, "ACFGetSDKVersion");
    const std::pair<const void*, const char*> required[] {
        { (const void*) entries->registerPlugin, "ACFRegisterPlugin" },
        { (const void*) entries->registerComponent, "ACFRegisterComponent" },
        { (const void*) entries->getClassFactory, "ACFGetClassFactory" },
        { (const void*) entries->canUnloadNow, "ACFCanUnloadNow" },
    };
    // Collects all the missing names, so one failed load reports them together, as in
    // "ACFGetClassFactory, ACFCanUnloadNow".
    for (const auto& [found, name] : required)
        if (found == nullptr)
            missing += (missing.empty() ? "" : ", ") + std::string (name);
    return entries;
}

// Registration comes first and alone: ACFShutdown is never called during
// it, so a module that fails to register is only closed.
std::optional<LoadError> Module::registerPlugin()
{
    auto* host = hostObject->unknown();
    IACFPluginDefinition* definition = nullptr;
    // The lambda's scope ends the message lock as soon as the module's call returns; the recording
    // below runs without it.
    const auto result = [&]
    {
        const MessageLock lock (*this);
        return entries->registerPlugin (host, &definition);
    }();
    auto* collection = collectionBehind (definition);
    if (collection != nullptr)
    {
        // Copied before the definition is released below, and even when the call reported a
        // failure.
        record = recordOf (*collection);
        const auto journal = hostObject->journal();
        record.calls = journal.calls;
        record.unanswered = journal.unanswered;
    }
    // The definition is valid only during registration: the host lets go of it then.
    if (definition != nullptr)
        definition->Release(); // the host's own object: no module code runs
    if (result != ACF_OK || collection == nullptr)
        return LoadError { LoadError::Stage::registration, result,
                           "ACFRegisterPlugin failed with " + std::to_string (result)
                               + (result == ACF_OK ? " (no plug-in definition of this host's handed back)" : "") };
    if (record.effects.empty())
        return LoadError { LoadError::Stage::registration, result, "ACFRegisterPlugin registered no effect" };
    return std::nullopt;
}

// Start-up only after a plug-in and its components have been registered.
std::optional<LoadError> Module::startUp()
{
    // A module without ACFStartup counts as started.
    if (entries->startup != nullptr)
        if (const auto started = entries->startup (hostObject->unknown()); started != ACF_OK)
            return LoadError { LoadError::Stage::startup, started,
                               "ACFStartup failed with " + std::to_string (started) };
    return std::nullopt;
}

std::unique_ptr<Module> Module::load (const std::string& path, LoadError& error, HostOptions options)
{
    const auto file = moduleBinary (path);
    void* handle = openBinary (path, file, error);
    if (handle == nullptr)
        return nullptr;
    std::string missing;
    auto entries = entryPointsOf (handle, missing);
    if (! missing.empty())
    {
        // No Module owns the handle yet, so it is closed by hand here.
        dlclose (handle);
        error = { LoadError::Stage::entryPoints, 0, file + " is not an ACF plug-in module: it exports no " + missing };
        return nullptr;
    }

    // The constructor is private, which rules out std::make_unique.
    std::unique_ptr<Module> module (new Module());
    module->file = file;
    module->handle = handle;
    module->entries = std::move (entries);
    module->lockEntry = lockEntryOf (handle);
    // Needed before registerPlugin, which hands its unknown to the module, and by unload.
    module->hostObject = new HostUnknown (options);
    // sdk stays 0 when the function is absent or fails.
    if (acfUInt64 version = 0;
        module->entries->sdkVersion != nullptr && module->entries->sdkVersion (&version) == ACF_OK)
        module->sdk = version;

    auto failed = module->registerPlugin();
    if (! failed)
        failed = module->startUp();
    if (failed)
    {
        // Neither registered nor started: closed without a shutdown.
        module->entries->shutdown = nullptr;
        // The destructor runs on return as well, but finds unloaded set and does nothing more.
        module->unload();
        error = { failed->stage, failed->result, file + ": " + failed->message };
        return nullptr;
    }
    return module;
}

// Drops the Unloaded report; a caller who wants it calls unload first.
Module::~Module() { unload(); }

Module::Unloaded Module::unload()
{
    Unloaded done;
    // A repeated call returns the defaults, so closed is false even if the first call closed the
    // module.
    if (unloaded)
        return done;
    // Set before the shutdown, so a MessageLock made from here on takes nothing.
    unloaded = true;

    auto* host = hostObject->unknown();
    if (entries->shutdown != nullptr)
        done.shutdownResult = entries->shutdown (host);
    // The module's own code answers this, so it must be asked before dlclose.
    done.liveObjectsAfterShutdown = entries->canUnloadNow (host);
    if (lockEntry != nullptr)
    {
        const std::lock_guard<std::mutex> guard (lockEntry->mutex);
        lockEntry->mapped = false;
    }
    done.closed = dlclose (handle) == 0;
    handle = nullptr;

    // RTLD_NOLOAD loads nothing and succeeds only if the file is still mapped; it then adds a
    // reference, which the dlclose below gives back.
    if (void* again = dlopen (file.c_str(), RTLD_NOW | RTLD_NOLOAD))
    {
        done.stillMapped = true;
        dlclose (again);
    }

    // A module that kept a reference may still call it: the host's unknown
    // then outlives the Module rather than dangle.
    done.hostReferencesLeft = hostObject->references();
    if (done.hostReferencesLeft == 0)
        delete hostObject;
    hostObject = nullptr;
    return done;
}

const RecordedRegistration& Module::registration() const { return record; }

// After unloading the entry point is gone, so 0 here says nothing about leftovers;
// liveObjectsAfterShutdown does.
std::int32_t Module::liveObjects() const { return unloaded ? 0 : entries->canUnloadNow (hostObject->unknown()); }

IACFUnknown* Module::host() const { return hostObject != nullptr ? hostObject->unknown() : nullptr; }

std::vector<std::string> Module::traces() const
{
    // The traces go with the host object, so they must be read before unload.
    return hostObject != nullptr ? hostObject->traces() : std::vector<std::string>();
}

std::string builtModulePath() { return KESTRUNE_AAX_MODULE; }

} // namespace kestrune::aax
