// Shader programs linked by the shader manager on lavapipe from a shader folder: descriptor
// set layouts, immutable samplers and push-constant ranges, and the programs refused.
#include "kesh-gfx/kesh-vkengine/Shaders/ShaderProgram.h"

#include "kesh-gfx/kesh-vkengine/Shaders/tests/ShaderTestFolder.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanPhysicalDevice.h"
#include "kesh-gfx/kesh-vkll/Samplers/VulkanSampler.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kesh {
namespace {

using Type = vk::DescriptorType;

// Links small GLSL programs and checks the layout data that comes out, or the reason logged when a
// program is refused. A test adds programs with AddProgram, calls Finish to write the list and
// hand the folder to the manager, then calls Load, which gives null for a refused program. The
// fixture's base keeps the loaded handles, so the returned pointers stay usable during a test. Two
// tests go without the folder: one calls ShaderProgram::Create directly, the other checks the cap
// on descriptor counts with plain numbers and no device.
class ShaderProgramTest : public test::ShaderManagerDeviceTest {
protected:
    // A program "<name>" of "<name>.vert" and "<name>.frag", with `extra` inside its element.
    void AddProgram(std::string const& name, std::string const& vertex, std::string const& fragment,
                    std::string const& extra = "") {
        shaders.Write((name + ".vert").c_str(), vertex);
        shaders.Write((name + ".frag").c_str(), fragment);
        // The module ids are the names of the files just written. Nothing is escaped here, so a
        // name must be free of quotes and XML markup.
        programList += "<Program id=\"" + name + "\"><Module id=\"" + name + ".vert\"/><Module id=\"" + name +
                       ".frag\"/>" + extra + "</Program>";
    }
    // Comes after the last AddProgram and before the first Load: the list is written from
    // programList as it stands now, so an element appended later would not be in the file.
    void Finish() {
        shaders.WritePrograms(programList);
        manager->AddShaderBin(shaders.MakeBin());
    }

    // The Program elements so far, without a root element, which WritePrograms puts around them. A
    // test may append its own element where AddProgram does not fit.
    std::string programList;
};

// Both stages declare `block` as their push constants; each uses what its expression reads.
std::string PushVertex(char const* block, char const* use) {
    // `use` is multiplied by a vec4 and the product must be a vec4, so a mat4 such as
    // push.transform fits.
    return std::string("layout(push_constant) uniform Push {") + block +
           "} push;\nvoid main() { gl_Position = " + use + " * vec4(1.0); }\n";
}
std::string PushFragment(char const* block, char const* use) {
    // `use` is assigned unchanged and must itself be a vec4, which is why a matrix is read by
    // column, as in push.b[0].
    return std::string("layout(push_constant) uniform Push {") + block +
           "} push;\nlayout(location = 0) out vec4 color;\nvoid main() { color = " + use + "; }\n";
}

TEST_F(ShaderProgramTest, PushConstantsMergeIntoOneRangeOfAtMost128Bytes) {
    struct Case {
        char const* name;
        char const* block;
        char const* vertexUse;
        char const* fragmentUse;
        std::vector<vk::PushConstantRange> ranges;  // empty: refused
        std::vector<std::string> lines;             // the error lines of a refusal
    };
    // Offsets: transform 0 to 64, unused 64 to 80, tint 80 to 96. The stages count together, so
    // transform in one and unused in the other give a single range of 80 bytes. With transform and
    // tint, neither stage reads 64 to 80, and that hole refuses the program.
    char const* const gapped = "mat4 transform; vec4 unused; vec4 tint;";
    // Offsets: a 0 to 64, b 64 to 128, c 128 to 144. Reading just push.b[0] still counts all of b,
    // so that range ends at 128, while using c takes it to 144 and over the limit.
    char const* const large = "mat4 a; mat4 b; vec4 c;";
    // The merged range is expected to name all stages, although only a vertex and a fragment
    // shader declare the block.
    vk::ShaderStageFlags const all = vk::ShaderStageFlagBits::eAll;
    std::vector<Case> const cases = {
        {"vertex then fragment", gapped, "push.transform", "push.unused", {{all, 0, 80}}, {}},
        {"ends at 128", large, "push.a", "push.b[0]", {{all, 0, 128}}, {}},
        {"gap", gapped, "push.transform", "push.tint", {},
         {"Failed creating ShaderProgram. PushConstants struct contains unused ranges:", "- Bytes: [64 .. 80)"}},
        {"too large", large, "push.a * push.b", "push.c", {},
         {"Failed creating ShaderProgram, the shader's PushConstants structure is too large."}},
    };
    for (Case const& c : cases) {
        std::string name = c.name;
        // The name becomes a file name and an id, so "too large" turns into "too_large". The loop
        // that loads the programs must make the same change to find them.
        std::replace(name.begin(), name.end(), ' ', '_');
        AddProgram(name, PushVertex(c.block, c.vertexUse), PushFragment(c.block, c.fragmentUse));
    }
    Finish();

    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        std::string name = c.name;
        std::replace(name.begin(), name.end(), ' ', '_');
        test::LogCapture log;
        ShaderProgram const* program = Load(name.c_str());
        if (c.ranges.empty()) {
            EXPECT_EQ(program, nullptr);
            std::vector<std::string> expected = c.lines;
            expected.push_back("Failed linking shader program '" + name + "', see error messages above.");
            // Compares only the end of the log, so lines about reading the program list may come
            // before. For "gap" that is the last three lines: two for the reason and one from the
            // failed link.
            EXPECT_EQ(std::vector<std::string>(log.texts.end() - static_cast<ptrdiff_t>(expected.size()), log.texts.end()),
                      expected);
            continue;
        }
        ASSERT_NE(program, nullptr);
        EXPECT_EQ(program->pushConstantRanges, c.ranges);
        EXPECT_TRUE(program->setCreateInfos.empty());
    }
}

