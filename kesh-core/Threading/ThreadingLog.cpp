/*
 * Builds one line from a report and passes it to the function in a process-wide atomic pointer, or
 * to standard error while that is null.
 */
#include "kesh-core/Threading/ThreadingLog.h"

#include <atomic>
#include <cstdio>
#include <cstring>

namespace kesh {

namespace {
std::atomic<ThreadingLog::Sink> sink{nullptr};

void WriteToStandardError(ThreadingLog::Severity severity, String const& line) {
    char const* tag = severity == ThreadingLog::Severity::Error ? "ERRR: " : "WARN: ";
    std::fprintf(stderr, "%s%s\n", tag, line.GetCString());
}
}  // namespace

void ThreadingLog::SetSink(Sink newSink) {
    sink.store(newSink, std::memory_order_release);
}

void ThreadingLog::Print(Severity severity, char const* file, int line, String const& text) {
    char const* slash = std::strrchr(file, '/');
    String const fileName(slash != nullptr ? slash + 1 : file);
    String const message = fileName + "(Ln." + String(line) + "): " + text;
    // Read once, so a SetSink(nullptr) from another thread cannot make the pointer null between
    // the test and the call.
    Sink const current = sink.load(std::memory_order_acquire);
    (current != nullptr ? current : WriteToStandardError)(severity, message);
}

}  // namespace kesh
