#include "viewer/ui/DialogWindowSaveSession.h"

#include "viewer/ui/tests/TestApplication.h"

#include "tests/support/GuiTest.h"

#include <gtest/gtest.h>

#include <string>

namespace kesh {
namespace {

class SaveSessionDialogTest : public ::testing::Test {
protected:
    SaveSessionDialogTest() {
        app.saveDialog = &dialog;
        EXPECT_TRUE(app.GetTracesFolder().GetChildFile("Old.vtr").ReplaceContents("x", 1));
        EXPECT_TRUE(app.GetTracesFolder().GetChildFile("Kept/").Create());
    }

    ComponentSaveSession& Content() { return dialog.GetContent(); }

    // Types the whole name as the user would, and waits for the editor's change message.
    void Type(juce::String const& name) {
        juce::TextEditor& editor = Content().GetNameEditor();
        editor.setText(name, true);
        test::PumpFor(std::chrono::milliseconds(30));
    }

    std::string Message() { return Content().GetMessageLabel().getText().toStdString(); }

    test::TestApplication app;
    DialogWindowSaveSession dialog{app};
};

TEST_F(SaveSessionDialogTest, LaysOutTheRowsLabelAndButtons) {
    EXPECT_FALSE(dialog.isVisible());
    EXPECT_EQ(dialog.getName(), "Save Session");
    EXPECT_EQ(Content().getBounds(), juce::Rectangle<int>(0, 0, 400, 163));
    // The rows' widths follow the property row's own stacking; their places are the dialog's.
    EXPECT_EQ(Content().GetNameRow().getPosition(), juce::Point<int>(8, 12));
    EXPECT_EQ(Content().GetArchiveRow().getPosition(), juce::Point<int>(8, 38));
    EXPECT_EQ(Content().GetNameRow().getHeight(), 20);
    EXPECT_EQ(Content().GetMessageLabel().getBounds(), juce::Rectangle<int>(8, 58, 384, 73));
    EXPECT_EQ(Content().GetSaveButton().getBounds(), juce::Rectangle<int>(90, 131, 100, 20));
    EXPECT_EQ(Content().GetCancelButton().getBounds(), juce::Rectangle<int>(210, 131, 100, 20));
    // The spinning indicator: a square centred in (16, 66, 368, 57).
    EXPECT_EQ(Content().GetProgressIndicator().getBounds(), juce::Rectangle<int>(171, 66, 57, 57));
    EXPECT_EQ(Content().GetNameEditor().getTextToShowWhenEmpty(), "Enter trace name");
    EXPECT_TRUE(Content().GetArchiveToggle().getToggleState());
}

TEST_F(SaveSessionDialogTest, MessagesFollowTheNameInOrderAndSaveOnlyWithoutAProblem) {
    struct Case {
        char const* name;
        bool connected;
        char const* message;  // empty: the label is hidden
        bool saveEnabled;
    };
    Case const cases[] = {
        {"", false, "Name cannot be empty.\n", false},
        {"a", false, "", true},
        {"Old", false, "Tracefile already exists.\n", false},
        {"Kept", false, "Tracefile already exists.\n", false},
        {"old", false, "", true},  // as typed: the folder's file is "Old.vtr"
        {"a/b", false, "Name cannot contain special characters.\n", false},
        {"x#y", false, "Name cannot contain special characters.\n", false},
        {"Kept#", false, "Name cannot contain special characters.\n", false},
        {"", true, "Name cannot be empty.\nSession will disconnect prior to saving.", false},
        {"run", true, "Session will disconnect prior to saving.", true},
        {"   ", false, "", true},
        {"v1.2.3", false, "", true},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        Content().sessionConnected = c.connected;
        Type(c.name);
        Content().UpdateErrorState();
        EXPECT_EQ(Content().GetMessageLabel().isVisible(), c.message[0] != '\0');
        if (c.message[0] != '\0') {
            EXPECT_EQ(Message(), c.message);
        }
        EXPECT_EQ(Content().GetSaveButton().isEnabled(), c.saveEnabled);
    }

    // The name the save writes, the name and ".vtr" for an archive or the name alone for a
    // folder, must fit the file system's limit (255 bytes, not characters), or the save would
    // fail only after writing the whole session.
    std::string const accents = [] {
        std::string text;
        for (int i = 0; i < 126; ++i)
            text += "\xC3\xA9";
        return text;
    }();
    struct Long {
        std::string name;
        bool archive;
        bool fits;
    };
    Long const longNames[] = {{std::string(251, 'n'), true, true},  {std::string(252, 'n'), true, false},
                              {accents, true, false},               {accents.substr(0, 250) + "x", true, true},
                              {std::string(252, 'n'), false, true}, {std::string(255, 'n'), false, true},
                              {accents, false, true},               {std::string(256, 'n'), false, false}};
    for (Long const& c : longNames) {
        SCOPED_TRACE(std::to_string(c.name.size()) + (c.archive ? " archive" : " folder"));
        Content().sessionConnected = false;
        Content().GetArchiveToggle().setToggleState(c.archive, juce::sendNotificationSync);
        Type(juce::String::fromUTF8(c.name.c_str()));
        EXPECT_EQ(Content().GetSaveButton().isEnabled(), c.fits);
        EXPECT_EQ(Message(), c.fits ? "" : "Name is too long: a file name takes at most 255 bytes.\n");
    }
    // Ticking Archive checks the longer name at once.
    Content().GetArchiveToggle().setToggleState(false, juce::sendNotificationSync);
    Type(juce::String(std::string(253, 'n').c_str()));
    EXPECT_TRUE(Content().GetSaveButton().isEnabled());
    Content().GetArchiveToggle().setToggleState(true, juce::sendNotificationSync);
    EXPECT_EQ(Message(), "Name is too long: a file name takes at most 255 bytes.\n");
    EXPECT_FALSE(Content().GetSaveButton().isEnabled());

    // Typing is enough: no explicit check between keystrokes.
    Content().sessionConnected = false;
    Type("");
    EXPECT_EQ(Message(), "Name cannot be empty.\n");
    Type("b");
    EXPECT_FALSE(Content().GetMessageLabel().isVisible());
    EXPECT_TRUE(Content().GetSaveButton().isEnabled());
    // Toggling the archive flag changes no message.
    Content().GetArchiveToggle().triggerClick();
    test::PumpFor(std::chrono::milliseconds(30));
    EXPECT_FALSE(Content().GetMessageLabel().isVisible());
    EXPECT_TRUE(Content().GetSaveButton().isEnabled());
}

TEST_F(SaveSessionDialogTest, SavePostsTheEventAndBlocksInputUntilTheSaveEnds) {
    juce::Component elsewhere;  // another window of the viewer
    elsewhere.setSize(100, 100);
    elsewhere.addToDesktop(0);
    elsewhere.setVisible(true);
    dialog.centreWithSize(400, 163);
    dialog.setVisible(true);

    Type("Run 1");
    Content().GetArchiveToggle().setToggleState(false, juce::sendNotificationSync);
    Content().GetSaveButton().triggerClick();
    ASSERT_TRUE(test::PumpUntil([&] { return !app.sink.GetEvents().empty(); }));

    auto const saves = app.sink.EventsOfType<DialogWindowSaveSession::Save>();
    ASSERT_EQ(saves.size(), 1u);
    EXPECT_EQ(saves[0]->name, String("Run 1"));
    EXPECT_FALSE(saves[0]->archive);

    // Busy: the first progress sample of a save is 0, which must not release the viewer.
    for (float const progress : {0.01f, 0.0f, 0.5f}) {
        SCOPED_TRACE(progress);
        Content().SetSaveProgress(progress);
        EXPECT_TRUE(Content().IsBusy());
        EXPECT_TRUE(Content().GetProgressIndicator().isVisible());
        EXPECT_FALSE(Content().GetMessageLabel().isVisible());
        EXPECT_FALSE(Content().GetSaveButton().isEnabled());
        EXPECT_FALSE(Content().GetCancelButton().isEnabled());
        EXPECT_FALSE(Content().GetNameEditor().isEnabled());
        EXPECT_FALSE(Content().GetArchiveToggle().isEnabled());
        EXPECT_TRUE(elsewhere.isCurrentlyBlockedByAnotherModalComponent());
    }
    dialog.closeButtonPressed();
    EXPECT_TRUE(dialog.isVisible());

    Content().FinishSave();
    EXPECT_FALSE(Content().IsBusy());
    EXPECT_FALSE(Content().GetProgressIndicator().isVisible());
    EXPECT_TRUE(Content().GetSaveButton().isEnabled());
    EXPECT_TRUE(Content().GetCancelButton().isEnabled());
    EXPECT_FALSE(elsewhere.isCurrentlyBlockedByAnotherModalComponent());

    Content().GetCancelButton().triggerClick();
    ASSERT_TRUE(test::PumpUntil([&] { return !dialog.isVisible(); }));
    dialog.setVisible(true);
    dialog.closeButtonPressed();
    EXPECT_FALSE(dialog.isVisible());
}

// The name field has the keyboard focus as the dialog opens; a key goes to the focused
// component and up through its parents until one takes it, as JUCE delivers the window
// system's keys (the window system's own focus is left out: without a window manager it
// comes and goes with the test screen). Return saves only a name that can be saved, and
// Escape cancels, from the name field and from the archive toggle alike.
TEST_F(SaveSessionDialogTest, TypingGoesToTheNameReturnSavesAndEscapeCancels) {
    dialog.centreWithSize(400, 163);
    dialog.setVisible(true);
    juce::TextEditor& name = Content().GetNameEditor();
    EXPECT_TRUE(name.hasKeyboardFocus(false));
    // A window manager activates the new window: JUCE hands the focus to the window itself.
    ASSERT_NE(dialog.getPeer(), nullptr);
    dialog.getPeer()->handleFocusGain();
    EXPECT_TRUE(name.hasKeyboardFocus(false));
    auto const press = [](juce::Component& focused, juce::KeyPress const& key) {
        for (juce::Component* target = &focused; target != nullptr; target = target->getParentComponent()) {
            if (target->keyPressed(key))
                break;
        }
        test::PumpFor(std::chrono::milliseconds(30));
    };

    press(name, juce::KeyPress(juce::KeyPress::returnKey));
    EXPECT_TRUE(app.sink.GetEvents().empty());
    for (char const c : std::string("Run 2"))
        press(name, juce::KeyPress(c, 0, static_cast<juce::juce_wchar>(c)));
    EXPECT_EQ(name.getText(), "Run 2");
    press(name, juce::KeyPress(juce::KeyPress::returnKey));
    auto const saves = app.sink.EventsOfType<DialogWindowSaveSession::Save>();
    ASSERT_EQ(saves.size(), 1u);
    EXPECT_EQ(saves[0]->name, String("Run 2"));
    // Busy, Escape changes nothing; afterwards it cancels, also from the archive toggle.
    press(dialog, juce::KeyPress(juce::KeyPress::escapeKey));
    EXPECT_TRUE(dialog.isVisible());
    Content().FinishSave();
    press(Content().GetArchiveToggle(), juce::KeyPress(juce::KeyPress::escapeKey));
    EXPECT_FALSE(dialog.isVisible());

    // Opened again with the focus elsewhere, the name field has it again.
    dialog.setVisible(true);
    Content().GetSaveButton().grabKeyboardFocus();
    dialog.setVisible(false);
    dialog.setVisible(true);
    EXPECT_TRUE(name.hasKeyboardFocus(false));
    press(name, juce::KeyPress(juce::KeyPress::escapeKey));
    EXPECT_FALSE(dialog.isVisible());

    // Opened again, the last name is selected: Return keeps it, typing replaces it.
    dialog.setVisible(true);
    EXPECT_EQ(name.getHighlightedRegion(), juce::Range<int>(0, 5));
    press(name, juce::KeyPress(juce::KeyPress::returnKey));
    ASSERT_EQ(app.sink.EventsOfType<DialogWindowSaveSession::Save>().size(), 2u);
    EXPECT_EQ(app.sink.EventsOfType<DialogWindowSaveSession::Save>()[1]->name, String("Run 2"));
    Content().FinishSave();
    dialog.setVisible(true);
    for (char const c : std::string("Run 3"))
        press(name, juce::KeyPress(c, 0, static_cast<juce::juce_wchar>(c)));
    EXPECT_EQ(name.getText(), "Run 3");
}

}  // namespace
}  // namespace kesh
