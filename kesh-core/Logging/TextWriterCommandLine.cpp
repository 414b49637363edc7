/*
 * Sends log text to standard output; Write leaves its bytes in the stdio buffer, and WriteLine
 * adds the line feed and flushes.
 */
#include "kesh-core/Logging/TextWriterCommandLine.h"

#include "kesh-core/String.h"

#include <cstdio>

namespace kesh {

void TextWriterCommandLine::SetColor(TextWriterColor) {}

void TextWriterCommandLine::Write(String const& text) {
    std::fwrite(text.GetCString(), 1, text.GetNumBytes(), stdout);
}

void TextWriterCommandLine::WriteLine(String const& text) {
    Write(text);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

}  // namespace kesh
