#pragma once

#include "kesh-gfx/kesh-vkll/Device/VulkanDeviceRequirements.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanInstance.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanLogicalDevice.h"

#include <gtest/gtest.h>
#include <vulkan/vulkan.hpp>

#include <memory>
#include <string>
#include <vector>

namespace kesh::test {

// Tests on a device of an instance of their own with the validation layer (synchronisation
// validation included), whose warnings and errors from the device's opening to its closing
// fail the test.
class ValidatedDeviceTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // What the device is opened with; a test fills it before SetUp.
    VulkanDeviceRequirements deviceRequirements;
    std::unique_ptr<VulkanInstance> instance;
    vk::DebugUtilsMessengerEXT messenger;
    LogicalDeviceID deviceID;
    VulkanLogicalDevice* logicalDevice = nullptr;
    // What the layer reported at warning or error severity.
    std::vector<std::string> validationMessages;
};

// An image with memory of its own and a view of all of it, destroyed with the object.
class TestImage {
public:
    TestImage(VulkanLogicalDevice const& device, vk::Format format, vk::SampleCountFlagBits samples,
              vk::ImageUsageFlags usage, uint32_t width = 64, uint32_t height = 64);
    ~TestImage();
    TestImage(TestImage const&) = delete;
    TestImage& operator=(TestImage const&) = delete;

    VulkanLogicalDevice const& device;
    vk::Image image;
    vk::DeviceMemory memory;
    vk::ImageView view;
};

// A buffer in host-visible, coherent memory, mapped for its whole life.
class TestBuffer {
public:
    TestBuffer(VulkanLogicalDevice const& device, vk::DeviceSize size, vk::BufferUsageFlags usage);
    ~TestBuffer();
    TestBuffer(TestBuffer const&) = delete;
    TestBuffer& operator=(TestBuffer const&) = delete;

    VulkanLogicalDevice const& device;
    vk::Buffer buffer;
    vk::DeviceMemory memory;
    void* mapped = nullptr;
};

// A descriptor set layout of one binding of `count` descriptors of `type`; destroyed with the
// object.
class TestSetLayout {
public:
    TestSetLayout(VulkanLogicalDevice const& device, vk::DescriptorType type, uint32_t count);
    ~TestSetLayout();
    TestSetLayout(TestSetLayout const&) = delete;
    TestSetLayout& operator=(TestSetLayout const&) = delete;

    VulkanLogicalDevice const& device;
    vk::DescriptorSetLayout layout;
};

}  // namespace kesh::test
