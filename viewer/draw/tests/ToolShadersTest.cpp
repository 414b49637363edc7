// The tool shader bin on lavapipe through the offscreen pass harness: preloading, shared
// modules, and what the full-screen and distance-field text programs draw.
#include "viewer/draw/ShaderBinEmbeddedVkTools.h"

#include "kesh-core/tests/LogCapture.h"
#include "kesh-gfx/kesh-vkengine/Frame/PassProcessor.h"
#include "kesh-gfx/kesh-vkengine/Frame/TransientAllocator.h"
#include "kesh-gfx/kesh-vkengine/Frame/UniformBindings.h"
#include "kesh-gfx/kesh-vkengine/GraphicsEngine.h"
#include "kesh-gfx/kesh-vkengine/Shaders/ShaderManager.h"
#include "kesh-gfx/kesh-vkengine/Shaders/ShaderProgram.h"
#include "kesh-gfx/kesh-vkengine/TransferManager.h"
#include "kesh-gfx/kesh-vkengine/tests/OffscreenPassHarness.h"
#include "kesh-gfx/kesh-vkll/Utils/RenderState.h"
#include "kesh-gfx/kesh-vkll/Utils/SpecializationConstants.h"
#include "kesh-gfx/kesh-vkll/Utils/VertexStreamFormat.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace kesh {
namespace {

using Pixel = test::RGBAImage::Pixel;

// Width and height of the square target. Only the full-width edges and the transforms follow it:
// the glyph columns and the pixels the tests check are literals chosen for 64, so another size
// needs those reworked too.
constexpr uint16_t kSize = 64;

class ToolShadersTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(harness.IsReady());
        // The bin has to be registered before a test loads or preloads a program. GoogleTest
        // builds a new fixture for each test, so no test sees a bin or modules left by another,
        // and a harness that isn't ready skips the test body.
        harness.GetShaderManager().AddShaderBin(std::make_unique<ShaderBinEmbeddedVkTools>());
    }

    // A sampled image of the given texels, uploaded and finished.
    ImageHandle Upload(void const* texels, size_t size, uint32_t width, uint32_t height, vk::Format format) {
        // FinishTransfer turns the started upload into the image handle the tests bind. The size
        // is in bytes and must match extent and format: 1 x 1 RGBA is 4, 3 x 1 R8 is 3, 64 x 64
        // RGBA is 16384. The check below is an EXPECT because ASSERT macros can't be used in a
        // function that returns a value.
        TransferManager& transfers = *harness.GetEngine().GetTransferManager();
        ImageFormat const imageFormat{ImageDimension::Image2D, width, height, 0, format, 0, false};
        ImageHandle image = transfers.FinishTransfer(transfers.UploadImage(texels, size, imageFormat));
        EXPECT_TRUE(image.IsValid());
        return image;
    }

    test::OffscreenPassHarness harness{kSize, kSize};
};

TEST_F(ToolShadersTest, AllTwelveProgramsPreload) {
    // The capture has to exist before the preload, or the summary message would be missed.
    test::LogCapture log;
    EXPECT_TRUE(harness.GetShaderManager().PreloadAllPrograms());
    // The text is compared whole, so a program added to or removed from the bin needs a new number
    // here as well as in the test's name.
    EXPECT_NE(std::find(log.texts.begin(), log.texts.end(), "12 preloads succeeded, 0 failed."), log.texts.end());
}

TEST_F(ToolShadersTest, BothTextProgramsShareTheTextVertexModule) {
    ShaderManager& shaders = harness.GetShaderManager();
    ProgramHandle const sdf = shaders.LoadProgram(ShaderBinEmbeddedVkTools::DRAW_TEXT_SDF);
    ProgramHandle const bitmap = shaders.LoadProgram(ShaderBinEmbeddedVkTools::DRAW_TEXT_BITMAP);
    ShaderProgram const* sdfProgram = shaders.FindProgramForHandle(sdf);
    ShaderProgram const* bitmapProgram = shaders.FindProgramForHandle(bitmap);
    // Both pointers are dereferenced below, so a null one has to end the test here.
    ASSERT_TRUE(sdfProgram != nullptr && bitmapProgram != nullptr);
    ASSERT_EQ(sdfProgram->modules.size(), 2u);
    ASSERT_EQ(bitmapProgram->modules.size(), 2u);
    // Equal IDs at index 0 show one module serving both programs; index 1 has to differ, or the
    // two programs would be the same.
    EXPECT_EQ(sdfProgram->modules[0].GetID(), bitmapProgram->modules[0].GetID());
    EXPECT_NE(sdfProgram->modules[1].GetID(), bitmapProgram->modules[1].GetID());
    // A bin of its own is enough to look up the program's description, which names its modules by
    // ID without loading them.
    ShaderBinEmbeddedVkTools const bin;
    EXPECT_EQ(bin.FindProgramInfo(ShaderBinEmbeddedVkTools::DRAW_TEXT_SDF)->modules[0],
              ModuleID("KESH_VS_TEXT.vert"));
}

