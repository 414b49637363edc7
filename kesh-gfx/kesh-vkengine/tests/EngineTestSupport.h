#pragma once

#include "kesh-core/tests/ScopedEnvironment.h"
#include "kesh-core/tests/TemporaryFolder.h"
#include "kesh-gfx/kesh-vkengine/Frame/Blackboard.h"
#include "kesh-gfx/kesh-vkengine/Frame/FrameGraph.h"
#include "kesh-gfx/kesh-vkengine/Frame/PassBuilderGfx.h"
#include "kesh-gfx/kesh-vkengine/Frame/RenderPass.h"
#include "kesh-gfx/kesh-vkengine/Frame/RenderStrategy.h"
#include "kesh-gfx/kesh-vkengine/GraphicsEngine.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanInstance.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanInstanceRequirements.h"
#include "kesh-gfx/kesh-vkll/Output/GfxOutputManager.h"
#include "kesh-gfx/kesh-vkll/Output/GfxOutputTypeOffscreen.h"

#include <gtest/gtest.h>
#include <vulkan/vulkan.hpp>

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kesh::test {

// Collects what the validation layer reports while the object lives; each report fails the
// test.
class ValidationMessenger {
public:
    explicit ValidationMessenger(VulkanInstance& owner) : instance(owner) {
        using Severity = vk::DebugUtilsMessageSeverityFlagBitsEXT;
        using Type = vk::DebugUtilsMessageTypeFlagBitsEXT;
        vk::DebugUtilsMessengerCreateInfoEXT const info({}, Severity::eWarning | Severity::eError,
                                                        Type::eGeneral | Type::eValidation | Type::ePerformance,
                                                        &Keep, &messages);
        EXPECT_EQ(instance.instance.createDebugUtilsMessengerEXT(&info, nullptr, &messenger, instance.dispatcher),
                  vk::Result::eSuccess);
    }
    ~ValidationMessenger() {
        instance.instance.destroyDebugUtilsMessengerEXT(messenger, nullptr, instance.dispatcher);
        for (std::string const& message : messages)
            ADD_FAILURE() << "validation: " << message;
    }

private:
    static VKAPI_ATTR VkBool32 VKAPI_CALL Keep(VkDebugUtilsMessageSeverityFlagBitsEXT, VkDebugUtilsMessageTypeFlagsEXT,
                                               VkDebugUtilsMessengerCallbackDataEXT const* data, void* user) {
        static_cast<std::vector<std::string>*>(user)->push_back(data->pMessage != nullptr ? data->pMessage : "");
        return VK_FALSE;
    }

    VulkanInstance& instance;
    vk::DebugUtilsMessengerEXT messenger;
    std::vector<std::string> messages;
};

// A pass that clears one output to a colour and draws nothing.
class ClearPass : public RenderPass {
public:
    ClearPass(FrameGraphImage target, std::array<float, 4> const& color) : image(target), clearColor(color) {}

    void Build(PassBuilderGfx& builder, Blackboard&) override {
        builder.UseOutput(image, vk::ClearValue(vk::ClearColorValue(clearColor)),
                          vk::PipelineStageFlagBits2::eColorAttachmentOutput, vk::ImageLayout::eColorAttachmentOptimal);
    }
    void Render(PassProcessorGfx&, Blackboard&) const override {}
    char const* GetName() const override { return "Clear Pass"; }

private:
    FrameGraphImage image;
    std::array<float, 4> clearColor;
};

// A render strategy that records every call, the Blackboard it came with and the output
// records it saw, and builds its frame graph through `build` (one clear pass per output when
// unset).
class RecordingStrategy : public RenderStrategy {
public:
    using BuildFunction = std::function<void(FrameGraphBuilder&, OutputSetup const&)>;

    bool IsFrameNeeded() override { return needed; }
    void PrepareFrame(Blackboard& blackboard) override {
        calls.emplace_back("Prepare");
        frames.push_back(&blackboard);
        OutputSetup const* previous = blackboard.Get<OutputSetup>();
        prepared.push_back(previous != nullptr ? std::optional<OutputSetup>(*previous) : std::nullopt);
    }
    void BuildFrameGraph(FrameGraphBuilder& builder, Blackboard& blackboard) override {
        calls.emplace_back("Build");
        OutputSetup const* setup = blackboard.Get<OutputSetup>();
        ASSERT_NE(setup, nullptr);
        built.push_back(*setup);
        if (build) {
            build(builder, *setup);
            return;
        }
        for (uint64_t i = 0; i < setup->count; ++i)
            builder.frameGraph.AddPass(std::make_unique<ClearPass>(setup->outputs[i].image, color));
    }
    void FrameGraphBuilt(Blackboard&) override { calls.emplace_back("Built"); }
    void FrameGraphExecuted(Blackboard&) override { calls.emplace_back("Executed"); }
    void FinishFrame(Blackboard&) override { calls.emplace_back("Finish"); }

    // What IsFrameNeeded answers.
    bool needed = true;
    std::vector<std::string> calls;
    // The Blackboard of each PrepareFrame call.
    std::vector<Blackboard const*> frames;
    // What PrepareFrame found of the frame's previous use, and what BuildFrameGraph got.
    std::vector<std::optional<OutputSetup>> prepared;
    std::vector<OutputSetup> built;
    BuildFunction build;
    std::array<float, 4> color{0, 1, 0, 1};
};

// The output of `id` as an offscreen output; null for another kind or none.
inline GfxOutputOffscreen* FindOffscreenOutput(GfxOutputManager const& manager, GfxOutputID id) {
    struct Finder : GfxOutputManagerVisitor {
        void Visit(GfxOutput& output) override { found = dynamic_cast<GfxOutputOffscreen*>(&output); }
        GfxOutputOffscreen* found = nullptr;
    } finder;
    manager.VisitOutput(id, finder);
    return finder.found;
}

// Creates an offscreen output of one R8G8B8A8 image in the engine's output manager.
inline GfxOutputID CreateOffscreenOutput(GfxOutputManager& manager, GfxOutputTypeID type) {
    std::vector<std::unique_ptr<GfxOutputCreateInfo>> infos = manager.EnumerateOutputs(type);
    EXPECT_EQ(infos.size(), 1u);
    if (infos.empty())
        return {};
    auto& info = dynamic_cast<GfxOutputCreateInfoOffscreen&>(*infos.front());
    info.format = vk::Format::eR8G8B8A8Unorm;
    info.imageCount = 1;
    return manager.CreateOutput(info);
}

// The application-data folder pointed at a temporary folder, where the engine keeps its
// pipeline cache, and the instance requirements of an engine under the validation layer.
class EngineTestEnvironment {
public:
    static VulkanInstanceRequirements ValidatedInstance() {
        VulkanInstanceRequirements requirements;
        requirements.desiredLayers = {"VK_LAYER_KHRONOS_validation"};
        requirements.desiredExtensions = {"VK_EXT_debug_utils"};
        return requirements;
    }

    File GetPipelineCacheFile() const { return dataFolder.Child("keshtest/Viewer/PipelineCache.bin"); }

private:
    TemporaryFolder dataFolder;
    ScopedEnvironment data{"XDG_DATA_HOME", dataFolder.GetFolder().GetPath().GetStdString().c_str()};
};

}  // namespace kesh::test
