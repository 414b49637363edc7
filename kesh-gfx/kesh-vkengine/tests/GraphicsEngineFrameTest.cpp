// Frames rendered by the graphics engine on lavapipe under the validation layer, into
// offscreen outputs through a recording render strategy: the cycle of the three frames, frames
// without outputs or with refused images, more output images than a frame takes, and the
// statistics text.
#include "kesh-gfx/kesh-vkengine/GraphicsEngine.h"

#include "kesh-core/tests/LogCapture.h"
#include "kesh-core/tests/TemporaryFolder.h"
#include "kesh-gfx/kesh-vkengine/Frame/PassProcessor.h"
#include "kesh-gfx/kesh-vkengine/Frame/TransientAllocator.h"
#include "kesh-gfx/kesh-vkengine/Frame/UniformBindings.h"
#include "kesh-gfx/kesh-vkengine/Frame/tests/DrawTestSupport.h"
#include "kesh-gfx/kesh-vkengine/MemoryText.h"
#include "kesh-gfx/kesh-vkengine/Shaders/ShaderManager.h"
#include "kesh-gfx/kesh-vkengine/tests/EngineTestSupport.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanInstance.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanLogicalDevice.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanPhysicalDevice.h"
#include "kesh-gfx/kesh-vkll/Device/tests/VulkanTestInstance.h"
#include "kesh-gfx/kesh-vkll/Device/tests/VulkanTestReadback.h"
#include "kesh-gfx/kesh-vkll/Images/VulkanImage.h"
#include "kesh-gfx/kesh-vkll/Shaders/ShaderBinDirectory.h"
#include "kesh-gfx/kesh-vkll/Utils/RenderState.h"
#include "kesh-gfx/kesh-vkll/Utils/SpecializationConstants.h"
#include "kesh-gfx/kesh-vkll/Utils/VertexStreamFormat.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace kesh {
namespace {

using Pixel = std::array<uint8_t, 4>;

constexpr uint16_t kWidth = 64;
constexpr uint16_t kHeight = 48;

constexpr char kProgramList[] = R"(<Programs>
  <Program id="tinted"><Module id="position.vert"/><Module id="tinted.frag"/></Program>
</Programs>
)";
// The upper-left half of the target, in normalised device coordinates (y down).
constexpr test::Triangle kUpperLeftHalf{-1, -1, 1, -1, -1, 1};

// Clears the output black, then draws the upper-left half with the program: the image through
// a combined image-sampler binding, tinted by a streamed uniform region.
class TintedImagePass : public RenderPass {
public:
    TintedImagePass(FrameGraphImage target, ProgramHandle const& tinted, ImageHandle const& sampled,
                    std::array<float, 4> const& color)
        : output(target), program(tinted), image(sampled), tint(color) {
        stream.vertexFormat.attributes.push_back(VertexAttribute{0, VertexAttributeType::FLOAT2, 8});
        stream.vertexFormat.stride = 8;
    }

    void Build(PassBuilderGfx& builder, Blackboard&) override {
        builder.UseOutput(output, vk::ClearValue(vk::ClearColorValue(std::array<float, 4>{0, 0, 0, 1})),
                          vk::PipelineStageFlagBits2::eColorAttachmentOutput, vk::ImageLayout::eColorAttachmentOptimal);
    }
    void Render(PassProcessorGfx& processor, Blackboard&) const override {
        ASSERT_TRUE(processor.SetupPipeline(program, SpecializationConstants(), stream, RenderState()));
        TransientAllocator& allocator = processor.GetTransientAllocator();
        StreamedUniforms const region = allocator.AllocateUniformRegion(sizeof(tint));
        ASSERT_FALSE(region.IsEmpty());
        std::memcpy(region.mappedData, tint.data(), sizeof(tint));
        UniformBindings bindings;
        SamplerState nearest;
        nearest.minFilter = nearest.magFilter = SamplerState::Filter::NEAREST;
        ASSERT_TRUE(bindings.SetBinding(0, 0, image, nearest));
        ASSERT_TRUE(bindings.SetBinding(0, 1, region));
        ASSERT_TRUE(processor.BindUniforms(bindings));

        test::DrawStreamedTriangle(processor, kUpperLeftHalf);
    }
    char const* GetName() const override { return "Tinted Image Pass"; }

private:
    FrameGraphImage output;
    ProgramHandle program;
    ImageHandle image;
    std::array<float, 4> tint;
    VertexStreamFormat stream;
};