// Six vertices of the full-screen quad, without a vertex buffer, cover the whole target.
TEST_F(ToolShadersTest, FullScreenTexturedFillsTheTargetWithTheSampledColour) {
    // The four channels all differ, so swapped channels would fail the comparison as surely as a
    // wrong colour.
    std::array<uint8_t, 4> const texel{51, 102, 204, 255};
    ImageHandle const image = Upload(texel.data(), texel.size(), 1, 1, vk::Format::eR8G8B8A8Unorm);
    ProgramHandle const program = harness.GetShaderManager().LoadProgram(ShaderBinEmbeddedVkTools::FULL_SCREEN_TEXTURED);
    ASSERT_TRUE(program.IsValid());
    // An ASSERT inside the lambda leaves only the lambda, not the test: the failure is recorded,
    // Render goes on, and the checks after it still run.
    auto const result = harness.Render([&](PassProcessorGfx& pass) {
        ASSERT_TRUE(pass.SetupPipeline(program, SpecializationConstants(), {}, RenderState()));
        UniformBindings bindings;
        ASSERT_TRUE(bindings.SetBinding(0, 0, image, SamplerState()));
        ASSERT_TRUE(pass.BindUniforms(bindings));
        pass.Draw(6, 1);
    });
    ASSERT_TRUE(result.has_value());
    // The predicate counts its own calls to know which channel it is looking at, so it relies on
    // the bytes being visited in order from the first. Byte 6, for example, is compared with
    // texel[2], the blue value 204.
    size_t const matching = std::count_if(result->texels.begin(), result->texels.end(), [&, i = size_t{0}](uint8_t value) mutable {
        return value == texel[i++ % 4];
    });
    EXPECT_EQ(matching, size_t{kSize} * kSize * 4);
}

// Three glyph quads, each sampling one texel of a 3 x 1 distance-field atlas: below the edge
// band nothing is drawn, past it the plain colour, between the two the dark outline.
TEST_F(ToolShadersTest, DistanceFieldTextIsTransparentOutlinedOrPlainByProximity) {
    std::array<uint8_t, 3> const proximities{51, 179, 115};  // 0.2, 0.7, 0.45
    ImageHandle const atlas = Upload(proximities.data(), proximities.size(), 3, 1, vk::Format::eR8Unorm);
    ProgramHandle const program = harness.GetShaderManager().LoadProgram(ShaderBinEmbeddedVkTools::DRAW_TEXT_SDF);
    ASSERT_TRUE(program.IsValid());

    // One record per glyph, copied into the vertex buffer as raw bytes: the quad's left, top,
    // right and bottom edges in pixels, then the atlas area in the same order.
    struct Instance {
        std::array<int32_t, 4> bounds;
        std::array<float, 4> uv;
    };
    // The two attributes of 16 bytes and the stride of 32 declared below describe this layout;
    // padding or a new field would make the shader read the wrong bytes.
    static_assert(sizeof(Instance) == 32);
    // One-pixel gaps keep the glyphs apart, and each covers a third of the atlas. The pixels
    // checked later (columns 10, 30 and 52) lie near the middle of their quads, where linear
    // filtering takes nearly all its weight from the glyph's own texel.
    std::array<Instance, 3> const instances{{{{0, 0, 20, kSize}, {0.0f, 0, 1 / 3.0f, 1}},
                                             {{21, 0, 41, kSize}, {1 / 3.0f, 0, 2 / 3.0f, 1}},
                                             {{42, 0, kSize, kSize}, {2 / 3.0f, 0, 1, 1}}}};
    VertexStreamFormat stream;
    // The record advances once per instance, so the four vertices of a strip share the same bounds
    // and texture area.
    stream.isPerInstance = true;
    stream.vertexFormat.attributes.push_back(VertexAttribute{0, VertexAttributeType::SINT4, 16});
    stream.vertexFormat.attributes.push_back(VertexAttribute{1, VertexAttributeType::FLOAT4, 16});
    stream.vertexFormat.stride = 32;
    RenderState state;
    state.primitiveTopology = PrimitiveTopology::TRIANGLE_STRIP;
    state.blendEnabled = true;
    // These factors suit premultiplied colour: the source is added whole and the target is scaled
    // by the inverse alpha, so a fragment of zero colour and alpha leaves the background as it
    // was.
    state.sourceColorFactor = state.sourceAlphaFactor = BlendFactor::ONE;
    state.targetColorFactor = state.targetAlphaFactor = BlendFactor::THEIR_ALPHA_INVERSE;
    // Column-major matrix from pixels to clip space: x = 0 gives -1 and x = 64 gives 64 * 2/64 - 1
    // = 1, likewise for y. The text colour after it is opaque green, and both are pushed as one
    // block of 80 bytes.
    struct {
        std::array<float, 16> wvp;
        std::array<float, 4> color;
    } const constants{{2.0f / kSize, 0, 0, 0, 0, 2.0f / kSize, 0, 0, 0, 0, 0.01f, 0, -1, -1, 0, 1}, {0, 1, 0, 1}};
    SamplerState linear;
    linear.minFilter = linear.magFilter = SamplerState::Filter::LINEAR;

    // The target is cleared to blue, which neither the green text nor its black outline contains,
    // so an undrawn pixel can't be mistaken for a drawn one.
    auto const result = harness.Render(
        [&](PassProcessorGfx& pass) {
            ASSERT_TRUE(pass.SetupPipeline(program, SpecializationConstants(), stream, state));
            UniformBindings bindings;
            ASSERT_TRUE(bindings.SetBinding(0, 0, atlas, linear));
            ASSERT_TRUE(pass.BindUniforms(bindings));
            StreamedVertices const region = pass.GetTransientAllocator().AllocateVertexRegion(sizeof(instances));
            ASSERT_FALSE(region.IsEmpty());
            std::memcpy(region.mappedData, instances.data(), sizeof(instances));
            ASSERT_TRUE(pass.BindVertexBuffer(region));
            pass.PushConstants(&constants, sizeof(constants));
            // Four strip vertices make one quad, repeated for the three glyph records.
            pass.Draw(4, instances.size());
        },
        {0, 0, 1, 1});
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->At(10, 32), (Pixel{0, 0, 255, 255}));
    EXPECT_EQ(result->At(30, 32), (Pixel{0, 255, 0, 255}));
    // No blue is left, so the outline covers the background fully; only green carries the mix of
    // outline and text colour.
    Pixel const outline = result->At(52, 32);
    EXPECT_EQ(outline[0], 0);
    EXPECT_EQ(outline[2], 0);
    EXPECT_EQ(outline[3], 255);
    // mix(black, green, smoothstep(0.4, 0.6, 0.451)) raised to 1/2.2: about 0.44.
    EXPECT_NEAR(outline[1], 111, 4);
}

