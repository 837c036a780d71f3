#include "Module.h"

#include "HostObjects.h"

#include <dlfcn.h>

#include <filesystem>

namespace kestrune::aax
{
namespace
{
    using RegisterPluginProc = ACFRESULT (*) (IACFUnknown*, IACFPluginDefinition**);
    using RegisterComponentProc = ACFRESULT (*) (IACFUnknown*, acfUInt32, IACFComponentDefinition**);
    using GetClassFactoryProc = ACFRESULT (*) (IACFUnknown*, const acfCLSID&, const acfIID&, void**);
    using HostProc = ACFRESULT (*) (IACFUnknown*);
    using GetSdkVersionProc = ACFRESULT (*) (acfUInt64*);

    // A bundle folder names its binary after itself, in the folder for this
    // machine; a file is taken as it is.
    std::string binaryIn (const std::string& path)
    {
        namespace fs = std::filesystem;
        const fs::path given (path);
        std::error_code ec;
        if (! fs::is_directory (given, ec))
            return path;
        const auto stem = given.filename().empty() ? given.parent_path().stem() : given.stem();
        const auto contents = given / "Contents";
        for (const auto& entry : fs::directory_iterator (contents, ec))
        {
            const auto name = entry.path().filename().string();
            if (entry.is_directory() && name.size() > 6 && name.compare (name.size() - 6, 6, "-linux") == 0)
            {
                const auto binary = entry.path() / (stem.string() + ".so");
                if (fs::exists (binary, ec))
                    return binary.string();
            }
        }
        return (contents / "x86_64-linux" / (stem.string() + ".so")).string();
    }

