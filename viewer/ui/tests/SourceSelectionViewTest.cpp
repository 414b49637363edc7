/*
 * Exercises the start screen's source list and its ways of opening a source: the GO! button, a
 * double-click, Return, dropped files and the import menu. A test gives the view its sources, acts
 * on a row, button or window peer, and then reads the events the view posted. Window is both the
 * view's parent and the recorder of those events, so the view reaches its sink through the
 * component hierarchy. Menus and the file chooser are replaced by callbacks that answer at once,
 * since real ones would wait for a user.
 */
#include "viewer/ui/SourceSelectionView.h"

#include "kesh-gui/UITheme.h"

#include "kesh-core/tests/TemporaryFolder.h"

#include "tests/support/GuiTest.h"
#include "tests/support/RecordingEventSink.h"
#include "tests/support/ScreenGrab.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace kesh {
namespace {

using Kind = AvailableDataSource::Kind;
using View = SourceSelectionView;

// The main window's part: an enclosing component that is the event sink.
class Window : public juce::Component, public test::RecordingEventSink {
public:
    // setSize comes last because it calls resized(), which lays out the view.
    Window() {
        addAndMakeVisible(view);
        setSize(800, 600);
    }
    void resized() override { view.setBounds(getLocalBounds()); }

    // Returns copies of the chosen sources, oldest first. Recorded events accumulate over a test,
    // so counts and indices run from its start.
    std::vector<AvailableDataSource> Selections() const {
        std::vector<AvailableDataSource> chosen;
        for (View::SelectionCompleted const* event : EventsOfType<View::SelectionCompleted>())
            chosen.push_back(event->source);
        return chosen;
    }

