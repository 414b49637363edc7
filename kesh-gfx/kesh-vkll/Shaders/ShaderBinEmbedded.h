#pragma once

#include "kesh-gfx/kesh-vkll/Shaders/ShaderBin.h"

#include <vector>

namespace kesh {

// Shader modules and programs held in memory, added by code before the bin is handed to the
// shader manager and only read afterwards. Its sources never change.
class ShaderBinEmbedded : public ShaderBin {
public:
    // False, changing nothing, when FindModuleInfo already knows the id (a subclass may answer
    // for more ids than were added).
    bool AddModuleInfo(ModuleID const& id, vk::ShaderStageFlagBits stage,
                       std::variant<String, std::vector<uint32_t>> source);
    // A program of two modules, in the order given (vertex first, then fragment). False,
    // changing nothing, when FindProgramInfo already knows the id.
    bool AddProgramInfo(ProgramID const& id, ModuleID const& first, ModuleID const& second);

    std::vector<ModuleID> EnumerateModules() const override;
    std::optional<ShaderModuleInfo> FindModuleInfo(ModuleID const& id) const override;
    // False for every module it holds; empty for others. The time isn't looked at.
    std::optional<bool> ModuleNeedsReload(ModuleID const& id, DateTime const& loadedTime) const override;
    std::vector<ProgramID> EnumeratePrograms() const override;
    std::optional<ShaderProgramInfo> FindProgramInfo(ProgramID const& id) const override;

private:
    std::vector<ShaderModuleInfo> modules;     // in the order added; ids unique
    std::vector<ShaderProgramInfo> programs;   // in the order added; ids unique
};

}  // namespace kesh
