#pragma once

#include "kesh-core/IO/File.h"
#include "kesh-core/String.h"

#include <cstdint>
#include <optional>

namespace kesh {

// One face of an installed font file, with the family and style it names.
struct SystemFontFace {
    File file;
    uint32_t faceIndex = 0;
    String family;
    String style;
};

// The installed scalable font that fontconfig prefers for a sans-serif text and that covers the
// code point, or empty when none does. Each code point costs one fontconfig search; the answer
// is kept for the program's life. Any thread.
std::optional<SystemFontFace> FindSystemFontCovering(char32_t codepoint);

// Whether the installed font that fontconfig takes for the family and style covers the code
// point; false when none is installed. Any thread.
bool SystemFontCovers(String const& family, String const& style, char32_t codepoint);

}  // namespace kesh
