// The allocator on lavapipe: blocks, dedicated memory, statistics, budgets, and buffers and
// images made and destroyed from several threads.
#include "kesh-gfx/kesh-vkll/Memory/VulkanMemoryAllocator.h"

#include "kesh-gfx/kesh-vkll/Buffers/VulkanHardwareBuffer.h"
#include "kesh-gfx/kesh-vkll/Buffers/VulkanSoftwareBuffer.h"
#include "kesh-gfx/kesh-vkll/Buffers/VulkanStagingBuffer.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanPhysicalDevice.h"
#include "kesh-gfx/kesh-vkll/Device/tests/VulkanTestInstance.h"
#include "kesh-gfx/kesh-vkll/Images/VulkanImage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <thread>
#include <variant>
#include <vector>

namespace kesh {
namespace {

using AllocatorTest = test::VulkanDeviceTest;

constexpr uint64_t kMiB = 1 << 20;

TEST_F(AllocatorTest, RangesShareBlocksAndLargeOnesGetTheirOwnMemory) {
    VulkanMemoryAllocator& allocator = *logicalDevice->allocator;
    // Size, alignment and type mask; ~0u lets the request alone decide on the type.
    vk::MemoryRequirements const small(256, 256, ~0u);
    VulkanAllocationRequest request;
    // Preferred, not required: a type without the property would still do, it would just rank
    // lower.
    request.preferredFlags = vk::MemoryPropertyFlagBits::eDeviceLocal;

    std::vector<VulkanMemoryAllocation> ranges(3);
    for (VulkanMemoryAllocation& range : ranges)
        ASSERT_EQ(allocator.Allocate(small, request, MemoryResourceKind::Linear, false, range), vk::Result::eSuccess);
    for (VulkanMemoryAllocation const& range : ranges) {
        // The same memory object means that the three ranges were cut from one block instead of
        // getting an object each.
        EXPECT_EQ(range.memory, ranges.front().memory);
        EXPECT_EQ(range.memoryType, ranges.front().memoryType);
        EXPECT_EQ(range.size, 256u);
        EXPECT_EQ(range.offset % 256, 0u);
        // lavapipe's memory is host-visible: mapped once, each range at its offset.
        ASSERT_NE(range.mappedData, nullptr);
        // `mappedData` already includes the range's offset, so callers write through it without
        // adding anything. Differences are compared because the mapping's base address isn't known
        // here.
        EXPECT_EQ(static_cast<uint8_t*>(range.mappedData) - static_cast<uint8_t*>(ranges.front().mappedData),
                  static_cast<ptrdiff_t>(range.offset - ranges.front().offset));
    }
    EXPECT_NE(ranges[0].offset, ranges[1].offset);

    // Above half a block: memory of its own, at offset 0.
    VulkanMemoryAllocation large;
    // 40 MiB is above half of the 64 MiB block, so size alone decides it: `dedicated` is false.
    ASSERT_EQ(allocator.Allocate({40 * kMiB, 256, ~0u}, request, MemoryResourceKind::Optimal, false, large),
              vk::Result::eSuccess);
    EXPECT_NE(large.memory, ranges.front().memory);
    EXPECT_EQ(large.offset, 0u);

    uint32_t const type = ranges.front().memoryType;
    uint32_t const heap = device->memoryProperties.memoryTypes[type].heapIndex;
    VulkanMemoryAllocator::Statistics statistics = allocator.CalculateStatistics();
    // The four ranges come from the same request and mask and land in one memory type. Its
    // figures, its heap's and the total must therefore be identical.
    for (MemoryBlockLayout::Statistics const* s : {&statistics.memoryType[type], &statistics.memoryHeap[heap], &statistics.total}) {
        EXPECT_EQ(s->blockCount, 2u);
        EXPECT_EQ(s->blockBytes, VulkanMemoryAllocator::kBlockSize + 40 * kMiB);
        EXPECT_EQ(s->allocationCount, 4u);
        EXPECT_EQ(s->allocationBytes, 3 * 256 + 40 * kMiB);
        EXPECT_EQ(s->allocationSizeMin, 256u);
        EXPECT_EQ(s->allocationSizeMax, 40 * kMiB);
        // The large range fills its memory completely and adds no unused range. The one counted is
        // the rest of the shared block behind its three ranges of 256 bytes.
        EXPECT_EQ(s->unusedRangeCount, 1u);
        EXPECT_EQ(s->unusedRangeSizeMax, VulkanMemoryAllocator::kBlockSize - 3 * 256);
    }

    allocator.Free(large);
    // Free also resets the caller's record, so a stale copy of the range doesn't linger in it.
    EXPECT_FALSE(large.IsValid());
    for (VulkanMemoryAllocation& range : ranges)
        allocator.Free(range);
    // The emptied block stays as the type's spare.
    statistics = allocator.CalculateStatistics();
    EXPECT_EQ(statistics.total.blockCount, 1u);
    EXPECT_EQ(statistics.total.allocationCount, 0u);
    EXPECT_EQ(statistics.total.allocationBytes, 0u);
}

TEST_F(AllocatorTest, AFullBlockIsFollowedByAnotherAndOnlyOneEmptyBlockStays) {
    VulkanMemoryAllocator& allocator = *logicalDevice->allocator;
    // 30 MiB stays below the 32 MiB from which a range gets its own memory. Two fit into a block
    // of 64 MiB, and the 4 MiB left over can't take another.
    vk::MemoryRequirements const third(30 * kMiB, 4096, ~0u);
    std::vector<VulkanMemoryAllocation> ranges(5);
    for (VulkanMemoryAllocation& range : ranges)
        ASSERT_EQ(allocator.Allocate(third, {}, MemoryResourceKind::Linear, false, range), vk::Result::eSuccess);
    EXPECT_EQ(ranges[0].memory, ranges[1].memory);
    EXPECT_NE(ranges[1].memory, ranges[2].memory);
    // Five ranges at two to a block: 2 + 2 + 1.
    EXPECT_EQ(allocator.CalculateStatistics().total.blockCount, 3u);
    for (VulkanMemoryAllocation& range : ranges)
        allocator.Free(range);
    // The first block runs empty first and is kept as the spare. The second and third find an
    // empty block already there when their last range goes, and are freed.
    EXPECT_EQ(allocator.CalculateStatistics().total.blockCount, 1u);
}

TEST_F(AllocatorTest, UnsatisfiableRequestsAreRefused) {
    VulkanMemoryAllocator& allocator = *logicalDevice->allocator;
    VulkanMemoryAllocation allocation;
    EXPECT_EQ(allocator.Allocate({0, 1, ~0u}, {}, MemoryResourceKind::Linear, false, allocation),
              vk::Result::eErrorInitializationFailed);
    VulkanAllocationRequest impossible;
    // Vulkan allows no memory type that is both protected and host-visible, so this fails on any
    // device.
    impossible.requiredFlags = vk::MemoryPropertyFlagBits::eProtected | vk::MemoryPropertyFlagBits::eHostVisible;
    EXPECT_EQ(allocator.Allocate({256, 1, ~0u}, impossible, MemoryResourceKind::Linear, false, allocation),
              vk::Result::eErrorFeatureNotPresent);
    // A mask of 0 in the requirements means that the resource accepts no type at all, unlike
    // `memoryTypeBits` 0 in the request, which means no restriction.
    EXPECT_EQ(allocator.Allocate({256, 1, 0u}, {}, MemoryResourceKind::Linear, false, allocation),
              vk::Result::eErrorFeatureNotPresent);
    // Covers the three refusals above, which share the record: none may leave it half filled.
    EXPECT_FALSE(allocation.IsValid());
    vk::Buffer buffer;
    EXPECT_EQ(allocator.CreateBuffer(vk::BufferCreateInfo({}, 0, vk::BufferUsageFlagBits::eVertexBuffer), {}, buffer, allocation),
              vk::Result::eErrorInitializationFailed);
    EXPECT_FALSE(buffer);
    // An empty extent never reaches the driver, for which it would be invalid.
    vk::ImageCreateInfo const empty({}, vk::ImageType::e2D, vk::Format::eR8G8B8A8Unorm, {0, 16, 1}, 1, 1,
                                    vk::SampleCountFlagBits::e1, vk::ImageTiling::eOptimal, vk::ImageUsageFlagBits::eSampled);
    vk::Image image;
    EXPECT_EQ(allocator.CreateImage(empty, {}, image, allocation), vk::Result::eErrorInitializationFailed);
    EXPECT_FALSE(image);
    // The refusals must come before any block is made, or a block without ranges would be left
    // here.
    EXPECT_EQ(allocator.CalculateStatistics().total.blockCount, 0u);
}

TEST_F(AllocatorTest, HeapBudgetsComeFromTheDriverOrFromTheBlocks) {
    VulkanMemoryAllocator& allocator = *logicalDevice->allocator;
    // One small buffer is enough to bring a whole block into being, so that block bytes and
    // allocation bytes differ.
    std::unique_ptr<VulkanHardwareBuffer> buffer =
        VulkanHardwareBuffer::Create(*logicalDevice, vk::BufferUsageFlagBits::eVertexBuffer, 1000);
    ASSERT_NE(buffer, nullptr);
    std::vector<VulkanMemoryAllocator::HeapBudget> const budgets = allocator.GetHeapBudgets();
    ASSERT_EQ(budgets.size(), device->memoryProperties.memoryHeapCount);
    // Budgets are per heap while an allocation knows its memory type, so the heap is looked up
    // through the type.
    uint32_t const heap = device->memoryProperties.memoryTypes[buffer->GetAllocation().memoryType].heapIndex;
    EXPECT_EQ(budgets[heap].blockBytes, VulkanMemoryAllocator::kBlockSize);
    // Compared with the range's own size instead of 1000, since a buffer may need more memory than
    // the bytes asked for.
    EXPECT_EQ(budgets[heap].allocationBytes, buffer->GetAllocation().size);
    if (allocator.GetCreateFlags() & VulkanMemoryAllocator::kMemoryBudgetFlag) {
        vk::PhysicalDeviceMemoryBudgetPropertiesEXT const driver = logicalDevice->QueryMemoryBudget();
        EXPECT_EQ(budgets[heap].budget, driver.heapBudget[heap]);
        // The driver's usage is an estimate for the process and may include memory that didn't
        // come from this allocator, so it isn't compared with the block bytes.
        EXPECT_GT(budgets[heap].usage, 0u);
    } else {
        EXPECT_EQ(budgets[heap].usage, budgets[heap].blockBytes);
        // Dividing first matters for an exact match: a heap of 1005 bytes gives 100 * 8 = 800,
        // where multiplying first would give 804.
        EXPECT_EQ(budgets[heap].budget, device->memoryProperties.memoryHeaps[heap].size / 10 * 8);
    }
}

// Where a live resource lies, for checks of placement on the device.
struct Placement {
    vk::DeviceMemory memory;
    uint64_t offset;
    uint64_t size;
    // What the driver asks for the resource, not what the allocator says it used, so the check is
    // independent of the allocator.
    uint64_t alignment;
    bool image;
};

TEST_F(AllocatorTest, BuffersAndImagesAreBoundAlignedAndApartByGranularity) {
    // At least 1, because it is used as a divisor below.
    uint64_t const granularity = std::max<uint64_t>(device->properties.properties.limits.bufferImageGranularity, 1);
    vk::DispatchLoaderDynamic const& d = logicalDevice->GetDispatcher();
    std::mt19937 random(29);
    std::vector<std::unique_ptr<VulkanHardwareBuffer>> buffers;
    std::vector<std::unique_ptr<VulkanImage>> images;
    for (int step = 0; step < 300; ++step) {
        // Creating and destroying are equally likely, and a destroy with nothing to destroy is
        // skipped. Holes of varied sizes thus open up between live resources and are filled again
        // by either kind.
        switch (random() % 4) {
            case 0:
                if (!buffers.empty())
                    buffers.erase(buffers.begin() + random() % buffers.size());
                break;
            case 1:
                if (!images.empty())
                    images.erase(images.begin() + random() % images.size());
                break;
            case 2: {
                auto image = std::make_unique<VulkanImage>(
                    *logicalDevice,
                    ImageFormat{ImageDimension::Image2D, 1 + static_cast<uint32_t>(random() % 100),
                                1 + static_cast<uint32_t>(random() % 100), 0, vk::Format::eR8G8B8A8Unorm, 0, false},
                    vk::SampleCountFlagBits::e1);
                ASSERT_TRUE(image->CreateImageAndBindNewMemory(vk::ImageUsageFlagBits::eSampled));
                images.push_back(std::move(image));
                break;
            }
            default:
                buffers.push_back(VulkanHardwareBuffer::Create(*logicalDevice, vk::BufferUsageFlagBits::eUniformBuffer,
                                                               1 + random() % 20000));
                ASSERT_NE(buffers.back(), nullptr);
                break;
        }

        // Rebuilt after each step from the live resources, so a bad placement shows up in the step
        // that caused it.
        std::vector<Placement> placements;
        for (auto const& buffer : buffers) {
            vk::MemoryRequirements requirements;
            logicalDevice->device.getBufferMemoryRequirements(buffer->GetBuffer(), &requirements, d);
            VulkanMemoryAllocation const& at = buffer->GetAllocation();
            placements.push_back({at.memory, at.offset, at.size, requirements.alignment, false});
        }
        for (auto const& image : images) {
            vk::MemoryRequirements requirements;
            logicalDevice->device.getImageMemoryRequirements(image->GetImage(), &requirements, d);
            VulkanMemoryAllocation const& at = image->GetAllocation();
            placements.push_back({at.memory, at.offset, at.size, requirements.alignment, true});
        }
        // Groups the ranges by memory object and puts them in offset order, so that comparing
        // neighbours is enough to find an overlap. The order of the handles themselves means
        // nothing.
        std::sort(placements.begin(), placements.end(), [](Placement const& a, Placement const& b) {
            return std::make_pair(static_cast<VkDeviceMemory>(a.memory), a.offset) <
                   std::make_pair(static_cast<VkDeviceMemory>(b.memory), b.offset);
        });
        for (size_t i = 0; i < placements.size(); ++i)
            ASSERT_EQ(placements[i].offset % placements[i].alignment, 0u);
        for (size_t i = 1; i < placements.size(); ++i) {
            Placement const& a = placements[i - 1];
            Placement const& b = placements[i];
            if (a.memory != b.memory)
                continue;
            // Equality is fine: a range may start right where the one before it ends.
            ASSERT_LE(a.offset + a.size, b.offset) << "overlap";
            if (a.image != b.image) {
                // The page of the last byte of `a` against that of the first byte of `b`. With
                // pages of 1024, a range ending at 1024 has its last byte in page 0, so one of the
                // other kind may start at 1024 but not at 1000 + 20 after one that ends at 1000.
                ASSERT_NE((a.offset + a.size - 1) / granularity, b.offset / granularity) << "shared page";
            }
        }
    }
}

// A buffer of one of the three kinds.
using AnyBuffer = std::variant<std::unique_ptr<VulkanHardwareBuffer>, std::unique_ptr<VulkanSoftwareBuffer>,
                               std::unique_ptr<VulkanStagingBuffer>>;

TEST_F(AllocatorTest, ThousandBuffersOnFourThreadsLeaveNothingBehind) {
    constexpr int kThreads = 4;
    constexpr int kBuffersPerThread = 250;
    std::vector<std::thread> threads;
    // One slot per thread, sized before the threads start. Each thread writes its own element, so
    // no lock is needed, and the main thread reads them after joining.
    std::vector<int> failures(kThreads, 0);
    for (int t = 0; t < kThreads; ++t) {
        // `t` is captured by value since the loop changes it while the thread runs; the rest is
        // shared by reference and outlives the threads, which are joined below.
        threads.emplace_back([&, t] {
            // A generator of its own for each thread, as std::mt19937 can't be used from several
            // at once without a lock.
            std::mt19937 random(1000 + t);
            std::vector<AnyBuffer> live;
            int made = 0;
            // Runs on after the last buffer is made until all are destroyed, so the frees happen
            // on the four threads too, in competition with the others.
            while (made < kBuffersPerThread || !live.empty()) {
                // Make more while there are more to make, destroying a random one now and then.
                if (made < kBuffersPerThread && (live.empty() || random() % 3 != 0)) {
                    // One buffer in eight may reach 4 MiB, the rest stay within 64 KiB. All are
                    // far below half a block, so their size alone doesn't give them memory of
                    // their own.
                    uint64_t const size = 1 + random() % (random() % 8 == 0 ? 4 * kMiB : 64 * 1024);
                    AnyBuffer buffer;
                    bool created = false;
                    // The case number is also the index in AnyBuffer: assigning the pointer
                    // selects that alternative, and std::get with another index would throw.
                    switch (random() % 3) {
                        case 0:
                            buffer = VulkanHardwareBuffer::Create(*logicalDevice, vk::BufferUsageFlagBits::eVertexBuffer, size);
                            created = std::get<0>(buffer) != nullptr;
                            break;
                        case 1:
                            buffer = VulkanSoftwareBuffer::Create(*logicalDevice, size);
                            created = std::get<1>(buffer) != nullptr;
                            break;
                        default:
                            buffer = VulkanStagingBuffer::Create(*logicalDevice, size, TransferDirection::Upload);
                            created = std::get<2>(buffer) != nullptr;
                            break;
                    }
                    // Failures are counted and checked after the join. A buffer that couldn't be
                    // made is still stored, as a null pointer, and counted in `made`, so the loop
                    // ends even if creation keeps failing.
                    failures[t] += created ? 0 : 1;
                    live.push_back(std::move(buffer));
                    ++made;
                } else {
                    // Erasing destroys the buffer and with it gives its memory back, at a random
                    // place among the live ones instead of in order of creation.
                    live.erase(live.begin() + random() % live.size());
                }
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(failures, std::vector<int>(kThreads, 0));

    VulkanMemoryAllocator::Statistics const statistics = logicalDevice->allocator->CalculateStatistics();
    EXPECT_EQ(statistics.total.allocationCount, 0u);
    EXPECT_EQ(statistics.total.allocationBytes, 0u);
    for (uint32_t type = 0; type < device->memoryProperties.memoryTypeCount; ++type) {
        SCOPED_TRACE(type);
        // A type may keep one empty block as its spare. A second would mean that two threads
        // emptying blocks at the same time both kept theirs.
        EXPECT_LE(statistics.memoryType[type].blockCount, 1u);
    }
}

}  // namespace
}  // namespace kesh
