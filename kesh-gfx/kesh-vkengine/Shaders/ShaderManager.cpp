// The manager itself and its module side: bins, the SPIR-V target, module variants and their
// handles. The program side is in ShaderManagerPrograms.cpp.
#include "kesh-gfx/kesh-vkengine/Shaders/ShaderManager.h"

#include "kesh-core/Logging/Logger.h"
#include "kesh-core/Logging/ScopedLog.h"
#include "kesh-core/Threading/ScopedLock.h"
#include "kesh-gfx/kesh-vkengine/GroundsKeeper.h"
#include "kesh-gfx/kesh-vkengine/Shaders/ShaderProgram.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanDeviceRequirements.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanInstance.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanLogicalDevice.h"

#include <algorithm>
#include <variant>

namespace kesh {
namespace {

// Finds module sources in the bins, compiles them and caches the results as variants, one for each
// define list of a module. GetModuleVariant is the way in for program building: it looks in the
// cache, has LoadModule compile on a miss, then takes the write side to store the result.
// LoadModule asks the bins, turns the source into SPIR-V and passes it to RegisterModule, which
// creates the Vulkan module and issues its handle. The SPIR-V version is chosen once, at
// construction, and is used for every compilation.
constexpr char const* kSpirv14Extension = "VK_KHR_spirv_1_4";

bool Lists(std::vector<String> const& extensions, char const* name) {
    return std::find(extensions.begin(), extensions.end(), String(name)) != extensions.end();
}

// One error line per line of a compiler log, indented under `heading`.
void LogCompilerOutput(char const* heading, String const& output) {
    // Returns before the scope opens, so that a stage with nothing to say leaves no bare heading
    // in the log.
    if (output.IsEmpty())
        return;
    Logger& logger = Logger::Instance();
    ScopedLog scope(logger, LogLevel::Error, heading);
    for (String const& line : output.Tokenize("\n")) {
        if (!line.IsEmpty())
            logger.Print(LogLevel::Error, line);
    }
}

}  // namespace

String ShaderManager::Stats::ToString() const {
    return String("Loaded Modules: ") + String(numModules) + "\nLoaded Programs: " + String(numPrograms);
}

// The compiler is built from spirvVersion, so that member must stay declared before it.
// Registration comes last, when the locks and tables the keeper's calls use already exist.
ShaderManager::ShaderManager(VulkanLogicalDevice const& logicalDevice, GroundsKeeper& keeper,
                             ISamplerSource const& samplers)
    : device(logicalDevice),
      groundsKeeper(keeper),
      imageManager(samplers),
      spirvVersion(ChooseSpirvVersion(VulkanInstance::TARGET_VULKAN_VERSION, logicalDevice.requirements)),
      compiler(Logger::Instance(), VulkanInstance::TARGET_VULKAN_VERSION, spirvVersion) {
    groundsKeeper.AddBin(*this);
}

// Unregistering comes first, so that the keeper no longer holds this bin while the tables are
// emptied.
ShaderManager::~ShaderManager() {
    groundsKeeper.RemoveBin(*this);
    // Programs hold module handles, so they go first.
    programs = {};
    modules = {};
}

Version ShaderManager::ChooseSpirvVersion(Version vulkanTarget, VulkanDeviceRequirements const& requirements) {
    // An extension that is merely desired counts as much as a required one.
    bool const hasSpirv14 = Lists(requirements.requiredExtensions, kSpirv14Extension) ||
                            Lists(requirements.desiredExtensions, kSpirv14Extension);
    // A non-zero micro number or a pre-release makes the target unhandled: 1.1.5 gets the warning
    // and SPIR-V 1.5, while 1.1.0 gets 1.4 or 1.3.
    bool const plainRelease =
        vulkanTarget.major == 1 && vulkanTarget.micro == 0 && vulkanTarget.releaseType == ReleaseType::RELEASE;
    // Stays in force for 1.2 and for unhandled targets; the first two branches alone lower it.
    uint8_t minor = 5;
    if (plainRelease && vulkanTarget.minor == 0) {
        minor = hasSpirv14 ? 4 : 0;
    } else if (plainRelease && vulkanTarget.minor == 1) {
        minor = hasSpirv14 ? 4 : 3;
    } else if (!plainRelease || vulkanTarget.minor != 2) {
        Logger::Instance().Print(LogLevel::Warning, "Unhandled vulkan version ", vulkanTarget.ToString(),
                                 " encountered, dont know which spirv version it supports.");
    }
    return Version{1, minor, 0, ReleaseType::RELEASE};
}

// Appending gives the new bin precedence, because lookups walk the list from its end.
void ShaderManager::AddShaderBin(std::unique_ptr<ShaderBin> bin) {
    ScopedWriteLock write(lock);
    bins.push_back(std::move(bin));
}

VulkanShaderModule const* ShaderManager::FindModuleForHandle(ModuleHandle const& handle) const {
    ScopedLock hold(moduleSection);
    return modules.Find(handle);
}

// The locks are taken one after the other, so the two counts may belong to slightly different
// moments.
ShaderManager::Stats ShaderManager::GetStats() const {
    Stats stats;
    {
        ScopedLock hold(moduleSection);
        stats.numModules = modules.GetCount();
    }
    ScopedLock hold(programSection);
    stats.numPrograms = programs.GetCount();
    return stats;
}

std::optional<ShaderModuleInfo> ShaderManager::FindModuleInfo(ModuleID const& id) const {
    for (auto bin = bins.rbegin(); bin != bins.rend(); ++bin) {
        if (std::optional<ShaderModuleInfo> info = (*bin)->FindModuleInfo(id))
            return info;
    }
    return std::nullopt;
}

std::optional<ShaderProgramInfo> ShaderManager::FindProgramInfo(ProgramID const& id) const {
    for (auto bin = bins.rbegin(); bin != bins.rend(); ++bin) {
        if (std::optional<ShaderProgramInfo> info = (*bin)->FindProgramInfo(id))
            return info;
    }
    return std::nullopt;
}

// A hot reload calls this with the write side already held, so the read lock below must be able to
// nest inside it. Otherwise the lock is free again before the slow compilation starts.
std::optional<ShaderManager::LoadedModule> ShaderManager::LoadModule(ModuleID const& id,
                                                                     std::vector<String> const& defines,
                                                                     std::optional<DateTime>* triedTime) {
    std::optional<ShaderModuleInfo> info;
    {
        ScopedReadLock read(lock);
        info = FindModuleInfo(id);
    }
    Logger& logger = Logger::Instance();
    if (!info) {
        logger.Print(LogLevel::Error, "Cannot load shader module '", id, "', it was not found in any bin.");
        return std::nullopt;
    }
    // Set before compiling, so that the caller learns the time of a source that then fails. It
    // stays untouched when no bin knows the module.
    if (triedTime != nullptr)
        *triedTime = info->modificationTime;

    ModuleHandle handle;
    if (auto const* words = std::get_if<std::vector<uint32_t>>(&info->source)) {
        // Defines work by adding text to the source, which finished SPIR-V words do not have.
        if (!defines.empty()) {
            logger.Print(LogLevel::Error, "Cannot load shader module '", id,
                         "', cannot use defines in combination with spir-v source.");
            return std::nullopt;
        }
        handle = RegisterModule(info->stage, *words);
    } else {
        // Each define goes in front, so the last one given ends up on the first line.
        String text = std::get<String>(info->source);
        // Each string is pasted after "#define " as it is, so a value follows a space: {"A 1", "B
        // 2"} puts "#define B 2" above "#define A 1".
        for (String const& define : defines)
            text = String("#define ") + define + "\n" + text;
        GLSLCompiler::CompileResult const result = compiler.Compile(info->stage, text);
        // Empty SPIR-V is the sign of failure. The handle then stays empty and the check below
        // ends the load.
        if (result.spirv.empty()) {
            LogCompilerOutput("Glsl shader compilation failed:", result.compileLog);
            LogCompilerOutput("Glsl shader linking failed:", result.linkLog);
        } else {
            handle = RegisterModule(info->stage, result.spirv);
        }
    }
    if (!handle.IsValid()) {
        logger.Print(LogLevel::Error, "Failed loading shader module '", id,
                     "', see compilation error messages above.");
        return std::nullopt;
    }
    // The empty failedTime also clears an earlier failure when a hot reload puts this result over
    // the old variant.
    return LoadedModule{info->modificationTime, std::move(handle), defines, std::nullopt};
}

// The Vulkan module is created before the lock is taken, so other threads wait only for the table
// insertion. A failed creation gives the empty handle.
ModuleHandle ShaderManager::RegisterModule(vk::ShaderStageFlagBits stage, ArrayProxy<uint32_t const> code) {
    std::unique_ptr<VulkanShaderModule> module = VulkanShaderModule::Create(device, stage, code);
    if (module == nullptr)
        return {};
    ScopedLock hold(moduleSection);
    return modules.Issue(std::move(module), [](uint64_t id) { return ModuleHandle(id); });
}

// Returns a copy, because a reference into the cache would not be protected once the read lock is
// released.
std::optional<ShaderManager::LoadedModule> ShaderManager::FindLoadedModule(ModuleID const& id,
                                                                           std::vector<String> const& defines) const {
    ScopedReadLock read(lock);
    auto const found = loadedModules.find(id);
    if (found == loadedModules.end())
        return std::nullopt;
    for (LoadedModule const& variant : found->second) {
        // Length, order and exact text all count: {"A", "B"} and {"B", "A"} are two variants,
        // compiled separately.
        bool const same = std::equal(variant.defines.begin(), variant.defines.end(), defines.begin(), defines.end(),
                                     [](String const& a, String const& b) { return a.GetStdString() == b.GetStdString(); });
        if (same)
            return variant;
    }
    return std::nullopt;
}

// Don't call this while holding only the read side: storing a result needs the write side, and two
// such readers would wait for each other.
ModuleHandle ShaderManager::GetModuleVariant(ModuleID const& id, std::vector<String> const& defines) {
    if (std::optional<LoadedModule> cached = FindLoadedModule(id, defines))
        return std::move(cached->handle);
    std::optional<LoadedModule> loaded = LoadModule(id, defines);
    if (!loaded)
        return {};

    ScopedWriteLock write(lock);
    // Another thread may have stored the same variant while this one compiled: keep theirs.
    if (std::optional<LoadedModule> stored = FindLoadedModule(id, defines)) {
        // Declared outside the inner block so that the surplus module is destroyed after
        // moduleSection is released.
        std::unique_ptr<VulkanShaderModule> duplicate;
        {
            ScopedLock hold(moduleSection);
            duplicate = modules.Take(loaded->handle);
        }
        return std::move(stored->handle);
    }
    // Copied first, because the next line moves the loaded variant, handle included, into the
    // cache.
    ModuleHandle handle = loaded->handle;
    loadedModules[id].push_back(std::move(*loaded));
    return handle;
}

}  // namespace kesh
