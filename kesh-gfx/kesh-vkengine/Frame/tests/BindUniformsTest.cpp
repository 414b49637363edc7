// Binding uniforms inside a frame on lavapipe under the validation layer: images read through
// samplers and streamed regions drawn and read back, the sets of a program whose low sets go
// unused, a storage image read as a sampled one, and the failures.
#include "kesh-gfx/kesh-vkengine/Frame/UniformBindings.h"

#include "kesh-core/tests/LogCapture.h"
#include "kesh-core/tests/TemporaryFolder.h"
#include "kesh-gfx/kesh-vkengine/Frame/Frame.h"
#include "kesh-gfx/kesh-vkengine/Frame/PassBuilderGfx.h"
#include "kesh-gfx/kesh-vkengine/Frame/PassProcessor.h"
#include "kesh-gfx/kesh-vkengine/Frame/RenderPass.h"
#include "kesh-gfx/kesh-vkengine/Frame/tests/DrawTestSupport.h"
#include "kesh-gfx/kesh-vkengine/Frame/tests/FrameTestDevice.h"
#include "kesh-gfx/kesh-vkengine/HandleCollection.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanFence.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanPhysicalDevice.h"
#include "kesh-gfx/kesh-vkll/Device/tests/VulkanTestCommands.h"
#include "kesh-gfx/kesh-vkll/Device/tests/VulkanTestInstance.h"
#include "kesh-gfx/kesh-vkll/Device/tests/VulkanTestReadback.h"
#include "kesh-gfx/kesh-vkll/Images/VulkanImage.h"
#include "kesh-gfx/kesh-vkll/Shaders/ShaderBinDirectory.h"
#include "kesh-gfx/kesh-vkll/Utils/RenderState.h"
#include "kesh-gfx/kesh-vkll/Utils/SpecializationConstants.h"
#include "kesh-gfx/kesh-vkll/Utils/VertexStreamFormat.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kesh {
namespace {

using Layout = vk::ImageLayout;
using Stage = vk::PipelineStageFlagBits2;
using Pixel = std::array<uint8_t, 4>;
using Color = std::array<float, 4>;

// Width and height of the output and of the filled images. At 4 bytes a texel the output reads
// back as 16 * 16 * 4 = 1024 bytes.
constexpr uint32_t kSize = 16;

// The ids are what Load is given. The module ids are also the names under which SetUp writes the
// shader sources, so the two have to be changed together.
constexpr char kProgramList[] = R"(<Programs>
  <Program id="tinted"><Module id="position.vert"/><Module id="tinted.frag"/></Program>
  <Program id="third-set"><Module id="position.vert"/><Module id="third-set.frag"/></Program>
  <Program id="separate"><Module id="position.vert"/><Module id="separate.frag"/></Program>
  <Program id="plain"><Module id="position.vert"/><Module id="plain.frag"/></Program>
</Programs>
)";
// Sets 0 and 1 are declared but unused, so their bindings have no stages.
constexpr char kThirdSetFrag[] = R"(#version 450
layout(set = 0, binding = 0) uniform Unused0 { vec4 unused0; };
layout(set = 1, binding = 3) uniform sampler2D unused1;
layout(set = 2, binding = 0) uniform Fill { vec4 fill; };
layout(location = 0) out vec4 color;
void main() { color = fill; }
)";
// The image and its sampler are two descriptors here, so one BindUniforms call makes two writes.
// The fixed coordinate gives the whole target one colour.
constexpr char kSeparateFrag[] = R"(#version 450
layout(set = 0, binding = 0) uniform texture2D image;
layout(set = 0, binding = 1) uniform sampler imageSampler;
layout(location = 0) out vec4 color;
void main() { color = texture(sampler2D(image, imageSampler), vec2(0.5)); }
)";
// Declares no resources, which makes it the program for which binding nothing has to succeed.
constexpr char kPlainFrag[] = R"(#version 450
layout(location = 0) out vec4 color;
void main() { color = vec4(1.0); }
)";

// Covers the whole target.
constexpr test::Triangle kEverything{-1, -1, 3, -1, -1, 3};

// Shared by the output and the filled images. With 8 bits a channel, normalized, the colour values
// 0 and 1 read back as exactly 0 and 255.
ImageFormat ColorFormat() { return {ImageDimension::Image2D, kSize, kSize, 0, vk::Format::eR8G8B8A8Unorm, 1, false}; }