class EngineFrameTest : public ::testing::Test {
protected:
    void SetUp() override {
        engine = GraphicsEngine::Create(test::GetTestProduct(), test::EngineTestEnvironment::ValidatedInstance(), {},
                                        nullptr);
        ASSERT_NE(engine, nullptr);
        validation = std::make_unique<test::ValidationMessenger>(*engine->GetInstance());
        outputs = engine->GetOutputManager();
        offscreen = outputs->RegisterOutputType(std::make_unique<GfxOutputTypeOffscreen>(kWidth, kHeight));
    }
    void TearDown() override {
        if (engine != nullptr)
            engine->GetLogicalDevice()->WaitIdle();
        images.clear();
        validation.reset();
        engine.reset();
    }

    GfxOutputOffscreen* CreateOutput(GfxOutputID& id) {
        id = test::CreateOffscreenOutput(*outputs, offscreen);
        EXPECT_TRUE(id.IsValid());
        return test::FindOffscreenOutput(*outputs, id);
    }

    // An image the frame graph takes as an output, read back in TransferSrcOptimal.
    GfxOutputImage MakeOutputImage() {
        VulkanLogicalDevice const& device = *engine->GetLogicalDevice();
        ImageFormat const format{ImageDimension::Image2D, kWidth, kHeight, 0, vk::Format::eR8G8B8A8Unorm, 1, false};
        auto image = std::make_unique<VulkanImage>(device, format, vk::SampleCountFlagBits::e1);
        EXPECT_TRUE(image->CreateImageAndBindNewMemory(vk::ImageUsageFlagBits::eColorAttachment |
                                                       vk::ImageUsageFlagBits::eTransferSrc));
        EXPECT_TRUE(image->CreateImageViews());
        images.push_back(std::move(image));
        return {images.back().get(), nullptr, vk::ImageLayout::eTransferSrcOptimal,
                *device.physicalDevice->graphicsQueueFamily, 1.0f};
    }

    std::vector<uint8_t> ReadTexels(VulkanImage const& image) {
        engine->GetLogicalDevice()->WaitIdle();
        return test::ReadImage(*engine->GetLogicalDevice(), image, vk::ImageLayout::eTransferSrcOptimal);
    }
    static Pixel PixelAt(std::vector<uint8_t> const& texels, uint32_t x, uint32_t y) {
        size_t const at = (static_cast<size_t>(y) * kWidth + x) * 4;
        if (texels.size() < at + 4)
            return {};
        return {texels[at], texels[at + 1], texels[at + 2], texels[at + 3]};
    }
    Pixel ReadCentre(VulkanImage const& image) { return PixelAt(ReadTexels(image), kWidth / 2, kHeight / 2); }

    test::EngineTestEnvironment environment;
    std::unique_ptr<GraphicsEngine> engine;
    std::unique_ptr<test::ValidationMessenger> validation;
    GfxOutputManager* outputs = nullptr;
    GfxOutputTypeID offscreen;
    std::vector<std::unique_ptr<VulkanImage>> images;
    test::RecordingStrategy strategy;
};

std::vector<std::string> const kRenderedCalls = {"Prepare", "Build", "Built", "Executed", "Finish"};

