// The frame graph of a frame on lavapipe: image registration, passes declared through the
// pass builder, compilation, and the frame's recycling.
#include "kesh-gfx/kesh-vkengine/Frame/FrameGraph.h"

#include "kesh-core/tests/LogCapture.h"
#include "kesh-gfx/kesh-vkengine/Frame/Frame.h"
#include "kesh-gfx/kesh-vkengine/Frame/PassBuilderGfx.h"
#include "kesh-gfx/kesh-vkengine/Frame/PassInfo.h"
#include "kesh-gfx/kesh-vkengine/Frame/RenderPass.h"
#include "kesh-gfx/kesh-vkengine/Frame/RenderStrategy.h"
#include "kesh-gfx/kesh-vkengine/Frame/TransientAllocator.h"
#include "kesh-gfx/kesh-vkengine/Frame/tests/FrameTestDevice.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanFence.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanPhysicalDevice.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanQueryPool.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanQueue.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanQueueFamily.h"
#include "kesh-gfx/kesh-vkll/Images/VulkanImage.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kesh {
namespace {

// A frame on the managers of the device under test, recycled before the managers go.
class FrameGraphTest : public test::FrameDeviceTest {
protected:
    // A fatal assertion in the base SetUp leaves just that function, so HasFatalFailure is checked
    // before the managers and the logical device are used to build the frame. When it returns
    // early, frame stays null, which TearDownObjects allows for.
    void SetUp() override {
        FrameDeviceTest::SetUp();
        if (HasFatalFailure())
            return;
        frame = std::make_unique<Frame>(GetManagers(), *logicalDevice, taskProcessor);
    }
    // The fence is signalled before the wait because these tests never submit the frame's own
    // work, so nothing else would complete a compiled frame. A test that has already recycled can
    // pass through here again: its fence is then null and the signalling is skipped.
    void TearDownObjects() override {
        if (frame != nullptr) {
            SignalOutputFence();
            frame->WaitAndRecycle();
        }
        frame.reset();
    }

    // Stands in for the frame's last submission, which signals the fence that Compile made.
    void SignalOutputFence() {
        // The fence is null when Compile hasn't run, when it failed, and again once the frame has
        // been recycled. There is then nothing to signal, so calling this in any of those states
        // does nothing.
        VulkanFence const* fence = Graph().GetOutputFence();
        if (fence == nullptr)
            return;
        VulkanQueueFamily const& family = *logicalDevice->queueFamilies[*logicalDevice->physicalDevice->graphicsQueueFamily];
        // A submit with zero batches is valid in Vulkan and signals its fence once the work
        // submitted earlier to that queue is done. The assertion returns from this helper alone,
        // so the caller carries on after a failure.
        ASSERT_EQ(family.queues.front()->queue.submit(0, nullptr, fence->GetHandle(), logicalDevice->GetDispatcher()),
                  vk::Result::eSuccess);
    }

    FrameGraph& Graph() { return frame->GetFrameGraph(); }

    std::unique_ptr<Frame> frame;
};
using Layout = vk::ImageLayout;
using Stage = vk::PipelineStageFlagBits2;

// Has to match the index of the device's graphics family, since registration refuses a family that
// is neither graphics nor transfer, as the case with family 7 shows.
constexpr uint64_t kGraphicsFamily = 0;

// The defaults give a format that registration accepts, so a test overrides just the property it
// is about. The values fill ImageFormat by position and depend on the order of its fields.
ImageFormat ColorFormat(uint32_t width = 64, uint32_t height = 64, ImageDimension dimension = ImageDimension::Image2D,
                        vk::Format format = vk::Format::eR8G8B8A8Unorm) {
    return {dimension, width, height, 0, format, 1, false};
}

// Red alone varies, so a test can tell which clear value was kept by reading float32[0].
vk::ClearValue Color(float red) {
    return vk::ClearColorValue(std::array<float, 4>{red, 0.0f, 0.0f, 1.0f});
}

// A pass whose Build runs the given function.
class TestPass : public RenderPass {
public:
    using BuildFunction = std::function<void(PassBuilderGfx&)>;

