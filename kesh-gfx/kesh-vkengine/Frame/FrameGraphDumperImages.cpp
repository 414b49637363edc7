// The frame-graph dump's image read-back: one GPU image into TIFF or DDS files, layer by layer.
#include "kesh-gfx/kesh-vkengine/Frame/FrameGraphDumper.h"

#include "kesh-codec/Codecs/Image/DDSWriter.h"
#include "kesh-codec/Codecs/Image/TIFFWriter.h"
#include "kesh-core/IO/File.h"
#include "kesh-core/Logging/Logger.h"
#include "kesh-gfx/kesh-vkengine/Frame/FrameGraph.h"
#include "kesh-gfx/kesh-vkengine/Frame/TransientAllocator.h"
#include "kesh-gfx/kesh-vkengine/ImageManager.h"
#include "kesh-gfx/kesh-vkll/Buffers/VulkanStagingBuffer.h"
#include "kesh-gfx/kesh-vkll/Device/SingleSubmit.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanCommandBuffer.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanFence.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanLogicalDevice.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanPhysicalDevice.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanQueue.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanQueueFamily.h"
#include "kesh-gfx/kesh-vkll/Images/VulkanImage.h"

#include <cmath>
#include <cstring>
#include <vector>

namespace kesh {

namespace {

using Stage = vk::PipelineStageFlagBits2;
using Access = vk::AccessFlagBits2;

// Copies a GPU image into a staging buffer and writes each layer as a TIFF or DDS file. The
// DumpImage overload taking an ID resolves a graph image and its current layout, then calls the
// other, which does the work. Two tables decide up front whether that is possible: FindDumpFormat
// picks conversion and file kind, FindLayoutScope the barrier scopes. The copy is recorded between
// two layout barriers, submitted to the graphics queue and waited for; only after the memory is
// invalidated may WriteLayer read it.
enum class Conversion { None, R8, R8G8, SwapRedBlue, A2B10G10R10, HalfToFloat };

// How a format is written: its texel size as copied, the conversion, and the file.
struct DumpFormat {
    // Size in the copied buffer, not in the file: a 16-bit float texel is 8 bytes here and 16 once
    // widened. The layer offsets are computed from it.
    uint32_t texelBytes = 0;
    Conversion conversion = Conversion::None;
    // 8 or 16 for a TIFF file; 0 for DDS.
    uint32_t tiffBits = 0;
    // Describes the texels after conversion and is read only when tiffBits is 0.
    dds::DXGI_FORMAT dxgi = dds::DXGI_FORMAT_UNKNOWN;
};

// The table of formats that can be dumped; an empty result makes DumpImage refuse the image. sRGB
// and linear variants share an entry because the stored bytes are written without any change of
// colour space. A new entry must match what WriteLayer does for its conversion.
std::optional<DumpFormat> FindDumpFormat(vk::Format format) {
    switch (format) {
    case vk::Format::eR8Unorm:
    case vk::Format::eR8Srgb:
        return DumpFormat{1, Conversion::R8, 8};
    case vk::Format::eR8G8Unorm:
    case vk::Format::eR8G8Srgb:
        return DumpFormat{2, Conversion::R8G8, 8};
    case vk::Format::eR8G8B8A8Unorm:
    case vk::Format::eR8G8B8A8Srgb:
        return DumpFormat{4, Conversion::None, 8};
    case vk::Format::eB8G8R8A8Unorm:
    case vk::Format::eB8G8R8A8Srgb:
        return DumpFormat{4, Conversion::SwapRedBlue, 8};
    case vk::Format::eA2B10G10R10UnormPack32:
        // TIFF output is 8 or 16 bits per channel here, so 10-bit channels are widened to 16 to
        // keep their precision.
        return DumpFormat{4, Conversion::A2B10G10R10, 16};
    case vk::Format::eR16G16B16A16Unorm:
        return DumpFormat{8, Conversion::None, 16};
    case vk::Format::eR32G32B32A32Sfloat:
        return DumpFormat{16, Conversion::None, 0, dds::DXGI_FORMAT_R32G32B32A32_FLOAT};
    case vk::Format::eR32G32Sfloat:
        return DumpFormat{8, Conversion::None, 0, dds::DXGI_FORMAT_R32G32_FLOAT};
    case vk::Format::eR32Sfloat:
        return DumpFormat{4, Conversion::None, 0, dds::DXGI_FORMAT_R32_FLOAT};
    case vk::Format::eD32Sfloat:
        return DumpFormat{4, Conversion::None, 0, dds::DXGI_FORMAT_D32_FLOAT};
    case vk::Format::eR16G16B16A16Sfloat:
        // The file format is the 32-bit one because WriteLayer widens the halves before writing.
        return DumpFormat{8, Conversion::HalfToFloat, 0, dds::DXGI_FORMAT_R32G32B32A32_FLOAT};
    default:
        return std::nullopt;
    }
}

// The side of the barriers around the copy that isn't the transfer, by the image's layout.
struct LayoutScope {
    vk::PipelineStageFlags2 before;
    vk::AccessFlags2 beforeAccess;
    vk::PipelineStageFlags2 after;
    vk::AccessFlags2 afterAccess;
};

// `before` names the work the copy has to wait for, `after` the work that has to wait for the
// copy. A layout without an entry, such as eUndefined, gives an empty result, and DumpImage stops
// before it records anything.
std::optional<LayoutScope> FindLayoutScope(vk::ImageLayout layout) {
    vk::PipelineStageFlags2 const shaders = Stage::eVertexShader | Stage::eFragmentShader | Stage::eComputeShader;
    switch (layout) {
    case vk::ImageLayout::eShaderReadOnlyOptimal:
        return LayoutScope{shaders, Access::eMemoryRead, shaders, Access::eMemoryRead};
    case vk::ImageLayout::eGeneral:
        return LayoutScope{shaders, Access::eMemoryRead | Access::eMemoryWrite, shaders,
                           Access::eMemoryRead | Access::eMemoryWrite};
    case vk::ImageLayout::eColorAttachmentOptimal:
        return LayoutScope{Stage::eColorAttachmentOutput, Access::eColorAttachmentWrite, Stage::eColorAttachmentOutput,
                           Access::eMemoryWrite};
    case vk::ImageLayout::eDepthStencilAttachmentOptimal:
        return LayoutScope{Stage::eLateFragmentTests, Access::eDepthStencilAttachmentWrite, Stage::eLateFragmentTests,
                           Access::eDepthStencilAttachmentWrite};
    default:
        return std::nullopt;
    }
}

// Widens an IEEE 754 half to a float bit by bit: 1 sign, 5 exponent and 10 mantissa bits become 1,
// 8 and 23. Each half has an exact float, so nothing is rounded.
float HalfToFloat(uint16_t half) {
    uint32_t const sign = static_cast<uint32_t>(half & 0x8000u) << 16;
    uint32_t exponent = (half >> 10) & 0x1fu;
    uint32_t mantissa = half & 0x3ffu;
    uint32_t bits = 0;
    if (exponent == 0x1f) {
        bits = sign | 0x7f800000u | (mantissa << 13);  // infinity or NaN
    } else if (exponent != 0) {
        // 112 is the difference of the exponent biases, 127 - 15. For 1.0, 0x3C00, the exponent 15
        // becomes 127 and the bits are 0x3F800000.
        bits = sign | ((exponent + 112) << 23) | (mantissa << 13);
    } else if (mantissa != 0) {
        // Subnormal: normalise it.
        exponent = 113;
        // Shifts until the leading one reaches bit 10, lowering the exponent each time. The
        // smallest value, 0x0001, takes 10 shifts, so the exponent ends at 103, which is 2^-24.
        // The loop ends because the mantissa isn't zero here.
        while ((mantissa & 0x400u) == 0) {
            mantissa <<= 1;
            --exponent;
        }
        // The leading one is masked off, since a normal float implies it.
        bits = sign | (exponent << 23) | ((mantissa & 0x3ffu) << 13);
    } else {
        bits = sign;
    }
    float value = 0.0f;
    // memcpy reinterprets the bits without breaking the aliasing rules.
    std::memcpy(&value, &bits, sizeof(value));
    return value;
}

// Writes one layer, converting it into `scratch` where the file needs another texel layout.
bool WriteLayer(File const& file, DumpFormat const& dump, uint32_t width, uint32_t height, uint8_t* texels,
                std::vector<uint8_t>& scratch) {
    // Widened before the multiplication, so a large image doesn't overflow 32 bits.
    uint64_t const count = uint64_t{width} * height;
    void const* pixels = texels;
    switch (dump.conversion) {
    case Conversion::None:
        break;
    case Conversion::R8:
    case Conversion::R8G8:
        // Both formats become four 8-bit channels: missing colours are 0 and alpha is opaque, so
        // an R8 texel of 200 is written as 200, 0, 0, 255. `scratch` is reused by the following
        // layers and keeps its memory.
        scratch.resize(count * 4);
        for (uint64_t i = 0; i < count; ++i) {
            bool const twoChannels = dump.conversion == Conversion::R8G8;
            scratch[i * 4 + 0] = texels[i * dump.texelBytes];
            scratch[i * 4 + 1] = twoChannels ? texels[i * 2 + 1] : 0;
            scratch[i * 4 + 2] = 0;
            scratch[i * 4 + 3] = 255;
        }
        pixels = scratch.data();
        break;
    case Conversion::SwapRedBlue:
        // Done in place, so the copied texels are changed; a second call on the same layer would
        // swap them back.
        for (uint64_t i = 0; i < count; ++i)
            std::swap(texels[i * 4], texels[i * 4 + 2]);
        break;
    case Conversion::A2B10G10R10: {
        scratch.resize(count * 8);
        auto channel = [](uint32_t value, float maximum) {
            // Scales to the full 16-bit range and drops the fraction: 1023 of 1023 gives 65535, an
            // alpha of 1 of 3 gives 21845.
            return static_cast<uint16_t>((static_cast<float>(value) / maximum) * 65535.0f);
        };
        for (uint64_t i = 0; i < count; ++i) {
            uint32_t packed = 0;
            std::memcpy(&packed, texels + i * 4, sizeof(packed));
            // Red lies in the lowest ten bits and alpha in the top two, so the array is already in
            // the R, G, B, A order of the file.
            uint16_t const rgba[4] = {channel(packed & 0x3ffu, 1023.0f), channel((packed >> 10) & 0x3ffu, 1023.0f),
                                      channel((packed >> 20) & 0x3ffu, 1023.0f), channel(packed >> 30, 3.0f)};
            std::memcpy(scratch.data() + i * 8, rgba, sizeof(rgba));
        }
        pixels = scratch.data();
        break;
    }
    case Conversion::HalfToFloat:
        scratch.resize(count * 16);
        // Runs over channels, not texels: four per texel, each read from 2 bytes and written to 4.
        // The result is twice as large as the source, so it can't be converted in place.
        for (uint64_t i = 0; i < count * 4; ++i) {
            uint16_t half = 0;
            std::memcpy(&half, texels + i * 2, sizeof(half));
            float const value = HalfToFloat(half);
            std::memcpy(scratch.data() + i * 4, &value, sizeof(value));
        }
        pixels = scratch.data();
        break;
    }
    if (dump.tiffBits != 0)
        return TIFFWriter::Write(file, width, height, pixels, dump.tiffBits, TIFFWriter::AlphaType::Straight);
    return DDSWriter::Write(file, width, height, dump.dxgi, pixels, DDSWriter::AlphaType::Straight);
}

// Builds a layout change without stages and accesses, which the caller must fill in. The ignored
// queue families mean that no ownership is transferred.
vk::ImageMemoryBarrier2 LayoutBarrier(VulkanImage const& image, vk::ImageAspectFlags aspect, vk::ImageLayout from,
                                      vk::ImageLayout to) {
    vk::ImageMemoryBarrier2 barrier;
    barrier.oldLayout = from;
    barrier.newLayout = to;
    barrier.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    barrier.image = image.GetImage();
    // Covers all mip levels and layers although only level 0 is copied, so the image has a single
    // layout at any time.
    barrier.subresourceRange = vk::ImageSubresourceRange(aspect, 0, VK_REMAINING_MIP_LEVELS, 0, VK_REMAINING_ARRAY_LAYERS);
    return barrier;
}

// Records the barrier as a pipeline barrier of the core command, which every device has: the
// stages and accesses the dump uses all lie in the first 32 bits, where both forms agree.
void RecordBarrier(vk::CommandBuffer commands, vk::ImageMemoryBarrier2 const& barrier,
                   vk::DispatchLoaderDynamic const& dispatcher) {
    // Goes through the 64-bit value of the flags and keeps the lower half; a flag above bit 31
    // would be lost without notice, so one must not be added to the scopes.
    auto low = [](auto flags) { return static_cast<uint32_t>(static_cast<uint64_t>(flags)); };
    vk::ImageMemoryBarrier const legacy(vk::AccessFlags(low(barrier.srcAccessMask)),
                                        vk::AccessFlags(low(barrier.dstAccessMask)), barrier.oldLayout,
                                        barrier.newLayout, barrier.srcQueueFamilyIndex, barrier.dstQueueFamilyIndex,
                                        barrier.image, barrier.subresourceRange);
    commands.pipelineBarrier(vk::PipelineStageFlags(low(barrier.srcStageMask)),
                             vk::PipelineStageFlags(low(barrier.dstStageMask)), {}, {}, {}, legacy, dispatcher);
}

}  // namespace

// Looks the image up and dumps it in the layout the graph has recorded for it. That record has to
// match the work submitted so far, or the first barrier would name the wrong old layout.
bool FrameGraphDumper::DumpImage(FrameGraph const& graph, MLID id, File const& folder) {
    ImageStatus const* status = graph.FindImageStatus(id);
    ImageManager const* imageManager = graph.GetManagers().imageManager;
    if (status == nullptr || imageManager == nullptr)
        return false;
    VulkanImage const* image = status->GetImage(*imageManager);
    if (image == nullptr)
        return false;
    return DumpImage(graph, ToNodeID(id, image), *image, status->currentLayout, folder);
}

bool FrameGraphDumper::DumpImage(FrameGraph const& graph, String const& node, VulkanImage const& image,
                                 vk::ImageLayout layout, File const& folder) {
    ImageFormat const& format = image.GetFormat();
    // Format, usage and layout are all checked before anything is allocated or recorded, so a
    // refused image costs no GPU work.
    std::optional<DumpFormat> const dump = FindDumpFormat(format.format);
    if (!dump) {
        Logger::Instance().Print(LogLevel::Error, "Failed dumping image. Format '", format.ToString(),
                                 "' is not supported.");
        return false;
    }
    // A swapchain's image is a copy's source only where the surface allowed it.
    if (!(image.GetUsage() & vk::ImageUsageFlagBits::eTransferSrc)) {
        Logger::Instance().Print(LogLevel::Warning, "Skipping the dump of image '", node,
                                 "', it was made without transfer source usage.");
        return false;
    }
    std::optional<LayoutScope> const scope = FindLayoutScope(layout);
    if (!scope)
        return false;
    folder.Create();

    VulkanCommandBuffer* commandBuffer = graph.GetTransientAllocator().CreateGraphicsCommandBuffer(true);
    if (commandBuffer == nullptr)
        return false;
    VulkanLogicalDevice const& device = graph.GetDevice();
    // A layer count of 0 or 1 both mean a single layer.
    uint32_t const layers = format.layers > 1 ? static_cast<uint32_t>(format.layers) : 1;
    // The copy packs the layers tightly; 16-bit float images arrive at their own size, so
    // their layers are found by the copied size, not by the widened size of the buffer.
    uint64_t const layerBytes = uint64_t{format.width} * format.height * dump->texelBytes;
    // The larger of the two sizes is used, so the tightly packed copy fits whatever size the
    // format reports. For 1920 x 1080 in 16-bit float, a layer is 1920 * 1080 * 8 = 16588800
    // bytes.
    uint64_t const bufferSize = std::max(format.CalculateMemorySize(false, true), layerBytes * layers);
    std::unique_ptr<VulkanStagingBuffer> staging = VulkanStagingBuffer::Create(device, bufferSize, TransferDirection::Readback);
    if (staging == nullptr) {
        Logger::Instance().Print(LogLevel::Error, "Failed dumping image. Could not create staging buffer.");
        return false;
    }
    std::unique_ptr<VulkanFence> fence = VulkanFence::Create(device, false);
    if (fence == nullptr) {
        Logger::Instance().Print(LogLevel::Error, "Failed dumping image. Could not create fence.");
        return false;
    }

    if (!commandBuffer->BeginRecording(vk::CommandBufferUsageFlagBits::eOneTimeSubmit))
        return false;
    vk::CommandBuffer const commands = commandBuffer->GetHandle();
    vk::DispatchLoaderDynamic const& dispatcher = device.GetDispatcher();
    // eD32Sfloat is the only depth format in the table; every other entry is colour.
    vk::ImageAspectFlags const aspect =
        format.format == vk::Format::eD32Sfloat ? vk::ImageAspectFlagBits::eDepth : vk::ImageAspectFlagBits::eColor;

    // Makes the copy wait for earlier work on the image and makes its writes visible to the
    // transfer.
    vk::ImageMemoryBarrier2 toTransfer = LayoutBarrier(image, aspect, layout, vk::ImageLayout::eTransferSrcOptimal);
    toTransfer.srcStageMask = scope->before;
    toTransfer.srcAccessMask = scope->beforeAccess;
    toTransfer.dstStageMask = Stage::eTransfer;
    toTransfer.dstAccessMask = Access::eMemoryRead;
    RecordBarrier(commands, toTransfer, dispatcher);

    // The zero row length and image height mean tightly packed rows and layers, so layer n starts
    // at n * layerBytes, where the loop at the end looks for it. Only mip level 0 is copied.
    vk::BufferImageCopy const region(0, 0, 0, vk::ImageSubresourceLayers(aspect, 0, 0, layers), {0, 0, 0},
                                     {format.width, format.height, 1});
    commands.copyImageToBuffer(image.GetImage(), vk::ImageLayout::eTransferSrcOptimal, staging->GetBuffer(), region,
                               dispatcher);

    // Returns the image to its old layout. The graph's status isn't touched by the dump, so
    // without this its recorded layout would be wrong for the passes that follow.
    vk::ImageMemoryBarrier2 back = LayoutBarrier(image, aspect, vk::ImageLayout::eTransferSrcOptimal, layout);
    back.srcStageMask = Stage::eTransfer;
    back.srcAccessMask = Access::eMemoryRead;
    back.dstStageMask = scope->after;
    back.dstAccessMask = scope->afterAccess;
    RecordBarrier(commands, back, dispatcher);
    if (!commandBuffer->EndRecording())
        return false;

    VulkanPhysicalDevice const& physical = *device.physicalDevice;
    if (!physical.graphicsQueueFamily)
        return false;
    // The first queue of the graphics family takes the work; the family must be known, which the
    // check above makes sure of.
    VulkanQueue& queue = *device.queueFamilies[*physical.graphicsQueueFamily]->queues.front();
    SingleSubmit submit(*commandBuffer);
    submit.signalFence = fence.get();
    if (!queue.Submit(*submit.BuildSubmitInfo(), fence.get()))
        return false;
    // Blocks until the GPU is done. The staging buffer and the fence are destroyed when the
    // function returns, so no return may be placed between the submission and this wait.
    fence->WaitForTrigger();
    // Read-back memory may be cached without being coherent: the copy must be made visible.
    if (device.allocator->Invalidate(staging->GetAllocation(), 0, VK_WHOLE_SIZE) != vk::Result::eSuccess) {
        Logger::Instance().Print(LogLevel::Error, "Failed dumping image. Could not invalidate the read-back memory.");
        return false;
    }

    auto* data = static_cast<uint8_t*>(staging->GetMappedData());
    std::vector<uint8_t> scratch;
    bool written = true;
    for (uint32_t layer = 0; layer < layers; ++layer) {
        // Gives names like "3_1[0].tiff". IsImageDumpName and the SVG links parse this form, so
        // all three must change together.
        File const file = folder.GetChildFile(node + "[" + String(layer) + "]" + (dump->tiffBits != 0 ? ".tiff" : ".dds"));
        // WriteLayer stands left of the &&, so it runs for the remaining layers even after one has
        // failed.
        written = WriteLayer(file, *dump, format.width, format.height, data + layer * layerBytes, scratch) && written;
    }
    return written;
}

}  // namespace kesh
