/*
 * Finds or builds graphics pipelines and the render passes they need, and reports counts and
 * creation times for graphics, compute and ray tracing pipelines. A request is compared with the
 * stored configs first; on a miss the render pass, the program and its shader modules are looked
 * up and fed to a PipelineFactory, and the result is stored beside its config. One lock guards the
 * render passes and graphics pipelines through both search and creation. SetupCaching adds a
 * pipeline cache that later creations use and the destructor saves.
 */
#include "kesh-gfx/kesh-vkengine/PipelineManager.h"

#include "kesh-core/Logging/Logger.h"
#include "kesh-core/Logging/ScopedLog.h"
#include "kesh-core/Threading/ScopedLock.h"
#include "kesh-core/Time.h"
#include "kesh-gfx/kesh-vkengine/Shaders/ShaderManager.h"
#include "kesh-gfx/kesh-vkengine/Shaders/ShaderProgram.h"
#include "kesh-gfx/kesh-vkll/Buffers/VulkanShaderBindingTable.h"
#include "kesh-gfx/kesh-vkll/Pipelines/PipelineFactory.h"
#include "kesh-gfx/kesh-vkll/Pipelines/VulkanPipeline.h"
#include "kesh-gfx/kesh-vkll/Pipelines/VulkanPipelineCache.h"
#include "kesh-gfx/kesh-vkll/Pipelines/VulkanRenderPass.h"

#include <algorithm>

