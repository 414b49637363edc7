/*
 * Carries the driver's pipeline data from one run to the next. Create reads the file, has its
 * bytes checked against the physical device and seeds a new driver cache with them; Save asks the
 * driver for the current bytes and replaces the file's contents. A file that can't be used costs
 * only the warm start, because creation then goes on without initial data.
 */
#include "kesh-gfx/kesh-vkll/Pipelines/VulkanPipelineCache.h"

#include "kesh-core/Logging/ScopedLog.h"
#include "kesh-core/ProductInfo.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanLogicalDevice.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanPhysicalDevice.h"

#include <algorithm>
#include <optional>
#include <vector>

namespace kesh {

File VulkanPipelineCache::GetDefaultFile(ProductInfo const& product) {
    return product.GetLocalUserAppDataFolder().GetChildFile(FILE_NAME);
}

std::unique_ptr<VulkanPipelineCache> VulkanPipelineCache::Create(VulkanLogicalDevice const& device, File file) {
    Logger& logger = Logger::Instance();
    ScopedLog scope(logger, LogLevel::Info, "Creating VulkanPipelineCache for file '", file.GetPath(), "'.");
    // Filled only when the check says Usable. Each other path, a failed read included, leaves it
    // empty, and a create info of size 0 starts an empty cache.
    std::vector<uint8_t> initialData;
    if (!file.Exists()) {
        logger.Print(LogLevel::Warning, "Cache file doesn't exist, no information will be loaded. (This is expected "
                                        "on first run or driver/gpu change)");
    } else if (std::optional<std::vector<uint8_t>> read = file.ReadAsBinary()) {
        switch (CheckPipelineCacheData(*read, *device.physicalDevice)) {
        case PipelineCacheCheck::Usable: initialData = std::move(*read); break;
        case PipelineCacheCheck::Damaged:
            logger.Print(LogLevel::Warning, "Cache file is damaged or no pipeline cache, no information will be loaded.");
            break;
        case PipelineCacheCheck::ForeignDevice:
            logger.Print(LogLevel::Warning, "Cache file was written for another gpu or driver, no information will be "
                                            "loaded.");
            break;
        }
    }

    // Holds a pointer into initialData, which must stay alive and unchanged until
    // createPipelineCache returns.
    vk::PipelineCacheCreateInfo const info({}, initialData.size(), initialData.data());
    std::unique_ptr<VulkanPipelineCache> created(new VulkanPipelineCache(device, std::move(file)));
    vk::Result const result = device.device.createPipelineCache(&info, nullptr, &created->cache, device.GetDispatcher());
    if (result != vk::Result::eSuccess) {
        // Returning here runs the destructor, which destroys any non-null handle, so whatever the
        // failed call left behind is cleared first.
        created->cache = nullptr;
        scope.Close(LogLevel::Error, "VulkanPipelineCache creation failed. Error: ", vk::to_string(result));
        return nullptr;
    }
    scope.Close(LogLevel::Info, "VulkanPipelineCache creation successful.");
    return created;
}

VulkanPipelineCache::~VulkanPipelineCache() {
    if (cache)
        device.device.destroyPipelineCache(cache, nullptr, device.GetDispatcher());
}

bool VulkanPipelineCache::Save() const {
    Logger& logger = Logger::Instance();
    ScopedLog scope(logger, LogLevel::Info, "Saving VulkanPipelineCache to '", file.GetPath(), "'.");
    vk::DispatchLoaderDynamic const& d = device.GetDispatcher();
    std::vector<uint8_t> data;
    vk::Result result;
    // Pipelines made on other threads can grow the cache between the size query and the copy. The
    // driver then answers eIncomplete, and the loop starts again with a new size.
    do {
        size_t size = 0;
        result = device.device.getPipelineCacheData(cache, &size, nullptr, d);
        if (result != vk::Result::eSuccess)
            break;
        data.resize(size);
        result = device.device.getPipelineCacheData(cache, &size, data.data(), d);
        // The copy may write less than was announced: with 1000 bytes announced and 900 written,
        // the last 100 would otherwise reach the file as zeros.
        data.resize(std::min(size, data.size()));
    } while (result == vk::Result::eIncomplete);
    if (result != vk::Result::eSuccess) {
        logger.Print(LogLevel::Error, "Saving failed, could not get cached data. Error: ", vk::to_string(result));
        return false;
    }
    if (data.empty()) {
        file.DeleteFile();
        scope.Close(LogLevel::Info, "No cached data is available, nothing to save.");
        return true;
    }
    if (!file.ReplaceContents(data.data(), data.size()))
        return false;
    logger.Print(LogLevel::Info, "Successfully saved ", data.size(), " bytes of cached data.");
    return true;
}

}  // namespace kesh
