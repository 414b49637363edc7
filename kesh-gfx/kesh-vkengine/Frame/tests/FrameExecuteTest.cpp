// A frame's execution on lavapipe under the validation layer (synchronisation validation
// included): passes drawn through the drawing interface with small GLSL programs and read
// back after the frame's fence, the render queue's submission order, pass timing, and the
// failures of preparation and binding.
#include "kesh-gfx/kesh-vkengine/Frame/FrameGraph.h"

#include "kesh-core/tests/LogCapture.h"
#include "kesh-core/tests/TemporaryFolder.h"
#include "kesh-gfx/kesh-vkengine/Frame/Frame.h"
#include "kesh-gfx/kesh-vkengine/Frame/PassBuilderGfx.h"
#include "kesh-gfx/kesh-vkengine/Frame/PassInfo.h"
#include "kesh-gfx/kesh-vkengine/Frame/PassProcessor.h"
#include "kesh-gfx/kesh-vkengine/Frame/RenderPass.h"
#include "kesh-gfx/kesh-vkengine/Frame/RenderTask.h"
#include "kesh-gfx/kesh-vkengine/Frame/tests/DrawTestSupport.h"
#include "kesh-gfx/kesh-vkengine/Frame/tests/FrameTestDevice.h"
#include "kesh-gfx/kesh-vkengine/SyncManager.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanCommandBuffer.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanFence.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanPhysicalDevice.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanQueryPool.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanQueue.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanQueueFamily.h"
#include "kesh-gfx/kesh-vkll/Device/tests/VulkanTestInstance.h"
#include "kesh-gfx/kesh-vkll/Device/tests/VulkanTestReadback.h"
#include "kesh-gfx/kesh-vkll/Images/VulkanImage.h"
#include "kesh-gfx/kesh-vkll/Shaders/ShaderBinDirectory.h"
#include "kesh-gfx/kesh-vkll/Utils/RenderState.h"
#include "kesh-gfx/kesh-vkll/Utils/SpecializationConstants.h"
#include "kesh-gfx/kesh-vkll/Utils/VertexStreamFormat.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace kesh {
namespace {

using Layout = vk::ImageLayout;
using Stage = vk::PipelineStageFlagBits2;
using Access = vk::AccessFlagBits2;
using Pixel = std::array<uint8_t, 4>;

// Side of the square target in pixels. Device coordinates -1 to 1 span pixels 0 to 64, so
// coordinate 0 falls at pixel 32. The sample positions in the tests depend on this size.
constexpr uint32_t kSize = 64;

// The module names must match the files that SetUp writes, and the program id must match the one
// it loads.
constexpr char kProgramList[] = R"(<Programs>
  <Program id="flat"><Module id="flat.vert"/><Module id="flat.frag"/></Program>
</Programs>
)";
// The colour comes from the constants 0, 1 and 2.
constexpr char kFlatFrag[] = R"(#version 450
layout(constant_id = 0) const float red = 0.0;
layout(constant_id = 1) const float green = 0.0;
layout(constant_id = 2) const float blue = 0.0;
layout(location = 0) out vec4 color;
void main() { color = vec4(red, green, blue, 1.0); }
)";

// Channels are either 0 or 255, which an 8-bit normalised target stores exactly, so pixels can be
// compared without a tolerance.
constexpr Pixel kRed{255, 0, 0, 255};
constexpr Pixel kGreen{0, 255, 0, 255};
constexpr Pixel kBlue{0, 0, 255, 255};
// Alpha is zero too. The flat program writes alpha 1, so this value can't be mistaken for
// something it drew.
constexpr Pixel kNothing{0, 0, 0, 0};

// Triangles in normalised device coordinates (y down).
using test::Triangle;
// The upper-left half of the target.
constexpr Triangle kUpperLeftHalf{-1, -1, 1, -1, -1, 1};
// The upper-left eighth.
constexpr Triangle kUpperLeftCorner{-1, -1, 0, -1, -1, 0};
// Covers everything.
constexpr Triangle kEverything{-1, -1, 3, -1, -1, 3};

vk::ClearValue ClearColor(float r, float g, float b, float a) {
    return vk::ClearColorValue(std::array<float, 4>{r, g, b, a});
}

// Output images and internal attachments share this format: four bytes per pixel with red first,
// which is what PixelAt relies on.
ImageFormat TargetFormat() {
    return {ImageDimension::Image2D, kSize, kSize, 0, vk::Format::eR8G8B8A8Unorm, 1, false};
}

// A pass built and rendered by the given functions.
class TestPass : public RenderPass {
public:
    using BuildFunction = std::function<void(PassBuilderGfx&)>;
    using RenderFunction = std::function<void(PassProcessorGfx&)>;

    // A null render function is allowed and gives a pass that uses its attachments but draws
    // nothing. The build function is called without a check, so it must not be empty: calling an
    // empty std::function throws.
    TestPass(BuildFunction buildFunction, RenderFunction renderFunction, std::string passName = "Test Pass")
        : build(std::move(buildFunction)), render(std::move(renderFunction)), name(std::move(passName)) {}

    // The blackboard goes unused. Passes in these tests share handles through variables their
    // functions capture.
    void Build(PassBuilderGfx& builder, Blackboard&) override { build(builder); }
    void Render(PassProcessorGfx& processor, Blackboard&) const override {
        if (render)
            render(processor);
    }
    char const* GetName() const override { return name.c_str(); }

private:
    BuildFunction build;
    RenderFunction render;
    // Owned by the pass because GetName returns a pointer into it, which stays valid as long as
    // the pass lives.
    std::string name;
};

// Holds tasks until the test runs them, as a processor with recording threads would.
class DeferringProcessor : public GfxTaskProcessor {
public:
    // Keeps a bare pointer and runs nothing. The task must stay alive until the test has called
    // Execute on it.
    void Process(GfxTask& task) override { held.push_back(&task); }
    std::vector<GfxTask*> held;
};

// Records each task on a thread of its own while the render thread goes on.
class ThreadPerTaskProcessor : public GfxTaskProcessor {
public:
    // Destroying a std::thread that is still joinable ends the program, so the threads are joined
    // here if the test hasn't done so already.
    ~ThreadPerTaskProcessor() override { Join(); }
    void Process(GfxTask& task) override {
        // The task is captured by reference, so its owner must keep it until Execute has returned
        // on this thread.
        threads.emplace_back([&task] { task.Execute(); });
    }
    void Join() {
        for (std::thread& thread : threads)
            thread.join();
        // Leaves nothing to join, so the destructor can call Join again after a test has. Joining
        // the same thread twice would throw.
        threads.clear();
    }

private:
    std::vector<std::thread> threads;
};

