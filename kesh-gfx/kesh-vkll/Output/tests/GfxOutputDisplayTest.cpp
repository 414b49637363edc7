// Display outputs on windows of the test X server, presented by lavapipe through the
// output manager with the validation layer on: the default create-info, presenting,
// moving and resizing, the lost state and its timer, the frame interval, and a render
// thread beside a main thread that moves and resizes (ThreadSanitizer watches the two).
#include "kesh-gfx/kesh-vkll/Output/GfxOutputTypeDisplay.h"

#include "kesh-core/Threading/MainThread.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanFence.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanQueue.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanQueueFamily.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanSemaphore.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanSwapChain.h"
#include "kesh-gfx/kesh-vkll/Device/tests/VulkanTestInstance.h"
#include "kesh-gfx/kesh-vkll/Device/tests/VulkanTestPresentation.h"
#include "kesh-gfx/kesh-vkll/Images/VulkanImage.h"
#include "kesh-gfx/kesh-vkll/Output/GfxOutputManager.h"
#include "kesh-gfx/kesh-vkll/Window/GfxWindow.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <atomic>
#include <thread>
#include <vector>

// The validation layer is not built for ThreadSanitizer: its worker threads and the state it
// frees when a swapchain's semaphores are destroyed show as races inside the layer alone, and
// its own locks, taken by a frame's submission and by the device's destruction, form a cycle
// that ThreadSanitizer reports now and then as a potential deadlock.
extern "C" char const* __tsan_default_suppressions() {
    return "race:libVkLayer_khronos_validation.so\n"
           "deadlock:libVkLayer_khronos_validation.so\n";
}

namespace kesh {
namespace {

// Clears images to a colour and leaves them ready to present, signalling their semaphore;
// one at a time, waiting for each. On one thread.
class Clearer {
public:
    explicit Clearer(VulkanLogicalDevice const& owner) : device(owner) {
        vk::DispatchLoaderDynamic const& d = device.GetDispatcher();
        vk::CommandPoolCreateInfo const poolInfo({}, 0);
        EXPECT_EQ(device.device.createCommandPool(&poolInfo, nullptr, &pool, d), vk::Result::eSuccess);
        vk::CommandBufferAllocateInfo const allocateInfo(pool, vk::CommandBufferLevel::ePrimary, 1);
        EXPECT_EQ(device.device.allocateCommandBuffers(&allocateInfo, &buffer, d), vk::Result::eSuccess);
        done = VulkanFence::Create(device, false);
    }
    ~Clearer() { device.device.destroyCommandPool(pool, nullptr, device.GetDispatcher()); }