    // As a member, the view is destroyed before the component and event sink bases, so both still
    // exist while its destructor runs.
    View view;
};

AvailableDataSource SavedSource(std::string const& path) {
    return {Kind::SavedTrace, File(String(path))};
}
// The last value is fixed, so two calls with the same name describe the same application. The test
// that hands in an unchanged list in another order depends on this.
AvailableDataSource LocalSource(char const* name) {
    return {Kind::LocalApplication, File(), name, String(), 42};
}
// The parameters are host, then name, while the source takes the name first, so the two swap
// places here.
AvailableDataSource RemoteSource(char const* host, char const* name) {
    return {Kind::RemoteApplication, File(), name, host, 7};
}

// Reads the rows in display order as pairs of left and right text. It needs a root item and rows
// that are TreeViewItemDataSource, since the cast's result is used directly.
std::vector<std::pair<std::string, std::string>> RowTexts(View& view) {
    std::vector<std::pair<std::string, std::string>> texts;
    juce::TreeViewItem* root = view.GetTree().getRootItem();
    for (int i = 0; i < root->getNumSubItems(); ++i) {
        auto const [left, right] = dynamic_cast<TreeViewItemDataSource*>(root->getSubItem(i))->GetTexts();
        texts.emplace_back(left.toStdString(), right.toStdString());
    }
    return texts;
}

TEST(SourceSelectionViewTest, RowsFollowTheStartScreensOrder) {
    Window window;
    window.view.SetDataSources({RemoteSource("beta", "server"), SavedSource("/t/b.vtr"), {Kind::ImportedTrace, File("/i.json")},
                                LocalSource("viewer"), SavedSource("/t/A.vtr"), SavedSource("/t/session/")});
    // Local applications come first, then saved traces by name, then remote applications with
    // their host. Six sources give five rows, because the imported trace gets none. A saved trace
    // loses its folder and ".vtr", and a session folder its closing slash.
    EXPECT_EQ(RowTexts(window.view), (std::vector<std::pair<std::string, std::string>>{{"viewer", "(local)"},
                                                                                       {"A", "(local)"},
                                                                                       {"b", "(local)"},
                                                                                       {"session", "(local)"},
                                                                                       {"server", "beta"}}));
    EXPECT_FALSE(window.view.GetGoButton().isEnabled());
}

TEST(SourceSelectionViewTest, GoFollowsTheSelectionAndPostsTheChosenSource) {
    Window window;
    View& view = window.view;
    view.SetDataSources({LocalSource("viewer"), SavedSource("/t/A.vtr")});

    // 1. Nothing selected: GO! and a double-click do nothing.
    view.buttonClicked(&view.GetGoButton());
    // Handlers are called directly, so a disabled button does not filter the click: the handlers
    // themselves must notice that no row is selected.
    view.ItemDoubleClicked();
    EXPECT_TRUE(window.GetEvents().empty());

    // 2. A selected row enables GO! in the good colour; both post the row's source.
    view.GetTree().getRootItem()->getSubItem(1)->setSelected(true, true);
    EXPECT_TRUE(view.GetGoButton().isEnabled());
    EXPECT_EQ(view.GetGoButton().findColour(juce::TextButton::buttonColourId),
              juce::Colour(UITheme::Instance().goodColor));
    view.buttonClicked(&view.GetGoButton());
    view.ItemDoubleClicked();
    // One event comes from the button and one from the double-click; the check below looks at the
    // second.
    ASSERT_EQ(window.Selections().size(), 2u);
    EXPECT_TRUE(window.Selections()[1].IsSameSource(SavedSource("/t/A.vtr")));

    // 3. The same list in another order changes nothing; the selection stays.
    view.SetDataSources({SavedSource("/t/A.vtr"), LocalSource("viewer")});
    // Rows are sorted by kind, so A.vtr stays at index 1 whichever order the list arrives in.
    EXPECT_TRUE(view.GetTree().getRootItem()->getSubItem(1)->isSelected());

    // 4. The selected row's source goes: its row goes, GO! is disabled again.
    view.SetDataSources({LocalSource("viewer")});
    EXPECT_EQ(view.GetTree().getRootItem()->getNumSubItems(), 1);
    EXPECT_FALSE(view.GetGoButton().isEnabled());
}

// Return in the list opens the selected row, delivered as the window system does, through the
// window's peer to the focused list; without a selected row it opens nothing.
TEST(SourceSelectionViewTest, ReturnInTheListOpensTheSelectedRow) {
    Window window;
    View& view = window.view;
    // Only a component on the desktop has a peer, and it must be showing before its children can
    // take the keyboard focus.
    window.addToDesktop(0);
    window.setVisible(true);
    view.SetDataSources({LocalSource("viewer"), SavedSource("/t/A.vtr")});
    view.GetTree().grabKeyboardFocus();
    // With true, the focus may also sit on a child component of the tree.
    ASSERT_TRUE(view.GetTree().hasKeyboardFocus(true));
    juce::ComponentPeer* peer = window.getPeer();
    ASSERT_NE(peer, nullptr);

    // The tree has the focus but no selected row yet, so the key must post nothing.
    peer->handleKeyPress(juce::KeyPress(juce::KeyPress::returnKey));
    EXPECT_TRUE(window.GetEvents().empty());
    view.GetTree().getRootItem()->getSubItem(1)->setSelected(true, true);
    peer->handleKeyPress(juce::KeyPress(juce::KeyPress::returnKey));
    ASSERT_EQ(window.Selections().size(), 1u);
    EXPECT_TRUE(window.Selections()[0].IsSameSource(SavedSource("/t/A.vtr")));
}

TEST(SourceSelectionViewTest, ScanningDotsGrowWithoutMovingTheWords) {
    Window window;
    View& view = window.view;
    juce::Label& label = view.GetScanningLabel();
    std::vector<std::string> texts;
    int left = -1;
    // Five ticks cover the whole cycle of four texts and its start again: no dot, one, two, three,
    // none. The left border is noted at the first tick and must stay the same, because centring
    // the changing text would shift the words at each dot.
    for (int tick = 0; tick < 5; ++tick) {
        view.timerCallback();
        texts.push_back(label.getText().toStdString());
        if (left < 0)
            left = label.getBorderSize().getLeft();
        EXPECT_EQ(label.getBorderSize().getLeft(), left);
        EXPECT_TRUE(label.getJustificationType() == juce::Justification::centredLeft);
    }
    EXPECT_GT(left, 0);
    std::string const words = "Scanning For More Applications";
    EXPECT_EQ(texts, (std::vector<std::string>{words, words + ".", words + "..", words + "...", words}));

    view.networkingEnabled = false;
    // Two ticks show that this text does not alternate. The border has to return to 0, or the
    // leftover indent would push the centred message off the middle.
    for (int tick = 0; tick < 2; ++tick) {
        view.timerCallback();
        EXPECT_EQ(label.getText(), "Networking Disabled");
        EXPECT_EQ(label.getBorderSize().getLeft(), 0);
        EXPECT_TRUE(label.getJustificationType() == juce::Justification::centred);
    }

    // Programs that discovery refuses for want of room are named in the scanning line's
    // place, on one line, while there are any.
    view.networkingEnabled = true;
    // 44 and 1 cover the plural and the singular wording.
    for (auto [refused, text] : {std::pair<size_t, char const*>{44, "Discovery list full: 44 more programs are not listed"},
                                 {1, "Discovery list full: 1 more program is not listed"}}) {
        view.refusedPrograms = refused;
        view.timerCallback();
        EXPECT_EQ(label.getText(), text);
        EXPECT_TRUE(label.getJustificationType() == juce::Justification::centred);
        // The text's width in the label's own font must not exceed the label, so the message fits
        // on one line without being squeezed.
        EXPECT_LE(label.getFont().getStringWidthFloat(label.getText()), static_cast<float>(label.getWidth()));
    }
    view.refusedPrograms = 0;
    view.timerCallback();
    // The fifth scanning tick showed no dot, so one dot is next. The four ticks in between, two
    // without networking and two with refused programs, equal one full cycle, so the answer is one
    // dot whether or not they advance the count.
    EXPECT_EQ(label.getText().toStdString(), words + ".");
}

// One file can be dropped: a JSON trace is imported, a saved session (.vtr) opens as from the
// list; anything else is declined.
TEST(SourceSelectionViewTest, OneDroppedTraceIsImportedAndOneDroppedSavedSessionOpens) {
    Window window;
    View& view = window.view;
    struct Case {
        juce::StringArray files;
        bool wanted;
    };
    // Two files are declined even where each alone would be accepted, and the extension is
    // compared with its case, so TRACE.JSON is declined.
    Case const cases[] = {
        {juce::StringArray("/a/trace.json"), true},
        {juce::StringArray("/a/session.vtr"), true},
        {juce::StringArray("/a/one.json", "/a/two.json"), false},
        {juce::StringArray("/a/session.vtr", "/a/trace.json"), false},
        {juce::StringArray("/a/TRACE.JSON"), false},
        {juce::StringArray("/a/notes.txt"), false},
        {juce::StringArray(), false},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.files.joinIntoString(",").toStdString());
        EXPECT_EQ(view.WantsFiles(c.files), c.wanted);
    }

