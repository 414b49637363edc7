// Submission on lavapipe: batched, direct, and through a family's submission thread, with
// the heap allocations each makes (a replaced operator new counts them; the driver's own
// C allocations are not counted). Set VK_DRIVER_FILES to lavapipe's driver file.
#include "kesh-core/ProductInfo.h"
#include "kesh-gfx/kesh-vkll/Device/AsyncSubmitQueue.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanCommandBuffer.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanCommandPool.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanInstance.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanLogicalDevice.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanQueueFamily.h"

#include "HeapAllocations.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>

namespace kesh {
namespace {

using bench::AllocationCounter;

// One device on lavapipe for the whole program, with one empty command buffer that may be
// pending any number of times at once.
struct Submission {
    std::unique_ptr<VulkanInstance> instance;
    VulkanLogicalDevice* device = nullptr;
    std::unique_ptr<VulkanCommandPool> pool;
    std::unique_ptr<VulkanCommandBuffer> buffer;

    static Submission& Get() {
        static Submission submission;
        return submission;
    }

    VulkanQueueFamily& Family() const { return *device->queueFamilies.front(); }
    VulkanQueue& Queue() const { return *Family().queues.front(); }

private:
    Submission() {
        static ProductInfo const product("keshbench", "Viewer", Version{1, 0, 0, ReleaseType::RELEASE});
        instance = VulkanInstance::Create(product, {});
        if (!instance)
            std::abort();
        device = instance->devices.Find(instance->OpenDevice({}, nullptr));
        if (device == nullptr)
            std::abort();
        pool = VulkanCommandPool::CreateForQueueFamily(*device, Family(), false);
        buffer = VulkanCommandBuffer::Create(*pool, true);
        if (!buffer || !buffer->BeginRecording(vk::CommandBufferUsageFlagBits::eSimultaneousUse) || !buffer->EndRecording())
            std::abort();
    }
};

// Lets the driver catch up now and then, outside the timing, so that pending work does not
// pile up over millions of iterations.
void DrainNowAndThen(benchmark::State& state, uint64_t iteration) {
    if (iteration % 4096 != 4095)
        return;
    state.PauseTiming();
    Submission::Get().device->WaitIdle();
    state.ResumeTiming();
}

// A submission built and queued as a render task does it: one in eight reaches the driver,
// with the seven before it, in one call.
void BM_QueueSubmitBatched(benchmark::State& state) {
    Submission& submission = Submission::Get();
    VulkanQueue& queue = submission.Queue();
    uint64_t iteration = 0;
    {
        AllocationCounter counter(state);
        for (auto _ : state) {
            queue.QueueSubmit(SingleSubmit(*submission.buffer));
            DrainNowAndThen(state, iteration++);
        }
    }
    queue.Flush();
    submission.device->WaitIdle();
}
BENCHMARK(BM_QueueSubmitBatched);

// One ready submit info at a time, straight to the driver.
void BM_Submit(benchmark::State& state) {
    Submission& submission = Submission::Get();
    VulkanQueue& queue = submission.Queue();
    SingleSubmit single(*submission.buffer);
    vk::SubmitInfo const info = *single.BuildSubmitInfo();
    uint64_t iteration = 0;
    {
        AllocationCounter counter(state);
        for (auto _ : state) {
            benchmark::DoNotOptimize(queue.Submit(info, nullptr));
            DrainNowAndThen(state, iteration++);
        }
    }
    submission.device->WaitIdle();
}
BENCHMARK(BM_Submit);

// A submission handed to the family's submission thread, waited for until it reached the
// driver: the round trip of an upload.
void BM_QueueAndWaitForSubmit(benchmark::State& state) {
    Submission& submission = Submission::Get();
    AsyncSubmitQueue& queue = submission.Family().asyncSubmitQueue;
    uint64_t iteration = 0;
    {
        AllocationCounter counter(state);
        for (auto _ : state) {
            queue.Queue(SingleSubmit(*submission.buffer)).WaitForSubmit();
            DrainNowAndThen(state, iteration++);
        }
    }
    submission.device->WaitIdle();
}
BENCHMARK(BM_QueueAndWaitForSubmit);

}  // namespace
}  // namespace kesh

BENCHMARK_MAIN();
