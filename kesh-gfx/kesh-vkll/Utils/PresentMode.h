#pragma once

#include <vulkan/vulkan.hpp>

namespace kesh {

// The caller's wish for presentation, passed by value to every swapchain creation: waiting
// for the vertical blank (vsync) and never showing a torn image (tear-free).
struct PresentMode {
    // Fifo for vsync and tear-free, FifoRelaxed for vsync alone, Mailbox for tear-free
    // alone, Immediate for neither.
    vk::PresentModeKHR GetDesiredMode() const {
        if (vsync)
            return tearFree ? vk::PresentModeKHR::eFifo : vk::PresentModeKHR::eFifoRelaxed;
        return tearFree ? vk::PresentModeKHR::eMailbox : vk::PresentModeKHR::eImmediate;
    }

    bool vsync = true;
    bool tearFree = true;
};

}  // namespace kesh
