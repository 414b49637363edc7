/*
 * Checks how a pipeline manager looks up, creates, counts, caches and lists graphics pipelines,
 * using small GLSL programs that the fixture writes to a temporary folder and loads through the
 * shader manager. Tests ask for pipelines through the fixture's Request helpers, varying one usual
 * key, and compare the returned pointers with the manager's statistics and the captured log. Work
 * the manager does at its end, saving the cache and the preload list, is observed by resetting the
 * fixture's pointer and then looking at the files. Such tests must build a new manager before they
 * request anything again. The text forms of the statistics and of the UUIDs are checked on fixed
 * values.
 */
#include "kesh-gfx/kesh-vkengine/PipelineManager.h"

#include "kesh-codec/Codecs/XML/XMLCodec.h"
#include "kesh-core/IO/InputStreamFile.h"
#include "kesh-core/ProductInfo.h"
#include "kesh-core/tests/LogCapture.h"
#include "kesh-core/tests/TemporaryFolder.h"
#include "kesh-gfx/kesh-vkengine/Frame/tests/DrawTestSupport.h"
#include "kesh-gfx/kesh-vkengine/Frame/tests/FrameTestDevice.h"
#include "kesh-gfx/kesh-vkengine/PipelinePreloadList.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanPhysicalDevice.h"
#include "kesh-gfx/kesh-vkll/Device/tests/VulkanTestInstance.h"
#include "kesh-gfx/kesh-vkll/Pipelines/VulkanPipeline.h"
#include "kesh-gfx/kesh-vkll/Pipelines/VulkanRenderPass.h"
#include "kesh-gfx/kesh-vkll/Shaders/ShaderBinDirectory.h"

#include <gtest/gtest.h>
#include <tinyxml2.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace kesh {
namespace {

// The module ids are the names SetUp gives the source files, so an id and its WriteFile call must
// change together. Both programs share the vertex shader and differ in the fragment shader alone.
constexpr char kProgramList[] = R"(<Programs>
  <Program id="solid"><Module id="solid.vert"/><Module id="solid.frag"/></Program>
  <Program id="silent"><Module id="solid.vert"/><Module id="silent.frag"/></Program>
</Programs>
)";
// Writes colour output 0, which is attachment 0 of the usual layout.
constexpr char kSolidFrag[] = R"(#version 450
layout(location = 0) out vec4 color;
void main() { color = vec4(1.0); }
)";
// For a render pass without attachments.
constexpr char kSilentFrag[] = R"(#version 450
void main() {}
)";

// Names of the direct child elements in document order, with repeats kept, so a comparison checks
// order and number as well as presence. Text and comment nodes are passed over, and an element
// without children gives an empty list.
std::vector<std::string> ChildNames(tinyxml2::XMLElement const& element) {
    std::vector<std::string> names;
    for (tinyxml2::XMLElement const* child = element.FirstChildElement(); child != nullptr;
         child = child->NextSiblingElement())
        names.emplace_back(child->Name());
    return names;
}

// A pipeline manager over a shader folder with two programs, and the usual key: one colour
// attachment, a two-float vertex stream, the default render state.
class PipelineManagerTest : public test::FrameDeviceTest {
protected:
    // A fatal failure in the base SetUp returns from that function alone, hence the check before
    // its objects are used. The sources are written before the folder becomes a shader bin and the
    // programs are loaded from it.
    void SetUp() override {
        FrameDeviceTest::SetUp();
        if (HasFatalFailure())
            return;
        WriteFile("ShaderPrograms.xml", kProgramList);
        WriteFile("solid.vert", test::kPositionVert);
        WriteFile("solid.frag", kSolidFrag);
        WriteFile("silent.frag", kSilentFrag);
        shaderManager->AddShaderBin(std::make_unique<ShaderBinDirectory>(shaderFolder.GetFolder()));
        solid = shaderManager->LoadProgram(ProgramID("solid"));
        silent = shaderManager->LoadProgram(ProgramID("silent"));
        ASSERT_TRUE(solid.IsValid());
        ASSERT_TRUE(silent.IsValid());

        layout.colorAttachments.push_back(RenderPassLayout::DEFAULT_COLOR_ATTACHMENT);
        stream.vertexFormat.attributes.push_back(VertexAttribute{0, VertexAttributeType::FLOAT2, 8});
        // Two 4-byte floats, 2 * 4 = 8 bytes, so vertices lie packed without a gap.
        stream.vertexFormat.stride = 8;
    }
    // Assigning empty handles lets go of the programs here. As plain members they would otherwise
    // be held until the fixture object is destroyed, which gtest does after TearDown.
    void TearDownObjects() override {
        solid = ProgramHandle();
        silent = ProgramHandle();
    }

