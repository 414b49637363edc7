/*
 * Checks that the words begin like SPIR-V, copies them into a new object and has the driver make a
 * module from that copy. The object owns both the words and the module, and the destructor
 * releases the module.
 */
#include "kesh-gfx/kesh-vkll/Pipelines/VulkanShaderModule.h"

#include "kesh-core/Logging/Logger.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanLogicalDevice.h"

namespace kesh {

std::unique_ptr<VulkanShaderModule> VulkanShaderModule::Create(VulkanLogicalDevice const& device,
                                                               vk::ShaderStageFlagBits stage,
                                                               ArrayProxy<uint32_t const> code) {
    // The size test comes first, since reading the first word of an empty list would be out of
    // bounds.
    if (code.size() == 0 || code.data()[0] != kSpirvMagicNumber) {
        Logger::Instance().Print(LogLevel::Error, "Failed creating new shader module: the ", code.size(),
                                 " words given are no SPIR-V.");
        return nullptr;
    }
    std::unique_ptr<VulkanShaderModule> created(new VulkanShaderModule(device, stage));
    created->code.assign(code.data(), code.data() + code.size());
    // Vulkan wants the size in bytes, not words: 5 words give 20.
    vk::ShaderModuleCreateInfo const info({}, created->code.size() * sizeof(uint32_t), created->code.data());
    vk::Result const result = device.device.createShaderModule(&info, nullptr, &created->module, device.GetDispatcher());
    if (result != vk::Result::eSuccess) {
        // Keeps the destructor from destroying a handle the driver never made.
        created->module = nullptr;
        Logger::Instance().Print(LogLevel::Error, "Failed creating new shader module: ", vk::to_string(result));
        return nullptr;
    }
    return created;
}

VulkanShaderModule::~VulkanShaderModule() {
    if (module)
        device.device.destroyShaderModule(module, nullptr, device.GetDispatcher());
}

}  // namespace kesh
