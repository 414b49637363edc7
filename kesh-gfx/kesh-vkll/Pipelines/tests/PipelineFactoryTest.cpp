// The pipeline factory's state and failures, and shader modules, on lavapipe.
#include "kesh-gfx/kesh-vkll/Pipelines/PipelineFactory.h"
#include "kesh-gfx/kesh-vkll/Pipelines/VulkanShaderModule.h"

#include "kesh-core/tests/LogCapture.h"
#include "kesh-gfx/kesh-vkll/Device/tests/VulkanTestInstance.h"
#include "kesh-gfx/kesh-vkll/Pipelines/VulkanPipeline.h"
#include "kesh-gfx/kesh-vkll/Pipelines/VulkanRenderPass.h"
#include "kesh-gfx/kesh-vkll/Pipelines/tests/ValidatedDeviceTest.h"
#include "kesh-gfx/kesh-vkll/Utils/RenderState.h"
#include "kesh-gfx/kesh-vkll/Utils/SpecializationConstants.h"
#include "kesh-gfx/kesh-vkll/Utils/VertexStreamFormat.h"

#include "triangle_frag.h"
#include "triangle_vert.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace kesh {
namespace {

using test::ScopedDispatchEntry;
using PipelineFactoryTest = test::ValidatedDeviceTest;
using Stage = vk::ShaderStageFlagBits;

// Checks how the pipeline factory turns engine settings into Vulkan structures, and how the
// factory and shader modules report failure. Tests of pure translation fill a factory and compare
// its public state without creating a pipeline. Tests that need real shaders use this fixture,
// which makes two modules and a matching render pass after the base has set up the device, and
// releases them before the base tears it down. Driver errors are produced by swapping dispatch
// table entries for the length of a scope, and the captured log must then hold exactly the
// expected messages.
class PipelineFactoryModulesTest : public test::ValidatedDeviceTest {
protected:
    // A fatal failure in the base only returns from the base's own SetUp, so it is checked for
    // here. Without that, the lines below would use a device that may not exist.
    void SetUp() override {
        test::ValidatedDeviceTest::SetUp();
        if (HasFatalFailure())
            return;
        vertex = VulkanShaderModule::Create(*logicalDevice, Stage::eVertex, {triangle_vert, std::size(triangle_vert)});
        fragment = VulkanShaderModule::Create(*logicalDevice, Stage::eFragment, {triangle_frag, std::size(triangle_frag)});
        ASSERT_NE(vertex, nullptr);
        ASSERT_NE(fragment, nullptr);
        // One sample, one default colour attachment and no depth, which is what Fill configures a
        // factory for.
        pass = VulkanRenderPass::Create(*logicalDevice, {vk::SampleCountFlagBits::e1, {RenderPassLayout::DEFAULT_COLOR_ATTACHMENT}, {}});
        ASSERT_NE(pass, nullptr);
    }
    // Vulkan objects must be destroyed before their device. Left to the fixture's destructor,
    // these would be released only after the base TearDown had run.
    void TearDown() override {
        pass.reset();
        fragment.reset();
        vertex.reset();
        test::ValidatedDeviceTest::TearDown();
    }

    // A factory with both stages, one vertex stream and the default state.
    void Fill(PipelineFactory& factory) const {
        EXPECT_TRUE(factory.SetShader(Stage::eVertex, vertex->module));
        EXPECT_TRUE(factory.SetShader(Stage::eFragment, fragment->module));
        VertexStreamFormat stream;
        stream.vertexFormat.attributes = {{0, VertexAttributeType::FLOAT2, 8}};
        stream.vertexFormat.stride = 8;
        factory.AddVertexStream(stream);
        // The 1 is the number of colour attachments in pass; the two have to stay equal for the
        // pipeline to be valid.
        factory.SetRenderState(RenderState(), 1);
    }

