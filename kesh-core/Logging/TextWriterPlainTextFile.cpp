/*
 * Adapts the logger's writer calls to a text stream over the given file, whose ownership passes to
 * that stream; colour changes have no effect on the output.
 */
#include "kesh-core/Logging/TextWriterPlainTextFile.h"

#include "kesh-core/IO/OutputStream.h"
#include "kesh-core/String.h"

namespace kesh {

TextWriterPlainTextFile::TextWriterPlainTextFile(std::unique_ptr<OutputStream> file) : stream(std::move(file)) {}

void TextWriterPlainTextFile::SetColor(TextWriterColor) {}

void TextWriterPlainTextFile::Write(String const& text) {
    stream << text.GetCString();
    stream.Flush();
}

void TextWriterPlainTextFile::WriteLine(String const& text) {
    stream << text.GetCString() << "\n";
    stream.Flush();
}

}  // namespace kesh