    // This call skips WantsFiles, so filesDropped must check the files again itself.
    view.filesDropped(juce::StringArray("/a/notes.txt"), 5, 5);
    EXPECT_TRUE(window.GetEvents().empty());
    view.filesDropped(juce::StringArray("/a/trace.json"), 5, 5);
    view.filesDropped(juce::StringArray("/a/session.vtr"), 5, 5);
    ASSERT_EQ(window.Selections().size(), 2u);
    EXPECT_EQ(window.Selections()[0].kind, Kind::ImportedTrace);
    EXPECT_EQ(window.Selections()[0].file.GetPath().GetStdString(), "/a/trace.json");
    EXPECT_EQ(window.Selections()[1].kind, Kind::SavedTrace);
    EXPECT_EQ(window.Selections()[1].file.GetPath().GetStdString(), "/a/session.vtr");
    // The import is listed until it opens; the saved session is listed from its folder already.
    EXPECT_EQ(view.GetDataSources().size(), 1u);
    // The import is among the view's sources but has no row, as imports are offered in the import
    // button's menu instead.
    EXPECT_EQ(view.GetTree().getRootItem()->getNumSubItems(), 0);
}

// Drags arrive as the windowing system delivers them, through the window's peer and JUCE's
// own routing: over the list too, the screen outlines itself in the accept colour for one
// JSON file or saved session and in the decline colour for anything else, and only the wanted
// drops open.
TEST(SourceSelectionViewTest, DraggedFilesShowTheAcceptOrDeclineOutlineOnScreen) {
    Window window;
    window.setTopLeftPosition(40, 40);
    window.addToDesktop(0);
    window.setVisible(true);
    juce::ComponentPeer* peer = window.getPeer();
    ASSERT_NE(peer, nullptr);
    UITheme const& theme = UITheme::Instance();
    struct Case {
        juce::StringArray files;
        uint32_t outline;  // 0xRRGGBB
        bool imported;
    };
    // Only the low 24 bits of a theme colour are kept, because the screen grab is compared without
    // alpha.
    Case const cases[] = {
        {juce::StringArray("/a/notes.txt"), juce::Colour(theme.fileDeclineColor).getARGB() & 0xFFFFFFu, false},
        {juce::StringArray("/a/one.json", "/a/two.json"), juce::Colour(theme.fileDeclineColor).getARGB() & 0xFFFFFFu,
         false},
        {juce::StringArray("/a/TRACE.JSON"), juce::Colour(theme.fileDeclineColor).getARGB() & 0xFFFFFFu, false},
        {juce::StringArray("/a/trace.json"), juce::Colour(theme.fileAcceptColor).getARGB() & 0xFFFFFFu, true},
        {juce::StringArray("/a/session.vtr"), juce::Colour(theme.fileAcceptColor).getARGB() & 0xFFFFFFu, true},
    };
    juce::Rectangle<int> const screen = window.getScreenBounds();
    // The tree's bounds are relative to the view. The view fills the window from its corner, so
    // the same point also serves as a position in the peer.
    juce::Point<int> const overTheList = window.view.GetTree().getBounds().getCentre();
    for (Case const& c : cases) {
        SCOPED_TRACE(c.files.joinIntoString(",").toStdString());
        juce::ComponentPeer::DragInfo drag;
        drag.files = c.files;
        drag.position = overTheList;
        // The move is accepted for unwanted files too; otherwise the view would never get the
        // chance to show the decline outline.
        EXPECT_TRUE(peer->handleDragMove(drag));
        // The outline runs just inside the screen's edge.
        EXPECT_TRUE(test::PumpUntil([&] {
            test::ScreenGrab const grab(screen);
            return grab.IsValid() && grab.At(0, 300) == c.outline && grab.At(400, 599) == c.outline;
        })) << std::hex << test::ScreenGrab(screen).At(0, 300);

        // Selections add up over the loop, so each drop is judged by the difference it makes.
        size_t const before = window.Selections().size();
        peer->handleDragDrop(drag);
        // JUCE delivers a drop through an asynchronous message, so the loop has to run before the
        // result is checked.
        test::PumpFor(std::chrono::milliseconds(100));
        EXPECT_EQ(window.Selections().size(), before + (c.imported ? 1 : 0));
        EXPECT_EQ(window.view.dropState, 0);
        // dropState is back at 0 at once, but the pixels change only after a repaint, which is why
        // the screen is polled.
        EXPECT_TRUE(test::PumpUntil([&] { return test::ScreenGrab(screen).At(0, 300) != c.outline; }));
    }
    ASSERT_EQ(window.Selections().size(), 2u);
    EXPECT_EQ(window.Selections()[0].file.GetPath().GetStdString(), "/a/trace.json");
    EXPECT_EQ(window.Selections()[1].file.GetPath().GetStdString(), "/a/session.vtr");

    // Leaving the screen takes the outline away.
    juce::ComponentPeer::DragInfo drag;
    drag.files = juce::StringArray("/a/notes.txt");
    drag.position = overTheList;
    peer->handleDragMove(drag);
    // For a declined file the state is 1 during the drag, and leaving must bring it back to 0
    // without a drop.
    EXPECT_EQ(window.view.dropState, 1);
    peer->handleDragExit(drag);
    EXPECT_EQ(window.view.dropState, 0);
}

