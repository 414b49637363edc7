#include "viewer/ui/ComponentConnectionStatus.h"

#include "kesh-gui/UITheme.h"

#include "viewer/state/AppState.h"
#include "viewer/state/CopyOnWrite.h"

#include "tests/support/GuiTest.h"

#include <gtest/gtest.h>

#include <memory>

namespace kesh {
namespace {

using State = ProfilerDataServer::State;

AppState Session(char const* name, State serverState) {
    AppState state;
    state.dataServer = std::make_shared<DataServerState>(DataServerState{String(name), serverState, String("detail"), String()});
    return state;
}

TEST(ConnectionStatusTest, ShowsTheNameAndTheSourcesState) {
    ComponentConnectionStatus status;
    status.setSize(200, 72);
    EXPECT_EQ(status.GetLabel().getText(), "Connecting");
    EXPECT_FALSE(status.GetStatusButton().getToggleState());

    struct Case {
        char const* name;
        int32_t state;
        char const* text;
        bool connected;
    };
    // A live source's detail (the decoding of what a program sent before it ended) follows
    // its state; a file's progress is drawn by the load view instead.
    Case const cases[] = {
        {"app @ host", 0, "app\nhost\nConnected\ndetail", true},
        {"app @ host @ 2", 1, "app\nhost\n2\nConnection Failed\ndetail", false},
        {"a@b", 2, "a@b\nApplication Unavailable\ndetail", false},
        {"app", 3, "app\nNetwork Error\ndetail", false},
        {"app", 4, "app\nDisk Full\ndetail", false},
        {"app", 5, "app\nProfiling Stopped\ndetail", false},
        {"trace.json", 6, "trace.json\nFile reading in progress...", true},
        // A failed load says why: the source's detail is its first error line.
        {"trace.json", 7, "trace.json\nFile reading failed\ndetail", false},
        {"trace.json", 8, "trace.json\n", true},
        {"trace.json", 9, "trace.json\nFile Changed", false},
        {"trace.json", 10, "trace.json\n", false},
        {"trace.json", -1, "trace.json\n", false},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.state);
        status.StateChanged(Session(c.name, static_cast<State>(c.state)));
        EXPECT_EQ(status.GetLabel().getText(), juce::String(c.text));
        EXPECT_EQ(status.GetStatusButton().getToggleState(), c.connected);
    }
}

// A long cause (a failed load's first error line) shows its cause first, cut to one line at
// the label's width, at its end, so the name and the state above it stay in view; the tooltip
// holds it whole, as logged.
TEST(ConnectionStatusTest, ALongDetailIsCutToOneLineAndWholeOnHover) {
    ComponentConnectionStatus status;
    status.setSize(200, 72);
    std::string const cause = "Failed loading trace. Entry 'Strings.bin' cannot be read, its compression method "
                              "bzip2 (method 12) cannot be decoded.";
    AppState state;
    state.dataServer = std::make_shared<DataServerState>(
        DataServerState{String("Saved.vtr"), State::FileReadingFailed, String(cause), String()});
    status.StateChanged(state);

    juce::Label const& label = status.GetLabel();
    juce::StringArray lines;
    lines.addLines(label.getText());
    ASSERT_EQ(lines.size(), 3);
    EXPECT_EQ(lines[0], "Saved.vtr");
    EXPECT_EQ(lines[1], "File reading failed");
    // The cause first: what failed the state line says already.
    EXPECT_TRUE(lines[2].startsWith("Entry '")) << lines[2];
    EXPECT_TRUE(lines[2].endsWith(juce::String::fromUTF8("\xe2\x80\xa6"))) << lines[2];
    float const room = static_cast<float>(label.getWidth() - label.getBorderSize().getLeftAndRight());
    EXPECT_LE(label.getFont().getStringWidthFloat(lines[2]), room);
    EXPECT_EQ(status.getTooltip(), juce::String(cause));

    // Wider, more of it shows; wide enough, all of it.
    status.setSize(300, 72);
    juce::StringArray wider;
    wider.addLines(label.getText());
    ASSERT_EQ(wider.size(), 3);
    EXPECT_GT(wider[2].length(), lines[2].length());
    status.setSize(2000, 72);
    EXPECT_EQ(label.getText(), juce::String("Saved.vtr\nFile reading failed\nEntry 'Strings.bin' cannot be read, its "
                                            "compression method bzip2 (method 12) cannot be decoded. Failed loading trace."));
}

// A failure whose line ends with the system's cause (a full disk or file table) shows that cause
// first; other lines keep their order but for the failed step, which goes last.
TEST(ConnectionStatusTest, TheSystemsCauseOfAFailureComesFirst) {
    struct Case {
        char const* detail;
        char const* shown;
    };
    Case const cases[] = {
        {"Failed creating destination file stream to '/c/1000-2000/Flows.bin', No space left on device (ENOSPC).",
         "No space left on device (ENOSPC). Failed creating destination file stream to '/c/1000-2000/Flows.bin'."},
        {"Failed loading trace. Not every file could be copied into '/c/', No space left on device (ENOSPC).",
         "No space left on device (ENOSPC). Not every file could be copied into '/c/'. Failed loading trace."},
        {"Failed loading trace. Its files need 9 bytes but only 2 bytes are free for '/c/'.",
         "Its files need 9 bytes but only 2 bytes are free for '/c/'. Failed loading trace."},
        {"Failed reading 'a, b (EX).bin'.", "Failed reading 'a, b (EX).bin'."},
    };
    ComponentConnectionStatus status;
    status.setSize(2000, 72);
    for (Case const& c : cases) {
        SCOPED_TRACE(c.detail);
        AppState state;
        state.dataServer = std::make_shared<DataServerState>(
            DataServerState{String("Saved/"), State::FileReadingFailed, String(c.detail), String()});
        status.StateChanged(state);
        EXPECT_EQ(status.GetLabel().getText(), juce::String("Saved/\nFile reading failed\n") + c.shown);
        EXPECT_EQ(status.getTooltip(), juce::String(c.detail));
    }
}

TEST(ConnectionStatusTest, RebuildsOnlyForAnotherObjectAndAfterReset) {
    ComponentConnectionStatus status;
    status.setSize(200, 72);

    // 1. A second state sharing the data-server object is not looked at (the object is changed
    // in place here only to show that).
    AppState first = Session("app @ host", State::Connected);
    status.StateChanged(first);
    AppState second = first;
    second.dataServer->state = State::NetworkError;
    status.StateChanged(second);
    EXPECT_EQ(status.GetLabel().getText(), "app\nhost\nConnected\ndetail");

    // 2. Reset: empty, disconnected; then a state equal in content shows again, and so does the
    // very object shown before the reset.
    status.ResetUI();
    EXPECT_EQ(status.GetLabel().getText(), "");
    EXPECT_FALSE(status.GetStatusButton().getToggleState());
    status.StateChanged(Session("app @ host", State::Connected));
    EXPECT_EQ(status.GetLabel().getText(), "app\nhost\nConnected\ndetail");
    EXPECT_TRUE(status.GetStatusButton().getToggleState());
    status.ResetUI();
    status.StateChanged(first);
    EXPECT_EQ(status.GetLabel().getText(), "app\nhost\nNetwork Error\ndetail");
}

TEST(ConnectionStatusTest, LayoutAndPaint) {
    ComponentConnectionStatus status;
    status.setSize(200, 72);
    EXPECT_EQ(status.GetStatusButton().getBounds(), juce::Rectangle<int>(18, 18, 36, 36));
    EXPECT_EQ(status.GetLabel().getBounds(), juce::Rectangle<int>(72, 0, 128, 72));
    juce::Image const image = test::Snapshot(status);
    auto const& layers = UITheme::Instance().layerColors;
    EXPECT_TRUE(test::PixelIs(image, 2, 2, juce::Colour(layers[4])));
    EXPECT_TRUE(test::PixelIs(image, 150, 71, juce::Colour(layers[6])));

    // Narrow and low: no negative sizes.
    status.setSize(6, 2);
    EXPECT_EQ(status.GetStatusButton().getBounds(), juce::Rectangle<int>(0, 0, 2, 2));
    EXPECT_EQ(status.GetLabel().getBounds(), juce::Rectangle<int>(2, 0, 4, 2));
}

}  // namespace
}  // namespace kesh
