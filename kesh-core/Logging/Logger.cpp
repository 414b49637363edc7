/*
 * Turns a LogMessage into one line and hands it to every registered writer, in the order they were
 * added. Print builds the prefix from the time, thread number, level tag and indentation, then
 * passes prefix and text on under one lock. Writers are held as plain pointers, so each must be
 * removed before it is destroyed. Print doesn't ask whether the level is enabled; VELogHook does
 * that before it builds the message.
 */
#include "kesh-core/Logging/Logger.h"

#include "kesh-core/Logging/TextWriter.h"
#include "kesh-core/Logging/ThreadLocal.h"
#include "kesh-core/ThreadID.h"
#include "kesh-core/Threading/CriticalSection.h"
#include "kesh-core/Threading/ScopedLock.h"

#include <algorithm>
#include <locale>
#include <sstream>
#include <vector>

namespace kesh {

namespace {

struct ThreadState {
    // Numbers in the prefix never take the grouping of a global locale.
    ThreadState() { line.imbue(std::locale::classic()); }

    std::ostringstream line;
    // Indentation steps of this thread's lines, two spaces each, changed through ChangeDepth.
    uint32_t depth = 0;
};

struct LevelStyle {
    char const* tag;
    TextWriterColor color;
};

LevelStyle StyleOf(LogLevel level) {
    switch (level) {
    case LogLevel::Info: return {"INFO: ", TextWriterColor::Plain};
    case LogLevel::Warning: return {"WARN: ", TextWriterColor::Yellow};
    case LogLevel::Error: return {"ERRR: ", TextWriterColor::Red};
    case LogLevel::Debug: return {"DBUG: ", TextWriterColor::Plain};
    }
    // Reached by a value that is no single enumerator, such as 3 for two levels combined.
    return {"????: ", TextWriterColor::Plain};
}

}  // namespace

struct Logger::Pimpl {
    ThreadLocal<ThreadState> states;
    // Guards the list and is held while the writers are called, so adding or removing a writer
    // waits until a line being handed over is finished.
    CriticalSection writersLock;
    std::vector<TextWriter*> writers;
};

Logger::Logger() : pimpl(std::make_unique<Pimpl>()) {}

Logger::~Logger() = default;

Logger& Logger::Instance() {
    static Logger instance;
    return instance;
}

void Logger::AddTextWriter(TextWriter& writer) {
    ScopedLock guard(pimpl->writersLock);
    pimpl->writers.push_back(&writer);
}

void Logger::RemoveTextWriter(TextWriter& writer) {
    ScopedLock guard(pimpl->writersLock);
    // Takes out one entry only: a writer added twice gets each line twice and needs two removals.
    // An unknown writer changes nothing.
    auto const found = std::find(pimpl->writers.begin(), pimpl->writers.end(), &writer);
    if (found != pimpl->writers.end())
        pimpl->writers.erase(found);
}

void Logger::Print(LogMessage const& message) {
    // The prefix is formatted in the thread's own buffer before the writers' lock is taken,
    // so the lock covers only the hand-over of one line.
    ThreadState& state = pimpl->states.Get();
    // Drops the previous line's text, while the stream keeps its locale.
    state.line.str(std::string());
    LevelStyle const style = StyleOf(message.level);
    state.line << message.time.ToString() << " [tid=" << ThreadID::GetCurrentThreadID().GetNumber() << "] "
               << style.tag;
    for (uint32_t level = 0; level < state.depth; ++level)
        state.line << "  ";
    String const prefix(state.line.str());

    ScopedLock guard(pimpl->writersLock);
    for (TextWriter* writer : pimpl->writers) {
        // The colour covers the prefix only; the message text is written after the return to
        // Plain.
        writer->SetColor(style.color);
        writer->Write(prefix);
        writer->SetColor(TextWriterColor::Plain);
        writer->WriteLine(message.text);
    }
}

void Logger::VELogHook(char severity, char const* text) {
    LogLevel level;
    switch (severity) {
    case 1: level = LogLevel::Warning; break;
    case 2: level = LogLevel::Error; break;
    // The cases are the numbers 1 and 2, not the digits: '1' is 49 and ends here, dropped.
    default: return;
    }
    Logger& logger = Instance();
    if (logger.IsEnabled(level))
        logger.Print(LogMessage(level, text != nullptr ? text : ""));
}

void Logger::ChangeDepth(int32_t change) {
    ThreadState& state = pimpl->states.Get();
    // Added as signed numbers, so a negative change lowers the depth: 2 and -1 give 1. Each
    // increase needs its decrease on the same thread, or that thread's later lines stay indented.
    state.depth = static_cast<uint32_t>(static_cast<int32_t>(state.depth) + change);
}

}  // namespace kesh
