// The header check of pipeline-cache files, which decides what reaches the driver: only data
// that starts with this device's header, of a size the data holds, passes.
#include "fuzz/FuzzSupport.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanPhysicalDevice.h"
#include "kesh-gfx/kesh-vkll/Pipelines/PipelineCacheHeader.h"

#include <cstdint>
#include <cstring>
#include <span>

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
    using namespace kesh;
    // The device of the seed corpus: lavapipe's vendor ID, device 0 and a UUID of 0x11 bytes.
    static VulkanPhysicalDevice const device = [] {
        VulkanPhysicalDevice made;
        made.properties.properties.vendorID = 0x10005;
        made.properties.properties.deviceID = 0;
        std::memset(made.properties.properties.pipelineCacheUUID.data(), 0x11, VK_UUID_SIZE);
        return made;
    }();
    PipelineCacheCheck const check = CheckPipelineCacheData(std::span<uint8_t const>(data, size), device);
    if (check != PipelineCacheCheck::Usable)
        return 0;
    KESH_FUZZ_CHECK(size >= 32);
    uint32_t words[4];
    std::memcpy(words, data, sizeof(words));
    KESH_FUZZ_CHECK(words[0] >= 32 && words[0] <= size);
    KESH_FUZZ_CHECK(words[1] == 1 && words[2] == 0x10005 && words[3] == 0);
    for (size_t i = 16; i < 32; ++i)
        KESH_FUZZ_CHECK(data[i] == 0x11);
    return 0;
}