// Records each task on a thread of its own after a pause, so that the passes after it are
// prepared while it still records.
class PausingProcessor : public GfxTaskProcessor {
public:
    ~PausingProcessor() override {
        for (std::thread& thread : threads)
            thread.join();
    }
    void Process(GfxTask& task) override {
        threads.emplace_back([&task] {
            // Process has long returned by the time recording begins. The pause makes the overlap
            // very likely but doesn't enforce it, unlike the gate of GatedProcessor.
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            task.Execute();
        });
    }

private:
    std::vector<std::thread> threads;
};

// Captures error lines and opens its gate at the first one.
class GateOnError : public test::LogCapture {
public:
    GateOnError() : LogCapture(static_cast<uint8_t>(LogLevel::Error)) {}
    // Stores the line before opening the gate, so a thread released by the gate can't run ahead of
    // the captured text.
    void WriteLine(String const& text) override {
        LogCapture::WriteLine(text);
        errorLogged.Trigger();
    }

    WaitableEvent errorLogged{true};
};

// Records each task on a thread of its own that waits for the gate first.
class GatedProcessor : public GfxTaskProcessor {
public:
    explicit GatedProcessor(WaitableEvent const& gate) : open(gate) {}
    // Waits for threads that may still be held at the gate, so the gate must open before this runs
    // or the join never returns.
    ~GatedProcessor() override {
        for (std::thread& thread : threads)
            thread.join();
    }
    void Process(GfxTask& task) override {
        threads.emplace_back([this, &task] {
            open.WaitForTrigger();
            task.Execute();
        });
    }

private:
    // Refers to an event owned elsewhere, which must outlive this processor and its threads.
    WaitableEvent const& open;
    std::vector<std::thread> threads;
};

// The command buffers that reached vkQueueSubmit, in order.
std::vector<VkCommandBuffer> submittedBuffers;
// Must be set before the hook is installed. Read afterwards, the dispatch entry would already hold
// RecordQueueSubmit, which would then call itself without end.
PFN_vkQueueSubmit realQueueSubmit = nullptr;
// Has the exact signature of vkQueueSubmit so that it can replace the dispatch entry. A plain
// function pointer carries no state, which is why the list and the real function are variables
// outside any class.
VKAPI_ATTR VkResult VKAPI_CALL RecordQueueSubmit(VkQueue queue, uint32_t count, VkSubmitInfo const* infos,
                                                 VkFence fence) {
    // Flattens the batches: two infos holding two buffers and one buffer add three entries, in the
    // order the queue receives them. A submission with no infos adds nothing.
    for (uint32_t i = 0; i < count; ++i)
        submittedBuffers.insert(submittedBuffers.end(), infos[i].pCommandBuffers,
                                infos[i].pCommandBuffers + infos[i].commandBufferCount);
    return realQueueSubmit(queue, count, infos, fence);
}

class FrameExecuteTest : public test::FrameDeviceTest {
protected:
    void SetUp() override {
        FrameDeviceTest::SetUp();
        // A fatal assertion in the base SetUp returns from that function alone, so it has to be
        // checked for here before the device is used.
        if (HasFatalFailure())
            return;
        // The files are written before the folder becomes a shader bin and the program is loaded
        // from it.
        WriteFile("ShaderPrograms.xml", kProgramList);
        WriteFile("flat.vert", test::kPositionVert);
        WriteFile("flat.frag", kFlatFrag);
        shaderManager->AddShaderBin(std::make_unique<ShaderBinDirectory>(shaderFolder.GetFolder()));
        program = shaderManager->LoadProgram(ProgramID("flat"));
        ASSERT_TRUE(program.IsValid());
        stream.vertexFormat.attributes.push_back(VertexAttribute{0, VertexAttributeType::FLOAT2, 8});
        // Two 4-byte floats per vertex, tightly packed. It matches DrawStreamedTriangle, which
        // copies six floats, 24 bytes, as three vertices.
        stream.vertexFormat.stride = 8;

        managers = GetManagers();
        frame = std::make_unique<Frame>(managers, *logicalDevice, taskProcessor);
        output = MakeOutputImage();
    }
    // Waits for the frame first, because Vulkan forbids destroying images that pending command
    // buffers still use. The frame then goes before the images it rendered to. It is null when
    // SetUp stopped early.
    void TearDownObjects() override {
        if (frame != nullptr)
            frame->WaitAndRecycle();
        frame.reset();
        outputs.clear();
        output.reset();
        program = ProgramHandle();
    }

    void WriteFile(char const* name, char const* text) {
        // A failure here returns from this helper and not from SetUp, which goes on until its
        // check of the loaded program.
        ASSERT_TRUE(shaderFolder.Child(name).ReplaceContents(text, std::strlen(text)));
    }

    // Uses EXPECT because fatal assertions need a function returning void. A failed step is
    // therefore reported, and the image is still returned.
    std::unique_ptr<VulkanImage> MakeOutputImage() {
        auto image = std::make_unique<VulkanImage>(*logicalDevice, TargetFormat(), vk::SampleCountFlagBits::e1);
        // Rendering needs the attachment usage and reading back needs the transfer source. The
        // transfer destination usage lets an image that no pass wrote be cleared by a transfer
        // command.
        EXPECT_TRUE(image->CreateImageAndBindNewMemory(vk::ImageUsageFlagBits::eColorAttachment |
                                                       vk::ImageUsageFlagBits::eTransferSrc |
                                                       vk::ImageUsageFlagBits::eTransferDst));
        EXPECT_TRUE(image->CreateImageViews());
        return image;
    }

    uint64_t GraphicsFamily() const { return *logicalDevice->physicalDevice->graphicsQueueFamily; }
    FrameGraph& Graph() { return frame->GetFrameGraph(); }

    // Asks for the image to end the frame in the transfer source layout, the one the tests then
    // name to ReadImage. The consuming family is the graphics family itself, so no queue ownership
    // has to change.
    FrameGraphImage RegisterOutput(FrameGraph& graph, VulkanImage const& image) {
        return graph.RegisterExternalOutput(image, nullptr, Layout::eTransferSrcOptimal, GraphicsFamily(), 1.0f);
    }

