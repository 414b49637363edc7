// Hardware, software and staging buffers on lavapipe, and the two ray-tracing resources'
// destruction.
#include "kesh-gfx/kesh-vkll/Buffers/VkBufferFactory.h"
#include "kesh-gfx/kesh-vkll/Buffers/VulkanAccelerationStructure.h"
#include "kesh-gfx/kesh-vkll/Buffers/VulkanHardwareBuffer.h"
#include "kesh-gfx/kesh-vkll/Buffers/VulkanShaderBindingTable.h"
#include "kesh-gfx/kesh-vkll/Buffers/VulkanSoftwareBuffer.h"
#include "kesh-gfx/kesh-vkll/Buffers/VulkanStagingBuffer.h"

#include "kesh-core/tests/LogCapture.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanPhysicalDevice.h"
#include "kesh-gfx/kesh-vkll/Device/tests/VulkanTestInstance.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kesh {
namespace {

using test::ScopedDispatchEntry;
using BufferTest = test::VulkanDeviceTest;

// Tries the limit from both sides: the maximum passes, one byte more is refused for each kind of
// buffer. Size 0 gets past the limit check and fails later, with a different message. Staging
// buffers are left out of the zero case because their Create raises 0 to one atom.
TEST_F(BufferTest, SizesAboveTheAllocationLimitAndSizeZeroAreRefused) {
    uint64_t const maximum = VkBufferFactory::GetMaxAllocationSize(*logicalDevice);
    ASSERT_GT(maximum, 0u);
    std::string const limit = ". Maximum supported size is " + std::to_string(maximum) + ".";
    std::string const above = std::to_string(maximum + 1);
    test::LogCapture log;

    // The limit itself is accepted.
    std::optional<vk::BufferCreateInfo> const info =
        VkBufferFactory::BuildBufferCreateInfo(*logicalDevice, vk::BufferUsageFlagBits::eIndexBuffer, maximum, nullptr);
    // Only the description is built at the maximum size, so the test doesn't need that much
    // memory.
    ASSERT_TRUE(info);
    EXPECT_EQ(info->size, maximum);
    EXPECT_EQ(info->usage, vk::BufferUsageFlagBits::eIndexBuffer);
    EXPECT_EQ(info->sharingMode, vk::SharingMode::eExclusive);
    EXPECT_TRUE(log.texts.empty());

    EXPECT_FALSE(VkBufferFactory::BuildBufferCreateInfo(*logicalDevice, {}, maximum + 1, nullptr));
    EXPECT_EQ(VulkanHardwareBuffer::Create(*logicalDevice, vk::BufferUsageFlagBits::eVertexBuffer, maximum + 1), nullptr);
    EXPECT_EQ(VulkanSoftwareBuffer::Create(*logicalDevice, maximum + 1), nullptr);
    EXPECT_EQ(VulkanStagingBuffer::Create(*logicalDevice, maximum + 1, TransferDirection::Upload), nullptr);
    EXPECT_EQ(VulkanHardwareBuffer::Create(*logicalDevice, vk::BufferUsageFlagBits::eVertexBuffer, 0), nullptr);
    EXPECT_EQ(VulkanSoftwareBuffer::Create(*logicalDevice, 0), nullptr);
    // The lines follow the order of the calls. The hardware line comes twice: once from
    // BuildBufferCreateInfo called directly, once through VulkanHardwareBuffer::Create.
    EXPECT_EQ(log.texts, (std::vector<std::string>{
                             "Cannot allocate VulkanHardwareBuffer at size " + above + limit,
                             "Cannot allocate VulkanHardwareBuffer at size " + above + limit,
                             "Cannot allocate VulkanSoftwareBuffer at size " + above + limit,
                             "Cannot allocate VulkanStagingBuffer at size " + above + limit,
                             "Failed creating new hardware buffer, error: ErrorInitializationFailed",
                             "Failed creating new VulkanSoftwareBuffer, error: ErrorInitializationFailed",
                         }));
    // None of the refused requests may leave a memory block behind in the allocator.
    EXPECT_EQ(logicalDevice->allocator->CalculateStatistics().total.blockCount, 0u);
}

// Makes one buffer of each kind on the fixture's device and checks the sizes, usage and mapping it
// reports.
TEST_F(BufferTest, EachKindGetsItsUsageMemoryAndMapping) {
    uint64_t const atom = device->properties.properties.limits.nonCoherentAtomSize;
    // Stops the test on another atom, since the staging checks use 64 as a literal.
    ASSERT_EQ(atom, 64u) << "lavapipe's atom; the sizes below assume it";

    std::unique_ptr<VulkanHardwareBuffer> hardware =
        VulkanHardwareBuffer::Create(*logicalDevice, vk::BufferUsageFlagBits::eVertexBuffer, 1000);
    ASSERT_NE(hardware, nullptr);
    EXPECT_EQ(hardware->GetUsage(), vk::BufferUsageFlagBits::eVertexBuffer);
    EXPECT_EQ(hardware->GetSize(), 1000u);
    // The usage asks for no shader device address, so the buffer reports 0.
    EXPECT_EQ(hardware->GetDeviceAddress(), 0u);
    EXPECT_TRUE(hardware->GetMemory().memory);
    // The memory behind a buffer can be larger than the buffer, because Vulkan lets its memory
    // requirements exceed the size asked for.
    EXPECT_GE(hardware->GetMemory().size, 1000u);

    // A software buffer has a fixed usage; without `bufferDeviceAddress` and acceleration
    // structures on the device it is 0x1F1 alone. Graphics and compute share lavapipe's one
    // family, so it is not shared between families.
    std::unique_ptr<VulkanSoftwareBuffer> software = VulkanSoftwareBuffer::Create(*logicalDevice, 300);
    ASSERT_NE(software, nullptr);
    // 0x1F1 is transfer source 0x1, uniform 0x10, storage 0x20, index 0x40, vertex 0x80 and
    // indirect 0x100 added up.
    EXPECT_EQ(static_cast<uint32_t>(software->GetUsage()), 0x1F1u);
    EXPECT_EQ(software->GetDeviceAddress(), 0u);
    EXPECT_EQ(software->GetSize(), 300u);
    ASSERT_NE(software->GetMappedData(), nullptr);
    // Writes the last of the 300 bytes, to show that the mapping reaches the end of the buffer.
    static_cast<uint8_t*>(software->GetMappedData())[299] = 7;

    for (TransferDirection const direction : {TransferDirection::Upload, TransferDirection::Readback}) {
        std::unique_ptr<VulkanStagingBuffer> staging = VulkanStagingBuffer::Create(*logicalDevice, 10, direction);
        ASSERT_NE(staging, nullptr);
        EXPECT_EQ(staging->GetSize(), 10u);
        // max(10, 64) gives 64 for the buffer, while GetSize above still reports the 10 asked for.
        EXPECT_EQ(staging->GetBufferSize(), 64u);
        EXPECT_EQ(staging->GetDirection(), direction);
        EXPECT_EQ(staging->GetMemory().size, 64u);
        // Expected for both directions, although only Readback asks for coherent memory: the
        // host-cached memory an upload gets here is coherent too.
        EXPECT_TRUE(staging->GetMemory().hostCoherent);
        ASSERT_NE(staging->GetMappedData(), nullptr);
    }
    std::unique_ptr<VulkanStagingBuffer> large = VulkanStagingBuffer::Create(*logicalDevice, 1000, TransferDirection::Upload);
    ASSERT_NE(large, nullptr);
    // 1000 is above the atom and is used as it is; it isn't rounded up to 1024, the next multiple
    // of 64.
    EXPECT_EQ(large->GetBufferSize(), 1000u);
}

// Checks the feature from both sides: first on the fixture's device, which lacks it, then on a
// second device opened with it.
TEST_F(BufferTest, ShaderDeviceAddressesNeedTheFeature) {
    test::LogCapture log;
    EXPECT_EQ(VulkanHardwareBuffer::Create(*logicalDevice, vk::BufferUsageFlagBits::eShaderDeviceAddress |
                                                               vk::BufferUsageFlagBits::eStorageBuffer,
                                           256),
              nullptr);
    EXPECT_EQ(log.texts, std::vector<std::string>{
                             "Cannot create shader addressable VulkanHardwareBuffer when feature is not supported."});
    // The allocator's own flag has to agree with the device, because Vulkan wants memory for
    // addressable buffers allocated with a matching flag.
    EXPECT_EQ(logicalDevice->allocator->GetCreateFlags() & VulkanMemoryAllocator::kBufferDeviceAddressFlag, 0u);

    // On a device that enables it, both kinds have addresses and the memory is allocated
    // for them.
    VulkanDeviceRequirements requirements;
    vk::PhysicalDeviceVulkan12Features addresses;
    addresses.bufferDeviceAddress = VK_TRUE;
    // The feature has to be in the requirements before OpenDevice, since Vulkan features can be
    // enabled only when a device is created.
    requirements.RequireFeatures(addresses);
    LogicalDeviceID const id = instance->OpenDevice(requirements, nullptr);
    VulkanLogicalDevice* addressed = instance->devices.Find(id);
    ASSERT_NE(addressed, nullptr);
    EXPECT_NE(addressed->allocator->GetCreateFlags() & VulkanMemoryAllocator::kBufferDeviceAddressFlag, 0u);
    {
        // The inner scope destroys both buffers before CloseDevice, since a buffer keeps a
        // reference to its device and must not outlive it.
        std::unique_ptr<VulkanHardwareBuffer> hardware = VulkanHardwareBuffer::Create(
            *addressed, vk::BufferUsageFlagBits::eShaderDeviceAddress | vk::BufferUsageFlagBits::eStorageBuffer, 256);
        ASSERT_NE(hardware, nullptr);
        EXPECT_NE(hardware->GetDeviceAddress(), 0u);
        std::unique_ptr<VulkanSoftwareBuffer> software = VulkanSoftwareBuffer::Create(*addressed, 256);
        ASSERT_NE(software, nullptr);
        // 0x20000 is the shader device address bit. The exact match also shows that no
        // acceleration-structure bit was added.
        EXPECT_EQ(static_cast<uint32_t>(software->GetUsage()), 0x1F1u | 0x20000u);
        EXPECT_NE(software->GetDeviceAddress(), 0u);
        // Two live buffers with memory of their own can't share an address.
        EXPECT_NE(software->GetDeviceAddress(), hardware->GetDeviceAddress());
    }
    instance->CloseDevice(id);
}

// The counters and the real entry points are globals because a Vulkan entry point is a plain
// function pointer and can't carry state.
int destroyedBuffers = 0;
int freedMemories = 0;
PFN_vkDestroyBuffer realDestroyBuffer = nullptr;
PFN_vkFreeMemory realFreeMemory = nullptr;

// Stands in for vkDestroyBuffer. It leaves null handles out of the count, as Vulkan allows
// destroying them without effect, and passes each call on so that the buffer really goes.
VKAPI_ATTR void VKAPI_CALL CountDestroyBuffer(VkDevice device, VkBuffer buffer, VkAllocationCallbacks const* allocator) {
    destroyedBuffers += buffer != VK_NULL_HANDLE ? 1 : 0;
    realDestroyBuffer(device, buffer, allocator);
}

// The same for vkFreeMemory, which also accepts a null handle.
VKAPI_ATTR void VKAPI_CALL CountFreeMemory(VkDevice device, VkDeviceMemory memory, VkAllocationCallbacks const* allocator) {
    freedMemories += memory != VK_NULL_HANDLE ? 1 : 0;
    realFreeMemory(device, memory, allocator);
}

// Hands ready-made buffers and memory to a shader binding table and an acceleration structure,
// lets each go out of scope, and counts what was released.
TEST_F(BufferTest, RayTracingResourcesDestroyWhatTheyHold) {
    vk::DispatchLoaderDynamic const& d = logicalDevice->GetDispatcher();
    VulkanMemoryAllocator& allocator = *logicalDevice->allocator;
    vk::Buffer tableBuffer;
    VulkanMemoryAllocation tableMemory;
    // The table's buffer and memory come from the allocator, so their release shows in its
    // statistics. The structure's are made directly on the device, so theirs shows in the counted
    // calls.
    ASSERT_EQ(allocator.CreateBuffer(vk::BufferCreateInfo({}, 512, vk::BufferUsageFlagBits::eTransferSrc), {}, tableBuffer,
                                     tableMemory),
              vk::Result::eSuccess);

    vk::BufferCreateInfo const structureInfo({}, 1024, vk::BufferUsageFlagBits::eStorageBuffer);
    vk::Buffer structureBuffer;
    ASSERT_EQ(logicalDevice->device.createBuffer(&structureInfo, nullptr, &structureBuffer, d), vk::Result::eSuccess);
    // 1024 bytes of memory type 0. The buffer is never bound to this memory, which destroying the
    // one and freeing the other doesn't need.
    vk::MemoryAllocateInfo const memoryInfo(1024, 0);
    vk::DeviceMemory structureMemory;
    ASSERT_EQ(logicalDevice->device.allocateMemory(&memoryInfo, nullptr, &structureMemory, d), vk::Result::eSuccess);

    ScopedDispatchEntry destroyBuffer(instance->dispatcher.vkDestroyBuffer, &CountDestroyBuffer);
    ScopedDispatchEntry freeMemory(instance->dispatcher.vkFreeMemory, &CountFreeMemory);
    // The real functions must be stored before the first scope below ends, or the counting
    // functions would call through null.
    realDestroyBuffer = destroyBuffer.original;
    realFreeMemory = freeMemory.original;
    // Globals keep their values when the test is repeated in one process, so the counts start
    // again here.
    destroyedBuffers = 0;
    freedMemories = 0;
    {
        VulkanShaderBindingTable::Regions regions(5, vk::StridedDeviceAddressRegionKHR(0, 64, 64));
        VulkanShaderBindingTable table(*logicalDevice, regions, tableBuffer, tableMemory);
        EXPECT_EQ(table.GetRegions().size(), 5u);
    }
    // One buffer so far, the table's; the allocator must hold no allocation after it.
    EXPECT_EQ(destroyedBuffers, 1);
    EXPECT_EQ(allocator.CalculateStatistics().total.allocationCount, 0u);
    {
        // lavapipe has no acceleration structures: the handle stays empty.
        VulkanAccelerationStructure structure(*logicalDevice, structureBuffer, structureMemory, {});
    }
    // The counts run on across both scopes: one buffer from the table and one from the structure
    // make 2.
    EXPECT_EQ(destroyedBuffers, 2);
    // One free in total, for the memory given to the structure; the table's allocation went back
    // through the allocator.
    EXPECT_EQ(freedMemories, 1);
}

}  // namespace
}  // namespace kesh
