#pragma once

#include "kesh-core/IO/File.h"
#include "kesh-core/String.h"

#include <cstdint>
#include <functional>
#include <vector>

namespace kesh {

// The program's crash handling. Reports stay on this machine: nothing is sent anywhere. It
// sets the signal dispositions:
// - SIGPIPE is ignored (a closed pipe or socket is an error value, not a death);
// - SIGINT, SIGTERM and SIGHUP ask for a clean quit: the handler writes a byte into a pipe
//   that the message loop reads, which then calls `onQuitRequested` on the message thread;
// - SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT and SIGTRAP write "Crashing due to signal N" to
//   standard error and to every attached file, then, once `WriteReportsTo` named a folder, one
//   report folder (see CrashReports.h), then die of the same signal. The handler runs on an
//   alternate stack (a stack overflow of the main thread reports too), allocates nothing and
//   takes no lock: the backtrace holds addresses only, symbolised at the next start. A report
//   is written under a hidden name and renamed when complete; a failure on the way (a full
//   disk, a crash inside the handler) removes what it can and still ends with the signal;
// - SIGALRM, SIGVTALRM, SIGPROF, SIGUSR1, SIGUSR2, SIGXCPU and SIGXFSZ write the same line and
//   abort, without a report.
// At most one handler exists; constructing a second ends the process. Main (message)
// thread, after JUCE's message manager exists (JUCE sets SIGINT up when it starts).
class CrashHandler {
public:
    CrashHandler();
    // The quit signals take their default action again; the crash signals keep reporting to
    // standard error, and reports carry no attachment any more.
    ~CrashHandler();
    CrashHandler(CrashHandler const&) = delete;
    CrashHandler& operator=(CrashHandler const&) = delete;

    // Attaches the file to every report and appends the crash line to it. At most eight files;
    // a file whose path or name is too long for the handler's buffers is refused (logged).
    void AddAttachment(File const& file);

    // From now on a crash leaves a report in `folder` (made when missing) that names
    // `programVersion`; false, logged, when the path is too long for the handler's buffers.
    bool WriteReportsTo(File const& folder, String const& programVersion);

    struct Attachment {
        String fileName;
        std::vector<uint8_t> data;
        String contentType;
    };
    // What a report made now would carry: per attached file, in order, its name with its
    // extension, its whole current content and "text/plain".
    std::vector<Attachment> GetReportAttachments() const;

    // Called on the message thread after a quit signal; by default asks the running JUCE
    // application to quit.
    std::function<void()> onQuitRequested;

private:
    std::vector<File> additionalFiles;
    int quitPipe[2] = {-1, -1};
};

}  // namespace kesh
