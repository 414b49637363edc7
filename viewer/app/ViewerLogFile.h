#pragma once

#include "viewer/app/UniqueDescriptor.h"

#include "kesh-core/IO/File.h"

namespace kesh {

// The log file of one running viewer. The first viewer on a home writes "log.log" and holds it
// while it runs; a viewer started beside it finds it held and writes "log-<process id>.log"
// instead of emptying the first one's. A viewer that gets "log.log" deletes the logs of such
// viewers that have ended, as it empties its own of the last run. Main thread.
class ViewerLogFile {
public:
    // In `folder`, made when missing. Without a hold (a folder that can't be written) the
    // file is "log.log" and nothing is held.
    static ViewerLogFile Claim(File const& folder);

    File const& GetFile() const { return file; }
    // Whether another viewer holds "log.log": one runs on this home.
    bool IsBesideAnotherViewer() const { return besideAnotherViewer; }

private:
    File file;
    UniqueDescriptor hold;
    bool besideAnotherViewer = false;
};

}  // namespace kesh
