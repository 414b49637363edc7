// The frame-graph dump on lavapipe under the validation layer: the DOT text, its conversion
// by Graphviz's dot, the SVG's click areas, and images read back into TIFF and DDS files.
#include "kesh-gfx/kesh-vkengine/Frame/FrameGraphDumper.h"

#include "kesh-core/IO/File.h"
#include "kesh-core/tests/LogCapture.h"
#include "kesh-core/tests/TemporaryFolder.h"
#include "kesh-gfx/kesh-vkengine/Frame/Frame.h"
#include "kesh-gfx/kesh-vkengine/Frame/PassBuilderGfx.h"
#include "kesh-gfx/kesh-vkengine/Frame/PassInfo.h"
#include "kesh-gfx/kesh-vkengine/Frame/RenderPass.h"
#include "kesh-gfx/kesh-vkengine/Frame/tests/FrameTestDevice.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanFence.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanPhysicalDevice.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanQueue.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanQueueFamily.h"
#include "kesh-gfx/kesh-vkll/Device/tests/VulkanTestCommands.h"
#include "kesh-gfx/kesh-vkll/Images/VulkanImage.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace kesh {
namespace {

using Layout = vk::ImageLayout;
using Stage = vk::PipelineStageFlagBits2;

// Goes in as the queue argument of RegisterExternalOutput; the dumps print it as `Final Queue:
// Graphics`.
constexpr uint64_t kGraphicsFamily = 0;

// More than one layer turns the dimension into Image2DArray. The fixed 0 after the height shows up
// in the dumps as the third number of `2D:64x64x0`, and the layer count as the number in brackets,
// so changing a default here also changes the strings the tests expect.
ImageFormat Format2D(vk::Format format, uint32_t width = 64, uint32_t height = 64, uint64_t layers = 1) {
    return {layers > 1 ? ImageDimension::Image2DArray : ImageDimension::Image2D, width, height, 0, format, layers, false};
}

vk::ClearValue Clear() {
    return vk::ClearColorValue(std::array<float, 4>{0.0f, 0.0f, 0.0f, 1.0f});
}

// A pass whose Build is a lambda of the test and whose Render records nothing, so whatever pixels
// it leaves come from the clear values of its attachments. The lambdas in the tests capture locals
// by reference; Build must therefore not run after the function that added the pass has returned.
class TestPass : public RenderPass {
public:
    using BuildFunction = std::function<void(PassBuilderGfx&)>;
    TestPass(std::string passName, BuildFunction buildFunction) : name(std::move(passName)), build(std::move(buildFunction)) {}
    void Build(PassBuilderGfx& builder, Blackboard&) override { build(builder); }
    void Render(PassProcessorGfx&, Blackboard&) const override {}
    char const* GetName() const override { return name.c_str(); }

private:
    // GetName hands out a pointer into this string, which is good only while the pass lives.
    std::string name;
    BuildFunction build;
};

// Opened as binary so that the image files come through byte for byte. A file that can't be opened
// gives an empty string rather than an error, so a missing file shows up as a failed comparison in
// the caller.
std::string ReadText(File const& file) {
    std::ifstream stream(file.GetSTDPath(), std::ios::binary);
    std::stringstream contents;
    contents << stream.rdbuf();
    return contents.str();
}

std::vector<uint8_t> ReadBytes(File const& file) {
    std::string const text = ReadText(file);
    return {text.begin(), text.end()};
}

// The search goes on behind the inserted text, so a replacement that contains the searched text is
// not replaced again. `what` must not be empty: an empty string is found at every position and the
// loop would not end.
std::string ReplaceAll(std::string text, std::string const& what, std::string const& with) {
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
        text.replace(at, what.size(), with);
    return text;
}

// Counts matches that don't overlap: "aa" is found twice in "aaaa". As in ReplaceAll, `what` must
// not be empty.
size_t Count(std::string const& text, std::string const& what) {
    size_t count = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size()))
        ++count;
    return count;
}

// Sets an environment variable for one scope.
class ScopedEnvironment {
public:
    // The old value is copied before setenv runs, because the pointer from getenv may no longer
    // hold once the environment changes. The variable's name is kept as a bare pointer, so it has
    // to outlive this object; a string literal does.
    ScopedEnvironment(char const* variable, std::string const& value) : name(variable) {
        if (char const* old = std::getenv(variable))
            previous = old;
        setenv(variable, value.c_str(), 1);
    }
    ~ScopedEnvironment() {
        if (previous)
            setenv(name, previous->c_str(), 1);
        else
            unsetenv(name);
    }

private:
    char const* name;
    // Empty when the variable wasn't set at all, which is different from set to an empty string:
    // the destructor removes the variable in the first case and writes the old value back in the
    // second.
    std::optional<std::string> previous;
};

// A frame on the managers of the device under test, with one external output, recycled
// before the managers go.
class FrameGraphDumperTest : public test::FrameDeviceTest {
protected:
    // A fatal assertion in the base class only leaves the base's own SetUp, so its outcome is
    // asked for here before a frame is built on the managers. The frame then stays null, which
    // TearDownObjects allows for.
    void SetUp() override {
        FrameDeviceTest::SetUp();
        if (HasFatalFailure())
            return;
        frame = std::make_unique<Frame>(GetManagers(), *logicalDevice, taskProcessor);
    }
    void TearDownObjects() override {
        if (frame != nullptr) {
            // Many tests compile or dump a graph without executing it, so nothing has been
            // submitted that would signal its fence. A submission without any work signals it, and
            // the wait in WaitAndRecycle can end. After an executed dump frame there is no fence
            // left and this step is skipped.
            if (VulkanFence const* fence = Graph().GetOutputFence()) {
                ASSERT_EQ(GraphicsQueue().queue.submit(0, nullptr, fence->GetHandle(), logicalDevice->GetDispatcher()),
                          vk::Result::eSuccess);
            }
            frame->WaitAndRecycle();
        }
        // The frame goes before the images, since its graph was given references to them as
        // external outputs.
        frame.reset();
        images.clear();
    }

    FrameGraph& Graph() { return frame->GetFrameGraph(); }
    VulkanQueue& GraphicsQueue() {
        return *logicalDevice->queueFamilies[*logicalDevice->physicalDevice->graphicsQueueFamily]->queues.front();
    }

