/*
 * Cuts the extension from a file's name and looks up the shader stage it stands for in a fixed
 * table, comparing bytes exactly.
 */
#include "kesh-gfx/kesh-vkll/Shaders/ShaderFileNames.h"

#include <string>
#include <string_view>

namespace kesh {

String GetExtensionAsWritten(File const& file) {
    std::string const name = file.GetFileNameWithExtension().GetStdString();
    // Only the last point counts: "wide.vert.spv" gives "spv", not "vert". A name that ends in a
    // point gives the same empty text as a name without one.
    size_t const point = name.rfind('.');
    return point == std::string::npos ? String() : String(name.substr(point + 1));
}

std::optional<vk::ShaderStageFlagBits> GetStageOfExtension(String const& extension) {
    struct StageExtension {
        std::string_view extension;
        vk::ShaderStageFlagBits stage;
    };
    // A new stage needs a row here. Text without a row, such as "geom", falls through the loop to
    // the empty result.
    static constexpr StageExtension kStages[] = {
        {"vert", vk::ShaderStageFlagBits::eVertex},
        {"tesc", vk::ShaderStageFlagBits::eTessellationControl},
        {"tese", vk::ShaderStageFlagBits::eTessellationEvaluation},
        {"frag", vk::ShaderStageFlagBits::eFragment},
        {"comp", vk::ShaderStageFlagBits::eCompute},
        {"rgen", vk::ShaderStageFlagBits::eRaygenKHR},
        {"rahit", vk::ShaderStageFlagBits::eAnyHitKHR},
        {"rchit", vk::ShaderStageFlagBits::eClosestHitKHR},
        {"rmiss", vk::ShaderStageFlagBits::eMissKHR},
        {"rint", vk::ShaderStageFlagBits::eIntersectionKHR},
    };
    for (StageExtension const& entry : kStages) {
        if (extension.GetStdString() == entry.extension)
            return entry.stage;
    }
    return std::nullopt;
}

}  // namespace kesh
