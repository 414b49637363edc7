#pragma once

#include "kesh-core/DateTime.h"
#include "kesh-core/String.h"
#include "kesh-gfx/kesh-vkll/Shaders/ShaderIDs.h"
#include "kesh-gfx/kesh-vkll/Shaders/ShaderProgramInfo.h"

#include <vulkan/vulkan.hpp>

#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

namespace kesh {

// The source of one shader module, as a bin hands it out.
struct ShaderModuleInfo {
    ModuleID id;
    vk::ShaderStageFlagBits stage = vk::ShaderStageFlagBits::eVertex;
    std::variant<String, std::vector<uint32_t>> source;  // GLSL text or SPIR-V words
    DateTime modificationTime;                           // the zero date when the source has none
};

// A source of shader modules and programs, asked by name. The shader manager owns its bins
// and asks the most recently added one first. The manager may call one bin from several
// threads at once.
class ShaderBin {
public:
    virtual ~ShaderBin() = default;

    virtual std::vector<ModuleID> EnumerateModules() const = 0;
    // Empty when the bin doesn't have the module or can't read it.
    virtual std::optional<ShaderModuleInfo> FindModuleInfo(ModuleID const& id) const = 0;
    // Whether the module changed since `loadedTime`; empty when this bin doesn't know the
    // module, so that the next bin is asked.
    virtual std::optional<bool> ModuleNeedsReload(ModuleID const& id, DateTime const& loadedTime) const = 0;
    virtual std::vector<ProgramID> EnumeratePrograms() const = 0;
    // Empty when the bin has no program of that name.
    virtual std::optional<ShaderProgramInfo> FindProgramInfo(ProgramID const& id) const = 0;
};

}  // namespace kesh