// Each frame samples the white utility image tinted by the frame's colour.
TEST_F(EngineFrameTest, FourFramesUseFramesZeroOneTwoZeroAndTheFourthSeesTheFirstsOutputs) {
    test::TemporaryFolder shaders;
    for (auto const& [name, text] : {std::pair{"ShaderPrograms.xml", kProgramList},
                                     {"position.vert", test::kPositionVert},
                                     {"tinted.frag", test::kTintedFrag}}) {
        ASSERT_TRUE(shaders.Child(name).ReplaceContents(text, std::strlen(text)));
    }
    ShaderManager& shaderManager = *engine->GetShaderManager();
    shaderManager.AddShaderBin(std::make_unique<ShaderBinDirectory>(shaders.GetFolder()));
    ProgramHandle const program = shaderManager.LoadProgram(ProgramID("tinted"));
    ASSERT_TRUE(program.IsValid());
    GfxOutputID id;
    GfxOutputOffscreen* output = CreateOutput(id);
    ASSERT_NE(output, nullptr);
    std::array<std::array<float, 4>, 4> const colors{{{1, 0, 0, 1}, {0, 1, 0, 1}, {0, 0, 1, 1}, {1, 1, 0, 1}}};
    for (std::array<float, 4> const& color : colors) {
        strategy.build = [&](FrameGraphBuilder& builder, OutputSetup const& setup) {
            ASSERT_EQ(setup.count, 1u);
            builder.frameGraph.AddPass(
                std::make_unique<TintedImagePass>(setup.outputs[0].image, program, engine->GetWhiteImage(), color));
        };
        EXPECT_TRUE(engine->RenderFrame(strategy));
    }
    EXPECT_EQ(engine->GetNextFrameIndex(), 1u);

    std::vector<std::string> expectedCalls;
    for (int frame = 0; frame < 4; ++frame)
        expectedCalls.insert(expectedCalls.end(), kRenderedCalls.begin(), kRenderedCalls.end());
    EXPECT_EQ(strategy.calls, expectedCalls);
    ASSERT_EQ(strategy.frames.size(), 4u);
    EXPECT_NE(strategy.frames[0], strategy.frames[1]);
    EXPECT_NE(strategy.frames[1], strategy.frames[2]);
    EXPECT_NE(strategy.frames[0], strategy.frames[2]);
    EXPECT_EQ(strategy.frames[3], strategy.frames[0]);

    ASSERT_EQ(strategy.built.size(), 4u);
    OutputSetup const& first = strategy.built[0];
    ASSERT_EQ(first.count, 1u);
    EXPECT_EQ(first.outputs[0].id, id);
    EXPECT_EQ(first.outputs[0].width, kWidth);
    EXPECT_EQ(first.outputs[0].height, kHeight);
    EXPECT_TRUE(first.outputs[0].image.IsValid());
    EXPECT_EQ(first.outputs[1].id, GfxOutputID());
    // New frames hold no records; the fourth still holds the first's.
    ASSERT_EQ(strategy.prepared.size(), 4u);
    EXPECT_FALSE(strategy.prepared[0] || strategy.prepared[1] || strategy.prepared[2]);
    ASSERT_TRUE(strategy.prepared[3]);
    EXPECT_EQ(std::memcmp(&*strategy.prepared[3], &first, sizeof(OutputSetup)), 0);

    EXPECT_EQ(output->GetPresentedCount(), 4u);
    // White times the last frame's yellow in the drawn half, the clear colour in the other.
    std::vector<uint8_t> const texels = ReadTexels(output->GetImage(0));
    EXPECT_EQ(PixelAt(texels, 4, 4), (Pixel{255, 255, 0, 255}));
    EXPECT_EQ(PixelAt(texels, kWidth - 4, kHeight - 4), (Pixel{0, 0, 0, 255}));
}

TEST_F(EngineFrameTest, FrameWithoutOutputImagesOnlyPreparesAndFinishes) {
    EXPECT_FALSE(engine->RenderFrame(strategy));
    EXPECT_EQ(strategy.calls, (std::vector<std::string>{"Prepare", "Finish"}));
    EXPECT_EQ(engine->GetNextFrameIndex(), 1u);
    // The explicit list behaves the same.
    EXPECT_FALSE(engine->RenderFrame(strategy, {}, {}));
    EXPECT_EQ(strategy.calls.size(), 4u);
    EXPECT_TRUE(strategy.built.empty());
}

