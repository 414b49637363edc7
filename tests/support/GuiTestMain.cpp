// The main of the test suites that drive JUCE components: GoogleTest with JUCE's message
// loop on the main thread, which the tests pump themselves (tests/support/GuiTest.h).
#include <juce_gui_basics/juce_gui_basics.h>

#include <gtest/gtest.h>

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace juce {
// JUCE's web view runs WebKit in a child process, started as this program again.
extern int juce_gtkWebkitMain(int argc, char const* argv[]);
}  // namespace juce

namespace {

// The keys and pointer buttons the X server holds down, named; empty when it holds none, or
// without a display. A press whose release never reached the server (as xdotool's, when the
// window it typed into closed at the press) is repeated by the server into whichever window has
// the focus from then on: on the run's shared screen, the boxes and dialogs of every later test.
std::string HeldInput() {
    Display* const display = XOpenDisplay(nullptr);
    if (display == nullptr)
        return {};
    std::string held;
    char keys[32] = {};
    XQueryKeymap(display, keys);
    for (int code = 0; code < 256; ++code) {
        if ((keys[code / 8] & (1 << (code % 8))) == 0)
            continue;
        char const* const name = XKeysymToString(XkbKeycodeToKeysym(display, static_cast<KeyCode>(code), 0, 0));
        held += std::string(held.empty() ? "" : ", ") + "key " + (name != nullptr ? name : std::to_string(code));
    }
    Window root = 0;
    Window child = 0;
    int screenX = 0;
    int screenY = 0;
    int windowX = 0;
    int windowY = 0;
    unsigned int mask = 0;
    XQueryPointer(display, DefaultRootWindow(display), &root, &child, &screenX, &screenY, &windowX, &windowY, &mask);
    for (unsigned int button = 1; button <= 5; ++button) {
        if ((mask & (Button1Mask << (button - 1))) != 0)
            held += std::string(held.empty() ? "" : ", ") + "pointer button " + std::to_string(button);
    }
    XCloseDisplay(display);
    return held;
}

}  // namespace

int main(int argc, char** argv) {
    // The child ends without the exit handlers: what WebKit and GTK keep is theirs, and the
    // leak check's thread crashes in that process and then never lets it end.
    if (argc >= 2 && std::strcmp(argv[1], "--juce-gtkwebkitfork-child") == 0) {
        // The web child ends with the test process, however that ends.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() == 1)
            std::_Exit(1);
        std::_Exit(juce::juce_gtkWebkitMain(argc, const_cast<char const**>(argv)));
    }
    // With an application factory set, JUCE starts that child through exec: a plain fork of
    // a process under AddressSanitizer can deadlock on the sanitizer's allocator lock. The
    // factory itself is never called.
    juce::JUCEApplicationBase::createInstance = []() -> juce::JUCEApplicationBase* { return nullptr; };

    testing::InitGoogleTest(&argc, argv);
    // Listing the tests (as CTest does to register them) needs no display.
    if (testing::GTEST_FLAG(list_tests))
        return RUN_ALL_TESTS();
    // Checked before any window opens: this run's windows would take the repeated presses.
    if (std::string const held = HeldInput(); !held.empty()) {
        std::fprintf(stderr,
                     "The X server holds %s down: an earlier program on this screen pressed it and its release never "
                     "came, and the server repeats it into this test's windows.\n",
                     held.c_str());
        return 1;
    }
    juce::ScopedJuceInitialiser_GUI juceSession;
    return RUN_ALL_TESTS();
}