TEST_F(ShaderProgramTest, ImmutableSamplersAttachToCombinedImageSamplersOnly) {
    // The first sampler given for a binding wins; one for a separate sampler is ignored.
    AddProgram("textured", test::kTriangleVert, R"(
layout(set = 0, binding = 1) uniform sampler2D textures[4];
layout(set = 0, binding = 2) uniform sampler plain;
layout(set = 0, binding = 3) uniform texture2D image;
layout(set = 0, binding = 0) uniform Tint { vec4 tint; };
layout(location = 0) out vec4 color;
void main() {
    color = tint * (texture(textures[0], vec2(0.5)) + texture(textures[3], vec2(0.5)) +
                    texture(sampler2D(image, plain), vec2(0.5)));
}
)",
               R"(<ImmutableSampler set="0" binding="1"><SamplerState minFilter="NEAREST"/></ImmutableSampler>
                  <ImmutableSampler set="0" binding="1"/>
                  <ImmutableSampler set="0" binding="2"/>
                  <ImmutableSampler set="0" binding="9"/>)");
    Finish();

    ShaderProgram const* program = Load("textured");
    ASSERT_NE(program, nullptr);
    ASSERT_EQ(program->setBindings.size(), 1u);
    // Sorted by binding number, not by declaration: the shader declares 1, 2, 3 and then 0. As the
    // numbers have no holes, bindings[1] is also binding 1.
    std::vector<vk::DescriptorSetLayoutBinding> const& bindings = program->setBindings[0];
    ASSERT_EQ(bindings.size(), 4u);
    std::vector<std::pair<uint32_t, Type>> kinds;
    for (vk::DescriptorSetLayoutBinding const& binding : bindings)
        kinds.emplace_back(binding.binding, binding.descriptorType);
    EXPECT_EQ(kinds, (std::vector<std::pair<uint32_t, Type>>{{0, Type::eUniformBuffer},
                                                             {1, Type::eCombinedImageSampler},
                                                             {2, Type::eSampler},
                                                             {3, Type::eSampledImage}}));

    SamplerState nearest;
    nearest.minFilter = SamplerState::Filter::NEAREST;
    // Relies on the image manager giving the same sampler for an equal state, so that handles can
    // be compared.
    vk::Sampler const expected = images->FindSampler(nearest)->GetHandle();
    // One handle per array element, since Vulkan reads descriptorCount handles from
    // pImmutableSamplers. All four are needed although the shader samples only elements 0 and 3.
    EXPECT_EQ(program->immutableSamplers, std::vector<vk::Sampler>(4, expected));
    EXPECT_EQ(bindings[1].descriptorCount, 4u);
    // The layout binding points into the program's own vector, so that vector must not reallocate
    // or go away while the binding is in use.
    EXPECT_EQ(bindings[1].pImmutableSamplers, program->immutableSamplers.data());
    EXPECT_EQ(bindings[2].pImmutableSamplers, nullptr);

    VulkanDescriptorSet::Sizes sizes;
    sizes.uniformBuffer = 1;
    // Sizes count descriptors, not bindings: the array of four adds 4.
    sizes.combinedImageSampler = 4;
    sizes.sampler = 1;
    sizes.sampledImage = 1;
    ASSERT_EQ(program->setCreateInfos.size(), 1u);
    EXPECT_EQ(program->setCreateInfos[0].sizes, sizes);
    EXPECT_TRUE(program->setCreateInfos[0].layout);
    EXPECT_FALSE(program->setCreateInfos[0].variableDescriptorCount);
}

