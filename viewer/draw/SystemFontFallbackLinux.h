#pragma once

#include "kesh-core/IO/File.h"
#include "viewer/draw/GlyphProvider.h"

#include <cstdint>
#include <optional>

namespace kesh {

// One face of an installed font file.
struct SystemFontFace {
    File file;
    uint32_t faceIndex = 0;
};

// The installed scalable font that fontconfig prefers for a sans-serif text and that covers the
// code point, or empty when none does. Answers are kept for the program's life, so each code
// point costs one fontconfig search. Any thread.
std::optional<SystemFontFace> FindSystemFontCovering(Codepoint codepoint);

}  // namespace kesh