namespace kesh {

namespace {

bool IsSameLayout(VulkanRenderPass const& renderPass, RenderPassLayout const& layout) {
    return renderPass.numMultiSamples == layout.numMultiSamples &&
           renderPass.colorAttachments == layout.colorAttachments &&
           renderPass.depthStencilAttachment == layout.depthStencilAttachment;
}

// Pops from the back, so the newest entry goes first.
template <typename T>
void DestroyNewestFirst(std::vector<T>& list) {
    while (!list.empty())
        list.pop_back();
}

}  // namespace

// The streams are copied one by one because the proxy only views the caller's array, while a
// stored config outlives the call.
GraphicsPipelineConfig::GraphicsPipelineConfig(RenderPassLayout const& layout, ProgramHandle const& programHandle,
                                               SpecializationConstants const& specializationConstants,
                                               ArrayProxy<VertexStreamFormat const> streams, RenderState const& state)
    : renderPassLayout(layout), program(programHandle), constants(specializationConstants), renderState(state) {
    for (VertexStreamFormat const& stream : streams)
        vertexStreams.push_back(stream);
}

bool GraphicsPipelineConfig::operator==(GraphicsPipelineConfig const& other) const {
    // The program's ID first: the cheapest test, and the one that tells most stored keys apart.
    return program.GetID() == other.program.GetID() && renderPassLayout == other.renderPassLayout &&
           constants == other.constants && vertexStreams == other.vertexStreams && renderState == other.renderState;
}

// Compares a stored config with loose arguments, so a hit needs no temporary config. It must test
// the same fields as operator==, or the two lookups of FindOrCreatePipeline would disagree.
bool GraphicsPipelineConfig::Matches(RenderPassLayout const& layout, ProgramHandle const& programHandle,
                                     SpecializationConstants const& specializationConstants,
                                     ArrayProxy<VertexStreamFormat const> streams, RenderState const& state) const {
    return program.GetID() == programHandle.GetID() && renderPassLayout == layout &&
           constants == specializationConstants &&
           std::equal(vertexStreams.begin(), vertexStreams.end(), streams.begin(), streams.end()) &&
           renderState == state;
}

void PipelineManager::CreationTimes::Add(int64_t nanoseconds) {
    minimum = std::min(minimum, nanoseconds);
    total += nanoseconds;
    maximum = std::max(maximum, nanoseconds);
}

// The count is passed in from the size of the pipeline list, so Add has to run once for each
// stored pipeline. Two pipelines that took 1000000 and 3000000 ns give 1.0, 2.0 and 3.0 ms.
PipelineManager::Stats::Group PipelineManager::CreationTimes::ToGroup(uint64_t count) const {
    // Without pipelines there is no minimum to report, and the average would divide by zero.
    if (count == 0)
        return {};
    return {count, static_cast<float>(minimum) * 1e-6f, static_cast<float>(total) * 1e-6f / static_cast<float>(count),
            static_cast<float>(maximum) * 1e-6f};
}

String PipelineManager::Stats::ToString() const {
    auto const times = [](Group const& group) {
        return String(group.minimum, 1) + "/" + String(group.average, 1) + "/" + String(group.maximum, 1);
    };
    String text = String("Graphic Pipeline Count: ") + String(graphics.count) + "\n";
    // A group without pipelines shows only its count, as its times would mean nothing.
    if (graphics.count != 0)
        text = text + "Graphics Create Min/Avg/Max (mS): " + times(graphics) + "\n";
    text = text + "Compute Pipeline Count: " + String(compute.count) + "\n";
    if (compute.count != 0)
        text = text + "\nCompute Create Min/Avg/Max (mS): " + times(compute) + "\n";
    text = text + "RTX Pipeline Count: " + String(rayTracing.count);
    if (rayTracing.count != 0)
        text = text + "\nRTX Create Min/Avg/Max (mS): " + times(rayTracing);
    return text;
}

PipelineManager::PipelineManager(VulkanLogicalDevice const& logicalDevice, ShaderManager& shaders,
                                 GfxTaskProcessor& processor)
    : device(logicalDevice), shaderManager(shaders), taskProcessor(processor) {}

PipelineManager::~PipelineManager() {
    // Both files are written while the cache and the pipelines still exist.
    if (pipelineCache != nullptr)
        pipelineCache->Save();
    if (preloadListFile.has_value()) {
        ScopedLock const locked(graphicsLock);
        WritePreloadList();
    }
    // Pipelines go before the render passes they were created with, and the cache goes last. No
    // lock is held here, so no other thread may still be using the manager.
    DestroyNewestFirst(rayTracingPipelines);
    DestroyNewestFirst(computePipelines);
    DestroyNewestFirst(graphicsPipelines);
    DestroyNewestFirst(renderPasses);
    preloadListFile.reset();
    pipelineCache.reset();
}

bool PipelineManager::SaveCache() const {
    // False both when caching was never set up and when the save fails.
    return pipelineCache != nullptr && pipelineCache->Save();
}

bool PipelineManager::SetupCaching(File cacheFile) {
    ScopedLog log(Logger::Instance(), LogLevel::Info, "Setting up PipelineManager caching.");
    // The path is checked first because the file is moved into the cache below.
    if (cacheFile.GetPath().IsEmpty() || cacheFile.GetPath().EndsWith("/")) {
        log.Close(LogLevel::Error, "Failed setting up PipelineManager caching, cacheFile must not be a directory.");
        return false;
    }
    // A second setup is refused and the first cache stays in use. After a failed creation the
    // pointer is still null, so setup can be tried again.
    if (pipelineCache != nullptr) {
        log.Close(LogLevel::Error, "Failed setting up PipelineManager caching, caching was already set up.");
        return false;
    }
    pipelineCache = VulkanPipelineCache::Create(device, std::move(cacheFile));
    if (pipelineCache == nullptr) {
        log.Close(LogLevel::Error, "Failed setting up PipelineManager caching, cache creation failed.");
        return false;
    }
    log.Close(LogLevel::Info, "Successfully set up PipelineManager caching.");
    return true;
}

void PipelineManager::SetPreloadListFile(File file) {
    preloadListFile = std::move(file);
}

VulkanRenderPass* PipelineManager::FindOrCreatePass(RenderPassLayout const& layout) {
    // FindOrCreatePipeline calls this while it already holds graphicsLock, so the lock must allow
    // the same thread to enter twice.
    ScopedLock const locked(graphicsLock);
    for (std::unique_ptr<VulkanRenderPass> const& renderPass : renderPasses) {
        if (IsSameLayout(*renderPass, layout))
            return renderPass.get();
    }
    std::unique_ptr<VulkanRenderPass> created = VulkanRenderPass::Create(device, layout);
    // A failure isn't stored, so the next request for this layout tries again.
    if (created == nullptr)
        return nullptr;
    renderPasses.push_back(std::move(created));
    // The list holds owning pointers, so the returned address stays valid when the list grows.
    return renderPasses.back().get();
}

VulkanPipeline* PipelineManager::FindOrCreatePipeline(RenderPassLayout const& layout, ProgramHandle const& program,
                                                      SpecializationConstants const& constants,
                                                      ArrayProxy<VertexStreamFormat const> vertexStreams,
                                                      RenderState const& renderState) {
    {
        // The common case, a pipeline that exists already, ends here without copying the arguments
        // into a config.
        ScopedLock const locked(graphicsLock);
        for (GraphicsPipelineEntry const& entry : graphicsPipelines) {
            if (entry.config.Matches(layout, program, constants, vertexStreams, renderState))
                return entry.pipeline.get();
        }
    }
    // The lock was released after the search, so another thread may have added the pipeline
    // meanwhile. The overload called here searches again before it creates anything.
    return FindOrCreatePipeline(GraphicsPipelineConfig(layout, program, constants, vertexStreams, renderState));
}

VulkanPipeline* PipelineManager::FindOrCreatePipeline(GraphicsPipelineConfig const& config) {
    // Held until the pipeline is stored, so two threads asking for the same config can't both
    // build it. The price is that other graphics lookups wait during a creation.
    ScopedLock const locked(graphicsLock);
    for (GraphicsPipelineEntry const& entry : graphicsPipelines) {
        if (entry.config == config)
            return entry.pipeline.get();
    }

    VulkanRenderPass* renderPass = FindOrCreatePass(config.renderPassLayout);
    if (renderPass == nullptr)
        return nullptr;
    ShaderProgram const* program = shaderManager.FindProgramForHandle(config.program);
    if (program == nullptr) {
        Logger::Instance().Print(LogLevel::Error,
                                 "Cannot create graphics pipeline, shader program is not present in ShaderManager.");
        return nullptr;
    }

    // The measured time starts after the render pass and program lookups, and covers the module
    // lookups, the factory setup and the creation itself. Failed attempts are not recorded.
    Time const start = Time::Now();
    PipelineFactory factory(device);
    factory.SetSpecializationConstants(config.constants);
    for (ModuleHandle const& moduleHandle : program->modules) {
        VulkanShaderModule const* shaderModule = shaderManager.FindModuleForHandle(moduleHandle);
        if (shaderModule == nullptr) {
            Logger::Instance().Print(LogLevel::Error,
                                     "Cannot create graphics pipeline, shader module is not present in ShaderManager.");
            return nullptr;
        }
        factory.SetShader(shaderModule->stage, shaderModule->module);
    }
    factory.descriptorSetLayouts.clear();
    // Vulkan numbers descriptor sets by their position in this list, so the layout at index 0
    // serves set 0 and the program's order must be kept.
    for (VulkanDescriptorSet::CreateInfo const& set : program->setCreateInfos)
        factory.descriptorSetLayouts.push_back(set.layout);
    factory.SetPushConstantRanges(program->pushConstantRanges);
    for (VertexStreamFormat const& stream : config.vertexStreams)
        factory.AddVertexStream(stream);
    // The number of colour attachments comes from the layout, since Vulkan ties a pipeline's blend
    // states to the colour attachments of its subpass.
    factory.SetRenderState(config.renderState, config.renderPassLayout.colorAttachments.size());
    factory.multisampleState.rasterizationSamples = config.renderPassLayout.numMultiSamples;

    // The cache pointer is null as long as SetupCaching hasn't succeeded; pipelines are then
    // created without a cache.
    std::unique_ptr<VulkanPipeline> pipeline = factory.CreateForGraphics(*renderPass, pipelineCache.get());
    if (pipeline == nullptr)
        return nullptr;
    // Stored only after success, so a failed config is tried again on the next request.
    graphicsPipelines.push_back(GraphicsPipelineEntry{config, std::move(pipeline)});
    graphicsTimes.Add((Time::Now() - start).GetNanos());
    return graphicsPipelines.back().pipeline.get();
}

PipelineManager::Stats PipelineManager::GetStats() const {
    // All three locks are held together, so the counts and times belong to one moment. Code that
    // takes more than one of them has to keep this order, or two threads can block each other.
    ScopedLock const graphicsLocked(graphicsLock);
    ScopedLock const computeLocked(computeLock);
    ScopedLock const rayTracingLocked(rayTracingLock);
    Stats stats;
    stats.graphics = graphicsTimes.ToGroup(graphicsPipelines.size());
    stats.compute = computeTimes.ToGroup(computePipelines.size());
    stats.rayTracing = rayTracingTimes.ToGroup(rayTracingPipelines.size());
    return stats;
}

}  // namespace kesh