    void Clear(GfxOutputImage const& target, std::array<float, 4> const& color) {
        vk::DispatchLoaderDynamic const& d = device.GetDispatcher();
        ASSERT_EQ(d.vkResetCommandPool(device.device, pool, 0), VK_SUCCESS);
        vk::CommandBufferBeginInfo const begin(vk::CommandBufferUsageFlagBits::eOneTimeSubmit);
        ASSERT_EQ(buffer.begin(&begin, d), vk::Result::eSuccess);
        vk::Image const image = target.image->GetImage();
        vk::ImageSubresourceRange const range(vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1);
        vk::ImageMemoryBarrier const toClear({}, vk::AccessFlagBits::eTransferWrite, vk::ImageLayout::eUndefined,
                                             vk::ImageLayout::eTransferDstOptimal, VK_QUEUE_FAMILY_IGNORED,
                                             VK_QUEUE_FAMILY_IGNORED, image, range);
        buffer.pipelineBarrier(vk::PipelineStageFlagBits::eTopOfPipe, vk::PipelineStageFlagBits::eTransfer, {}, 0, nullptr,
                               0, nullptr, 1, &toClear, d);
        vk::ClearColorValue const value(color);
        buffer.clearColorImage(image, vk::ImageLayout::eTransferDstOptimal, &value, 1, &range, d);
        vk::ImageMemoryBarrier const toPresent(vk::AccessFlagBits::eTransferWrite, {}, vk::ImageLayout::eTransferDstOptimal,
                                               target.finalLayout, VK_QUEUE_FAMILY_IGNORED, VK_QUEUE_FAMILY_IGNORED,
                                               image, range);
        buffer.pipelineBarrier(vk::PipelineStageFlagBits::eTransfer, vk::PipelineStageFlagBits::eBottomOfPipe, {}, 0,
                               nullptr, 0, nullptr, 1, &toPresent, d);
        ASSERT_EQ(static_cast<vk::Result>(d.vkEndCommandBuffer(buffer)), vk::Result::eSuccess);
        vk::Semaphore const signal = target.readySemaphore->GetHandle();
        vk::SubmitInfo submit;
        submit.setCommandBuffers(buffer);
        submit.setSignalSemaphores(signal);
        VulkanQueue& queue = *device.queueFamilies.front()->queues.front();
        ASSERT_TRUE(queue.Submit(submit, done.get()));
        done->WaitForTrigger();
        done->Reset();
    }

private:
    VulkanLogicalDevice const& device;
    vk::CommandPool pool;
    vk::CommandBuffer buffer;
    std::unique_ptr<VulkanFence> done;
};

GfxOutputDisplay* FindDisplayOutput(GfxOutputManager const& manager, GfxOutputID id) {
    struct Finder : GfxOutputManagerVisitor {
        void Visit(GfxOutput& output) override { found = dynamic_cast<GfxOutputDisplay*>(&output); }
        GfxOutputDisplay* found = nullptr;
    } finder;
    manager.VisitOutput(id, finder);
    return finder.found;
}

// Runs the main thread's timers as the main loop would at `now`.
void UpdateTimers(Time now = Time::Now()) {
    MainThread::Instance().GetTimerManager().Update(now);
}

class GfxOutputDisplayTest : public test::PresentationTest {
protected:
    void SetUp() override {
        PresentationTest::SetUp();
        if (HasFatalFailure())
            return;
        manager = std::make_unique<GfxOutputManager>(*device);
        type = manager->RegisterOutputType(std::make_unique<GfxOutputTypeDisplay>());
        std::vector<std::unique_ptr<GfxOutputCreateInfo>> infos = manager->EnumerateOutputs(type);
        ASSERT_EQ(infos.size(), 1u);
        info = *dynamic_cast<GfxOutputCreateInfoDisplay*>(infos.front().get());
        // Small windows present quickly on the CPU. This suite's windows stay on the right
        // half of the screen, apart from those of the other window suites.
        info.bounds = {660, 10, 980, 250};
        clearer = std::make_unique<Clearer>(*device);
        viewer = XOpenDisplay(nullptr);
        ASSERT_NE(viewer, nullptr);
    }
    void TearDown() override {
        clearer.reset();
        manager.reset();
        if (viewer != nullptr)
            XCloseDisplay(viewer);
        PresentationTest::TearDown();
    }

    // Creates an output of `info`; null, after a failure, when none was made.
    GfxOutputDisplay* CreateOutput(GfxOutputID& id) {
        id = manager->CreateOutput(info);
        EXPECT_TRUE(id.IsValid());
        return FindDisplayOutput(*manager, id);
    }

    // One frame in `color`; the number of images it had.
    size_t Frame(std::array<float, 4> const& color, bool rendered = true) {
        GfxFrameOutputImages const frame = manager->GetOutputImagesForFrame();
        for (GfxOutputImage const& image : frame.images)
            clearer->Clear(image, color);
        manager->FrameFinished(frame, rendered);
        return frame.images.size();
    }

    // Presents green frames until the window shows green at (x, y): the X server maps a
    // window and shows a presented frame when it gets to it, which under load takes a while.
    bool ShowsGreen(GfxOutputDisplay const& output, int x, int y) {
        auto const end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        do {
            if (Frame({0, 1, 0, 1}) == 0)
                return false;
            device->WaitIdle();
            if (ReadPixel(output.GetWindow().GetNativeView(), x, y) == 0x00FF00u)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        } while (std::chrono::steady_clock::now() < end);
        return false;
    }

