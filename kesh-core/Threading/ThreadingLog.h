#pragma once

#include "kesh-core/String.h"

namespace kesh {

// Where the threading services report their few failures until the process-wide log takes
// them: by default one line on the standard error stream. Any thread.
class ThreadingLog {
public:
    enum class Severity { Warning, Error };
    using Sink = void (*)(Severity severity, String const& line);

    // Replaces the standard-error output; null restores it.
    static void SetSink(Sink sink);
    // One line: the source file name, "(Ln.", the line, "): " and the text.
    static void Print(Severity severity, char const* file, int line, String const& text);
};

}  // namespace kesh

#define KESH_THREADING_LOG(severity, text) \
    ::kesh::ThreadingLog::Print(::kesh::ThreadingLog::Severity::severity, __FILE__, __LINE__, text)