// A frame is rendered when the strategy needs one or one was requested; the first one always.
// A request that found no output image stays until a frame is rendered with one.
TEST_F(EngineFrameTest, FramesAreRenderedOnlyWhenNeededOrRequested) {
    strategy.needed = false;
    // 1. No output yet: the first frame is tried, and owed until an output has an image.
    EXPECT_FALSE(engine->RenderFrame(strategy));
    EXPECT_EQ(strategy.calls, (std::vector<std::string>{"Prepare", "Finish"}));
    GfxOutputID id;
    GfxOutputOffscreen* output = CreateOutput(id);
    ASSERT_NE(output, nullptr);
    EXPECT_TRUE(engine->RenderFrame(strategy));
    EXPECT_EQ(output->GetPresentedCount(), 1u);
    EXPECT_FALSE(engine->WasPacedByPresentation());

    // 2. Nothing needed, nothing requested: no frame, no call past the question, no image.
    strategy.calls.clear();
    for (int pass = 0; pass < 3; ++pass)
        EXPECT_FALSE(engine->RenderFrame(strategy));
    EXPECT_TRUE(strategy.calls.empty());
    EXPECT_EQ(output->GetPresentedCount(), 1u);

    // 3. A request renders one frame; several requests before it, still one.
    engine->RequestFrame();
    engine->RequestFrame();
    EXPECT_TRUE(engine->RenderFrame(strategy));
    EXPECT_FALSE(engine->RenderFrame(strategy));
    EXPECT_EQ(strategy.calls, kRenderedCalls);
    EXPECT_EQ(output->GetPresentedCount(), 2u);

    // 4. The strategy's need renders every frame.
    strategy.needed = true;
    EXPECT_TRUE(engine->RenderFrame(strategy));
    EXPECT_TRUE(engine->RenderFrame(strategy));
    EXPECT_EQ(output->GetPresentedCount(), 4u);
}

TEST_F(EngineFrameTest, RefusedImagesGetNoEntryAndImagesBeyondTheIdsGetTheZeroId) {
    GfxOutputImage refused = MakeOutputImage();
    // A consumer family the device doesn't have: the frame graph refuses the image.
    refused.consumerQueueFamily = 99;
    std::vector<GfxOutputImage> const list = {refused, MakeOutputImage(), MakeOutputImage()};
    std::vector<GfxOutputID> const ids = {{1, 1}, {2, 1}};
    {
        test::LogCapture log;
        EXPECT_TRUE(engine->RenderFrame(strategy, list, ids));
    }
    ASSERT_EQ(strategy.built.size(), 1u);
    OutputSetup const& setup = strategy.built[0];
    ASSERT_EQ(setup.count, 2u);
    EXPECT_EQ(setup.outputs[0].id, (GfxOutputID{2, 1}));
    EXPECT_EQ(setup.outputs[1].id, GfxOutputID());
    EXPECT_TRUE(setup.outputs[1].image.IsValid());
    EXPECT_FALSE(setup.outputs[2].image.IsValid());
    EXPECT_EQ(ReadCentre(*images[1]), (Pixel{0, 255, 0, 255}));
    EXPECT_EQ(ReadCentre(*images[2]), (Pixel{0, 255, 0, 255}));
}

// With every image refused the graph has no output, so Compile fails: the frame is not
// executed, yet the strategy hears of its end.
TEST_F(EngineFrameTest, FailedCompileSkipsExecutionButTheLastTwoCallsStillCome) {
    GfxOutputImage refused = MakeOutputImage();
    refused.consumerQueueFamily = 99;
    std::vector<GfxOutputImage> const list = {refused};
    {
        test::LogCapture log;
        EXPECT_FALSE(engine->RenderFrame(strategy, list, {}));
    }
    EXPECT_EQ(strategy.calls, kRenderedCalls);
    ASSERT_EQ(strategy.built.size(), 1u);
    EXPECT_EQ(strategy.built[0].count, 0u);
}

