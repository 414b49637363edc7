// FrameGraph::Compile: readies a filled graph for execution.
#include "kesh-gfx/kesh-vkengine/Frame/FrameGraph.h"

#include "kesh-core/Logging/Logger.h"
#include "kesh-gfx/kesh-vkengine/Frame/FrameGraphDumper.h"
#include "kesh-gfx/kesh-vkengine/Frame/PassInfo.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanFence.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanLogicalDevice.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanPhysicalDevice.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanQueryPool.h"

namespace kesh {

bool FrameGraph::Compile() {
    Logger& logger = Logger::Instance();
    bool hasOutput = false;
    for (uint64_t i = 0; i < imageCount && !hasOutput; ++i)
        hasOutput = images[i].kind == ImageStatusKind::ExternalOutput;
    if (!hasOutput) {
        logger.Print(LogLevel::Error, "FrameGraph compilation failed, no outputs have been registered.");
        return false;
    }

    outputFence.reset();
    outputFence = spareFence != nullptr ? std::move(spareFence) : VulkanFence::Create(device, false);
    if (outputFence == nullptr) {
        logger.Print(LogLevel::Error, "FrameGraph compilation failed, failed creating output synchronization.");
        return false;
    }

    CullAndScalePasses();

    if (debugSettings.imageDumpFolder)
        DumpInputImages();

    if (debugSettings.gpuTimestamps && !passes.empty())
        PrepareTimestamps();
    return true;
}

// From the last pass to the first, each pass looks for the external output it feeds: one of
// its own outputs, or an output of a later pass that reads, directly or through other later
// passes, an image it writes. Only inputs and outputs link passes; storage images don't, and
// nor does writing an image a pass doesn't read. The first output met gives the pass its UI
// scale; a graphics pass that meets none is dropped when culling is on. The images listed on
// the way are marked with the walk's stamp, so a membership test costs one look-up and the
// walk over n passes takes O(n^2) steps at worst.
void FrameGraph::CullAndScalePasses() {
    if (listedAt.size() < imageCount)
        listedAt.resize(imageCount, 0);
    auto list = [this](MLID const& id) {
        if (id.index < listedAt.size())
            listedAt[id.index] = walkStamp;
    };

    for (size_t p = passes.size(); p-- > 0;) {
        PassInfo& pass = *passes[p];
        ++walkStamp;
        bool anyListed = false;
        std::optional<float> reached;
        for (PassOutput const& output : pass.outputs) {
            reached = FindUIScale(output.image.id);
            if (reached)
                break;
            list(output.image.id);
            anyListed = true;
        }
        for (size_t q = p + 1; !reached && anyListed && q < passes.size(); ++q) {
            PassInfo const& later = *passes[q];
            bool linked = false;
            for (PassImageUse<FrameGraphImage> const& input : later.inputs) {
                if (IsListed(input.image.id)) {
                    linked = true;
                    break;
                }
            }
            if (!linked)
                continue;
            for (PassOutput const& output : later.outputs) {
                reached = FindUIScale(output.image.id);
                if (reached)
                    break;
                list(output.image.id);
            }
        }

        if (reached) {
            pass.uiScale = *reached;
            continue;
        }
        if (debugSettings.cullUnusedPasses && dynamic_cast<PassInfoGfx*>(&pass) != nullptr) {
            std::unique_ptr<PassInfo> removed = std::move(passes[p]);
            passes.erase(passes.begin() + static_cast<std::ptrdiff_t>(p));
            RecyclePassRecord(std::move(removed));
        }
    }
}

bool FrameGraph::IsListed(MLID const& id) const {
    return id.index < listedAt.size() && listedAt[id.index] == walkStamp && FindImageStatus(id) != nullptr;
}

// The input images as they are before the frame's passes run, in place of an earlier dump's.
void FrameGraph::DumpInputImages() {
    File const& folder = *debugSettings.imageDumpFolder;
    FrameGraphDumper::DeleteImageDumps(folder);
    for (uint64_t i = 0; i < imageCount; ++i) {
        if (images[i].kind == ImageStatusKind::InputImage || images[i].kind == ImageStatusKind::InputStorageImage)
            FrameGraphDumper::DumpImage(*this, GetImageID(i), folder);
    }
}

void FrameGraph::PrepareTimestamps() {
    uint64_t const queryCount = 2 * passes.size();
    cpuPassTimes.resize(queryCount, 0);

    VulkanPhysicalDevice const& physical = *device.physicalDevice;
    bool const canTime = physical.graphicsQueueFamily &&
                         physical.queueFamilies[*physical.graphicsQueueFamily].timestampValidBits != 0;
    // Without support, or when the pool can't be made, this frame is simply not timed.
    timestampPool = canTime ? VulkanQueryPool::Create(device, vk::QueryType::eTimestamp, queryCount, {}) : nullptr;
    if (timestampPool != nullptr) {
        device.device.resetQueryPool(timestampPool->GetHandle(), 0, static_cast<uint32_t>(timestampPool->GetQueryCount()),
                                     device.GetDispatcher());
    }
}

}  // namespace kesh