// A pass into one output, cleared to black, rendered by the given function.
class TestPass : public RenderPass {
public:
    using RenderFunction = std::function<void(PassProcessorGfx&)>;

    // The tests' render functions capture locals by reference, and the tests look at what was
    // stored there only after the fixture's RenderPass has returned.
    TestPass(FrameGraphImage output, RenderFunction renderFunction)
        : target(output), render(std::move(renderFunction)) {}

    void Build(PassBuilderGfx& builder, Blackboard&) override {
        // The clear gives undrawn texels a known value, black with full alpha. None of the colours
        // the tests expect is black, so a draw that did not happen cannot pass for one that did.
        builder.UseOutput(target, vk::ClearColorValue(std::array<float, 4>{0, 0, 0, 1}), Stage::eColorAttachmentOutput,
                          Layout::eColorAttachmentOptimal);
    }
    // The processor passed in is the one the tests set pipelines up on, bind uniforms to and draw
    // with, so their checks of its resources run in here.
    void Render(PassProcessorGfx& processor, Blackboard&) const override { render(processor); }
    char const* GetName() const override { return "Uniforms"; }

private:
    FrameGraphImage target;
    RenderFunction render;
};

// What reached vkCmdBindDescriptorSets and vkUpdateDescriptorSets.
struct SetBind {
    uint32_t firstSet;
    uint32_t count;
};
struct SetWrite {
    uint32_t binding;
    vk::DescriptorType type;
    uint32_t count;
    // The layout in the write's first image info, or eUndefined when the write has none, as with a
    // buffer.
    Layout layout;
};
// Globals, because the Vulkan entry points that fill them are plain functions with no room for a
// pointer to the fixture. SetUp empties both.
std::vector<SetBind> binds;
std::vector<SetWrite> writes;
// The entries that were in the dispatch table before the hooks, to which the recording functions
// forward. They have to be set before a hook is installed, or a recorded call would go through a
// null pointer.
PFN_vkCmdBindDescriptorSets realBindDescriptorSets = nullptr;
PFN_vkUpdateDescriptorSets realUpdateDescriptorSets = nullptr;

VKAPI_ATTR void VKAPI_CALL RecordBindDescriptorSets(VkCommandBuffer commands, VkPipelineBindPoint bindPoint,
                                                    VkPipelineLayout layout, uint32_t firstSet, uint32_t count,
                                                    VkDescriptorSet const* sets, uint32_t dynamicCount,
                                                    uint32_t const* dynamicOffsets) {
    // One entry for a call, however many sets it binds, so the size of the list tells whether sets
    // were bound together or one by one.
    binds.push_back({firstSet, count});
    // Forwarded unchanged, since the tests also check the pixels drawn with these sets.
    realBindDescriptorSets(commands, bindPoint, layout, firstSet, count, sets, dynamicCount, dynamicOffsets);
}

VKAPI_ATTR void VKAPI_CALL RecordUpdateDescriptorSets(VkDevice device, uint32_t writeCount,
                                                      VkWriteDescriptorSet const* setWrites, uint32_t copyCount,
                                                      VkCopyDescriptorSet const* copies) {
    // One entry for a write, not for a call: a call with an image write and a sampler write adds
    // two. A write of several array elements stays one entry with their number in count. Copies
    // are forwarded without being recorded.
    for (uint32_t i = 0; i < writeCount; ++i) {
        VkWriteDescriptorSet const& write = setWrites[i];
        Layout const layout = write.pImageInfo != nullptr ? static_cast<Layout>(write.pImageInfo->imageLayout)
                                                          : Layout::eUndefined;
        writes.push_back({write.dstBinding, static_cast<vk::DescriptorType>(write.descriptorType),
                          write.descriptorCount, layout});
    }
    realUpdateDescriptorSets(device, writeCount, setWrites, copyCount, copies);
}

