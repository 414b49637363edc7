/*
 * Fills program descriptions from XML elements and looks them up by id in a parsed list.
 * ShaderProgramInfo reads its own id, then walks its children once and hands each
 * "ImmutableSampler" to ShaderImmutableSampler, which reads its nested state. Both kinds of id
 * share one template, so they treat missing attributes alike.
 */
#include "kesh-gfx/kesh-vkll/Shaders/ShaderProgramInfo.h"

#include "kesh-codec/Codecs/XML/XMLCodec.h"

#include <tinyxml2.h>

#include <cstring>

namespace kesh {

namespace {

template <typename ID>
void ReadID(tinyxml2::XMLElement const& element, char const* name, ID& value, ID const& defaultValue) {
    // Null means the attribute is missing. An attribute that is present but empty gives an empty
    // id, not the default.
    char const* text = element.Attribute(name);
    value = text != nullptr ? ID(text) : defaultValue;
}

}  // namespace

void ReadFrom(tinyxml2::XMLElement const& element, char const* name, ModuleID& value, ModuleID const& defaultValue) {
    ReadID(element, name, value, defaultValue);
}

void ReadFrom(tinyxml2::XMLElement const& element, char const* name, ProgramID& value,
              ProgramID const& defaultValue) {
    ReadID(element, name, value, defaultValue);
}

void ShaderImmutableSampler::Deserialize(tinyxml2::XMLElement const& element, ShaderImmutableSampler const& defaults) {
    ReadFrom(element, "set", set, defaults.set);
    ReadFrom(element, "binding", binding, defaults.binding);
    tinyxml2::XMLElement const* stateElement = element.FirstChildElement("SamplerState");
    if (stateElement == nullptr) {
        state = defaults.state;
        return;
    }
    state.Deserialize(*stateElement, defaults.state);
}

ShaderProgramInfo::ShaderProgramInfo(ProgramID programID, ArrayProxy<ModuleID const> moduleIDs)
    : id(std::move(programID)), modules(moduleIDs.begin(), moduleIDs.end()) {}

void ShaderProgramInfo::Deserialize(tinyxml2::XMLElement const& element, ShaderProgramInfo const& defaults) {
    ReadFrom(element, "id", id, defaults.id);
    // The lists are only appended to below, so without clearing, a reused object would keep its
    // earlier entries.
    modules.clear();
    immutableSamplers.clear();
    defines.clear();
    // Each sampler falls back to set 0, binding 0 and a default state, not to the sampler before
    // it.
    ShaderImmutableSampler const samplerDefaults;
    for (tinyxml2::XMLElement const* child : GetChildElements(element, nullptr)) {
        char const* name = child->Name();
        if (std::strcmp(name, "Module") == 0) {
            // The entry is added before its id is read, so a "Module" without "id" still takes a
            // place in the list, with an empty id.
            ModuleID& module = modules.emplace_back();
            ReadFrom(*child, "id", module, ModuleID());
        } else if (std::strcmp(name, "ImmutableSampler") == 0) {
            immutableSamplers.emplace_back().Deserialize(*child, samplerDefaults);
        } else if (std::strcmp(name, "Define") == 0) {
            String& define = defines.emplace_back();
            ReadFrom(*child, "name", define, String());
        }
    }
}

std::optional<ShaderProgramInfo> ProgramsConfigParseInfo::GetProgramInfo(ProgramID const& programID) const {
    auto const found = programs.find(programID);
    if (found == programs.end())
        return std::nullopt;
    return found->second;
}

}  // namespace kesh
