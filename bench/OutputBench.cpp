// A frame's way through the output manager, and a swapchain's acquire and present on Xvfb.
// The window benchmark needs an X server and lavapipe: with VK_DRIVER_FILES set to
// lavapipe's driver file and XDG_RUNTIME_DIR to a private folder, run it as
//   bash scripts/in-private-network.sh bash scripts/with-xvfb.sh build/release/bench/output-bench
#include "kesh-core/Logging/Logger.h"
#include "kesh-core/ProductInfo.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanDeviceRequirements.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanFence.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanInstance.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanLogicalDevice.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanPlatformProfile.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanQueueFamily.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanSemaphore.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanSwapChain.h"
#include "kesh-gfx/kesh-vkll/Images/VulkanImage.h"
#include "kesh-gfx/kesh-vkll/Output/GfxOutputManager.h"
#include "kesh-gfx/kesh-vkll/Output/GfxOutputTypeOffscreen.h"

#include "HeapAllocations.h"

#include <X11/Xlib.h>
#undef None
#undef Bool
#undef Status
#undef Success
#undef Always
#undef True
#undef False

#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

namespace kesh {
namespace {

// An instance and an opened device that can present, for one benchmark.
struct BenchDevice {
    // Any failure leaves device null, whether no instance could be made or the id finds no device,
    // so callers test device alone. There is no destructor: whoever got a device closes it with
    // CloseDevice(id) while the instance still lives.
    BenchDevice() {
        static ProductInfo const product("keshbench", "Viewer", Version{1, 0, 0, ReleaseType::RELEASE});
        VulkanInstanceRequirements instanceRequirements;
        // Presentation is asked for twice, here and for the device below, because Vulkan splits
        // it: surfaces are instance extensions, the swapchain is a device extension.
        VulkanPlatformProfile::GetCurrent().RequirePresentation(instanceRequirements);
        instance = VulkanInstance::Create(product, instanceRequirements);
        if (!instance)
            return;
        VulkanDeviceRequirements requirements;
        VulkanPlatformProfile::GetCurrent().RequirePresentation(requirements);
        id = instance->OpenDevice(requirements, nullptr);
        device = instance->devices.Find(id);
    }