    // The length comes from strlen, so the terminating zero is not part of the file.
    void WriteFile(char const* name, char const* text) {
        ASSERT_TRUE(shaderFolder.Child(name).ReplaceContents(text, std::strlen(text)));
    }

    // Spells out the five parts of a pipeline's key, so a test can vary one and keep the others.
    VulkanPipeline* Request(RenderPassLayout const& passLayout, ProgramHandle const& program,
                            SpecializationConstants const& constants, VertexStreamFormat const& vertexStream,
                            RenderState const& state) {
        return pipelineManager->FindOrCreatePipeline(passLayout, program, constants, vertexStream, state);
    }
    // The usual key with other constants. It reads the fixture's layout and stream at the time of
    // the call, so changes to those members would change the key.
    VulkanPipeline* Request(SpecializationConstants const& constants) {
        return Request(layout, solid, constants, stream, RenderState());
    }

    // Sources are kept apart from what the manager writes: the cache file and the preload list go
    // to the data folder.
    test::TemporaryFolder shaderFolder;
    test::TemporaryFolder dataFolder;
    ProgramHandle solid;
    ProgramHandle silent;
    RenderPassLayout layout;
    VertexStreamFormat stream;
};

// Keeps the order of the list, which matters because the same constants in another order make
// another pipeline.
SpecializationConstants MakeConstants(std::vector<SpecializationConstants::Constant> const& list) {
    SpecializationConstants constants;
    for (SpecializationConstants::Constant const& constant : list)
        constants.constants.push_back(constant);
    return constants;
}

TEST_F(PipelineManagerTest, EqualConfigsShareOnePipeline) {
    VulkanPipeline* const first = Request(SpecializationConstants());
    ASSERT_NE(first, nullptr);
    PipelineManager::Stats const afterFirst = pipelineManager->GetStats();
    EXPECT_EQ(afterFirst.graphics.count, 1u);
    // A maximum above zero shows that the creation was timed.
    EXPECT_GT(afterFirst.graphics.maximum, 0.0f);

    test::LogCapture log(15);
    // Another handle object of the same ID, and a depth bias of -0 against the stored 0.
    ProgramHandle const sameID(solid.GetID());
    // -0.0f == 0.0f holds although their sign bits differ, so this request finds the stored
    // pipeline only if neither the comparison nor the hash goes by the raw bytes of the float.
    RenderState negativeZero;
    negativeZero.constantDepthBias = -0.0f;
    EXPECT_EQ(Request(layout, sameID, SpecializationConstants(), stream, negativeZero), first);
    EXPECT_EQ(pipelineManager->FindOrCreatePipeline(
                  GraphicsPipelineConfig(layout, solid, SpecializationConstants(), stream, RenderState())),
              first);
    EXPECT_TRUE(log.texts.empty());
    PipelineManager::Stats const afterHits = pipelineManager->GetStats();
    EXPECT_EQ(afterHits.graphics.count, 1u);
    // A hit adds no time sample: the average is still that of the one creation, exactly equal and
    // not merely close.
    EXPECT_EQ(afterHits.graphics.average, afterFirst.graphics.average);

    // One render pass for the layout, found again by an equal layout.
    RenderPassLayout const copy = layout;
    EXPECT_EQ(pipelineManager->FindOrCreatePass(copy), pipelineManager->FindOrCreatePass(layout));
}