    // The flag is borrowed and written by the destructor, so it must outlive the pass. The build
    // function may be empty; Build then declares nothing.
    TestPass(std::string passName, BuildFunction buildFunction, bool* destroyed = nullptr)
        : name(std::move(passName)), build(std::move(buildFunction)), destroyedFlag(destroyed) {}
    ~TestPass() override {
        if (destroyedFlag != nullptr)
            *destroyedFlag = true;
    }

    // AddPass runs this before it returns. That is why the tests can capture locals by reference
    // in the function and read the images it created straight after AddPass.
    void Build(PassBuilderGfx& builder, Blackboard&) override {
        if (build)
            build(builder);
    }
    void Render(PassProcessorGfx&, Blackboard&) const override {}
    char const* GetName() const override { return name.c_str(); }

private:
    std::string name;
    BuildFunction build;
    bool* destroyedFlag;
};

// Leaves GetName to the base class, whose default name the list test expects to find.
class UnnamedPass : public RenderPass {
public:
    void Build(PassBuilderGfx&, Blackboard&) override {}
    void Render(PassProcessorGfx&, Blackboard&) const override {}
};

// Position counts passes in list order, including those that declare nothing. Both at() and the
// cast to a reference throw on a wrong position or kind of pass, so a mistake fails the test
// instead of reading a bad record.
PassInfoGfx const& Record(FrameGraph const& graph, size_t position) {
    return dynamic_cast<PassInfoGfx const&>(*graph.GetPasses().at(position));
}

// Copies the names into strings, so that they compare by content and don't depend on the records
// staying alive.
std::vector<std::string> PassNames(FrameGraph const& graph) {
    std::vector<std::string> names;
    for (std::unique_ptr<PassInfo> const& pass : graph.GetPasses())
        names.push_back(pass->name.Get());
    return names;
}

// Both rounds expect slots 0 and 1 with generation 1, so recycling restarts the numbering without
// raising the generation. An id kept from an earlier frame can therefore equal one handed out in
// the next and must not be carried over.
TEST_F(FrameGraphTest, ImagesAreNumberedFromTheFirstSlotEveryFrame) {
    VulkanImage output(*logicalDevice, ColorFormat(32, 16), vk::SampleCountFlagBits::e1);
    for (int use = 0; use < 2; ++use) {
        SCOPED_TRACE(use);
        FrameGraphImage const first = Graph().RegisterExternalOutput(output, nullptr, Layout::ePresentSrcKHR, kGraphicsFamily, 1.0f);
        FrameGraphImage const second = Graph().RegisterInternalAttachment(ColorFormat(8, 8));
        EXPECT_EQ(first.id, (MLID{0, 1}));
        EXPECT_EQ(second.id, (MLID{1, 1}));
        EXPECT_EQ(Graph().FindImageFormat(first.id), ColorFormat(32, 16));
        EXPECT_EQ(Graph().FindImageFormat(second.id), ColorFormat(8, 8));
        frame->WaitAndRecycle();
    }

    Graph().RegisterInternalAttachment(ColorFormat());
    // The one image registered here has id {0,1}. The three lookups miss it in different ways:
    // right slot with a later generation, a slot that was filled in earlier frames but not in this
    // one, and right slot with generation 0.
    for (MLID const id : {MLID{0, 2}, MLID{1, 1}, MLID{0, 0}}) {
        SCOPED_TRACE(testing::Message() << id.index << "," << id.generation);
        // Created inside the loop so that each lookup is checked against its own single log line.
        test::LogCapture log;
        EXPECT_EQ(Graph().FindImageFormat(id), std::nullopt);
        EXPECT_EQ(log.texts, std::vector<std::string>{"Cannot get FrameGraph ImageFormat because the provided ID is unknown."});
    }
}

TEST_F(FrameGraphTest, RefusedRegistrationsLogOneLineAndLeaveTheTableAlone) {
    VulkanImage image2D(*logicalDevice, ColorFormat(), vk::SampleCountFlagBits::e1);
    VulkanImage image1D(*logicalDevice, ColorFormat(64, 1, ImageDimension::Image1D), vk::SampleCountFlagBits::e1);
    struct Case {
        char const* name;
        // Registration is deferred in a function so that it runs inside the loop, while that
        // case's log capture is active.
        std::function<FrameGraphImage()> registration;
        char const* message;
    };
    // The first case breaks two rules at once, dimension and final layout. Its single expected
    // message shows that the dimension is checked first and that checking stops at the first
    // refusal.
    Case const cases[] = {
        {"1D output with a refused layout too",
         [&] { return Graph().RegisterExternalOutput(image1D, nullptr, Layout::eColorAttachmentOptimal, kGraphicsFamily, 1.0f); },
         "FrameGraph external output registration failed, 1D framebuffers are not supported."},
        {"final layout ColorAttachmentOptimal",
         [&] { return Graph().RegisterExternalOutput(image2D, nullptr, Layout::eColorAttachmentOptimal, kGraphicsFamily, 1.0f); },
         "FrameGraph external output registration failed, only supporting ePresentSrcKHR, eTransferSrcOptimal, "
         "eShaderReadOnlyOptimal and eUndefined."},
        {"a third queue family",
         [&] { return Graph().RegisterExternalOutput(image2D, nullptr, Layout::ePresentSrcKHR, 7, 1.0f); },
         "FrameGraph external output registration failed, outputting to a queue other than the graphics or transfer "
         "queue is not supported."},
        {"1D attachment", [&] { return Graph().RegisterInternalAttachment(ColorFormat(64, 1, ImageDimension::Image1D)); },
         "FrameGraph image registration failed, 1D framebuffers are not supported."},
        {"0x0 attachment", [&] { return Graph().RegisterInternalAttachment(ColorFormat(0, 0)); },
         "FrameGraph image registration failed, image format seems to have no pixels."},
        {"undefined-format attachment",
         [&] { return Graph().RegisterInternalAttachment(ColorFormat(64, 64, ImageDimension::Image2D, vk::Format::eUndefined)); },
         "FrameGraph image registration failed, image format seems to have no pixels."},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        test::LogCapture log(static_cast<uint8_t>(LogLevel::Error));
        EXPECT_EQ(c.registration().id, (MLID{}));
        EXPECT_EQ(log.texts, std::vector<std::string>{c.message});
        // The cases share one frame, so an entry left behind by a refusal would show up here and
        // in the cases after it.
        EXPECT_EQ(Graph().GetImageCount(), 0u);
    }

    // Undefined is a final layout too. lavapipe's transfer family is its graphics family,
    // which takes no release/acquire semaphore.
    FrameGraphImage const accepted =
        Graph().RegisterExternalOutput(image2D, nullptr, Layout::eUndefined, kGraphicsFamily, 1.0f);
    // Fatal because the next line looks up this id and dereferences the result.
    ASSERT_TRUE(accepted.IsValid());
    EXPECT_EQ(Graph().FindImageStatus(accepted.id)->external.releaseAcquireSemaphore, nullptr);
}

TEST_F(FrameGraphTest, AddedPassesAreListedWithTheirDeclarations) {
    VulkanImage outputImage(*logicalDevice, ColorFormat(), vk::SampleCountFlagBits::e1);
    FrameGraphImage const output =
        Graph().RegisterExternalOutput(outputImage, nullptr, Layout::ePresentSrcKHR, kGraphicsFamily, 1.0f);

    // A null pass is refused; a pass that declares nothing is listed all the same.
    {
        test::LogCapture log;
        // AddPass returns the first output of the pass. The empty id here means refusal, but the
        // unnamed pass below returns the same id merely because it declares no output, so the id
        // alone doesn't tell the two apart.
        EXPECT_EQ(Graph().AddPass(std::unique_ptr<RenderPass>()).id, (MLID{}));
        EXPECT_EQ(log.texts, std::vector<std::string>{"Failed adding render pass to FrameGraph because the pass is nonexistant."});
        EXPECT_TRUE(Graph().GetPasses().empty());
    }
    UnnamedPass unnamed;
    EXPECT_EQ(Graph().AddPass(unnamed).id, (MLID{}));

    // Names beyond the 31 bytes kept inline stay whole.
    std::string const longName(80, 'n');
    bool ownedDestroyed = false;
    FrameGraphImage depth, created;
    // Ownership moves to the graph here, while the passes handed over by reference stay with the
    // test. The function makes five output declarations: output twice, created twice and depth
    // once. Each gets its own entry, so the record holds five outputs although they name three
    // images.
    FrameGraphImage const first = Graph().AddPass(std::make_unique<TestPass>(
        longName,
        [&](PassBuilderGfx& builder) {
            builder.UseOutput(output, Color(0.5f), Stage::eColorAttachmentOutput, Layout::eColorAttachmentOptimal);
            // A second clear value for the same image. The record still reports 0.5 from the first
            // declaration, not 0.25.
            builder.UseOutput(output, Color(0.25f), Stage::eColorAttachmentOutput, Layout::eColorAttachmentOptimal);
            created = builder.CreateOutput(ColorFormat(), Color(1.0f), Stage::eColorAttachmentOutput,
                                           Layout::eColorAttachmentOptimal);
            // Declaring the image again without a clear value doesn't hide the 1.0 given when it
            // was created.
            builder.UseOutput(created, std::nullopt, Stage::eColorAttachmentOutput, Layout::eColorAttachmentOptimal);
            depth = builder.CreateDepthStencilOutput(false, vk::ClearDepthStencilValue(1.0f, 0));
            builder.SetSampleCount(4);
        },
        &ownedDestroyed));
    EXPECT_EQ(first, output);

    // An output that never got a clear value keeps its contents.
    TestPass keeps("keeps", [&](PassBuilderGfx& builder) {
        builder.UseOutput(output, std::nullopt, Stage::eColorAttachmentOutput, Layout::eColorAttachmentOptimal);
    });
    Graph().AddPass(keeps);

    ASSERT_EQ(PassNames(Graph()), (std::vector<std::string>{"Unnamed Render Pass", longName, "keeps"}));
    PassInfoGfx const& record = Record(Graph(), 1);
    ASSERT_EQ(record.outputs.size(), 5u);
    // Fatal because the next line reads through the pointer.
    ASSERT_NE(record.FindClearValue(output.id), nullptr);
    EXPECT_EQ(record.FindClearValue(output.id)->color.float32[0], 0.5f);
    EXPECT_EQ(record.FindClearValue(created.id)->color.float32[0], 1.0f);
    EXPECT_EQ(record.sampleCount, 4u);
    EXPECT_GE(record.buildTime, 0);
    // lavapipe has no D16_UNORM_S8_UINT.
    ASSERT_TRUE(depth.IsValid());
    EXPECT_EQ(Graph().FindImageFormat(depth.id)->format, vk::Format::eD24UnormS8Uint);
    // The test gave no stage or layout for the depth image; the builder filled them in. It was
    // declared last, so it is the back entry.
    EXPECT_EQ(record.outputs.back().stages, vk::PipelineStageFlags2(Stage::eLateFragmentTests));
    EXPECT_EQ(record.outputs.back().layout, Layout::eDepthStencilAttachmentOptimal);
    // Clear values belong to the pass that declared them: the 0.5 from the first pass isn't found
    // in this one, though both render into the same image.
    EXPECT_EQ(Record(Graph(), 2).FindClearValue(output.id), nullptr);

    // Owned passes live until the frame is recycled.
    EXPECT_FALSE(ownedDestroyed);
    frame->WaitAndRecycle();
    EXPECT_TRUE(ownedDestroyed);
    EXPECT_TRUE(Graph().GetPasses().empty());
}

TEST_F(FrameGraphTest, BuilderRefusesWhatBreaksThePass) {
    VulkanImage outputImage(*logicalDevice, ColorFormat(), vk::SampleCountFlagBits::e1);
    FrameGraphImage const output =
        Graph().RegisterExternalOutput(outputImage, nullptr, Layout::ePresentSrcKHR, kGraphicsFamily, 1.0f);
    // Starts after the registration, so the four lines counted below come from the builder, one
    // for each refused call.
    test::LogCapture log(static_cast<uint8_t>(LogLevel::Error));
    TestPass pass("pass", [&](PassBuilderGfx& builder) {
        EXPECT_FALSE(builder.CreateDepthStencilOutput(true, vk::ClearDepthStencilValue(1.0f, 0)).IsValid());
        builder.UseOutput(output, std::nullopt, Stage::eColorAttachmentOutput, Layout::eColorAttachmentOptimal);
        // The pass already renders into a 64x64 output, so an extra one of 32x32 is refused.
        EXPECT_FALSE(builder.CreateOutput(ColorFormat(32, 32), Color(0), Stage::eColorAttachmentOutput,
                                          Layout::eColorAttachmentOptimal).IsValid());
        // Just slot 0 is filled in this frame, so slot 9 names no image and no input is recorded.
        builder.UseInput(FrameGraphImage{MLID{9, 1}}, Stage::eFragmentShader, Layout::eShaderReadOnlyOptimal);
        // Three isn't a valid Vulkan sample count, as those are powers of two. The record keeps 1.
        builder.SetSampleCount(3);
    });
    Graph().AddPass(pass);
    EXPECT_EQ(log.texts.size(), 4u);
    PassInfoGfx const& record = Record(Graph(), 0);
    EXPECT_EQ(record.outputs.size(), 1u);
    EXPECT_TRUE(record.inputs.empty());
    EXPECT_EQ(record.sampleCount, 1u);
    // The one image is the registered output, so the refused create calls left nothing in the
    // table.
    EXPECT_EQ(Graph().GetImageCount(), 1u);
}

TEST_F(FrameGraphTest, CompileRefusesAFrameWithoutOutputs) {
    // An internal attachment doesn't count as an output, even with a pass rendering into it. The
    // failed compile makes no fence and leaves the pass in the list.
    FrameGraphImage const attachment = Graph().RegisterInternalAttachment(ColorFormat());
    TestPass pass("pass", [&](PassBuilderGfx& builder) {
        builder.UseOutput(attachment, Color(0), Stage::eColorAttachmentOutput, Layout::eColorAttachmentOptimal);
    });
    Graph().AddPass(pass);
    test::LogCapture log;
    EXPECT_FALSE(Graph().Compile());
    EXPECT_EQ(log.texts, std::vector<std::string>{"FrameGraph compilation failed, no outputs have been registered."});
    EXPECT_EQ(Graph().GetOutputFence(), nullptr);
    EXPECT_EQ(Graph().GetPasses().size(), 1u);
}

// The passes of the compile tests: each renders into its outputs and samples its inputs.
struct PassPlan {
    char const* name;
    // Pointers, so that the ids are read when the pass is built. The images pointed to must still
    // exist then; the tests use the fixture's members.
    std::vector<FrameGraphImage*> outputs;
    std::vector<FrameGraphImage*> inputs;
};

class CompileTest : public FrameGraphTest {
protected:
    void SetUp() override {
        FrameGraphTest::SetUp();
        if (HasFatalFailure())
            return;
        image1 = std::make_unique<VulkanImage>(*logicalDevice, ColorFormat(), vk::SampleCountFlagBits::e1);
        image2 = std::make_unique<VulkanImage>(*logicalDevice, ColorFormat(), vk::SampleCountFlagBits::e1);
        // The two outputs differ in UI scale, 1 and 2, so the scale a pass ends up with tells
        // which output it was assigned to.
        out1 = Graph().RegisterExternalOutput(*image1, nullptr, Layout::ePresentSrcKHR, kGraphicsFamily, 1.0f);
        out2 = Graph().RegisterExternalOutput(*image2, nullptr, Layout::ePresentSrcKHR, kGraphicsFamily, 2.0f);
        for (FrameGraphImage& attachment : attachments)
            attachment = Graph().RegisterInternalAttachment(ColorFormat());
    }