// Surrounds a test with a frame, an output image, a folder of shader programs and the two
// recording hooks. A test loads a program, fills images, and hands RenderPass a function that runs
// as the single pass of a frame graph. It then compares the texels read back, the recorded calls
// and the handles kept by the pass.
class BindUniformsTest : public test::FrameDeviceTest {
protected:
    void SetUp() override {
        FrameDeviceTest::SetUp();
        // A fatal failure in the base SetUp returns from that function only, so it has to be
        // checked here before the device is used.
        if (HasFatalFailure())
            return;
        // The first entry fixes the element type as a pair of character pointers, and the braced
        // entries after it follow. The length is taken with strlen, so the terminating zero is not
        // written to the file.
        for (auto const& [name, text] : {std::pair{"ShaderPrograms.xml", kProgramList},
                                         {"position.vert", test::kPositionVert},
                                         {"tinted.frag", test::kTintedFrag},
                                         {"third-set.frag", kThirdSetFrag},
                                         {"separate.frag", kSeparateFrag},
                                         {"plain.frag", kPlainFrag}}) {
            ASSERT_TRUE(shaderFolder.Child(name).ReplaceContents(text, std::strlen(text)));
        }
        shaderManager->AddShaderBin(std::make_unique<ShaderBinDirectory>(shaderFolder.GetFolder()));
        // Vertices are positions alone: two 4-byte floats, which give the stride of 8 with nothing
        // between vertices.
        stream.vertexFormat.attributes.push_back(VertexAttribute{0, VertexAttributeType::FLOAT2, 8});
        stream.vertexFormat.stride = 8;

        managers = GetManagers();
        frame = std::make_unique<Frame>(managers, *logicalDevice, taskProcessor);
        output = std::make_unique<VulkanImage>(*logicalDevice, ColorFormat(), vk::SampleCountFlagBits::e1);
        // The output is drawn into as a colour attachment and then read back by a copy, which
        // needs the transfer source usage.
        ASSERT_TRUE(output->CreateImageAndBindNewMemory(vk::ImageUsageFlagBits::eColorAttachment |
                                                        vk::ImageUsageFlagBits::eTransferSrc));
        ASSERT_TRUE(output->CreateImageViews());

        // The lists outlive a test, so entries of an earlier one would spoil the counts.
        binds.clear();
        writes.clear();
        vk::DispatchLoaderDynamic& d = instance->dispatcher;
        // Read before the hooks go in. Taken afterwards, these would be the recording functions
        // themselves, and a call would recurse without end.
        realBindDescriptorSets = d.vkCmdBindDescriptorSets;
        realUpdateDescriptorSets = d.vkUpdateDescriptorSets;
        bindHook.emplace(d.vkCmdBindDescriptorSets, &RecordBindDescriptorSets);
        updateHook.emplace(d.vkUpdateDescriptorSets, &RecordUpdateDescriptorSets);
    }
    void TearDownObjects() override {
        // The hooks go first, while the dispatch table they were placed in still exists.
        bindHook.reset();
        updateHook.reset();
        // The frame is null when SetUp stopped early. Otherwise it waits for its work, and is
        // destroyed ahead of the output and the image handles which that work may still use.
        if (frame != nullptr)
            frame->WaitAndRecycle();
        frame.reset();
        output.reset();
        images.clear();
        storageImages.clear();
    }

    ProgramHandle Load(char const* name) {
        ProgramHandle const program = shaderManager->LoadProgram(ProgramID(name));
        // An EXPECT, because the ASSERT macros return without a value and so do not compile in a
        // function that returns a handle. The name tells which program failed.
        EXPECT_TRUE(program.IsValid()) << name;
        return program;
    }

