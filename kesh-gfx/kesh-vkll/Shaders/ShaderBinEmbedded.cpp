/*
 * Keeps the bin's modules and programs in two vectors and answers every lookup by walking them
 * linearly and comparing ids. The add methods call the virtual find methods first and append only
 * when nothing is found. Finds return copies, so a result stays valid when a later add moves the
 * vector's elements.
 */
#include "kesh-gfx/kesh-vkll/Shaders/ShaderBinEmbedded.h"

#include <algorithm>

namespace kesh {

bool ShaderBinEmbedded::AddModuleInfo(ModuleID const& id, vk::ShaderStageFlagBits stage,
                                      std::variant<String, std::vector<uint32_t>> source) {
    if (FindModuleInfo(id))
        return false;
    // ModuleNeedsReload compares no times, so a default DateTime is enough here.
    modules.push_back({id, stage, std::move(source), DateTime()});
    return true;
}

bool ShaderBinEmbedded::AddProgramInfo(ProgramID const& id, ModuleID const& first, ModuleID const& second) {
    if (FindProgramInfo(id))
        return false;
    // The array lives only for this call; the ShaderProgramInfo constructor copies both ids into
    // its own list.
    ModuleID const moduleIDs[] = {first, second};
    programs.emplace_back(id, moduleIDs);
    return true;
}

std::vector<ModuleID> ShaderBinEmbedded::EnumerateModules() const {
    std::vector<ModuleID> ids;
    ids.reserve(modules.size());
    for (ShaderModuleInfo const& module : modules)
        ids.push_back(module.id);
    return ids;
}

std::optional<ShaderModuleInfo> ShaderBinEmbedded::FindModuleInfo(ModuleID const& id) const {
    auto const found = std::find_if(modules.begin(), modules.end(), [&](auto const& module) { return module.id == id; });
    if (found == modules.end())
        return std::nullopt;
    return *found;
}

std::optional<bool> ShaderBinEmbedded::ModuleNeedsReload(ModuleID const& id, DateTime const&) const {
    // Searching the vector directly avoids copying the module's source, as FindModuleInfo would.
    bool const known = std::any_of(modules.begin(), modules.end(), [&](auto const& module) { return module.id == id; });
    return known ? std::optional<bool>(false) : std::nullopt;
}

std::vector<ProgramID> ShaderBinEmbedded::EnumeratePrograms() const {
    std::vector<ProgramID> ids;
    ids.reserve(programs.size());
    for (ShaderProgramInfo const& program : programs)
        ids.push_back(program.id);
    return ids;
}

std::optional<ShaderProgramInfo> ShaderBinEmbedded::FindProgramInfo(ProgramID const& id) const {
    auto const found =
        std::find_if(programs.begin(), programs.end(), [&](auto const& program) { return program.id == id; });
    if (found == programs.end())
        return std::nullopt;
    return *found;
}

}  // namespace kesh
