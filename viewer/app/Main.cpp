// The viewer's program: JUCE's application main over the Application.
#include "viewer/app/Application.h"
#include "viewer/app/SessionCache.h"

#include "kesh-core/FileSystem/FileSystem.h"
#include "kesh-core/ProductInfo.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <X11/Xlib.h>

#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace juce {
// JUCE's web view runs WebKit in a child process, started as this program again.
extern int juce_gtkWebkitMain(int argc, char const* argv[]);
}  // namespace juce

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
    // What the viewer keeps for itself (settings, log, pipeline cache, session stores with
    // the function names of every sampled process) is for its user alone, whatever the
    // umask; the sessions the user saves keep the user's umask. Set while this is the only thread.
    kesh::FileSystem::SetDocumentMask(umask(077));
    // The renderer's swapchains talk to the X server from the render thread.
    XInitThreads();
    kesh::ProductInfo::SetCurrent(kesh::ProductInfo::GetViewer());
    juce::JUCEApplicationBase::createInstance = []() -> juce::JUCEApplicationBase* {
        return new kesh::Application(kesh::File(kesh::String("/proc/self/exe")));
    };
    return juce::JUCEApplicationBase::main(argc, const_cast<char const**>(argv));
}