    // A sampled or storage image of the image manager filled with one colour, left in the
    // shader-read-only layout; the test holds the handle.
    template <typename HandleType>
    HandleType FilledImage(Color const& color) {
        HandleType handle;
        // The two handle types need different create calls and lists. The list entry keeps a
        // reference until TearDownObjects, so an image outlives the frame that reads it even when
        // the test's own handle is gone.
        if constexpr (std::is_same_v<HandleType, ImageHandle>)
            handle = images.emplace_back(imageManager->CreateImage(ColorFormat()));
        else
            handle = storageImages.emplace_back(imageManager->CreateStorageImage(ColorFormat()));
        VulkanImage const* image = imageManager->FindImageForHandle(handle);
        EXPECT_NE(image, nullptr);
        // The failure is already reported; returning here avoids using the null image below.
        if (image == nullptr)
            return handle;
        test::VulkanTestCommands commands(*logicalDevice);
        vk::DispatchLoaderDynamic const& d = logicalDevice->GetDispatcher();
        vk::ImageSubresourceRange const all(vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1);
        // All stages and broad access masks serve both transitions, so neither needs masks of its
        // own. The cost does not matter in a test.
        auto transition = [&](Layout from, Layout to) {
            vk::ImageMemoryBarrier const barrier(vk::AccessFlagBits::eMemoryWrite,
                                                 vk::AccessFlagBits::eMemoryRead | vk::AccessFlagBits::eMemoryWrite,
                                                 from, to, VK_QUEUE_FAMILY_IGNORED, VK_QUEUE_FAMILY_IGNORED,
                                                 image->GetImage(), all);
            commands.Get().pipelineBarrier(vk::PipelineStageFlagBits::eAllCommands,
                                           vk::PipelineStageFlagBits::eAllCommands, {}, 0, nullptr, 0, nullptr, 1,
                                           &barrier, d);
        };
        // Coming from the undefined layout discards the old contents, which is harmless because
        // the clear overwrites the whole image.
        transition(Layout::eUndefined, Layout::eTransferDstOptimal);
        vk::ClearColorValue const value(color);
        commands.Get().clearColorImage(image->GetImage(), Layout::eTransferDstOptimal, &value, 1, &all, d);
        // Has to agree with the layout named in the image descriptors, which
        // StorageImageDeclaredSampledIsWrittenAsSampledImage checks to be this one for both kinds
        // of image.
        transition(Layout::eTransferDstOptimal, Layout::eShaderReadOnlyOptimal);
        commands.Submit();
        return handle;
    }

    // A streamed uniform region of the frame holding the colour.
    static StreamedUniforms UniformColor(PassProcessor& processor, Color const& color) {
        // Four floats are 16 bytes, the size of a uniform block holding one vec4. The memory comes
        // from the processor's transient allocator, so this is called from inside a render
        // function.
        StreamedUniforms region = processor.GetTransientAllocator().AllocateUniformRegion(sizeof(color));
        EXPECT_FALSE(region.IsEmpty());
        // An empty region is reported above and then left alone, so that the copy does not write
        // through its pointer.
        if (!region.IsEmpty())
            std::memcpy(region.mappedData, color.data(), sizeof(color));
        return region;
    }

    bool SetUpPipeline(PassProcessorGfx& processor, ProgramHandle const& program) {
        // Has to come before BindUniforms, which refuses to bind while no pipeline is set up.
        // Specialization constants and render state stay at their defaults.
        return processor.SetupPipeline(program, SpecializationConstants(), stream, RenderState());
    }

    // One triangle over the whole target with the pipeline set up.
    static void DrawEverything(PassProcessorGfx& processor) { test::DrawStreamedTriangle(processor, kEverything); }

    // Renders one pass into the output and returns its texels.
    std::vector<uint8_t> RenderPass(TestPass::RenderFunction render) {
        FrameGraph& graph = frame->GetFrameGraph();
        // The graph leaves the output in the transfer source layout, the same one that is passed
        // to ReadImage below. The two have to match.
        FrameGraphImage const target = graph.RegisterExternalOutput(
            *output, nullptr, Layout::eTransferSrcOptimal, *logicalDevice->physicalDevice->graphicsQueueFamily, 1.0f);
        graph.AddPass(std::make_unique<TestPass>(target, std::move(render)));
        EXPECT_TRUE(graph.Compile());
        EXPECT_TRUE(graph.Execute());
        // Without a fence there is nothing to wait for. The empty result makes PixelAt return
        // zeros, so the pixel checks fail instead of reading out of bounds.
        if (graph.GetOutputFence() == nullptr)
            return {};
        // The texels are complete only once the GPU has finished, so the wait has to come before
        // the read.
        graph.GetOutputFence()->WaitForTrigger();
        return test::ReadImage(*logicalDevice, *output, Layout::eTransferSrcOptimal);
    }

    static Pixel PixelAt(std::vector<uint8_t> const& texels, uint32_t x, uint32_t y) {
        // Rows follow each other without padding. The last texel, x = 15 and y = 15, is at (15 *
        // 16 + 15) * 4 = 1020 and needs all 1024 bytes.
        size_t const at = (static_cast<size_t>(y) * kSize + x) * 4;
        // Too little data gives a pixel of four zeros. It equals no expected pixel, since those
        // have an alpha of 255.
        if (texels.size() < at + 4)
            return {};
        return {texels[at], texels[at + 1], texels[at + 2], texels[at + 3]};
    }

