// Queues, queue families and asynchronous submission on lavapipe. What reaches the driver is
// recorded by replacing single entries of the instance's dispatcher; lavapipe's one queue
// per family becomes two where a test needs them by handing out queue 0 for queue 1.
#include "kesh-gfx/kesh-vkll/Device/VulkanQueue.h"

#include "kesh-core/ThreadID.h"
#include "kesh-core/tests/LogCapture.h"
#include "kesh-core/tests/WaitUntil.h"
#include "kesh-gfx/kesh-vkll/Device/AsyncSubmitQueue.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanCommandBuffer.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanCommandPool.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanFence.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanQueueFamily.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanSemaphore.h"
#include "kesh-gfx/kesh-vkll/Device/tests/VulkanTestInstance.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kesh {
namespace {

using test::ScopedDispatchEntry;

// Whether the thread sleeps (state S in its /proc entry), as one waiting on a lock does.
bool IsSleeping(pid_t threadID) {
    std::ifstream stat("/proc/self/task/" + std::to_string(threadID) + "/stat");
    std::string const text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    size_t const nameEnd = text.rfind(')');
    return nameEnd != std::string::npos && nameEnd + 2 < text.size() && text[nameEnd + 2] == 'S';
}

// One vkQueueSubmit as the driver saw it.
struct SubmitCall {
    VkQueue queue;
    VkFence fence;
    std::vector<VkCommandBuffer> buffers;
    std::vector<uint32_t> waitCounts;
    std::vector<uint32_t> signalCounts;
    std::thread::id thread;
};

// Records every vkQueueSubmit and passes it on, or answers `failWith` instead. Filled from
// whichever thread submits.
struct SubmitRecorder {
    std::mutex mutex;
    std::vector<SubmitCall> calls;
    PFN_vkQueueSubmit real = nullptr;
    VkResult failWith = VK_SUCCESS;
    // While set, a submission waits here until it is cleared, so a test can hold a
    // submitting thread inside the driver.
    std::atomic<bool> holdInDriver{false};
    std::atomic<int> heldCalls{0};
    // Called on the submitting thread inside the driver call, when set.
    std::function<void()> inDriver;

