// Submission from several threads at once on lavapipe, under the validation layer, whose
// thread-safety checks report any queue used by two threads at once. Built for the
// ThreadSanitizer run as well.
#include "kesh-gfx/kesh-vkll/Device/AsyncSubmitQueue.h"
#include "kesh-gfx/kesh-vkll/Device/PerThreadCommandPool.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanCommandBuffer.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanFence.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanQueueFamily.h"

#include "kesh-gfx/kesh-vkll/Device/RequirementNames.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanPlatformProfile.h"
#include "kesh-gfx/kesh-vkll/Device/tests/VulkanTestInstance.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// The validation layer is not built for ThreadSanitizer. Its own locks, taken inside the layer
// alone by the submitting threads and by the device's destruction, form a cycle that
// ThreadSanitizer reports now and then as a potential deadlock.
extern "C" char const* __tsan_default_suppressions() {
    // ThreadSanitizer reads this hook at start-up, one suppression per line as type and pattern.
    // Only deadlock reports that involve the layer's library are dropped; data races and lock
    // cycles elsewhere are still reported.
    return "deadlock:libVkLayer_khronos_validation.so\n";
}

namespace kesh {
namespace {

// What the validation layer reports at warning severity or above.
struct ValidationReports {
    // Guards texts, because the callback runs on whichever thread made the Vulkan call, so several
    // can arrive at once.
    std::mutex mutex;
    std::vector<std::string> texts;
    std::atomic<int> heard{0};
};

// Only gathers, on the thread that made the Vulkan call; the test turns the gathered texts into
// failures once all threads have ended. The user pointer is the ValidationReports given to the
// messenger, which must outlive it.
VKAPI_ATTR VkBool32 VKAPI_CALL Collect(VkDebugUtilsMessageSeverityFlagBitsEXT severity, VkDebugUtilsMessageTypeFlagsEXT,
                                       VkDebugUtilsMessengerCallbackDataEXT const* data, void* user) {
    auto& reports = *static_cast<ValidationReports*>(user);
    // Counted before the severity filter, so that informational chatter shows the messenger is
    // connected. Without it, a run with no warnings would look the same as a run nobody listened
    // to.
    ++reports.heard;
    // The severity bits grow with severity, so this comparison lets through warnings and errors
    // and drops verbose and info.
    if (severity >= VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT) {
        std::lock_guard<std::mutex> locked(reports.mutex);
        reports.texts.push_back(data->pMessage != nullptr ? data->pMessage : "");
    }
    // VK_TRUE would make the layer abort the Vulkan call that caused the message.
    return VK_FALSE;
}

// The five ways to submit, taken in turn by every thread.
enum class Path { Batched, Flush, Direct, Sync, Async };
constexpr std::array<Path, 5> kPaths{Path::Batched, Path::Flush, Path::Direct, Path::Sync, Path::Async};

// Each submitter owns one command buffer and one fence, and all of them share a single queue. The
// waiter keeps asking for device idle meanwhile, which in Vulkan counts as using every queue of
// the device and so has to be kept apart from the submissions.
TEST(SubmitThreadsTest, FourThreadsSubmitByEveryPathWhileAFifthWaitsForIdle) {
    VulkanInstanceRequirements requirements;
    requirements.desiredLayers = {kValidationLayerName};
    requirements.desiredExtensions = {"VK_EXT_debug_utils"};
    std::unique_ptr<VulkanInstance> instance = VulkanInstance::Create(test::GetTestProduct(), requirements);
    ASSERT_NE(instance, nullptr);
    ASSERT_TRUE(RequirementNames::Contains(instance->requirements.desiredLayers, kValidationLayerName))
        << "the validation layer is missing (package vulkan-validationlayers)";

    ValidationReports reports;
    vk::DebugUtilsMessengerCreateInfoEXT const messengerInfo(
        {},
        vk::DebugUtilsMessageSeverityFlagBitsEXT::eVerbose | vk::DebugUtilsMessageSeverityFlagBitsEXT::eInfo |
            vk::DebugUtilsMessageSeverityFlagBitsEXT::eWarning | vk::DebugUtilsMessageSeverityFlagBitsEXT::eError,
        vk::DebugUtilsMessageTypeFlagBitsEXT::eGeneral | vk::DebugUtilsMessageTypeFlagBitsEXT::eValidation |
            vk::DebugUtilsMessageTypeFlagBitsEXT::ePerformance,
        &Collect, &reports);
    vk::DebugUtilsMessengerEXT messenger;
    ASSERT_EQ(instance->instance.createDebugUtilsMessengerEXT(&messengerInfo, nullptr, &messenger, instance->dispatcher),
              vk::Result::eSuccess);

    LogicalDeviceID const id = instance->OpenDevice({}, nullptr);
    VulkanLogicalDevice* device = instance->devices.Find(id);
    ASSERT_NE(device, nullptr);
    VulkanQueueFamily& family = *device->queueFamilies.front();
    VulkanQueue& queue = *family.queues.front();

    constexpr int kSubmitters = 4;
    constexpr int kRounds = 40;
    auto pools = std::make_unique<PerThreadCommandPool>(*device, family, false);
    // Freed once the device is idle, when nothing of them is pending any more.
    std::array<std::unique_ptr<VulkanCommandBuffer>, kSubmitters> buffers;
    std::array<std::unique_ptr<VulkanFence>, kSubmitters> fences;
    // Starts at the full count instead of being raised by the threads, so a waiter that runs
    // before them does not see zero and quit.
    std::atomic<int> submittersLeft{kSubmitters};

    auto submitter = [&](int index) {
        // Also after a failed assertion, so that the waiting thread ends.
        struct Finished {
            std::atomic<int>& left;
            ~Finished() { --left; }
        } const finished{submittersLeft};
        VulkanCommandPool* pool = pools->GetPoolForThisThread();
        ASSERT_NE(pool, nullptr);
        buffers[index] = VulkanCommandBuffer::Create(*pool, true);
        fences[index] = VulkanFence::Create(*device, false);
        VulkanCommandBuffer& buffer = *buffers[index];
        VulkanFence& fence = *fences[index];
        // A Batched round does not wait for its work, so the same buffer can be submitted again
        // while an earlier submission is pending. Vulkan allows that only with simultaneous use.
        ASSERT_TRUE(buffer.BeginRecording(vk::CommandBufferUsageFlagBits::eSimultaneousUse));
        ASSERT_TRUE(buffer.EndRecording());
        for (int round = 0; round < kRounds; ++round) {
            SingleSubmit submit(buffer);
            // The index shifts the cycle, so in any round the four threads take four different
            // paths: in round 4 thread 0 takes Async and thread 3 takes Direct, as (4 + 3) % 5 =
            // 2. Over 40 rounds each thread takes each path 8 times.
            Path const path = kPaths[static_cast<size_t>(round + index) % kPaths.size()];
            // A Flush round never hands over its submit, so a fence set there would stay
            // unsignaled and the wait below would hang. Batched rounds go on without waiting.
            if (path != Path::Batched && path != Path::Flush)
                submit.signalFence = &fence;
            switch (path) {
            case Path::Batched:
                queue.QueueSubmit(submit);
                break;
            case Path::Flush:
                EXPECT_TRUE(queue.Flush());
                break;
            case Path::Direct:
                EXPECT_TRUE(queue.Submit(*submit.BuildSubmitInfo(), &fence));
                break;
            case Path::Sync:
                EXPECT_TRUE(family.SubmitSync(submit));
                break;
            case Path::Async:
                family.asyncSubmitQueue.Queue(submit).WaitForSubmit();
                break;
            }
            // A fence must be unsignaled and out of use before the next submission takes it, hence
            // the wait and then the reset.
            if (submit.signalFence != nullptr) {
                fence.WaitForTrigger();
                fence.Reset();
            }
        }
    };

    std::thread waiter([&] {
        while (submittersLeft > 0)
            device->WaitIdle();
    });
    std::vector<std::thread> threads;
    for (int i = 0; i < kSubmitters; ++i)
        threads.emplace_back(submitter, i);
    for (std::thread& thread : threads)
        thread.join();
    waiter.join();

    // Sends what the last rounds may have left batched: in round 39 thread 1 takes Batched, as (39
    // + 1) % 5 = 0. It comes before the idle wait, which cannot cover work not yet submitted.
    EXPECT_TRUE(queue.Flush());
    device->WaitIdle();
    // Buffers go before the pools they were allocated from, and all of these before the device
    // closes.
    buffers = {};
    fences = {};
    pools.reset();
    EXPECT_TRUE(instance->CloseDevice(id));
    // Destroyed after the device, so that messages about objects left over at its closing are
    // still collected.
    instance->instance.destroyDebugUtilsMessengerEXT(messenger, nullptr, instance->dispatcher);

    std::lock_guard<std::mutex> locked(reports.mutex);
    for (std::string const& text : reports.texts)
        ADD_FAILURE() << text;
    EXPECT_GT(reports.heard.load(), 0) << "the messenger heard nothing at all";
}

}  // namespace
}  // namespace kesh