TEST(SourceSelectionViewTest, ImportTraceOffersRecentImportsBeforeTheChooser) {
    Window window;
    View& view = window.view;
    std::vector<std::vector<std::string>> menus;
    int menuAnswer = 0;
    int chooserCalls = 0;
    // Records the entries of each menu and answers with menuAnswer, which is captured by reference
    // so that later steps can change it. 0 is a dismissed menu, 1 is "Browse" and 2 is the first
    // recent path.
    view.showMenu = [&](juce::PopupMenu& menu, juce::Rectangle<int>) {
        std::vector<std::string> items;
        for (juce::PopupMenu::MenuItemIterator it(menu); it.next();)
            items.push_back(it.getItem().isSeparator ? "-" : it.getItem().text.toStdString());
        menus.push_back(items);
        return menuAnswer;
    };
    // Counts its calls, which tells a source picked in the chooser from one picked in the menu.
    view.chooseTraceFile = [&]() -> std::optional<juce::File> {
        ++chooserCalls;
        return juce::File("/picked/trace.json");
    };

    // 1. No recent import: the chooser opens at once, and the pick is imported.
    view.buttonClicked(&view.GetImportButton());
    EXPECT_TRUE(menus.empty());
    EXPECT_EQ(chooserCalls, 1);
    ASSERT_EQ(window.Selections().size(), 1u);
    EXPECT_EQ(window.Selections()[0].file.GetPath().GetStdString(), "/picked/trace.json");

    // 2. With recent imports: "Browse", a separator and the paths; dismissing does nothing.
    view.SetDataSources({{Kind::ImportedTrace, File("/recent/a.json")}, LocalSource("viewer")});
    // SetDataSources has replaced the list, including the import step 1 added, so the menu offers
    // /recent/a.json alone. The menu answers 0 here, so there is still one selection.
    view.buttonClicked(&view.GetImportButton());
    ASSERT_EQ(menus.size(), 1u);
    EXPECT_EQ(menus[0], (std::vector<std::string>{"Browse", "-", "/recent/a.json"}));
    EXPECT_EQ(window.Selections().size(), 1u);

    // 3. A recent path is chosen: it is posted; "Browse" opens the chooser.
    menuAnswer = 2;
    view.buttonClicked(&view.GetImportButton());
    ASSERT_EQ(window.Selections().size(), 2u);
    EXPECT_EQ(window.Selections()[1].file.GetPath().GetStdString(), "/recent/a.json");
    menuAnswer = 1;
    view.buttonClicked(&view.GetImportButton());
    // One call comes from step 1 and one from "Browse"; the recent path chosen in between did not
    // open the chooser.
    EXPECT_EQ(chooserCalls, 2);
}

