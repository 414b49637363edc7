#pragma once

#include "kesh-gfx/kesh-vkengine/BufferManager.h"
#include "kesh-gfx/kesh-vkengine/GroundsKeeper.h"
#include "kesh-gfx/kesh-vkengine/ImageManager.h"
#include "kesh-gfx/kesh-vkengine/TransferManager.h"
#include "kesh-gfx/kesh-vkll/Buffers/VulkanHardwareBuffer.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanInstance.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanInstanceRequirements.h"
#include "kesh-gfx/kesh-vkll/Device/tests/VulkanTestInstance.h"
#include "kesh-gfx/kesh-vkll/Device/tests/VulkanTestReadback.h"
#include "kesh-gfx/kesh-vkll/Images/VulkanImage.h"
#include "kesh-gfx/kesh-vkll/Memory/VulkanMemoryAllocator.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace kesh::test {

using Colour = std::array<uint8_t, 4>;

inline ImageFormat Rgba8(uint32_t width, uint32_t height, bool mips, uint64_t layers = 0) {
    ImageFormat format;
    format.dimension = layers > 1 ? ImageDimension::Image2DArray : ImageDimension::Image2D;
    format.width = width;
    format.height = height;
    format.format = vk::Format::eR8G8B8A8Unorm;
    format.layers = layers;
    format.mips = mips;
    return format;
}

// Bytes that differ from their neighbours, so that a shifted copy shows.
inline std::vector<uint8_t> Pattern(size_t size, uint32_t seed) {
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<uint8_t>((i * 131 + seed) >> 3);
    return bytes;
}

inline std::vector<uint8_t> Texels(size_t count, Colour colour) {
    std::vector<uint8_t> bytes(count * 4);
    for (size_t i = 0; i < count; ++i)
        std::memcpy(&bytes[i * 4], colour.data(), 4);
    return bytes;
}

// A lavapipe device opened as the engine opens it for transfers (synchronization2 barriers).
// With KESH_VALIDATED_TRANSFER_TESTS defined it is opened on an instance of the test's own
// with the validation layer, synchronisation validation included, and whatever the layer
// reports at warning or error severity fails the test; otherwise on the shared instance.
// Beside it an
// image manager, a buffer manager and a transfer manager. After the test the managers go in
// the engine's order and the allocator must hold what it held before.
class TransferDeviceTest : public ::testing::Test {
protected:
    void SetUp() override {
#ifdef KESH_VALIDATED_TRANSFER_TESTS
        VulkanInstanceRequirements instanceRequirements;
        instanceRequirements.desiredLayers = {"VK_LAYER_KHRONOS_validation"};
        instanceRequirements.desiredExtensions = {"VK_EXT_debug_utils"};
        ownInstance = VulkanInstance::Create(GetTestProduct(), instanceRequirements);
        instance = ownInstance.get();
        ASSERT_NE(instance, nullptr);
        ASSERT_EQ(instance->requirements.desiredLayers.size(), 1u)
            << "the validation layer is missing (package vulkan-validationlayers)";
        using Severity = vk::DebugUtilsMessageSeverityFlagBitsEXT;
        using Type = vk::DebugUtilsMessageTypeFlagBitsEXT;
        vk::DebugUtilsMessengerCreateInfoEXT const messengerInfo(
            {}, Severity::eWarning | Severity::eError, Type::eGeneral | Type::eValidation, &KeepMessage,
            &validation);
        ASSERT_EQ(instance->instance.createDebugUtilsMessengerEXT(&messengerInfo, nullptr, &messenger,
                                                                  instance->dispatcher),
                  vk::Result::eSuccess);
#else
        instance = GetSharedVulkanInstance();
        ASSERT_NE(instance, nullptr) << "no Vulkan instance: is VK_DRIVER_FILES set to lavapipe's driver file?";
#endif
        ASSERT_FALSE(instance->physicalDevices.empty()) << "no Vulkan device: is VK_DRIVER_FILES set to lavapipe?";

        VulkanDeviceRequirements requirements;
        requirements.RequireExtension("VK_KHR_synchronization2");
        requirements.RequireFeatures(vk::PhysicalDeviceSynchronization2Features(true));
        deviceID = instance->OpenDevice(requirements, nullptr);
        logicalDevice = instance->devices.Find(deviceID);
        ASSERT_NE(logicalDevice, nullptr) << "lavapipe could not be opened";
        startAllocations = logicalDevice->allocator->CalculateStatistics().total.allocationCount;
        images = ImageManager::Create(*logicalDevice, groundsKeeper);
        ASSERT_NE(images, nullptr);
        buffers = std::make_unique<BufferManager>(*logicalDevice, groundsKeeper);
        OpenTransfers(PendingTransfersTracker::kDefaultBudget);
    }
    void TearDown() override {
        transfers.reset();
        buffers.reset();
        images.reset();
        if (logicalDevice != nullptr) {
            EXPECT_EQ(logicalDevice->allocator->CalculateStatistics().total.allocationCount, startAllocations);
            instance->CloseDevice(deviceID);
        }
        if (messenger)
            instance->instance.destroyDebugUtilsMessengerEXT(messenger, nullptr, instance->dispatcher);
        ownInstance.reset();
        for (std::string const& message : validation.messages)
            ADD_FAILURE() << "validation: " << message;
    }

public:
    // Replaces the transfer manager by one with another budget.
    void OpenTransfers(uint64_t budget) {
        transfers.reset();
        transfers = TransferManager::Create(*logicalDevice, groundsKeeper, *images, *buffers, budget);
        ASSERT_NE(transfers, nullptr);
    }

