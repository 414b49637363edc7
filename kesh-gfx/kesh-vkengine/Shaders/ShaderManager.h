#pragma once

#include "kesh-core/DateTime.h"
#include "kesh-core/String.h"
#include "kesh-core/Threading/CriticalSection.h"
#include "kesh-core/Threading/ReadWriteCriticalSection.h"
#include "kesh-core/Version.h"
#include "kesh-gfx/kesh-vkengine/GarbageBin.h"
#include "kesh-gfx/kesh-vkengine/Handle.h"
#include "kesh-gfx/kesh-vkengine/HandleTable.h"
#include "kesh-gfx/kesh-vkll/Pipelines/VulkanShaderModule.h"
#include "kesh-gfx/kesh-vkll/Shaders/GLSLCompiler.h"
#include "kesh-gfx/kesh-vkll/Shaders/ShaderBin.h"
#include "kesh-gfx/kesh-vkll/Shaders/ShaderIDs.h"
#include "kesh-gfx/kesh-vkll/Shaders/ShaderProgramInfo.h"

#include <vulkan/vulkan.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

namespace kesh {

class GroundsKeeper;
class ISamplerSource;
class ShaderProgram;
class VulkanLogicalDevice;
struct VulkanDeviceRequirements;

// Every shader module and linked shader program of one device. Draw code names a program and
// gets a counted ProgramHandle; the manager finds the program's description and module
// sources in its bins (the most recently added bin answers first), compiles each module once
// per define list, links the program and caches both. ReloadChangedShaders rebuilds modules
// whose source changed and the programs that use them or whose description changed, under new
// handles; the objects behind replaced handles live until their last copy goes and
// CollectGarbage runs.
//
// Any thread. One readers/writer lock guards the bins and the two caches; module and
// program creation happens outside its write side, which is taken only to store a result
// (and for the whole of a hot reload). Two small locks guard the handle tables; they are
// taken after the readers/writer lock and never together.
class ShaderManager final : public GarbageBin {
public:
    // Objects still waiting for collection are counted too.
    struct Stats {
        // "Loaded Modules: <n>\nLoaded Programs: <n>", no line end after the last.
        String ToString() const;

        uint64_t numModules = 0;
        uint64_t numPrograms = 0;
    };

    // One compiled variant of a module.
    struct LoadedModule {
        DateTime sourceTime;  // what the bin reported when the variant was loaded
        ModuleHandle handle;
        std::vector<String> defines;
        // The time of the source whose reload failed, asked about instead of sourceTime
        // until the next save, so that a broken save is compiled once; nothing after a
        // reload that worked.
        std::optional<DateTime> failedTime;
    };

    struct LoadedProgram {
        ShaderProgramInfo info;  // what the program was built from
        ProgramHandle handle;
    };

    // Chooses the SPIR-V version for the device, builds the compiler and registers with the
    // keeper. `samplers` (the image manager) is only handed on to program creation.
    ShaderManager(VulkanLogicalDevice const& device, GroundsKeeper& groundsKeeper, ISamplerSource const& samplers);
    // Unregisters, destroys every program, then every module. No thread may use the manager
    // or hold its lock any more.
    ~ShaderManager();
    ShaderManager(ShaderManager const&) = delete;
    ShaderManager& operator=(ShaderManager const&) = delete;

    // The SPIR-V version that GLSL is compiled for with the target Vulkan version on a device
    // opened with `requirements`: 1.0 (1.4 with "VK_KHR_spirv_1_4") for Vulkan 1.0, 1.3 (1.4
    // with it) for 1.1, 1.5 for 1.2, and 1.5 after a warning for any other version.
    static Version ChooseSpirvVersion(Version vulkanTarget, VulkanDeviceRequirements const& requirements);

    // Added during start-up, before the first load.
    void AddShaderBin(std::unique_ptr<ShaderBin> bin);

    // A new copy of the program's handle, building the program on first use; the empty handle,
    // after error lines, when it can't be built (the next call tries again). Cheap once
    // loaded: draw code calls it on every draw.
    ProgramHandle LoadProgram(ProgramID const& id);
    // Loads every program that any bin lists, first bin first; true when none failed.
    bool PreloadAllPrograms();
    // Rebuilds the modules whose source changed and the programs that use a rebuilt module
    // or whose description changed; callers pick up the new programs on their next
    // LoadProgram. A module whose new source fails keeps its old variant and is tried again
    // only after its next save. True when a program was rebuilt.
    bool ReloadChangedShaders();

    // The object behind a handle, or null; valid while the caller holds the handle.
    ShaderProgram const* FindProgramForHandle(ProgramHandle const& handle) const;
    VulkanShaderModule const* FindModuleForHandle(ModuleHandle const& handle) const;
    // The name a handle is cached under; nothing for a handle that a reload replaced. A scan.
    std::optional<ProgramID> FindProgramID(ProgramHandle const& handle) const;

    Stats GetStats() const;
    ISamplerSource const& GetImageManager() const { return imageManager; }
    Version GetSpirvVersion() const { return spirvVersion; }

    // Nothing to do every frame.
    void RecycleGarbage() override {}
    // Destroys the modules, then the programs, that nobody but the manager references.
    void CollectGarbage() override;

private:
    // The first bin, most recently added first, that answers. Caller holds `lock`.
    std::optional<ShaderModuleInfo> FindModuleInfo(ModuleID const& id) const;
    std::optional<ShaderProgramInfo> FindProgramInfo(ProgramID const& id) const;

    // Module side: compiles (or takes the SPIR-V of) one module variant and registers it.
    // Takes `lock` for reading only to ask the bins. `triedTime`, when given, receives the
    // time of the source it found, also when compiling it failed.
    std::optional<LoadedModule> LoadModule(ModuleID const& id, std::vector<String> const& defines,
                                           std::optional<DateTime>* triedTime = nullptr);
    ModuleHandle RegisterModule(vk::ShaderStageFlagBits stage, ArrayProxy<uint32_t const> code);
    std::optional<LoadedModule> FindLoadedModule(ModuleID const& id, std::vector<String> const& defines) const;
    // The cached variant's handle, loading and caching it first when needed; empty on failure.
    ModuleHandle GetModuleVariant(ModuleID const& id, std::vector<String> const& defines);

    // Program side: the program of the bins' description, linked from cached module variants
    // and registered, but not cached under its name.
    std::optional<LoadedProgram> BuildProgram(ProgramID const& id);
    // Modules whose source changed since they were loaded or last failed, and programs to
    // rebuild. Caller holds `lock`.
    std::vector<ModuleID> FindChangedModules() const;
    std::vector<ProgramID> FindProgramsToRebuild(std::vector<ModuleID> const& rebuiltModules) const;

    VulkanLogicalDevice const& device;
    GroundsKeeper& groundsKeeper;
    ISamplerSource const& imageManager;
    Version spirvVersion;
    GLSLCompiler compiler;

    ReadWriteCriticalSection lock;
    std::vector<std::unique_ptr<ShaderBin>> bins;                               // guarded by lock
    std::unordered_map<ModuleID, std::vector<LoadedModule>> loadedModules;      // guarded by lock
    std::unordered_map<ProgramID, LoadedProgram> loadedPrograms;                // guarded by lock

    CriticalSection moduleSection;
    HandleTable<ModuleHandle, VulkanShaderModule> modules;  // guarded by moduleSection

    CriticalSection programSection;
    HandleTable<ProgramHandle, ShaderProgram> programs;  // guarded by programSection
};

}  // namespace kesh