    // An image of its own that can be filled and, unless told otherwise, read back.
    VulkanImage& MakeImage(ImageFormat const& format, bool readable = true) {
        auto image = std::make_unique<VulkanImage>(*logicalDevice, format, vk::SampleCountFlagBits::e1);
        // D32 is the one depth format the tests use. Another depth format would have to be added
        // here, or it would be given colour attachment usage.
        bool const depth = format.format == vk::Format::eD32Sfloat;
        vk::ImageUsageFlags usage = vk::ImageUsageFlagBits::eTransferDst | vk::ImageUsageFlagBits::eSampled;
        // Without the transfer source usage an image can still be filled, but not copied from; the
        // test of refused images needs exactly that.
        if (readable)
            usage |= vk::ImageUsageFlagBits::eTransferSrc;
        usage |= depth ? vk::ImageUsageFlagBits::eDepthStencilAttachment : vk::ImageUsageFlagBits::eColorAttachment;
        // EXPECT and not ASSERT, because a fatal assertion can't be used in a function that
        // returns a value. A failed creation is reported and the test runs on with the image as it
        // is.
        EXPECT_TRUE(image->CreateImageAndBindNewMemory(usage));
        EXPECT_TRUE(image->CreateImageViews());
        // The vector holds pointers, so references returned earlier stay valid when it grows.
        images.push_back(std::move(image));
        return *images.back();
    }

    // Fills every layer of the image with `texels` (one layer's bytes, tightly packed) and
    // leaves it in `layout`.
    void Fill(VulkanImage const& image, std::vector<uint8_t> const& texels, Layout layout) {
        ImageFormat const& format = image.GetFormat();
        // A layer count of 0 is treated as one layer.
        uint32_t const layers = format.layers > 1 ? static_cast<uint32_t>(format.layers) : 1;
        // The buffer holds one copy of the texels per layer, one after the other: a 2x2 R8 image
        // with 4 layers takes 4 bytes of texels and a buffer of 16. It is declared before the
        // commands that read it, so it is also destroyed after them.
        test::TestBuffer buffer(*logicalDevice, texels.size() * layers, vk::BufferUsageFlagBits::eTransferSrc);
        for (uint32_t layer = 0; layer < layers; ++layer)
            std::memcpy(static_cast<uint8_t*>(buffer.mapped) + layer * texels.size(), texels.data(), texels.size());
        vk::ImageAspectFlags const aspect = ImageFormat::GetAspectFlags(format.format);
        vk::ImageSubresourceRange const range(aspect, 0, 1, 0, layers);
        test::VulkanTestCommands commands(*logicalDevice);
        auto const& d = logicalDevice->GetDispatcher();
        // Coming from eUndefined drops the image's old contents, which costs nothing as the copy
        // writes every texel of every layer. It also means that Fill needn't know the layout the
        // image was in.
        vk::ImageMemoryBarrier const toCopy({}, vk::AccessFlagBits::eTransferWrite, Layout::eUndefined,
                                            Layout::eTransferDstOptimal, VK_QUEUE_FAMILY_IGNORED,
                                            VK_QUEUE_FAMILY_IGNORED, image.GetImage(), range);
        commands.Get().pipelineBarrier(vk::PipelineStageFlagBits::eTopOfPipe, vk::PipelineStageFlagBits::eTransfer, {},
                                       {}, {}, toCopy, d);
        // Zeros for row length and image height tell Vulkan that the buffer is tightly packed, so
        // one region covers all layers. The offsets in the buffer then follow the order in which
        // the loop above laid the layers out.
        vk::BufferImageCopy const region(0, 0, 0, vk::ImageSubresourceLayers(aspect, 0, 0, layers), {0, 0, 0},
                                         {format.width, format.height, 1});
        commands.Get().copyBufferToImage(buffer.buffer, image.GetImage(), Layout::eTransferDstOptimal, region, d);
        // Makes the copied texels visible to later reads and moves the image to the layout that
        // the caller afterwards names to the dumper. The two have to agree, because the dumper's
        // own barrier starts from the layout it is told.
        vk::ImageMemoryBarrier const toLayout(vk::AccessFlagBits::eTransferWrite, vk::AccessFlagBits::eMemoryRead,
                                              Layout::eTransferDstOptimal, layout, VK_QUEUE_FAMILY_IGNORED,
                                              VK_QUEUE_FAMILY_IGNORED, image.GetImage(), range);
        commands.Get().pipelineBarrier(vk::PipelineStageFlagBits::eTransfer, vk::PipelineStageFlagBits::eAllCommands,
                                       {}, {}, {}, toLayout, d);
        commands.Submit();
    }

    // Pass addresses in order of appearance become P0, P1, ...; the image the graph doesn't
    // manage becomes IMAGE.
    std::string Normalised(std::string text, VulkanImage const* unmanaged = nullptr) {
        // Node names are made from addresses, which change from run to run; without this step no
        // fixed text could be compared with the dump.
        auto const& passes = Graph().GetPasses();
        for (size_t p = 0; p < passes.size(); ++p)
            text = ReplaceAll(text, FrameGraphDumper::ToPassNodeID(passes[p].get()).GetStdString(), "P" + std::to_string(p));
        // An empty graph image together with the address gives the name of an image that has no
        // node in the graph. Graphs without such an image leave the argument null.
        if (unmanaged != nullptr)
            text = ReplaceAll(text, FrameGraphDumper::ToNodeID({}, unmanaged).GetStdString(), "IMAGE");
        return text;
    }

