#pragma once

#include "kesh-core/IO/File.h"
#include "kesh-gfx/kesh-vkll/Pipelines/PipelineCacheHeader.h"

#include <vulkan/vulkan.hpp>

#include <cstdint>
#include <memory>

namespace kesh {

class ProductInfo;
class VulkanLogicalDevice;

// A pipeline cache loaded from a file when made and written back to it on request. The
// engine keeps one, in "PipelineCache.bin", for all its graphics pipelines. Vulkan
// synchronises the cache itself; Save is called by one thread at a time.
class VulkanPipelineCache {
public:
    static constexpr char const* FILE_NAME = "PipelineCache.bin";

    // "PipelineCache.bin" in the product's per-user application-data folder.
    static File GetDefaultFile(ProductInfo const& product);
    // Logged under "Creating VulkanPipelineCache for file '<path>'.". A missing file, or one
    // whose data CheckPipelineCacheData doesn't find usable, gives an empty cache and a
    // warning: the file is outside input, and drivers are not all robust against data they
    // didn't write. Empty, after an error line, when the driver refuses.
    static std::unique_ptr<VulkanPipelineCache> Create(VulkanLogicalDevice const& device, File file);

    ~VulkanPipelineCache();
    VulkanPipelineCache(VulkanPipelineCache const&) = delete;
    VulkanPipelineCache& operator=(VulkanPipelineCache const&) = delete;

    // Writes the cache's data over the file, or deletes the file when there is none; true when
    // the file now holds the data (or is gone). False when the driver won't give the data
    // (logged, file untouched) or the file can't be written (logged by the file service).
    bool Save() const;

    VulkanLogicalDevice const& device;
    File const file;
    vk::PipelineCache cache;

private:
    VulkanPipelineCache(VulkanLogicalDevice const& owner, File cacheFile) : device(owner), file(std::move(cacheFile)) {}
};

}  // namespace kesh
