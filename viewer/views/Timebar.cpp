/*
 * Divides the visible time into decades, fifths and tenths and draws them as ticks with labels.
 * Render has ChooseScale pick the intervals and their fade from the timeline's span and its width
 * in points, has BuildTicks turn them into times, pixel positions and texts, and then draws the
 * ticks grouped by alpha. The tick alphas are copies of the scale's or exactly 1, which is what
 * lets the groups be matched by exact comparison.
 */
#include "viewer/views/Timebar.h"

#include "kesh-gfx/kesh-vkengine/Frame/PassProcessor.h"
#include "kesh-gui/UITheme.h"
#include "viewer/draw/GlyphMeshFactory.h"
#include "viewer/draw/RenderTools.h"
#include "viewer/state/AppState.h"

#include <boost/container/small_vector.hpp>

#include <algorithm>
#include <cmath>
#include <optional>

namespace kesh {

namespace {

constexpr int64_t kShortestMajor = 1'000;
constexpr int64_t kLongestMajor = 100'000'000'000;

}  // namespace

Timebar::Scale Timebar::ChooseScale(int64_t span, float widthPoints) {
    Scale scale;
    if (span <= 0 || !(widthPoints > 0.0f))
        return scale;
    // The nanoseconds that 100 points cover. Compared as a float, never converted: a very
    // narrow width would make it too large for an integer.
    float const e = static_cast<float>(span) / (widthPoints / 100.0f);
    // Ends at the first decade above `e`, or at the longest even if `e` is larger still. With 2 s
    // over 1,000 points `e` is 2e8, so the major is 1e9 ns, 500 points wide; fifths are then
    // opaque, tenths invisible and the step is 2e8.
    int64_t f = kShortestMajor;
    while (f < kLongestMajor && !(e < static_cast<float>(f)))
        f *= 10;
    scale.major = f;
    auto const intervals = static_cast<float>(static_cast<double>(span) / static_cast<double>(f));
    scale.majorPoints = std::trunc(widthPoints / intervals);
    scale.fifthAlpha = std::clamp((scale.majorPoints - 300.0f) / 100.0f, 0.0f, 1.0f);
    scale.tenthAlpha = std::clamp((scale.majorPoints - 800.0f) / 200.0f, 0.0f, 1.0f);
    // Tenths are tested first: they appear beyond 800 points, where the fifths are already opaque,
    // and a step of a tenth passes through the fifths too.
    scale.step = scale.tenthAlpha > 0.0f ? f / 10 : scale.fifthAlpha > 0.0f ? f / 5 : f;
    return scale;
}

String Timebar::FormatLabel(int64_t t, int64_t step) {
    // The remainder is taken in integers, since a float can't hold a long time to the microsecond.
    // It keeps the sign of `t`; 12,340,000 with a step of 20,000 leaves 340,000, shown as 340.0
    // uS.
    if (step <= 99'999)
        return String(static_cast<float>(t % 1'000'000) * 0.001f, 1) + " uS";
    if (step <= 99'999'999)
        return String(static_cast<float>(t % 1'000'000'000) * 1e-6f, 1) + " mS";
    return String(static_cast<float>(t % 1'000'000'000'000) * 1e-9f, 1) + " S";
}

void Timebar::BuildTicks(Scale const& scale, int64_t visibleStart, int64_t visibleEnd, int32_t width,
                         std::vector<Tick>& ticks) {
    ticks.clear();
    int64_t const step = scale.step;
    if (step <= 0 || visibleEnd <= visibleStart)
        return;
    float const span = static_cast<float>(visibleEnd - visibleStart) * 1e-9f;
    // A span that disagrees with the scale's could ask for more ticks than pixels; those
    // would only overdraw each other.
    size_t const most = static_cast<size_t>(std::max(width, 0)) + 2;
    // Starts past the right edge because labels stand left of their ticks, so that one's text can
    // still reach into view: an end of 1,050 with a step of 200 starts at 1,200.
    for (int64_t t = (visibleEnd / step) * step + step; t > visibleStart && ticks.size() < most; t -= step) {
        Tick tick;
        tick.time = t;
        tick.alpha = t % scale.major == 0 ? 1.0f : t % (scale.major / 5) == 0 ? scale.fifthAlpha : scale.tenthAlpha;
        // Subtracted as integers first: two large, close times would lose their difference as
        // floats.
        float const u = (static_cast<float>(t - visibleStart) * 1e-9f) / span;
        tick.x = static_cast<int32_t>(u * static_cast<float>(width));
        tick.label = FormatLabel(t, step);
        ticks.push_back(std::move(tick));
    }
}

bool Timebar::LabelFits(GlyphMap& glyphMap, Tick const& tick, float scale) const {
    // Labels are a few characters of 11 points: only those of ticks near the left edge are
    // measured.
    if (static_cast<float>(tick.x) > 150.0f * scale)
        return true;
    // Same text, anchor and offsets as in Render; changed in one place only, the box measured
    // would not be the one drawn.
    GlyphMeshFactory label(glyphMap);
    label.Add(tick.label, area.x0 + tick.x - 5, area.y1 - 2, TextAnchor::BottomRight, TextAlignment::Left);
    Rectangle<int> const bounds = label.GetBounds();
    return bounds == GlyphMesh::kNoBounds || bounds.x0 >= area.x0;
}

void Timebar::Render(PassProcessorGfx& pass, AppState const& state) const {
    if (!state.frameInfo.has_value())
        return;
    int64_t const v0 = state.frameInfo->visibleSpan.start.GetNanos();
    int64_t const v1 = state.frameInfo->visibleSpan.end.GetNanos();
    float const s = state.frameInfo->displayScale;
    Scale const scale =
        ChooseScale(state.timeline->span.GetNanos(), static_cast<float>(state.session->timelineSizePt.width));
    int32_t const width = area.x1 - area.x0;
    if (scale.step == 0 || width <= 0)
        return;
    std::vector<Tick> ticks;
    BuildTicks(scale, v0, v1, width, ticks);
    if (ticks.empty())
        return;

    RenderTools tools(pass);
    tools.SetNotoFont(static_cast<unsigned>(s * 11.0f));
    uint32_t const primary = UITheme::Instance().primaryColor;
    Vector4f color{static_cast<float>((primary >> 16) & 0xFF) / 255.0f, static_cast<float>((primary >> 8) & 0xFF) / 255.0f,
                   static_cast<float>(primary & 0xFF) / 255.0f, 1.0f};
    auto const tickHeight = static_cast<int32_t>(0.7f * static_cast<float>(area.y1 - area.y0));
    // Without a font the ticks are still drawn, unlabelled.
    FontManager::LoadedFont const* font = tools.ResolveFont();

    // Ticks of one alpha share one fill and one text mesh: three draws of each at most,
    // whatever the number of ticks.
    boost::container::small_vector<float, 3> alphas{1.0f};
    // Equal alphas are entered once, or the loop below would draw the same ticks twice; an alpha
    // of 0 is skipped because the step then passes over its ticks.
    for (float const alpha : {scale.fifthAlpha, scale.tenthAlpha}) {
        if (alpha > 0.0f && std::find(alphas.begin(), alphas.end(), alpha) == alphas.end())
            alphas.push_back(alpha);
    }
    boost::container::small_vector<Rectangle<float>, 32> marks;
    for (float const alpha : alphas) {
        marks.clear();
        std::optional<GlyphMeshFactory> labels;
        if (font != nullptr)
            labels.emplace(*font->glyphMap);
        for (Tick const& tick : ticks) {
            if (tick.alpha != alpha)
                continue;
            float const x = static_cast<float>(area.x0 + tick.x);
            marks.push_back({x, static_cast<float>(area.y1 - tickHeight), x + 1.0f, static_cast<float>(area.y1)});
            if (labels.has_value() && LabelFits(*font->glyphMap, tick, s))
                labels->Add(tick.label, area.x0 + tick.x - 5, area.y1 - 2, TextAnchor::BottomRight, TextAlignment::Left);
        }
        if (marks.empty())
            continue;
        color.w = alpha;
        tools.state.color = color;
        tools.FillRectangles(ArrayProxy<Rectangle<float> const>(marks.data(), marks.size()));
        if (labels.has_value()) {
            if (std::unique_ptr<GlyphMesh> const mesh = labels->Instantiate(pass))
                mesh->Draw(pass, color, 0, 0, 0.0f);
        }
    }
}

}  // namespace kesh