TEST(SourceSelectionViewTest, SamplerAndExampleButtonsPostTheirEvents) {
    Window window;
    View& view = window.view;
    view.buttonClicked(&view.GetSamplerButton());
    // The caption changes on the click itself, with no answer from the sink, and a second click
    // turns it back. Both clicks post the same toggle event.
    view.buttonClicked(&view.GetExampleButton());
    EXPECT_EQ(view.GetExampleButton().getButtonText(), "Stop Example");
    view.buttonClicked(&view.GetExampleButton());
    EXPECT_EQ(view.GetExampleButton().getButtonText(), "Launch Example");
    EXPECT_EQ(window.EventsOfType<View::LaunchSampler>().size(), 1u);
    EXPECT_EQ(window.EventsOfType<View::ToggleExampleRunning>().size(), 2u);
}

TEST(SourceSelectionViewTest, DeleteRemovesOnlySavedTracesInsideTheTracesFolder) {
    test::TemporaryFolder folder;
    File const traces = folder.Child("Traces/");
    File const inside = traces.GetChildFile("session.vtr");
    File const outside = folder.Child("elsewhere/precious.vtr");
    // Writing this file also brings the Traces folder into being, which the symbolic link below
    // needs as its parent.
    ASSERT_TRUE(inside.ReplaceContents("x", 1));
    ASSERT_TRUE(outside.ReplaceContents("x", 1));
    std::filesystem::create_directory_symlink(outside.GetFolder().GetSTDPath(),
                                              traces.GetChildFile("link").GetSTDPath());

    Window window;
    View& view = window.view;
    view.tracesFolder = traces;
    // Answers 1, the delete entry, to whatever menu is shown.
    view.showMenu = [](juce::PopupMenu&, juce::Rectangle<int>) { return 1; };
    File const throughLink = traces.GetChildFile("link/precious.vtr");
    // The last three paths reach the same outside file: directly, through the link and through
    // "..". The latter two begin with the traces folder's path, so comparing path texts would let
    // them pass; the real location has to decide.
    for (File const& trace : {inside, outside, throughLink, traces.GetChildFile("../elsewhere/precious.vtr")}) {
        SCOPED_TRACE(trace.GetPath().GetStdString());
        // The list is replaced on each turn, so the trace under test is the only row, at index 0.
        view.SetDataSources({SavedSource(trace.GetPath().GetStdString())});
        view.GetTree().getRootItem()->getSubItem(0)->setSelected(true, true);
        view.ItemMenuRequested();
    }
    EXPECT_FALSE(inside.Exists());
    EXPECT_TRUE(outside.Exists());
    // Every request is answered, done or refused, so the application refreshes the list.
    EXPECT_EQ(window.EventsOfType<View::TraceFileDeleted>().size(), 4u);

    // Applications have no menu.
    view.SetDataSources({LocalSource("viewer")});
    view.GetTree().getRootItem()->getSubItem(0)->setSelected(true, true);
    view.ItemMenuRequested();
    // The menu callback would still answer 1, yet the count stays at 4, so a request on an
    // application posts no deletion.
    EXPECT_EQ(window.EventsOfType<View::TraceFileDeleted>().size(), 4u);
}