    // Three passes: "Shadow" renders an attachment that "Lighting" samples into a second one,
    // which "Compose \"final\"" samples into the output; an image the graph doesn't manage is
    // bound by the last two; the output scales the UI by 2.
    VulkanImage const* BuildThreePasses() {
        // The output is registered before any pass creates an attachment, which makes it node 0_1
        // in the dump. The expected strings depend on that order.
        VulkanImage& output = MakeImage(Format2D(vk::Format::eB8G8R8A8Unorm));
        FrameGraphImage const target = Graph().RegisterExternalOutput(output, nullptr, Layout::ePresentSrcKHR, kGraphicsFamily, 2.0f);
        FrameGraphImage shadow;
        FrameGraphImage lit;
        // Building this pass sets `shadow`, which the next one reads, and `lit` is handed on in
        // the same way. The passes therefore have to be built in the order in which they are
        // added.
        Graph().AddPass(std::make_unique<TestPass>("Shadow", [&](PassBuilderGfx& builder) {
            shadow = builder.CreateOutput(Format2D(vk::Format::eR8G8B8A8Unorm), Clear(), Stage::eColorAttachmentOutput,
                                          Layout::eColorAttachmentOptimal);
        }));
        Graph().AddPass(std::make_unique<TestPass>("Lighting", [&](PassBuilderGfx& builder) {
            builder.UseInput(shadow, Stage::eFragmentShader, Layout::eShaderReadOnlyOptimal);
            lit = builder.CreateOutput(Format2D(vk::Format::eR16G16B16A16Sfloat), Clear(), Stage::eColorAttachmentOutput,
                                       Layout::eColorAttachmentOptimal);
        }));
        // The quotes in the name have to be escaped in the DOT text, or they would end the quoted
        // label early.
        Graph().AddPass(std::make_unique<TestPass>("Compose \"final\"", [&](PassBuilderGfx& builder) {
            // Two stages in one use, so that the dump has to write a list of stages and not just
            // one name.
            builder.UseInput(lit, Stage::eVertexShader | Stage::eFragmentShader, Layout::eShaderReadOnlyOptimal);
            builder.UseOutput(target, std::nullopt, Stage::eColorAttachmentOutput, Layout::eColorAttachmentOptimal);
        }));
        EXPECT_TRUE(Graph().Compile());

        // These images come from the image manager and not from the graph. Their handles are put
        // straight into the resources of the compiled passes, as no builder call here declares
        // them.
        ImageHandle const bound = imageManager->CreateImage(Format2D(vk::Format::eR8G8B8A8Unorm, 16, 16));
        StorageImageHandle const storage = imageManager->CreateStorageImage(Format2D(vk::Format::eR8G8B8A8Unorm, 16, 16));
        // Starts at 1: "Lighting" and "Compose" bind the same two images while "Shadow" binds
        // none, so the dump meets each image twice.
        for (size_t p = 1; p < 3; ++p) {
            Graph().GetPasses()[p]->resources.imageHandles.push_back(bound);
            Graph().GetPasses()[p]->resources.storageImageHandles.push_back(storage);
        }
        // May be null if the manager doesn't know the handle; the caller checks it before using it
        // to normalise the text.
        return imageManager->FindImageForHandle(bound);
    }

    // Null until SetUp has come through, and again after TearDownObjects.
    std::unique_ptr<Frame> frame;
    std::vector<std::unique_ptr<VulkanImage>> images;
    test::TemporaryFolder folder;
};

TEST_F(FrameGraphDumperTest, DotTextMatchesTheGoldenFile) {
    VulkanImage const* unmanaged = BuildThreePasses();
    ASSERT_NE(unmanaged, nullptr);
    FrameQuerySnapshot snapshot;
    // Only "Shadow" has measured times. The other passes have no entry in the snapshot, which is
    // why "Lighting" is expected below with zeros for CPU and GPU.
    snapshot.passes.push_back({"Shadow", 12345, 2500000, 1500});

    File const dot = folder.Child("graph.dot");
    ASSERT_TRUE(FrameGraphDumper::DumpDot(Graph(), dot, snapshot));
    std::string const text = Normalised(ReadText(dot), unmanaged);
    std::string const golden = ReadText(File(KESH_DUMP_FIXTURES "/three-passes.dot"));
    // Compares the entire text, so any change of order, colour or spacing in the dump needs a new
    // golden file.
    EXPECT_EQ(text, golden);
    EXPECT_TRUE(text.ends_with("}}"));

    // Without tooltips the details go into labels.
    FrameGraphDebugSettings settings = Graph().GetDebugSettings();
    // Starts from the graph's current settings, so that the tooltips are the only thing that
    // differs from the first dump.
    settings.graphDumpTooltips = false;
    Graph().SetDebugSettings(settings);
    ASSERT_TRUE(FrameGraphDumper::DumpDot(Graph(), dot, snapshot));
    std::string const labelled = Normalised(ReadText(dot), unmanaged);
    EXPECT_EQ(labelled.find("tooltip="), std::string::npos);
    // The line breaks in a pass's label are real newline characters. In the label of an image node
    // just below they are a backslash and an n, which dot itself turns into a break. The doubled
    // backslashes in the expected strings keep the two apart.
    EXPECT_NE(labelled.find("P1 [ shape=\"invhouse\" style=\"filled\" fillcolor=\"#81DB6E\" label=\"Lighting\nCPU: 0.0uS "
                            "+ 0.0mS\nGPU: 0.0uS\nUI Scale: 2.00\" ]\n"),
              std::string::npos);
    EXPECT_NE(labelled.find("\"0_1\" [ label=\"Format: 2D:64x64x0 [ 1 ] @ B8G8R8A8Unorm\\nFinal Layout: PresentSrcKHR\\n"
                            "Final Queue: Graphics\" shape"),
              std::string::npos);
    EXPECT_NE(labelled.find("P2 -> \"0_1\" [label=\"Written in Stages:"), std::string::npos);

    // A file that can't be made.
    EXPECT_FALSE(FrameGraphDumper::DumpDot(Graph(), File("/proc/no-such-folder/graph.dot"), snapshot));
}