    test::TemporaryFolder shaderFolder;
    VertexStreamFormat stream;
    GfxManagers managers;
    std::unique_ptr<Frame> frame;
    std::unique_ptr<VulkanImage> output;
    std::vector<ImageHandle> images;
    std::vector<StorageImageHandle> storageImages;
    // Optional, so that the hooks can be installed late in SetUp, after the real entries are
    // saved, and removed early in TearDownObjects.
    std::optional<test::ScopedDispatchEntry<PFN_vkCmdBindDescriptorSets>> bindHook;
    std::optional<test::ScopedDispatchEntry<PFN_vkUpdateDescriptorSets>> updateHook;
};

TEST_F(BindUniformsTest, ImageThroughASamplerTintedByAStreamedRegionDraws) {
    ProgramHandle const program = Load("tinted");
    ImageHandle const yellow = FilledImage<ImageHandle>({1, 1, 0, 1});
    // Taken after the image is filled, so that the difference covers only what the pass itself
    // flushes.
    VulkanMemoryAllocator::FlushCounts const flushesBefore = logicalDevice->allocator->GetFlushCounts();
    // Set inside the render function and checked outside. It stays false when an ASSERT leaves the
    // function early, because that returns from the lambda alone and not from the test.
    bool bound = false;
    std::vector<uint8_t> const texels = RenderPass([&](PassProcessorGfx& processor) {
        ASSERT_TRUE(SetUpPipeline(processor, program));
        StreamedUniforms const cyan = UniformColor(processor, {0, 1, 1, 1});
        UniformBindings bindings;
        SamplerState nearest;
        nearest.minFilter = nearest.magFilter = SamplerState::Filter::NEAREST;
        ASSERT_TRUE(bindings.SetBinding(0, 0, yellow, nearest));
        ASSERT_TRUE(bindings.SetBinding(0, 1, cyan));
        bound = processor.BindUniforms(bindings);
        // The image and the region's page live as long as the pass record.
        HandleCollection const& kept = processor.GetResources();
        // Looked at before the draw, which streams vertices and indices of its own, so the counts
        // here come from BindUniforms.
        ASSERT_EQ(kept.imageHandles.size(), 1u);
        EXPECT_EQ(kept.imageHandles[0].GetID(), yellow.GetID());
        ASSERT_EQ(kept.softHandles.size(), 1u);
        EXPECT_EQ(kept.softHandles[0].GetID(), cyan.handle.GetID());
        DrawEverything(processor);
    });
    EXPECT_TRUE(bound);
    // Yellow times cyan.
    EXPECT_EQ(PixelAt(texels, 0, 0), (Pixel{0, 255, 0, 255}));
    EXPECT_EQ(PixelAt(texels, kSize - 1, kSize - 1), (Pixel{0, 255, 0, 255}));
    // The tint, the vertices and the indices were flushed.
    VulkanMemoryAllocator::FlushCounts const flushes = logicalDevice->allocator->GetFlushCounts();
    EXPECT_EQ(flushes.calls - flushesBefore.calls, 3u);
    // The tint takes 16 bytes and the three 16-bit indices 6; the vertices make up the rest. The
    // total is exact, so flushing whole pages instead of the written ranges would fail here.
    EXPECT_EQ(flushes.bytes - flushesBefore.bytes, sizeof(Color) + sizeof(kEverything) + 3 * sizeof(uint16_t));
    ASSERT_EQ(binds.size(), 1u);
    EXPECT_EQ(binds[0].firstSet, 0u);
    EXPECT_EQ(binds[0].count, 1u);
}