    // Draws the triangle in the colour with the flat program.
    TestPass::RenderFunction Draw(Triangle const& triangle, Pixel const& color) {
        // Triangle and colour are captured by value because the function runs during Execute, long
        // after the arguments of Draw are gone, and possibly on another thread. The program and
        // stream are read through the fixture at that time.
        return [this, triangle, color](PassProcessorGfx& processor) {
            SpecializationConstants constants;
            // Turns bytes into the shader's constants 0 to 2: kRed gives 1.0, 0.0 and 0.0. Alpha
            // is left out since the shader fixes it at 1.
            for (uint32_t i = 0; i < 3; ++i)
                constants.constants.push_back({i, static_cast<float>(color[i]) / 255.0f});
            // A failed setup returns from this lambda, so nothing is drawn without a pipeline.
            ASSERT_TRUE(processor.SetupPipeline(program, constants, stream, RenderState()));
            test::DrawStreamedTriangle(processor, triangle);
        };
    }

    // A drawing pass into the output, then one that samples an attachment nobody wrote, whose
    // preparation fails in Execute.
    // Two passes on `target`: the first clears it blue and draws the red upper-left half, the
    // second keeps its contents and draws the green upper-left corner over them.
    void AddRedThenGreenPasses(FrameGraph& graph, FrameGraphImage const& target) {
        // The build functions copy the handle instead of referring to the parameter, so they don't
        // depend on how long the caller's handle lives.
        graph.AddPass(std::make_unique<TestPass>(
            [target](PassBuilderGfx& builder) {
                builder.UseOutput(target, ClearColor(0, 0, 1, 1), Stage::eColorAttachmentOutput,
                                  Layout::eColorAttachmentOptimal);
            },
            Draw(kUpperLeftHalf, kRed)));
        graph.AddPass(std::make_unique<TestPass>(
            [target](PassBuilderGfx& builder) {
                builder.UseOutput(target, std::nullopt, Stage::eColorAttachmentOutput,
                                  Layout::eColorAttachmentOptimal);
            },
            Draw(kUpperLeftCorner, kGreen)));
    }
    // What the red-then-green passes leave: blue, red and green in their regions.
    void ExpectBlueRedGreen(std::vector<uint8_t> const& texels) const {
        // In pixels the red triangle covers x + y < 64 and the green one x + y < 32. The sums
        // tested are 120, 50 and 8, each well away from an edge, so rasterisation rules at the
        // borders don't matter.
        EXPECT_EQ(PixelAt(texels, 60, 60), kBlue);
        EXPECT_EQ(PixelAt(texels, 40, 10), kRed);
        EXPECT_EQ(PixelAt(texels, 4, 4), kGreen);
    }

    // The first pass is valid, so a task for it already exists when the second one fails. That
    // lets the tests see what becomes of work started before the failure.
    void AddPassesWhoseSecondFailsPreparation(FrameGraph& graph) {
        FrameGraphImage const target = RegisterOutput(graph, *output);
        // Registered, but no pass writes it. Compile accepts this, and the missing status is
        // noticed when Execute prepares the pass that reads it.
        FrameGraphImage const unwritten = graph.RegisterInternalAttachment(TargetFormat());
        graph.AddPass(std::make_unique<TestPass>(
            [target](PassBuilderGfx& builder) {
                builder.UseOutput(target, ClearColor(0, 0, 1, 1), Stage::eColorAttachmentOutput,
                                  Layout::eColorAttachmentOptimal);
            },
            Draw(kUpperLeftHalf, kRed)));
        graph.AddPass(std::make_unique<TestPass>(
            [target, unwritten](PassBuilderGfx& builder) {
                builder.UseInput(unwritten, Stage::eFragmentShader, Layout::eShaderReadOnlyOptimal);
                // Writing the output ties this pass to the frame's result, so culling doesn't drop
                // it before its preparation can fail.
                builder.UseOutput(target, std::nullopt, Stage::eColorAttachmentOutput,
                                  Layout::eColorAttachmentOptimal);
            },
            nullptr));
    }

    // Executes the compiled graph and waits for its fence.
    void ExecuteAndWait(FrameGraph& graph) {
        // These assertions return from this helper alone. Their order matters: a frame that fails
        // to execute has no output fence, so the fence is tested before it is dereferenced.
        ASSERT_TRUE(graph.Compile());
        ASSERT_TRUE(graph.Execute());
        ASSERT_NE(graph.GetOutputFence(), nullptr);
        graph.GetOutputFence()->WaitForTrigger();
    }

    Pixel PixelAt(std::vector<uint8_t> const& texels, uint32_t x, uint32_t y) const {
        // Texels are tightly packed rows of four-byte pixels. For (4, 4) the offset is (4 * 64 +
        // 4) * 4 = 1040.
        size_t const at = (static_cast<size_t>(y) * kSize + x) * 4;
        return {texels[at], texels[at + 1], texels[at + 2], texels[at + 3]};
    }

    test::TemporaryFolder shaderFolder;
    ProgramHandle program;
    VertexStreamFormat stream;
    GfxManagers managers;
    std::unique_ptr<Frame> frame;
    std::unique_ptr<VulkanImage> output;
    // Further targets for tests with several frames in flight. They belong to the fixture so that
    // they outlive the frames a test creates.
    std::vector<std::unique_ptr<VulkanImage>> outputs;
};

TEST_F(FrameExecuteTest, SecondPassLoadsWhatTheFirstDrew) {
    FrameGraph& graph = Graph();
    FrameGraphImage const target = RegisterOutput(graph, *output);
    AddRedThenGreenPasses(graph, target);
    ExecuteAndWait(graph);
    // A frame that executed successfully has handed over its tasks, so none is left waiting in the
    // queue.
    EXPECT_TRUE(graph.GetRenderQueue().GetTasks().empty());

    std::vector<uint8_t> const texels = test::ReadImage(*logicalDevice, *output, Layout::eTransferSrcOptimal);
    ExpectBlueRedGreen(texels);
}