    void TearDownObjects() override {
        // The base class recycles and destroys the frame first. Releasing the images before that
        // would leave the graph holding images that no longer exist.
        FrameGraphTest::TearDownObjects();
        image1.reset();
        image2.reset();
    }

    void AddPasses(std::vector<PassPlan> const& plans) {
        for (PassPlan const& plan : plans) {
            // The plan is captured by copy because the list passed in is usually a temporary. The
            // graph borrows each pass by reference, and holding them through unique_ptr keeps
            // their addresses fixed while the vector grows.
            passes.push_back(std::make_unique<TestPass>(plan.name, [plan](PassBuilderGfx& builder) {
                for (FrameGraphImage* output : plan.outputs)
                    builder.UseOutput(*output, std::nullopt, Stage::eColorAttachmentOutput, Layout::eColorAttachmentOptimal);
                for (FrameGraphImage* input : plan.inputs)
                    builder.UseInput(*input, Stage::eFragmentShader, Layout::eShaderReadOnlyOptimal);
            }));
            Graph().AddPass(*passes.back());
        }
    }

    // Pass name and UI scale, in list order.
    std::vector<std::pair<std::string, float>> CompileAndList() {
        // Not a fatal assertion, because those can't be used in a function that returns a value.
        // After compiling, the list holds the passes that survived culling.
        EXPECT_TRUE(Graph().Compile());
        std::vector<std::pair<std::string, float>> result;
        for (std::unique_ptr<PassInfo> const& pass : Graph().GetPasses())
            result.emplace_back(pass->name.Get(), pass->uiScale);
        return result;
    }

