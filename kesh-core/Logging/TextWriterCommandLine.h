#pragma once

#include "kesh-core/Logging/TextWriter.h"

namespace kesh {

// Log text on standard output, without colours, flushed after every line.
class TextWriterCommandLine : public TextWriter {
public:
    void SetColor(TextWriterColor color) override;
    void Write(String const& text) override;
    void WriteLine(String const& text) override;
};

}  // namespace kesh
