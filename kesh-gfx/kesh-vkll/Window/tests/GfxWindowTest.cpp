// Displays and windows on the test X server (Xvfb, one 1280x800 screen, no window
// manager), looked at through a connection of the test's own.
#include "kesh-gfx/kesh-vkll/Window/GfxWindowLinux.h"

#include "kesh-core/tests/LogCapture.h"
#include "kesh-core/tests/ScopedEnvironment.h"
#include "kesh-gfx/kesh-vkll/Device/tests/VulkanTestPresentation.h"
#include "kesh-gfx/kesh-vkll/Window/GfxDisplay.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/shape.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace kesh {
namespace {

// Each test gets its own Xlib connection, opened in SetUp and closed in TearDown. The helpers ask
// the server what it holds for a window, so a test can compare that with what the window object
// reports about itself.
class GfxWindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        display = XOpenDisplay(nullptr);
        ASSERT_NE(display, nullptr) << "no X display: scripts/test.sh starts Xvfb for the tests";
    }
    void TearDown() override {
        // GoogleTest calls TearDown even when the assertion in SetUp failed, so the connection can
        // be null here, and XCloseDisplay would dereference it.
        if (display != nullptr)
            XCloseDisplay(display);
    }

    // The property's 32-bit items (as longs), empty when it is not set.
    std::vector<long> ReadProperty(unsigned long window, char const* name) {
        Atom type = 0;
        int format = 0;
        unsigned long count = 0;
        unsigned long remaining = 0;
        unsigned char* data = nullptr;
        std::vector<long> items;
        // The length of 64 counts 32-bit units, so at most 64 items come back. Both False
        // arguments matter: the first creates the atom when no client has named it yet, the second
        // leaves the property in place for later reads.
        XGetWindowProperty(display, window, XInternAtom(display, name, False), 0, 64, False, AnyPropertyType, &type,
                           &format, &count, &remaining, &data);
        // Xlib delivers format 32 items as C longs even where a long has 64 bits, so the cast has
        // to be to long. An unset property comes back with format 0 and fails this test.
        if (data != nullptr && format == 32)
            items.assign(reinterpret_cast<long*>(data), reinterpret_cast<long*>(data) + count);
        if (data != nullptr)
            XFree(data);
        return items;
    }

    std::string ReadText(unsigned long window, char const* name) {
        Atom type = 0;
        int format = 0;
        unsigned long count = 0;
        unsigned long remaining = 0;
        unsigned char* data = nullptr;
        XGetWindowProperty(display, window, XInternAtom(display, name, False), 0, 64, False, AnyPropertyType, &type,
                           &format, &count, &remaining, &data);
        // For format 8 the count is in bytes, and passing it spares the text from relying on a
        // terminator. An unset property or one of another format reads as empty text.
        std::string text = data != nullptr && format == 8 ? std::string(reinterpret_cast<char*>(data), count) : "";
        if (data != nullptr)
            XFree(data);
        return text;
    }

    int MapState(unsigned long window) {
        // IsViewable means that the window and all its ancestors are mapped; a mapped window
        // inside an unmapped parent reports IsUnviewable instead.
        XWindowAttributes attributes{};
        XGetWindowAttributes(display, window, &attributes);
        return attributes.map_state;
    }

    Display* display = nullptr;
};

TEST_F(GfxWindowTest, XvfbShowsOneMainDisplayOfItsScreen) {
    std::vector<GfxDisplay> const displays = GfxDisplay::EnumerateDisplays();
    // This must stop the test on failure, because front() of an empty list is undefined.
    ASSERT_EQ(displays.size(), 1u);
    GfxDisplay const& only = displays.front();
    EXPECT_TRUE(only.isMain);
    EXPECT_EQ(only.bounds, (Rectangle<int>{0, 0, 1280, 800}));
    // No panel or window manager reserves any part of the screen, so the work area is the whole of
    // it.
    EXPECT_EQ(only.workArea, only.bounds);
    EXPECT_EQ(only.nativeWidth, 1280u);
    EXPECT_EQ(only.nativeHeight, 800u);
    EXPECT_EQ(only.nativeScale, 1.0f);
    EXPECT_EQ(only.backingScale, 1);
    EXPECT_EQ(only.maximumFramesPerSecond, 60);
    EXPECT_FALSE(only.name.empty());
    EXPECT_EQ(only.secondName, only.name);
    // No EDID: the output's name stands for the UUID.
    EXPECT_TRUE(only.model.empty());
    EXPECT_FALSE(only.uuid.empty());

    // The rectangle lies wholly above and to the left of the screen and touches no display, yet
    // the lookup must still answer with the one there is.
    EXPECT_EQ(GfxDisplay::FindDisplayFor({-500, -500, -400, -400}).bounds, only.bounds);
}