// The rate is measured at the first frame more than a second after the last measurement, from
// the frames rendered since; frames that rendered nothing don't count.
TEST_F(EngineFrameTest, FrameRateCountsRenderedFramesOncePerSecond) {
    GfxOutputID id;
    ASSERT_NE(CreateOutput(id), nullptr);
    GfxOutputImage refused = MakeOutputImage();
    refused.consumerQueueFamily = 99;
    std::vector<GfxOutputImage> const failing = {refused};
    // Past the program's first second, the first frame measures: nothing rendered yet, so 0.
    while (Time::Now() <= Time::OneSecond())
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    Time const beforeFirst = Time::Now();
    ASSERT_TRUE(engine->RenderFrame(strategy));
    Time const afterFirst = Time::Now();
    {
        test::LogCapture log;
        EXPECT_FALSE(engine->RenderFrame(strategy, failing, {}));
        EXPECT_FALSE(engine->RenderFrame(strategy, failing, {}));
    }
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(engine->RenderFrame(strategy));
    EXPECT_EQ(engine->GetFramesPerSecond(), 0.0f);

    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    Time const beforeLast = Time::Now();
    ASSERT_TRUE(engine->RenderFrame(strategy));
    Time const afterLast = Time::Now();
    // Four rendered frames over the time between the first frame's start and the last's.
    float const slowest = 4.0f / (afterLast - beforeFirst).GetSecondsf();
    float const fastest = 4.0f / (beforeLast - afterFirst).GetSecondsf();
    EXPECT_GE(engine->GetFramesPerSecond(), slowest);
    EXPECT_LE(engine->GetFramesPerSecond(), fastest);
    String stats;
    engine->BuildStatsStrings(&stats, nullptr, nullptr);
    std::string const expected = "FPS: " + String(engine->GetFramesPerSecond(), 2).GetStdString() + " (" +
                                 String(1000.0f / engine->GetFramesPerSecond(), 1).GetStdString() + "ms)\n\n";
    EXPECT_EQ(stats.GetStdString().rfind(expected, 0), 0u) << stats.GetStdString();
}

// The frame takes 51 output images; the 52nd output's image goes back unrendered and is never
// shown, with one warning however often it happens.
TEST_F(EngineFrameTest, OutputsPastTheFiftyFirstAreReleasedUnshown) {
    std::vector<GfxOutputOffscreen*> created;
    for (int i = 0; i < 52; ++i) {
        GfxOutputID id;
        created.push_back(CreateOutput(id));
        ASSERT_NE(created.back(), nullptr);
    }
    test::LogCapture log;
    EXPECT_TRUE(engine->RenderFrame(strategy));
    EXPECT_TRUE(engine->RenderFrame(strategy));
    ASSERT_EQ(strategy.built.size(), 2u);
    EXPECT_EQ(strategy.built[0].count, 51u);
    for (size_t i = 0; i < 51; ++i) {
        EXPECT_EQ(created[i]->GetPresentedCount(), 2u) << i;
        EXPECT_EQ(created[i]->GetKeptCount(), 0u) << i;
    }
    EXPECT_EQ(created[51]->GetPresentedCount(), 0u);
    EXPECT_EQ(created[51]->GetKeptCount(), 2u);
    std::string const warning =
        "More than 51 output images in one frame, the images past the first 51 are released without rendering.";
    EXPECT_EQ(std::count(log.texts.begin(), log.texts.end(), warning), 1);
}

// Whether the texts occur in `text` in this order.
bool InOrder(std::string const& text, std::vector<char const*> const& parts) {
    size_t at = 0;
    for (char const* part : parts) {
        at = text.find(part, at);
        if (at == std::string::npos)
            return false;
    }
    return true;
}