    // Has to run before Compile to take effect. Other settings are kept, but leaving out the
    // second argument switches timestamps off.
    void SetCulling(bool cull, bool timestamps = false) {
        FrameGraphDebugSettings settings = Graph().GetDebugSettings();
        settings.cullUnusedPasses = cull;
        settings.gpuTimestamps = timestamps;
        Graph().SetDebugSettings(settings);
    }

    // Registered images are borrowed until the frame is recycled, in the fixture's TearDown.
    std::unique_ptr<VulkanImage> image1, image2;
    FrameGraphImage out1, out2;
    FrameGraphImage attachments[4];
    std::vector<std::unique_ptr<TestPass>> passes;
};

using ScaledPasses = std::vector<std::pair<std::string, float>>;

TEST_F(CompileTest, ChainReachesTheOutputThroughLaterPasses) {
    FrameGraphImage* a = &attachments[0];
    FrameGraphImage* b = &attachments[1];
    // Followed backwards, C writes out2 and samples b, B writes b and samples a, and A writes a.
    // The scale 2 of out2 thus reaches all three, while the pass without outputs is dropped.
    AddPasses({{"A", {a}, {}}, {"B", {b}, {a}}, {"C", {&out2}, {b}}, {"no output", {}, {}}});
    EXPECT_EQ(CompileAndList(), (ScaledPasses{{"A", 2.0f}, {"B", 2.0f}, {"C", 2.0f}}));
    EXPECT_NE(Graph().GetOutputFence(), nullptr);
}

TEST_F(CompileTest, WritingAnImageWithoutReadingItDoesNotLink) {
    FrameGraphImage* a = &attachments[0];
    // "writer" renders into A's image and the output but doesn't sample A's image.
    AddPasses({{"A", {a}, {}}, {"writer", {&out1, a}, {}}});
    EXPECT_EQ(CompileAndList(), (ScaledPasses{{"writer", 1.0f}}));
}

TEST_F(CompileTest, EachPassTakesTheScaleOfTheFirstOutputItMeets) {
    FrameGraphImage* x = &attachments[0];
    FrameGraphImage* y = &attachments[1];
    // The first pass is read by a pass for out1 and then by one for out2, and the earlier reader
    // decides: 1. The second writes out1 itself, which wins over y leading to out2, even with y
    // declared first. The last writes both outputs and takes the one it declares first, out2.
    AddPasses({
        {"x to both, first through out1", {x}, {}},
        {"own y before out1", {y, &out1}, {}},
        {"x to out1", {&out1}, {x}},
        {"x and y to out2", {&out2}, {x, y}},
        {"own out2 first", {&out2, &out1}, {}},
    });
    EXPECT_EQ(CompileAndList(), (ScaledPasses{{"x to both, first through out1", 1.0f},
                                        {"own y before out1", 1.0f},
                                    {"x to out1", 1.0f},
                                    {"x and y to out2", 2.0f},
                                    {"own out2 first", 2.0f}}));
}

TEST_F(CompileTest, WithoutCullingUnreachedPassesStayAtScaleOne) {
    FrameGraphImage* a = &attachments[0];
    SetCulling(false);
    AddPasses({{"unread", {a}, {}}, {"nothing", {}, {}}, {"to out2", {&out2}, {}}});
    // Culling off keeps the passes that lead nowhere, at scale 1. Scales are still worked out for
    // the others, so the last pass gets 2 from out2.
    EXPECT_EQ(CompileAndList(), (ScaledPasses{{"unread", 1.0f}, {"nothing", 1.0f}, {"to out2", 2.0f}}));
}

TEST_F(CompileTest, TimestampsAreSizedForThePassesLeft) {
    SetCulling(true, true);
    FrameGraphImage* a = &attachments[0];
    AddPasses({{"culled", {a}, {}}, {"one", {&out1}, {}}, {"two", {&out1}, {}}, {"three", {&out2}, {}}});
    ASSERT_EQ(CompileAndList().size(), 3u);
    ASSERT_NE(Graph().GetTimestampPool(), nullptr);
    // Two queries for each pass left after culling: 3 x 2 = 6. Sizing by the four passes added
    // would give 8.
    EXPECT_EQ(Graph().GetTimestampPool()->GetQueryCount(), 6u);
    EXPECT_EQ(Graph().GetCPUPassTimes().size(), 6u);
}

TEST_F(FrameGraphTest, RecycledFrameHoldsOnlyItsAllocator) {
    VulkanImage outputImage(*logicalDevice, ColorFormat(), vk::SampleCountFlagBits::e1);
    OutputSetup setup;
    setup.count = 1;
    setup.outputs[0].image =
        Graph().RegisterExternalOutput(outputImage, nullptr, Layout::ePresentSrcKHR, kGraphicsFamily, 1.0f);
    Blackboard& blackboard = frame->GetBlackboard();
    blackboard.Set(setup);
    ASSERT_NE(blackboard.Get<OutputSetup>(), nullptr);
    FrameGraphDebugSettings settings;
    // Set to differ from the default, so that the last check can show recycling restores it.
    settings.cullUnusedPasses = false;
    Graph().SetDebugSettings(settings);
    // Succeeds with no passes at all; a registered output is enough.
    ASSERT_TRUE(Graph().Compile());
    // Compile has made a fence and no frame work is submitted, so it must be signalled before the
    // wait below.
    SignalOutputFence();

    frame->WaitAndRecycle();
    EXPECT_EQ(blackboard.Get<OutputSetup>(), nullptr);
    // The blackboard is looked up by type and the stored value is itself a pointer, hence the
    // pointer to a pointer. Recycling drops the output setup but leaves the frame's own allocator
    // available to the next frame.
    TransientAllocator** allocator = blackboard.Get<TransientAllocator*>();
    ASSERT_NE(allocator, nullptr);
    EXPECT_EQ(*allocator, &frame->GetTransientAllocator());
    EXPECT_EQ(Graph().GetOutputFence(), nullptr);
    EXPECT_EQ(Graph().GetImageCount(), 0u);
    EXPECT_TRUE(Graph().GetDebugSettings().cullUnusedPasses);
}

}  // namespace
}  // namespace kesh
