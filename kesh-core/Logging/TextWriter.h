#pragma once

#include <cstdint>

namespace kesh {

class String;

// The colour of the text that follows. The logger uses Red for error prefixes, Yellow for
// warning prefixes and Plain for everything else.
enum class TextWriterColor : uint8_t { Red = 0, Green = 1, Blue = 2, Yellow = 3, Plain = 4 };

// A sink of log text. The logger calls it with its writers' lock held, one line at a time:
// a writer must never log.
class TextWriter {
public:
    virtual ~TextWriter() = default;
    virtual void SetColor(TextWriterColor color) = 0;
    // The text without a line end.
    virtual void Write(String const& text) = 0;
    // The text, then the end of the line.
    virtual void WriteLine(String const& text) = 0;
};

}  // namespace kesh
