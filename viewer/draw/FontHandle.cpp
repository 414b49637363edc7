/*
 * Lets a font request serve as a hash-map key and lets its handle be moved without leaving stale
 * data behind. Hash chooses the bucket and operator== decides, both from the same five parts of a
 * description. The move operations empty their source, and IsValid tells such an empty handle from
 * a usable one.
 */
#include "viewer/draw/FontHandle.h"

#include <cstring>
#include <functional>
#include <string_view>

namespace kesh {

namespace {

// The shifted seed enters every step, so the order of the folds matters: swapping faceIndex and
// pixelSize takes a different path.
void Fold(uint64_t& seed, uint64_t value) { seed ^= value + 0x9e3779b9 + (seed << 6) + (seed >> 2); }

}  // namespace

size_t FontDescription::Hash() const {
    uint64_t seed = 0;
    if (File const* file = std::get_if<File>(&source))
        seed = std::hash<std::string_view>()(file->GetPath().GetStdString());
    else if (auto const* bytes = std::get_if<ArrayProxy<uint8_t const>>(&source))
        seed = std::hash<void const*>()(bytes->data());
    Fold(seed, faceIndex);
    Fold(seed, pixelSize);
    Fold(seed, static_cast<uint64_t>(rasterMode));
    Fold(seed, spread);
    return static_cast<size_t>(seed);
}

bool FontDescription::operator==(FontDescription const& other) const {
    if (faceIndex != other.faceIndex || pixelSize != other.pixelSize || rasterMode != other.rasterMode ||
        spread != other.spread || source.index() != other.source.index())
        return false;
    // The index check above ensures that both variants hold the same alternative, so neither
    // std::get on other can throw.
    if (File const* file = std::get_if<File>(&source))
        return file->GetPath().GetStdString() == std::get<File>(other.source).GetPath().GetStdString();
    auto const& bytes = std::get<ArrayProxy<uint8_t const>>(source);
    auto const& otherBytes = std::get<ArrayProxy<uint8_t const>>(other.source);
    if (bytes.size() != otherBytes.size())
        return false;
    // The same bytes need no comparison: fonts stored in the program are asked for every frame.
    return bytes.data() == otherBytes.data() || bytes.empty() ||
           std::memcmp(bytes.data(), otherBytes.data(), bytes.size()) == 0;
}

FontHandle::FontHandle(FontHandle&& other) noexcept
    : Handle(std::move(static_cast<Handle&>(other))), FontDescription(std::move(static_cast<FontDescription&>(other))) {
    // A moved-from variant keeps its alternative and the numbers keep their values, so without
    // this reset the source would still describe the font.
    static_cast<FontDescription&>(other) = FontDescription{ArrayProxy<uint8_t const>(), 0, 0, GlyphRasterMode::Bitmap, 0};
}

FontHandle& FontHandle::operator=(FontHandle&& other) noexcept {
    if (this == &other)
        return *this;
    Handle::operator=(std::move(static_cast<Handle&>(other)));
    static_cast<FontDescription&>(*this) = std::move(static_cast<FontDescription&>(other));
    static_cast<FontDescription&>(other) = FontDescription{ArrayProxy<uint8_t const>(), 0, 0, GlyphRasterMode::Bitmap, 0};
    return *this;
}

bool FontHandle::IsValid() const {
    bool const distanceField = rasterMode == GlyphRasterMode::Sdf || rasterMode == GlyphRasterMode::Bsdf;
    // Comparing the two booleans demands both or neither: Sdf with spread 8 passes, Sdf with 0 or
    // Bitmap with 8 fails.
    return GetID() != 0 && pixelSize != 0 && distanceField == (spread != 0);
}

}  // namespace kesh
