#pragma once

#include <atomic>
#include <unordered_map>

namespace kesh {

class VulkanLogicalDevice;

// One service object per Vulkan device, found by the device from wherever drawing code has
// one (a pass's device). The owner sets its object after creating it and sets null before
// destroying it. One process-wide instance per service type, made on first use; a spin lock
// guards the map, so any thread may ask.
template <typename Service>
class VulkanServiceLocator {
public:
    static VulkanServiceLocator& Instance() {
        static VulkanServiceLocator instance;
        return instance;
    }

    // Null when none is set for the device.
    Service* Get(VulkanLogicalDevice const* device) {
        Hold const hold(flag);
        // An absent device is entered holding null.
        return services[device];
    }
    void Set(VulkanLogicalDevice const* device, Service* service) {
        Hold const hold(flag);
        services[device] = service;
    }

private:
    struct Hold {
        explicit Hold(std::atomic_flag& lockFlag) : held(lockFlag) {
            while (held.test_and_set(std::memory_order_acquire))
                held.wait(true, std::memory_order_relaxed);
        }
        ~Hold() {
            held.clear(std::memory_order_release);
            held.notify_one();
        }
        std::atomic_flag& held;
    };

    VulkanServiceLocator() = default;

    std::atomic_flag flag;
    std::unordered_map<VulkanLogicalDevice const*, Service*> services;
};

}  // namespace kesh
