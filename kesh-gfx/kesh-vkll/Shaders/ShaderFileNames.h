#pragma once

#include "kesh-core/IO/File.h"
#include "kesh-core/String.h"

#include <vulkan/vulkan.hpp>

#include <optional>

namespace kesh {

// The text after the last "." of the file's name, case kept; empty without one. Shader files
// and program lists are told apart by exact, case-sensitive extensions ("frag" but not "FRAG").
String GetExtensionAsWritten(File const& file);

// The stage a shader file's extension stands for ("vert", "frag", "comp", "rgen", ...);
// empty for any other text.
std::optional<vk::ShaderStageFlagBits> GetStageOfExtension(String const& extension);

}  // namespace kesh
