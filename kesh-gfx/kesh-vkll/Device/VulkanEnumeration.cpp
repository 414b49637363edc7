/*
 * Writes a list of Vulkan extensions to the log as one scope with a line for each.
 */
#include "kesh-gfx/kesh-vkll/Device/VulkanEnumeration.h"

#include "kesh-core/Logging/ScopedLog.h"
#include "kesh-gfx/kesh-vkll/Device/RequirementNames.h"

namespace kesh::VulkanEnumeration {

void LogExtensions(Logger& logger, std::vector<vk::ExtensionProperties> const& extensions) {
    if (extensions.empty() || !logger.IsEnabled(LogLevel::Info))
        return;
    ScopedLog scope(logger, LogLevel::Info, "Supported Extensions (", extensions.size(), "):");
    // Numbering starts at 0 while the title gives the count, so three extensions appear as 0 to 2.
    for (size_t i = 0; i < extensions.size(); ++i) {
        logger.Print(LogLevel::Info, "Extension ", i, ": ", RequirementNames::View(extensions[i].extensionName),
                     " (version: ", extensions[i].specVersion, ")");
    }
}

}  // namespace kesh::VulkanEnumeration