TEST_F(ShaderProgramTest, RefusedLayoutsLogWhy) {
    AddProgram("set1", test::kTriangleVert, R"(
layout(set = 1, binding = 0) uniform sampler2D image;
layout(location = 0) out vec4 color;
void main() { color = texture(image, vec2(0.5)); }
)");
    // Its layout would ask for more samplers than it stores.
    AddProgram("runtime", test::kTriangleVert, R"(
#extension GL_EXT_nonuniform_qualifier : require
layout(set = 0, binding = 0) uniform sampler2D images[];
layout(location = 0) out vec4 color;
void main() { color = texture(images[nonuniformEXT(int(gl_FragCoord.x))], vec2(0.5)); }
)",
               R"(<ImmutableSampler set="0" binding="0"/>)");
    // SPIR-V's header and then an instruction that claims more words than there are: the
    // driver takes the words, reflection can't read them.
    uint32_t const unreadable[] = {VulkanShaderModule::kSpirvMagicNumber, 0x00010500, 0, 8, 0, 0xFFFF0001};
    // The length is given explicitly because the words contain zero bytes, which would end a C
    // string early.
    shaders.Write("unreadable.frag.spv", std::string_view(reinterpret_cast<char const*>(unreadable), sizeof(unreadable)));
    // Written by hand because AddProgram would store GLSL text for the fragment module. The vertex
    // module is the one already written for "set1".
    programList += R"(<Program id="unreadable"><Module id="set1.vert"/><Module id="unreadable.frag"/></Program>)";
    Finish();

    struct Case {
        char const* program;
        std::string line;  // the start of the first line
    };
    Case const cases[] = {
        {"set1", "Descriptor set layout creation failed, set indices cannot be skipped."},
        {"runtime", "Failed creating ShaderProgram, immutable sampler on the runtime-sized array at set 0 binding 0."},
        {"unreadable", "Reflecting the Fragment shader module failed: "},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.program);
        test::LogCapture log;
        EXPECT_EQ(Load(c.program), nullptr);
        // With the list-reading lines dropped, exactly two remain: the reason, then the failed
        // link.
        std::vector<std::string> const texts = test::WithoutListParsing(log);
        ASSERT_EQ(texts.size(), 2u);
        EXPECT_EQ(texts[0].substr(0, c.line.size()), c.line);
        EXPECT_EQ(texts[1], "Failed linking shader program '" + std::string(c.program) + "', see error messages above.");
    }
    EXPECT_EQ(manager->GetStats().numPrograms, 0u);
}