    std::unique_ptr<VulkanInstance> instance;
    LogicalDeviceID id;
    VulkanLogicalDevice* device = nullptr;
};

// GetOutputImagesForFrame and FrameFinished over four offscreen outputs, as the render
// thread calls them every frame, with the heap allocations per frame.
void BM_OutputManagerFrameOverFourOffscreenOutputs(benchmark::State& state) {
    BenchDevice bench;
    if (bench.device == nullptr) {
        state.SkipWithError("no Vulkan device: set VK_DRIVER_FILES to lavapipe's driver file");
        return;
    }
    {
        // The manager works on the device by reference, so this inner block ends its life before
        // CloseDevice below.
        GfxOutputManager manager(*bench.device);
        GfxOutputTypeID const type = manager.RegisterOutputType(std::make_unique<GfxOutputTypeOffscreen>(256, 256));
        std::vector<std::unique_ptr<GfxOutputCreateInfo>> infos = manager.EnumerateOutputs(type);
        // All four outputs are made from the first enumerated description, so the list must not be
        // empty.
        for (int i = 0; i < 4; ++i)
            manager.CreateOutput(*infos.front());
        // Read after the set-up, so that creating the manager and its outputs does not count.
        uint64_t const allocations = bench::GetHeapAllocationCount();
        for (auto _ : state) {
            GfxFrameOutputImages const frame = manager.GetOutputImagesForFrame();
            benchmark::DoNotOptimize(frame.images.data());
            manager.FrameFinished(frame, true);
        }
        // The mean over the run: 3,000 allocations in 1,000 iterations would show as 3.
        state.counters["allocations"] = static_cast<double>(bench::GetHeapAllocationCount() - allocations) /
                                        static_cast<double>(state.iterations());
    }
    bench.instance->CloseDevice(bench.id);
}
BENCHMARK(BM_OutputManagerFrameOverFourOffscreenOutputs);

// One frame of a window: acquire, a submission that moves the image to the present layout
// and signals its ready semaphore (waited for, so its command buffer can be recorded
// again), present. Xvfb does not pace Fifo, so this is the cost of the frame itself.
// Arguments: the window's width and height.
void BM_SwapchainAcquireAndPresentOnXvfb(benchmark::State& state) {
    // Xlib wants this before its other calls when several threads may use a display.
    XInitThreads();
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) {
        state.SkipWithError("no X display: run it under scripts/with-xvfb.sh");
        return;
    }
    auto const width = static_cast<unsigned>(state.range(0));
    auto const height = static_cast<unsigned>(state.range(1));
    Window const window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, width, height, 0, 0, 0);
    XMapWindow(display, window);
    // Waits until the server has handled the creation and the mapping, so the window exists before
    // a surface is made on it. The 0 is Xlib's False, whose macro is undefined at the top: pending
    // events are kept.
    XSync(display, 0);
    {
        // This block ends before the window and the display go, so the swapchain and the instance
        // are destroyed while both still exist.
        BenchDevice bench;
        std::unique_ptr<VulkanSwapChain> swapchain;
        if (bench.device != nullptr) {
            vk::SurfaceFormatKHR const format{vk::Format::eB8G8R8A8Unorm, vk::ColorSpaceKHR::eSrgbNonlinear};
            swapchain = VulkanSwapChain::Create(Logger::Instance(), *bench.device, PresentMode{}, format,
                                                NativeSurface{display, window});
        }
        if (!swapchain) {
            // Reached without a device as well as without a swapchain. There is no early return,
            // so the clean-up below still runs.
            state.SkipWithError("no swapchain on lavapipe: set VK_DRIVER_FILES to lavapipe's driver file");
        } else {
            VulkanLogicalDevice const& device = *bench.device;
            vk::DispatchLoaderDynamic const& d = device.GetDispatcher();
            // The pool must be of the family whose queue takes the submission, so both use this
            // index.
            auto const family = static_cast<uint32_t>(swapchain->GetPresentQueueFamily());
            VulkanQueue& queue = *device.queueFamilies[family]->queues.front();
            std::unique_ptr<VulkanFence> done = VulkanFence::Create(device, false);
            vk::CommandPool pool;
            // The pool is made without the flag for resetting single command buffers, which is why
            // each frame resets the whole pool.
            vk::CommandPoolCreateInfo const poolInfo({}, family);
            (void)device.device.createCommandPool(&poolInfo, nullptr, &pool, d);
            vk::CommandBufferAllocateInfo const allocateInfo(pool, vk::CommandBufferLevel::ePrimary, 1);
            vk::CommandBuffer commands;
            (void)device.device.allocateCommandBuffers(&allocateInfo, &commands, d);
            uint64_t failures = 0;
            for (auto _ : state) {
                VulkanImage const* image = nullptr;
                VulkanSemaphore const* ready = nullptr;
                if (!swapchain->AcquireImage(image, ready)) {
                    // No image is held here, so there is nothing to submit or release. The failed
                    // frame still counts as an iteration.
                    ++failures;
                    continue;
                }
                // Allowed only when the buffer is no longer executing, which the fence wait of the
                // previous frame ensures.
                d.vkResetCommandPool(device.device, pool, 0);
                vk::CommandBufferBeginInfo const begin(vk::CommandBufferUsageFlagBits::eOneTimeSubmit);
                (void)commands.begin(&begin, d);
                // An undefined old layout fits an image in any state, new or already presented, at
                // the price of its contents. Nothing is drawn, so none are missed.
                vk::ImageMemoryBarrier const toPresent(
                    {}, {}, vk::ImageLayout::eUndefined, vk::ImageLayout::ePresentSrcKHR, VK_QUEUE_FAMILY_IGNORED,
                    VK_QUEUE_FAMILY_IGNORED, image->GetImage(),
                    vk::ImageSubresourceRange(vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1));
                commands.pipelineBarrier(vk::PipelineStageFlagBits::eTopOfPipe, vk::PipelineStageFlagBits::eBottomOfPipe,
                                         {}, 0, nullptr, 0, nullptr, 1, &toPresent, d);
                d.vkEndCommandBuffer(commands);
                // The submit info keeps only pointers to the semaphore and the command buffer, so
                // both need to be named variables that live until Submit.
                vk::Semaphore const signal = ready->GetHandle();
                vk::SubmitInfo submit;
                submit.setCommandBuffers(commands);
                submit.setSignalSemaphores(signal);
                queue.Submit(submit, done.get());
                // The wait comes before the reset, as a fence may not be reset while its
                // submission is pending. Without the reset the next frame would submit a fence
                // that is already signalled.
                done->WaitForTrigger();
                done->Reset();
                if (!swapchain->ReleaseImage(true))
                    ++failures;
            }
            // A total for the run, not a mean per frame. A frame adds at most one, since a failed
            // acquire skips the release.
            state.counters["failures"] = static_cast<double>(failures);
            // The fence covers the submissions but not the presents, so the device is drained
            // before anything is destroyed. Destroying the pool also frees its command buffer.
            device.WaitIdle();
            d.vkDestroyCommandPool(device.device, pool, nullptr);
        }
        // Needed before CloseDevice: left to the end of the block, the swapchain would outlive its
        // device.
        swapchain.reset();
        if (bench.device != nullptr)
            bench.instance->CloseDevice(bench.id);
    }
    XDestroyWindow(display, window);
    XCloseDisplay(display);
}
// The second window has twelve times the pixels of the first (921,600 against 76,800), which shows
// how much of a frame's cost grows with its size.
BENCHMARK(BM_SwapchainAcquireAndPresentOnXvfb)->Args({320, 240})->Args({1280, 720})->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace kesh