// The passes are recorded on threads of their own and still submitted in pass order.
TEST_F(FrameExecuteTest, PassesRecordedOnOtherThreadsDrawTheSameFrame) {
    // Declared before the frame that refers to it, so it is destroyed after that frame.
    ThreadPerTaskProcessor processor;
    Frame threaded(managers, *logicalDevice, processor);
    FrameGraph& graph = threaded.GetFrameGraph();
    FrameGraphImage const target = RegisterOutput(graph, *output);
    AddRedThenGreenPasses(graph, target);
    ExecuteAndWait(graph);
    // The fence tells that the GPU is done, not that the recording threads have returned from
    // Execute. They are joined before the frame is recycled.
    processor.Join();

    std::vector<uint8_t> const texels = test::ReadImage(*logicalDevice, *output, Layout::eTransferSrcOptimal);
    ExpectBlueRedGreen(texels);
    threaded.WaitAndRecycle();
}

TEST_F(FrameExecuteTest, InternalAttachmentKeepsTheFirstPassesPixels) {
    FrameGraph& graph = Graph();
    FrameGraphDebugSettings settings = graph.GetDebugSettings();
    // Neither pass contributes to the output, so culling would remove both and leave nothing to
    // read back.
    settings.cullUnusedPasses = false;
    graph.SetDebugSettings(settings);
    RegisterOutput(graph, *output);
    FrameGraphImage internal;
    // The build functions capture the handle by reference: the first one sets it and the second
    // one reads it, so they must run in pass order.
    graph.AddPass(std::make_unique<TestPass>(
        [&](PassBuilderGfx& builder) {
            internal = builder.CreateOutput(TargetFormat(), ClearColor(0, 0, 1, 1), Stage::eColorAttachmentOutput,
                                            Layout::eColorAttachmentOptimal);
        },
        Draw(kUpperLeftHalf, kRed)));
    graph.AddPass(std::make_unique<TestPass>(
        [&](PassBuilderGfx& builder) {
            builder.UseOutput(internal, std::nullopt, Stage::eColorAttachmentOutput, Layout::eColorAttachmentOptimal);
        },
        Draw(kUpperLeftCorner, kGreen)));
    ExecuteAndWait(graph);

    ImageStatus const* status = graph.FindImageStatus(internal.id);
    ASSERT_NE(status, nullptr);
    // An internal attachment gets no hand-over at the end of the frame. It stays in the layout of
    // its last pass, which is the one to read it from.
    EXPECT_EQ(status->currentLayout, Layout::eColorAttachmentOptimal);
    VulkanImage const* image = status->GetImage(*imageManager);
    ASSERT_NE(image, nullptr);
    std::vector<uint8_t> const texels = test::ReadImage(*logicalDevice, *image, Layout::eColorAttachmentOptimal);
    ExpectBlueRedGreen(texels);
    // No pass wrote the output: it leaves cleared.
    std::vector<uint8_t> const outputTexels = test::ReadImage(*logicalDevice, *output, Layout::eTransferSrcOptimal);
    EXPECT_EQ(PixelAt(outputTexels, 4, 4), kNothing);
}

TEST_F(FrameExecuteTest, FrameWhoseOnlyPassIsCulledLeavesTheOutputCleared) {
    FrameGraph& graph = Graph();
    RegisterOutput(graph, *output);
    graph.AddPass(std::make_unique<TestPass>(
        [&](PassBuilderGfx& builder) {
            // Nobody reads this attachment, so the pass is culled. Its white clear and red
            // triangle would be easy to see if either reached the output.
            builder.CreateOutput(TargetFormat(), ClearColor(1, 1, 1, 1), Stage::eColorAttachmentOutput,
                                 Layout::eColorAttachmentOptimal);
        },
        Draw(kEverything, kRed)));
    ExecuteAndWait(graph);
    EXPECT_TRUE(graph.GetPasses().empty());
    std::vector<uint8_t> const texels = test::ReadImage(*logicalDevice, *output, Layout::eTransferSrcOptimal);
    // Compares bytes rather than pixels: with 64 * 64 * 4 = 16384 zero bytes, the alpha is cleared
    // as well as the colours.
    EXPECT_TRUE(std::all_of(texels.begin(), texels.end(), [](uint8_t value) { return value == 0; }));
}

TEST_F(FrameExecuteTest, MultisampledPassResolvesIntoTheOutput) {
    FrameGraph& graph = Graph();
    FrameGraphImage const target = RegisterOutput(graph, *output);
    graph.AddPass(std::make_unique<TestPass>(
        [&](PassBuilderGfx& builder) {
            builder.UseOutput(target, ClearColor(0, 0, 1, 1), Stage::eColorAttachmentOutput,
                              Layout::eColorAttachmentOptimal);
            builder.SetSampleCount(4);
        },
        Draw(kUpperLeftHalf, kRed)));
    ExecuteAndWait(graph);
    ASSERT_EQ(graph.GetPasses().size(), 1u);
    // One multisampled image stands behind the single colour output. The output itself keeps one
    // sample and receives the resolved result.
    EXPECT_EQ(graph.GetPasses().front()->resources.msaaImageHandles.size(), 1u);
    std::vector<uint8_t> const texels = test::ReadImage(*logicalDevice, *output, Layout::eTransferSrcOptimal);
    // Both samples lie far from the diagonal x + y = 64, where resolving four samples may blend
    // red with blue.
    EXPECT_EQ(PixelAt(texels, 4, 4), kRed);
    EXPECT_EQ(PixelAt(texels, 60, 60), kBlue);
}

TEST_F(FrameExecuteTest, ScopedViewportDrawsIntoItsRectangleOnly) {
    FrameGraph& graph = Graph();
    FrameGraphImage const target = RegisterOutput(graph, *output);
    // The triangle covers whatever viewport is set, so the shape of the red area comes from the
    // viewport alone.
    TestPass::RenderFunction const draw = Draw(kEverything, kRed);
    PassRect seenInside;
    PassRect seenAfter;
    graph.AddPass(std::make_unique<TestPass>(
        [&](PassBuilderGfx& builder) {
            builder.UseOutput(target, ClearColor(0, 0, 1, 1), Stage::eColorAttachmentOutput,
                              Layout::eColorAttachmentOptimal);
        },
        [&](PassProcessorGfx& processor) {
            {
                // The rectangle holds its edges as left, top, right and bottom. It spans x from 16
                // to 32 and y from 16 to 48, not 32 pixels across and 48 down.
                ScopedViewport scope(processor, {16, 16, 32, 48});
                seenInside = processor.GetViewport();
                draw(processor);
            }
            // Read after the inner block has ended, to see that the scope's destructor has put the
            // full 64 x 64 viewport back.
            seenAfter = processor.GetViewport();
        }));
    ExecuteAndWait(graph);
    EXPECT_EQ(seenInside, (PassRect{16, 16, 32, 48}));
    EXPECT_EQ(seenAfter, (PassRect{0, 0, 64, 64}));
    std::vector<uint8_t> const texels = test::ReadImage(*logicalDevice, *output, Layout::eTransferSrcOptimal);
    // Steps of 4 land on both sides of each edge. Along x, 12 is outside and 16 inside, then 28
    // inside and 32 outside.
    for (uint32_t y = 0; y < kSize; y += 4) {
        for (uint32_t x = 0; x < kSize; x += 4) {
            bool const inside = x >= 16 && x < 32 && y >= 16 && y < 48;
            EXPECT_EQ(PixelAt(texels, x, y), inside ? kRed : kBlue) << x << ", " << y;
        }
    }
}

