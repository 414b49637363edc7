#pragma once

#include "kesh-gfx/kesh-vkengine/BufferManager.h"
#include "kesh-gfx/kesh-vkengine/Frame/TransientAllocator.h"
#include "kesh-gfx/kesh-vkengine/Frame/GfxManagers.h"
#include "kesh-gfx/kesh-vkengine/Frame/GfxTaskProcessor.h"
#include "kesh-gfx/kesh-vkengine/GroundsKeeper.h"
#include "kesh-gfx/kesh-vkengine/ImageManager.h"
#include "kesh-gfx/kesh-vkengine/PipelineManager.h"
#include "kesh-gfx/kesh-vkengine/Shaders/ShaderManager.h"
#include "kesh-gfx/kesh-vkll/Memory/VulkanMemoryAllocator.h"
#include "kesh-gfx/kesh-vkll/Pipelines/tests/ValidatedDeviceTest.h"

#include <memory>

namespace kesh::test {

// A lavapipe device under the validation layer with the managers a frame uses, opened as the
// graphics engine opens its device: frames record synchronization2 barriers. The device
// allocator must hold what it held before once the test's objects are gone.
class FrameDeviceTest : public ValidatedDeviceTest {
protected:
    void SetUp() override {
        deviceRequirements.RequireExtension("VK_KHR_synchronization2");
        deviceRequirements.RequireFeatures(vk::PhysicalDeviceSynchronization2FeaturesKHR(VK_TRUE));
        ValidatedDeviceTest::SetUp();
        if (HasFatalFailure())
            return;
        startAllocations = logicalDevice->allocator->CalculateStatistics().total.allocationCount;
        bufferManager = std::make_unique<BufferManager>(*logicalDevice, groundsKeeper);
        imageManager = ImageManager::Create(*logicalDevice, groundsKeeper);
        ASSERT_NE(imageManager, nullptr);
        shaderManager = std::make_unique<ShaderManager>(*logicalDevice, groundsKeeper, *imageManager);
        pipelineManager = std::make_unique<PipelineManager>(*logicalDevice, *shaderManager, taskProcessor);
    }
    void TearDown() override {
        // The test's own objects (allocators, programs) go first.
        TearDownObjects();
        pipelineManager.reset();
        shaderManager.reset();
        imageManager.reset();
        bufferManager.reset();
        if (logicalDevice != nullptr) {
            EXPECT_EQ(logicalDevice->allocator->CalculateStatistics().total.allocationCount, startAllocations);
        }
        ValidatedDeviceTest::TearDown();
    }
    virtual void TearDownObjects() {}

    // The bundle the engine hands a frame, of these managers (no sync or transfer manager).
    GfxManagers GetManagers() {
        GfxManagers managers;
        managers.shaderManager = shaderManager.get();
        managers.pipelineManager = pipelineManager.get();
        managers.imageManager = imageManager.get();
        managers.bufferManager = bufferManager.get();
        managers.groundsKeeper = &groundsKeeper;
        return managers;
    }

    GroundsKeeper groundsKeeper;
    InlineGfxTaskProcessor taskProcessor;
    std::unique_ptr<BufferManager> bufferManager;
    std::unique_ptr<ImageManager> imageManager;
    std::unique_ptr<ShaderManager> shaderManager;
    std::unique_ptr<PipelineManager> pipelineManager;
    uint64_t startAllocations = 0;
};

// A transient allocator on those managers with lavapipe's atom size (64) and the uniform
// offset alignment of many desktop GPUs (256; lavapipe's is 16).
class TransientAllocatorDeviceTest : public FrameDeviceTest {
protected:
    static constexpr TransientAllocator::Limits kLimits{64, 256, 16};

    void SetUp() override {
        FrameDeviceTest::SetUp();
        if (!HasFatalFailure())
            allocator = std::make_unique<TransientAllocator>(*logicalDevice, *bufferManager, *pipelineManager,
                                                             groundsKeeper, kLimits);
    }
    void TearDownObjects() override { allocator.reset(); }

    uint64_t PageCount() const { return allocator->GetHeldObjects().pages; }

    std::unique_ptr<TransientAllocator> allocator;
};

}  // namespace kesh::test
