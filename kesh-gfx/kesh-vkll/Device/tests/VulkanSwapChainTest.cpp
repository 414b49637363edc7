// Swapchains on Xlib windows of Xvfb, presented by lavapipe with the validation layer on;
// the driver failures come from replacing single entries of the instance's dispatcher.
#include "kesh-gfx/kesh-vkll/Device/VulkanSwapChain.h"

#include "kesh-core/tests/LogCapture.h"
#include "kesh-core/tests/WaitUntil.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanFence.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanPhysicalDevice.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanQueueFamily.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanSemaphore.h"
#include "kesh-gfx/kesh-vkll/Device/tests/VulkanTestInstance.h"
#include "kesh-gfx/kesh-vkll/Device/tests/VulkanTestPresentation.h"
#include "kesh-gfx/kesh-vkll/Images/VulkanImage.h"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <string>
#include <vector>

namespace kesh {
namespace {

using test::ScopedDispatchEntry;
using test::TestWindow;

// The preference that Create passes. The first test expects the log to name B8G8R8A8Unorm, so it
// also covers a swapchain that settles on a format other than the one asked for.
constexpr vk::SurfaceFormatKHR kTenBit{vk::Format::eA2B10G10R10UnormPack32, vk::ColorSpaceKHR::eSrgbNonlinear};

// Adds a 320 by 240 window and a command buffer for clearing to the device that the base fixture
// provides. A test's swapchain is a local, so it is gone before TearDown destroys the window whose
// surface it uses.
class SwapChainTest : public test::PresentationTest {
protected:
    void SetUp() override {
        PresentationTest::SetUp();
        // A failed assertion in the base's SetUp returns only from that function, so it has to be
        // checked for here.
        if (HasFatalFailure())
            return;
        window = TestWindow::Create(320, 240);
        ASSERT_NE(window, nullptr);
    }
    void TearDown() override {
        // The command pool and its fence are destroyed through the device, so they go before the
        // base's TearDown.
        commands.reset();
        window.reset();
        PresentationTest::TearDown();
    }

    std::unique_ptr<VulkanSwapChain> Create() {
        return VulkanSwapChain::Create(Logger::Instance(), *device, PresentMode{}, kTenBit, window->GetSurface());
    }

    // Clears `image` to `color`, leaves it ready to present and signals `ready`; waits for it.
    void Clear(VulkanImage const& image, VulkanSemaphore const& ready, std::array<float, 4> const& color) {
        // Made at the first clear, so tests that never draw create no pool.
        if (!commands)
            commands = std::make_unique<Commands>(*device);
        vk::DispatchLoaderDynamic const& d = device->GetDispatcher();
        vk::CommandBuffer const buffer = commands->buffer;
        // Resetting the pool puts its one buffer back to the initial state. That is allowed
        // because the previous call waited for its fence, so nothing is pending.
        ASSERT_EQ(d.vkResetCommandPool(device->device, commands->pool, 0), VK_SUCCESS);
        vk::CommandBufferBeginInfo const begin(vk::CommandBufferUsageFlagBits::eOneTimeSubmit);
        ASSERT_EQ(buffer.begin(&begin, d), vk::Result::eSuccess);
        vk::ImageSubresourceRange const range(vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1);
        // An undefined old layout lets the driver drop the former contents. It fits a new image
        // and one presented before alike, and the clear overwrites every pixel anyway.
        vk::ImageMemoryBarrier toClear({}, vk::AccessFlagBits::eTransferWrite, vk::ImageLayout::eUndefined,
                                       vk::ImageLayout::eTransferDstOptimal, VK_QUEUE_FAMILY_IGNORED,
                                       VK_QUEUE_FAMILY_IGNORED, image.GetImage(), range);
        buffer.pipelineBarrier(vk::PipelineStageFlagBits::eTopOfPipe, vk::PipelineStageFlagBits::eTransfer, {}, 0, nullptr,
                               0, nullptr, 1, &toClear, d);
        vk::ClearColorValue const value(color);
        buffer.clearColorImage(image.GetImage(), vk::ImageLayout::eTransferDstOptimal, &value, 1, &range, d);
        // Presentation requires this layout. No destination access is named, because the semaphore
        // signaled by the submission makes the writes visible to the presentation engine.
        vk::ImageMemoryBarrier toPresent(vk::AccessFlagBits::eTransferWrite, {}, vk::ImageLayout::eTransferDstOptimal,
                                         vk::ImageLayout::ePresentSrcKHR, VK_QUEUE_FAMILY_IGNORED,
                                         VK_QUEUE_FAMILY_IGNORED, image.GetImage(), range);
        buffer.pipelineBarrier(vk::PipelineStageFlagBits::eTransfer, vk::PipelineStageFlagBits::eBottomOfPipe, {}, 0,
                               nullptr, 0, nullptr, 1, &toPresent, d);
        ASSERT_EQ(static_cast<vk::Result>(d.vkEndCommandBuffer(buffer)), vk::Result::eSuccess);

        // Kept in a named variable because the submit info stores only a pointer to it, which must
        // stay valid until the submission.
        vk::Semaphore const signal = ready.GetHandle();
        vk::SubmitInfo submit;
        submit.setCommandBuffers(buffer);
        // A binary semaphore must not be signaled again before something has waited on it. The
        // tests therefore follow each Clear with ReleaseImage(true).
        submit.setSignalSemaphores(signal);
        VulkanQueue& queue = *device->queueFamilies.front()->queues.front();
        ASSERT_TRUE(queue.Submit(submit, commands->done.get()));
        // Waiting here lets the next call reset the pool and reuse the single buffer and fence.
        commands->done->WaitForTrigger();
        commands->done->Reset();
    }