TEST_F(FrameExecuteTest, TimedPassesWriteTheirQueriesAndCPUSlots) {
    struct Consumer : FrameTimingConsumer {
        // Copies the snapshot because the test looks at it after the call has returned.
        void ConsumeFrameTimings(FrameQuerySnapshot const& snapshot) override { received = snapshot; }
        FrameQuerySnapshot received;
    } consumer;
    FrameGraph& graph = Graph();
    graph.SetTimingConsumer(&consumer);
    FrameGraphDebugSettings settings = graph.GetDebugSettings();
    settings.gpuTimestamps = true;
    graph.SetDebugSettings(settings);
    FrameGraphImage const target = RegisterOutput(graph, *output);
    for (char const* name : {"First", "Second"}) {
        graph.AddPass(std::make_unique<TestPass>(
            [&](PassBuilderGfx& builder) {
                builder.UseOutput(target, ClearColor(0, 0, 1, 1), Stage::eColorAttachmentOutput,
                                  Layout::eColorAttachmentOptimal);
            },
            Draw(kUpperLeftHalf, kRed), name));
    }
    ExecuteAndWait(graph);
    ASSERT_NE(graph.GetTimestampPool(), nullptr);
    auto const& cpuTimes = graph.GetCPUPassTimes();
    // Two slots per pass: pass p starts at slot 2p and ends at slot 2p + 1. The timestamp queries
    // fetched below are laid out the same way.
    ASSERT_EQ(cpuTimes.size(), 4u);
    for (size_t pass = 0; pass < 2; ++pass) {
        EXPECT_GT(cpuTimes[2 * pass], 0u);
        EXPECT_GE(cpuTimes[2 * pass + 1], cpuTimes[2 * pass]);
    }
    // The second pass starts recording no earlier than the first one ends, which holds because
    // this test doesn't record them side by side.
    EXPECT_GE(cpuTimes[2], cpuTimes[1]);
    std::array<uint64_t, 4> ticks{};
    ASSERT_TRUE(graph.GetTimestampPool()->FetchTimestampValues(0, ticks));
    EXPECT_GE(ticks[1], ticks[0]);
    EXPECT_GE(ticks[3], ticks[2]);
    EXPECT_GE(ticks[2], ticks[1]);

    // Taken before WaitAndRecycle, so that the later comparison doesn't depend on what recycling
    // does to the graph's slots.
    std::array<int64_t, 2> const recording{static_cast<int64_t>(cpuTimes[1] - cpuTimes[0]),
                                           static_cast<int64_t>(cpuTimes[3] - cpuTimes[2])};
    graph.WaitAndRecycle();
    ASSERT_EQ(consumer.received.passes.size(), 2u);
    EXPECT_EQ(consumer.received.passes[0].name, "First");
    EXPECT_EQ(consumer.received.passes[1].name, "Second");
    EXPECT_EQ(consumer.received.passes[0].recordingTime, recording[0]);
    EXPECT_EQ(consumer.received.passes[1].recordingTime, recording[1]);
    // The bare tick difference is expected, with no factor for the device's timestamp period.
    EXPECT_EQ(consumer.received.passes[0].gpuTime, static_cast<int64_t>(ticks[1] - ticks[0]));
    EXPECT_EQ(consumer.received.passes[1].gpuTime, static_cast<int64_t>(ticks[3] - ticks[2]));
}

TEST_F(FrameExecuteTest, RenderQueueSubmitsInPassOrderOnceTheHeadIsDone) {
    FrameGraph& graph = Graph();
    FrameGraphDebugSettings settings = graph.GetDebugSettings();
    // These passes use no attachments, so culling would leave the test without any records.
    settings.cullUnusedPasses = false;
    graph.SetDebugSettings(settings);
    RegisterOutput(graph, *output);
    for (int i = 0; i < 2; ++i)
        graph.AddPass(std::make_unique<TestPass>([](PassBuilderGfx&) {}, nullptr));
    ASSERT_TRUE(graph.Compile());

    VulkanQueue& queue = *logicalDevice->queueFamilies[GraphicsFamily()]->queues.front();
    DeferringProcessor processor;
    // A queue of the test's own, apart from the graph's, so that tasks can be finished in a chosen
    // order between calls to Flush.
    RenderQueue renderQueue(managers, processor, queue);
    std::vector<RenderTask*> tasks;
    for (auto const& record : graph.GetPasses()) {
        // The cast is unchecked. It relies on the records coming from graphics passes, which is
        // what was added above.
        auto task = std::make_unique<RenderTask>(managers, static_cast<PassInfoGfx&>(*record),
                                                 frame->GetTransientAllocator(), frame->GetBlackboard());
        // A pass without attachments over a 64 x 64 area.
        FramebufferLayout layout;
        layout.width = kSize;
        layout.height = kSize;
        layout.layers = 1;
        // Set before the task goes to the processor, since a processor is free to start recording
        // at once.
        task->SetFramebufferLayout(layout);
        processor.Process(*task);
        // The queue takes over ownership in the next step. This pointer is used to fetch the
        // command buffer handles before the Flush that removes the tasks.
        tasks.push_back(task.get());
        renderQueue.Append(std::move(task));
    }

    // The list is shared by the tests that hook the submission, so each has to empty it first.
    submittedBuffers.clear();
    vk::DispatchLoaderDynamic& d = instance->dispatcher;
    realQueueSubmit = d.vkQueueSubmit;
    test::ScopedDispatchEntry<PFN_vkQueueSubmit> hook(d.vkQueueSubmit, &RecordQueueSubmit);

    // B done, A still recording: nothing goes.
    processor.held[1]->Execute();
    VkCommandBuffer const second = tasks[1]->GetCommandBuffer()->GetHandle();
    EXPECT_TRUE(renderQueue.Flush());
    // Flush stops at the first unfinished task. The second is ready but may not overtake the
    // first, so both stay and nothing is batched.
    EXPECT_EQ(renderQueue.GetTasks().size(), 2u);
    EXPECT_EQ(queue.GetBatchedCount(), 0u);

    processor.held[0]->Execute();
    VkCommandBuffer const first = tasks[0]->GetCommandBuffer()->GetHandle();
    EXPECT_TRUE(renderQueue.Flush());
    EXPECT_TRUE(renderQueue.GetTasks().empty());
    EXPECT_TRUE(renderQueue.Finish(true));
    // Compared after Finish, because Flush may merely batch the buffers. The list holds them in
    // order whether they arrived in one submission or two.
    EXPECT_EQ(submittedBuffers, (std::vector<VkCommandBuffer>{first, second}));
    logicalDevice->WaitIdle();
    // The graph's own fence is signalled by nothing here.
    ASSERT_EQ(queue.queue.submit(0, nullptr, graph.GetOutputFence()->GetHandle(), logicalDevice->GetDispatcher()),
              vk::Result::eSuccess);
}

