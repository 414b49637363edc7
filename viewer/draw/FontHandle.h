#pragma once

#include "kesh-core/ArrayProxy.h"
#include "kesh-core/IO/File.h"
#include "kesh-gfx/kesh-vkengine/Handle.h"
#include "viewer/draw/GlyphProvider.h"

#include <cstddef>
#include <cstdint>
#include <variant>

namespace kesh {

// Where a font's bytes come from: a font file, or bytes in memory that outlive every use.
using FontSource = std::variant<File, ArrayProxy<uint8_t const>>;

// What makes two font requests the same font: the source, the face in it, the pixel size, the
// raster mode and the distance-field spread (0 for bitmap fonts). A plain value.
struct FontDescription {
    // The hash of the path text or of the bytes' address, then each number folded in.
    size_t Hash() const;
    // Equal paths (byte-wise), or equal byte counts with equal bytes, and equal numbers.
    bool operator==(FontDescription const& other) const;

    FontSource source;
    uint32_t faceIndex = 0;
    uint32_t pixelSize = 0;
    GlyphRasterMode rasterMode = GlyphRasterMode::Bitmap;
    uint32_t spread = 0;
};

struct FontDescriptionHash {
    size_t operator()(FontDescription const& description) const { return description.Hash(); }
};

// A counted handle of a font the font manager loaded, with the font's description. The ID keys
// the loaded font in the manager; fonts stay loaded until the manager goes, whatever the
// count. Copies share the count; a moved-from handle is empty with a fresh count.
class FontHandle : public Handle, public FontDescription {
public:
    FontHandle() = default;
    FontHandle(uint64_t handleID, FontDescription const& description) : Handle(handleID), FontDescription(description) {}
    FontHandle(FontHandle const&) = default;
    FontHandle(FontHandle&& other) noexcept;
    FontHandle& operator=(FontHandle const&) = default;
    FontHandle& operator=(FontHandle&& other) noexcept;
    ~FontHandle() override = default;

    // An ID, a pixel size, and a spread exactly for the distance-field modes.
    bool IsValid() const;
};

}  // namespace kesh