    struct Commands {
        explicit Commands(VulkanLogicalDevice const& owner) : device(owner) {
            vk::DispatchLoaderDynamic const& d = device.GetDispatcher();
            // Family index 0 has to agree with the queueFamilies.front() that Clear submits to,
            // since a buffer may only go to queues of its pool's family.
            vk::CommandPoolCreateInfo const poolInfo({}, 0);
            EXPECT_EQ(device.device.createCommandPool(&poolInfo, nullptr, &pool, d), vk::Result::eSuccess);
            vk::CommandBufferAllocateInfo const allocateInfo(pool, vk::CommandBufferLevel::ePrimary, 1);
            EXPECT_EQ(device.device.allocateCommandBuffers(&allocateInfo, &buffer, d), vk::Result::eSuccess);
            done = VulkanFence::Create(device, false);
        }
        // Destroying the pool frees the buffer with it. The fence follows as a member, after this
        // body.
        ~Commands() { device.device.destroyCommandPool(pool, nullptr, device.GetDispatcher()); }

        VulkanLogicalDevice const& device;
        vk::CommandPool pool;
        vk::CommandBuffer buffer;
        std::unique_ptr<VulkanFence> done;
    };

    std::unique_ptr<TestWindow> window;
    std::unique_ptr<Commands> commands;
};

// Follows the normal cycle: acquire, clear, present. The held image goes from kNoImage to an index
// at acquiring and back at releasing, and in the end the window itself is read to see that the
// frames really arrived.
TEST_F(SwapChainTest, CreatesOnAWindowAndPresentsClearedFramesToIt) {
    test::LogCapture log;
    std::unique_ptr<VulkanSwapChain> swapchain = Create();
    ASSERT_NE(swapchain, nullptr);
    EXPECT_EQ(log.texts.front(), "Creating swapchain");
    EXPECT_EQ(log.texts.back(), "Successfully created swapchain");
    EXPECT_GE(test::FindText(log.texts, "Using preferred format B8G8R8A8Unorm and colorspace SrgbNonlinear."), 0);
    EXPECT_GE(test::FindText(log.texts, "Desired present mode is available, using Fifo"), 0);
    // Xvfb's surface asks for at least 3 images and sets no maximum.
    EXPECT_EQ(swapchain->GetImageCount(), 4u);
    EXPECT_EQ(swapchain->GetExtent(), (vk::Extent2D{320, 240}));
    EXPECT_EQ(swapchain->GetPresentMode(), vk::PresentModeKHR::eFifo);
    EXPECT_EQ(swapchain->GetPresentQueueFamily(), 0u);
    EXPECT_EQ(swapchain->GetHeldImage(), VulkanSwapChain::kNoImage);

    // Ten frames, the last one green.
    for (int frame = 0; frame < 10; ++frame) {
        SCOPED_TRACE(frame);
        VulkanImage const* image = nullptr;
        VulkanSemaphore const* ready = nullptr;
        ASSERT_TRUE(swapchain->AcquireImage(image, ready));
        ASSERT_NE(image, nullptr);
        ASSERT_NE(ready, nullptr);
        EXPECT_EQ(image->GetFormat().width, 320u);
        EXPECT_NE(swapchain->GetHeldImage(), VulkanSwapChain::kNoImage);
        // Frames 0 to 8 are red and only frame 9 is green, so a green pixel shows that the last
        // frame arrived and not just an earlier one.
        Clear(*image, *ready, frame == 9 ? std::array<float, 4>{0, 1, 0, 1} : std::array<float, 4>{1, 0, 0, 1});
        ASSERT_TRUE(swapchain->ReleaseImage(true));
        EXPECT_EQ(swapchain->GetHeldImage(), VulkanSwapChain::kNoImage);
    }
    device->WaitIdle();
    // The X server shows a presented frame when it gets to it, which under load can be a
    // moment after the device went idle.
    EXPECT_TRUE(test::WaitUntil([&] { return window->ReadPixel(160, 120) == 0x00FF00u; }, std::chrono::seconds(20)))
        << std::hex << window->ReadPixel(160, 120);
}

// Replaces vkAcquireNextImageKHR while a ScopedDispatchEntry is alive. It leaves the image index
// unwritten, so the caller can go by the result only.
VKAPI_ATTR VkResult VKAPI_CALL RefuseAcquire(VkDevice, VkSwapchainKHR, uint64_t, VkSemaphore, VkFence, uint32_t*) {
    return VK_ERROR_DEVICE_LOST;
}

// ReleaseImage(false) gives the image back without presenting it, so the swapchain goes on holding
// it and the next AcquireImage returns the same image and semaphore. Only ReleaseImage(true) ends
// the hold, after which acquiring has to ask the driver again.
TEST_F(SwapChainTest, AnImageKeptHeldIsHandedOutAgainWithoutVulkan) {
    std::unique_ptr<VulkanSwapChain> swapchain = Create();
    ASSERT_NE(swapchain, nullptr);
    VulkanImage const* image = nullptr;
    VulkanSemaphore const* ready = nullptr;
    ASSERT_TRUE(swapchain->AcquireImage(image, ready));
    uint32_t const held = swapchain->GetHeldImage();
    EXPECT_TRUE(swapchain->ReleaseImage(false));
    EXPECT_EQ(swapchain->GetHeldImage(), held);

    {
        // Any call into Vulkan would now fail.
        ScopedDispatchEntry acquire(instance->dispatcher.vkAcquireNextImageKHR, &RefuseAcquire);
        VulkanImage const* again = nullptr;
        VulkanSemaphore const* readyAgain = nullptr;
        test::LogCapture log;
        ASSERT_TRUE(swapchain->AcquireImage(again, readyAgain));
        EXPECT_EQ(again, image);
        EXPECT_EQ(readyAgain, ready);
        // Together with the success above, the empty log shows that the refusing entry was not
        // reached, since a refused acquisition logs a warning.
        EXPECT_TRUE(log.texts.empty());
    }
    // The kept image is still fully usable: it is cleared and presented as usual, which also
    // leaves nothing held for the failing acquisition below.
    Clear(*image, *ready, {0, 0, 1, 1});
    EXPECT_TRUE(swapchain->ReleaseImage(true));

    // A failed acquisition holds nothing and logs a warning.
    ScopedDispatchEntry acquire(instance->dispatcher.vkAcquireNextImageKHR, &RefuseAcquire);
    test::LogCapture log;
    EXPECT_FALSE(swapchain->AcquireImage(image, ready));
    EXPECT_EQ(swapchain->GetHeldImage(), VulkanSwapChain::kNoImage);
    EXPECT_EQ(log.texts, std::vector<std::string>{"Failed acquiring swapchain image, error: ErrorDeviceLost."});
}

// The extent is fixed when a swapchain is created, so a resize shows up as a failing call on the
// old one, and only a new swapchain takes the new size.
TEST_F(SwapChainTest, AResizedWindowNeedsANewSwapchainOfItsSize) {
    std::unique_ptr<VulkanSwapChain> swapchain = Create();
    ASSERT_NE(swapchain, nullptr);
    window->Resize(200, 100);
    // The old swapchain reports the change within a few frames, at acquiring or presenting.
    bool reported = false;
    for (int frame = 0; frame < 5 && !reported; ++frame) {
        VulkanImage const* image = nullptr;
        VulkanSemaphore const* ready = nullptr;
        // A failed acquisition provides no image to clear, so the loop has to end before Clear.
        if (!swapchain->AcquireImage(image, ready)) {
            reported = true;
            break;
        }
        Clear(*image, *ready, {1, 1, 1, 1});
        reported = !swapchain->ReleaseImage(true);
    }
    EXPECT_TRUE(reported);
    // The old swapchain must be gone first, as a surface takes only one active swapchain.
    // Assigning the result of Create directly would make the new one while the old one still
    // existed.
    swapchain.reset();
    swapchain = Create();
    ASSERT_NE(swapchain, nullptr);
    EXPECT_EQ(swapchain->GetExtent(), (vk::Extent2D{200, 100}));
}

// This and the next four functions each replace one driver call made during creation. The error
// they return is the one named in the expected log line, except for the images, whose line names
// none.
VKAPI_ATTR VkResult VKAPI_CALL LoseSurface(VkPhysicalDevice, VkSurfaceKHR, VkSurfaceCapabilitiesKHR*) {
    return VK_ERROR_SURFACE_LOST_KHR;
}
VKAPI_ATTR VkResult VKAPI_CALL FailSwapchain(VkDevice, VkSwapchainCreateInfoKHR const*, VkAllocationCallbacks const*,
                                             VkSwapchainKHR*) {
    return VK_ERROR_OUT_OF_HOST_MEMORY;
}
// Fails after the swapchain itself was made, so this case covers the destruction of one that
// already exists.
VKAPI_ATTR VkResult VKAPI_CALL FailImages(VkDevice, VkSwapchainKHR, uint32_t*, VkImage*) {
    return VK_ERROR_OUT_OF_HOST_MEMORY;
}
VKAPI_ATTR VkResult VKAPI_CALL FailFormats(VkPhysicalDevice, VkSurfaceKHR, uint32_t*, VkSurfaceFormatKHR*) {
    return VK_ERROR_SURFACE_LOST_KHR;
}
VKAPI_ATTR VkResult VKAPI_CALL FailModes(VkPhysicalDevice, VkSurfaceKHR, uint32_t*, VkPresentModeKHR*) {
    return VK_ERROR_SURFACE_LOST_KHR;
}

// Each step's failure logs its own line inside the creation's scope and leaves nothing
// behind: the validation layer would report a surface or swapchain left over.
TEST_F(SwapChainTest, EveryFailedStepLogsItsLineAndLeavesNothing) {
    // The instance's own dispatch table and not a copy, so a replaced entry takes effect in the
    // code under test.
    vk::DispatchLoaderDynamic& d = instance->dispatcher;
    struct Case {
        char const* expected;
        size_t depth;  // 2 inside the scope of a choice
        // A function, so that an entry is replaced only when its case runs; otherwise all five
        // failures would be in force at once. The entries differ in type, hence the owner of a
        // void pointer with its own deleter.
        std::function<std::unique_ptr<void, void (*)(void*)>()> replace;
    };
    // The deleter casts back to the exact entry type, so that the right destructor runs and
    // restores the slot. The slot is taken by reference, because a copy would leave the table
    // unchanged.
    auto replaced = [](auto& slot, auto replacement) {
        using Entry = ScopedDispatchEntry<std::remove_reference_t<decltype(slot)>>;
        return std::unique_ptr<void, void (*)(void*)>(new Entry(slot, replacement),
                                                      [](void* entry) { delete static_cast<Entry*>(entry); });
    };
    // The texts are compared whole, so a change of wording or spelling in the log has to be
    // repeated here.
    Case const cases[] = {
        {"Failed querying for surface capibilities, cannot create swapchain. Error: ErrorSurfaceLostKHR", 1,
         [&] { return replaced(d.vkGetPhysicalDeviceSurfaceCapabilitiesKHR, &LoseSurface); }},
        {"Failed querying for supported surface formats, cannot create swapchain. Error: ErrorSurfaceLostKHR", 2,
         [&] { return replaced(d.vkGetPhysicalDeviceSurfaceFormatsKHR, &FailFormats); }},
        {"Failed querying for supported surface present modes, cannot create swapchain. Error: ErrorSurfaceLostKHR", 2,
         [&] { return replaced(d.vkGetPhysicalDeviceSurfacePresentModesKHR, &FailModes); }},
        {"Swapchain creation failed. Error: ErrorOutOfHostMemory", 1,
         [&] { return replaced(d.vkCreateSwapchainKHR, &FailSwapchain); }},
        {"Failed retreiving swapchain images.", 1, [&] { return replaced(d.vkGetSwapchainImagesKHR, &FailImages); }},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.expected);
        // Lives until the end of the iteration, so the driver's own function is back before the
        // next case replaces another.
        auto const entry = c.replace();
        test::LogCapture log;
        EXPECT_EQ(Create(), nullptr);
        // At least the opening line and the failure are expected. Stopping here also keeps back()
        // away from an empty list.
        ASSERT_GE(log.texts.size(), 2u);
        EXPECT_EQ(log.texts.back(), c.expected);
        EXPECT_EQ(test::LogDepth(log.prefixes.back()), c.depth);
    }
    // The surface is still usable: nothing of the failed attempts holds it.
    EXPECT_NE(Create(), nullptr);
}

TEST_F(SwapChainTest, ReleasingWithoutAnAcquiredImageStopsTheProgram) {
    // The threadsafe style runs the test anew in a fresh process. A plain fork would carry over
    // only the calling thread, while the driver may have threads of its own.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    std::unique_ptr<VulkanSwapChain> swapchain = Create();
    ASSERT_NE(swapchain, nullptr);
    // The text is a pattern searched for in what the dying process writes to stderr.
    EXPECT_DEATH(swapchain->ReleaseImage(true), "ReleaseImage without an acquired image");
}

}  // namespace
}  // namespace kesh
