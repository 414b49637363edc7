// The program side of the shader manager: building and caching programs, preloading, hot
// reload, program handles and garbage collection.
#include "kesh-gfx/kesh-vkengine/Shaders/ShaderManager.h"

#include "kesh-core/Logging/Logger.h"
#include "kesh-core/Logging/ScopedLog.h"
#include "kesh-core/Threading/ScopedLock.h"
#include "kesh-gfx/kesh-vkengine/Shaders/ShaderProgram.h"

#include <algorithm>

namespace kesh {

ProgramHandle ShaderManager::LoadProgram(ProgramID const& id) {
    {
        ScopedReadLock read(lock);
        auto const found = loadedPrograms.find(id);
        if (found != loadedPrograms.end())
            return found->second.handle;
    }
    std::optional<LoadedProgram> built = BuildProgram(id);
    if (!built)
        return {};

    ScopedWriteLock write(lock);
    // Another thread may have stored the program while this one built it: keep theirs.
    auto const found = loadedPrograms.find(id);
    if (found != loadedPrograms.end()) {
        std::unique_ptr<ShaderProgram> duplicate;
        {
            ScopedLock hold(programSection);
            duplicate = programs.Take(built->handle);
        }
        return found->second.handle;
    }
    ProgramHandle handle = built->handle;
    loadedPrograms.emplace(id, std::move(*built));
    return handle;
}

bool ShaderManager::PreloadAllPrograms() {
    // The list is taken under the read side and the side given back before loading: a load
    // takes the write side, which a thread may only do while it is the only reader, so
    // holding it here would wait for ever on a render thread that reads at the same time.
    std::vector<ProgramID> ids;
    size_t numBins = 0;
    {
        ScopedReadLock read(lock);
        for (std::unique_ptr<ShaderBin> const& bin : bins) {
            std::vector<ProgramID> listed = bin->EnumeratePrograms();
            ids.insert(ids.end(), listed.begin(), listed.end());
        }
        numBins = bins.size();
    }

    ScopedLog scope(Logger::Instance(), LogLevel::Info, "Preloading ", ids.size(), " shader programs from ", numBins,
                    " ShaderBins.");
    size_t failed = 0;
    for (ProgramID const& id : ids) {
        if (!LoadProgram(id).IsValid())
            ++failed;
    }
    scope.Close(failed == 0 ? LogLevel::Info : LogLevel::Warning, ids.size() - failed, " preloads succeeded, ", failed,
                " failed.");
    return failed == 0;
}

bool ShaderManager::ReloadChangedShaders() {
    std::vector<ModuleID> changedModules;
    {
        ScopedReadLock read(lock);
        changedModules = FindChangedModules();
    }
    Logger& logger = Logger::Instance();

    // Programs are rebuilt for the modules that did reload: a module whose new source
    // fails leaves its programs as they are.
    std::vector<ModuleID> rebuiltModules;
    if (!changedModules.empty()) {
        ScopedWriteLock write(lock);
        for (ModuleID const& id : changedModules) {
            bool rebuilt = false;
            for (LoadedModule& variant : loadedModules[id]) {
                std::optional<DateTime> triedTime;
                // The old module lives on in the programs built from it until they go.
                if (std::optional<LoadedModule> reloaded = LoadModule(id, variant.defines, &triedTime)) {
                    variant = std::move(*reloaded);
                    rebuilt = true;
                    continue;
                }
                logger.Print(LogLevel::Error, "Failed reloading shader module '", id, "', see error messages above.");
                // Tried again after the next save, not at every tick.
                if (triedTime)
                    variant.failedTime = triedTime;
            }
            if (rebuilt)
                rebuiltModules.push_back(id);
        }
        logger.Print(LogLevel::Info, "Reloaded ", changedModules.size(), " shader modules.");
    }

    std::vector<ProgramID> changedPrograms;
    {
        ScopedReadLock read(lock);
        changedPrograms = FindProgramsToRebuild(rebuiltModules);
    }
    bool rebuiltAny = false;
    if (!changedPrograms.empty()) {
        ScopedWriteLock write(lock);
        for (ProgramID const& id : changedPrograms) {
            // Built from the new module variants, under a new handle.
            if (std::optional<LoadedProgram> rebuilt = BuildProgram(id)) {
                loadedPrograms.insert_or_assign(id, std::move(*rebuilt));
                rebuiltAny = true;
            } else {
                logger.Print(LogLevel::Error, "Failed reloading shader program '", id, "', see error messages above.");
            }
        }
        logger.Print(LogLevel::Info, "Reloaded ", changedPrograms.size(), " shader programs.");
    }
    return rebuiltAny;
}

ShaderProgram const* ShaderManager::FindProgramForHandle(ProgramHandle const& handle) const {
    ScopedLock hold(programSection);
    return programs.Find(handle);
}

std::optional<ProgramID> ShaderManager::FindProgramID(ProgramHandle const& handle) const {
    ScopedReadLock read(lock);
    for (auto const& [id, loaded] : loadedPrograms) {
        if (loaded.handle.GetID() == handle.GetID())
            return id;
    }
    return std::nullopt;
}

void ShaderManager::CollectGarbage() {
    // Modules first: a module whose last user is a program collected below goes next time.
    {
        ScopedLock hold(moduleSection);
        modules.ReleaseUnreferenced([](std::unique_ptr<VulkanShaderModule>) {});
    }
    ScopedLock hold(programSection);
    programs.ReleaseUnreferenced([](std::unique_ptr<ShaderProgram>) {});
}

std::optional<ShaderManager::LoadedProgram> ShaderManager::BuildProgram(ProgramID const& id) {
    std::optional<ShaderProgramInfo> info;
    {
        ScopedReadLock read(lock);
        info = FindProgramInfo(id);
    }
    Logger& logger = Logger::Instance();
    if (!info) {
        logger.Print(LogLevel::Error, "Cannot load shader progam '", id, "', it was not found in any bin.");
        return std::nullopt;
    }

    std::vector<ModuleHandle> moduleHandles;
    moduleHandles.reserve(info->modules.size());
    for (ModuleID const& moduleID : info->modules) {
        moduleHandles.push_back(GetModuleVariant(moduleID, info->defines));
        if (!moduleHandles.back().IsValid()) {
            logger.Print(LogLevel::Error, "Failed loading module for shader program '", id,
                         "', see error messages above.");
            return std::nullopt;
        }
    }

    std::unique_ptr<ShaderProgram> program;
    if (!moduleHandles.empty())
        program = ShaderProgram::Create(device, *this, moduleHandles, info->immutableSamplers);
    if (program == nullptr) {
        logger.Print(LogLevel::Error, "Failed linking shader program '", id, "', see error messages above.");
        return std::nullopt;
    }

    ProgramHandle handle;
    {
        ScopedLock hold(programSection);
        handle = programs.Issue(std::move(program), [](uint64_t programID) { return ProgramHandle(programID); });
    }
    return LoadedProgram{std::move(*info), std::move(handle)};
}

std::vector<ModuleID> ShaderManager::FindChangedModules() const {
    std::vector<ModuleID> changed;
    for (auto const& [id, variants] : loadedModules) {
        for (LoadedModule const& variant : variants) {
            DateTime const& knownTime = variant.failedTime.value_or(variant.sourceTime);
            std::optional<bool> needsReload;
            for (auto bin = bins.rbegin(); bin != bins.rend() && !needsReload; ++bin)
                needsReload = (*bin)->ModuleNeedsReload(id, knownTime);
            if (needsReload.value_or(false)) {
                changed.push_back(id);
                break;
            }
        }
    }
    return changed;
}

std::vector<ProgramID> ShaderManager::FindProgramsToRebuild(std::vector<ModuleID> const& rebuiltModules) const {
    std::vector<ProgramID> rebuild;
    for (auto const& [id, loaded] : loadedPrograms) {
        bool const usesChangedModule = std::any_of(loaded.info.modules.begin(), loaded.info.modules.end(), [&](auto const& m) {
            return std::find(rebuiltModules.begin(), rebuiltModules.end(), m) != rebuiltModules.end();
        });
        // A program that no bin knows any more stays as it is.
        std::optional<ShaderProgramInfo> current = usesChangedModule ? std::nullopt : FindProgramInfo(id);
        if (usesChangedModule || (current && !(*current == loaded.info)))
            rebuild.push_back(id);
    }
    return rebuild;
}

}  // namespace kesh
