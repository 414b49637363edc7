// The viewer's program: JUCE's application main over the Application.
#include "viewer/app/Application.h"
#include "viewer/app/CommandLine.h"
#include "viewer/app/SessionCache.h"

#include "kesh-core/FileSystem/FileSystem.h"
#include "kesh-core/ProductInfo.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <X11/Xlib.h>

#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace juce {
// JUCE's web view runs WebKit in a child process, started as this program again.
extern int juce_gtkWebkitMain(int argc, char const* argv[]);
}  // namespace juce

namespace {

// Whether the X display in DISPLAY opens; when not, says so on stderr with how to run the
// viewer, since without a display its window would be shown nowhere and nothing else tells.
bool CanOpenDisplay() {
    char const* name = std::getenv("DISPLAY");
    if (name != nullptr && *name != 0) {
        if (Display* display = XOpenDisplay(name)) {
            XCloseDisplay(display);
            return true;
        }
        std::fprintf(stderr, "Vespane: the X display '%s' can't be opened: no X server answers there, or it refuses "
                             "this user.\n", name);
    } else {
        std::fprintf(stderr, "Vespane: no X display is set (DISPLAY is empty), so there is nowhere to show the "
                             "viewer's window.\n");
    }
    std::fprintf(stderr, "Run it on a desktop, or with scripts/run.sh from its source folder, which starts it on a "
                         "virtual display (Xvfb) when none is set.\n");
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    // The deletion of the session folders a quit discarded, which goes on after that viewer ended.
    if (kesh::SessionCache::RunDeleterIfAsked(argc, argv))
        return 0;
    if (argc >= 2 && std::strcmp(argv[1], "--juce-gtkwebkitfork-child") == 0) {
        // The web child (and with it WebKit's processes) ends with the viewer, however the
        // viewer ends. A viewer that died before this line has left the child to init.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() == 1)
            std::_Exit(1);
        std::_Exit(juce::juce_gtkWebkitMain(argc, const_cast<char const**>(argv)));
    }
    // Answered before anything starts: help needs no display, and a line that is wrong is told
    // where it was typed (the viewer starts all the same, and its log says so too).
    kesh::CommandLine const commandLine = kesh::CommandLine::Parse(std::vector<std::string>(argv + 1, argv + argc));
    if (commandLine.outcome == kesh::CommandLine::Outcome::Help) {
        std::fputs(kesh::CommandLine::GetUsage().c_str(), stdout);
        return 0;
    }
    if (commandLine.outcome == kesh::CommandLine::Outcome::Malformed)
        std::fprintf(stderr, "Vespane: %s.\n%s", commandLine.problem.c_str(), kesh::CommandLine::GetUsage().c_str());
    // What the viewer keeps for itself (settings, log, pipeline cache, session stores with
    // the function names of every sampled process) is for its user alone, whatever the
    // umask; the sessions the user saves keep the user's umask. Set while this is the only thread.
    kesh::FileSystem::SetDocumentMask(umask(077));
    // The renderer's swapchains talk to the X server from the render thread.
    XInitThreads();
    // Before anything starts: the log, the REST server and discovery are of no use unseen.
    if (!CanOpenDisplay())
        return 1;
    kesh::ProductInfo::SetCurrent(kesh::ProductInfo::GetViewer());
    juce::JUCEApplicationBase::createInstance = []() -> juce::JUCEApplicationBase* {
        return new kesh::Application(kesh::File(kesh::String("/proc/self/exe")));
    };
    return juce::JUCEApplicationBase::main(argc, const_cast<char const**>(argv));
}