    // `size` bytes of a finished vertex upload.
    std::vector<uint8_t> ReadVertices(VertexHandle const& vertices, uint64_t size) {
        VulkanHardwareBuffer const* const buffer = buffers->FindBufferForHandle(vertices);
        if (buffer == nullptr)
            return {};
        return ReadBuffer(*logicalDevice, buffer->GetBuffer(), vertices.offset, size);
    }

    // The first texel of a level and layer of a finished RGBA8 image.
    Colour ReadTexel(ImageHandle const& image, uint32_t level, uint32_t layer = 0) {
        VulkanImage const* const found = images->FindImageForHandle(image);
        if (found == nullptr)
            return {};
        std::vector<uint8_t> const texels =
            ReadImage(*logicalDevice, *found, vk::ImageLayout::eShaderReadOnlyOptimal, level, layer);
        if (texels.size() < 4)
            return {};
        return {texels[0], texels[1], texels[2], texels[3]};
    }

    // A staging region of the transfer manager filled with `bytes`.
    StagingBufferRegion Stage(std::vector<uint8_t> const& bytes) {
        StagingHandle staging = transfers->CreateStagingBuffer(bytes.size());
        EXPECT_TRUE(staging.IsValid());
        uint8_t* const data = static_cast<uint8_t*>(staging.mappedPointer);
        std::memcpy(data, bytes.data(), bytes.size());
        return {std::move(staging), bytes.size(), data, 0, 0, 0};
    }

    VulkanInstance* instance = nullptr;
    std::unique_ptr<VulkanInstance> ownInstance;
    vk::DebugUtilsMessengerEXT messenger;
    LogicalDeviceID deviceID;
    VulkanLogicalDevice* logicalDevice = nullptr;
    uint64_t startAllocations = 0;
    GroundsKeeper groundsKeeper;
    std::unique_ptr<ImageManager> images;
    std::unique_ptr<BufferManager> buffers;
    std::unique_ptr<TransferManager> transfers;

private:
    // The layer reports from the submission threads too.
    struct Messages {
        std::mutex lock;
        std::vector<std::string> messages;
    };

    static VKAPI_ATTR VkBool32 VKAPI_CALL KeepMessage(VkDebugUtilsMessageSeverityFlagBitsEXT,
                                                      VkDebugUtilsMessageTypeFlagsEXT,
                                                      VkDebugUtilsMessengerCallbackDataEXT const* data, void* user) {
        Messages& kept = *static_cast<Messages*>(user);
        std::lock_guard<std::mutex> const locked(kept.lock);
        kept.messages.push_back(data->pMessage != nullptr ? data->pMessage : "");
        return VK_FALSE;
    }

    Messages validation;
};

}  // namespace kesh::test