TEST_F(FrameExecuteTest, SubmissionWithAnUnknownSemaphoreIsRefused) {
    FrameGraph& graph = Graph();
    FrameGraphImage const target = RegisterOutput(graph, *output);
    graph.AddPass(std::make_unique<TestPass>(
        [&](PassBuilderGfx& builder) {
            builder.UseOutput(target, ClearColor(0, 0, 1, 1), Stage::eColorAttachmentOutput,
                              Layout::eColorAttachmentOptimal);
        },
        nullptr));
    ASSERT_TRUE(graph.Compile());
    SyncManager syncManager(*logicalDevice, groundsKeeper);
    GfxManagers withSync = managers;
    // Set on a copy, so the fixture's own managers and frame stay without this local sync manager.
    withSync.syncManager = &syncManager;
    PassInfoGfx& record = static_cast<PassInfoGfx&>(*graph.GetPasses().front());
    // A handle that this sync manager never issued, added once the graph has compiled.
    record.waitSemaphores.push_back(SemaphoreHandle(12345));

    VulkanQueue& queue = *logicalDevice->queueFamilies[GraphicsFamily()]->queues.front();
    InlineGfxTaskProcessor processor;
    RenderQueue renderQueue(withSync, processor, queue);
    RenderTask task(withSync, record, frame->GetTransientAllocator(), frame->GetBlackboard());
    FramebufferLayout layout;
    layout.width = kSize;
    layout.height = kSize;
    layout.layers = 1;
    task.SetFramebufferLayout(layout);
    task.Execute();
    // Recording doesn't look up semaphores, so the task succeeds. The unknown handle comes to
    // light when the task is submitted.
    ASSERT_TRUE(task.Succeeded());
    test::LogCapture log(static_cast<uint8_t>(LogLevel::Error));
    EXPECT_FALSE(renderQueue.QueueSubmit(task));
    EXPECT_EQ(log.texts, (std::vector<std::string>{
                             "Failed submitting render task, wait semaphore was not found in the SyncManager."}));
    // The refused task must not leave its command buffer in the batch, where a later submission
    // would carry it along.
    EXPECT_EQ(queue.GetBatchedCount(), 0u);
    // The record belongs to the fixture's frame, which is recycled in the teardown, so the unknown
    // handle is taken out again.
    record.waitSemaphores.clear();
    ASSERT_EQ(queue.queue.submit(0, nullptr, graph.GetOutputFence()->GetHandle(), logicalDevice->GetDispatcher()),
              vk::Result::eSuccess);
}

TEST_F(FrameExecuteTest, FailedPreparationLogsAndLeavesNoTaskQueued) {
    FrameGraph& graph = Graph();
    FrameGraphDebugSettings settings = graph.GetDebugSettings();
    settings.cullUnusedPasses = false;
    graph.SetDebugSettings(settings);
    AddPassesWhoseSecondFailsPreparation(graph);
    ASSERT_TRUE(graph.Compile());
    // Capturing starts after Compile, so the single expected line must come from Execute.
    test::LogCapture log(static_cast<uint8_t>(LogLevel::Error));
    EXPECT_FALSE(graph.Execute());
    EXPECT_EQ(log.texts,
              (std::vector<std::string>{"FrameGraph failed ensuring input image status, image is unknown."}));
    EXPECT_TRUE(graph.GetRenderQueue().GetTasks().empty());
    // A null fence tells the caller that there is nothing to wait for, since the frame was not
    // completed.
    EXPECT_EQ(graph.GetOutputFence(), nullptr);
}

// The first pass is still recording when the second fails: Execute waits for it and destroys
// it unsubmitted, so no task outlives the frame's records.
TEST_F(FrameExecuteTest, FailedFrameDiscardsTheTasksStillRecording) {
    // The order of these three matters. The frame is destroyed first, then the processor joins its
    // threads, and the log goes last because it owns the gate they wait on.
    GateOnError log;
    GatedProcessor processor(log.errorLogged);
    Frame gated(managers, *logicalDevice, processor);
    FrameGraph& graph = gated.GetFrameGraph();
    AddPassesWhoseSecondFailsPreparation(graph);
    ASSERT_TRUE(graph.Compile());

    submittedBuffers.clear();
    vk::DispatchLoaderDynamic& d = instance->dispatcher;
    realQueueSubmit = d.vkQueueSubmit;
    test::ScopedDispatchEntry<PFN_vkQueueSubmit> hook(d.vkQueueSubmit, &RecordQueueSubmit);
    // The first task can't begin recording until the second pass has logged its error, so it is
    // certainly unfinished at the failure. Execute has to wait for it before dropping it.
    EXPECT_FALSE(graph.Execute());
    EXPECT_TRUE(graph.GetRenderQueue().GetTasks().empty());
    EXPECT_TRUE(submittedBuffers.empty());
    EXPECT_EQ(log.texts,
              (std::vector<std::string>{"FrameGraph failed ensuring input image status, image is unknown."}));
    EXPECT_EQ(graph.GetOutputFence(), nullptr);
    gated.WaitAndRecycle();
}

