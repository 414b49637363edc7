/*
 * Makes Vulkan query pools and reads timestamps back from them as nanoseconds. Create hands out an
 * object only once the driver has made its pool, and the destructor gives that pool back through
 * the same device, so the logical device must outlive it. A fetch checks the pool's type and the
 * active query count before it calls the driver, then converts the raw ticks in the caller's own
 * array.
 */
#include "kesh-gfx/kesh-vkll/Device/VulkanQueryPool.h"

#include "kesh-core/Logging/Logger.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanLogicalDevice.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanPhysicalDevice.h"

namespace kesh {

std::unique_ptr<VulkanQueryPool> VulkanQueryPool::Create(VulkanLogicalDevice const& device, vk::QueryType type,
                                                         uint64_t queryCount,
                                                         vk::QueryPipelineStatisticFlags pipelineStatistics) {
    vk::QueryPoolCreateInfo const info({}, type, static_cast<uint32_t>(queryCount), pipelineStatistics);
    std::unique_ptr<VulkanQueryPool> created(new VulkanQueryPool(device, type, queryCount));
    vk::Result const result = device.device.createQueryPool(&info, nullptr, &created->pool, device.GetDispatcher());
    if (result != vk::Result::eSuccess) {
        // Null keeps the destructor, which runs on the return below, from destroying a pool that
        // was never made.
        created->pool = nullptr;
        Logger::Instance().Print(LogLevel::Error, "Failed creating VulkanQueryPool with creation flags ",
                                 vk::to_string(info.flags), ", error: ", vk::to_string(result));
        return nullptr;
    }
    return created;
}

uint64_t VulkanQueryPool::ConvertTicksToNanoseconds(uint64_t ticks, float timestampPeriod) {
    // With a period of 2.5, 1001 ticks give 2502.5 and come out as 2502. A double holds whole tick
    // counts exactly up to 2^53, a float only up to 2^24.
    return static_cast<uint64_t>(static_cast<double>(ticks) * static_cast<double>(timestampPeriod));
}

VulkanQueryPool::~VulkanQueryPool() {
    if (pool)
        device.device.destroyQueryPool(pool, nullptr, device.GetDispatcher());
}

bool VulkanQueryPool::FetchTimestampValues(uint64_t firstQuery, ArrayProxy<uint64_t> values) const {
    Logger& logger = Logger::Instance();
    if (type != vk::QueryType::eTimestamp) {
        logger.Print(LogLevel::Error,
                     "Failed fetching timestamp values, VulkanQueryPool was not created for holding timestamps.");
        return false;
    }
    // Compared without adding, so a first query near the top of the range can't wrap.
    uint64_t const active = activeQueries.load();
    // With 8 active queries, first query 6 and 2 values pass, while 6 and 3 fail because only 2
    // are left.
    if (firstQuery > active || values.size() > active - firstQuery) {
        logger.Print(LogLevel::Error, "Failed fetching timestamp values. Not enough active queries.");
        return false;
    }
    // Vulkan forbids reading no queries; there is nothing to read either.
    if (values.size() == 0)
        return true;
    // Results are 64 bits wide and 8 bytes apart, so value i belongs to query firstQuery + i.
    vk::Result const result = device.device.getQueryPoolResults(
        pool, static_cast<uint32_t>(firstQuery), static_cast<uint32_t>(values.size()), values.size() * sizeof(uint64_t),
        values.data(), sizeof(uint64_t), vk::QueryResultFlagBits::e64 | vk::QueryResultFlagBits::eWait,
        device.GetDispatcher());
    if (result != vk::Result::eSuccess) {
        logger.Print(LogLevel::Error, "Failed fetching timestamp values: ", vk::to_string(result));
        return false;
    }
    float const period = device.physicalDevice->properties.properties.limits.timestampPeriod;
    for (uint64_t& value : values)
        value = ConvertTicksToNanoseconds(value, period);
    return true;
}

}  // namespace kesh
