#pragma once

#include "kesh-gfx/kesh-vkengine/BufferManager.h"
#include "kesh-gfx/kesh-vkengine/Frame/GfxManagers.h"
#include "kesh-gfx/kesh-vkengine/Frame/GfxTaskProcessor.h"
#include "kesh-gfx/kesh-vkengine/GroundsKeeper.h"
#include "kesh-gfx/kesh-vkengine/ImageManager.h"
#include "kesh-gfx/kesh-vkengine/PipelineManager.h"
#include "kesh-gfx/kesh-vkengine/Shaders/ShaderManager.h"

#include <memory>

namespace kesh::bench {

// The managers the engine gives its frames, made in the engine's order and destroyed in
// reverse. Whatever uses them (frames, programs, allocators) must be gone first.
struct FrameManagers {
    explicit FrameManagers(VulkanLogicalDevice const& device)
        : imageManager(ImageManager::Create(device, groundsKeeper)),
          bufferManager(device, groundsKeeper),
          shaderManager(device, groundsKeeper, *imageManager),
          pipelineManager(device, shaderManager, taskProcessor) {}
    FrameManagers(FrameManagers const&) = delete;
    FrameManagers& operator=(FrameManagers const&) = delete;

    // The bundle a frame takes; the engine's other managers are left out.
    GfxManagers Get() {
        GfxManagers managers;
        managers.imageManager = imageManager.get();
        managers.bufferManager = &bufferManager;
        managers.shaderManager = &shaderManager;
        managers.pipelineManager = &pipelineManager;
        managers.groundsKeeper = &groundsKeeper;
        return managers;
    }

    GroundsKeeper groundsKeeper;
    InlineGfxTaskProcessor taskProcessor;
    std::unique_ptr<ImageManager> imageManager;
    BufferManager bufferManager;
    ShaderManager shaderManager;
    PipelineManager pipelineManager;
};

}  // namespace kesh::bench