// A pass whose submission is refused (it waits on a semaphore the sync manager doesn't
// know) fails the frame in every mode: the frame is neither counted nor presented without it,
// and no later pass is submitted after barriers that never ran.
TEST_F(FrameExecuteTest, RefusedSubmissionFailsTheFrameInImageDumpAndEarlyTransitionModes) {
    SyncManager syncManager(*logicalDevice, groundsKeeper);
    GfxManagers withSync = managers;
    withSync.syncManager = &syncManager;
    test::TemporaryFolder dumps;

    enum class Mode { ImageDump, EarlyTransition };
    for (Mode const mode : {Mode::ImageDump, Mode::EarlyTransition}) {
        SCOPED_TRACE(mode == Mode::ImageDump ? "image dump" : "early transition");
        // Built afresh for each mode and declared before the frame, so its threads are joined
        // after the frame is gone.
        PausingProcessor processor;
        Frame refused(withSync, *logicalDevice, processor);
        FrameGraph& graph = refused.GetFrameGraph();
        FrameGraphImage const target = RegisterOutput(graph, *output);
        AddRedThenGreenPasses(graph, target);
        FrameGraphDebugSettings settings = graph.GetDebugSettings();
        if (mode == Mode::ImageDump) {
            settings.imageDumpFolder = dumps.GetFolder();
        } else {
            // The first pass records on another thread while the second is prepared.
            settings.asyncRecording = true;
            // The set is keyed by the pass object, so the passes are added before the settings are
            // made. Index 1 is the second pass added, the one whose transition would otherwise go
            // ahead early.
            settings.earlyTransitionPasses.insert(static_cast<PassInfoGfx const&>(*graph.GetPasses()[1]).pass);
        }
        graph.SetDebugSettings(settings);
        ASSERT_TRUE(graph.Compile());
        // The unknown handle goes to the first pass, so there is later work that must be held back
        // once its submission is refused.
        static_cast<PassInfoGfx&>(*graph.GetPasses().front()).waitSemaphores.push_back(SemaphoreHandle(12345));

        submittedBuffers.clear();
        vk::DispatchLoaderDynamic& d = instance->dispatcher;
        realQueueSubmit = d.vkQueueSubmit;
        test::ScopedDispatchEntry<PFN_vkQueueSubmit> hook(d.vkQueueSubmit, &RecordQueueSubmit);
        test::LogCapture log(static_cast<uint8_t>(LogLevel::Error));
        EXPECT_FALSE(graph.Execute());
        // Exactly one line: the refusal is reported once, and stopping the rest of the frame adds
        // no further errors.
        EXPECT_EQ(log.texts, (std::vector<std::string>{
                                 "Failed submitting render task, wait semaphore was not found in the SyncManager."}));
        EXPECT_EQ(graph.GetOutputFence(), nullptr);
        EXPECT_TRUE(graph.GetRenderQueue().GetTasks().empty());
        // Nothing after the refused pass reached the queue: no dump, no early transition, no
        // second pass and no end of the frame.
        EXPECT_TRUE(submittedBuffers.empty());
        // The next mode renders to the same output image, so this frame is finished with before
        // that one is built.
        refused.WaitAndRecycle();
    }
}

TEST_F(FrameExecuteTest, BindFailuresLogTheirLinesAndBindNothing) {
    FrameGraph& graph = Graph();
    FrameGraphImage const target = RegisterOutput(graph, *output);
    std::vector<bool> results;
    graph.AddPass(std::make_unique<TestPass>(
        [&](PassBuilderGfx& builder) {
            builder.UseOutput(target, ClearColor(0, 0, 1, 1), Stage::eColorAttachmentOutput,
                              Layout::eColorAttachmentOptimal);
        },
        [&](PassProcessorGfx& processor) {
            // No manager issued a handle 999, so this and the three binds below each fail at their
            // lookup and push false.
            results.push_back(processor.SetupPipeline(ProgramHandle(999), {}, stream, RenderState()));
            VertexHandle unknownVertices(999);
            StreamedVertices unknownStream;
            unknownStream.handle = SoftHandle(999, 64, &results);
            StreamedIndices unknownIndices;
            unknownIndices.handle = SoftHandle(999, 64, &results);
            VertexBufferBinding const hardware{unknownVertices, 64};
            results.push_back(processor.BindVertexBuffers(0, hardware));
            results.push_back(processor.BindVertexBuffer(unknownStream));
            results.push_back(processor.BindIndexBuffer(unknownIndices, vk::IndexType::eUint16));
            // A failed bind must not add its handle to the resources the pass holds.
            EXPECT_TRUE(processor.GetResources().vertexHandles.empty());
            EXPECT_TRUE(processor.GetResources().softHandles.empty());
        }));
    test::LogCapture log(static_cast<uint8_t>(LogLevel::Error));
    // The frame itself still compiles, executes and signals its fence: a failed bind is reported
    // to the pass and doesn't fail the frame.
    ExecuteAndWait(graph);
    EXPECT_EQ(results, (std::vector<bool>{false, false, false, false}));
    EXPECT_EQ(log.texts, (std::vector<std::string>{
                             "Failed setting up RenderPass's pipeline, shader was not found in the ShaderManager.",
                             "Failed binding hardware vertex buffer, buffer was not found in the BufferManager.",
                             "Failed binding streaming vertex buffer, buffer was not found in the BufferManager.",
                             "Failed binding streaming index buffer, buffer was not found in the BufferManager.",
                         }));
}