// Run in a process of its own, which never reached an X server: the renderer's connection is
// kept once open.
TEST(GfxDisplayWithoutServerTest, FindDisplayForStillAnswers) {
    // The threadsafe style starts the test program afresh for the child and runs just this test in
    // it, so no connection opened by an earlier test is inherited, as it would be after a plain
    // fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto check = [] {
        // DISPLAY has to change before the first display call, since a connection made earlier
        // would be kept. std::exit leaves the lambda without restoring the variable, which affects
        // the child process alone.
        test::ScopedEnvironment noServer("DISPLAY", ":9999");
        if (!GfxDisplay::EnumerateDisplays().empty())
            std::exit(1);
        GfxDisplay const fallback = GfxDisplay::FindDisplayFor({0, 0, 10, 10});
        bool const sound = fallback.isMain && fallback.nativeScale == 1.0f && fallback.backingScale == 1 &&
                           fallback.bounds.GetWidth() > 0;
        // Each way out has its own code, so a failure shows which check broke: 1 for displays
        // found without a server, 2 for a bad fallback.
        std::exit(sound ? 0 : 2);
    };
    EXPECT_EXIT(check(), ::testing::ExitedWithCode(0), "");
}

TEST_F(GfxWindowTest, AnOwnWindowCarriesItsHintsAndSwallowsInput) {
    // The rectangle is left, top, right, bottom: 420 - 100 gives the 320 pixels of width and 290 -
    // 50 the 240 of height expected below.
    std::unique_ptr<GfxWindow> window = GfxWindow::Create({100, 50, 420, 290}, "Timeline", true, {});
    ASSERT_NE(window, nullptr);
    window->SetAlwaysOnTop(true);
    window->Show();
    unsigned long const id = window->GetNativeView();
    // The test asks over another connection and has processed no events, so this holds only if the
    // requests made by Show have reached the server by now.
    EXPECT_EQ(MapState(id), IsViewable);
    EXPECT_EQ(ReadText(id, "WM_NAME"), "Timeline");
    EXPECT_EQ(ReadText(id, "_NET_WM_NAME"), "Timeline");
    // Flags: decorations given, and none of them.
    EXPECT_EQ(ReadProperty(id, "_MOTIF_WM_HINTS"), (std::vector<long>{2, 0, 0, 0, 0}));
    EXPECT_EQ(ReadProperty(id, "_NET_WM_STATE"),
              std::vector<long>{static_cast<long>(XInternAtom(display, "_NET_WM_STATE_ABOVE", False))});
    // Nobody listens for pointer or keys on it.
    XWindowAttributes attributes{};
    XGetWindowAttributes(display, id, &attributes);
    long const input = ButtonPressMask | ButtonReleaseMask | PointerMotionMask | KeyPressMask | KeyReleaseMask;
    // all_event_masks joins the selections of every client, so it covers the window's own
    // connection too.
    EXPECT_EQ(attributes.all_event_masks & input, 0);
    EXPECT_EQ(window->GetBounds(), (Rectangle<int>{100, 50, 420, 290}));
    EXPECT_EQ(window->GetPixelWidth(), 320u);
    EXPECT_EQ(window->GetPixelHeight(), 240u);
    EXPECT_EQ(window->GetPPI(), 72.0f);

    window->SetBorderless(false);
    window->SetAlwaysOnTop(false);
    // The third item holds the decorations, and 1 asks for all of them; the leading 2 still marks
    // that item as the valid one.
    EXPECT_EQ(ReadProperty(id, "_MOTIF_WM_HINTS"), (std::vector<long>{2, 0, 1, 0, 0}));
}