TEST_F(EngineFrameTest, StatisticsOfANewEngine) {
    String stats;
    String device;
    String memoryTypes;
    engine->BuildStatsStrings(&stats, &device, &memoryTypes);
    std::string const statsText = stats.GetStdString();
    EXPECT_EQ(statsText.rfind("FPS: 0.00 (infms)\n\nNum Hot Images: 3\n", 0), 0u) << statsText;
    // Every manager's text, then a blank line, in the engine's order.
    EXPECT_TRUE(InOrder(statsText, {"\n\nBuffers Hot / Cold\n", "\n\nPending Transfers: ", "\n\nLoaded Modules: ",
                                    "\n\nGraphic Pipeline Count: ", "\n\nManaged Fences: "}))
        << statsText;
    EXPECT_TRUE(statsText.ends_with("Managed Semaphores: 0\n\nNum Outputs: 0")) << statsText;

    std::string const deviceText = device.GetStdString();
    EXPECT_EQ(deviceText.rfind("Device Name: llvmpipe", 0), 0u) << deviceText;
    EXPECT_TRUE(InOrder(deviceText, {"\nDevice Type: Cpu\n\nMemory Heap: 0\n", "\nMax Size (MB): ",
                                     "\nFlags: DeviceLocal\n", "\nNum Blocks: 1\n", "\nNum Allocations: ",
                                     "\nNum Unused Ranges: ", "\nUsed Memory (MB): ", "\nReserved Memory (MB): ",
                                     "\nAllocation Size Min/Max (MB): ", "\nUnused Range Size Min/Max (MB): "}))
        << deviceText;
    EXPECT_TRUE(deviceText.ends_with("\n\n")) << deviceText;

    std::string const typesText = memoryTypes.GetStdString();
    EXPECT_TRUE(InOrder(typesText, {"Memory Type: 0\nHeap Index: 0\n",
                                    "Flags: DeviceLocal | HostVisible | HostCoherent | HostCached\nNum Blocks: 1\n",
                                    "\nNum Allocation: "}))
        << typesText;

    // Each block only when asked for, appended to what the string held.
    GfxOutputID id;
    ASSERT_NE(CreateOutput(id), nullptr);
    String only("before\n");
    engine->BuildStatsStrings(&only, nullptr, nullptr);
    EXPECT_EQ(only.GetStdString().rfind("before\nFPS: ", 0), 0u);
    EXPECT_TRUE(only.GetStdString().ends_with("\nNum Outputs: 1"));
    engine->BuildStatsStrings(nullptr, nullptr, nullptr);
}

TEST(MemoryFlagTextTest, NamesTheSetBitsInOrder) {
    struct Case {
        uint32_t bits;
        char const* heap;
        char const* property;
    };
    Case const cases[] = {
        {0x0, "{}", "{}"},
        {0x1, "DeviceLocal", "DeviceLocal"},
        {0x3, "DeviceLocal | MultiInstance", "DeviceLocal | HostVisible"},
        // Bit 2 has no heap name; bit 3 none of a memory type's beyond the listed nine.
        {0x4, "{}", "HostCoherent"},
        {0xB, "DeviceLocal | MultiInstance | TileMemoryQCOM", "DeviceLocal | HostVisible | HostCached"},
        {0x1FF, "DeviceLocal | MultiInstance | TileMemoryQCOM",
         "DeviceLocal | HostVisible | HostCoherent | HostCached | LazilyAllocated | Protected | DeviceCoherentAMD | "
         "DeviceUncachedAMD | RdmaCapableNV"},
        {0x200, "{}", "{}"},
    };
    for (Case const& c : cases) {
        EXPECT_EQ(FormatHeapFlags(c.bits), c.heap) << c.bits;
        EXPECT_EQ(FormatMemoryPropertyFlags(c.bits), c.property) << c.bits;
    }
}

}  // namespace
}  // namespace kesh