TEST(SourceSelectionViewTest, RoomBelowTheTitleGoesToGoFirstThenToTheList) {
    Window window;
    View& view = window.view;
    view.SetDataSources({LocalSource("viewer")});
    struct Case {
        int height;
        int treeHeight;
        int goHeight;
    };
    // At 223 nothing is left for either. The next 100 pixels go to GO!, which is full at 323.
    // Beyond that the list grows: 400 - 323 = 77. At 600 it takes 167 of the 277 pixels above 323,
    // so the list does not get all of a tall window.
    Case const cases[] = {{323, 0, 100}, {223, 0, 0}, {600, 167, 100}, {400, 77, 100}};
    for (Case const& c : cases) {
        SCOPED_TRACE(c.height);
        window.setSize(800, c.height);
        EXPECT_EQ(view.GetTree().getHeight(), c.treeHeight);
        EXPECT_EQ(view.GetGoButton().getHeight(), c.goHeight);
        EXPECT_EQ(view.GetGoButton().getWidth(), 350);
        // The window is always 800 wide here, so the button stays centred at 400 whatever the
        // height.
        EXPECT_EQ(view.GetGoButton().getBounds().getCentreX(), 400);
    }

    // A long saved-trace path widens the column, though its row shows only the file's name.
    std::string const longPath = "/home/user/Documents/Vespane/Traces/" + std::string(120, 'x') + "/session.vtr";
    view.SetDataSources({SavedSource(longPath)});
    // The width follows the full path, while the row's text is still the bare file name without
    // its extension.
    EXPECT_GT(view.GetTree().getWidth(), 400);
    EXPECT_EQ(RowTexts(view)[0].first, "session");
}

}  // namespace
}  // namespace kesh

namespace kesh {
namespace {

TEST(SourceSelectionViewTest, SelectedRowsAndSeparatorsTakeTheirLayers) {
    Window window;
    View& view = window.view;
    view.SetDataSources({LocalSource("viewer"), RemoteSource("beta", "server")});
    view.GetTree().getRootItem()->getSubItem(1)->setSelected(true, true);
    // The tree lays its rows out from the message loop.
    test::PumpFor(std::chrono::milliseconds(100));
    juce::Image const image = test::Snapshot(window);
    UITheme const& theme = UITheme::Instance();
    juce::Rectangle<int> const tree = view.GetTree().getBounds();
    // Rows are 24 pixels apart, with the separator on the last of them: y + 2 is in the first,
    // unselected row, y + 23 on its separator, and y + 24 + 2 in the second row, which is
    // selected.
    EXPECT_TRUE(test::PixelIs(image, tree.getX() + 2, tree.getY() + 2, juce::Colour(theme.layerColors[1])));
    EXPECT_TRUE(test::PixelIs(image, tree.getX() + 2, tree.getY() + 23, juce::Colour(theme.layerColors[6])));
    EXPECT_TRUE(test::PixelIs(image, tree.getX() + 2, tree.getY() + 24 + 2, juce::Colour(theme.layerColors[5])));
    // The screen's background, and the line above the scanning label.
    EXPECT_TRUE(test::PixelIs(image, 2, 2, juce::Colour(theme.layerColors[0])));
    juce::Rectangle<int> const label = view.GetScanningLabel().getBounds();
    // The line is a single pixel high and sits directly above the label, outside its bounds.
    EXPECT_TRUE(test::PixelIs(image, label.getX() + 1, label.getY() - 1, juce::Colour(theme.layerColors[6])));
}

}  // namespace
}  // namespace kesh
