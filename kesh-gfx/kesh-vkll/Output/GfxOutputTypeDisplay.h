#pragma once

#include "kesh-core/Math/Rectangle.h"
#include "kesh-core/Math/Vector.h"
#include "kesh-core/Threading/CriticalSection.h"
#include "kesh-core/Threading/TimerManager.h"
#include "kesh-gfx/kesh-vkll/Output/GfxOutput.h"
#include "kesh-gfx/kesh-vkll/Utils/PresentMode.h"
#include "kesh-gfx/kesh-vkll/Window/GfxDisplay.h"
#include "kesh-gfx/kesh-vkll/Window/NativeWindowHandle.h"

#include <boost/container/small_vector.hpp>
#include <vulkan/vulkan.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kesh {

class GfxWindow;
class VulkanLogicalDevice;
class VulkanSwapChain;

// The settings of a window or child view on one display; EnumerateOutputs fills in the
// defaults, the caller adjusts them before creating the output.
class GfxOutputCreateInfoDisplay : public GfxOutputCreateInfo {
public:
    // Main thread.
    std::unique_ptr<GfxOutput> CreateOutput(VulkanLogicalDevice const& device) const override;
    void SetWindowName(std::string const& name) { windowName = name; }

    GfxOutputTypeID outputType;
    GfxDisplay display;
    std::string windowName = "Display Output";
    Rectangle<int> bounds;
    Vector3T<unsigned char> backgroundColor;
    bool decorated = false;
    bool alwaysOnTop = false;
    PresentMode presentMode;
    // Best first.
    boost::container::small_vector<vk::SurfaceFormatKHR, 8> preferredSurfaceFormats{
        vk::SurfaceFormatKHR{vk::Format::eA2B10G10R10UnormPack32, vk::ColorSpaceKHR::eSrgbNonlinear}};
    // Set: a child view inside this host window instead of an own window; `bounds` are then
    // pixels of the host window.
    NativeWindowHandle parentView;
    // The output delivers an image on every frameInterval-th acquisition; 0 only on the
    // first.
    int32_t frameInterval = 1;
};

// The outputs that physical displays offer: one create-info per display.
class GfxOutputTypeDisplay : public GfxOutputType {
public:
    // Main thread; none when no display can be listed.
    std::vector<std::unique_ptr<GfxOutputCreateInfo>> EnumerateOutputs(GfxOutputTypeID self) override;
};

// A window or child view with its swapchain, rendered into every frame. A failed
// acquisition or presentation drops the swapchain (lost); a main-thread timer then tries
// to make a new one every 100 ms until the window can take one again. Registered with the
// timer manager exactly while it has no swapchain. Its lock serialises the render thread's
// AcquireImage and ReleaseImage with the main thread's SetClientBounds and recreation;
// GetWidth and GetHeight read the window's published size without it.
class GfxOutputDisplay : public GfxOutput, public ObserverTimer {
public:
    // How often a lost output tries to make a swapchain.
    static constexpr Time kRetryInterval = Time::FromMillis(100);

    // Main thread (stops the program elsewhere). Null when the window or its first
    // swapchain can't be made; the swapchain's own lines go to the process-wide log.
    static std::unique_ptr<GfxOutputDisplay> Create(VulkanLogicalDevice const& device,
                                                    GfxOutputCreateInfoDisplay const& info);
    // Main thread (stops the program elsewhere).
    ~GfxOutputDisplay();

    std::optional<GfxOutputImage> AcquireImage() override;
    void ReleaseImage(bool present) override;
    uint16_t GetWidth() const override;
    uint16_t GetHeight() const override;
    // Main thread: recreates a lost swapchain, silently; stops the program when the output
    // has one.
    void TimerCallback() override;

    // Main thread (stops the program elsewhere): moves and resizes the window. A new size
    // replaces the swapchain at once unless an image of it is acquired; then it is replaced
    // once acquiring or presenting reports it out of date.
    void SetClientBounds(Rectangle<int> const& bounds);

    GfxWindow& GetWindow() const { return *window; }
    // The swapchain, null while lost. Main thread, while no frame is rendered.
    VulkanSwapChain const* GetSwapChain() const { return swapchain.get(); }

private:
    GfxOutputDisplay(VulkanLogicalDevice const& device, GfxOutputCreateInfoDisplay const& info);

    // Under the lock: a swapchain made with a log that writes nothing.
    std::unique_ptr<VulkanSwapChain> CreateSwapChainSilently();
    struct Registration {
        TimerManager* manager = nullptr;
        TimerID id;
    };

    // Under the lock, after the device is idle: drops the swapchain and starts the timer.
    void LoseSwapChain();
    // Under the lock: registers the recreation timer unless it is registered.
    void StartTimer();
    // Under the lock: the registration, cleared here. The timer manager calls the output
    // under its own lock, so the output destroys the timer only after releasing its lock.
    Registration TakeTimer();
    static void DestroyTimer(Registration const& registration);

    VulkanLogicalDevice const* device;
    GfxOutputCreateInfoDisplay info;
    std::unique_ptr<GfxWindow> window;
    CriticalSection lock;
    std::unique_ptr<VulkanSwapChain> swapchain;
    uint64_t acquisitions = 0;
};

}  // namespace kesh