// A hard diagonal edge (luma in alpha) comes out smoothed along the edge and untouched away
// from it; the output's alpha is the luma.
TEST_F(ToolShadersTest, FxaaSmoothsAnEdgeAndLeavesFlatAreas) {
    std::vector<uint8_t> texels(size_t{kSize} * kSize * 4);
    for (uint32_t y = 0; y < kSize; ++y) {
        for (uint32_t x = 0; x < kSize; ++x) {
            // The diagonal itself is black, since x has to exceed y. The value goes to all four
            // channels, which makes alpha equal to the luma for this grey image.
            uint8_t const value = x > y ? 255 : 0;
            std::fill_n(texels.begin() + (y * kSize + x) * 4, 4, value);
        }
    }
    ImageHandle const image = Upload(texels.data(), texels.size(), kSize, kSize, vk::Format::eR8G8B8A8Unorm);
    ProgramHandle const program = harness.GetShaderManager().LoadProgram(ShaderBinEmbeddedVkTools::FXAA);
    ASSERT_TRUE(program.IsValid());
    // Five floats without padding, 20 bytes, in the order they are pushed; the first two are the
    // size of one texel in texture coordinates.
    struct {
        float invResolution[2];
        float subPixelQuality;
        float edgeThresholdQuality;
        float edgeThresholdMin;
    } const constants{{1.0f / kSize, 1.0f / kSize}, 0.75f, 0.166f, 0.0833f};
    auto const result = harness.Render([&](PassProcessorGfx& pass) {
        ASSERT_TRUE(pass.SetupPipeline(program, SpecializationConstants(), {}, RenderState()));
        UniformBindings bindings;
        ASSERT_TRUE(bindings.SetBinding(0, 0, image, SamplerState()));
        ASSERT_TRUE(pass.BindUniforms(bindings));
        pass.PushConstants(&constants, sizeof(constants));
        pass.Draw(6, 1);
    });
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->At(40, 10), (Pixel{255, 255, 255, 255}));
    EXPECT_EQ(result->At(10, 40), (Pixel{0, 0, 0, 0}));
    size_t blended = 0;
    // Rows 4 to 59 only, which keeps the ends of the diagonal at the image border out of the
    // count.
    for (uint32_t i = 4; i + 4 < kSize; ++i) {
        // In each row these are the last black pixel and the first white one, 112 pixels in total.
        for (uint32_t x : {i, i + 1}) {
            Pixel const pixel = result->At(x, i);
            // The comparison adds 0 or 1; values within 8 of black or white don't count as
            // blended.
            blended += pixel[0] > 8 && pixel[0] < 247;
            // Luma (the input's alpha) is passed on, not the blend.
            EXPECT_EQ(pixel[3], x > i ? 255 : 0) << x << ", " << i;
        }
    }
    EXPECT_GT(blended, 20u);
}

}  // namespace
}  // namespace kesh
