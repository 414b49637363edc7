/*
 * Splits text by which typeface can draw each character and hands each piece to that typeface.
 * Measuring, placing and drawing go through FindFaceFor, which remembers its choice per character,
 * so a glyph is drawn by the same typeface that placed it. Faces for characters the font lacks
 * come from the shared FallbackFaces, which loads a face at its first request. Locks are taken in
 * one order: the typeface's own, then that of the shared faces.
 */
#include "kesh-gui/FallbackTypeface.h"

#include "kesh-gui/SystemFontFallbackLinux.h"

#include <map>
#include <string>
#include <utility>

namespace kesh {
namespace {

// JUCE's typeface of the installed face: by its family where JUCE lists it, else from the
// file's bytes (JUCE lists no font collections, ".ttc").
juce::Typeface::Ptr LoadTypeface(SystemFontFace const& face) {
    juce::String const family = juce::String::fromUTF8(face.family.GetCString());
    juce::String const style = juce::String::fromUTF8(face.style.GetCString());
    juce::Typeface::Ptr named = juce::Font::getDefaultTypefaceForFont(juce::Font(family, style, 10.0f));
    // JUCE may answer with a substitute for a family it doesn't list, so the name is compared
    // before the result is used.
    if (named != nullptr && named->getName() == family)
        return named;
    juce::MemoryBlock bytes;
    if (!juce::File(juce::String::fromUTF8(face.file.GetPath().GetCString())).loadFileAsData(bytes) || bytes.isEmpty())
        return nullptr;
    return juce::Typeface::createSystemTypefaceFor(bytes.getData(), bytes.getSize());
}

}  // namespace

juce::Typeface::Ptr FallbackFaces::Get(SystemFontFace const& face) {
    juce::ScopedLock const hold(lock);
    auto const key = std::make_pair(face.file.GetPath().GetStdString(), face.faceIndex);
    auto known = loaded.find(key);
    // A failed load is stored as null too, so a face that can't be loaded isn't read from disk
    // again.
    if (known == loaded.end())
        known = loaded.emplace(key, LoadTypeface(face)).first;
    return known->second;
}

// The primary must not be null: the base takes its name and style from it before it is moved into
// the member.
FallbackTypeface::FallbackTypeface(juce::Typeface::Ptr primaryTypeface, std::shared_ptr<FallbackFaces> sharedFaces)
    : juce::Typeface(primaryTypeface->getName(), primaryTypeface->getStyle()),
      primary(std::move(primaryTypeface)),
      faces(std::move(sharedFaces)) {}

float FallbackTypeface::getAscent() const { return primary->getAscent(); }
float FallbackTypeface::getDescent() const { return primary->getDescent(); }
float FallbackTypeface::getHeightToPointsFactor() const { return primary->getHeightToPointsFactor(); }
bool FallbackTypeface::isHinted() const { return primary->isHinted(); }

juce::Typeface* FallbackTypeface::FindFaceFor(juce::juce_wchar character) {
    juce::ScopedLock const hold(lock);
    if (auto const known = faceOf.find(character); known != faceOf.end())
        return known->second;
    juce::Typeface* face = primary.get();
    auto const codepoint = static_cast<char32_t>(character);
    // Control characters and the space stay with the font.
    if (codepoint > U' ' &&
        !SystemFontCovers(String(primary->getName().toRawUTF8()), String(primary->getStyle().toRawUTF8()), codepoint)) {
        if (std::optional<SystemFontFace> const found = FindSystemFontCovering(codepoint)) {
            if (juce::Typeface::Ptr const loaded = faces->Get(*found))
                face = loaded.get();
        }
    }
    // The raw pointer stays valid because its typeface is held by `primary` or by the map in
    // `faces`, which drops no entry.
    faceOf.emplace(character, face);
    return face;
}

void FallbackTypeface::getGlyphPositions(juce::String const& text, juce::Array<int>& glyphs,
                                         juce::Array<float>& xOffsets) {
    // Each run of characters drawn by one typeface is placed by it, after the runs before.
    xOffsets.add(0.0f);
    float x = 0.0f;
    auto position = text.getCharPointer();
    while (!position.isEmpty()) {
        auto const runStart = position;
        juce::Typeface* const face = FindFaceFor(*position);
        // The first test looks up the run's first character again, so at least one character is
        // consumed and the outer loop ends.
        while (!position.isEmpty() && FindFaceFor(*position) == face)
            ++position;
        juce::Array<int> runGlyphs;
        juce::Array<float> runOffsets;
        face->getGlyphPositions(juce::String(runStart, position), runGlyphs, runOffsets);
        for (int i = 0; i < runGlyphs.size(); ++i) {
            glyphs.add(runGlyphs[i]);
            // There is one offset more than glyphs, the last being the end: runs with offsets 0,
            // 5, 9 and 0, 7 give 0, 5, 9, 16, the second run starting at x = 9.
            xOffsets.add(x + runOffsets[i + 1]);
        }
        if (!runOffsets.isEmpty())
            x += runOffsets.getLast();
    }
}

float FallbackTypeface::getStringWidth(juce::String const& text) {
    juce::Array<int> glyphs;
    juce::Array<float> offsets;
    getGlyphPositions(text, glyphs, offsets);
    // There is an offset even for empty text: the leading 0.
    return offsets.getLast();
}

bool FallbackTypeface::getOutlineForGlyph(int glyphNumber, juce::Path& path) {
    return FindFaceFor(static_cast<juce::juce_wchar>(glyphNumber))->getOutlineForGlyph(glyphNumber, path);
}

juce::EdgeTable* FallbackTypeface::getEdgeTableForGlyph(int glyphNumber, juce::AffineTransform const& transform,
                                                       float fontHeight) {
    return FindFaceFor(static_cast<juce::juce_wchar>(glyphNumber))->getEdgeTableForGlyph(glyphNumber, transform, fontHeight);
}

}  // namespace kesh
