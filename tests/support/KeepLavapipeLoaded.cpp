// Linked into the AddressSanitizer build of every suite that may draw. lavapipe, Mesa's CPU
// Vulkan driver, keeps a table it makes once for the life of the process, and the Vulkan loader
// unloads the driver when the last instance goes: the table then reads as a leak, of a module
// that has no name any more. Loaded here for good before any test runs, the driver stays, its
// table held.

#include <dlfcn.h>

#include <cstdlib>
#include <cstring>

namespace {

struct KeepLavapipeLoaded {
    KeepLavapipeLoaded() {
        char const* drivers = std::getenv("VK_DRIVER_FILES");
        if (drivers != nullptr && std::strstr(drivers, "lvp_icd") != nullptr)
            dlopen("libvulkan_lvp.so", RTLD_LAZY | RTLD_NODELETE);
    }
} const keepLavapipeLoaded;

}  // namespace
