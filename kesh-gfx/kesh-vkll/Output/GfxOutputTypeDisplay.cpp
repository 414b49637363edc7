/*
 * Shows rendered frames in a window or child view through a swapchain, and recovers when that
 * swapchain is lost. A create-info per display carries the settings to Create, which builds window
 * and swapchain on the main thread. The render thread then acquires and releases images; when
 * either call fails, the device drains, the swapchain is dropped and a timer starts, whose
 * callback tries to make a new one. While the output is in use, swapchain and timer registration
 * change under one lock, which keeps the two mutually exclusive.
 */
#include "kesh-gfx/kesh-vkll/Output/GfxOutputTypeDisplay.h"

#include "kesh-core/Check.h"
#include "kesh-core/Logging/Logger.h"
#include "kesh-core/Threading/MainThread.h"
#include "kesh-core/Threading/ScopedLock.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanLogicalDevice.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanSwapChain.h"
#include "kesh-gfx/kesh-vkll/Images/VulkanImage.h"
#include "kesh-gfx/kesh-vkll/Window/GfxWindow.h"

namespace kesh {

namespace {

void CheckDisplayOnMainThread(char const* message) {
    KESH_CHECK(MainThread::Instance().IsMainThread(), message);
}

}  // namespace

std::unique_ptr<GfxOutput> GfxOutputCreateInfoDisplay::CreateOutput(VulkanLogicalDevice const& device) const {
    return GfxOutputDisplay::Create(device, *this);
}

std::vector<std::unique_ptr<GfxOutputCreateInfo>> GfxOutputTypeDisplay::EnumerateOutputs(GfxOutputTypeID self) {
    std::vector<std::unique_ptr<GfxOutputCreateInfo>> infos;
    for (GfxDisplay const& display : GfxDisplay::EnumerateDisplays()) {
        auto info = std::make_unique<GfxOutputCreateInfoDisplay>();
        info->outputType = self;
        info->display = display;
        info->bounds = display.bounds;
        infos.push_back(std::move(info));
    }
    return infos;
}

GfxOutputDisplay::GfxOutputDisplay(VulkanLogicalDevice const& owner, GfxOutputCreateInfoDisplay const& createInfo)
    : device(&owner), info(createInfo) {}

std::unique_ptr<GfxOutputDisplay> GfxOutputDisplay::Create(VulkanLogicalDevice const& device,
                                                           GfxOutputCreateInfoDisplay const& info) {
    CheckDisplayOnMainThread("GfxOutputDisplay::Create called off the main thread");
    // The constructor is private, so make_unique can't reach it. The early returns below destroy
    // the half-built output on this same thread; its destructor copes with null members and an
    // unregistered timer.
    std::unique_ptr<GfxOutputDisplay> created(new GfxOutputDisplay(device, info));
    created->window = GfxWindow::Create(info.bounds, info.windowName, !info.decorated, info.parentView);
    if (!created->window)
        return nullptr;
    created->window->SetBackgroundColor(info.backgroundColor);
    created->window->SetAlwaysOnTop(info.alwaysOnTop);
    created->swapchain = created->window->CreateSwapChain(Logger::Instance(), device, info.presentMode,
                                                          {info.preferredSurfaceFormats.data(),
                                                           info.preferredSurfaceFormats.size()});
    if (!created->swapchain)
        return nullptr;
    created->window->Show();
    return created;
}

GfxOutputDisplay::~GfxOutputDisplay() {
    CheckDisplayOnMainThread("GfxOutputDisplay destroyed off the main thread");
    // The timer goes first, so that no retry reaches an output being torn down; the swapchain goes
    // before the window it presents to.
    DestroyTimer(TakeTimer());
    swapchain.reset();
    window.reset();
}

std::optional<GfxOutputImage> GfxOutputDisplay::AcquireImage() {
    ScopedLock locked(lock);
    if (!swapchain)
        return std::nullopt;
    uint64_t const count = acquisitions++;
    // With frameInterval 3, counts 0, 3 and 6 deliver an image and the others return empty. Zero
    // or a negative interval delivers at count 0 only, which also avoids a modulo by zero. Calls
    // made while the swapchain is lost returned above and don't advance the count.
    bool const due = info.frameInterval > 0 ? count % static_cast<uint64_t>(info.frameInterval) == 0 : count == 0;
    if (!due)
        return std::nullopt;
    VulkanImage const* image = nullptr;
    VulkanSemaphore const* ready = nullptr;
    if (!swapchain->AcquireImage(image, ready)) {
        // The GPU may still be using images of earlier frames, so it has to finish before the
        // swapchain is destroyed.
        device->WaitIdle();
        LoseSwapChain();
        return std::nullopt;
    }
    GfxOutputImage result;
    result.image = image;
    result.readySemaphore = ready;
    result.finalLayout = vk::ImageLayout::ePresentSrcKHR;
    result.consumerQueueFamily = swapchain->GetPresentQueueFamily();
    // 72 pixels per inch count as scale 1, so a window at 144 gives 2.
    result.scale = window->GetPPI() / 72.0f;
    result.pacedByPresentation = swapchain->IsPacedByPresentation();
    return result;
}

void GfxOutputDisplay::ReleaseImage(bool present) {
    ScopedLock locked(lock);
    // Holds between acquire and release because SetClientBounds leaves a swapchain with a held
    // image alone, and a failed acquisition returns no image to release.
    KESH_CHECK(swapchain != nullptr, "GfxOutputDisplay::ReleaseImage without a swapchain");
    if (swapchain->ReleaseImage(present))
        return;
    device->WaitIdle();
    LoseSwapChain();
}

uint16_t GfxOutputDisplay::GetWidth() const {
    return window->GetPixelWidth();
}

uint16_t GfxOutputDisplay::GetHeight() const {
    return window->GetPixelHeight();
}

void GfxOutputDisplay::TimerCallback() {
    // Stays empty when the attempt fails: DestroyTimer then does nothing and the timer remains
    // registered for the next try.
    Registration done;
    {
        ScopedLock locked(lock);
        KESH_CHECK(swapchain == nullptr, "GfxOutputDisplay's recreation timer fired while it has a swapchain");
        swapchain = CreateSwapChainSilently();
        if (swapchain)
            done = TakeTimer();
    }
    DestroyTimer(done);
}

void GfxOutputDisplay::SetClientBounds(Rectangle<int> const& bounds) {
    CheckDisplayOnMainThread("GfxOutputDisplay::SetClientBounds called off the main thread");
    Registration done;
    {
        ScopedLock locked(lock);
        Rectangle<int> const old = window->GetBounds();
        window->SetBounds(bounds);
        // Only the size counts: moving an 800x600 window elsewhere keeps its swapchain, and a lost
        // output then just waits for its timer.
        bool const resized = bounds.GetWidth() != old.GetWidth() || bounds.GetHeight() != old.GetHeight();
        // An acquired image stays valid until its release: that swapchain is replaced once it
        // reports itself out of date.
        if (!resized || (swapchain && swapchain->GetHeldImage() != VulkanSwapChain::kNoImage))
            return;
        device->WaitIdle();
        // Reset before the new one is made, since a native window can't carry two active
        // swapchains at once.
        swapchain.reset();
        swapchain = CreateSwapChainSilently();
        // Success ends a retry timer left from an earlier loss; failure starts one, or keeps the
        // one already running.
        if (swapchain)
            done = TakeTimer();
        else
            StartTimer();
    }
    DestroyTimer(done);
}

std::unique_ptr<VulkanSwapChain> GfxOutputDisplay::CreateSwapChainSilently() {
    // Repeated attempts would fill the log.
    Logger silent;
    return window->CreateSwapChain(silent, *device, info.presentMode,
                                   {info.preferredSurfaceFormats.data(), info.preferredSurfaceFormats.size()});
}

void GfxOutputDisplay::LoseSwapChain() {
    swapchain.reset();
    StartTimer();
}

void GfxOutputDisplay::StartTimer() {
    // A registered timer goes on trying.
    if (timerManager != nullptr)
        return;
    // Not at every update of the main loop: each attempt makes and destroys a surface.
    // Creating never blocks, so the render thread may do it under the output's lock.
    timerManager = &MainThread::Instance().GetTimerManager();
    timerID = timerManager->CreateTimer(kRetryInterval, *this);
}

// Clearing both fields lets a later StartTimer register anew, and makes a second call return a
// null manager, so a registration is destroyed only once.
GfxOutputDisplay::Registration GfxOutputDisplay::TakeTimer() {
    Registration taken{timerManager, timerID};
    timerManager = nullptr;
    timerID = {};
    return taken;
}

void GfxOutputDisplay::DestroyTimer(Registration const& registration) {
    if (registration.manager != nullptr)
        registration.manager->DestroyTimer(registration.id);
}

}  // namespace kesh
