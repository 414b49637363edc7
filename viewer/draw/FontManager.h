#pragma once

#include "kesh-core/IO/File.h"
#include "kesh-core/String.h"
#include "viewer/draw/FontHandle.h"
#include "viewer/draw/GlyphMap.h"
#include "viewer/draw/GlyphProvider.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace kesh {

class TransferManager;

// Where the GPU text's fonts come into being. At construction it scans the system's font
// folders and records each face's family and style; afterwards it loads fonts on request
// (from a file, from bytes in memory such as the stored fonts, or by family and style) and
// hands out FontHandles. Each loaded font is a glyph provider with its atlas, kept until the
// manager goes. Equal requests get the same handle, so renderers may ask every frame. A spin
// lock guards the loaded fonts and a recursive lock the description lookup: any thread. The
// application sets it per device in VulkanServiceLocator<FontManager>.
class FontManager {
public:
    struct SystemFace {
        File path;
        uint32_t faceIndex = 0;
        String family;
        String style;
    };

    struct LoadedFont {
        std::unique_ptr<GlyphProvider> provider;
        std::unique_ptr<GlyphMap> glyphMap;
    };

    // Scans the system fonts (EnumerateSystemFonts).
    explicit FontManager(TransferManager& transferManager);
    ~FontManager();
    FontManager(FontManager const&) = delete;
    FontManager& operator=(FontManager const&) = delete;

    // Rebuilds the list of system faces from the TrueType and OpenType files below the system,
    // common and user font folders, logging what it finds. False, with an empty list, when
    // FreeType can't start; unreadable files and faces are skipped with a warning.
    bool EnumerateSystemFonts();

    // The handle of the font, loading it on the first request. Bitmap ignores a spread (after
    // a warning); the distance-field modes need one (an error and the empty handle without)
    // and clamp it into 2..32 (after a warning). The empty handle, after an error line, when
    // no glyph provider can be made.
    FontHandle LoadFont(FontSource const& source, unsigned faceIndex, unsigned pixelSize, GlyphRasterMode mode,
                        std::optional<unsigned> spread);
    // The first system face whose family and style are exactly these, loaded from its file.
    // The empty handle when none matches, with one error line per family and style: later
    // requests for them fail at once.
    FontHandle LoadFont(String const& family, String const& style, unsigned pixelSize, GlyphRasterMode mode,
                        std::optional<unsigned> spread);

    // The loaded font of a handle ID, or null. Valid as long as the manager.
    LoadedFont const* FindLoadedFont(uint64_t id) const;

    std::vector<SystemFace> GetSystemFaces() const;

private:
    struct Pimpl;
    std::unique_ptr<Pimpl> pimpl;
};

}  // namespace kesh
