#pragma once

#include "kesh-core/ArrayProxy.h"
#include "kesh-core/IO/File.h"
#include "kesh-core/String.h"
#include "kesh-core/Threading/CriticalSection.h"
#include "kesh-gfx/kesh-vkengine/Handle.h"
#include "kesh-gfx/kesh-vkll/Utils/RenderPassLayout.h"
#include "kesh-gfx/kesh-vkll/Utils/RenderState.h"
#include "kesh-gfx/kesh-vkll/Utils/SpecializationConstants.h"
#include "kesh-gfx/kesh-vkll/Utils/VertexStreamFormat.h"

#include <boost/container/small_vector.hpp>

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

namespace kesh {

class GfxTaskProcessor;
class ShaderManager;
class VulkanLogicalDevice;
class VulkanPipeline;
class VulkanPipelineCache;
class VulkanRenderPass;
class VulkanShaderBindingTable;

// Everything a graphics pipeline is made from, and the key the pipeline manager finds it by.
// Holding it keeps a reference on the program.
struct GraphicsPipelineConfig {
    // Copies every argument; the streams in the order given. Checks nothing.
    GraphicsPipelineConfig(RenderPassLayout const& layout, ProgramHandle const& programHandle,
                           SpecializationConstants const& specializationConstants,
                           ArrayProxy<VertexStreamFormat const> streams, RenderState const& state);

    // Field by field, the program by its ID. Order counts everywhere (constants and
    // attachments in another order make another key); floats compare as numbers, so -0 equals
    // 0 and a NaN matches nothing; a bool constant never equals an integer one.
    bool operator==(GraphicsPipelineConfig const& other) const;
    // As == with the config these arguments would make, without making it.
    bool Matches(RenderPassLayout const& layout, ProgramHandle const& programHandle,
                 SpecializationConstants const& specializationConstants, ArrayProxy<VertexStreamFormat const> streams,
                 RenderState const& state) const;

    RenderPassLayout renderPassLayout;
    ProgramHandle program;
    SpecializationConstants constants;
    // One stream fits inside the config, so the usual key allocates nothing for its streams.
    boost::container::small_vector<VertexStreamFormat, 1> vertexStreams;
    RenderState renderState;
};

// Owns every render pass and graphics pipeline the renderer draws with. A request finds the
// object made earlier for an equal description by a linear scan, or makes it now; nothing is
// evicted, and the pointers it hands out stay valid until the manager goes. Pipelines are made
// through a pipeline cache bound to a file, saved when the manager goes, and (when a file is
// set for it) the list of pipeline configurations is written then for a later preload.
//
// Any thread. The graphics lock (recursive) is held for a whole request, the driver's
// compilation included, so concurrent requests wait for each other; the compute and
// ray-tracing locks guard lists that only statistics and destruction read. Lock order:
// graphics, compute, ray tracing.
class PipelineManager {
public:
    struct Stats {
        struct Group {
            uint64_t count = 0;
            // Creation times in milliseconds.
            float minimum = 0.0f;
            float average = 0.0f;
            float maximum = 0.0f;
        };

        // "Graphic Pipeline Count: <n>\n", a "Graphics Create Min/Avg/Max (mS): a/b/c\n" line
        // when there are any, then the compute and "RTX" groups likewise; no newline at the end.
        String ToString() const;

        Group graphics;
        Group compute;
        Group rayTracing;
    };

    // `taskProcessor` is kept for the engine; pipelines are always made on the calling thread.
    PipelineManager(VulkanLogicalDevice const& device, ShaderManager& shaderManager, GfxTaskProcessor& taskProcessor);
    // Saves the pipeline cache, writes the preload list when its file is set (the shader
    // manager must still exist), then destroys the pipelines, the render passes and the cache.
    // The device must be idle.
    ~PipelineManager();
    PipelineManager(PipelineManager const&) = delete;
    PipelineManager& operator=(PipelineManager const&) = delete;

    // Binds a pipeline cache to `cacheFile`, loading what the file holds. False, after an
    // error line closing the block, for an empty path or a folder, once caching is set up (the
    // first cache stays), or when the cache can't be made (a later call may try again). Once,
    // before any other thread uses the manager.
    bool SetupCaching(File cacheFile);
    // Writes the pipeline cache to its file now, as the manager does when it goes; false
    // without caching or when the cache could not be written (logged). One thread at a time.
    bool SaveCache() const;
    // Where the preload list is written when the manager goes; nothing is written without it.
    void SetPreloadListFile(File file);

    // The render pass made for an equal layout, or a new one; null when the driver refuses
    // (the render pass logged why; nothing is stored).
    VulkanRenderPass* FindOrCreatePass(RenderPassLayout const& layout);
    // The pipeline made for an equal configuration, or a new one. A hit makes no Vulkan call,
    // measures nothing, logs nothing and (by arguments) allocates nothing. Null when the render pass can't be made, after an
    // error line when the shader manager doesn't know the program or one of its modules, and
    // when the driver refuses (the factory logged why); nothing is stored then, so a later
    // request tries again.
    VulkanPipeline* FindOrCreatePipeline(RenderPassLayout const& layout, ProgramHandle const& program,
                                         SpecializationConstants const& constants,
                                         ArrayProxy<VertexStreamFormat const> vertexStreams,
                                         RenderState const& renderState);
    VulkanPipeline* FindOrCreatePipeline(GraphicsPipelineConfig const& config);

    Stats GetStats() const;

private:
    struct CreationTimes {
        int64_t minimum = std::numeric_limits<int64_t>::max();
        int64_t total = 0;
        int64_t maximum = 0;

        void Add(int64_t nanoseconds);
        Stats::Group ToGroup(uint64_t count) const;
    };
    struct GraphicsPipelineEntry {
        GraphicsPipelineConfig config;
        // Made on its own, so the pointer handed out survives the list growing.
        std::unique_ptr<VulkanPipeline> pipeline;
    };
    // Members in reverse order of their destruction.
    struct ComputePipelineEntry {
        ProgramHandle program;
        SpecializationConstants constants;
        std::unique_ptr<VulkanPipeline> pipeline;
    };
    struct RayTracingPipelineEntry {
        ProgramHandle program;
        SpecializationConstants constants;
        std::unique_ptr<VulkanPipeline> pipeline;
        std::unique_ptr<VulkanShaderBindingTable> shaderBindingTable;
    };

    // Under the graphics lock: the list as an XML document over the preload-list file.
    void WritePreloadList();

    VulkanLogicalDevice const& device;
    ShaderManager& shaderManager;
    GfxTaskProcessor& taskProcessor;
    std::unique_ptr<VulkanPipelineCache> pipelineCache;
    std::optional<File> preloadListFile;

    CriticalSection graphicsLock;
    std::vector<std::unique_ptr<VulkanRenderPass>> renderPasses;
    std::vector<GraphicsPipelineEntry> graphicsPipelines;
    CreationTimes graphicsTimes;

    CriticalSection computeLock;
    std::vector<ComputePipelineEntry> computePipelines;
    CreationTimes computeTimes;

    CriticalSection rayTracingLock;
    std::vector<RayTracingPipelineEntry> rayTracingPipelines;
    CreationTimes rayTracingTimes;
};

}  // namespace kesh