    void* symbol (void* handle, const char* name)
    {
        dlerror();
        return dlsym (handle, name);
    }
}

const char* stageName (LoadError::Stage stage)
{
    switch (stage)
    {
        case LoadError::Stage::open:         return "open";
        case LoadError::Stage::entryPoints:  return "entry points";
        case LoadError::Stage::startup:      return "startup";
        case LoadError::Stage::registration: return "registration";
    }
    return "unknown";
}

struct Module::EntryPoints
{
    RegisterPluginProc registerPlugin = nullptr;
    RegisterComponentProc registerComponent = nullptr;
    GetClassFactoryProc getClassFactory = nullptr;
    HostProc canUnloadNow = nullptr;
    HostProc startup = nullptr;          // optional in ACF
    HostProc shutdown = nullptr;         // optional in ACF
    GetSdkVersionProc sdkVersion = nullptr;  // AAX's, optional
    void* (*enterMessageLock)() = nullptr;   // the Linux vehicle's, optional
    void (*exitMessageLock) (void*) = nullptr;
};

Module::MessageLock::MessageLock (const Module& module)
{
    if (module.unloaded || module.entries->enterMessageLock == nullptr || module.entries->exitMessageLock == nullptr)
        return;
    exitLock = module.entries->exitMessageLock;
    token = module.entries->enterMessageLock();
}

Module::MessageLock::~MessageLock()
{
    if (exitLock != nullptr)
        exitLock (token);
}

std::unique_ptr<Module> Module::load (const std::string& path, LoadError& error, HostOptions options)
{
    const auto file = binaryIn (path);
    std::error_code ec;
    if (! std::filesystem::is_regular_file (file, ec))
    {
        error = { LoadError::Stage::open, 0, path + ": no module file at " + file };
        return nullptr;
    }

    dlerror();
    void* handle = dlopen (file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr)
    {
        const char* why = dlerror();
        error = { LoadError::Stage::open, 0, file + " is not a loadable module: " + (why != nullptr ? why : "dlopen failed") };
        return nullptr;
    }

    auto entries = std::make_unique<EntryPoints>();
    entries->registerPlugin = (RegisterPluginProc) symbol (handle, "ACFRegisterPlugin");
    entries->registerComponent = (RegisterComponentProc) symbol (handle, "ACFRegisterComponent");
    entries->getClassFactory = (GetClassFactoryProc) symbol (handle, "ACFGetClassFactory");
    entries->canUnloadNow = (HostProc) symbol (handle, "ACFCanUnloadNow");
    entries->startup = (HostProc) symbol (handle, "ACFStartup");
    entries->shutdown = (HostProc) symbol (handle, "ACFShutdown");
    entries->sdkVersion = (GetSdkVersionProc) symbol (handle, "ACFGetSDKVersion");
    entries->enterMessageLock = (void* (*)()) symbol (handle, "KestruneAaxLinuxEnterMessageLock");
    entries->exitMessageLock = (void (*) (void*)) symbol (handle, "KestruneAaxLinuxExitMessageLock");

    std::string missing;
    const std::pair<const void*, const char*> required[] {
        { (const void*) entries->registerPlugin, "ACFRegisterPlugin" },
        { (const void*) entries->registerComponent, "ACFRegisterComponent" },
        { (const void*) entries->getClassFactory, "ACFGetClassFactory" },
        { (const void*) entries->canUnloadNow, "ACFCanUnloadNow" },
    };
    for (const auto& [found, name] : required)
        if (found == nullptr)
            missing += (missing.empty() ? "" : ", ") + std::string (name);
    if (! missing.empty())
    {
        dlclose (handle);
        error = { LoadError::Stage::entryPoints, 0, file + " is not an ACF plug-in module: it exports no " + missing };
        return nullptr;
    }

    std::unique_ptr<Module> module (new Module());
    module->file = file;
    module->handle = handle;
    module->entries = std::move (entries);
    module->hostObject = new HostUnknown (options);
    auto* host = module->hostObject->unknown();
    auto& points = *module->entries;

    if (points.sdkVersion != nullptr)
    {
        acfUInt64 version = 0;
        if (points.sdkVersion (&version) == ACF_OK)
            module->sdk = version;
    }

    if (points.startup != nullptr)
        if (const auto result = points.startup (host); result != ACF_OK)
        {
            // A module that did not start is not shut down, only closed.
            module->entries->shutdown = nullptr;
            module->unload();
            error = { LoadError::Stage::startup, result, file + ": ACFStartup failed with " + std::to_string (result) };
            return nullptr;
        }

    IACFPluginDefinition* definition = nullptr;
    const auto result = [&]
    {
        const MessageLock lock (*module);
        return points.registerPlugin (host, &definition);
    }();
    module->definition = definition;
    auto* collection = collectionBehind (definition);
    if (result != ACF_OK || collection == nullptr)
    {
        module->unload();
        error = { LoadError::Stage::registration, result,
                  file + ": ACFRegisterPlugin failed with " + std::to_string (result)
                      + (result == ACF_OK ? " (no plug-in definition of this host's handed back)" : "") };
        return nullptr;
    }

    module->record = recordOf (*collection);
    const auto journal = module->hostObject->journal();
    module->record.calls = journal.calls;
    module->record.unanswered = journal.unanswered;
    if (module->record.effects.empty())
    {
        module->unload();
        error = { LoadError::Stage::registration, result, file + ": ACFRegisterPlugin registered no effect" };
        return nullptr;
    }
    return module;
}

Module::~Module()
{
    unload();
}

Module::Unloaded Module::unload()
{
    Unloaded done;
    if (unloaded)
        return done;
    unloaded = true;

    if (definition != nullptr)
    {
        definition->Release();  // the host's own object: no module code runs
        definition = nullptr;
    }
    auto* host = hostObject->unknown();
    if (entries->shutdown != nullptr)
        done.shutdownResult = entries->shutdown (host);
    done.liveObjectsAfterShutdown = entries->canUnloadNow (host);
    done.closed = dlclose (handle) == 0;
    handle = nullptr;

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

std::int32_t Module::liveObjects() const
{
    return unloaded ? 0 : entries->canUnloadNow (hostObject->unknown());
}

IACFUnknown* Module::host() const
{
    return hostObject != nullptr ? hostObject->unknown() : nullptr;
}

Journal Module::journal() const
{
    return hostObject != nullptr ? hostObject->journal() : Journal();
}

std::vector<std::string> Module::traces() const
{
    return hostObject != nullptr ? hostObject->traces() : std::vector<std::string>();
}

std::string builtModulePath()
{
    return KESTRUNE_AAX_MODULE;
}

} // namespace kestrune::aax