TEST_F(FrameGraphDumperTest, EdgesWithoutStagesOrLayoutAndAOnePassFrame) {
    VulkanImage& output = MakeImage(Format2D(vk::Format::eR8G8B8A8Unorm));
    FrameGraphImage const target = Graph().RegisterExternalOutput(output, nullptr, Layout::eTransferSrcOptimal, kGraphicsFamily, 1.0f);
    FrameGraphImage const attachment = Graph().RegisterInternalAttachment(Format2D(vk::Format::eR8G8B8A8Unorm));
    Graph().AddPass(std::make_unique<TestPass>("Only", [&](PassBuilderGfx& builder) {
        // Neither stages nor a layout: for a read the dump calls both "Unknown", while for the
        // write in the next line it says "None" and "Undefined".
        builder.UseInput(attachment, {}, Layout::eUndefined);
        builder.UseOutput(target, std::nullopt, {}, Layout::eUndefined);
    }));
    // A stage bit without a name.
    Graph().GetPasses()[0]->outputs.push_back({attachment, vk::PipelineStageFlags2(uint64_t{1} << 62), Layout::eGeneral, {}});

    File const dot = folder.Child("graph.dot");
    ASSERT_TRUE(FrameGraphDumper::DumpDot(Graph(), dot, {}));
    std::string const text = Normalised(ReadText(dot));
    EXPECT_NE(text.find("\"1_1\" -> P0 [tooltip=\"Read in Stages: Unknown\\nRequired Layout: Unknown\"]\n"), std::string::npos) << text;
    EXPECT_NE(text.find("P0 -> \"0_1\" [tooltip=\"Written in Stages: None\\nRequired Layout: Undefined\"]\n"), std::string::npos);
    EXPECT_NE(text.find("P0 -> \"1_1\" [tooltip=\"Written in Stages: None\\nRequired Layout: General\"]\n"), std::string::npos);
    EXPECT_NE(text.find("\"1_1\" [ label=\"64x64x0\" tooltip=\"Format: 2D:64x64x0 [ 1 ] @ R8G8B8A8Unorm\" shape=\"polygon\" "
                        "style=\"filled\" fillcolor=\"#FFBF00\" ]\n"),
              std::string::npos);
    EXPECT_NE(text.find("P0 [ shape=\"invhouse\" style=\"filled\" fillcolor=\"#96FF80\" label=\"Only\" tooltip=\"\nCPU: "
                        "0.0uS + 0.0mS\nGPU: 0.0uS\nUI Scale: 1.00\" ]\n"),
              std::string::npos);
    // A single pass has no other to be linked to, so the text closes right after the defaults for
    // the dashed edges.
    EXPECT_TRUE(text.ends_with("edge [constraint=false color=\"#FF8096\" style=\"dashed\"]\n}}")) << text;
}

// Graphviz is found on the search path here.
TEST_F(FrameGraphDumperTest, ConvertsWithDotAndLinksDumpedImages) {
    // Stops the test on a machine that has a dot in this place, where a finished drawing would not
    // prove that the search path was used.
    ASSERT_FALSE(File("/usr/local/bin/dot").Exists());
    // Four images, so that nodes 2_1 and 3_1 exist.
    VulkanImage& output = MakeImage(Format2D(vk::Format::eR8G8B8A8Unorm));
    FrameGraphImage const target = Graph().RegisterExternalOutput(output, nullptr, Layout::eTransferSrcOptimal, kGraphicsFamily, 1.0f);
    // The output is node 0_1, so these three become 1_1, 2_1 and 3_1.
    std::vector<FrameGraphImage> inputs;
    for (int i = 0; i < 3; ++i)
        inputs.push_back(Graph().RegisterInternalAttachment(Format2D(vk::Format::eR8G8B8A8Unorm)));
    Graph().AddPass(std::make_unique<TestPass>("Pass", [&](PassBuilderGfx& builder) {
        for (FrameGraphImage const& input : inputs)
            builder.UseInput(input, Stage::eFragmentShader, Layout::eShaderReadOnlyOptimal);
        builder.UseOutput(target, std::nullopt, Stage::eColorAttachmentOutput, Layout::eColorAttachmentOptimal);
    }));
    // Two layers for 3_1 and a single DDS file for 2_1 should be linked. 3_10 and 2_1x begin like
    // real nodes and catch a search by prefix alone; notes.tiff has the right extension but no
    // node's name. The contents don't matter, as only the names are looked at here.
    for (char const* name : {"3_1[0].tiff", "3_1[1].tiff", "3_10[0].tiff", "2_1[0].dds", "2_1x[0].tiff", "notes.tiff"})
        ASSERT_TRUE(folder.Child(name).ReplaceContents("x", 1));

    // The node's markup in the SVG depends on whether it has a tooltip, and the links have to be
    // put in either way.
    for (bool tooltips : {true, false}) {
        SCOPED_TRACE(tooltips);
        FrameGraphDebugSettings settings;
        settings.graphDumpFile = folder.Child("graph.svg");
        // The images lie beside the drawing, and the links are expected as bare file names.
        settings.imageDumpFolder = folder.GetFolder();
        settings.graphDumpTooltips = tooltips;
        Graph().SetDebugSettings(settings);
        FrameGraphDumper::WriteGraphDump(Graph(), {});
        ASSERT_TRUE(folder.Child("graph.svg").Exists());
        // The DOT file is only a step on the way to the SVG and is removed once the conversion has
        // worked.
        EXPECT_FALSE(folder.Child("graph.dot").Exists());

        // An XML writer may put an apostrophe in an attribute as it is or as an entity. Both mean
        // the same, so they are made equal before the search.
        std::string const svg = ReplaceAll(ReadText(folder.Child("graph.svg")), "&apos;", "'");
        std::smatch node;
        // `[^]` matches any character including a line break, which `.` does not in this grammar.
        // The `*?` stops at the first closing tag, so the match holds this one node and not the
        // rest of the drawing.
        ASSERT_TRUE(std::regex_search(svg, node, std::regex("<title>3_1</title>[^]*?</g>")));
        // Two layers mean two windows from one click: each opens as a popup of its own, as a
        // second page in the same window would replace the first.
        EXPECT_EQ(Count(node.str(), "window.open("), 2u) << node.str();
        EXPECT_EQ(Count(node.str(), "'_blank'"), 2u);
        EXPECT_NE(node.str().find("window.open('3_1[0].tiff', '_blank', 'Popup3_1[0].tiff, scrollbars=1, width=1280, "
                                  "height=720');window.open('3_1[1].tiff'"),
                  std::string::npos);
        EXPECT_EQ(node.str().find("3_10"), std::string::npos);
        EXPECT_NE(node.str().find("text-decoration: underline; fill: #0066cc"), std::string::npos);
        ASSERT_TRUE(std::regex_search(svg, node, std::regex("<title>2_1</title>[^]*?</g>")));
        // A single file needs no popup and opens in place of the drawing.
        EXPECT_NE(node.str().find("onclick=\"window.open('2_1[0].dds','_self');\""), std::string::npos) << node.str();
        EXPECT_EQ(svg.find("2_1x"), std::string::npos);
        // One handler on 3_1 and one on 2_1. Nodes 0_1 and 1_1 have no image files, so they must
        // not get any.
        EXPECT_EQ(Count(svg, "onclick="), 2u);
    }

    // Another format: converted, not linked; only the DOT file when that is the target.
    FrameGraphDebugSettings settings;
    settings.graphDumpFile = folder.Child("graph.png");
    settings.imageDumpFolder = folder.GetFolder();
    Graph().SetDebugSettings(settings);
    FrameGraphDumper::WriteGraphDump(Graph(), {});
    // A PNG file starts with one byte that isn't text, followed by these three letters.
    EXPECT_EQ(ReadText(folder.Child("graph.png")).substr(1, 3), "PNG");
    EXPECT_FALSE(folder.Child("graph.dot").Exists());

    // A fresh folder, so that the count below sees nothing but what this dump writes.
    test::TemporaryFolder other;
    settings.graphDumpFile = other.Child("only.dot");
    Graph().SetDebugSettings(settings);
    FrameGraphDumper::WriteGraphDump(Graph(), {});
    EXPECT_TRUE(other.Child("only.dot").Exists());
    EXPECT_EQ(other.GetFolder().ScanForChildren("*", false)->size(), 1u);
    // With the same file as source and target there is nothing to convert, and the call reports
    // failure.
    EXPECT_FALSE(FrameGraphDumper::ConvertDot(other.Child("only.dot"), other.Child("only.dot")));
}

