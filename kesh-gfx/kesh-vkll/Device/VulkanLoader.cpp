#include "kesh-gfx/kesh-vkll/Device/VulkanLoader.h"

#include "kesh-core/Logging/Logger.h"

#include <dlfcn.h>

// The one definition of Vulkan-Hpp's default dispatcher in the program.
VULKAN_HPP_DEFAULT_DISPATCH_LOADER_DYNAMIC_STORAGE

namespace kesh::VulkanLoader {

bool Load() {
    static PFN_vkGetInstanceProcAddr getInstanceProcAddr = nullptr;
    if (getInstanceProcAddr != nullptr)
        return true;

    // Never closed: the loader's drivers and layers must outlive every Vulkan object.
    void* library = dlopen(kLibraryName, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        char const* reason = dlerror();
        Logger::Instance().Print(LogLevel::Error, "Failed loading the Vulkan loader '", kLibraryName,
                                 "', error: ", reason != nullptr ? reason : "unknown");
        return false;
    }
    auto* const found = reinterpret_cast<PFN_vkGetInstanceProcAddr>(dlsym(library, "vkGetInstanceProcAddr"));
    if (found == nullptr) {
        Logger::Instance().Print(LogLevel::Error, "Failed loading the Vulkan loader '", kLibraryName,
                                 "', it exports no vkGetInstanceProcAddr");
        dlclose(library);
        return false;
    }
    VULKAN_HPP_DEFAULT_DISPATCHER.init(found);
    getInstanceProcAddr = found;
    return true;
}

}  // namespace kesh::VulkanLoader
