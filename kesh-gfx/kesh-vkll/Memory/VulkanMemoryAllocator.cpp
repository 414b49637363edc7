/*
 * Hands out Vulkan device memory for buffers and images by cutting ranges from large blocks, with
 * one list of blocks per memory type. CreateBuffer and CreateImage make the resource, ask the
 * driver what it needs, get a range through Allocate and bind it, undoing the earlier steps if a
 * later one fails. Allocate tries the suitable memory types in ranked order, and for each type
 * looks in existing blocks before asking the driver for a new one. A single lock guards the block
 * lists and their layouts. Host-visible blocks stay mapped for their whole life, so Flush and
 * Invalidate only have to work out which bytes to name.
 */
#include "kesh-gfx/kesh-vkll/Memory/VulkanMemoryAllocator.h"

#include "kesh-core/Logging/ScopedLog.h"
#include "kesh-core/Threading/ScopedLock.h"
#include "kesh-gfx/kesh-vkll/Device/RequirementNames.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanLogicalDevice.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanPhysicalDevice.h"

#include <algorithm>
#include <bit>
#include <cassert>
#include <optional>

namespace kesh {

// One vkAllocateMemory: its ranges, and where it is mapped when the host can see it.
struct MemoryBlock {
    MemoryBlock(uint32_t type, uint64_t size, uint64_t granularity, bool ownMemory)
        : memoryType(type), layout(size, granularity), dedicated(ownMemory) {}

