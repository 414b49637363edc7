#pragma once

#include <vulkan/vulkan.hpp>

namespace kesh {

// The system's Vulkan loader, opened at run time. Loading it fills Vulkan-Hpp's default
// dispatcher with the commands that need no instance (version, layer and extension
// enumeration, instance creation); every instance keeps a dispatcher of its own for the rest.
namespace VulkanLoader {

// The soname looked up on the library search path.
inline constexpr char const* kLibraryName = "libvulkan.so.1";

// Opens the loader on the first call and keeps it open for the life of the process; later
// calls answer at once and leave the default dispatcher as it is (tests replace single
// entries of it). False, with one error line, when the library or its
// vkGetInstanceProcAddr can't be found. Called on the thread that creates the instance.
bool Load();

}  // namespace VulkanLoader

}  // namespace kesh