TEST_F(PipelineManagerTest, EveryDifferenceMakesAnotherPipeline) {
    using Constant = SpecializationConstants::Constant;
    // The reference key: integer 1 for constant 7 and 2.0 for constant 8. The cases below each
    // depart from it in one respect.
    VulkanPipeline* const base = Request(MakeConstants({{7, int32_t(1)}, {8, 2.0f}}));
    ASSERT_NE(base, nullptr);

    struct Case {
        char const* name;
        // A function rather than a pipeline, because the loop calls it twice: the first call must
        // create a pipeline and the second must find that same one.
        std::function<VulkanPipeline*()> request;
    };
    float const nan = std::numeric_limits<float>::quiet_NaN();
    Case const cases[] = {
        {"bool true against integer 1", [&] { return Request(MakeConstants({{7, true}, {8, 2.0f}})); }},
        {"constants in another order", [&] { return Request(MakeConstants({Constant{8, 2.0f}, {7, int32_t(1)}})); }},
        {"another constant value", [&] { return Request(MakeConstants({{7, int32_t(1)}, {8, 2.5f}})); }},
        {"another load operation",
         [&] {
             // Vulkan counts render passes that differ just in load operations as compatible, so
             // one pipeline could serve both. The manager nevertheless keys on the whole layout
             // and makes two.
             RenderPassLayout loads = layout;
             loads.colorAttachments[0].loadOp = vk::AttachmentLoadOp::eLoad;
             return Request(loads, solid, MakeConstants({{7, int32_t(1)}, {8, 2.0f}}), stream, RenderState());
         }},
        {"another stride",
         [&] {
             VertexStreamFormat wide = stream;
             // The attribute stays as it was; the wider stride merely leaves 8 unused bytes after
             // each vertex, and that alone must separate the keys.
             wide.vertexFormat.stride = 16;
             return Request(layout, solid, MakeConstants({{7, int32_t(1)}, {8, 2.0f}}), wide, RenderState());
         }},
        {"blending",
         [&] {
             RenderState blended;
             blended.blendEnabled = true;
             return Request(layout, solid, MakeConstants({{7, int32_t(1)}, {8, 2.0f}}), stream, blended);
         }},
    };
    std::vector<VulkanPipeline*> made{base};
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        VulkanPipeline* const pipeline = c.request();
        ASSERT_NE(pipeline, nullptr);
        // Compared with all pipelines made so far, not just the base, so two cases can't share one
        // either.
        EXPECT_EQ(std::count(made.begin(), made.end(), pipeline), 0);
        EXPECT_EQ(c.request(), pipeline);
        made.push_back(pipeline);
    }
    // The base and the six cases make 7. The repeated requests added nothing.
    EXPECT_EQ(pipelineManager->GetStats().graphics.count, made.size());

    // A NaN matches nothing, not even itself.
    VulkanPipeline* const withNaN = Request(MakeConstants({{7, int32_t(1)}, {8, nan}}));
    ASSERT_NE(withNaN, nullptr);
    // NaN compares unequal to itself, so a key holding one can't be found again. Both requests
    // create and store a pipeline, taking the count from 7 to 9.
    EXPECT_NE(Request(MakeConstants({{7, int32_t(1)}, {8, nan}})), withNaN);
    EXPECT_EQ(pipelineManager->GetStats().graphics.count, made.size() + 2);
}

TEST_F(PipelineManagerTest, FailuresReturnNullAndStoreNothing) {
    test::LogCapture log;
    // A handle can be built from a bare ID, so this one names a program that was never loaded. The
    // request must notice that and return null.
    ProgramHandle const unknown(solid.GetID() + 1000);
    EXPECT_EQ(Request(layout, unknown, SpecializationConstants(), stream, RenderState()), nullptr);
    ASSERT_EQ(log.texts.size(), 1u);
    EXPECT_EQ(log.texts[0], "Cannot create graphics pipeline, shader program is not present in ShaderManager.");
    EXPECT_NE(log.prefixes[0].find("ERRR: "), std::string::npos);

    // A render pass the device layer refuses: its own error line, none of the manager's.
    RenderPassLayout refused = layout;
    refused.colorAttachments[0].loadOp = vk::AttachmentLoadOp::eNoneEXT;
    log.texts.clear();
    EXPECT_EQ(pipelineManager->FindOrCreatePass(refused), nullptr);
    EXPECT_EQ(log.texts.size(), 1u);
    // The pipeline request needs the same refused pass. It logs one more line, for two in total,
    // which shows that the failed pass was not remembered but tried again.
    EXPECT_EQ(Request(refused, solid, SpecializationConstants(), stream, RenderState()), nullptr);
    EXPECT_EQ(log.texts.size(), 2u);
    // FindText gives -1 when the text is not there. The program is loaded this time, so the
    // message about a missing program would be misleading.
    EXPECT_EQ(test::FindText(log.texts, "Cannot create graphics pipeline, shader program is not present in ShaderManager."),
              -1);
    EXPECT_EQ(pipelineManager->GetStats().graphics.count, 0u);
}