    uint32_t ReadPixel(unsigned long window, int x, int y) {
        XSync(viewer, False);
        XImage* image = XGetImage(viewer, window, x, y, 1, 1, AllPlanes, ZPixmap);
        if (image == nullptr) {
            ADD_FAILURE() << "XGetImage failed";
            return 0;
        }
        uint32_t const pixel = static_cast<uint32_t>(XGetPixel(image, 0, 0)) & 0xFFFFFF;
        XDestroyImage(image);
        return pixel;
    }

    std::unique_ptr<GfxOutputManager> manager;
    GfxOutputTypeID type;
    GfxOutputCreateInfoDisplay info;
    std::unique_ptr<Clearer> clearer;
    Display* viewer = nullptr;
};

TEST_F(GfxOutputDisplayTest, TheDefaultOutputPresentsThroughTheManager) {
    GfxOutputCreateInfoDisplay const defaults =
        *dynamic_cast<GfxOutputCreateInfoDisplay*>(manager->EnumerateOutputs(type).front().get());
    EXPECT_EQ(defaults.outputType, type);
    EXPECT_TRUE(defaults.display.isMain);
    EXPECT_EQ(defaults.windowName, "Display Output");
    EXPECT_EQ(defaults.bounds, (Rectangle<int>{0, 0, 1280, 800}));
    EXPECT_FALSE(defaults.decorated);
    EXPECT_FALSE(defaults.alwaysOnTop);
    EXPECT_EQ(defaults.presentMode.GetDesiredMode(), vk::PresentModeKHR::eFifo);
    ASSERT_EQ(defaults.preferredSurfaceFormats.size(), 1u);
    EXPECT_EQ(defaults.preferredSurfaceFormats[0],
              (vk::SurfaceFormatKHR{vk::Format::eA2B10G10R10UnormPack32, vk::ColorSpaceKHR::eSrgbNonlinear}));
    EXPECT_EQ(defaults.frameInterval, 1);
    EXPECT_FALSE(defaults.parentView.IsSet());
    EXPECT_EQ(defaults.backgroundColor, (Vector3T<unsigned char>{0, 0, 0}));

    GfxOutputID id;
    GfxOutputDisplay* output = CreateOutput(id);
    ASSERT_NE(output, nullptr);
    EXPECT_EQ(output->GetWidth(), 320u);
    EXPECT_EQ(output->GetHeight(), 240u);
    EXPECT_EQ(output->GetWindow().GetName(), "Display Output");
    EXPECT_TRUE(output->GetWindow().IsBorderless());

    GfxFrameOutputImages const frame = manager->GetOutputImagesForFrame();
    ASSERT_EQ(frame.images.size(), 1u);
    EXPECT_EQ(frame.images[0].finalLayout, vk::ImageLayout::ePresentSrcKHR);
    EXPECT_NE(frame.images[0].readySemaphore, nullptr);
    EXPECT_EQ(frame.images[0].scale, 1.0f);
    EXPECT_EQ(frame.images[0].image->GetFormat().width, 320u);
    // Not rendered: the same image comes back in the next frame.
    manager->FrameFinished(frame, false);
    GfxFrameOutputImages const again = manager->GetOutputImagesForFrame();
    ASSERT_EQ(again.images.size(), 1u);
    EXPECT_EQ(again.images[0].image, frame.images[0].image);
    clearer->Clear(again.images[0], {0, 1, 0, 1});
    manager->FrameFinished(again, true);
    EXPECT_TRUE(ShowsGreen(*output, 160, 120));
}

TEST_F(GfxOutputDisplayTest, OnlyANewSizeReplacesTheSwapchain) {
    GfxOutputID id;
    GfxOutputDisplay* output = CreateOutput(id);
    ASSERT_NE(output, nullptr);
    VulkanSwapChain const* first = output->GetSwapChain();
    ASSERT_NE(first, nullptr);

    // 1. The same size elsewhere: moved, same swapchain.
    output->SetClientBounds({900, 300, 1220, 540});
    EXPECT_EQ(output->GetSwapChain(), first);
    EXPECT_EQ(output->GetWindow().GetBounds(), (Rectangle<int>{900, 300, 1220, 540}));
    EXPECT_EQ(Frame({0, 0, 1, 1}), 1u);

    // 2. A new size: a new swapchain of that size at once.
    output->SetClientBounds({900, 300, 1100, 400});
    ASSERT_NE(output->GetSwapChain(), nullptr);
    EXPECT_EQ(output->GetSwapChain()->GetExtent(), (vk::Extent2D{200, 100}));
    EXPECT_EQ(output->GetWidth(), 200u);
    EXPECT_EQ(output->GetHeight(), 100u);
    EXPECT_TRUE(ShowsGreen(*output, 190, 90));

    // 3. A new size while an image is acquired: kept until it reports itself out of date,
    // then replaced from the timer.
    GfxFrameOutputImages const frame = manager->GetOutputImagesForFrame();
    ASSERT_EQ(frame.images.size(), 1u);
    VulkanSwapChain const* held = output->GetSwapChain();
    output->SetClientBounds({900, 300, 1200, 450});
    EXPECT_EQ(output->GetSwapChain(), held);
    clearer->Clear(frame.images[0], {1, 1, 1, 1});
    manager->FrameFinished(frame, true);
    for (int attempt = 0; attempt < 20; ++attempt) {
        if (output->GetSwapChain() != nullptr && output->GetSwapChain()->GetExtent() == vk::Extent2D{300, 150})
            break;
        Frame({1, 1, 1, 1});
        UpdateTimers(Time::Now() + GfxOutputDisplay::kRetryInterval);
    }
    ASSERT_NE(output->GetSwapChain(), nullptr);
    EXPECT_EQ(output->GetSwapChain()->GetExtent(), (vk::Extent2D{300, 150}));
}

VKAPI_ATTR VkResult VKAPI_CALL RefuseAcquire(VkDevice, VkSwapchainKHR, uint64_t, VkSemaphore, VkFence, uint32_t*) {
    return VK_ERROR_OUT_OF_DATE_KHR;
}

TEST_F(GfxOutputDisplayTest, ALostOutputRetriesFromItsTimerEveryHundredMilliseconds) {
    GfxOutputID id;
    GfxOutputDisplay* output = CreateOutput(id);
    ASSERT_NE(output, nullptr);
    {
        test::ScopedDispatchEntry acquire(instance->dispatcher.vkAcquireNextImageKHR, &RefuseAcquire);
        EXPECT_EQ(Frame({1, 0, 0, 1}), 0u);
    }
    Time const lost = Time::Now();
    EXPECT_EQ(output->GetSwapChain(), nullptr);
    EXPECT_NE(output->timerManager, nullptr);
    // Lost, it takes part in no frame.
    EXPECT_EQ(Frame({1, 0, 0, 1}), 0u);
    // Not at every update of the main loop: only once the interval has passed.
    UpdateTimers(lost);
    UpdateTimers(lost + Time::FromMillis(50));
    EXPECT_EQ(output->GetSwapChain(), nullptr);
    UpdateTimers(lost + Time::FromMillis(150));
    ASSERT_NE(output->GetSwapChain(), nullptr);
    EXPECT_EQ(output->timerManager, nullptr);
    EXPECT_EQ(Frame({0, 1, 0, 1}), 1u);
}

TEST_F(GfxOutputDisplayTest, AnEmptyWindowStaysLostUntilItHasASizeAgain) {
    GfxOutputID id;
    GfxOutputDisplay* output = CreateOutput(id);
    ASSERT_NE(output, nullptr);
    output->SetClientBounds({660, 10, 660, 250});
    EXPECT_EQ(output->GetSwapChain(), nullptr);
    EXPECT_EQ(output->GetWidth(), 0u);
    for (int second = 1; second <= 3; ++second) {
        UpdateTimers(Time::Now() + Time::FromSeconds(second));
        EXPECT_EQ(Frame({1, 0, 0, 1}), 0u);
        EXPECT_EQ(output->GetSwapChain(), nullptr);
    }
    // The same width (none) at another height: still nothing to present on.
    output->SetClientBounds({660, 10, 660, 100});
    EXPECT_EQ(output->GetSwapChain(), nullptr);
    output->SetClientBounds({660, 10, 820, 100});
    ASSERT_NE(output->GetSwapChain(), nullptr);
    EXPECT_EQ(output->GetSwapChain()->GetExtent(), (vk::Extent2D{160, 90}));
    EXPECT_EQ(output->timerManager, nullptr);
    EXPECT_TRUE(ShowsGreen(*output, 80, 45));
}

TEST_F(GfxOutputDisplayTest, TheFrameIntervalPicksTheFramesThatGetAnImage) {
    struct Case {
        int32_t interval;
        std::vector<size_t> expected;
    };
    Case const cases[] = {
        {1, {1, 1, 1, 1, 1}},
        {2, {1, 0, 1, 0, 1}},
        {0, {1, 0, 0, 0, 0}},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.interval);
        info.frameInterval = c.interval;
        GfxOutputID id;
        ASSERT_NE(CreateOutput(id), nullptr);
        std::vector<size_t> images;
        for (size_t frame = 0; frame < c.expected.size(); ++frame)
            images.push_back(Frame({0, 0, 1, 1}));
        EXPECT_EQ(images, c.expected);
        EXPECT_TRUE(manager->RetireOutput(id, false));
    }
}

TEST_F(GfxOutputDisplayTest, MainThreadOperationsElsewhereStopTheProgram) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    GfxOutputID id;
    GfxOutputDisplay* output = CreateOutput(id);
    ASSERT_NE(output, nullptr);
    auto offMainThread = [](auto call) {
        std::thread other(call);
        other.join();
    };
    EXPECT_DEATH(offMainThread([&] { output->SetClientBounds({0, 0, 10, 10}); }), "off the main thread");
    EXPECT_DEATH(offMainThread([&] { GfxOutputDisplay::Create(*device, info); }), "off the main thread");
    EXPECT_DEATH(output->TimerCallback(), "while it has a swapchain");
}