    std::unique_ptr<VulkanShaderModule> vertex;
    std::unique_ptr<VulkanShaderModule> fragment;
    std::unique_ptr<VulkanRenderPass> pass;
};

// Sets one stage before the constants and one after them, then expects both to refer to the same
// constants. This guards the independence of call order that callers may rely on.
TEST_F(PipelineFactoryModulesTest, ConstantsReachEveryStageWhicheverIsSetFirst) {
    SpecializationConstants constants;
    constants.constants = {{0, true}, {3, 2.5f}};
    PipelineFactory factory(*logicalDevice);
    ASSERT_TRUE(factory.SetShader(Stage::eVertex, vertex->module));
    factory.SetSpecializationConstants(constants);
    ASSERT_TRUE(factory.SetShader(Stage::eFragment, fragment->module));

    ASSERT_EQ(factory.specializationEntries.size(), 2u);
    // The fields are constant id, byte offset and size. Values are packed in order with 4 bytes
    // each, so id 0 sits at offset 0 and id 3 at offset 4, whatever gaps the ids have.
    EXPECT_EQ(factory.specializationEntries[0], vk::SpecializationMapEntry(0, 0, 4));
    EXPECT_EQ(factory.specializationEntries[1], vk::SpecializationMapEntry(3, 4, 4));
    float const twoAndAHalf = 2.5f;
    // A boolean constant takes a full 32-bit word, so true becomes 1, 0, 0, 0. The last four bytes
    // are placeholders for the float copied in next.
    std::vector<uint8_t> expected{1, 0, 0, 0, 0, 0, 0, 0};
    std::memcpy(expected.data() + 4, &twoAndAHalf, 4);
    EXPECT_EQ(factory.specializationData, expected);
    for (vk::PipelineShaderStageCreateInfo const& stage : factory.shaderStages) {
        // The stages point into the factory object itself, so they are valid only while that
        // factory exists at the same address.
        EXPECT_EQ(stage.pSpecializationInfo, &factory.specializationInfo);
        EXPECT_STREQ(stage.pName, "main");
    }
    EXPECT_EQ(factory.specializationInfo.dataSize, 8u);

    // Replaces the earlier constants instead of adding to them. With none left, the stages set
    // before must lose their pointer as well.
    factory.SetSpecializationConstants({});
    EXPECT_TRUE(factory.specializationEntries.empty());
    EXPECT_TRUE(factory.specializationData.empty());
    for (vk::PipelineShaderStageCreateInfo const& stage : factory.shaderStages)
        EXPECT_EQ(stage.pSpecializationInfo, nullptr);
}

// A second shader for the same stage is refused, and the factory remembers the error. Creation
// then fails even though the two stages it holds would make a valid pipeline.
TEST_F(PipelineFactoryModulesTest, StageSetTwiceKeepsTheFirstAndSpoilsThePipeline) {
    PipelineFactory factory(*logicalDevice);
    Fill(factory);
    test::LogCapture log;
    // Passes the other module on purpose, so the check of the stored module would notice a
    // replacement.
    EXPECT_FALSE(factory.SetShader(Stage::eVertex, fragment->module));
    ASSERT_EQ(factory.shaderStages.size(), 2u);
    EXPECT_EQ(factory.shaderStages[0].module, vertex->module);
    EXPECT_EQ(factory.CreateForGraphics(*pass, nullptr), nullptr);
    EXPECT_EQ(log.texts, (std::vector<std::string>{
                             "Cannot replace pipeline shader, shader for stage was already set",
                             "Cannot create graphics pipeline, there was an error setting a shader."}));
}

// Adds three streams, of which the middle one is skipped, and checks how binding numbers and
// attribute offsets come out.
TEST_F(PipelineFactoryTest, VertexStreamsBecomeBindingsAndAttributes) {
    PipelineFactory factory(*logicalDevice);
    VertexStreamFormat a;
    // Offsets add up from the sizes in order: location 0 starts at 0 and takes 12 bytes, and
    // location 1 takes 4 more, so location 2 starts at 16. The undefined format yields no
    // attribute but still takes up its space.
    a.vertexFormat.attributes = {{0, VertexAttributeType::FLOAT3, 12},
                                 {1, vk::Format::eUndefined, 4},
                                 {2, VertexAttributeType::UBYTE4_NORM, 4}};
    a.vertexFormat.stride = 16;
    VertexStreamFormat b;
    // No stride is set for this stream, which is what gets it skipped with the warning below.
    b.vertexFormat.attributes = {{3, VertexAttributeType::FLOAT1, 4}};
    VertexStreamFormat c;
    c.isPerInstance = true;
    c.vertexFormat.attributes = {{4, VertexAttributeType::FLOAT2, 8}, {4, vk::Format::eR32G32Sint, 8}};
    c.vertexFormat.stride = 8;

    test::LogCapture log;
    factory.AddVertexStream(a);
    factory.AddVertexStream(b);
    factory.AddVertexStream(c);
    EXPECT_EQ(log.texts, std::vector<std::string>{"Tried to add vertex stream with empty vertices to Pipeline. "
                                                  "This stream is will be skipped."});
    using Rate = vk::VertexInputRate;
    // The fields are binding, stride and input rate. The skipped stream uses up no number, so the
    // third stream becomes binding 1, and the attributes at location 4 refer to it by that number.
    EXPECT_EQ(factory.vertexBindings, (std::vector<vk::VertexInputBindingDescription>{{0, 16, Rate::eVertex},
                                                                                     {1, 8, Rate::eInstance}}));
    // An attribute sharing a location with an earlier one starts where that one starts.
    EXPECT_EQ(factory.vertexAttributes,
              (std::vector<vk::VertexInputAttributeDescription>{{0, 0, vk::Format::eR32G32B32Sfloat, 0},
                                                                {2, 0, vk::Format::eR8G8B8A8Unorm, 16},
                                                                {4, 1, vk::Format::eR32G32Sfloat, 0},
                                                                {4, 1, vk::Format::eR32G32Sint, 0}}));
    EXPECT_EQ(factory.vertexInputState.vertexBindingDescriptionCount, 2u);
    // The create info holds a raw pointer into the vector, which may move when it grows, so the
    // pointer has to be current after the last stream was added.
    EXPECT_EQ(factory.vertexInputState.pVertexAttributeDescriptions, factory.vertexAttributes.data());
}

// Uses values that have to be mapped to a Vulkan counterpart, then repeats the call with another
// attachment count to show that the state is replaced.
TEST_F(PipelineFactoryTest, RenderStateIsTranslatedOncePerColorAttachment) {
    RenderState state;
    state.primitiveTopology = PrimitiveTopology::LINE_STRIP;
    state.cullMode = CullMode::CLOCKWISE;
    state.blendEnabled = true;
    state.sourceColorFactor = BlendFactor::OUR_ALPHA;
    state.targetColorFactor = BlendFactor::OUR_ALPHA_INVERSE;
    // THEIR is the opposite side of OUR: as a source factor it reads the attachment and becomes
    // eDstColor, as a target factor it reads the fragment and becomes eSrcColor.
    state.sourceAlphaFactor = BlendFactor::THEIR_COLOR;
    state.targetAlphaFactor = BlendFactor::THEIR_COLOR;
    // Mask 1 is the green channel, so the expected write mask below has red, blue and alpha only.
    state.colorWriteMask1 = false;
    state.depthTestFunc = DepthTestFunc::ALWAYS;
    state.stencilTestFunc = StencilTestFunc::NOT_EQUAL;
    state.stencilPassOp = StencilOp::INCREMENT_AND_WRAP;
    state.stencilReference = 7;

    PipelineFactory factory(*logicalDevice);
    factory.SetRenderState(state, 3);
    EXPECT_EQ(factory.inputAssemblyState.topology, vk::PrimitiveTopology::eLineStrip);
    // Clockwise triangles count as front faces here, so culling clockwise ones means culling the
    // front.
    EXPECT_EQ(factory.rasterizationState.cullMode, vk::CullModeFlags(vk::CullModeFlagBits::eFront));
    EXPECT_EQ(factory.rasterizationState.frontFace, vk::FrontFace::eClockwise);
    EXPECT_EQ(factory.rasterizationState.lineWidth, 1.0f);
    EXPECT_EQ(factory.depthStencilState.depthCompareOp, vk::CompareOp::eAlways);
    // RenderState has one set of stencil settings, which applies to both faces.
    EXPECT_EQ(factory.depthStencilState.front, factory.depthStencilState.back);
    EXPECT_EQ(factory.depthStencilState.front.compareOp, vk::CompareOp::eNotEqual);
    EXPECT_EQ(factory.depthStencilState.front.passOp, vk::StencilOp::eIncrementAndWrap);
    EXPECT_EQ(factory.depthStencilState.front.reference, 7u);
    ASSERT_EQ(factory.colorBlendAttachments.size(), 3u);
    using F = vk::BlendFactor;
    using C = vk::ColorComponentFlagBits;
    // OUR is the fragment for a source factor and the attachment for a target factor.
    vk::PipelineColorBlendAttachmentState const expected(true, F::eSrcAlpha, F::eOneMinusDstAlpha, vk::BlendOp::eAdd,
                                                         F::eDstColor, F::eSrcColor, vk::BlendOp::eAdd,
                                                         C::eR | C::eB | C::eA);
    for (auto const& blend : factory.colorBlendAttachments)
        EXPECT_EQ(blend, expected);
    EXPECT_EQ(factory.colorBlendState.attachmentCount, 3u);

    // Zero attachments is accepted. The three blend states from the first call must be gone, which
    // shows that the list is rebuilt and not appended to.
    factory.SetRenderState(state, 0);
    EXPECT_TRUE(factory.colorBlendAttachments.empty());
    EXPECT_EQ(factory.colorBlendState.attachmentCount, 0u);
}

VKAPI_ATTR VkResult VKAPI_CALL FailCreatePipelineLayout(VkDevice, VkPipelineLayoutCreateInfo const*,
                                                        VkAllocationCallbacks const*, VkPipelineLayout*) {
    return VK_ERROR_OUT_OF_HOST_MEMORY;
}

VKAPI_ATTR VkResult VKAPI_CALL FailCreateGraphicsPipelines(VkDevice, VkPipelineCache, uint32_t,
                                                           VkGraphicsPipelineCreateInfo const*,
                                                           VkAllocationCallbacks const*, VkPipeline*) {
    return VK_ERROR_OUT_OF_DEVICE_MEMORY;
}

// Counts across the whole process, so a test has to reset it before the calls it wants to count.
int destroyedLayouts = 0;
PFN_vkDestroyPipelineLayout realDestroyPipelineLayout = nullptr;

// Forwards to the real function after counting, so the layout is truly released. The real pointer
// must be set before any layout can be destroyed under this entry.
VKAPI_ATTR void VKAPI_CALL CountDestroyedLayout(VkDevice device, VkPipelineLayout layout,
                                                VkAllocationCallbacks const* allocator) {
    ++destroyedLayouts;
    realDestroyPipelineLayout(device, layout, allocator);
}

// Fails the two driver calls in turn: first the layout, then the pipeline, by which time a layout
// exists that has to be destroyed again.
TEST_F(PipelineFactoryModulesTest, DriverFailuresAreLoggedAndLeaveNothingBehind) {
    PipelineFactory factory(*logicalDevice);
    Fill(factory);
    // Succeeds with the real driver first, so the null results below can only come from the
    // replaced entries and not from an incomplete factory.
    ASSERT_NE(factory.CreateForGraphics(*pass, nullptr), nullptr);

    test::LogCapture log;
    {
        // The inner scope ends the layout failure, so the next attempt gets past the layout and
        // reaches pipeline creation.
        ScopedDispatchEntry layout(instance->dispatcher.vkCreatePipelineLayout, &FailCreatePipelineLayout);
        EXPECT_EQ(factory.CreateForGraphics(*pass, nullptr), nullptr);
    }
    ScopedDispatchEntry pipeline(instance->dispatcher.vkCreateGraphicsPipelines, &FailCreateGraphicsPipelines);
    ScopedDispatchEntry destroy(instance->dispatcher.vkDestroyPipelineLayout, &CountDestroyedLayout);
    realDestroyPipelineLayout = destroy.original;
    destroyedLayouts = 0;
    EXPECT_EQ(factory.CreateForGraphics(*pass, nullptr), nullptr);
    // Exactly one: 0 would mean the layout leaked when the pipeline failed, and 2 that it was
    // destroyed twice.
    EXPECT_EQ(destroyedLayouts, 1);
    EXPECT_EQ(log.texts, (std::vector<std::string>{
                             "Graphics pipeline layout creation failed, error: ErrorOutOfHostMemory",
                             "Graphics pipeline creation failed, error: ErrorOutOfDeviceMemory"}));
}

VKAPI_ATTR VkResult VKAPI_CALL FailCreateShaderModule(VkDevice, VkShaderModuleCreateInfo const*,
                                                      VkAllocationCallbacks const*, VkShaderModule*) {
    return VK_ERROR_INVALID_SHADER_NV;
}

// Checks that a module keeps its stage and words, then three ways to get none: no words, words
// that are not SPIR-V, and a driver that refuses valid ones.
TEST_F(PipelineFactoryTest, ShaderModulesKeepTheirWordsAndRefuseWhatIsNoSpirv) {
    std::unique_ptr<VulkanShaderModule> module =
        VulkanShaderModule::Create(*logicalDevice, Stage::eVertex, {triangle_vert, std::size(triangle_vert)});
    ASSERT_NE(module, nullptr);
    EXPECT_EQ(module->stage, Stage::eVertex);
    // Compares by value against the source array, so the module must hold the complete code, with
    // no word dropped or changed.
    EXPECT_EQ(module->code, std::vector<uint32_t>(std::begin(triangle_vert), std::end(triangle_vert)));

    uint32_t const text[] = {0x73726576, 0x206e6f69};  // "version " of a GLSL file
    test::LogCapture log;
    EXPECT_EQ(VulkanShaderModule::Create(*logicalDevice, Stage::eVertex, {}), nullptr);
    // The first word of SPIR-V is the magic number 0x07230203, which this text does not have.
    EXPECT_EQ(VulkanShaderModule::Create(*logicalDevice, Stage::eVertex, text), nullptr);
    ScopedDispatchEntry create(instance->dispatcher.vkCreateShaderModule, &FailCreateShaderModule);
    EXPECT_EQ(VulkanShaderModule::Create(*logicalDevice, Stage::eVertex, {triangle_vert, std::size(triangle_vert)}),
              nullptr);
    // The first two messages name the word count given, 0 and 2, while the third carries the
    // driver's error because those words were valid SPIR-V.
    EXPECT_EQ(log.texts, (std::vector<std::string>{"Failed creating new shader module: the 0 words given are no SPIR-V.",
                                                   "Failed creating new shader module: the 2 words given are no SPIR-V.",
                                                   "Failed creating new shader module: ErrorInvalidShaderNV"}));
}

}  // namespace
}  // namespace kesh
