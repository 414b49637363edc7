#include "viewer/views/LinearCounterGraph.h"

#include "kesh-gfx/kesh-vkengine/Frame/PassProcessor.h"
#include "kesh-gfx/kesh-vkengine/Frame/TransientAllocator.h"
#include "kesh-gfx/kesh-vkengine/Frame/UniformBindings.h"
#include "kesh-gfx/kesh-vkengine/TransferManager.h"
#include "kesh-gfx/kesh-vkll/Utils/ImageFormat.h"
#include "kesh-gfx/kesh-vkll/Utils/RenderState.h"
#include "kesh-gfx/kesh-vkll/Utils/SamplerState.h"
#include "kesh-gfx/kesh-vkll/Utils/VertexStreamFormat.h"
#include "kesh-gui/UITheme.h"
#include "viewer/draw/RenderTools.h"
#include "viewer/state/AppState.h"
#include "viewer/views/ThemeColor.h"
#include "viewer/views/ViewPrograms.h"

#include <algorithm>
#include <array>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>

namespace kesh {

namespace {

constexpr char kCounterLinesProgram[] = "CounterLines";
constexpr float kHalfLine = 1.5f;

// The cursor disc: the unit vectors at every 45 degrees.
constexpr std::array<Vector2f, 8> kOctagon{{{1.0f, 0.0f},
                                            {0.70710677f, 0.70710677f},
                                            {0.0f, 1.0f},
                                            {-0.70710677f, 0.70710677f},
                                            {-1.0f, -0.0f},
                                            {-0.70710677f, -0.70710677f},
                                            {0.0f, -1.0f},
                                            {0.70710677f, -0.70710677f}}};

VertexStreamFormat const& GetStripStream() {
    static VertexStreamFormat const stream = [] {
        VertexStreamFormat format;
        format.vertexFormat.attributes.push_back(VertexAttribute{0, VertexAttributeType::FLOAT3, 12});
        format.vertexFormat.stride = 12;
        return format;
    }();
    return stream;
}

RenderState BuildLineState() {
    RenderState state;
    state.primitiveTopology = PrimitiveTopology::TRIANGLE_STRIP;
    state.fillMode = FillMode::SOLID;
    state.cullMode = CullMode::NONE;
    state.blendEnabled = true;
    state.colorBlendEquation = state.alphaBlendEquation = BlendEquation::MAX;
    state.sourceColorFactor = state.sourceAlphaFactor = BlendFactor::ONE;
    state.targetColorFactor = state.targetAlphaFactor = BlendFactor::ONE;
    state.depthTestEnabled = false;
    state.depthWriteEnabled = true;
    state.depthTestFunc = DepthTestFunc::LEQUAL;
    state.stencilTestEnabled = false;
    return state;
}

// Visible span, or the filter's when the state has no frame.
Timespan VisibleSpan(AppState const& state) {
    return state.frameInfo.has_value() ? state.frameInfo->visibleSpan : state.reader.filter.timespan;
}

// The values in force at `t`: those set before it and those set at it, as a line that
// starts at `t` starts on them. A value set at the first instant of an import is one.
CountersValueSnapshot ValuesAt(ProfilerDataReader const& reader, Time t) {
    CountersValueSnapshot values = reader.SnapshotCounterValues(t);
    for (DataBucketReader const& bucket : reader.buckets) {
        if (bucket.IsGlobal() || t < bucket.timespan.start || t >= bucket.timespan.end)
            continue;
        int64_t const relative = (t - bucket.timespan.start).GetNanos();
        for (auto const& [counterID, rows] : bucket.counterValues) {
            for (CounterValue const& row : rows) {
                if (row.time == relative)
                    values.SetValue(counterID, row.value);
            }
        }
    }
    return values;
}

}  // namespace

String FormatCounterValue(float value) {
    float const logarithm = std::log10(std::fabs(value));
    int64_t c;
    if (std::isnan(logarithm))
        c = 3;  // the minimum with 3 ignores a logarithm that is not a number
    else if (logarithm == -std::numeric_limits<float>::infinity())
        c = std::numeric_limits<int32_t>::min();
    else
        c = static_cast<int64_t>(std::trunc(std::min(logarithm, 3.0f)));
    if (c != 3)
        return String(value, static_cast<uint8_t>(((3 - c) % 256 + 256) % 256));

    std::string const text = String(value, 1).GetStdString();
    size_t const point = text.rfind('.');
    if (point == std::string::npos)
        return String(text);  // "inf", "-inf", "nan": nothing to group
    size_t const firstDigit = !text.empty() && text[0] == '-' ? 1 : 0;
    std::string grouped = text.substr(0, firstDigit);
    size_t const digits = point - firstDigit;
    for (size_t i = 0; i < digits; ++i) {
        if (i != 0 && (digits - i) % 3 == 0)
            grouped.push_back(',');
        grouped.push_back(text[firstDigit + i]);
    }
    grouped.append(text, point, std::string::npos);
    return String(std::move(grouped));
}

LinearCounterGraph::LinearCounterGraph(AppState const& appState) : state(appState) {
    startTime = std::max(VisibleSpan(state).start, state.reader.filter.timespan.start);
    startValues = ValuesAt(state.reader, startTime);
}

LinearCounterGraph::Range LinearCounterGraph::RoundRange(float lo, float hi) {
    float b = 0.0f;
    if (lo != 0.0f)
        b = std::max(std::ceil(std::log10(std::fabs(lo))), 0.0f);
    if (hi != 0.0f && std::ceil(std::log10(std::fabs(hi))) > b)
        b = std::ceil(std::log10(std::fabs(hi)));
    float const q = std::pow(10.0f, b) / 4.0f;
    Range range;
    if (lo == 0.0f)
        range.lo = 0.0f;
    else if (lo > 0.0f)
        range.lo = b == 0.0f ? 0.0f : std::floor(lo / q) * q;
    else
        range.lo = b == 0.0f ? -1.0f : -std::ceil(-lo / q) * q;
    bool hiIsOne = false;
    if (hi == 0.0f) {
        range.hi = 0.0f;
    } else if (hi > 0.0f) {
        hiIsOne = b == 0.0f;
        range.hi = hiIsOne ? 1.0f : std::ceil(hi / q) * q;
    } else {
        range.hi = b == 0.0f ? 0.0f : -std::floor(-hi / q) * q;
    }
    if (!hiIsOne && range.lo == 0.0f && range.hi == 0.0f)
        range = {-1.0f, 1.0f};
    // Values that all round to one bound (a counter that kept one value, or whose first value
    // sits on the start time) get the same unit of room on each side as zeros do, or a quarter
    // decade where a unit is lost in the float's precision: a range without width places no line.
    if (range.lo == range.hi) {
        float const lower = range.lo - 1.0f;
        float const upper = range.hi + 1.0f;
        range = lower != upper ? Range{lower, upper} : Range{range.lo - q, range.hi + q};
    }
    return range;
}

LinearCounterGraph::Range LinearCounterGraph::ComputeRange() const {
    float lo = FLT_MAX;
    float hi = -FLT_MAX;
    auto const take = [&](float v) {
        lo = std::min(lo, v);
        hi = std::max(hi, v);
    };
    Time const end = VisibleSpan(state).end;
    for (Counter const& counter : counters) {
        if (std::optional<float> const value = startValues.GetValue(counter.counterID))
            take(*value);
        for (DataBucketReader const& bucket : state.reader.buckets) {
            // No value of a bucket outside (start time, end) is taken.
            if (bucket.timespan.end <= startTime || bucket.timespan.start >= end)
                continue;
            auto const found = bucket.counterValues.find(counter.counterID);
            if (found == bucket.counterValues.end())
                continue;
            for (CounterValue const& value : found->second) {
                Time const t = bucket.timespan.start + Time(value.time);
                if (startTime < t && t < end)
                    take(value.value);
            }
        }
    }
    return RoundRange(lo, hi);
}

void LinearCounterGraph::GatherSteps(Counter const& counter, float width, StepList& steps, float& lo,
                                     float& hi) const {
    steps.clear();
    Timespan const visible = VisibleSpan(state);
    int64_t const v0 = visible.start.GetNanos();
    int64_t const v1 = visible.end.GetNanos();
    int64_t const span = v1 - v0;
    if (span <= 0)
        return;
    int64_t const after = startTime.GetNanos();
    auto const x = [&](int64_t t) {
        return (static_cast<float>(t - v0) * 1e-9f) / (static_cast<float>(span) * 1e-9f) * width;
    };

    // A counter with many more values in view than the row has pixel columns is stepped
    // through column by column (below), so that the cost of the points and vertices follows
    // the row's width, not the number of values.
    size_t inView = 0;
    for (DataBucketReader const& bucket : state.reader.buckets) {
        if (bucket.timespan.end <= visible.start || bucket.timespan.start >= visible.end)
            continue;
        auto const found = bucket.counterValues.find(counter.counterID);
        if (found != bucket.counterValues.end())
            inView += found->second.size();
    }
    auto const columns = static_cast<size_t>(std::ceil(width));
    bool const reduce = reduceDenseValues && inView > kDenseValuesPerColumn * columns;
    // Room for the steps taken, not for every value the snapshot holds: a snapshot of a long
    // session would make each row of each frame allocate for the whole session.
    steps.reserve(reduce ? 4 * (columns + 1) : inView);

    // The pixel column being reduced (the values whose x rounds to it: x = c is drawn on the
    // centre of pixel column c): its first few values, and its smallest, largest and last, each
    // with its place in the walk, which orders them and tells them apart. A column of a few
    // values steps to each at its own x. A busier one steps, in their order, to its smallest
    // and largest value and to its last, an eighth of a pixel apart around the column's
    // centre: the steps cover the same span of the column as the steps through all of its
    // values, and a line that dense lights that span on the column's centre.
    struct Kept {
        uint64_t order = 0;
        int64_t time = 0;
        float value = 0;
    };
    constexpr size_t kFew = 4;
    constexpr float kDenseStep = 0.125f;
    int64_t column = std::numeric_limits<int64_t>::min();
    std::array<Kept, kFew> few;
    size_t count = 0;
    Kept smallest, largest, last;
    auto const flush = [&] {
        if (count == 0)
            return;
        if (count <= kFew) {
            for (size_t i = 0; i < count; ++i)
                steps.push_back({x(few[i].time), few[i].value});
            return;
        }
        bool const smallestFirst = smallest.order <= largest.order;
        Kept const& early = smallestFirst ? smallest : largest;
        Kept const& late = smallestFirst ? largest : smallest;
        float const centre = static_cast<float>(column);
        steps.push_back({centre - kDenseStep, early.value});
        if (late.order != early.order)
            steps.push_back({centre, late.value});
        if (last.order != late.order)
            steps.push_back({centre + kDenseStep, last.value});
    };
    // Where column c starts: the first time whose x is at least c - 0.5. Times are compared
    // with it, so that the walk over a dense counter divides once a column, not once a value.
    double const nanosPerPixel = static_cast<double>(span) / static_cast<double>(width);
    auto const columnStart = [&](int64_t c) {
        return v0 + static_cast<int64_t>(std::ceil((static_cast<double>(c) - 0.5) * nanosPerPixel));
    };
    int64_t columnEnd = std::numeric_limits<int64_t>::min();
    // Locals, so that the compiler keeps them in registers through the walk.
    float low = lo;
    float high = hi;
    uint64_t order = 0;
    for (DataBucketReader const& bucket : state.reader.buckets) {
        if (bucket.timespan.end <= visible.start || bucket.timespan.start >= visible.end)
            continue;
        auto const found = bucket.counterValues.find(counter.counterID);
        if (found == bucket.counterValues.end())
            continue;
        int64_t const base = bucket.timespan.start.GetNanos();
        for (CounterValue const& value : found->second) {
            int64_t const t = base + value.time;
            if (t < v0 || t >= v1)
                continue;
            float const v = value.value;
            // The range takes the values after the start time; the one at it is the start value.
            if (t > after) {
                low = std::min(low, v);
                high = std::max(high, v);
            }
            if (!reduce) {
                steps.push_back({x(t), v});
                continue;
            }
            Kept const kept{++order, t, v};
            if (t >= columnEnd) {
                flush();
                column = std::max(column + 1,
                                  static_cast<int64_t>(std::floor(static_cast<double>(t - v0) / nanosPerPixel + 0.5)));
                while (columnStart(column + 1) <= t)
                    ++column;
                columnEnd = columnStart(column + 1);
                count = 0;
                smallest = largest = kept;
            } else if (v < smallest.value) {
                smallest = kept;
            } else if (v > largest.value) {
                largest = kept;
            }
            if (count < kFew)
                few[count] = kept;
            ++count;
            last = kept;
        }
    }
    lo = low;
    hi = high;
    flush();
}

void LinearCounterGraph::StepPoints(Counter const& counter, ArrayProxy<Step const> steps, Range const& range,
                                    float width, float height, PointList& points) const {
    points.clear();
    Timespan const visible = VisibleSpan(state);
    int64_t const v0 = visible.start.GetNanos();
    int64_t const span = (visible.end - visible.start).GetNanos();
    if (span <= 0)
        return;
    auto const x = [&](Time t) {
        return (static_cast<float>(t.GetNanos() - v0) * 1e-9f) / (static_cast<float>(span) * 1e-9f) * width;
    };
    auto const y = [&](float v) { return (height - 1.5f) - (v - range.lo) / (range.hi - range.lo) * (height - 3.0f); };

    points.reserve(2 + 2 * steps.size());
    if (std::optional<float> const value = startValues.GetValue(counter.counterID))
        points.push_back({x(startTime), y(*value)});
    for (Step const& step : steps) {
        Vector2f const point{step.x, y(step.value)};
        if (points.empty()) {
            points.push_back(point);
        } else if (point.x <= points.back().x) {
            // On the last point's column the later value takes its place: the line jumps
            // straight to it.
            points.back() = point;
        } else {
            points.push_back({point.x, points.back().y});
            points.push_back(point);
        }
    }
    if (points.empty())
        return;
    Time const dataEnd = std::min(state.reader.timeBounds.end, state.reader.filter.timespan.end);
    float const endX = x(dataEnd);
    if (endX > points.back().x)
        points.push_back({endX, points.back().y});
}

void LinearCounterGraph::BuildPoints(Counter const& counter, Range const& range, float width, float height,
                                     PointList& points) const {
    StepList steps;
    float lo = FLT_MAX;
    float hi = -FLT_MAX;
    GatherSteps(counter, width, steps, lo, hi);
    StepPoints(counter, ArrayProxy<Step const>(steps.data(), steps.size()), range, width, height, points);
}

void LinearCounterGraph::BuildStrip(ArrayProxy<Vector2f const> points, StripVertex* vertices) {
    size_t const n = points.size();
    float const d = kHalfLine;
    for (size_t i = 0; i < n; ++i) {
        float const x = points[i].x;
        float const y = points[i].y;
        StripVertex& a = vertices[2 * i];
        StripVertex& b = vertices[2 * i + 1];
        a.v = 0.0f;
        b.v = 1.0f;
        auto const set = [&](float ax, float ay, float bx, float by) {
            a.x = ax, a.y = ay, b.x = bx, b.y = by;
        };
        if (i == 0) {
            float const next = points[1].y;
            if (next < y)
                set(x - d, y + d, x + d, y + d);
            else if (next == y)
                set(x - d, y - d, x - d, y + d);
            else
                set(x + d, y - d, x - d, y - d);
        } else if (i + 1 == n) {
            set(x + d, y - d, x + d, y + d);
        } else {
            float const prev = points[i - 1].y;
            float const next = points[i + 1].y;
            if (prev < y)
                set(x + d, y - d, x - d, y + d);
            else if (prev > y)
                set(x - d, y - d, x + d, y + d);
            else if (next < y)
                set(x - d, y - d, x + d, y + d);
            else
                set(x + d, y - d, x - d, y + d);
        }
    }
}

ImageHandle LinearCounterGraph::UploadLineFade(TransferManager& transfers) {
    uint8_t const fade[5] = {46, 162, 255, 162, 46};
    ImageFormat format;
    format.dimension = ImageDimension::Image2D;
    format.width = 1;
    format.height = 5;
    format.format = vk::Format::eR8Unorm;
    return transfers.FinishTransfer(transfers.UploadImage(fade, sizeof(fade), format));
}

void LinearCounterGraph::Render(PassProcessorGfx& pass, AppState const& appState, ImageHandle const& lineFade) const {
    PassRect const& viewport = pass.GetViewport();
    float const width = static_cast<float>(viewport.x1 - viewport.x0);
    float const height = static_cast<float>(viewport.y1 - viewport.y0);
    Timespan const visible = VisibleSpan(appState);
    // A zero span or row maps nothing anywhere.
    if (!(width > 0.0f) || !(height > 0.0f) || visible.end <= visible.start)
        return;
    float const s = appState.frameInfo.has_value() ? appState.frameInfo->displayScale : pass.GetUIScale();
    // One walk over each counter's values gives both its steps and its share of the range.
    std::vector<StepList> steps(counters.size());
    float lo = FLT_MAX;
    float hi = -FLT_MAX;
    for (size_t i = 0; i < counters.size(); ++i) {
        if (std::optional<float> const value = startValues.GetValue(counters[i].counterID)) {
            lo = std::min(lo, *value);
            hi = std::max(hi, *value);
        }
        GatherSteps(counters[i], width, steps[i], lo, hi);
    }
    Range const range = RoundRange(lo, hi);
    UITheme const& theme = UITheme::Instance();

    if (range.HasValue()) {
        PointList points;
        for (size_t i = 0; i < counters.size(); ++i) {
            Counter const& counter = counters[i];
            StepPoints(counter, ArrayProxy<Step const>(steps[i].data(), steps[i].size()), range, width, height,
                       points);
            if (points.size() < 2)
                continue;
            StreamedVertices const region =
                pass.GetTransientAllocator().AllocateVertexRegion(points.size() * 2 * sizeof(StripVertex));
            if (region.IsEmpty())
                continue;
            BuildStrip(ArrayProxy<Vector2f const>(points.data(), points.size()),
                       static_cast<StripVertex*>(region.mappedData));
            UniformBindings uniforms;
            SamplerState sampler;
            sampler.minFilter = sampler.magFilter = SamplerState::Filter::LINEAR;
            sampler.mipFilter = SamplerState::Filter::NEAREST;
            sampler.xWrap = sampler.yWrap = sampler.zWrap = SamplerState::Wrap::CLAMP_TO_EDGE;
            uniforms.SetBinding(0, 0, lineFade, sampler);
            if (!SetupViewProgram(pass, kCounterLinesProgram, GetStripStream(), BuildLineState()) ||
                !pass.BindUniforms(uniforms) || !pass.BindVertexBuffer(region))
                continue;
            struct {
                std::array<float, 16> transform;
                Vector4f color;
            } const constants{{2.0f / width, 0, 0, 0, 0, 2.0f / height, 0, 0, 0, 0, 1, 0, 1.0f / width - 1.0f,
                               1.0f / height - 1.0f, 0, 1},
                              {counter.color.x, counter.color.y, counter.color.z, 1.0f}};
            static_assert(sizeof(constants) == 80, "the line program's push-constant block");
            pass.PushConstants(&constants, sizeof(constants));
            pass.Draw(2 * points.size(), 1);
        }
    }

    RenderTools tools(pass);
    if (!range.HasValue()) {
        tools.state.color = ThemeColorToVector(theme.secondaryColor, 0.9f);
        tools.SetNotoFont(static_cast<unsigned>(s * 36.0f));
        tools.DrawText("No Value", 0.5f * width, 0.5f * height, 0.0f, TextAnchor::Center, TextAlignment::Left);
        return;
    }
    tools.state.textBackgroundColor = ThemeColorToVector(theme.layerColors[9], 0.9f);
    tools.state.textBackgroundPadding = {4.0f * s, 4.0f * s};
    tools.SetNotoFont(static_cast<unsigned>(s * 11.0f));
    tools.DrawText(FormatCounterValue(range.hi), 3.0f, 0.0f, 0.0f, TextAnchor::TopLeft, TextAlignment::Left);
    tools.DrawText(FormatCounterValue(range.lo), 3.0f, height - 3.0f, 0.0f, TextAnchor::BottomLeft,
                   TextAlignment::Left);

    if (!cursor.has_value())
        return;
    FontManager::LoadedFont const* font = tools.ResolveFont();
    float const lineHeight = font != nullptr ? static_cast<float>(font->provider->GetFontMetrics().lineHeight) : 0.0f;
    CountersValueSnapshot const values = appState.reader.SnapshotCounterValues(*cursor);
    int64_t const v0 = visible.start.GetNanos();
    float const xc = (static_cast<float>(cursor->GetNanos() - v0) * 1e-9f) /
                     (static_cast<float>((visible.end - visible.start).GetNanos()) * 1e-9f) * width;
    for (Counter const& counter : counters) {
        std::optional<float> const value = values.GetValue(counter.counterID);
        if (!value.has_value())
            continue;
        float const y = (height - 1.5f) - (*value - range.lo) / (range.hi - range.lo) * (height - 3.0f);
        std::array<Vector2f, 8> disc;
        for (size_t i = 0; i < disc.size(); ++i)
            disc[i] = {xc + kOctagon[i].x * 4.0f * s, y + kOctagon[i].y * 4.0f * s};
        tools.state.color = {counter.color.x, counter.color.y, counter.color.z, 1.0f};
        ArrayProxy<Vector2f const> const outline(disc.data(), disc.size());
        tools.FillPolygons(ArrayProxy<ArrayProxy<Vector2f const> const>(&outline, 1));
        // The upper bound gives way when the row is lower than a line.
        float const textY = std::max(lineHeight / 2.0f, std::min(y, height - lineHeight / 2.0f));
        tools.DrawText(FormatCounterValue(*value), xc + 8.0f * s, textY, 0.0f, TextAnchor::MiddleLeft,
                       TextAlignment::Left);
    }
    tools.state.color = ThemeColorToVector(theme.secondaryColor, 0.9f);
    tools.state.lineWidth = 1.0f;
    std::array<Vector2f, 2> const line{{{xc, 0.0f}, {xc, height}}};
    tools.DrawLines(ArrayProxy<Vector2f const>(line.data(), line.size()));
}

}  // namespace kesh
