#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>

namespace kesh {

struct SystemFontFace;

// JUCE's typefaces of the installed faces the fallback typefaces drew from, each loaded once
// for all of them (a collection's face, ".ttc", is read from its file's bytes). Any thread.
class FallbackFaces {
public:
    // Null for a face JUCE can't load.
    juce::Typeface::Ptr Get(SystemFontFace const& face);

private:
    juce::CriticalSection lock;
    std::map<std::pair<std::string, uint32_t>, juce::Typeface::Ptr> loaded;
};

// A JUCE typeface that draws each character its font lacks from the installed font that
// covers it (FindSystemFontCovering), where JUCE's own typeface would draw the font's empty
// box. Runs of characters of one font keep that font's kerning; the metrics are the font's.
// Like JUCE's typefaces on Linux, glyph numbers are the characters. Any thread.
class FallbackTypeface : public juce::Typeface {
public:
    // `primary` is JUCE's typeface of the font asked for; `faces` is shared by the fallback
    // typefaces of one look and feel.
    FallbackTypeface(juce::Typeface::Ptr primary, std::shared_ptr<FallbackFaces> faces);

    float getAscent() const override;
    float getDescent() const override;
    float getHeightToPointsFactor() const override;
    float getStringWidth(juce::String const& text) override;
    void getGlyphPositions(juce::String const& text, juce::Array<int>& glyphs, juce::Array<float>& xOffsets) override;
    bool getOutlineForGlyph(int glyphNumber, juce::Path& path) override;
    juce::EdgeTable* getEdgeTableForGlyph(int glyphNumber, juce::AffineTransform const& transform,
                                          float fontHeight) override;
    bool isHinted() const override;

private:
    // The typeface that draws the character: the font's own when it has it or no installed
    // font does.
    juce::Typeface* FindFaceFor(juce::juce_wchar character);

    juce::Typeface::Ptr const primary;
    std::shared_ptr<FallbackFaces> const faces;
    juce::CriticalSection lock;
    std::unordered_map<juce::juce_wchar, juce::Typeface*> faceOf;
};

}  // namespace kesh