TEST_F(PipelineManagerTest, StatsText) {
    // A kind with a count of 0 has no line of times.
    EXPECT_EQ(pipelineManager->GetStats().ToString().GetStdString(),
              "Graphic Pipeline Count: 0\nCompute Pipeline Count: 0\nRTX Pipeline Count: 0");

    struct Case {
        PipelineManager::Stats stats;
        char const* text;
    };
    // Each group holds count, minimum, average and maximum, for graphics, compute and ray tracing
    // in turn. Times are rounded to one decimal: 1.26 prints as 1.3, 0.04 as 0.0, and 0.06 and
    // 0.08 both as 0.1.
    Case const cases[] = {
        {{{1, 2.5f, 2.5f, 2.5f}, {}, {}},
         "Graphic Pipeline Count: 1\nGraphics Create Min/Avg/Max (mS): 2.5/2.5/2.5\nCompute Pipeline Count: 0\n"
         "RTX Pipeline Count: 0"},
        // The compute and ray-tracing time lines begin with a line feed of their own.
        {{{}, {2, 1.0f, 1.26f, 1.5f}, {3, 0.04f, 0.06f, 0.08f}},
         "Graphic Pipeline Count: 0\nCompute Pipeline Count: 2\n\nCompute Create Min/Avg/Max (mS): 1.0/1.3/1.5\n"
         "RTX Pipeline Count: 3\nRTX Create Min/Avg/Max (mS): 0.0/0.1/0.1"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(c.stats.ToString().GetStdString(), c.text);
    }
}

TEST_F(PipelineManagerTest, CachingIsSetUpOnceAndSavedAtDestruction) {
    File const cacheFile = dataFolder.Child("PipelineCache.bin");
    {
        test::LogCapture log;
        struct Case {
            File file;
            char const* failure;
        };
        Case const cases[] = {
            {File(String("")), "Failed setting up PipelineManager caching, cacheFile must not be a directory."},
            {dataFolder.GetFolder(), "Failed setting up PipelineManager caching, cacheFile must not be a directory."},
        };
        for (Case const& c : cases) {
            SCOPED_TRACE(c.file.GetPath().GetStdString());
            // The capture gathers lines across the cases, so it is emptied before each for the
            // exact comparison below.
            log.texts.clear();
            EXPECT_FALSE(pipelineManager->SetupCaching(c.file));
            EXPECT_EQ(log.texts, (std::vector<std::string>{"Setting up PipelineManager caching.", c.failure}));
        }
        log.texts.clear();
        // The refused attempts above left the manager without caching, so a proper file is still
        // accepted.
        EXPECT_TRUE(pipelineManager->SetupCaching(cacheFile));
        EXPECT_EQ(log.texts.front(), "Setting up PipelineManager caching.");
        EXPECT_NE(test::FindText(log.texts, "Cache file doesn't exist, no information will be loaded. (This is "
                                            "expected on first run or driver/gpu change)"),
                  -1);
        EXPECT_EQ(log.texts.back(), "Successfully set up PipelineManager caching.");

        log.texts.clear();
        // Once set up, caching stays with its first file. A second call is refused even for
        // another path, and the check after the manager's destruction confirms that this path was
        // never written.
        EXPECT_FALSE(pipelineManager->SetupCaching(dataFolder.Child("Other.bin")));
        EXPECT_EQ(log.texts, (std::vector<std::string>{
                                 "Setting up PipelineManager caching.",
                                 "Failed setting up PipelineManager caching, caching was already set up."}));
    }
    ASSERT_NE(Request(SpecializationConstants()), nullptr);
    // Destroying the manager is what writes the cache file, so its existence can be checked only
    // after this.
    pipelineManager.reset();
    ASSERT_TRUE(cacheFile.Exists());
    EXPECT_FALSE(dataFolder.Child("Other.bin").Exists());

    test::LogCapture log;
    pipelineManager = std::make_unique<PipelineManager>(*logicalDevice, *shaderManager, taskProcessor);
    EXPECT_TRUE(pipelineManager->SetupCaching(cacheFile));
    // With the file now present, the message about a missing cache must not appear, nor any other
    // line that mentions the cache file.
    for (std::string const& text : log.texts)
        EXPECT_EQ(text.find("Cache file"), std::string::npos) << text;
    EXPECT_NE(Request(SpecializationConstants()), nullptr);
}

// Each byte is written in upper-case hexadecimal without a leading zero, so the text is 16 to 32
// characters long. In the mixed case 0x0A gives "A", 0xFF gives "FF", the 13 zero bytes give "0"
// each and 0x10 gives "10", 18 characters in all.
TEST(PipelinePreloadListTest, UUIDText) {
    struct Case {
        char const* name;
        std::array<uint8_t, 16> uuid;
        std::string text;
    };
    std::array<uint8_t, 16> mixed{};
    mixed[0] = 0x0A;
    mixed[1] = 0xFF;
    mixed[15] = 0x10;
    Case const cases[] = {
        {"ones", {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}, std::string(16, '1')},
        {"0xAB", {0xAB, 0xAB, 0xAB, 0xAB, 0xAB, 0xAB, 0xAB, 0xAB, 0xAB, 0xAB, 0xAB, 0xAB, 0xAB, 0xAB, 0xAB, 0xAB},
         [] {
             std::string text;
             for (int i = 0; i < 16; ++i)
                 text += "AB";
             return text;
         }()},
        {"zeros", {}, std::string(16, '0')},
        {"mixed", mixed, "AFF" + std::string(13, '0') + "10"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(FormatPreloadUUID(c.uuid).GetStdString(), c.text);
    }
}

TEST_F(PipelineManagerTest, PreloadListOfTheCreatedPipelines) {
    // Part 2 expects no AppVersion element, and part 3 shows that one is written once a product is
    // current. A product set earlier in the process would therefore spoil part 2.
    ASSERT_FALSE(ProductInfo::HasCurrent()) << "this test makes a product current itself";
    File const listFile = dataFolder.Child("Preload.xml");
    // Opens the file anew on each call, since the parts below rewrite it. gtest's ASSERT macros
    // can't be used in a function that returns a value, so a file that can't be opened is reported
    // with EXPECT and returned as null, and the callers stop on that.
    auto readList = [&] {
        std::unique_ptr<InputStreamFile> input = InputStreamFile::Create(listFile, true);
        EXPECT_NE(input, nullptr);
        return input != nullptr ? StreamToXML(*input) : nullptr;
    };
    vk::PhysicalDeviceIDProperties const& ids = logicalDevice->physicalDevice->idProperties;
    // The expected IDs go through the same formatter as the list, so this test checks which IDs
    // are written; UUIDText checks how they look.
    std::string const deviceUUID = FormatPreloadUUID(std::span<uint8_t const, 16>(ids.deviceUUID.data(), 16)).GetStdString();
    std::string const driverUUID = FormatPreloadUUID(std::span<uint8_t const, 16>(ids.driverUUID.data(), 16)).GetStdString();

    // 1. Without a file nothing is written or logged.
    {
        test::LogCapture log;
        pipelineManager.reset();
        EXPECT_EQ(test::FindText(log.texts, "Saving 0 graphics pipeline preload configurations."), -1);
        EXPECT_FALSE(listFile.Exists());
    }

    // 2. No pipelines and no current product: the root, its two IDs and the engine version.
    {
        test::LogCapture log;
        pipelineManager = std::make_unique<PipelineManager>(*logicalDevice, *shaderManager, taskProcessor);
        pipelineManager->SetPreloadListFile(listFile);
        // The list is saved during destruction, so the capture has to be in place before the
        // reset.
        pipelineManager.reset();
        EXPECT_NE(test::FindText(log.texts, "Saving 0 graphics pipeline preload configurations."), -1);
        std::unique_ptr<tinyxml2::XMLDocument> document = readList();
        ASSERT_NE(document, nullptr);
        tinyxml2::XMLElement const* root = document->RootElement();
        ASSERT_NE(root, nullptr);
        EXPECT_STREQ(root->Name(), "PreloadConfig");
        EXPECT_EQ(root->Attribute("deviceID"), deviceUUID);
        EXPECT_EQ(root->Attribute("driverID"), driverUUID);
        EXPECT_EQ(ChildNames(*root), std::vector<std::string>{"EngineVersion"});
        tinyxml2::XMLElement const* engine = root->FirstChildElement("EngineVersion");
        // These four values pin the engine version, 0.18.1 RELEASE, and have to follow it when it
        // changes.
        EXPECT_STREQ(engine->Attribute("major"), "0");
        EXPECT_STREQ(engine->Attribute("minor"), "18");
        EXPECT_STREQ(engine->Attribute("micro"), "1");
        EXPECT_STREQ(engine->Attribute("releaseType"), "RELEASE");
    }

    // 3. Two pipelines, the first with nothing but defaults and its stream, under a product.
    ProductInfo::SetCurrent(ProductInfo("keshtest", "Viewer", {2, 5, 13, ReleaseType::BETA}));
    pipelineManager = std::make_unique<PipelineManager>(*logicalDevice, *shaderManager, taskProcessor);
    pipelineManager->SetPreloadListFile(listFile);
    // A default layout has no attachments, so this needs the program whose fragment shader writes
    // no colour.
    ASSERT_NE(Request(RenderPassLayout(), silent, SpecializationConstants(), stream, RenderState()), nullptr);
    RenderState blended;
    blended.blendEnabled = true;
    ASSERT_NE(Request(layout, solid, MakeConstants({{3, int32_t(7)}}), stream, blended), nullptr);
    {
        test::LogCapture log;
        pipelineManager.reset();
        EXPECT_NE(test::FindText(log.texts, "Saving 2 graphics pipeline preload configurations."), -1);
    }
    std::unique_ptr<tinyxml2::XMLDocument> document = readList();
    ASSERT_NE(document, nullptr);
    tinyxml2::XMLElement const* root = document->RootElement();
    ASSERT_NE(root, nullptr);
    // The list replaces what part 2 left in the same file: there is one EngineVersion, not two.
    // The application's version follows it, then one element per pipeline.
    EXPECT_EQ(ChildNames(*root),
              (std::vector<std::string>{"EngineVersion", "AppVersion", "GraphicsPipeline", "GraphicsPipeline"}));
    tinyxml2::XMLElement const* app = root->FirstChildElement("AppVersion");
    EXPECT_STREQ(app->Attribute("major"), "2");
    EXPECT_STREQ(app->Attribute("micro"), "13");
    EXPECT_STREQ(app->Attribute("releaseType"), "BETA");

    tinyxml2::XMLElement const* plain = root->FirstChildElement("GraphicsPipeline");
    EXPECT_STREQ(plain->Attribute("programID"), "silent");
    // Layout, constants and render state equal their defaults and are left out whole; the stream
    // has an attribute and a stride, so it is written.
    EXPECT_EQ(ChildNames(*plain), std::vector<std::string>{"VertexStreamFormat"});
    // The pipelines are listed in the order they were requested, silent before solid, which is how
    // the two elements are told apart here.
    tinyxml2::XMLElement const* full = plain->NextSiblingElement("GraphicsPipeline");
    EXPECT_STREQ(full->Attribute("programID"), "solid");
    EXPECT_EQ(ChildNames(*full), (std::vector<std::string>{"RenderPassLayout", "SpecializationConstants",
                                                           "VertexStreamFormat", "RenderState"}));
    // Only the differences from the default state are written.
    tinyxml2::XMLElement const* state = full->FirstChildElement("RenderState");
    EXPECT_STREQ(state->Attribute("blendEnabled"), "true");
    // Attribute returns null for a name that is absent, so this shows that the unchanged cull mode
    // was not written.
    EXPECT_EQ(state->Attribute("cullMode"), nullptr);
}

}  // namespace
}  // namespace kesh