    std::vector<SubmitCall> GetCalls() {
        std::lock_guard<std::mutex> locked(mutex);
        return calls;
    }
};

SubmitRecorder* recorder = nullptr;

VKAPI_ATTR VkResult VKAPI_CALL RecordSubmit(VkQueue queue, uint32_t count, VkSubmitInfo const* infos, VkFence fence) {
    SubmitCall call{queue, fence, {}, {}, {}, std::this_thread::get_id()};
    for (uint32_t i = 0; i < count; ++i) {
        call.buffers.insert(call.buffers.end(), infos[i].pCommandBuffers, infos[i].pCommandBuffers + infos[i].commandBufferCount);
        call.waitCounts.push_back(infos[i].waitSemaphoreCount);
        call.signalCounts.push_back(infos[i].signalSemaphoreCount);
    }
    {
        std::lock_guard<std::mutex> locked(recorder->mutex);
        recorder->calls.push_back(call);
    }
    if (recorder->inDriver)
        recorder->inDriver();
    if (recorder->holdInDriver) {
        ++recorder->heldCalls;
        while (recorder->holdInDriver)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (recorder->failWith != VK_SUCCESS)
        return recorder->failWith;
    return recorder->real(queue, count, infos, fence);
}

// Lavapipe's families have one queue each: every later index gets queue 0's handle.
PFN_vkGetDeviceQueue realGetQueueForQueue = nullptr;

VKAPI_ATTR void VKAPI_CALL GetQueueZeroForQueue(VkDevice device, uint32_t family, uint32_t, VkQueue* queue) {
    realGetQueueForQueue(device, family, 0, queue);
}

class QueueTest : public test::VulkanDeviceTest {
protected:
    void SetUp() override {
        test::VulkanDeviceTest::SetUp();
        if (HasFatalFailure())
            return;
        family = logicalDevice->queueFamilies.front().get();
        pool = VulkanCommandPool::CreateForQueueFamily(*logicalDevice, *family, false);
        ASSERT_NE(pool, nullptr);
        submits.emplace(instance->dispatcher.vkQueueSubmit, &RecordSubmit);
        record.real = submits->original;
        recorder = &record;
    }
    void TearDown() override {
        if (logicalDevice != nullptr)
            logicalDevice->WaitIdle();
        buffers.clear();
        pool.reset();
        submits.reset();
        recorder = nullptr;
        test::VulkanDeviceTest::TearDown();
    }

    // An empty primary buffer that may be pending several times at once.
    VulkanCommandBuffer const& MakeBuffer() {
        std::unique_ptr<VulkanCommandBuffer> buffer = VulkanCommandBuffer::Create(*pool, true);
        EXPECT_NE(buffer, nullptr);
        EXPECT_TRUE(buffer->BeginRecording(vk::CommandBufferUsageFlagBits::eSimultaneousUse));
        EXPECT_TRUE(buffer->EndRecording());
        buffers.push_back(std::move(buffer));
        return *buffers.back();
    }

    std::unique_ptr<VulkanFence> MakeFence() {
        std::unique_ptr<VulkanFence> fence = VulkanFence::Create(*logicalDevice, false);
        EXPECT_NE(fence, nullptr);
        return fence;
    }

    VulkanQueueFamily* family = nullptr;
    std::unique_ptr<VulkanCommandPool> pool;
    std::vector<std::unique_ptr<VulkanCommandBuffer>> buffers;
    SubmitRecorder record;
    std::optional<ScopedDispatchEntry<PFN_vkQueueSubmit>> submits;
};

TEST_F(QueueTest, EightBatchedSubmissionsMakeOneDriverCallAndAFencedOneFollowsTheBatch) {
    VulkanQueue& queue = *family->queues.front();
    std::unique_ptr<VulkanSemaphore> semaphore = VulkanSemaphore::Create(*logicalDevice);
    ASSERT_NE(semaphore, nullptr);
    std::vector<VkCommandBuffer> expected;
    test::LogCapture log;
    EXPECT_TRUE(queue.Flush());
    for (int i = 0; i < 7; ++i) {
        VulkanCommandBuffer const& buffer = MakeBuffer();
        expected.push_back(buffer.GetHandle());
        SingleSubmit submit(buffer);
        // The first signals the semaphore that the second waits on, in the same batch.
        if (i == 0) {
            submit.signalSemaphores.push_back(semaphore->GetHandle());
            submit.signalValues.push_back(0);
        }
        if (i == 1)
            submit.AddWaitSemaphore(*semaphore, vk::PipelineStageFlagBits::eAllCommands);
        queue.QueueSubmit(submit);
    }
    EXPECT_EQ(queue.GetBatchedCount(), 7u);
    EXPECT_TRUE(record.GetCalls().empty());

    expected.push_back(MakeBuffer().GetHandle());
    queue.QueueSubmit(SingleSubmit(*buffers.back()));
    EXPECT_EQ(queue.GetBatchedCount(), 0u);
    std::vector<SubmitCall> calls = record.GetCalls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].buffers, expected);
    EXPECT_EQ(calls[0].fence, VK_NULL_HANDLE);
    EXPECT_EQ(calls[0].signalCounts, (std::vector<uint32_t>{1, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(calls[0].waitCounts, (std::vector<uint32_t>{0, 1, 0, 0, 0, 0, 0, 0}));

    // Two batched, then one with a fence: the batch goes first, the fenced one on its own.
    VulkanCommandBuffer const& first = MakeBuffer();
    VulkanCommandBuffer const& second = MakeBuffer();
    VulkanCommandBuffer const& fenced = MakeBuffer();
    queue.QueueSubmit(SingleSubmit(first));
    queue.QueueSubmit(SingleSubmit(second));
    std::unique_ptr<VulkanFence> fence = MakeFence();
    SingleSubmit withFence(fenced);
    withFence.signalFence = fence.get();
    queue.QueueSubmit(withFence);
    EXPECT_EQ(log.texts, std::vector<std::string>{"Batched submission degraded to unbatched due to signal fence usage."});
    calls = record.GetCalls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[1].buffers, (std::vector<VkCommandBuffer>{first.GetHandle(), second.GetHandle()}));
    EXPECT_EQ(calls[1].fence, VK_NULL_HANDLE);
    EXPECT_EQ(calls[2].buffers, std::vector<VkCommandBuffer>{fenced.GetHandle()});
    EXPECT_EQ(calls[2].fence, static_cast<VkFence>(fence->GetHandle()));
    fence->WaitForTrigger();
    EXPECT_TRUE(fence->IsTriggered());
    EXPECT_TRUE(queue.Flush());
    EXPECT_EQ(record.GetCalls().size(), 3u);
}

VkResult presentResult = VK_SUCCESS;
size_t submitsBeforePresent = 0;

VKAPI_ATTR VkResult VKAPI_CALL RecordPresent(VkQueue, VkPresentInfoKHR const*) {
    submitsBeforePresent = recorder->GetCalls().size();
    return presentResult;
}

TEST_F(QueueTest, DriverRefusalsAreLoggedTheBatchIsEmptiedAndPresentResultsPassUnchanged) {
    VulkanQueue& queue = *family->queues.front();
    test::LogCapture log;
    record.failWith = VK_ERROR_DEVICE_LOST;
    queue.QueueSubmit(SingleSubmit(MakeBuffer()));
    EXPECT_FALSE(queue.Flush());
    EXPECT_EQ(queue.GetBatchedCount(), 0u);
    // Failed work is not retried.
    EXPECT_TRUE(queue.Flush());
    vk::SubmitInfo info;
    EXPECT_FALSE(queue.Submit(info, nullptr));
    EXPECT_EQ(record.GetCalls().size(), 2u);
    EXPECT_EQ(log.texts, (std::vector<std::string>{"Flush: Batched submission failed. Error = ErrorDeviceLost",
                                                   "Submit: Submission failed. Error = ErrorDeviceLost"}));
    record.failWith = VK_SUCCESS;

    ScopedDispatchEntry present(instance->dispatcher.vkQueuePresentKHR, &RecordPresent);
    vk::PresentInfoKHR const presentInfo;
    for (VkResult result : {VK_SUBOPTIMAL_KHR, VK_ERROR_OUT_OF_DATE_KHR, VK_SUCCESS}) {
        SCOPED_TRACE(result);
        size_t const before = record.GetCalls().size();
        queue.QueueSubmit(SingleSubmit(MakeBuffer()));
        presentResult = result;
        EXPECT_EQ(queue.Present(presentInfo), static_cast<vk::Result>(result));
        EXPECT_EQ(submitsBeforePresent, before + 1) << "the batch reaches the driver before the present";
    }
    EXPECT_EQ(log.texts.size(), 2u);
}

TEST_F(QueueTest, SubmitSyncTakesTheFirstFreeQueueAndWaitsForQueueZeroWhenAllAreBusy) {
    ScopedDispatchEntry getQueue(instance->dispatcher.vkGetDeviceQueue, &GetQueueZeroForQueue);
    realGetQueueForQueue = getQueue.original;
    VulkanQueueFamily twoQueues(*logicalDevice, 0, 2);
    ASSERT_EQ(twoQueues.queues.size(), 2u);
    VulkanQueue& zero = *twoQueues.queues[0];
    VulkanQueue& one = *twoQueues.queues[1];

    // The queue whose lock the submitting thread holds while the driver is called.
    std::atomic<int> usedQueue{-1};
    record.inDriver = [&] { usedQueue = one.lock.GetOwner() == ThreadID::GetCurrentThreadID() ? 1 : 0; };
    std::unique_ptr<VulkanFence> fence = MakeFence();
    VulkanCommandBuffer const& buffer = MakeBuffer();
    auto submitSync = [&] {
        SingleSubmit submit(buffer);
        submit.signalFence = fence.get();
        EXPECT_TRUE(twoQueues.SubmitSync(submit));
        fence->WaitForTrigger();
        fence->Reset();
    };

    // Nothing busy: queue 0, with the fence.
    submitSync();
    EXPECT_EQ(usedQueue, 0);
    ASSERT_EQ(record.GetCalls().size(), 1u);
    EXPECT_EQ(record.GetCalls().back().fence, static_cast<VkFence>(fence->GetHandle()));

    // Queue 0 busy: queue 1, without waiting.
    zero.lock.Lock();
    std::thread(submitSync).join();
    zero.lock.Unlock();
    EXPECT_EQ(usedQueue, 1);

    // Every queue busy: the submission waits for queue 0, not for queue 1.
    zero.lock.Lock();
    one.lock.Lock();
    std::atomic<bool> done{false};
    std::atomic<pid_t> waiterID{0};
    std::thread waiting([&] {
        waiterID = gettid();
        submitSync();
        done = true;
    });
    // Queue 1 may only come free once the thread has found it busy and sleeps on queue 0's
    // lock; a thread the machine's load holds up before that would rightly take queue 1.
    EXPECT_TRUE(test::WaitUntil([&] { return waiterID != 0 && IsSleeping(waiterID); }, std::chrono::seconds(20)));
    one.lock.Unlock();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(done) << "submitted while queue 0 was still busy";
    zero.lock.Unlock();
    waiting.join();
    EXPECT_EQ(usedQueue, 0);
    EXPECT_EQ(record.GetCalls().size(), 3u);
    record.inDriver = nullptr;
}

TEST_F(QueueTest, AsynchronousSubmissionsAreReleasedAlsoWhenTheDriverRefusesThem) {
    EXPECT_EQ(family->GetSubmitThread().GetName(), "AsyncSubmitThread QF0");
    VulkanCommandBuffer const& buffer = MakeBuffer();
    test::LogCapture log;
    record.failWith = VK_ERROR_DEVICE_LOST;
    WaitableAsyncSubmit refused = family->asyncSubmitQueue.Queue(SingleSubmit(buffer));
    refused.WaitForSubmit();
    EXPECT_FALSE(refused.IsPending());
    refused.WaitForSubmit();
    std::vector<SubmitCall> calls = record.GetCalls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_NE(calls[0].thread, std::this_thread::get_id());
    EXPECT_EQ(log.texts, std::vector<std::string>{"Submit: Submission failed. Error = ErrorDeviceLost"});
    record.failWith = VK_SUCCESS;

    // Overwriting a pending submission waits for it first: the thread is held in the driver.
    record.holdInDriver = true;
    WaitableAsyncSubmit pending = family->asyncSubmitQueue.Queue(SingleSubmit(buffer));
    WaitableAsyncSubmit next = family->asyncSubmitQueue.Queue(SingleSubmit(buffer));
    ASSERT_TRUE(test::WaitUntil([&] { return record.heldCalls.load() == 1; }));
    std::atomic<bool> assigned{false};
    std::thread assigner([&] {
        pending = std::move(next);
        assigned = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(assigned) << "the overwritten submission was not waited for";
    record.holdInDriver = false;
    assigner.join();
    EXPECT_FALSE(next.IsPending());
    pending.WaitForSubmit();
    EXPECT_EQ(record.GetCalls().size(), 3u);
}

TEST_F(QueueTest, AnEntryTheQueueCannotTakeIsLoggedAndComesBackReleased) {
    AsyncSubmitQueue queue;
    VulkanCommandBuffer const& buffer = MakeBuffer();
    test::LogCapture log;
    // A thread new to the queue needs memory of the queue's own to add to it.
    std::thread([&] {
        AsyncSubmitQueueTraits::failAllocations = true;
        WaitableAsyncSubmit dropped = queue.Queue(SingleSubmit(buffer));
        AsyncSubmitQueueTraits::failAllocations = false;
        EXPECT_TRUE(dropped.IsPending());
        dropped.WaitForSubmit();
    }).join();
    EXPECT_EQ(queue.Take(0), nullptr);
    EXPECT_EQ(log.texts, std::vector<std::string>{
                             "Queue: Asynchronous submission dropped, the submission queue is out of memory."});
}

TEST_F(QueueTest, DestroyingAFamilySubmitsWhatIsQueuedOnQueueZeroAndDropsTheBatch) {
    auto doomed = std::make_unique<VulkanQueueFamily>(*logicalDevice, 0, 1);
    AsyncSubmitThread const* thread = &doomed->GetSubmitThread();
    VulkanCommandBuffer const& buffer = MakeBuffer();
    std::unique_ptr<VulkanFence> fence = MakeFence();

    // The thread is held inside the driver with the first entry while three more queue up.
    record.holdInDriver = true;
    std::vector<WaitableAsyncSubmit> waiting;
    waiting.push_back(doomed->asyncSubmitQueue.Queue(SingleSubmit(buffer)));
    ASSERT_TRUE(test::WaitUntil([&] { return record.heldCalls.load() == 1; }));
    for (int i = 0; i < 3; ++i) {
        SingleSubmit submit(buffer);
        if (i == 2)
            submit.signalFence = fence.get();
        waiting.push_back(doomed->asyncSubmitQueue.Queue(submit));
    }

    std::thread::id destroying;
    std::thread destroyer([&] {
        destroying = std::this_thread::get_id();
        doomed.reset();
    });
    ASSERT_TRUE(test::WaitUntil([&] { return thread->IsStopRequested(); }));
    record.holdInDriver = false;
    destroyer.join();

    // Every waiter was released (a waiter left behind would hang here).
    for (WaitableAsyncSubmit& submit : waiting)
        submit.WaitForSubmit();
    std::vector<SubmitCall> const calls = record.GetCalls();
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_NE(calls[0].thread, destroying);
    for (size_t i = 1; i < calls.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(calls[i].thread, destroying);
        EXPECT_EQ(calls[i].queue, static_cast<VkQueue>(family->queues[0]->queue));
    }
    EXPECT_EQ(calls[3].fence, static_cast<VkFence>(fence->GetHandle()));
    fence->WaitForTrigger();
    EXPECT_TRUE(fence->IsTriggered());

    // What still waits in a batch once the queue goes is dropped unsubmitted.
    doomed = std::make_unique<VulkanQueueFamily>(*logicalDevice, 0, 1);
    doomed->queues[0]->QueueSubmit(SingleSubmit(buffer));
    doomed.reset();
    EXPECT_EQ(record.GetCalls().size(), 4u);
}

TEST_F(QueueTest, AFamilyWithoutQueuesRefusesSubmissionsAndReleasesItsWaiters) {
    VulkanCommandBuffer const& buffer = MakeBuffer();
    test::LogCapture log;
    {
        VulkanQueueFamily empty(*logicalDevice, 0, 0);
        EXPECT_TRUE(empty.GetSubmitThread().IsRunning());
        EXPECT_FALSE(empty.SubmitSync(SingleSubmit(buffer)));
        WaitableAsyncSubmit submit = empty.asyncSubmitQueue.Queue(SingleSubmit(buffer));
        submit.WaitForSubmit();
    }
    EXPECT_TRUE(record.GetCalls().empty());
    EXPECT_EQ(log.texts, (std::vector<std::string>{"SubmitSync: Submission failed, queue family 0 has no queues.",
                                                   "AsyncSubmitThread: Submission dropped, queue family 0 has no queues."}));
}

}  // namespace
}  // namespace kesh
