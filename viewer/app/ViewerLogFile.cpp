#include "viewer/app/ViewerLogFile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <string>

namespace kesh {
namespace {

// The file opened and locked exclusively without waiting; none when another process holds it.
UniqueDescriptor TryHold(File const& file) {
    UniqueDescriptor opened(open(file.GetSTDPath().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (opened.value < 0 || flock(opened.value, LOCK_EX | LOCK_NB) != 0)
        return {};
    return opened;
}

constexpr char kMainName[] = "log.log";
constexpr char kBesidePrefix[] = "log-";

}  // namespace

ViewerLogFile ViewerLogFile::Claim(File const& folder) {
    ViewerLogFile log;
    folder.Create();
    log.file = folder.GetChildFile(kMainName);
    log.hold = TryHold(log.file);
    if (log.hold.value >= 0) {
        // Logs of viewers that ran beside an earlier one and have ended.
        if (std::optional<std::vector<File>> const logs = folder.ScanForChildren("log", false)) {
            for (File const& other : *logs) {
                if (!other.GetFileName().GetStdString().starts_with(kBesidePrefix))
                    continue;
                if (UniqueDescriptor const ended = TryHold(other); ended.value >= 0)
                    unlink(other.GetSTDPath().c_str());
            }
        }
        return log;
    }
    // Held by a running viewer, or not writable at all.
    UniqueDescriptor probe(open(log.file.GetSTDPath().c_str(), O_RDWR | O_CLOEXEC));
    if (probe.value < 0)
        return log;
    log.besideAnotherViewer = true;
    File const own = folder.GetChildFile((std::string(kBesidePrefix) + std::to_string(getpid()) + ".log").c_str());
    if (UniqueDescriptor held = TryHold(own); held.value >= 0) {
        log.file = own;
        log.hold = std::move(held);
    }
    return log;
}

}  // namespace kesh