// Only (2, 0) is filled: sets 0 and 1 are allocated with no descriptors and left unwritten,
// and all three are bound at once.
TEST_F(BindUniformsTest, OnlyTheThirdSetFilledBindsThreeSets) {
    ProgramHandle const program = Load("third-set");
    uint64_t setsBefore = 0;
    uint64_t setsAfter = 0;
    std::vector<uint8_t> const texels = RenderPass([&](PassProcessorGfx& processor) {
        ASSERT_TRUE(SetUpPipeline(processor, program));
        UniformBindings bindings;
        ASSERT_TRUE(bindings.SetBinding(2, 0, UniformColor(processor, {0, 0, 1, 1})));
        // The highest filled set is 2, and the number of used sets is one more than that.
        ASSERT_EQ(bindings.GetNumUsedSets(), 3u);
        // Read directly before and after BindUniforms, so the difference is what that one call
        // allocated.
        setsBefore = processor.GetTransientAllocator().GetHeldObjects().descriptorSets;
        ASSERT_TRUE(processor.BindUniforms(bindings));
        setsAfter = processor.GetTransientAllocator().GetHeldObjects().descriptorSets;
        DrawEverything(processor);
    });
    EXPECT_EQ(setsAfter - setsBefore, 3u);
    ASSERT_EQ(binds.size(), 1u);
    EXPECT_EQ(binds[0].firstSet, 0u);
    EXPECT_EQ(binds[0].count, 3u);
    // The single write is the fill colour of set 2. A write for set 0 or 1 would show up as a
    // second entry.
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].type, vk::DescriptorType::eUniformBuffer);
    // The blue comes from the block in set 2, so the third of the bound sets is the one that was
    // filled.
    EXPECT_EQ(PixelAt(texels, kSize / 2, kSize / 2), (Pixel{0, 0, 255, 255}));
}

// The shader reads a separate texture and sampler. A sampled image drawn first, then a
// storage image drawn over it: the storage image is written as a sampled image in the
// read-only layout (the validation layer checks that against the image's layout at
// submission), and both images are kept in the pass record.
TEST_F(BindUniformsTest, StorageImageDeclaredSampledIsWrittenAsSampledImage) {
    ProgramHandle const program = Load("separate");
    ImageHandle const green = FilledImage<ImageHandle>({0, 1, 0, 1});
    StorageImageHandle const red = FilledImage<StorageImageHandle>({1, 0, 0, 1});
    std::vector<uint8_t> const texels = RenderPass([&](PassProcessorGfx& processor) {
        ASSERT_TRUE(SetUpPipeline(processor, program));
        UniformBindings bindings;
        ASSERT_TRUE(bindings.SetBinding(0, 0, ArrayProxy<ImageHandle const>(green)));
        // The proxy refers to a temporary that lasts until the end of the statement. That is long
        // enough, because SetBinding copies the elements into its own list.
        ASSERT_TRUE(bindings.SetBinding(0, 1, ArrayProxy<SamplerState const>(SamplerState())));
        ASSERT_TRUE(processor.BindUniforms(bindings));
        DrawEverything(processor);
        // Replaces binding 0 alone. The sampler in binding 1 remains from before, and the next
        // BindUniforms writes both again.
        ASSERT_TRUE(bindings.SetBinding(0, 0, red));
        ASSERT_TRUE(processor.BindUniforms(bindings));
        DrawEverything(processor);
        HandleCollection const& kept = processor.GetResources();
        // The green image is still kept although the table no longer holds it, since the first
        // draw in the same pass reads it.
        ASSERT_EQ(kept.imageHandles.size(), 1u);
        EXPECT_EQ(kept.imageHandles[0].GetID(), green.GetID());
        ASSERT_EQ(kept.storageImageHandles.size(), 1u);
        EXPECT_EQ(kept.storageImageHandles[0].GetID(), red.GetID());
    });
    // Two binds of two descriptors each, in the order image, sampler, image, sampler. The loop
    // therefore takes writes 0 and 2 as images and the one after each as its sampler.
    ASSERT_EQ(writes.size(), 4u);
    for (size_t image : {0, 2}) {
        EXPECT_EQ(writes[image].binding, 0u);
        EXPECT_EQ(writes[image].type, vk::DescriptorType::eSampledImage);
        EXPECT_EQ(writes[image].layout, Layout::eShaderReadOnlyOptimal);
        EXPECT_EQ(writes[image + 1].type, vk::DescriptorType::eSampler);
    }
    // Red over green shows that the second draw used the new set and not the first one.
    EXPECT_EQ(PixelAt(texels, kSize / 2, kSize / 2), (Pixel{255, 0, 0, 255}));
}

