#pragma once

#include "kesh-core/Logging/Logger.h"
#include "kesh-core/Logging/TextWriter.h"
#include "kesh-core/String.h"

#include <string>
#include <vector>

namespace kesh::test {

// Attaches itself to the process-wide logger with `mask` enabled and keeps every line it
// receives (prefix and text); restores the previous mask when it goes.
class LogCapture : public TextWriter {
public:
    explicit LogCapture(uint8_t mask = 7) : previousMask(Logger::Instance().GetEnabledMask()) {
        Logger::Instance().SetEnabledMask(mask);
        Logger::Instance().AddTextWriter(*this);
    }
    ~LogCapture() override {
        Logger::Instance().RemoveTextWriter(*this);
        Logger::Instance().SetEnabledMask(previousMask);
    }
    LogCapture(LogCapture const&) = delete;
    LogCapture& operator=(LogCapture const&) = delete;

    void SetColor(TextWriterColor color) override { colors.push_back(color); }
    void Write(String const& text) override { pending += text.GetStdString(); }
    void WriteLine(String const& text) override {
        prefixes.push_back(pending);
        lines.push_back(pending + text.GetStdString());
        texts.push_back(text.GetStdString());
        pending.clear();
    }

    std::vector<std::string> lines;     // whole lines
    std::vector<std::string> prefixes;  // time, thread, tag and indentation
    std::vector<std::string> texts;     // the message texts
    std::vector<TextWriterColor> colors;

private:
    uint8_t previousMask;
    std::string pending;
};

}  // namespace kesh::test
