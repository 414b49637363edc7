#include "viewer/views/WidgetViewPass.h"

#include "kesh-gfx/kesh-vkengine/tests/OffscreenPassHarness.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanLogicalDevice.h"
#include "kesh-gfx/kesh-vkll/Device/tests/VulkanTestReadback.h"
#include "viewer/views/ClearPass.h"
#include "viewer/views/WidgetView.h"

#include <gtest/gtest.h>

namespace kesh {
namespace {

constexpr uint16_t kWidth = 64;
constexpr uint16_t kHeight = 48;

class CountingWidget : public Widget {
public:
    using Widget::Widget;
    void Render(PassProcessorGfx&) const override { ++renders; }
    mutable int renders = 0;
};

class FunctionStrategy : public RenderStrategy {
public:
    void BuildFrameGraph(FrameGraphBuilder& builder, Blackboard& blackboard) override { build(builder, blackboard); }
    std::function<void(FrameGraphBuilder&, Blackboard&)> build;
};

// Renders one frame in which the pass is offered `view`; a frame the pass stays out of is
// cleared by a plain pass so that it still has a pass writing its output.
struct PassFrame {
    explicit PassFrame(test::OffscreenPassHarness& owner) : harness(owner) {}

    bool Render(WidgetViewPass& pass, WidgetView& view) {
        bool added = false;
        strategy.build = [&](FrameGraphBuilder& builder, Blackboard& blackboard) {
            OutputSetup const& setup = *blackboard.Get<OutputSetup>();
            outputID = setup.outputs[0].id;
            added = pass.AddToGraph(builder, blackboard, view);
            if (!added)
                builder.frameGraph.AddPass(std::make_unique<test::ClearPass>(setup.outputs[0].image, std::array<float, 4>{0, 1, 0, 1}));
        };
        EXPECT_TRUE(harness.GetEngine().RenderFrame(strategy));
        return added;
    }

    test::RGBAImage ReadBack() const {
        VulkanLogicalDevice const& device = *harness.GetEngine().GetLogicalDevice();
        device.WaitIdle();
        GfxOutputOffscreen* output = test::FindOffscreenOutput(*harness.GetEngine().GetOutputManager(), outputID);
        test::RGBAImage image;
        if (output == nullptr)
            return image;
        image.width = kWidth;
        image.height = kHeight;
        image.texels = test::ReadImage(device, output->GetImage(0), vk::ImageLayout::eTransferSrcOptimal);
        return image;
    }

    test::OffscreenPassHarness& harness;
    FunctionStrategy strategy;
    GfxOutputID outputID;
};

TEST(WidgetViewPassTest, DrawsOnlyIntoItsOwnOutput) {
    test::OffscreenPassHarness harness(kWidth, kHeight);
    ASSERT_TRUE(harness.IsReady());
    PassFrame frame(harness);
    WidgetViewPass pass;
    WidgetView view;
    auto& widget = static_cast<CountingWidget&>(view.AddWidget(std::make_unique<CountingWidget>(view)));
    view.SetOutputSize(7, 9);

    // 1. No output, then an output that takes no part in the frame: nothing added, the size kept.
    EXPECT_FALSE(frame.Render(pass, view));
    pass.SetOutput(GfxOutputID{frame.outputID.index + 5, frame.outputID.generation});
    EXPECT_FALSE(frame.Render(pass, view));
    EXPECT_EQ(view.GetOutputWidth(), 7u);
    EXPECT_EQ(view.GetOutputHeight(), 9u);
    EXPECT_EQ(widget.renders, 0);

    // 2. Its output: the view gets the output's size, is drawn, and the output is cleared to
    // the view's colour with alpha 1 although the view asks for 0.
    pass.SetOutput(frame.outputID);
    view.SetClearColor({0.2f, 0.4f, 0.6f, 0.0f});
    EXPECT_TRUE(frame.Render(pass, view));
    EXPECT_EQ(view.GetOutputWidth(), kWidth);
    EXPECT_EQ(view.GetOutputHeight(), kHeight);
    EXPECT_EQ(widget.renders, 1);
    test::RGBAImage const image = frame.ReadBack();
    for (auto [x, y] : {std::pair{0u, 0u}, std::pair{kWidth - 1u, kHeight - 1u}}) {
        test::RGBAImage::Pixel const pixel = image.At(x, y);
        EXPECT_NEAR(pixel[0], 51, 1);
        EXPECT_NEAR(pixel[1], 102, 1);
        EXPECT_NEAR(pixel[2], 153, 1);
        EXPECT_EQ(pixel[3], 255);
    }
}

TEST(ClearPassTest, TargetsResolveOrDeclareNothing) {
    test::OffscreenPassHarness harness(kWidth, kHeight);
    ASSERT_TRUE(harness.IsReady());
    PassFrame frame(harness);
    // The output cleared red by index, then passes whose target is beyond the outputs or empty:
    // those declare nothing and the red stays.
    frame.strategy.build = [&](FrameGraphBuilder& builder, Blackboard& blackboard) {
        frame.outputID = blackboard.Get<OutputSetup>()->outputs[0].id;
        builder.frameGraph.AddPass(std::make_unique<ClearPass>(uint64_t{0}, std::array<float, 4>{1, 0, 0, 1}));
        builder.frameGraph.AddPass(std::make_unique<ClearPass>(uint64_t{1}, std::array<float, 4>{0, 1, 0, 1}));
        builder.frameGraph.AddPass(std::make_unique<ClearPass>(ClearPass::Target{}, std::array<float, 4>{0, 0, 1, 1}));
    };
    ASSERT_TRUE(harness.GetEngine().RenderFrame(frame.strategy));
    EXPECT_EQ(frame.ReadBack().At(3, 3), (test::RGBAImage::Pixel{255, 0, 0, 255}));
}

}  // namespace
}  // namespace kesh