TEST_F(FrameExecuteTest, TenFramesInFlightKeepTheImageCountsSteady) {
    // Three frames take turns, each with an output of its own, because an earlier one may still be
    // in use by the GPU while the next is built.
    std::vector<std::unique_ptr<Frame>> frames;
    for (int i = 0; i < 3; ++i) {
        frames.push_back(std::make_unique<Frame>(managers, *logicalDevice, taskProcessor));
        outputs.push_back(MakeOutputImage());
    }
    std::vector<ImageManager::Stats> stats;
    for (int n = 0; n < 10; ++n) {
        Frame& current = *frames[n % 3];
        // Frame 0 comes round again at n = 3. It has to be finished before its graph is filled
        // anew, and garbage is collected after that, when its old resources have been let go.
        current.WaitAndRecycle();
        groundsKeeper.RecycleGarbage();
        FrameGraph& graph = current.GetFrameGraph();
        FrameGraphImage const target = RegisterOutput(graph, *outputs[n % 3]);
        FrameGraphImage internal;
        graph.AddPass(std::make_unique<TestPass>(
            [&](PassBuilderGfx& builder) {
                internal = builder.CreateOutput(TargetFormat(), ClearColor(0, 0, 1, 1), Stage::eColorAttachmentOutput,
                                                Layout::eColorAttachmentOptimal);
            },
            Draw(kUpperLeftHalf, kRed)));
        graph.AddPass(std::make_unique<TestPass>(
            [&](PassBuilderGfx& builder) {
                // The flat program samples nothing. The declared input is what ties the first pass
                // to the output and keeps it from being culled.
                builder.UseInput(internal, Stage::eFragmentShader, Layout::eShaderReadOnlyOptimal);
                builder.UseOutput(target, ClearColor(0, 0, 0, 1), Stage::eColorAttachmentOutput,
                                  Layout::eColorAttachmentOptimal);
            },
            Draw(kUpperLeftCorner, kGreen)));
        ASSERT_TRUE(graph.Compile());
        // The fence isn't waited for here, so frames can overlap. The wait comes when the same
        // frame is used again.
        ASSERT_TRUE(graph.Execute());
        stats.push_back(imageManager->GetStats());
    }
    // The counts may grow while n = 0 to 2 use each frame for the first time. From n = 3 on frames
    // are reused, so that entry is the baseline and any growth after it would be a leak.
    for (size_t n = 4; n < stats.size(); ++n) {
        EXPECT_EQ(stats[n].numHotImages, stats[3].numHotImages) << n;
        EXPECT_EQ(stats[n].numColdImages, stats[3].numColdImages) << n;
    }
    // One internal attachment for each of the three frames in flight.
    EXPECT_EQ(stats[3].numHotImages, 3u);
    for (auto& inFlight : frames)
        inFlight->WaitAndRecycle();
    frames.clear();
}

// The end-of-frame hand-over of an output, as data: the transition for each layout pair and
// the families of an ownership transfer.
TEST(OutputTransitionTest, FollowsTheLayoutTables) {
    struct Case {
        Layout from;
        Layout to;
        vk::PipelineStageFlags2 srcStages;
        vk::AccessFlags2 srcAccess;
        vk::PipelineStageFlags2 dstStages;
        vk::AccessFlags2 dstAccess;
        // Counts the sides of the transition whose layout isn't in the tables: general to present
        // has one, general to general has two.
        size_t warnings;
    };
    // A source that was merely read has no writes to make available, so its access mask is empty
    // and the stages alone give the order.
    vk::PipelineStageFlags2 const shaders = Stage::eVertexShader | Stage::eFragmentShader | Stage::eComputeShader;
    Case const cases[] = {
        {Layout::eTransferDstOptimal, Layout::eTransferSrcOptimal, Stage::eTransfer, Access::eTransferWrite,
         Stage::eTransfer, Access::eMemoryRead, 0},
        {Layout::eColorAttachmentOptimal, Layout::ePresentSrcKHR, Stage::eColorAttachmentOutput,
         Access::eColorAttachmentWrite, Stage::eAllCommands, {}, 0},
        {Layout::eShaderReadOnlyOptimal, Layout::eShaderReadOnlyOptimal, shaders, {}, Stage::eAllCommands,
         Access::eMemoryRead, 0},
        {Layout::eColorAttachmentOptimal, Layout::eUndefined, Stage::eColorAttachmentOutput,
         Access::eColorAttachmentWrite, Stage::eTopOfPipe, {}, 0},
        {Layout::eGeneral, Layout::ePresentSrcKHR, Stage::eAllCommands, Access::eMemoryWrite, Stage::eAllCommands, {}, 1},
        {Layout::eGeneral, Layout::eGeneral, Stage::eAllCommands, Access::eMemoryWrite, Stage::eAllCommands,
         Access::eMemoryRead, 2},
    };
    for (Case const& c : cases) {
        // A new capture for each case, so the warning count starts from zero.
        test::LogCapture log(static_cast<uint8_t>(LogLevel::Warning));
        vk::ImageMemoryBarrier2 const barrier =
            MakeOutputTransition(vk::Image(), vk::Format::eB8G8R8A8Unorm, c.from, c.to, 0, 0);
        SCOPED_TRACE(vk::to_string(c.from) + " to " + vk::to_string(c.to));
        EXPECT_EQ(barrier.srcStageMask, c.srcStages);
        EXPECT_EQ(barrier.srcAccessMask, c.srcAccess);
        EXPECT_EQ(barrier.dstStageMask, c.dstStages);
        EXPECT_EQ(barrier.dstAccessMask, c.dstAccess);
        EXPECT_EQ(barrier.oldLayout, c.from);
        EXPECT_EQ(barrier.newLayout, c.to);
        EXPECT_EQ(barrier.srcQueueFamilyIndex, VK_QUEUE_FAMILY_IGNORED);
        EXPECT_EQ(barrier.dstQueueFamilyIndex, VK_QUEUE_FAMILY_IGNORED);
        EXPECT_EQ(barrier.subresourceRange.aspectMask, vk::ImageAspectFlagBits::eColor);
        EXPECT_EQ(barrier.subresourceRange.levelCount, VK_REMAINING_MIP_LEVELS);
        EXPECT_EQ(barrier.subresourceRange.layerCount, VK_REMAINING_ARRAY_LAYERS);
        ASSERT_EQ(log.texts.size(), c.warnings);
        // With two unknown sides the same text is logged twice, as it names the whole transition
        // and not the side.
        for (std::string const& text : log.texts) {
            EXPECT_EQ(text, "Unknown external output transition requested. From " + vk::to_string(c.from) + " to " +
                                vk::to_string(c.to) + ". Degrading to full flush.");
        }
    }

    // To the transfer family: graphics releases, the consumer acquires.
    vk::ImageMemoryBarrier2 const handOver = MakeOutputTransition(
        vk::Image(), vk::Format::eD24UnormS8Uint, Layout::eColorAttachmentOptimal, Layout::eTransferSrcOptimal, 0, 2);
    // With differing families the barrier carries both indices unchanged, which makes it the
    // release half of an ownership transfer.
    EXPECT_EQ(handOver.srcQueueFamilyIndex, 0u);
    EXPECT_EQ(handOver.dstQueueFamilyIndex, 2u);
    // A combined format needs both aspects in the barrier, because depth and stencil change layout
    // together here.
    EXPECT_EQ(handOver.subresourceRange.aspectMask, vk::ImageAspectFlagBits::eDepth | vk::ImageAspectFlagBits::eStencil);
}

}  // namespace
}  // namespace kesh
