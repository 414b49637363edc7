// The main of the test suites that drive JUCE components: GoogleTest with JUCE's message
// loop on the main thread, which the tests pump themselves (tests/support/GuiTest.h).
#include <juce_gui_basics/juce_gui_basics.h>

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace juce {
// JUCE's web view runs WebKit in a child process, started as this program again.
extern int juce_gtkWebkitMain(int argc, char const* argv[]);
}  // namespace juce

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
    juce::ScopedJuceInitialiser_GUI juceSession;
    return RUN_ALL_TESTS();
}
