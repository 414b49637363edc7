#pragma once

#include "kesh-core/ArrayProxy.h"
#include "kesh-core/Threading/CriticalSection.h"

#include <vulkan/vulkan.hpp>

#include <atomic>
#include <cstdint>
#include <memory>

namespace kesh {

class VulkanLogicalDevice;

// A query pool; Timestamp pools measure the GPU time of the frame graph's passes. Its own
// operations take no lock; `lock` is for callers that share the pool.
class VulkanQueryPool {
public:
    // Null, after an error line, on failure. Every query starts active.
    static std::unique_ptr<VulkanQueryPool> Create(VulkanLogicalDevice const& device, vk::QueryType type,
                                                   uint64_t queryCount,
                                                   vk::QueryPipelineStatisticFlags pipelineStatistics);
    // Ticks to nanoseconds: the ticks as a double times the period, truncated.
    static uint64_t ConvertTicksToNanoseconds(uint64_t ticks, float timestampPeriod);

    ~VulkanQueryPool();
    VulkanQueryPool(VulkanQueryPool const&) = delete;
    VulkanQueryPool& operator=(VulkanQueryPool const&) = delete;

    // Reads `values.size()` timestamps from `firstQuery` on, waiting until the GPU has
    // written them, in nanoseconds. False, after an error line and with `values` not
    // converted, for a pool of another type, a range past the active queries, or a failed
    // read; the first two never call the driver, nor does reading no values (true).
    bool FetchTimestampValues(uint64_t firstQuery, ArrayProxy<uint64_t> values) const;

    vk::QueryPool GetHandle() const { return pool; }
    vk::QueryType GetType() const { return type; }
    uint64_t GetQueryCount() const { return queryCount; }

    CriticalSection lock;
    // Queries below it are read; the frame graph resets that many from the host.
    std::atomic<uint64_t> activeQueries;

private:
    VulkanQueryPool(VulkanLogicalDevice const& owner, vk::QueryType poolType, uint64_t count)
        : activeQueries(count), device(owner), type(poolType), queryCount(count) {}

    VulkanLogicalDevice const& device;
    vk::QueryType type;
    uint64_t queryCount;
    vk::QueryPool pool;
};

}  // namespace kesh
