/*
 * Opens font faces with FreeType and turns code points into glyph indices, rendered glyphs and
 * kerning. A provider starts empty with its size, mode and spread fixed, then gets faces from a
 * file, from memory or, once enabled, from installed fonts found for characters that none of its
 * faces covers. All faces sit in one list that is searched in order, and a GlyphIndex pairs a
 * position in that list with a glyph number of that face. Lookups can therefore grow the list,
 * which is why even the const methods that touch the faces take the lock.
 */
#include "viewer/draw/GlyphProvider.h"

#include "kesh-core/IO/File.h"
#include "kesh-core/Logging/Logger.h"
#include "kesh-core/Threading/CriticalSection.h"
#include "kesh-core/Threading/ScopedLock.h"
#include "kesh-gui/SystemFontFallbackLinux.h"

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_MODULE_H

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

namespace kesh {

namespace {

// 26.6 fixed point to whole pixels, rounded down.
int32_t FloorPixels(FT_Pos value) { return static_cast<int32_t>(value >> 6); }

}  // namespace

struct GlyphProvider::Pimpl {
    struct Face {
        std::vector<uint8_t> bytes;  // empty for a face FreeType reads from its file
        FT_Face face = nullptr;
        bool hasKerning = false;
        bool systemFallback = false;  // found for a code point; left out of the metrics
    };

    // Faces go before the library, which would otherwise have closed them already. As this body
    // runs before the members are destroyed, the font bytes still exist while the faces that read
    // them are closed.
    ~Pimpl() {
        for (Face& entry : faces)
            FT_Done_Face(entry.face);
        if (library != nullptr)
            FT_Done_FreeType(library);
    }

    // Sizes the face and appends it; closes it and returns false when it can't be sized.
    bool Append(Face entry) {
        // A width of 0 means the same as the height. The pixel size must be set before the first
        // face is appended; CreateEmpty sees to that.
        if (FT_Set_Pixel_Sizes(entry.face, 0, pixelSize) != 0) {
            Logger::Instance().Print(LogLevel::Error, KESH_LOCATION, ": Cannot set the font face to ", pixelSize,
                                     " pixels.");
            FT_Done_Face(entry.face);
            return false;
        }
        entry.hasKerning = FT_HAS_KERNING(entry.face);
        anyKerning = anyKerning || entry.hasKerning;
        faces.push_back(std::move(entry));
        return true;
    }

    // The glyph of the code point in the face, or 0.
    static FT_UInt FindGlyph(FT_Face face, Codepoint codepoint) {
        FT_UInt const glyph = FT_Get_Char_Index(face, codepoint);
        // Glyph 0 is the font's own "missing" glyph, so it doubles as "not found"; an index beyond
        // the face's glyph count is treated the same way.
        return glyph < static_cast<FT_UInt>(face->num_glyphs) ? glyph : 0;
    }

    // The face of an installed font that covers the code point, opened and appended on first
    // use; its index in the faces, or empty.
    std::optional<uint32_t> FindSystemFallback(Codepoint codepoint) {
        std::optional<SystemFontFace> const found = FindSystemFontCovering(codepoint);
        if (!found)
            return std::nullopt;
        std::string const path = found->file.GetPath().GetStdString();
        auto const tried = std::find_if(systemFaces.begin(), systemFaces.end(), [&](SystemFaceTried const& face) {
            return face.path == path && face.faceIndex == found->faceIndex;
        });
        // Faces that failed to open or to be sized are found here too, with an empty index, so
        // they are not tried and logged again for every character.
        if (tried != systemFaces.end())
            return tried->face;
        // The entry is recorded as failed first and corrected below on success. The reference
        // stays valid because Append grows `faces`, not this list.
        SystemFaceTried& entry = systemFaces.emplace_back(SystemFaceTried{path, found->faceIndex, std::nullopt});
        Face face;
        face.systemFallback = true;
        if (FT_New_Face(library, path.c_str(), static_cast<FT_Long>(found->faceIndex), &face.face) != 0) {
            Logger::Instance().Print(LogLevel::Warning, KESH_LOCATION, ": Cannot open face ", found->faceIndex,
                                     " of fallback font file '", path, "'.");
            return std::nullopt;
        }
        if (!Append(std::move(face)))
            return std::nullopt;
        entry.face = static_cast<uint32_t>(faces.size() - 1);
        return entry.face;
    }