TEST_F(ShaderProgramTest, RuntimeSizedArrayKeepsCountZeroWithoutTheVariableCountFeature) {
    // The expectations below are for a device without this feature, so the test stops here if the
    // shared device setup enables it.
    ASSERT_FALSE(logicalDevice->requirements.AreFeaturesEnabled(
        vk::PhysicalDeviceVulkan12Features().setDescriptorBindingVariableDescriptorCount(true)));
    AddProgram("runtime", test::kTriangleVert, R"(
#extension GL_EXT_nonuniform_qualifier : require
layout(set = 0, binding = 0) uniform sampler2D first;
layout(set = 0, binding = 1) uniform sampler2D images[];
layout(location = 0) out vec4 color;
void main() { color = texture(images[nonuniformEXT(int(gl_FragCoord.x))], vec2(0.5)) + texture(first, vec2(0.5)); }
)");
    Finish();

    ShaderProgram const* program = Load("runtime");
    ASSERT_NE(program, nullptr);
    ASSERT_EQ(program->setBindings.size(), 1u);
    ASSERT_EQ(program->setBindings[0].size(), 2u);
    EXPECT_EQ(program->setBindings[0][1].descriptorCount, 0u);
    EXPECT_FALSE(program->setCreateInfos[0].variableDescriptorCount);
    // Only `first` is counted; the runtime-sized array, with its count of 0, adds nothing.
    EXPECT_EQ(program->setCreateInfos[0].sizes.combinedImageSampler, 1u);
}

TEST_F(ShaderProgramTest, CreateWithoutModulesIsEmptyAndWithAnUnknownModuleFails) {
    std::unique_ptr<ShaderProgram> empty = ShaderProgram::Create(*logicalDevice, *manager, {}, {});
    ASSERT_NE(empty, nullptr);
    EXPECT_TRUE(empty->setBindings.empty());
    EXPECT_TRUE(empty->setCreateInfos.empty());
    EXPECT_TRUE(empty->pushConstantRanges.empty());

    test::LogCapture log;
    // No shader folder was added and no module loaded, so this id can't match one. An empty
    // handle, as above, means no module and is not an error.
    ModuleHandle const unknown(7);
    EXPECT_EQ(ShaderProgram::Create(*logicalDevice, *manager, unknown, {}), nullptr);
    EXPECT_EQ(log.texts, std::vector<std::string>{"Failed creating ShaderProgram, shader module was not found."});
}

TEST(ShaderProgramCountTest, VariableCountIsCappedBy512TheLayoutAndTheStageLimitOfItsKind) {
    // Limits not set here stay zero. Input attachments still get 512 below, so their own stage
    // limit is not consulted.
    vk::PhysicalDeviceLimits limits;
    limits.maxPerStageDescriptorSamplers = 16;
    limits.maxPerStageDescriptorSampledImages = 1000;
    limits.maxPerStageDescriptorStorageImages = 8;
    limits.maxPerStageDescriptorUniformBuffers = 12;
    limits.maxPerStageDescriptorStorageBuffers = 300;
    struct Case {
        Type type;
        uint32_t supported;
        uint32_t count;
    };
    // The count is the smallest of the supported count, 512 and the stage limit. Sampled images:
    // 4096, 512 and 1000 give 512, but a supported 100 stays 100. Combined image samplers get 16,
    // the sampler limit, and the dynamic buffer types share the limit of the plain ones.
    Case const cases[] = {
        {Type::eSampler, 4096, 16},          {Type::eCombinedImageSampler, 4096, 16},
        {Type::eSampledImage, 4096, 512},    {Type::eSampledImage, 100, 100},
        {Type::eStorageImage, 4096, 8},      {Type::eUniformBuffer, 4096, 12},
        {Type::eUniformBufferDynamic, 4096, 12}, {Type::eStorageBuffer, 4096, 300},
        {Type::eStorageBufferDynamic, 200, 200}, {Type::eInputAttachment, 4096, 512},
        {Type::eAccelerationStructureKHR, 7, 7},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(vk::to_string(c.type) + " of " + std::to_string(c.supported));
        EXPECT_EQ(ShaderProgram::CapVariableDescriptorCount(c.type, c.supported, limits), c.count);
    }
}

}  // namespace
}  // namespace kesh
