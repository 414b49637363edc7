#pragma once

#include "kesh-core/IO/File.h"
#include "kesh-core/String.h"

#include <cstdint>
#include <functional>
#include <vector>

namespace kesh {

// The program's crash handling. There is no crash reporter on this platform: the handler
// keeps the files a report would carry (the log), answers what a report's attachments would
// be, and sends nothing anywhere. It sets the signal dispositions:
// - SIGPIPE is ignored (a closed pipe or socket is an error value, not a death);
// - SIGINT, SIGTERM and SIGHUP ask for a clean quit: the handler writes a byte into a pipe
//   that the message loop reads, which then calls `onQuitRequested` on the message thread;
// - SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGXCPU and SIGXFSZ write "Crashing due to
//   signal N" to standard error and to every attached file, without allocating or locking,
//   then die of the same signal (on an alternate stack, so a stack overflow reports too).
// At most one handler exists; constructing a second ends the process. Main (message)
// thread, after JUCE's message manager exists (JUCE sets SIGINT up when it starts).
class CrashHandler {
public:
    CrashHandler();
    // The quit signals take their default action again; the crash signals keep reporting to
    // standard error only.
    ~CrashHandler();
    CrashHandler(CrashHandler const&) = delete;
    CrashHandler& operator=(CrashHandler const&) = delete;

    // Attaches the file to every report and appends the crash line to it. At most eight files.
    void AddAttachment(File const& file);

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