// `dot` missing, failing or hanging: the DOT file stays and no drawing counts, also not one
// left from an earlier dump.
TEST_F(FrameGraphDumperTest, ConversionFailuresKeepTheDotFile) {
    VulkanImage& output = MakeImage(Format2D(vk::Format::eR8G8B8A8Unorm));
    Graph().RegisterExternalOutput(output, nullptr, Layout::eTransferSrcOptimal, kGraphicsFamily, 1.0f);
    test::TemporaryFolder programs;
    File const dot = folder.Child("graph.dot");
    File const svg = folder.Child("graph.svg");
    ASSERT_TRUE(FrameGraphDumper::DumpDot(Graph(), dot, {}));

    struct Case {
        char const* name;
        char const* script;  // the fake dot; none: missing
    };
    // "$4" is the output path, so the second script relies on the place of that argument in the
    // command line the dumper builds. It leaves a file behind but exits with 1, and the exit code
    // has to win. The third one uses exec so that sleep takes the place of the shell: ending the
    // process then ends the sleep as well.
    Case const cases[] = {
        {"missing", nullptr},
        {"fails after writing", "#!/bin/sh\necho made > \"$4\"\nexit 1\n"},
        {"hangs", "#!/bin/sh\nexec /bin/sleep 20\n"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears away the script of the round before.
        programs.Child("dot").DeleteFile();
        if (c.script != nullptr) {
            ASSERT_TRUE(programs.Child("dot").ReplaceContents(c.script, std::strlen(c.script)));
            ASSERT_EQ(chmod(programs.Child("dot").GetSTDPath().c_str(), 0755), 0);
        }
        // A drawing from an earlier dump, which must not pass for the result of this conversion.
        ASSERT_TRUE(svg.ReplaceContents("stale", 5));
        // The path holds nothing but the folder of the fake program, so an installed Graphviz
        // can't step in. That is also why the script names /bin/sleep in full. The old path comes
        // back at the end of each round.
        ScopedEnvironment path("PATH", programs.GetFolder().GetSTDPath());
        auto const start = std::chrono::steady_clock::now();
        EXPECT_FALSE(FrameGraphDumper::ConvertDot(dot, svg, std::chrono::milliseconds(300)));
        // The bound lies well above the timeout of 300 ms and well below the 20 seconds of the
        // sleep, so it fails if the call waits for the program to end by itself, but not on a slow
        // machine.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
        EXPECT_TRUE(dot.Exists());
        // With no program to run, the stale drawing must be gone. The other two cases are held
        // only to the false result, the time and the DOT file that stays.
        if (c.script == nullptr) {
            EXPECT_FALSE(svg.Exists());
        }
    }

    // Through the whole dump: the DOT file stays beside a target that never appears.
    ScopedEnvironment path("PATH", programs.GetFolder().GetSTDPath());
    // The script that hangs is still there from the last round; without this the dump below would
    // run into it instead of finding no program.
    programs.Child("dot").DeleteFile();
    FrameGraphDebugSettings settings;
    settings.graphDumpFile = svg;
    Graph().SetDebugSettings(settings);
    FrameGraphDumper::WriteGraphDump(Graph(), {});
    EXPECT_TRUE(dot.Exists());
    EXPECT_FALSE(svg.Exists());
}

TEST_F(FrameGraphDumperTest, SVGWithoutTheGraphGroupIsLeftAlone) {
    File const svg = folder.Child("graph.svg");
    // The first is well-formed XML but lacks the group that holds the nodes, the second can't be
    // parsed. Either way the call returns false and the file keeps its bytes, so a drawing that
    // can't be linked is still there to look at.
    for (char const* contents : {"<svg><title>x</title></svg>", "not xml <"}) {
        ASSERT_TRUE(svg.ReplaceContents(contents, std::strlen(contents)));
        EXPECT_FALSE(FrameGraphDumper::AddImageLinksToSVG(Graph(), svg));
        EXPECT_EQ(ReadText(svg), contents);
    }
}

TEST_F(FrameGraphDumperTest, ImageDumpFileNames) {
    struct Case {
        char const* name;
        bool dump;
    };
    // The names are given without an extension. Digits, then optionally an underscore and more
    // digits, then a layer number in brackets, with nothing after it. The form without an
    // underscore belongs to images outside the graph. An empty layer, a letter, or an underscore
    // with no digits behind it is refused.
    Case const cases[] = {{"3_1[0]", true},  {"140737[12]", true}, {"3_1[]", false}, {"3_1[0]x", false},
                          {"a_1[0]", false}, {"3_[0]", false},     {"[0]", false},   {"", false}};
    for (Case const& c : cases)
        EXPECT_EQ(FrameGraphDumper::IsImageDumpName(c.name), c.dump) << c.name;

    // Compile empties the image folder of dump files only.
    for (char const* name : {"3_1[0].tiff", "7[1].dds", "notes.txt", "keep.tiff"})
        ASSERT_TRUE(folder.Child(name).ReplaceContents("x", 1));
    VulkanImage& output = MakeImage(Format2D(vk::Format::eR8G8B8A8Unorm));
    Graph().RegisterExternalOutput(output, nullptr, Layout::eTransferSrcOptimal, kGraphicsFamily, 1.0f);
    FrameGraphDebugSettings settings;
    settings.imageDumpFolder = folder.GetFolder();
    Graph().SetDebugSettings(settings);
    ASSERT_TRUE(Graph().Compile());
    EXPECT_FALSE(folder.Child("3_1[0].tiff").Exists());
    EXPECT_FALSE(folder.Child("7[1].dds").Exists());
    EXPECT_TRUE(folder.Child("notes.txt").Exists());
    EXPECT_TRUE(folder.Child("keep.tiff").Exists());
}

// The `size` bytes of pixels of a TIFF file as our writer lays it out: right after the 214
// bytes of header and directory.
std::vector<uint8_t> TIFFPixels(File const& file, size_t size) {
    std::vector<uint8_t> const bytes = ReadBytes(file);
    // A file that is too short gives an empty vector, so the caller's comparison fails instead of
    // reading past the end. For 3x2 texels of 4 bytes the file has to hold at least 214 + 24 = 238
    // bytes.
    return bytes.size() < 214 + size ? std::vector<uint8_t>() : std::vector<uint8_t>(bytes.begin() + 214, bytes.begin() + 214 + size);
}

// `count` is in samples of two bytes, four to a texel. The samples are copied in the byte order of
// the host, which has to be that of the file. A short file gives an empty vector here too.
std::vector<uint16_t> TIFFPixels16(File const& file, size_t count) {
    std::vector<uint8_t> const bytes = TIFFPixels(file, count * 2);
    std::vector<uint16_t> values(bytes.size() / 2);
    std::memcpy(values.data(), bytes.data(), values.size() * 2);
    return values;
}

std::string TIFFInfo(File const& file) {
    // libtiff's own tool reads the file, so a mistake shared by our writer and TIFFPixels would
    // still show. The quotes keep the shell from taking the brackets in the file name as a
    // pattern, and error messages are merged in so that a failing assertion can print them.
    std::string const command = "tiffinfo '" + file.GetSTDPath() + "' 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    std::string output;
    char buffer[256];
    while (size_t const count = fread(buffer, 1, sizeof(buffer), pipe))
        output.append(buffer, count);
    pclose(pipe);
    return output;
}

TEST_F(FrameGraphDumperTest, EightBitImagesBecomeRGBATIFFs) {
    // B8G8R8A8 in the colour-attachment layout: red and blue swap back into place.
    VulkanImage& bgra = MakeImage(Format2D(vk::Format::eB8G8R8A8Unorm, 3, 2));
    std::vector<uint8_t> texels;
    // Each channel has its own range, so a swapped pair can't go unnoticed: the first texel is
    // stored as 10, 20, 30, 255 and has to appear in the file as 30, 20, 10.
    for (uint8_t i = 0; i < 6; ++i)
        texels.insert(texels.end(), {uint8_t(10 + i), uint8_t(20 + i), uint8_t(30 + i), 255});
    Fill(bgra, texels, Layout::eColorAttachmentOptimal);
    ASSERT_TRUE(FrameGraphDumper::DumpImage(Graph(), "7", bgra, Layout::eColorAttachmentOptimal, folder.GetFolder()));
    std::vector<uint8_t> const pixels = TIFFPixels(folder.Child("7[0].tiff"), texels.size());
    ASSERT_EQ(pixels.size(), texels.size());
    for (size_t i = 0; i < 6; ++i) {
        EXPECT_EQ(pixels[i * 4 + 0], texels[i * 4 + 2]);
        EXPECT_EQ(pixels[i * 4 + 2], texels[i * 4 + 0]);
        EXPECT_EQ(pixels[i * 4 + 1], texels[i * 4 + 1]);
    }
    std::string const info = TIFFInfo(folder.Child("7[0].tiff"));
    EXPECT_NE(info.find("Image Width: 3 Image Length: 2"), std::string::npos) << info;
    EXPECT_NE(info.find("Bits/Sample: 8"), std::string::npos) << info;

    // R8 in a 4-layer array: four files of (v, 0, 0, 255); the image stays in General.
    VulkanImage& red = MakeImage(Format2D(vk::Format::eR8Unorm, 2, 2, 4));
    // Fill writes the same four texels to each layer, so all four files are expected to be equal.
    // The channels that R8 lacks become 0, and alpha becomes 255.
    Fill(red, {1, 2, 3, 250}, Layout::eGeneral);
    ASSERT_TRUE(FrameGraphDumper::DumpImage(Graph(), "1_1", red, Layout::eGeneral, folder.GetFolder()));
    for (int layer = 0; layer < 4; ++layer) {
        SCOPED_TRACE(layer);
        // 16 bytes: 2x2 texels widened from one byte to four.
        EXPECT_EQ(TIFFPixels(folder.Child(("1_1[" + std::to_string(layer) + "].tiff").c_str()), 16),
                  (std::vector<uint8_t>{1, 0, 0, 255, 2, 0, 0, 255, 3, 0, 0, 255, 250, 0, 0, 255}));
    }
    // Layers count from 0, so the fourth and last is [3].
    EXPECT_FALSE(folder.Child("1_1[4].tiff").Exists());
    // A second dump finds it in General: the validation layer checks the layout it records.
    ASSERT_TRUE(FrameGraphDumper::DumpImage(Graph(), "1_1", red, Layout::eGeneral, folder.GetFolder()));
}

TEST_F(FrameGraphDumperTest, PackedTenBitImagesWidenToSixteenBits) {
    struct Texel {
        uint32_t red, green, blue, alpha;
        std::array<uint16_t, 4> expected;
    };
    Texel const table[] = {
        {1023, 1023, 1023, 3, {65535, 65535, 65535, 65535}},
        {512, 1, 0, 1, {32799, 64, 0, 21845}},
    };
    // Two texels in one row, one for each entry of the table.
    VulkanImage& image = MakeImage(Format2D(vk::Format::eA2B10G10R10UnormPack32, 2, 1));
    std::vector<uint8_t> texels;
    for (Texel const& t : table) {
        // The format's name lists the channels from the top bit down, so red sits in the lowest
        // ten bits and alpha in the highest two.
        uint32_t const packed = t.red | (t.green << 10) | (t.blue << 20) | (t.alpha << 30);
        texels.insert(texels.end(), reinterpret_cast<uint8_t const*>(&packed), reinterpret_cast<uint8_t const*>(&packed) + 4);
    }
    Fill(image, texels, Layout::eShaderReadOnlyOptimal);
    ASSERT_TRUE(FrameGraphDumper::DumpImage(Graph(), "2_1", image, Layout::eShaderReadOnlyOptimal, folder.GetFolder()));
    // Two texels of four samples each.
    std::vector<uint16_t> const pixels = TIFFPixels16(folder.Child("2_1[0].tiff"), 8);
    ASSERT_EQ(pixels.size(), 8u);
    for (size_t i = 0; i < 2; ++i) {
        for (size_t channel = 0; channel < 4; ++channel)
            EXPECT_EQ(pixels[i * 4 + channel], table[i].expected[channel]) << i << " " << channel;
    }
    EXPECT_NE(TIFFInfo(folder.Child("2_1[0].tiff")).find("Bits/Sample: 16"), std::string::npos);
}

// DDS: the DXGI format at byte 128, the texels after the 148 bytes of the two headers.
TEST_F(FrameGraphDumperTest, FloatAndDepthImagesBecomeDDSFiles) {
    VulkanImage& depth = MakeImage(Format2D(vk::Format::eD32Sfloat, 2, 1));
    float const depths[2] = {0.25f, 1.0f};
    // The two floats are handed over as their 8 raw bytes, which is how D32 stores them.
    Fill(depth, {reinterpret_cast<uint8_t const*>(depths), reinterpret_cast<uint8_t const*>(depths) + 8},
         Layout::eDepthStencilAttachmentOptimal);
    ASSERT_TRUE(FrameGraphDumper::DumpImage(Graph(), "4_1", depth, Layout::eDepthStencilAttachmentOptimal, folder.GetFolder()));
    std::vector<uint8_t> bytes = ReadBytes(folder.Child("4_1[0].dds"));
    // 148 bytes of headers and two depths of 4 bytes each; the file has no padding.
    ASSERT_EQ(bytes.size(), 148u + 8u);
    uint32_t dxgi = 0;
    std::memcpy(&dxgi, bytes.data() + 128, 4);
    // 40 is DXGI_FORMAT_D32_FLOAT, so the file still says that it holds depth.
    EXPECT_EQ(dxgi, 40u);
    // Depths are copied as they are, without scaling or conversion, so the bytes have to be equal.
    EXPECT_EQ(std::memcmp(bytes.data() + 148, depths, 8), 0);

    // Half floats, two layers: each layer widened to single floats.
    VulkanImage& half = MakeImage(Format2D(vk::Format::eR16G16B16A16Sfloat, 1, 1, 2));
    uint16_t const halves[4] = {0x3c00, 0xc000, 0x3555, 0x0001};  // 1, -2, ~1/3, the smallest subnormal
    Fill(half, {reinterpret_cast<uint8_t const*>(halves), reinterpret_cast<uint8_t const*>(halves) + 8},
         Layout::eShaderReadOnlyOptimal);
    ASSERT_TRUE(FrameGraphDumper::DumpImage(Graph(), "5_1", half, Layout::eShaderReadOnlyOptimal, folder.GetFolder()));
    for (char const* name : {"5_1[0].dds", "5_1[1].dds"}) {
        SCOPED_TRACE(name);
        bytes = ReadBytes(folder.Child(name));
        // One texel of four single floats per file: 8 bytes in the image become 16 here.
        ASSERT_EQ(bytes.size(), 148u + 16u);
        std::memcpy(&dxgi, bytes.data() + 128, 4);
        // 2 is DXGI_FORMAT_R32G32B32A32_FLOAT.
        EXPECT_EQ(dxgi, 2u);
        float values[4];
        std::memcpy(values, bytes.data() + 148, 16);
        // Every half float can be held exactly by a single float, so the values are compared
        // without a tolerance. 0x3555 is 1365/4096 = 0.333251953125, and the subnormal 0x0001 is
        // 2^-24, which is an ordinary number in single precision.
        EXPECT_EQ(values[0], 1.0f);
        EXPECT_EQ(values[1], -2.0f);
        EXPECT_EQ(values[2], 0.333251953125f);
        EXPECT_EQ(values[3], 5.9604644775390625e-8f);
    }
}

TEST_F(FrameGraphDumperTest, RefusedFormatsAndLayoutsWriteNothing) {
    VulkanImage& snorm = MakeImage(Format2D(vk::Format::eR8G8B8A8Snorm, 2, 2));
    // The folder doesn't exist yet. Its absence after each refusal shows that the dumper turned
    // the image down before it touched the disk.
    File const dumps = folder.Child("dumps/");
    {
        test::LogCapture log;
        EXPECT_FALSE(FrameGraphDumper::DumpImage(Graph(), "1_1", snorm, Layout::eGeneral, dumps));
        // Comparing the full list also makes sure that nothing else was logged.
        EXPECT_EQ(log.texts, std::vector<std::string>{
                                 "Failed dumping image. Format '2D:2x2x0 [ 1 ] @ R8G8B8A8Snorm' is not supported."});
    }
    EXPECT_FALSE(dumps.Exists());
    VulkanImage& rgba = MakeImage(Format2D(vk::Format::eR8G8B8A8Unorm, 2, 2));
    // Here the format would do, and it is the layout that is refused.
    EXPECT_FALSE(FrameGraphDumper::DumpImage(Graph(), "1_1", rgba, Layout::ePresentSrcKHR, dumps));
    EXPECT_FALSE(dumps.Exists());
    // An image that can't be a copy's source (a swapchain's, where the surface won't allow it)
    // is skipped with one line, and no copy is recorded from it.
    VulkanImage& unreadable = MakeImage(Format2D(vk::Format::eR8G8B8A8Unorm, 2, 2), false);
    // Filling works because the image still has transfer destination usage, so the missing source
    // usage is the only thing wrong with it.
    Fill(unreadable, std::vector<uint8_t>(16, 7), Layout::eColorAttachmentOptimal);
    {
        test::LogCapture log;
        EXPECT_FALSE(FrameGraphDumper::DumpImage(Graph(), "3", unreadable, Layout::eColorAttachmentOptimal, dumps));
        EXPECT_EQ(log.texts, std::vector<std::string>{
                                 "Skipping the dump of image '3', it was made without transfer source usage."});
    }
    EXPECT_FALSE(dumps.Exists());
}

// A pass's images after its work: the output of the graph by its node, and a bound image the
// graph doesn't manage by its handle.
TEST_F(FrameGraphDumperTest, PassImagesAreDumpedByNode) {
    VulkanImage& output = MakeImage(Format2D(vk::Format::eR8G8B8A8Unorm, 2, 2));
    FrameGraphImage const target = Graph().RegisterExternalOutput(output, nullptr, Layout::eTransferSrcOptimal, kGraphicsFamily, 1.0f);
    Graph().AddPass(std::make_unique<TestPass>("Pass", [&](PassBuilderGfx& builder) {
        builder.UseOutput(target, std::nullopt, Stage::eColorAttachmentOutput, Layout::eColorAttachmentOptimal);
    }));
    ImageHandle const bound = imageManager->CreateImage(Format2D(vk::Format::eR8G8B8A8Unorm, 2, 2));
    VulkanImage const* boundImage = imageManager->FindImageForHandle(bound);
    ASSERT_NE(boundImage, nullptr);
    // Leaves the image in the layout in which shaders sample it, as it would be while bound to the
    // pass.
    Fill(*boundImage, std::vector<uint8_t>(16, 9), Layout::eShaderReadOnlyOptimal);
    // The pass gets the handle directly, since the builder was never told about this image.
    Graph().GetPasses()[0]->resources.imageHandles.push_back(bound);

    FrameGraphDebugSettings settings;
    settings.imageDumpFolder = folder.GetFolder();
    Graph().SetDebugSettings(settings);
    // The output as the frame's recording would leave it; the execution tracks its layout.
    Fill(output, std::vector<uint8_t>(16, 7), Layout::eColorAttachmentOptimal);
    // Nothing is executed in this test, so the status is set by hand to the layout in which Fill
    // has just left the output. With any other value the dump's barrier would start from the wrong
    // layout.
    const_cast<ImageStatus&>(Graph().GetImageStatus(0)).currentLayout = Layout::eColorAttachmentOptimal;
    FrameGraphDumper::DumpPassImages(Graph(), *Graph().GetPasses()[0]);
    // 2x2 texels of 4 bytes, and a value different from that of the bound image, so that mixing up
    // the two would show.
    EXPECT_EQ(TIFFPixels(folder.Child("0_1[0].tiff"), 16), std::vector<uint8_t>(16, 7));
    File const unmanaged = folder.GetFolder().GetChildFile(FrameGraphDumper::ToNodeID({}, boundImage) + "[0].tiff");
    EXPECT_EQ(TIFFPixels(unmanaged, 16), std::vector<uint8_t>(16, 9));
    // One file for each of the two images and nothing more: no drawing is written by this call.
    EXPECT_EQ(folder.GetFolder().ScanForChildren("*", false)->size(), 2u);
}

// A whole dumped frame: every pass's outputs are read back right after it, the drawing is
// written at the end with the GPU times of a timed frame and links to the images beside it,
// and the frame's fence is already waited for and gone.
TEST_F(FrameGraphDumperTest, ExecutedFrameDumpsItsImagesAndItsDrawing) {
    VulkanImage& output = MakeImage(Format2D(vk::Format::eR8G8B8A8Unorm, 4, 4));
    FrameGraphImage const target = Graph().RegisterExternalOutput(output, nullptr, Layout::eTransferSrcOptimal, kGraphicsFamily, 1.0f);
    FrameGraphImage first;
    Graph().AddPass(std::make_unique<TestPass>("Red", [&](PassBuilderGfx& builder) {
        // The clear colour is all that reaches the image, as Render records no commands. Red here
        // and green in the next pass tell the two dumps apart.
        first = builder.CreateOutput(Format2D(vk::Format::eR8G8B8A8Unorm, 4, 4),
                                     vk::ClearColorValue(std::array<float, 4>{1.0f, 0.0f, 0.0f, 1.0f}),
                                     Stage::eColorAttachmentOutput, Layout::eColorAttachmentOptimal);
    }));
    Graph().AddPass(std::make_unique<TestPass>("Green", [&](PassBuilderGfx& builder) {
        builder.UseInput(first, Stage::eFragmentShader, Layout::eShaderReadOnlyOptimal);
        builder.UseOutput(target, vk::ClearColorValue(std::array<float, 4>{0.0f, 1.0f, 0.0f, 1.0f}),
                          Stage::eColorAttachmentOutput, Layout::eColorAttachmentOptimal);
    }));
    FrameGraphDebugSettings settings;
    settings.graphDumpFile = folder.Child("graph.svg");
    settings.imageDumpFolder = folder.GetFolder();
    settings.gpuTimestamps = true;
    Graph().SetDebugSettings(settings);
    ASSERT_TRUE(Graph().Compile());
    ASSERT_TRUE(Graph().Execute());
    // TearDownObjects relies on this as well: with no fence left it makes no submission of its
    // own.
    EXPECT_EQ(Graph().GetOutputFence(), nullptr);

    std::vector<uint8_t> red;
    std::vector<uint8_t> green;
    // 4x4 texels, so 64 bytes for each image.
    for (int i = 0; i < 16; ++i) {
        red.insert(red.end(), {255, 0, 0, 255});
        green.insert(green.end(), {0, 255, 0, 255});
    }
    // The second pass uses this image as a sampled input afterwards; its file must still hold what
    // the first pass left in it.
    EXPECT_EQ(TIFFPixels(folder.Child("1_1[0].tiff"), 64), red);
    EXPECT_EQ(TIFFPixels(folder.Child("0_1[0].tiff"), 64), green);
    EXPECT_FALSE(folder.Child("graph.dot").Exists());
    std::string const svg = ReplaceAll(ReadText(folder.Child("graph.svg")), "&apos;", "'");
    // Both images have a single layer, so their links open in place and not as popups.
    EXPECT_NE(svg.find("window.open('0_1[0].tiff','_self');"), std::string::npos);
    EXPECT_NE(svg.find("window.open('1_1[0].tiff','_self');"), std::string::npos);
    EXPECT_NE(svg.find("UI Scale: 1.00"), std::string::npos);
}

}  // namespace
}  // namespace kesh
