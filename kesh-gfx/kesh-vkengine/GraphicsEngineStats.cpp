// The engine's statistics text: the frame rate and the managers' figures, the device with its
// memory heaps, and the memory types.
#include "kesh-gfx/kesh-vkengine/GraphicsEngine.h"

#include "kesh-gfx/kesh-vkengine/BufferManager.h"
#include "kesh-gfx/kesh-vkengine/ImageManager.h"
#include "kesh-gfx/kesh-vkengine/MemoryText.h"
#include "kesh-gfx/kesh-vkengine/PipelineManager.h"
#include "kesh-gfx/kesh-vkengine/Shaders/ShaderManager.h"
#include "kesh-gfx/kesh-vkengine/SyncManager.h"
#include "kesh-gfx/kesh-vkengine/TransferManager.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanLogicalDevice.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanPhysicalDevice.h"
#include "kesh-gfx/kesh-vkll/Memory/VulkanMemoryAllocator.h"
#include "kesh-gfx/kesh-vkll/Output/GfxOutputManager.h"

#include <vulkan/vulkan.hpp>

#include <limits>
#include <span>

namespace kesh {

namespace {

using MemoryStatistics = MemoryBlockLayout::Statistics;

// Names of the memory heap flag bits, by bit; null for a bit without a name.
constexpr char const* kHeapFlagNames[] = {" DeviceLocal |", " MultiInstance |", nullptr, " TileMemoryQCOM |"};
// Names of the memory property flag bits, by bit.
constexpr char const* kMemoryPropertyNames[] = {
    " DeviceLocal |", " HostVisible |",       " HostCoherent |",       " HostCached |",    " LazilyAllocated |",
    " Protected |",   " DeviceCoherentAMD |", " DeviceUncachedAMD |", " RdmaCapableNV |",
};

// The flags as Vulkan-Hpp spells them ("{ DeviceLocal | HostVisible }", "{}" for none)
// without the braces' inner blanks: "DeviceLocal | HostVisible".
String FormatFlags(uint32_t bits, std::span<char const* const> names) {
    std::string text = "{";
    for (size_t bit = 0; bit < names.size(); ++bit) {
        if ((bits & (1u << bit)) != 0 && names[bit] != nullptr)
            text += names[bit];
    }
    if (text.size() > 1)
        text.back() = '}';
    else
        text = "{}";
    return String(text).ReplaceAll("{ ", "").ReplaceAll(" }", "");
}

}  // namespace

String FormatHeapFlags(uint32_t bits) {
    return FormatFlags(bits, kHeapFlagNames);
}

String FormatMemoryPropertyFlags(uint32_t bits) {
    return FormatFlags(bits, kMemoryPropertyNames);
}

namespace {

// Appends the parts (Strings and C strings), then a line feed.
template <typename... Parts>
void AppendLine(String& text, Parts const&... parts) {
    ((text += parts), ...);
    text += "\n";
}

// The lines every heap and memory type shows of its allocations, the last followed by a
// blank line. `allocationsLabel` differs between the two.
void AppendMemoryStatistics(String& text, MemoryStatistics const& statistics, char const* allocationsLabel) {
    AppendLine(text, "Num Blocks: ", String(statistics.blockCount));
    AppendLine(text, allocationsLabel, String(statistics.allocationCount));
    AppendLine(text, "Num Unused Ranges: ", String(statistics.unusedRangeCount));
    AppendLine(text, "Used Memory (MB): ", FormatMegabytes(statistics.allocationBytes));
    AppendLine(text, "Reserved Memory (MB): ", FormatMegabytes(statistics.blockBytes - statistics.allocationBytes));
    AppendLine(text, "Allocation Size Min/Max (MB): ", FormatMegabytes(statistics.allocationSizeMin), "/",
               FormatMegabytes(statistics.allocationSizeMax));
    AppendLine(text, "Unused Range Size Min/Max (MB): ", FormatMegabytes(statistics.unusedRangeSizeMin), "/",
               FormatMegabytes(statistics.unusedRangeSizeMax), "\n");
}

template <typename Manager>
void AppendManagerStats(String& text, Manager const* manager) {
    if (manager != nullptr)
        AppendLine(text, manager->GetStats().ToString(), "\n");
}

}  // namespace

void GraphicsEngine::BuildStatsStrings(String* stats, String* device, String* memoryTypes) const {
    if (stats != nullptr) {
        // Before the first measurement the rate is 0 and a frame takes forever.
        float const frameMillis =
            framesPerSecond > 0.0f ? 1000.0f / framesPerSecond : std::numeric_limits<float>::infinity();
        String& text = *stats;
        AppendLine(text, "FPS: ", String(framesPerSecond, 2), " (", String(frameMillis, 1), "ms)\n");
        AppendManagerStats(text, imageManager.get());
        AppendManagerStats(text, bufferManager.get());
        AppendManagerStats(text, transferManager.get());
        AppendManagerStats(text, shaderManager.get());
        AppendManagerStats(text, pipelineManager.get());
        AppendManagerStats(text, syncManager.get());
        text += "Num Outputs: ";
        text += String(outputManager != nullptr ? outputManager->GetOutputCount() : uint64_t(0));
    }

    VulkanLogicalDevice const* logicalDevice = GetLogicalDevice();
    if (logicalDevice == nullptr)
        return;
    VulkanMemoryAllocator::Statistics const memory = logicalDevice->allocator->CalculateStatistics();
    VulkanPhysicalDevice const& physical = *logicalDevice->physicalDevice;
    vk::PhysicalDeviceMemoryProperties const& properties = physical.memoryProperties;

    if (device != nullptr) {
        String& text = *device;
        AppendLine(text, "Device Name: ", String(physical.properties.properties.deviceName.data()));
        AppendLine(text, "Device Type: ", String(vk::to_string(physical.properties.properties.deviceType)), "\n");
        for (uint32_t i = 0; i < properties.memoryHeapCount; ++i) {
            vk::MemoryHeap const& heap = properties.memoryHeaps[i];
            AppendLine(text, "Memory Heap: ", String(i));
            AppendLine(text, "Max Size (MB): ", FormatMegabytes(heap.size));
            AppendLine(text, "Flags: ", FormatHeapFlags(static_cast<uint32_t>(heap.flags)));
            AppendMemoryStatistics(text, memory.memoryHeap[i], "Num Allocations: ");
        }
    }

    if (memoryTypes != nullptr) {
        String& text = *memoryTypes;
        for (uint32_t i = 0; i < properties.memoryTypeCount; ++i) {
            vk::MemoryType const& type = properties.memoryTypes[i];
            AppendLine(text, "Memory Type: ", String(i));
            AppendLine(text, "Heap Index: ", String(type.heapIndex));
            AppendLine(text, "Flags: ", FormatMemoryPropertyFlags(static_cast<uint32_t>(type.propertyFlags)));
            AppendMemoryStatistics(text, memory.memoryType[i], "Num Allocation: ");
        }
    }
}

}  // namespace kesh