// The render thread draws while the main thread moves and resizes the window, drains its
// events and runs the timers.
TEST_F(GfxOutputDisplayTest, MovesAndResizesDuringRenderingAreClean) {
    GfxOutputID id;
    GfxOutputDisplay* output = CreateOutput(id);
    ASSERT_NE(output, nullptr);
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> frames{0};
    std::thread render([&] {
        Clearer own(*device);
        while (!stop.load()) {
            GfxFrameOutputImages const frame = manager->GetOutputImagesForFrame();
            for (GfxOutputImage const& image : frame.images)
                own.Clear(image, {0, 0.5f, 1, 1});
            // The size and scale the renderer reads for its viewport.
            EXPECT_LE(output->GetWidth(), 400u);
            EXPECT_GE(frame.images.empty() ? 1.0f : frame.images[0].scale, 1.0f);
            manager->FrameFinished(frame, true);
            frames.fetch_add(1);
        }
    });
    for (int step = 0; step < 40; ++step) {
        int const size = step % 3 == 0 ? 0 : 100 + (step % 5) * 60;
        output->SetClientBounds({660 + step * 5, step * 3, 660 + step * 5 + size, step * 3 + size / 2 + 1});
        UpdateTimers(Time::Now() + GfxOutputDisplay::kRetryInterval);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    output->SetClientBounds({660, 0, 860, 100});
    stop = true;
    render.join();
    EXPECT_GT(frames.load(), 3u);
    // A swapchain that held an image at the last resize is replaced once it reports itself
    // out of date.
    for (int attempt = 0; attempt < 20; ++attempt) {
        if (output->GetSwapChain() != nullptr && output->GetSwapChain()->GetExtent() == vk::Extent2D{200, 100})
            break;
        Frame({1, 1, 1, 1});
        UpdateTimers(Time::Now() + GfxOutputDisplay::kRetryInterval);
    }
    ASSERT_NE(output->GetSwapChain(), nullptr);
    EXPECT_EQ(output->GetSwapChain()->GetExtent(), (vk::Extent2D{200, 100}));
}

}  // namespace
}  // namespace kesh