    // An installed font face asked for once, and its place in the faces if it opened.
    struct SystemFaceTried {
        std::string path;
        uint32_t faceIndex = 0;
        std::optional<uint32_t> face;
    };

    // Guards the faces and the FreeType calls on them, as a face must not be used from two threads
    // at once. Append and FindSystemFallback expect the caller to hold it.
    CriticalSection lock;
    FT_Library library = nullptr;
    // Only appended to: GlyphIndex::face is a position in this list, so removing or reordering
    // entries would make stored indices point at other fonts.
    std::vector<Face> faces;
    bool systemFallbacks = false;
    std::vector<SystemFaceTried> systemFaces;
    // Lets GetKerning return at once when no face has kerning data.
    bool anyKerning = false;
    unsigned pixelSize = 0;
    GlyphRasterMode mode = GlyphRasterMode::Bitmap;
    unsigned spread = 0;
};

GlyphProvider::GlyphProvider(std::unique_ptr<Pimpl> state) : pimpl(std::move(state)) {}

GlyphProvider::~GlyphProvider() = default;

// Distance-field modes need a spread and Bitmap must not have one. Bitmap with a spread of 8
// compares true with true, Sdf without one false with false, and both give null.
std::unique_ptr<GlyphProvider> GlyphProvider::CreateEmpty(unsigned pixelSize, GlyphRasterMode mode,
                                                          std::optional<unsigned> spread) {
    // The font manager checks the spread against the mode before it asks.
    if ((mode == GlyphRasterMode::Bitmap) == spread.has_value())
        return nullptr;
    auto pimpl = std::make_unique<Pimpl>();
    if (FT_Init_FreeType(&pimpl->library) != 0) {
        // Keeps the destructor from shutting down a library that never started.
        pimpl->library = nullptr;
        Logger::Instance().Print(LogLevel::Error, KESH_LOCATION, ": Cannot initialize the FreeType library.");
        return nullptr;
    }
    pimpl->pixelSize = pixelSize;
    pimpl->mode = mode;
    pimpl->spread = spread.value_or(0);
    return std::unique_ptr<GlyphProvider>(new GlyphProvider(std::move(pimpl)));
}

std::unique_ptr<GlyphProvider> GlyphProvider::Create(File const& file, unsigned faceIndex, unsigned pixelSize,
                                                     GlyphRasterMode mode, std::optional<unsigned> spread) {
    std::unique_ptr<GlyphProvider> provider = CreateEmpty(pixelSize, mode, spread);
    if (provider == nullptr)
        return nullptr;
    Pimpl& state = *provider->pimpl;
    // Declared after `provider`, so a failing return releases the lock before the provider that
    // owns it is destroyed.
    ScopedLock const hold(state.lock);
    Pimpl::Face entry;
    if (FT_New_Face(state.library, file.GetPath().GetCString(), static_cast<FT_Long>(faceIndex), &entry.face) != 0) {
        Logger::Instance().Print(LogLevel::Error, KESH_LOCATION, ": Cannot open face ", faceIndex, " of font file '",
                                 file.GetPath(), "'.");
        return nullptr;
    }
    if (!state.Append(std::move(entry)))
        return nullptr;
    return provider;
}

std::unique_ptr<GlyphProvider> GlyphProvider::Create(void const* data, size_t size, unsigned faceIndex,
                                                     unsigned pixelSize, GlyphRasterMode mode,
                                                     std::optional<unsigned> spread) {
    std::unique_ptr<GlyphProvider> provider = CreateEmpty(pixelSize, mode, spread);
    if (provider == nullptr || !provider->AddFont(data, size, faceIndex))
        return nullptr;
    return provider;
}

bool GlyphProvider::AddFont(void const* data, size_t size, unsigned faceIndex) {
    Pimpl& state = *pimpl;
    ScopedLock const hold(state.lock);
    Pimpl::Face entry;
    auto const* bytes = static_cast<uint8_t const*>(data);
    // FreeType reads a memory face from the given buffer for as long as the face is open, so the
    // provider keeps its own copy. Moving the entry into the list moves the vector without
    // relocating its bytes; copying the entry instead would leave the face on the old buffer. Null
    // data becomes an empty buffer whatever the size says.
    entry.bytes.assign(bytes, bytes + (bytes != nullptr ? size : 0));
    if (FT_New_Memory_Face(state.library, entry.bytes.data(), static_cast<FT_Long>(entry.bytes.size()),
                           static_cast<FT_Long>(faceIndex), &entry.face) != 0) {
        Logger::Instance().Print(LogLevel::Error, KESH_LOCATION, ": Cannot open face ", faceIndex, " of font data of ",
                                 size, " bytes.");
        return false;
    }
    return state.Append(std::move(entry));
}

void GlyphProvider::EnableSystemFallbacks() {
    ScopedLock const hold(pimpl->lock);
    pimpl->systemFallbacks = true;
}

FontMetrics GlyphProvider::GetFontMetrics() const {
    ScopedLock const hold(pimpl->lock);
    FontMetrics metrics;
    for (Pimpl::Face const& entry : pimpl->faces) {
        // Counting fallback faces would let one unusual character change the line height of text
        // laid out later.
        if (entry.systemFallback)
            continue;
        FT_Size_Metrics const& size = entry.face->size->metrics;
        metrics.lineHeight = std::max(metrics.lineHeight, static_cast<uint32_t>(std::max(0, FloorPixels(size.height))));
        metrics.ascender = std::max(metrics.ascender, static_cast<uint32_t>(std::max(0, FloorPixels(size.ascender))));
        // FreeType gives the descender as a negative distance below the baseline; it is turned
        // positive here, so -300 in 26.6 becomes 4 pixels.
        metrics.descender =
            std::max(metrics.descender, static_cast<uint32_t>(std::max(0, FloorPixels(-size.descender))));
        metrics.maxAdvance =
            std::max(metrics.maxAdvance, static_cast<uint32_t>(std::max(0, FloorPixels(size.max_advance))));
    }
    metrics.spread = pimpl->spread;
    return metrics;
}

// The first face with the glyph wins, so fonts added earlier take precedence. An installed font is
// searched for only after all faces have failed; once its face is in the list, the loop finds its
// characters directly.
std::optional<GlyphIndex> GlyphProvider::FindIndex(Codepoint codepoint) const {
    ScopedLock const hold(pimpl->lock);
    for (size_t face = 0; face < pimpl->faces.size(); ++face) {
        FT_UInt const glyph = Pimpl::FindGlyph(pimpl->faces[face].face, codepoint);
        if (glyph != 0)
            return GlyphIndex{static_cast<uint32_t>(face), glyph};
    }
    if (!pimpl->systemFallbacks)
        return std::nullopt;
    std::optional<uint32_t> const face = pimpl->FindSystemFallback(codepoint);
    if (!face)
        return std::nullopt;
    // The face is looked up by index again, since the append may have moved the list's storage.
    FT_UInt const glyph = Pimpl::FindGlyph(pimpl->faces[*face].face, codepoint);
    return glyph != 0 ? std::optional<GlyphIndex>(GlyphIndex{*face, glyph}) : std::nullopt;
}

std::optional<Glyph> GlyphProvider::GetGlyph(GlyphIndex index) const {
    Pimpl& state = *pimpl;
    ScopedLock const hold(state.lock);
    if (index.face >= state.faces.size())
        return std::nullopt;
    FT_Face const face = state.faces[index.face].face;
    if (FT_Load_Glyph(face, index.glyph, FT_LOAD_DEFAULT) != 0)
        return std::nullopt;
    // The face has a single slot, which the next load overwrites; the pixels and metrics are
    // copied out while the lock is held.
    FT_GlyphSlot const slot = face->glyph;
    FT_Int const spread = static_cast<FT_Int>(state.spread);
    switch (state.mode) {
    case GlyphRasterMode::Bitmap:
        if (FT_Render_Glyph(slot, FT_RENDER_MODE_NORMAL) != 0)
            return std::nullopt;
        break;
    case GlyphRasterMode::Sdf:
        FT_Property_Set(state.library, "sdf", "spread", &spread);
        // A failure keeps the glyph: blank glyphs have nothing to render but their advance.
        FT_Render_Glyph(slot, FT_RENDER_MODE_SDF);
        break;
    case GlyphRasterMode::Bsdf:
        // The bsdf renderer works from a bitmap, not from the outline, so the glyph is first
        // rendered to coverage and then converted.
        if (FT_Render_Glyph(slot, FT_RENDER_MODE_NORMAL) != 0)
            return std::nullopt;
        FT_Property_Set(state.library, "bsdf", "spread", &spread);
        FT_Render_Glyph(slot, FT_RENDER_MODE_SDF);
        break;
    }

    Glyph glyph;
    FT_Bitmap const& bitmap = slot->bitmap;
    glyph.width = bitmap.width;
    glyph.height = bitmap.rows;
    // The pixels start at zero and stay so when there is no buffer or its rows hold less than one
    // byte per pixel.
    glyph.pixels.resize(static_cast<size_t>(glyph.width) * glyph.height);
    // Rows may be padded or stored bottom-up: each is copied by the bitmap's pitch.
    size_t const pitch = static_cast<size_t>(std::abs(bitmap.pitch));
    if (bitmap.buffer != nullptr && pitch >= glyph.width) {
        for (uint32_t row = 0; row < glyph.height; ++row) {
            // With a negative pitch and three rows, row 0 of the copy comes from stored row 2 and
            // row 2 from stored row 0.
            uint32_t const source = bitmap.pitch >= 0 ? row : glyph.height - 1 - row;
            std::memcpy(glyph.pixels.data() + static_cast<size_t>(row) * glyph.width, bitmap.buffer + source * pitch,
                        glyph.width);
        }
    }
    glyph.advance = FloorPixels(slot->advance.x);
    // These are the glyph's own bearings, without the margin of a distance field; LayoutRun
    // subtracts the spread itself. Rounding goes down for negative values too, so -10 / 64 becomes
    // -1.
    glyph.bearingX = FloorPixels(slot->metrics.horiBearingX);
    glyph.bearingY = FloorPixels(slot->metrics.horiBearingY);
    return glyph;
}

// The first face that has both glyphs settles the pair, even when its answer is zero: later faces
// are not asked. Characters that no single face covers together get no kerning.
Vector2T<int32_t> GlyphProvider::GetKerning(Codepoint left, Codepoint right) const {
    ScopedLock const hold(pimpl->lock);
    if (!pimpl->anyKerning)
        return {};
    for (Pimpl::Face const& entry : pimpl->faces) {
        FT_UInt const leftGlyph = Pimpl::FindGlyph(entry.face, left);
        FT_UInt const rightGlyph = Pimpl::FindGlyph(entry.face, right);
        if (leftGlyph == 0 || rightGlyph == 0)
            continue;
        FT_Vector delta{0, 0};
        if (!entry.hasKerning || FT_Get_Kerning(entry.face, leftGlyph, rightGlyph, FT_KERNING_DEFAULT, &delta) != 0)
            return {};
        // Rounded to the nearest pixel, halves away from zero, unlike the other metrics: 40 / 64
        // becomes 1 and -96 / 64 becomes -2.
        return {static_cast<int32_t>(std::lround(delta.x / 64.0)), static_cast<int32_t>(std::lround(delta.y / 64.0))};
    }
    return {};
}

// These three read without the lock because the values are set in CreateEmpty, before the provider
// is handed out, and not changed afterwards.
GlyphRasterMode GlyphProvider::GetRasterMode() const { return pimpl->mode; }
unsigned GlyphProvider::GetPixelSize() const { return pimpl->pixelSize; }
unsigned GlyphProvider::GetSpread() const { return pimpl->spread; }

}  // namespace kesh
