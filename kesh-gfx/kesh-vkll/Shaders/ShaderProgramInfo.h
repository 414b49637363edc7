#pragma once

#include "kesh-core/ArrayProxy.h"
#include "kesh-core/DateTime.h"
#include "kesh-core/IO/File.h"
#include "kesh-core/String.h"
#include "kesh-gfx/kesh-vkll/Utils/SamplerState.h"
#include "kesh-gfx/kesh-vkll/Shaders/ShaderIDs.h"

#include <boost/container/small_vector.hpp>

#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

namespace tinyxml2 {
class XMLElement;
}

namespace kesh {

// A sampler that a program bakes into its descriptor-set layout at (set, binding).
struct ShaderImmutableSampler {
    // "set" and "binding" (decimal, or hexadecimal after "0x"), then the six sampler values
    // from the first "SamplerState" child; whatever is missing or unreadable comes from
    // `defaults`, the whole state when there is no such child.
    void Deserialize(tinyxml2::XMLElement const& element, ShaderImmutableSampler const& defaults);

    bool operator==(ShaderImmutableSampler const& other) const = default;

    uint64_t set = 0;
    uint64_t binding = 0;
    SamplerState state;
};

// What a shader program is made of: its modules in order, its immutable samplers and the
// names it wants defined in front of each GLSL module. A plain value.
struct ShaderProgramInfo {
    ShaderProgramInfo() = default;
    // No immutable samplers and no defines.
    ShaderProgramInfo(ProgramID programID, ArrayProxy<ModuleID const> moduleIDs);

    // Reads a "Program" element: "id" (the default's id when missing), then its "Module",
    // "ImmutableSampler" and "Define" children in document order; other children are skipped
    // and nothing of the default's lists is kept.
    void Deserialize(tinyxml2::XMLElement const& element, ShaderProgramInfo const& defaults);

    bool operator==(ShaderProgramInfo const& other) const = default;

    ProgramID id;
    boost::container::small_vector<ModuleID, 2> modules;
    std::vector<ShaderImmutableSampler> immutableSamplers;
    std::vector<String> defines;
};

// The text of the element's attribute `name` as the id, bytes as they are; `defaultValue`
// when there is no such attribute.
void ReadFrom(tinyxml2::XMLElement const& element, char const* name, ModuleID& value, ModuleID const& defaultValue);
void ReadFrom(tinyxml2::XMLElement const& element, char const* name, ProgramID& value,
              ProgramID const& defaultValue);

// One parse of a program list file. Read-only once made.
struct ProgramsConfigParseInfo {
    // A copy of the program stored under `programID`; empty when there is none.
    std::optional<ShaderProgramInfo> GetProgramInfo(ProgramID const& programID) const;

    File file;
    DateTime modificationTime;  // the file's, when it was parsed
    std::unordered_map<ProgramID, ShaderProgramInfo> programs;
};

}  // namespace kesh
