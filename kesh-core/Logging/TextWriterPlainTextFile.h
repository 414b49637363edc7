#pragma once

#include "kesh-core/IO/TextualOutputStream.h"
#include "kesh-core/Logging/TextWriter.h"

#include <memory>

namespace kesh {

class OutputStream;

// Log lines into a file stream that it owns: each line's bytes up to its first zero byte
// and one line feed, flushed after every call so that a finished line is in the file.
// Write errors are not examined; the next line is offered to the file all the same.
class TextWriterPlainTextFile : public TextWriter {
public:
    explicit TextWriterPlainTextFile(std::unique_ptr<OutputStream> file);

    void SetColor(TextWriterColor color) override;
    void Write(String const& text) override;
    void WriteLine(String const& text) override;

private:
    TextualOutputStream stream;
};

}  // namespace kesh
