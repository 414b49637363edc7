/*
 * Runs each test on its own Vulkan instance with the validation layer and turns what the layer
 * reports into test failures. SetUp creates the instance, then a messenger that collects messages
 * in a vector, then the device; TearDown undoes this in reverse and reports the messages last. The
 * image, buffer and set layout helpers create their Vulkan objects in the constructor and destroy
 * them in the destructor through the same device. They must therefore be gone before TearDown
 * closes the device, as locals of a test body are.
 */
#include "kesh-gfx/kesh-vkll/Pipelines/tests/ValidatedDeviceTest.h"

#include "kesh-gfx/kesh-vkll/Device/VulkanInstanceRequirements.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanPhysicalDevice.h"
#include "kesh-gfx/kesh-vkll/Device/tests/VulkanTestInstance.h"

#include <algorithm>

namespace kesh::test {

namespace {

constexpr char const* kValidationLayer = "VK_LAYER_KHRONOS_validation";

// Called by the layer for each message; `user` is the vector given when the messenger was created.
// Messages are only stored here and become failures in TearDown.
VKAPI_ATTR VkBool32 VKAPI_CALL KeepMessage(VkDebugUtilsMessageSeverityFlagBitsEXT severity,
                                           VkDebugUtilsMessageTypeFlagsEXT,
                                           VkDebugUtilsMessengerCallbackDataEXT const* data, void* user) {
    // The severity bits grow with severity, so one comparison accepts warnings and errors and
    // drops info and verbose messages.
    if (severity >= VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT)
        static_cast<std::vector<std::string>*>(user)->push_back(data->pMessage != nullptr ? data->pMessage : "");
    // VK_FALSE lets the Vulkan call that caused the message carry on as usual.
    return VK_FALSE;
}

// Returns the lowest memory type that the resource allows and that has all the wanted properties.
// With typeBits 0b110, type 0 is skipped; if type 1 lacks a property and type 2 has them all, the
// result is 2. Without a match it records a failure and returns 0, so the caller still runs on.
uint32_t FindMemoryType(VulkanLogicalDevice const& device, uint32_t typeBits, vk::MemoryPropertyFlags properties) {
    vk::PhysicalDeviceMemoryProperties const& memory = device.physicalDevice->memoryProperties;
    for (uint32_t i = 0; i < memory.memoryTypeCount; ++i) {
        // Comparing with `properties` demands every flag; a test for non-zero would accept
        // host-visible memory that is not coherent.
        if ((typeBits & (1u << i)) != 0 && (memory.memoryTypes[i].propertyFlags & properties) == properties)
            return i;
    }
    ADD_FAILURE() << "no memory type with " << vk::to_string(properties);
    return 0;
}

}  // namespace

// A failed ASSERT leaves early and gtest skips the test body but still runs TearDown, so the
// members not reached stay null and TearDown has to check them.
void ValidatedDeviceTest::SetUp() {
    VulkanInstanceRequirements requirements;
    requirements.desiredLayers = {kValidationLayer};
    requirements.desiredExtensions = {"VK_EXT_debug_utils"};
    instance = VulkanInstance::Create(GetTestProduct(), requirements);
    ASSERT_NE(instance, nullptr);
    ASSERT_FALSE(instance->physicalDevices.empty()) << "no Vulkan device: is VK_DRIVER_FILES set to lavapipe?";
    // Compares the layers the instance ended up with; without the layer the tests would pass with
    // nothing being validated.
    ASSERT_EQ(instance->requirements.desiredLayers, std::vector<String>{kValidationLayer})
        << "the validation layer is missing (package vulkan-validationlayers)";

    using Severity = vk::DebugUtilsMessageSeverityFlagBitsEXT;
    using Type = vk::DebugUtilsMessageTypeFlagBitsEXT;
    // Created before the device is opened, so messages from the opening are caught. It keeps the
    // address of validationMessages, which must stay alive until the messenger is destroyed.
    vk::DebugUtilsMessengerCreateInfoEXT const messengerInfo(
        {}, Severity::eWarning | Severity::eError, Type::eGeneral | Type::eValidation | Type::ePerformance,
        &KeepMessage, &validationMessages);
    ASSERT_EQ(instance->instance.createDebugUtilsMessengerEXT(&messengerInfo, nullptr, &messenger, instance->dispatcher),
              vk::Result::eSuccess);

    deviceID = instance->OpenDevice(deviceRequirements, nullptr);
    logicalDevice = instance->devices.Find(deviceID);
    ASSERT_NE(logicalDevice, nullptr) << "lavapipe could not be opened";
}

// The device is closed while the messenger still listens, so complaints about objects left alive
// are collected. The messenger goes next, because it belongs to the instance.
void ValidatedDeviceTest::TearDown() {
    if (logicalDevice != nullptr)
        instance->CloseDevice(deviceID);
    if (messenger)
        instance->instance.destroyDebugUtilsMessengerEXT(messenger, nullptr, instance->dispatcher);
    instance.reset();
    for (std::string const& message : validationMessages)
        ADD_FAILURE() << "validation: " << message;
}

TestImage::TestImage(VulkanLogicalDevice const& owner, vk::Format format, vk::SampleCountFlagBits samples,
                     vk::ImageUsageFlags usage, uint32_t width, uint32_t height)
    : device(owner) {
    vk::DispatchLoaderDynamic const& d = device.GetDispatcher();
    vk::ImageCreateInfo const info({}, vk::ImageType::e2D, format, vk::Extent3D(width, height, 1), 1, 1, samples,
                                   vk::ImageTiling::eOptimal, usage, vk::SharingMode::eExclusive, {},
                                   vk::ImageLayout::eUndefined);
    EXPECT_EQ(device.device.createImage(&info, nullptr, &image, d), vk::Result::eSuccess);
    vk::MemoryRequirements const needs = device.device.getImageMemoryRequirements(image, d);
    // The size comes from the driver and not from width times height, since padding and alignment
    // can make it larger.
    vk::MemoryAllocateInfo const allocation(
        needs.size, FindMemoryType(device, needs.memoryTypeBits, vk::MemoryPropertyFlagBits::eDeviceLocal));
    EXPECT_EQ(device.device.allocateMemory(&allocation, nullptr, &memory, d), vk::Result::eSuccess);
    // Memory must be bound before a view of the image can be created.
    device.device.bindImageMemory(image, memory, 0, d);

    // The view's aspects follow from the format: eD24UnormS8Uint gives depth and stencil,
    // eD32Sfloat depth alone, and a format not listed here counts as colour.
    bool const depth = format == vk::Format::eD16Unorm || format == vk::Format::eD32Sfloat ||
                       format == vk::Format::eD16UnormS8Uint || format == vk::Format::eD24UnormS8Uint ||
                       format == vk::Format::eD32SfloatS8Uint;
    bool const stencil = depth && format != vk::Format::eD16Unorm && format != vk::Format::eD32Sfloat;
    vk::ImageAspectFlags aspects = depth ? vk::ImageAspectFlagBits::eDepth : vk::ImageAspectFlagBits::eColor;
    if (stencil)
        aspects |= vk::ImageAspectFlagBits::eStencil;
    vk::ImageViewCreateInfo const viewInfo({}, image, vk::ImageViewType::e2D, format, {},
                                           vk::ImageSubresourceRange(aspects, 0, 1, 0, 1));
    EXPECT_EQ(device.device.createImageView(&viewInfo, nullptr, &view, d), vk::Result::eSuccess);
}

// Reverse order of creation. The device must have finished all work that uses the image.
TestImage::~TestImage() {
    vk::DispatchLoaderDynamic const& d = device.GetDispatcher();
    device.device.destroyImageView(view, nullptr, d);
    device.device.destroyImage(image, nullptr, d);
    device.device.freeMemory(memory, nullptr, d);
}

TestBuffer::TestBuffer(VulkanLogicalDevice const& owner, vk::DeviceSize size, vk::BufferUsageFlags usage)
    : device(owner) {
    vk::DispatchLoaderDynamic const& d = device.GetDispatcher();
    vk::BufferCreateInfo const info({}, size, usage, vk::SharingMode::eExclusive);
    EXPECT_EQ(device.device.createBuffer(&info, nullptr, &buffer, d), vk::Result::eSuccess);
    vk::MemoryRequirements const needs = device.device.getBufferMemoryRequirements(buffer, d);
    // Coherent memory makes writes through `mapped` visible to the device without a flush.
    vk::MemoryAllocateInfo const allocation(
        needs.size, FindMemoryType(device, needs.memoryTypeBits,
                                   vk::MemoryPropertyFlagBits::eHostVisible | vk::MemoryPropertyFlagBits::eHostCoherent));
    EXPECT_EQ(device.device.allocateMemory(&allocation, nullptr, &memory, d), vk::Result::eSuccess);
    device.device.bindBufferMemory(buffer, memory, 0, d);
    EXPECT_EQ(device.device.mapMemory(memory, 0, VK_WHOLE_SIZE, {}, &mapped, d), vk::Result::eSuccess);
}

TestBuffer::~TestBuffer() {
    vk::DispatchLoaderDynamic const& d = device.GetDispatcher();
    device.device.unmapMemory(memory, d);
    device.device.destroyBuffer(buffer, nullptr, d);
    device.device.freeMemory(memory, nullptr, d);
}

TestSetLayout::TestSetLayout(VulkanLogicalDevice const& owner, vk::DescriptorType type, uint32_t count)
    : device(owner) {
    vk::DescriptorSetLayoutBinding const binding(0, type, count, vk::ShaderStageFlagBits::eFragment);
    // Keeps a pointer to `binding`, which therefore has to be a named variable that lives until
    // the layout is created.
    vk::DescriptorSetLayoutCreateInfo const info({}, binding);
    EXPECT_EQ(device.device.createDescriptorSetLayout(&info, nullptr, &layout, device.GetDispatcher()),
              vk::Result::eSuccess);
}

TestSetLayout::~TestSetLayout() {
    device.device.destroyDescriptorSetLayout(layout, nullptr, device.GetDispatcher());
}

}  // namespace kesh::test
