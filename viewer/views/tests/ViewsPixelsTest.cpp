#include "viewer/views/ViewHotPath.h"

#include "kesh-gfx/kesh-vkengine/Frame/PassProcessor.h"
#include "viewer/state/tests/StateTestSupport.h"
#include "viewer/views/tests/ChartHarness.h"

#include "tests/support/RecordingEventSink.h"

#include <gtest/gtest.h>

#include <memory>

namespace kesh {
namespace {

using test::kMilli;
using test::RGBAImage;

constexpr uint16_t kViewWidth = 1280;
constexpr uint16_t kViewHeight = 800;

// How many pixels of the rectangle differ from the pixel at (bx, by).
int CountUnlike(RGBAImage const& image, int x0, int y0, int x1, int y1, int bx, int by) {
    RGBAImage::Pixel const background = image.At(static_cast<uint32_t>(bx), static_cast<uint32_t>(by));
    int count = 0;
    for (int y = y0; y < y1; ++y) {
        for (int x = x0; x < x1; ++x)
            count += image.At(static_cast<uint32_t>(x), static_cast<uint32_t>(y)) != background ? 1 : 0;
    }
    return count;
}

class ViewsPixelsTest : public test::StateTest {
protected:
    static void SetUpTestSuite() { viewsHarness = new test::ChartHarness(kViewWidth, kViewHeight); }
    static void TearDownTestSuite() {
        delete viewsHarness;
        viewsHarness = nullptr;
    }
    void SetUp() override { ASSERT_TRUE(viewsHarness->IsReady()); }

    std::optional<RGBAImage> Draw(VView& view) {
        view.SetOutputSize(kViewWidth, kViewHeight);
        view.SetAppState(state);
        return viewsHarness->Render([&](PassProcessorGfx& pass) { view.Render(pass); });
    }

    static test::ChartHarness* viewsHarness;
};

test::ChartHarness* ViewsPixelsTest::viewsHarness = nullptr;

TEST_F(ViewsPixelsTest, HotPathShowsLoadingThenUpdatingIndicators) {
    // A channel row (24 .. 224 px) over a counters row (224 .. 424 px); data 100 .. 900 ms.
    ASSERT_TRUE(store->AddActivityChannel(1, "Main", 0));
    ASSERT_TRUE(store->AddCounter(2, "Frames", 0x0000FF));
    Activity(1, 100 * kMilli, 900 * kMilli, "Frame");
    ASSERT_TRUE(store->AddCounterValue(2, Time(500 * kMilli), 3.0f));
    state.reader = store->CreateReadProxy(viewsHarness->GetTransferManager(), test::Filter(0, 1'000 * kMilli, {1}, {2}));
    CopyOnWrite(state.timeline).fixedEnd = Time(900 * kMilli);
    CopyOnWrite(state.timeline).span = Time(800 * kMilli);
    CopyOnWrite(state.hotPath).viewEnd = Time(800 * kMilli);
    state.frameInfo = FrameInfo{{Time(100 * kMilli), Time(900 * kMilli)}, 1.0f};
    AddRow(MetricState::Type::ActivityChannel, 1, 200);
    AddRow(MetricState::Type::Counters, 0, 200).counters = {2};
    test::RecordingEventSink sink;
    ViewHotPath view(sink);

    // 1. No hot path yet: the channel row's spinner right of its centre with "Loading..."
    // ending where it begins; the counters row shows nothing in the same place.
    std::optional<RGBAImage> const loading = Draw(view);
    ASSERT_TRUE(loading);
    EXPECT_GT(CountUnlike(*loading, 648, 102, 692, 146, 20, 120), 20);
    EXPECT_GT(CountUnlike(*loading, 540, 110, 640, 140, 20, 120), 20);
    EXPECT_EQ(CountUnlike(*loading, 540, 302, 692, 346, 20, 320), 0);

    // 2. A hot path of the analysed span: the chart, no indicator in the row's top right.
    uint16_t const channels[] = {1};
    CopyOnWrite(state.hotPath).hotPath = HotPath::Build({Time(100 * kMilli), Time(900 * kMilli)}, state.reader, channels);
    std::optional<RGBAImage> const current = Draw(view);
    ASSERT_TRUE(current);
    EXPECT_EQ(CountUnlike(*current, 640, 102, 692, 146, 20, 120), 0);
    EXPECT_EQ(CountUnlike(*current, 1180, 28, 1276, 50, 1000, 40), 0);

    // 3. Once the timeline's span differs from the hot path's: "Updating..." in the top right.
    CopyOnWrite(state.timeline).span = Time(700 * kMilli);
    std::optional<RGBAImage> const updating = Draw(view);
    ASSERT_TRUE(updating);
    EXPECT_GT(CountUnlike(*updating, 1254, 28, 1276, 50, 1000, 40), 10);
    EXPECT_GT(CountUnlike(*updating, 1180, 28, 1250, 50, 1000, 40), 10);
}

}  // namespace
}  // namespace kesh