TEST_F(BindUniformsTest, FailuresLogTheirLinesAndBindNothing) {
    ProgramHandle const tinted = Load("tinted");
    ProgramHandle const separate = Load("separate");
    ProgramHandle const plain = Load("plain");
    ImageHandle const image = FilledImage<ImageHandle>({1, 1, 1, 1});
    SamplerState noSampler;
    // The value 7 is none of the named filters, so the lookup of a sampler for this state fails.
    // The expected lines print it as Unknown.
    noSampler.minFilter = static_cast<SamplerState::Filter>(7);

    // Each case fills set 0 of a program whose set 0 has bindings 0 and 1.
    using Fill = std::function<void(UniformBindings&, PassProcessor&)>;
    struct Case {
        char const* name;
        ProgramHandle const* program;
        Fill fill;
        // The complete error output of BindUniforms in order; an additional or missing line fails
        // the case.
        std::vector<std::string> errors;
    };
    // No buffer has the ID 999, so the regions below have a page that cannot be found. The address
    // of noSampler merely gives the pointer arguments a value other than null.
    SoftHandle const unknownPage(999, 64, &noSampler);
    StreamedUniforms const unknownUniforms{unknownPage, 0, 16, &noSampler};
    StreamedStorage const unknownStorage{unknownPage, 0, 16, &noSampler};
    constexpr char kNoStructurePool[] =
        "Cannot create descriptor set, it needs 1 descriptors of type AccelerationStructureKHR but a pool holds 0.";
    // Gives binding 1 a valid region, so that a case using it can fail only through what it puts
    // elsewhere.
    auto withTint = [](UniformBindings& bindings, PassProcessor& processor) {
        bindings.SetBinding(0, 1, UniformColor(processor, {1, 1, 1, 1}));
    };
    Case const cases[] = {
        {"a second set", &tinted,
         [&](UniformBindings& b, PassProcessor& p) {
             b.SetBinding(0, 0, image, SamplerState());
             withTint(b, p);
             // Set 0 is complete; the set too many is the cause. Two used sets against the
             // program's one give the same line as no set at all in the next case.
             b.SetBinding(1, 0, image, SamplerState());
         },
         {"Failed binding uniforms, uniforms for some set(s) are missing."}},
        {"no set", &tinted, [](UniformBindings&, PassProcessor&) {},
         {"Failed binding uniforms, uniforms for some set(s) are missing."}},
        {"unknown image", &tinted,
         [&](UniformBindings& b, PassProcessor& p) {
             b.SetBinding(0, 0, ImageHandle(999), SamplerState());
             withTint(b, p);
         },
         {"Failed binding uniforms, image was not found in ImageManager."}},
        {"no sampler for the state", &tinted,
         [&](UniformBindings& b, PassProcessor& p) {
             b.SetBinding(0, 0, image, noSampler);
             withTint(b, p);
         },
         {"Failed retreiving sampler with config \"Unknown, Linear, Nearest, ClampToEdge, ClampToEdge, ClampToEdge\""}},
        {"no sampler for a separate sampler", &separate,
         [&](UniformBindings& b, PassProcessor&) {
             b.SetBinding(0, 0, ArrayProxy<ImageHandle const>(image));
             b.SetBinding(0, 1, ArrayProxy<SamplerState const>(noSampler));
         },
         {"Failed retreiving sampler with config \"Unknown, Linear, Nearest, ClampToEdge, ClampToEdge, ClampToEdge\""}},
        {"empty list", &tinted,
         [&](UniformBindings& b, PassProcessor&) {
             b.SetBinding(0, 0, image, SamplerState());
             // The binding counts as used although its length is 0, so set 0 is not reported as
             // missing and the error names the binding instead.
             b.SetBinding(0, 1, ArrayProxy<StreamedUniforms const>());
         },
         {"Failed binding uniforms, binding 1 of set 0 holds no elements."}},
        {"unknown sampled image", &separate,
         [&](UniformBindings& b, PassProcessor&) { b.SetBinding(0, 0, ArrayProxy<ImageHandle const>(ImageHandle(9))); },
         {"Failed binding uniforms, image was not found in ImageManager."}},
        {"unknown storage image", &separate,
         [&](UniformBindings& b, PassProcessor&) { b.SetBinding(0, 0, StorageImageHandle(9)); },
         {"Failed binding uniforms, storage image was not found in ImageManager."}},
        {"unknown uniform buffer", &tinted,
         [&](UniformBindings& b, PassProcessor&) {
             // Binding 0 is valid in this and the following cases, which leaves binding 1 as the
             // source of the error.
             b.SetBinding(0, 0, image, SamplerState());
             b.SetBinding(0, 1, UniformHandle(9));
         },
         {"Failed binding uniforms, ubo was not found in BufferManager."}},
        {"unknown streamed uniforms", &tinted,
         [&](UniformBindings& b, PassProcessor&) {
             b.SetBinding(0, 0, image, SamplerState());
             b.SetBinding(0, 1, unknownUniforms);
         },
         {"Failed binding streamed uniforms, buffer was not found in BufferManager."}},
        {"unknown storage buffer", &tinted,
         [&](UniformBindings& b, PassProcessor&) {
             b.SetBinding(0, 0, image, SamplerState());
             // The other tests bind uniforms at this binding, yet the expected line is about the
             // lookup of the buffer, so that is where the call ends.
             b.SetBinding(0, 1, StorageBufferHandle(9));
         },
         {"Failed binding uniforms, storage buffer was not found in BufferManager."}},
        {"unknown streamed storage", &tinted,
         [&](UniformBindings& b, PassProcessor&) {
             b.SetBinding(0, 0, image, SamplerState());
             b.SetBinding(0, 1, unknownStorage);
         },
         {"Failed binding streamed storage, buffer was not found in BufferManager."}},
        // The device has no acceleration structures, so neither have its descriptor pools.
        {"acceleration structures on a device without them", &tinted,
         [&](UniformBindings& b, PassProcessor&) {
             b.SetBinding(0, 0, image, SamplerState());
             // The handle is unknown too, but the expected lines are about the pool, so the set is
             // created before the handle is looked up. The pool's line is expected twice, followed
             // by the one from BindUniforms.
             b.SetBinding(0, 1, TLASHandle(9));
         },
         {kNoStructurePool, kNoStructurePool, "Failed binding uniforms, descriptor set could not be created."}},
    };

    // The returned texels are ignored, as nothing is drawn. The checks are made inside the render
    // function.
    RenderPass([&](PassProcessorGfx& processor) {
        UniformBindings none;
        test::LogCapture log(static_cast<uint8_t>(LogLevel::Error));
        // Has to be the first bind of the pass: once the loop below has set up a pipeline, this
        // error can no longer be produced.
        EXPECT_FALSE(processor.BindUniforms(none));
        EXPECT_EQ(log.texts,
                  (std::vector<std::string>{"Failed binding uniforms, no pipeline was successfully set up previously."}));
        for (Case const& c : cases) {
            SCOPED_TRACE(c.name);
            // Cases use different programs, so the pipeline is set up anew for each. The table is
            // new as well, so no binding carries over from the case before.
            ASSERT_TRUE(SetUpPipeline(processor, *c.program));
            UniformBindings bindings;
            c.fill(bindings, processor);
            // Cleared after the pipeline and the bindings are set up, so that only lines from
            // BindUniforms are compared.
            log.texts.clear();
            EXPECT_FALSE(processor.BindUniforms(bindings));
            EXPECT_EQ(log.texts, c.errors);
        }
        // The image of a combined image sampler is kept before it is looked up.
        HandleCollection const& kept = processor.GetResources();
        // The ID 999 comes from the case with the unknown image. The handle is found here although
        // that bind failed.
        EXPECT_TRUE(std::any_of(kept.imageHandles.begin(), kept.imageHandles.end(),
                                [](ImageHandle const& handle) { return handle.GetID() == 999; }));

        // A program without sets binds nothing and succeeds.
        ASSERT_TRUE(SetUpPipeline(processor, plain));
        log.texts.clear();
        // The same empty table that failed at the start now succeeds, because the plain program
        // needs no sets.
        EXPECT_TRUE(processor.BindUniforms(none));
        EXPECT_TRUE(log.texts.empty());
    });
    // Covers the last, successful call too: with no sets to bind, vkCmdBindDescriptorSets is not
    // called at all.
    EXPECT_TRUE(binds.empty());
}

}  // namespace
}  // namespace kesh
