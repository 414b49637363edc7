#pragma once

#include "kesh-core/String.h"

#include <cstdint>

namespace kesh {

// Why the renderer's Vulkan could not start, for a message that tells the user what to do:
// the kind of cause, and the loader's or the driver's own words for it.
struct VulkanStartFailure {
    enum class Cause : int32_t {
        None,              // no cause known
        NoLoader,          // the Vulkan loader library could not be loaded
        NoDriver,          // the loader found no driver (no installable client driver)
        DriverError,       // the driver refused a step; `detail` names its result
        NoDevice,          // the drivers offer no physical device
        NoSuitableDevice,  // no device offers what the renderer requires; `detail` names them
    };
    Cause cause = Cause::None;
    String detail;
};

}  // namespace kesh
