/*
 * Prepares the instanced draw of activity bars and sets the names on them. For the bars,
 * SetupActivityPipeline chooses program, instance stream and render state, and
 * BindActivityUniforms uploads the block from BuildActivityUniforms. For the names, an
 * ActivityLabels is built for the pass, takes one Add per bar, which cuts the name with FitLabel
 * and places it with ChartX, and then one Draw. Bars and names are placed separately, so they line
 * up only when both get the same start, span, viewport and row height.
 */
#include "viewer/views/ActivityChannels.h"

#include "kesh-core/String.h"
#include "kesh-gfx/kesh-vkengine/Frame/PassProcessor.h"
#include "kesh-gfx/kesh-vkengine/Frame/TransientAllocator.h"
#include "kesh-gfx/kesh-vkengine/Frame/UniformBindings.h"
#include "kesh-gfx/kesh-vkll/Utils/RenderState.h"
#include "kesh-gfx/kesh-vkll/Utils/VertexStreamFormat.h"
#include "kesh-gui/UITheme.h"
#include "viewer/draw/PrimitiveState.h"
#include "viewer/draw/StoredFonts.h"
#include "viewer/draw/VulkanServiceLocator.h"
#include "viewer/views/LabelText.h"
#include "viewer/views/ViewPrograms.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>

