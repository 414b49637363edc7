// Windows as the project compiles JUCE: a window with nothing to paint ticks once a second
// instead of at the display's rate, and still paints a repaint, and serves a vertical-blank
// listener, at the display's rate.
#include "tests/support/GuiTest.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

namespace kesh {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A window of its own that counts its paints.
class PaintCounter : public juce::Component {
public:
    PaintCounter() {
        setOpaque(true);
        setSize(120, 80);
        addToDesktop(0);
        setVisible(true);
    }
    ~PaintCounter() override { removeFromDesktop(); }

    void paint(juce::Graphics& g) override {
        g.fillAll(juce::Colours::darkgrey);
        ++paints;
    }

    int paints = 0;
};

// Well under the idle ticks' second: a repaint or listener that waited for an idle tick fails.
constexpr auto kDisplayRateBound = 600ms;

TEST(WindowTicksTest, AnIdleWindowPaintsARepaintAtTheDisplaysRate) {
    PaintCounter window;
    ASSERT_TRUE(test::PumpUntil([&] { return window.paints > 0; }));
    // Long past the paint: the window ticks at the idle rate.
    test::PumpFor(1500ms);
    for (int round = 0; round < 3; ++round) {
        int const before = window.paints;
        window.repaint();
        auto const start = Clock::now();
        ASSERT_TRUE(test::PumpUntil([&] { return window.paints > before; }, 5s)) << "round " << round;
        EXPECT_LT(Clock::now() - start, kDisplayRateBound) << "round " << round;
        test::PumpFor(1200ms);
    }
}

TEST(WindowTicksTest, AVerticalBlankListenerAddedToAnIdleWindowIsCalledAtTheDisplaysRate) {
    PaintCounter window;
    ASSERT_TRUE(test::PumpUntil([&] { return window.paints > 0; }));
    test::PumpFor(1500ms);
    int calls = 0;
    Clock::time_point first;
    auto attachment = std::make_unique<juce::VBlankAttachment>(&window, [&] {
        if (calls++ == 0)
            first = Clock::now();
    });
    // The first call may wait for an idle tick; the display's rate follows it.
    ASSERT_TRUE(test::PumpUntil([&] { return calls > 0; }, 5s));
    ASSERT_TRUE(test::PumpUntil([&] { return calls > 10; }, 5s));
    EXPECT_LT(Clock::now() - first, kDisplayRateBound);
    // Without the listener the window goes idle again and still paints a repaint promptly.
    attachment.reset();
    test::PumpFor(1500ms);
    int const before = window.paints;
    window.repaint();
    auto const start = Clock::now();
    ASSERT_TRUE(test::PumpUntil([&] { return window.paints > before; }, 5s));
    EXPECT_LT(Clock::now() - start, kDisplayRateBound);
}

}  // namespace
}  // namespace kesh
