#pragma once

#include "kesh-core/Logging/Logger.h"
#include "kesh-core/Logging/TextWriter.h"
#include "kesh-core/String.h"
#include "kesh-core/ThreadID.h"

namespace kesh {

// Keeps the first error line that the thread which made it logs while it is attached. The
// logger hands each line over as a colour, the prefix (red for an error), plain, the text.
class FirstErrorOfThread : public TextWriter {
public:
    FirstErrorOfThread() : thread(ThreadID::GetCurrentThreadID()) { Logger::Instance().AddTextWriter(*this); }
    ~FirstErrorOfThread() override { Logger::Instance().RemoveTextWriter(*this); }
    FirstErrorOfThread(FirstErrorOfThread const&) = delete;
    FirstErrorOfThread& operator=(FirstErrorOfThread const&) = delete;

    void SetColor(TextWriterColor color) override {
        if (ThreadID::GetCurrentThreadID() == thread && !inLine)
            lineIsError = color == TextWriterColor::Red;
    }
    void Write(String const&) override {
        if (ThreadID::GetCurrentThreadID() == thread)
            inLine = true;
    }
    void WriteLine(String const& text) override {
        if (ThreadID::GetCurrentThreadID() != thread)
            return;
        if (lineIsError && first.IsEmpty())
            first = text;
        inLine = false;
        lineIsError = false;
    }

    // Read by the thread that made it, once the lines of interest are logged.
    String const& GetFirst() const { return first; }

private:
    ThreadID const thread;
    bool inLine = false;
    bool lineIsError = false;
    String first;
};

}  // namespace kesh