namespace kesh {

namespace {

// The type of `value` decides how many bytes are written, so a call must pass exactly the type the
// block has at that offset. Nothing checks that offset plus size stays within the 68 bytes.
// Copying bytes also spares the offsets any alignment rule.
template <typename T>
void Put(ActivityUniformBlock& block, size_t offset, T value) {
    static_assert(std::is_trivially_copyable_v<T>);
    std::memcpy(block.data() + offset, &value, sizeof(T));
}

}  // namespace

ActivityUniformBlock BuildActivityUniforms(PassRect const& viewport, int64_t start, int64_t span, int32_t rowHeight,
                                           std::optional<Rectangle<float>> const& boxPixels) {
    ActivityUniformBlock block{};
    int32_t const width = viewport.x1 - viewport.x0;
    int32_t const height = viewport.y1 - viewport.y0;
    float const w = static_cast<float>(width);
    float const h = static_cast<float>(height);
    // Normalised coordinates span 2 over the height, and their y grows downwards, so the step is
    // negative for rows that climb from the bottom. Rows of 24 pixels in a height of 480 give -2 *
    // 24 / 480 = -0.1.
    float const rowStep = height != 0 ? -2.0f * static_cast<float>(rowHeight) / h : 0.0f;
    Put(block, 16, start);
    Put(block, 24, span);
    // Whole nanoseconds, rounded down: a span of 1000 over 600 pixels gives 1. Both branches are
    // int64_t, so eight bytes are written either way.
    Put(block, 32, width != 0 ? span / width : int64_t{0});
    Put(block, 40, width != 0 ? 1.0f / w : 0.0f);
    Put(block, 44, width != 0 ? 2.0f / w : 0.0f);
    Put(block, 48, rowStep);
    // The row base is the viewport's bottom edge, y = 1 in normalised coordinates.
    Put(block, 52, 1.0f);
    Put(block, 56, uint32_t{boxPixels.has_value() ? 1u : 0u});
    // Each edge is moved to the viewport's origin, then scaled so that the viewport runs from -1
    // to 1: in one 600 wide starting at 0, x = 150 becomes (150 - 300) / 300 = -0.5. With a zero
    // width or height these values stay zero, though the box flag is still 1.
    if (boxPixels.has_value() && width != 0 && height != 0) {
        Rectangle<float> const& box = *boxPixels;
        float const halfW = w / 2.0f;
        float const halfH = h / 2.0f;
        Put(block, 0, (box.x0 - static_cast<float>(viewport.x0) - halfW) / halfW);
        Put(block, 4, (box.y0 - static_cast<float>(viewport.y0) - halfH) / halfH);
        Put(block, 8, (box.x1 - static_cast<float>(viewport.x0) - halfW) / halfW);
        Put(block, 12, (box.y1 - static_cast<float>(viewport.y0) - halfH) / halfH);
        Put(block, 60, rowStep);
        // One pixel is 2 / h here, so the box's rows start one pixel above the base at 1.
        Put(block, 64, 1.0f - 2.0f / h);
    }
    return block;
}

VertexStreamFormat const& GetActivityInstanceStream() {
    static VertexStreamFormat const stream = [] {
        VertexStreamFormat format;
        format.isPerInstance = true;
        format.vertexFormat.attributes.push_back(VertexAttribute{0, VertexAttributeType::UINT2, 8});
        format.vertexFormat.attributes.push_back(VertexAttribute{1, VertexAttributeType::UINT2, 8});
        format.vertexFormat.attributes.push_back(VertexAttribute{2, VertexAttributeType::UBYTE4_NORM, 4});
        // The record's last four bytes are not read.
        format.vertexFormat.attributes.push_back(VertexAttribute{~0u, vk::Format::eUndefined, 4});
        // The four attributes add up to 8 + 8 + 4 + 4 = 24 bytes, which must remain the size of
        // ActivityInstance, or each instance after the first would be read from the wrong place.
        format.vertexFormat.stride = sizeof(ActivityInstance);
        return format;
    }();
    return stream;
}

RenderState BuildActivityRenderState() {
    return BuildPrimitiveState(PrimitiveBlend::Opaque, false);
}

bool SetupActivityPipeline(PassProcessorGfx& pass) {
    return SetupViewProgram(pass, kActivityChannelsProgram, GetActivityInstanceStream(), BuildActivityRenderState());
}

bool BindActivityUniforms(PassProcessorGfx& pass, ActivityUniformBlock const& block) {
    StreamedUniforms const region = pass.GetTransientAllocator().AllocateUniformRegion(block.size());
    // Without room for the block nothing is bound, and the caller must not draw on a false result.
    if (region.IsEmpty())
        return false;
    std::memcpy(region.mappedData, block.data(), block.size());
    UniformBindings uniforms;
    uniforms.SetBinding(0, 0, ArrayProxy<StreamedUniforms const>(&region, 1));
    return pass.BindUniforms(uniforms);
}

ActivityLabelFont LoadActivityLabelFont(PassProcessorGfx& pass, float scale) {
    ActivityLabelFont result;
    FontManager* fonts = VulkanServiceLocator<FontManager>::Instance().Get(&pass.GetDevice());
    if (fonts == nullptr)
        return result;
    UITheme const& theme = UITheme::Instance();
    // Truncated to whole pixels: 12 points at a scale of 1.3 are 15.6, so the font is loaded at
    // 15.
    auto const pixelSize = static_cast<unsigned>(scale * static_cast<float>(theme.FontSizeOr("activity", 12)));
    result.handle = fonts->LoadFont(String(theme.FontFaceOr("activity", "Arial")), String("Regular"), pixelSize,
                                    GlyphRasterMode::Bitmap, std::nullopt);
    if (!result.handle.IsValid())
        result.handle = fonts->LoadFont(GetNotoSansRegular(), 0, pixelSize, GlyphRasterMode::Bitmap, std::nullopt);
    result.font = fonts->FindLoadedFont(result.handle.GetID());
    return result;
}

// Takes glyphs from the left while the remaining width stays at zero or above, so a name that
// fills the space exactly still fits. With 24 pixels and advances of 7, the remainder goes 17, 10,
// 3, -4, and three code points are kept.
void FitLabel(std::string_view name, int32_t available, FontManager::LoadedFont const& font, std::string& label) {
    LabelText text;
    text.Decode(name);
    // Glyphs the atlas hasn't met are rendered now, so the measure is right from the first
    // frame; known ones cost a lookup.
    GlyphMap& glyphs = *font.glyphMap;
    glyphs.AddGlyphs(ArrayProxy<Codepoint const>(text.codepoints.data(), text.codepoints.size()));
    int64_t left = available;
    size_t kept = 0;
    for (char32_t const c : text.codepoints) {
        Glyph const* glyph = nullptr;
        if (std::optional<GlyphIndex> const index = font.provider->FindIndex(c))
            glyph = glyphs.FindGlyph(*index);
        // Reached both when the font has no index for the code point and when the atlas has no
        // glyph for that index.
        if (glyph == nullptr)
            glyph = &glyphs.GetReplacementGlyph();
        left -= glyph->advance;
        if (left < 0)
            break;
        ++kept;
    }
    text.Cut(name, kept, label);
}

int64_t ShortestLabelled(float maxAdvance, int32_t margin, float width, int64_t span) {
    // Written as a negated comparison so that a NaN width is caught as well as zero and negative
    // ones. The largest time then keeps every real activity below the limit.
    if (!(width > 0.0f))
        return std::numeric_limits<int64_t>::max();
    // A widest advance of 13 with margins of 6 needs 25 pixels; in a chart of 100 pixels and
    // 1,000,000 ns that is a quarter of the span, 250,000 ns.
    return static_cast<int64_t>((maxAdvance + 2.0f * static_cast<float>(margin)) / width * static_cast<float>(span));
}

float ChartX(int64_t t, int64_t start, int64_t span, float width) {
    if (span == 0)
        return 0.0f;
    // The subtraction is done on integers, before the conversion: a float holds about seven
    // digits, so large times converted first would lose the difference between neighbouring bars.
    // Times before the start give a negative x.
    return (static_cast<float>(t - start) * 1e-9f) / (static_cast<float>(span) * 1e-9f) * width;
}

namespace {

// Pixels well off any view, still far from the limits of the glyph positions' integers.
constexpr double kFarPixels = 1 << 24;

}  // namespace

ActivityLabels::ActivityLabels(PassProcessorGfx& pass, float scale, int64_t chartStart, int64_t chartSpan)
    : labelFont(LoadActivityLabelFont(pass, scale)), start(chartStart), span(chartSpan) {
    // The factory stays empty, which HasFont, Add and Draw test. The shortest length stays 0 then,
    // so it filters nothing out and callers should ask HasFont first.
    if (labelFont.font == nullptr)
        return;
    PassRect const viewport = pass.GetViewport();
    width = static_cast<float>(viewport.x1 - viewport.x0);
    height = static_cast<float>(viewport.y1 - viewport.y0);
    UITheme const& theme = UITheme::Instance();
    margin = static_cast<int32_t>(scale * static_cast<float>(theme.PointSizeOr("activityLabelMargin", 6)));
    // Must equal the row height given to BuildActivityUniforms, or the names drift off their bars
    // further with each level.
    rowHeight = static_cast<int32_t>(scale * static_cast<float>(theme.PointSizeOr("activityHeight", 24)));
    float const maxAdvance = static_cast<float>(labelFont.font->provider->GetFontMetrics().maxAdvance);
    shortest = ShortestLabelled(maxAdvance, margin, width, span);
    factory.emplace(*labelFont.font->glyphMap);
}

void ActivityLabels::Add(int64_t barStart, int64_t duration, uint32_t level, std::string_view name) {
    if (!factory.has_value())
        return;
    // The label sits on the bar's visible part: an activity that began before the chart, or
    // runs past its end, is named where it can be seen.
    int64_t const shownStart = std::max(barStart, start);
    int64_t const shownEnd = std::min(barStart + duration, start + span);
    // A bar wholly before or after the chart ends up with its end before its start. For a chart
    // from 1000 to 2000, a bar from 500 to 1500 is shown from 1000 to 1500, while one from 100 to
    // 300 gives 1000 and 300 and is dropped.
    if (shownEnd < shownStart)
        return;
    int64_t const shown = shownEnd - shownStart;
    // A long activity far in at a fine zoom is billions of pixels wide, and its centre as far
    // away: both are clamped while still floating point, as converting a value beyond the
    // integer's range is undefined.
    double const barWidth = static_cast<double>(shown) / static_cast<double>(span) * static_cast<double>(width);
    // A bar narrower than its two margins gives a negative width, held at -1 so that FitLabel
    // keeps no glyph, not even one without advance.
    auto const available = static_cast<int32_t>(std::clamp(barWidth - 2.0 * margin, -1.0, kFarPixels));
    FitLabel(name, available, *labelFont.font, label);
    if (label.empty())
        return;
    float const x = ChartX(shownStart + shown / 2, start, span, width) + static_cast<float>(margin);
    // Counts up from the bottom to the middle of the band: at height 240 with rows of 24, level 2
    // lies at 240 - 48 - 12 = 180.
    float const y =
        height - static_cast<float>(level) * static_cast<float>(rowHeight) - static_cast<float>(rowHeight) * 0.5f;
    // A label centred that far off the view is nowhere near it.
    auto const clampedX = static_cast<int>(std::clamp(static_cast<double>(x), -kFarPixels, kFarPixels));
    factory->Add(String(label), clampedX, static_cast<int>(y), TextAnchor::Center, TextAlignment::Left);
}

void ActivityLabels::Draw(PassProcessorGfx& pass) const {
    if (!factory.has_value() || factory->GetInstanceCount() == 0)
        return;
    // Instantiate can return null, and then the names are left out of this frame. The mesh object
    // is released as soon as its draw has been issued.
    if (std::unique_ptr<GlyphMesh> const mesh = factory->Instantiate(pass))
        mesh->Draw(pass, Vector4f{0.0f, 0.0f, 0.0f, 1.0f}, 0, 0, 0.0f);
}

}  // namespace kesh