    // Index into both the device's memory types and the allocator's block lists; Free uses it to
    // find the list that owns this block.
    uint32_t memoryType;
    vk::DeviceMemory memory;
    // Start of the mapping of the whole block, null when the host can't see the memory.
    // Allocations get this pointer plus their offset.
    void* mapped = nullptr;
    MemoryBlockLayout layout;
    // Memory of one resource of its own: freed with its only range.
    bool dedicated;
};

namespace {

// A block that can't be had at full size is tried at a half, a quarter and an eighth.
constexpr int kBlockSizeAttempts = 4;

// Division rather than a mask, so any alignment but 0 works. The constructor raises the atom size
// to at least 1 for this reason.
uint64_t AlignDown(uint64_t value, uint64_t alignment) {
    return value / alignment * alignment;
}

uint64_t AlignUp(uint64_t value, uint64_t alignment) {
    return (value + alignment - 1) / alignment * alignment;
}

}  // namespace

VulkanMemoryAllocator::VulkanMemoryAllocator(VulkanLogicalDevice const& owner, uint32_t flags)
    : device(owner),
      createFlags(flags),
      memoryProperties(owner.physicalDevice->memoryProperties),
      granularity(std::max<uint64_t>(owner.physicalDevice->properties.properties.limits.bufferImageGranularity, 1)),
      nonCoherentAtomSize(std::max<uint64_t>(owner.physicalDevice->properties.properties.limits.nonCoherentAtomSize, 1)) {}

std::unique_ptr<VulkanMemoryAllocator> VulkanMemoryAllocator::Create(VulkanLogicalDevice const& device) {
    Logger& logger = Logger::Instance();
    ScopedLog scope(logger, LogLevel::Info, "Creating VulkanMemoryAllocator");
    std::unique_ptr<VulkanMemoryAllocator> allocator(
        new VulkanMemoryAllocator(device, ComputeCreateFlags(device.requirements)));
    scope.Close(LogLevel::Info, "Successfully created VulkanMemoryAllocator");
    return allocator;
}

// Turns the device's requirements into flags that are fixed for the allocator's life: the budget
// flag decides where GetHeapBudgets takes its numbers from, the address flag what CreateBlock
// chains to each allocation.
uint32_t VulkanMemoryAllocator::ComputeCreateFlags(VulkanDeviceRequirements const& requirements) {
    constexpr char const* kMemoryBudget = "VK_EXT_memory_budget";
    uint32_t flags = 0;
    if (RequirementNames::Contains(requirements.requiredExtensions, kMemoryBudget) ||
        RequirementNames::Contains(requirements.desiredExtensions, kMemoryBudget))
        flags |= kMemoryBudgetFlag;
    // Serves as a question, not as a setting: only the feature asked about is set, and the
    // requirements are checked against it.
    vk::PhysicalDeviceVulkan12Features deviceAddress;
    deviceAddress.bufferDeviceAddress = VK_TRUE;
    if (requirements.AreFeaturesEnabled(deviceAddress))
        flags |= kBufferDeviceAddressFlag;
    return flags;
}

// Drops the types that the mask excludes or that lack a required flag, then puts those with the
// most preferred flags first. Missing preferred flags never rule a type out. If types 0, 1 and 3
// remain with 1, 2 and 1 preferred flags, the order is 1, 0, 3.
VulkanMemoryAllocator::MemoryTypeList VulkanMemoryAllocator::RankMemoryTypes(
    vk::PhysicalDeviceMemoryProperties const& properties, uint32_t typeBits, vk::MemoryPropertyFlags required,
    vk::MemoryPropertyFlags preferred) {
    MemoryTypeList types;
    for (uint32_t i = 0; i < properties.memoryTypeCount && i < VK_MAX_MEMORY_TYPES; ++i) {
        vk::MemoryPropertyFlags const flags = properties.memoryTypes[i].propertyFlags;
        if ((typeBits & (1u << i)) != 0 && (flags & required) == required)
            types.push_back(i);
    }
    auto const preferredCount = [&](uint32_t type) {
        return std::popcount(static_cast<uint32_t>(properties.memoryTypes[type].propertyFlags & preferred));
    };
    // The sort has to be stable: among equals the driver's own order holds, and Vulkan lists
    // memory types so that the earlier of two similar ones is the better choice.
    std::stable_sort(types.begin(), types.end(),
                     [&](uint32_t a, uint32_t b) { return preferredCount(a) > preferredCount(b); });
    return types;
}

VulkanMemoryAllocator::~VulkanMemoryAllocator() {
    // Blocks kept for reuse are released here, so the device must outlive the allocator, and every
    // allocation should have been freed before.
    for (std::vector<std::unique_ptr<MemoryBlock>>& typeBlocks : blocks) {
        for (std::unique_ptr<MemoryBlock>& block : typeBlocks) {
            assert(block->layout.IsEmpty() && "device memory still allocated when the allocator goes");
            DestroyBlock(*block);
        }
    }
}

// Leaves `allocation` cleared on failure. The result tells the cases apart: a size of 0, no memory
// type that fits, or the driver's error from the last type tried.
vk::Result VulkanMemoryAllocator::Allocate(vk::MemoryRequirements const& requirements,
                                           VulkanAllocationRequest const& request, MemoryResourceKind kind,
                                           bool dedicated, VulkanMemoryAllocation& allocation, vk::Buffer buffer,
                                           vk::Image image) {
    allocation = {};
    if (requirements.size == 0)
        return vk::Result::eErrorInitializationFailed;
    // A mask of 0 in the request means no wish of its own, so the resource's mask stands alone.
    // Otherwise a type must be in both: 0b1011 and 0b0110 leave type 1.
    uint32_t const typeBits =
        requirements.memoryTypeBits & (request.memoryTypeBits != 0 ? request.memoryTypeBits : ~0u);
    MemoryTypeList const types = RankMemoryTypes(memoryProperties, typeBits, request.requiredFlags, request.preferredFlags);
    if (types.empty())
        return vk::Result::eErrorFeatureNotPresent;
    // Tests' refusals; the load keeps the usual path free of a read-modify-write.
    if (refusalsLeft.load(std::memory_order_relaxed) != 0) [[unlikely]] {
        uint32_t left = refusalsLeft.load();
        // A failed exchange reloads `left`, so the loop ends either with one refusal taken or with
        // none remaining. Several threads together therefore can't take more refusals than were
        // set.
        while (left != 0 && !refusalsLeft.compare_exchange_weak(left, left - 1)) {
        }
        if (left != 0)
            return vk::Result::eErrorOutOfDeviceMemory;
    }

    // Held through the search and any driver allocation, so two threads can't both add a block for
    // lack of the same space. The functions called from here rely on it and must not take it
    // again.
    ScopedLock const locked(lock);
    vk::Result result = vk::Result::eErrorOutOfDeviceMemory;
    // A type that is out of memory is not the end: the next best one is tried, and only the last
    // error reaches the caller.
    for (uint32_t type : types) {
        result = AllocateOfType(type, requirements, kind, dedicated, allocation, buffer, image);
        if (result == vk::Result::eSuccess)
            return result;
    }
    return result;
}

// Needs the lock held by the caller. Tries three ways in turn: a block of its own for large or
// dedicated requests, a free range in a shared block, then a new shared block.
vk::Result VulkanMemoryAllocator::AllocateOfType(uint32_t type, vk::MemoryRequirements const& requirements,
                                                 MemoryResourceKind kind, bool dedicated,
                                                 VulkanMemoryAllocation& allocation, vk::Buffer buffer,
                                                 vk::Image image) {
    std::vector<std::unique_ptr<MemoryBlock>>& typeBlocks = blocks[type];
    // Requests above half a block would leave space that is hard to fill, so they get memory of
    // exactly their size.
    if (dedicated || requirements.size > kBlockSize / 2) {
        std::unique_ptr<MemoryBlock> block;
        vk::Result const result = CreateBlock(type, requirements.size, true, buffer, image, block);
        if (result != vk::Result::eSuccess)
            return result;
        // The layout is new and as large as the request, so the range starts at 0, which satisfies
        // every alignment. Recording it lets Free treat this block like the others.
        block->layout.Allocate(requirements.size, 1, kind);
        Fill(allocation, *block, 0, requirements.size);
        typeBlocks.push_back(std::move(block));
        return vk::Result::eSuccess;
    }

    // Flushes widen to whole atoms: in memory the host must flush, ranges start on an atom
    // so that a flush never reaches into the range before.
    uint64_t alignment = std::max<uint64_t>(requirements.alignment, 1);
    vk::MemoryPropertyFlags const flags = memoryProperties.memoryTypes[type].propertyFlags;
    // Vulkan gives both values as powers of two, so the larger is a multiple of the smaller and
    // satisfies both: alignment 16 with atoms of 64 gives 64.
    if ((flags & vk::MemoryPropertyFlagBits::eHostVisible) && !(flags & vk::MemoryPropertyFlagBits::eHostCoherent))
        alignment = std::max(alignment, nonCoherentAtomSize);

    for (std::unique_ptr<MemoryBlock>& block : typeBlocks) {
        // This memory has exactly one range and may be tied to one resource, so nothing else may
        // be placed in it.
        if (block->dedicated)
            continue;
        if (std::optional<uint64_t> const offset = block->layout.Allocate(requirements.size, alignment, kind)) {
            Fill(allocation, *block, *offset, requirements.size);
            return vk::Result::eSuccess;
        }
    }

    vk::Result result = vk::Result::eErrorOutOfDeviceMemory;
    uint64_t blockSize = kBlockSize;
    // Halves the size after each failure but stops before the block gets too small. A request of
    // 0.3 of kBlockSize is tried at full and half size, not at a quarter. The loop runs at least
    // once, since larger requests were handled above.
    for (int attempt = 0; attempt < kBlockSizeAttempts && blockSize >= requirements.size; ++attempt, blockSize /= 2) {
        std::unique_ptr<MemoryBlock> block;
        result = CreateBlock(type, blockSize, false, {}, {}, block);
        if (result != vk::Result::eSuccess)
            continue;
        // The first range of an empty block starts at 0, with no neighbours to keep away from, so
        // size is the only condition and the loop has checked it.
        std::optional<uint64_t> const offset = block->layout.Allocate(requirements.size, alignment, kind);
        assert(offset && "a new block takes any request up to its size");
        Fill(allocation, *block, *offset, requirements.size);
        typeBlocks.push_back(std::move(block));
        return vk::Result::eSuccess;
    }
    return result;
}

// Allocates the memory and maps it if the host can see it. `block` is set only when both succeed;
// adding it to a list is left to the caller.
vk::Result VulkanMemoryAllocator::CreateBlock(uint32_t type, uint64_t size, bool dedicated, vk::Buffer buffer,
                                              vk::Image image, std::unique_ptr<MemoryBlock>& block) {
    vk::DispatchLoaderDynamic const& d = device.GetDispatcher();
    vk::MemoryAllocateInfo info(size, type);
    vk::MemoryAllocateFlagsInfo addressFlags(vk::MemoryAllocateFlagBits::eDeviceAddress);
    vk::MemoryDedicatedAllocateInfo dedicatedTo(image, buffer);
    // Each structure goes to the front of the pNext chain, keeping what was there behind it. They
    // are locals, so the driver call that reads them has to happen in this function.
    if ((createFlags & kBufferDeviceAddressFlag) != 0) {
        addressFlags.pNext = info.pNext;
        info.pNext = &addressFlags;
    }
    // Shared blocks pass two null handles and skip this. Vulkan allows only one of the two to be
    // set, which the callers keep to.
    if (buffer || image) {
        dedicatedTo.pNext = info.pNext;
        info.pNext = &dedicatedTo;
    }
    auto created = std::make_unique<MemoryBlock>(type, size, granularity, dedicated);
    vk::Result result = device.device.allocateMemory(&info, nullptr, &created->memory, d);
    if (result != vk::Result::eSuccess)
        return result;
    if (memoryProperties.memoryTypes[type].propertyFlags & vk::MemoryPropertyFlagBits::eHostVisible) {
        result = device.device.mapMemory(created->memory, 0, VK_WHOLE_SIZE, {}, &created->mapped, d);
        if (result != vk::Result::eSuccess) {
            // The handle is a plain value and MemoryBlock has no destructor that frees it, so the
            // memory must be given back by hand here.
            device.device.freeMemory(created->memory, nullptr, d);
            return result;
        }
    }
    block = std::move(created);
    return vk::Result::eSuccess;
}

// Releases the driver's memory only. The MemoryBlock itself stays in its list until the caller
// erases it or the list goes.
void VulkanMemoryAllocator::DestroyBlock(MemoryBlock& block) {
    // Freeing the memory ends its mapping too.
    device.device.freeMemory(block.memory, nullptr, device.GetDispatcher());
    block.memory = nullptr;
    block.mapped = nullptr;
}

void VulkanMemoryAllocator::Fill(VulkanMemoryAllocation& allocation, MemoryBlock& block, uint64_t offset,
                                 uint64_t size) const {
    allocation.memoryType = block.memoryType;
    allocation.memory = block.memory;
    allocation.offset = offset;
    allocation.size = size;
    allocation.mappedData = block.mapped != nullptr ? static_cast<uint8_t*>(block.mapped) + offset : nullptr;
    // Stays valid while the list grows or shrinks, because the list holds pointers and the block
    // itself doesn't move.
    allocation.block = &block;
}

// Does nothing for a cleared allocation, and clears the one it frees, so a second call with the
// same object is harmless. Copies of the allocation are not cleared.
void VulkanMemoryAllocator::Free(VulkanMemoryAllocation& allocation) {
    MemoryBlock* const block = allocation.block;
    if (block == nullptr)
        return;
    ScopedLock const locked(lock);
    // Must come before the reset, which wipes the offset.
    block->layout.Free(allocation.offset);
    allocation = {};
    if (!block->layout.IsEmpty())
        return;

    // An empty shared block stays while it is the type's only empty one, so that a steady
    // allocate-and-free doesn't allocate device memory each time.
    std::vector<std::unique_ptr<MemoryBlock>>& typeBlocks = blocks[block->memoryType];
    if (!block->dedicated) {
        // This block has just become empty and counts itself, so 1 means there is no other and it
        // stays. With 2, this one goes and the other stays.
        size_t emptyBlocks = 0;
        for (std::unique_ptr<MemoryBlock> const& other : typeBlocks)
            emptyBlocks += !other->dedicated && other->layout.IsEmpty() ? 1 : 0;
        if (emptyBlocks <= 1)
            return;
    }
    auto const found = std::find_if(typeBlocks.begin(), typeBlocks.end(),
                                    [&](std::unique_ptr<MemoryBlock> const& other) { return other.get() == block; });
    assert(found != typeBlocks.end());
    // Destroyed before the erase, since the erase deletes the object that `block` points to.
    DestroyBlock(*block);
    typeBlocks.erase(found);
}

// On failure both outputs are empty and nothing is left behind. On success the caller owns both
// and gives them back together through DestroyBuffer.
vk::Result VulkanMemoryAllocator::CreateBuffer(vk::BufferCreateInfo const& info, VulkanAllocationRequest const& request,
                                               vk::Buffer& buffer, VulkanMemoryAllocation& allocation) {
    buffer = nullptr;
    allocation = {};
    if (info.size == 0)
        return vk::Result::eErrorInitializationFailed;
    vk::DispatchLoaderDynamic const& d = device.GetDispatcher();
    vk::Buffer created;
    vk::Result result = device.device.createBuffer(&info, nullptr, &created, d);
    if (result != vk::Result::eSuccess)
        return result;

    vk::BufferMemoryRequirementsInfo2 const requirementsInfo(created);
    vk::MemoryDedicatedRequirements dedicated;
    vk::MemoryRequirements2 requirements;
    // Chained so that the same query also reports whether the driver wants this buffer in memory
    // of its own. A mere preference is followed like a requirement.
    requirements.pNext = &dedicated;
    device.device.getBufferMemoryRequirements2(&requirementsInfo, &requirements, d);
    bool const ownMemory = dedicated.prefersDedicatedAllocation || dedicated.requiresDedicatedAllocation;
    result = Allocate(requirements.memoryRequirements, request, MemoryResourceKind::Linear, ownMemory, allocation,
                      ownMemory ? created : vk::Buffer(), {});
    if (result == vk::Result::eSuccess) {
        result = static_cast<vk::Result>(d.vkBindBufferMemory(device.device, created, allocation.memory, allocation.offset));
        // Frees the range and clears `allocation`, so the caller never sees memory for a buffer
        // that doesn't exist.
        if (result != vk::Result::eSuccess)
            Free(allocation);
    }
    // Reached by a failed allocation as well as a failed bind; the buffer exists in both cases and
    // has to go.
    if (result != vk::Result::eSuccess) {
        device.device.destroyBuffer(created, nullptr, d);
        return result;
    }
    buffer = created;
    return vk::Result::eSuccess;
}

// The buffer goes before its memory, so that the range can't be handed out again while a buffer is
// still bound to it. Either argument may be empty.
void VulkanMemoryAllocator::DestroyBuffer(vk::Buffer buffer, VulkanMemoryAllocation& allocation) {
    if (buffer)
        device.device.destroyBuffer(buffer, nullptr, device.GetDispatcher());
    Free(allocation);
}

// Takes the same steps as CreateBuffer, with the same promise on failure; what differs is that the
// tiling decides the resource kind.
vk::Result VulkanMemoryAllocator::CreateImage(vk::ImageCreateInfo const& info, VulkanAllocationRequest const& request,
                                              vk::Image& image, VulkanMemoryAllocation& allocation) {
    image = nullptr;
    allocation = {};
    if (info.extent.width == 0 || info.extent.height == 0 || info.extent.depth == 0 || info.mipLevels == 0 ||
        info.arrayLayers == 0)
        return vk::Result::eErrorInitializationFailed;
    vk::DispatchLoaderDynamic const& d = device.GetDispatcher();
    vk::Image created;
    vk::Result result = device.device.createImage(&info, nullptr, &created, d);
    if (result != vk::Result::eSuccess)
        return result;

    vk::ImageMemoryRequirementsInfo2 const requirementsInfo(created);
    vk::MemoryDedicatedRequirements dedicated;
    vk::MemoryRequirements2 requirements;
    requirements.pNext = &dedicated;
    device.device.getImageMemoryRequirements2(&requirementsInfo, &requirements, d);
    bool const ownMemory = dedicated.prefersDedicatedAllocation || dedicated.requiresDedicatedAllocation;
    // The layout uses this to keep optimal images off the granularity pages of linear neighbours.
    // Buffers count as linear throughout.
    MemoryResourceKind const kind =
        info.tiling == vk::ImageTiling::eOptimal ? MemoryResourceKind::Optimal : MemoryResourceKind::Linear;
    result = Allocate(requirements.memoryRequirements, request, kind, ownMemory, allocation, {},
                      ownMemory ? created : vk::Image());
    if (result == vk::Result::eSuccess) {
        result = static_cast<vk::Result>(d.vkBindImageMemory(device.device, created, allocation.memory, allocation.offset));
        if (result != vk::Result::eSuccess)
            Free(allocation);
    }
    if (result != vk::Result::eSuccess) {
        device.device.destroyImage(created, nullptr, d);
        return result;
    }
    image = created;
    return vk::Result::eSuccess;
}

// Same order as for buffers: the image first, then the range it was bound to.
void VulkanMemoryAllocator::DestroyImage(vk::Image image, VulkanMemoryAllocation& allocation) {
    if (image)
        device.device.destroyImage(image, nullptr, device.GetDispatcher());
    Free(allocation);
}

// Turns a range relative to the allocation into whole atoms relative to the memory. For an
// allocation at 256 of 100 bytes, offset 10, size 20 and atoms of 64, bytes 266 to 286 widen to
// 256 to 320, so the result is offset 256, size 64. A size of 0 in the result means there is
// nothing to do.
VulkanMemoryAllocator::FlushRange VulkanMemoryAllocator::ComputeFlushRange(uint64_t allocationOffset,
                                                                           uint64_t allocationSize, uint64_t offset,
                                                                           uint64_t size, uint64_t atomSize,
                                                                           uint64_t memorySize) {
    if (offset >= allocationSize)
        return {allocationOffset, 0};
    // Clips to the allocation's end, so a huge size such as VK_WHOLE_SIZE means the rest of it and
    // can't overflow the sum below.
    uint64_t const length = std::min(size, allocationSize - offset);
    if (length == 0)
        return {allocationOffset, 0};
    uint64_t const begin = AlignDown(allocationOffset + offset, atomSize);
    // Rounding up may pass the end of the memory, and Vulkan accepts a partial atom only there.
    // With 1000 bytes of memory and atoms of 64, an end of 990 rounds to 1024 and is cut to 1000.
    uint64_t const end = std::min(AlignUp(allocationOffset + offset + length, atomSize), memorySize);
    return {begin, end - begin};
}

vk::Result VulkanMemoryAllocator::Flush(VulkanMemoryAllocation const& allocation, uint64_t offset, uint64_t size) const {
    if (!allocation.IsValid())
        return vk::Result::eSuccess;
    // Counted before the memory type is looked at, so calls on coherent memory, which never reach
    // the driver, count too. Relaxed order is enough for plain counters.
    flushCalls.fetch_add(1, std::memory_order_relaxed);
    flushBytes.fetch_add(size, std::memory_order_relaxed);
    std::optional<vk::MappedMemoryRange> const mapped = GetNonCoherentRange(allocation, offset, size);
    return mapped ? device.device.flushMappedMemoryRanges(1, &*mapped, device.GetDispatcher()) : vk::Result::eSuccess;
}

// The counterpart of Flush for reading what the device wrote: same range, but no counters.
vk::Result VulkanMemoryAllocator::Invalidate(VulkanMemoryAllocation const& allocation, uint64_t offset,
                                             uint64_t size) const {
    if (!allocation.IsValid())
        return vk::Result::eSuccess;
    std::optional<vk::MappedMemoryRange> const mapped = GetNonCoherentRange(allocation, offset, size);
    return mapped ? device.device.invalidateMappedMemoryRanges(1, &*mapped, device.GetDispatcher())
                  : vk::Result::eSuccess;
}

// Gives no range when the driver need not be called, either because the memory is coherent or
// because the range is empty.
std::optional<vk::MappedMemoryRange> VulkanMemoryAllocator::GetNonCoherentRange(
    VulkanMemoryAllocation const& allocation, uint64_t offset, uint64_t size) const {
    if (IsHostCoherent(allocation.memoryType))
        return std::nullopt;
    // The block's full size is the limit, not the allocation's, since widening to atoms may go
    // past the allocation. That size is fixed when the block is made, so it is read without the
    // lock.
    FlushRange const range = ComputeFlushRange(allocation.offset, allocation.size, offset, size, nonCoherentAtomSize,
                                               allocation.block->layout.GetSize());
    if (range.size == 0)
        return std::nullopt;
    return vk::MappedMemoryRange(allocation.memory, range.offset, range.size);
}

VulkanMemoryRecord VulkanMemoryAllocator::DescribeMemory(VulkanMemoryAllocation const& allocation) const {
    return {allocation.memory, allocation.size, IsHostCoherent(allocation.memoryType)};
}

bool VulkanMemoryAllocator::IsHostCoherent(uint32_t memoryType) const {
    return static_cast<bool>(memoryProperties.memoryTypes[memoryType].propertyFlags &
                             vk::MemoryPropertyFlagBits::eHostCoherent);
}

// Counts each type once, then adds the result to its heap and to the total. The lock is held
// throughout, so the three levels agree with each other.
VulkanMemoryAllocator::Statistics VulkanMemoryAllocator::CalculateStatistics() const {
    Statistics statistics;
    ScopedLock const locked(lock);
    for (uint32_t type = 0; type < memoryProperties.memoryTypeCount; ++type) {
        MemoryBlockLayout::Statistics& typeStatistics = statistics.memoryType[type];
        for (std::unique_ptr<MemoryBlock> const& block : blocks[type]) {
            ++typeStatistics.blockCount;
            typeStatistics.blockBytes += block->layout.GetSize();
            block->layout.AddStatistics(typeStatistics);
        }
        // Several types can share a heap, so their numbers add up here.
        statistics.memoryHeap[memoryProperties.memoryTypes[type].heapIndex].Add(typeStatistics);
        statistics.total.Add(typeStatistics);
    }
    return statistics;
}

// Block and allocation bytes come from this allocator's own records; usage and budget come from
// the driver when the budget flag is set and are estimated otherwise.
std::vector<VulkanMemoryAllocator::HeapBudget> VulkanMemoryAllocator::GetHeapBudgets() const {
    // Takes and releases the lock itself, so the driver is asked without it and its numbers may be
    // from a slightly later moment.
    Statistics const statistics = CalculateStatistics();
    std::vector<HeapBudget> budgets(memoryProperties.memoryHeapCount);
    bool const queried = (createFlags & kMemoryBudgetFlag) != 0;
    vk::PhysicalDeviceMemoryBudgetPropertiesEXT const driverBudget =
        queried ? device.QueryMemoryBudget() : vk::PhysicalDeviceMemoryBudgetPropertiesEXT();
    for (uint32_t heap = 0; heap < memoryProperties.memoryHeapCount; ++heap) {
        HeapBudget& budget = budgets[heap];
        budget.blockBytes = statistics.memoryHeap[heap].blockBytes;
        budget.allocationBytes = statistics.memoryHeap[heap].allocationBytes;
        if (queried) {
            budget.usage = driverBudget.heapUsage[heap];
            budget.budget = driverBudget.heapBudget[heap];
        } else {
            // Without the driver's figures, only this allocator's own blocks are known, and the
            // budget is taken as 80% of the heap: 1000 bytes give 800.
            budget.usage = budget.blockBytes;
            budget.budget = memoryProperties.memoryHeaps[heap].size / 10 * 8;
        }
    }
    return budgets;
}

}  // namespace kesh