TEST_F(GfxWindowTest, EventsBringBoundsFocusAndTheCloseRequest) {
    std::unique_ptr<GfxWindow> created = GfxWindow::Create({0, 0, 200, 100}, "Events", true, {});
    ASSERT_NE(created, nullptr);
    // The static_cast checks nothing; it relies on Create making a GfxWindowLinux on this
    // platform.
    auto& window = static_cast<GfxWindowLinux&>(*created);
    window.Show();
    unsigned long const id = window.GetNativeView();

    // 1. Someone else (a window manager) moves and resizes it.
    XMoveResizeWindow(display, id, 30, 40, 300, 150);
    // XSync waits until the server has carried out the request, so the resulting events exist
    // before ProcessEvents looks for them. The same holds for each XSync below.
    XSync(display, False);
    // The server refuses focus to a window that is not viewable, so this has to come after Show.
    XSetInputFocus(display, id, RevertToNone, CurrentTime);
    XSync(display, False);
    window.ProcessEvents();
    // Left 30 plus width 300 gives right 330, and top 40 plus height 150 gives bottom 190.
    EXPECT_EQ(window.GetBounds(), (Rectangle<int>{30, 40, 330, 190}));
    EXPECT_EQ(window.GetPixelWidth(), 300u);
    EXPECT_EQ(window.GetPixelHeight(), 150u);
    EXPECT_TRUE(window.HasFocus());

    // 2. Unmapped by someone else while shown: minimized, until mapped again.
    XUnmapWindow(display, id);
    XSync(display, False);
    window.ProcessEvents();
    EXPECT_TRUE(window.IsMinimized());
    XMapWindow(display, id);
    XSync(display, False);
    window.ProcessEvents();
    EXPECT_FALSE(window.IsMinimized());

    // 3. The close button: WM_DELETE_WINDOW closes and hides it, for good.
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = id;
    event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
    // With an empty event mask the server sends the event to the client that created the window,
    // whatever events that client selected.
    XSendEvent(display, id, False, NoEventMask, &event);
    XSync(display, False);
    // The message changes nothing until ProcessEvents reads it, hence the check on both sides of
    // the call.
    EXPECT_FALSE(window.IsClosed());
    window.ProcessEvents();
    EXPECT_TRUE(window.IsClosed());
    EXPECT_EQ(MapState(id), IsUnmapped);
    // Closing unmaps the window too, but that must not count as the minimizing of step 2, where
    // another client unmapped it.
    EXPECT_FALSE(window.IsMinimized());
}

TEST_F(GfxWindowTest, AChildViewLetsInputThroughAndFollowsItsBounds) {
    // Declared before the view so that it is destroyed after it; the host's window has to outlive
    // its child.
    std::unique_ptr<test::TestWindow> host = test::TestWindow::Create(640, 480);
    ASSERT_NE(host, nullptr);

    // Bounds in pixels of the host's window.
    std::unique_ptr<GfxWindow> view =
        GfxWindow::Create({10, 20, 110, 70}, "View", false, NativeWindowHandle{host->GetSurface().window});
    ASSERT_NE(view, nullptr);
    view->Show();
    unsigned long const id = view->GetNativeView();
    Window root = 0;
    Window parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    ASSERT_NE(XQueryTree(display, id, &root, &parent, &children, &count), 0);
    if (children != nullptr)
        XFree(children);
    // The server's own tree shows that the view is a real child of the host and not a top-level
    // window placed over it.
    EXPECT_EQ(parent, host->GetSurface().window);
    XWindowAttributes attributes{};
    XGetWindowAttributes(display, id, &attributes);
    // The server gives positions relative to the parent, so these match the bounds passed to
    // Create; the width is 110 - 10.
    EXPECT_EQ(attributes.x, 10);
    EXPECT_EQ(attributes.y, 20);
    EXPECT_EQ(attributes.width, 100);

    // No input region at all: every click falls through to the host.
    int rectangles = -1;
    int ordering = 0;
    XRectangle* region = XShapeGetRectangles(display, id, ShapeInput, &rectangles, &ordering);
    EXPECT_EQ(rectangles, 0);
    if (region != nullptr)
        XFree(region);

    // Its bounds are the rectangle given, at once.
    Rectangle<int> const moved{200, 100, 300, 150};
    view->SetBounds(moved);
    EXPECT_EQ(view->GetBounds(), moved);
    XGetWindowAttributes(display, id, &attributes);
    EXPECT_EQ(attributes.x, 200);
    EXPECT_EQ(attributes.y, 100);

    // Empty bounds unmap it; a size brings it back.
    view->SetBounds({0, 0, 0, 50});
    EXPECT_EQ(MapState(id), IsUnmapped);
    EXPECT_EQ(view->GetPixelWidth(), 0u);
    // Show is not called again: the view has to remember that it was shown before its bounds
    // became empty.
    view->SetBounds(moved);
    EXPECT_EQ(MapState(id), IsViewable);
}

TEST_F(GfxWindowTest, AParentThatDoesNotExistFailsWithALine) {
    test::LogCapture log;
    // An ID in the test connection's own range that it never used.
    unsigned long const missing = XAllocID(display);
    // Xlib's default error handler ends the process on a bad window, so a null result also shows
    // that the error was caught.
    EXPECT_EQ(GfxWindow::Create({0, 0, 100, 100}, "Orphan", true, NativeWindowHandle{missing}), nullptr);
    ASSERT_EQ(log.texts.size(), 1u);
    // Only the start of the line is compared, which leaves the wording after it free to change.
    EXPECT_NE(log.texts[0].find("Cannot create window 'Orphan': its parent X window"), std::string::npos);
}

}  // namespace
}  // namespace kesh
