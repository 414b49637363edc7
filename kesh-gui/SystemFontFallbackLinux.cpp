/*
 * Asks fontconfig which installed font holds a character, and whether the font it picks for a
 * family and style holds one. Both questions go to one Fallbacks object for the whole program,
 * which loads the configuration on first need and holds its mutex for the entire lookup. Answers
 * are kept, negative ones included, and not refreshed, so a font installed while the program runs
 * goes unnoticed.
 */
#include "kesh-gui/SystemFontFallbackLinux.h"

#include "kesh-core/Logging/Logger.h"

#include <fontconfig/fontconfig.h>

#include <map>
#include <string>
#include <mutex>
#include <unordered_map>
#include <utility>

namespace kesh {

namespace {

// Takes the property's first value, as a font can list several, such as family names in different
// languages; a missing property gives an empty string.
String GetPatternText(FcPattern const* font, char const* property) {
    FcChar8* text = nullptr;
    if (FcPatternGetString(font, property, 0, &text) != FcResultMatch || text == nullptr)
        return String();
    return String(reinterpret_cast<char8_t const*>(text));
}

// The fonts fontconfig ranks for a sans-serif text that holds the code point, best first; the
// first whose character set has it.
std::optional<SystemFontFace> SearchCovering(FcConfig* config, char32_t codepoint) {
    FcPattern* pattern = FcPatternCreate();
    FcCharSet* characters = FcCharSetCreate();
    FcCharSetAddChar(characters, codepoint);
    FcPatternAddCharSet(pattern, FC_CHARSET, characters);
    FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<FcChar8 const*>("sans-serif"));
    FcPatternAddBool(pattern, FC_SCALABLE, FcTrue);
    // Both substitutions must run before the sort: they apply the configuration's rules and fill
    // in properties the pattern leaves open.
    FcConfigSubstitute(config, pattern, FcMatchPattern);
    FcDefaultSubstitute(pattern);
    FcResult result = FcResultNoMatch;
    // FcFalse keeps fonts that add no characters beyond those ranked before them.
    FcFontSet* ranked = FcFontSort(config, pattern, FcFalse, nullptr, &result);
    std::optional<SystemFontFace> found;
    for (int i = 0; ranked != nullptr && i < ranked->nfont && !found; ++i) {
        FcPattern const* font = ranked->fonts[i];
        FcCharSet* covered = nullptr;
        FcBool scalable = FcFalse;
        String const path = GetPatternText(font, FC_FILE);
        // The pattern only influences the ranking and excludes no font, so the character and
        // scalability are checked again for each candidate. `covered` belongs to the font and is
        // not destroyed here.
        if (FcPatternGetCharSet(font, FC_CHARSET, 0, &covered) != FcResultMatch ||
            !FcCharSetHasChar(covered, codepoint) || path.IsEmpty() ||
            FcPatternGetBool(font, FC_SCALABLE, 0, &scalable) != FcResultMatch || !scalable)
            continue;
        int index = 0;
        FcPatternGetInteger(font, FC_INDEX, 0, &index);
        // The low 16 bits are the face's place in its file; the high ones number a variable font's
        // named instance. So 0x20001 gives face 1.
        found = SystemFontFace{File(path), static_cast<uint32_t>(index & 0xFFFF), GetPatternText(font, FC_FAMILY),
                               GetPatternText(font, FC_STYLE)};
    }
    if (ranked != nullptr)
        FcFontSetDestroy(ranked);
    FcCharSetDestroy(characters);
    FcPatternDestroy(pattern);
    return found;
}

// The character set of the font fontconfig takes for the family and style (a copy), or null.
FcCharSet* MatchCharacters(FcConfig* config, String const& family, String const& style) {
    FcPattern* pattern = FcPatternCreate();
    FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<FcChar8 const*>(family.GetCString()));
    if (!style.IsEmpty())
        FcPatternAddString(pattern, FC_STYLE, reinterpret_cast<FcChar8 const*>(style.GetCString()));
    FcConfigSubstitute(config, pattern, FcMatchPattern);
    FcDefaultSubstitute(pattern);
    FcResult result = FcResultNoMatch;
    // The nearest font is returned even when the family isn't installed, so the characters may be
    // those of a substitute.
    FcPattern* font = FcFontMatch(config, pattern, &result);
    FcCharSet* characters = nullptr;
    FcCharSet* covered = nullptr;
    // The set belongs to the font, which is destroyed just below, so a copy is taken; the caller
    // has to destroy it.
    if (font != nullptr && FcPatternGetCharSet(font, FC_CHARSET, 0, &covered) == FcResultMatch)
        characters = FcCharSetCopy(covered);
    if (font != nullptr)
        FcPatternDestroy(font);
    FcPatternDestroy(pattern);
    return characters;
}

// fontconfig's configuration with the installed fonts, loaded on first use, and the answers
// given; at the program's end all of it and fontconfig's caches are released.
class Fallbacks {
public:
    // Character sets go first, then the configuration, and FcFini last, as it tears down the
    // library they came from. Without a configuration no set was ever made, so there is nothing
    // more to release.
    ~Fallbacks() {
        for (auto& [name, characters] : familyCharacters) {
            if (characters != nullptr)
                FcCharSetDestroy(characters);
        }
        if (config == nullptr)
            return;
        FcConfigDestroy(config);
        FcFini();
    }

    std::optional<SystemFontFace> FindCovering(char32_t codepoint) {
        std::lock_guard const hold(lock);
        if (auto const known = covering.find(codepoint); known != covering.end())
            return known->second;
        FcConfig* const loaded = GetConfig();
        std::optional<SystemFontFace> found = loaded != nullptr ? SearchCovering(loaded, codepoint) : std::nullopt;
        // An empty result is stored as well, so a character no font covers costs one search only.
        covering.emplace(codepoint, found);
        return found;
    }

    bool Covers(String const& family, String const& style, char32_t codepoint) {
        std::lock_guard const hold(lock);
        auto key = std::make_pair(family.GetStdString(), style.GetStdString());
        auto known = familyCharacters.find(key);
        if (known == familyCharacters.end()) {
            FcConfig* const loaded = GetConfig();
            FcCharSet* characters = loaded != nullptr ? MatchCharacters(loaded, family, style) : nullptr;
            known = familyCharacters.emplace(std::move(key), characters).first;
        }
        // A null set, from a failed match or load, counts as covering nothing; the caller then
        // asks FindCovering, which without a configuration finds nothing either.
        return known->second != nullptr && FcCharSetHasChar(known->second, codepoint);
    }

private:
    // Call with `lock` held. `started` is kept apart from `config` so that a failed load is tried
    // and logged once, not at each lookup.
    FcConfig* GetConfig() {
        if (!started) {
            started = true;
            config = FcInitLoadConfigAndFonts();
            if (config == nullptr)
                Logger::Instance().Print(LogLevel::Error, KESH_LOCATION,
                                         ": Cannot load the fontconfig configuration, no fallback fonts.");
        }
        return config;
    }

    // Guards all the members below, and the fontconfig calls made on them.
    std::mutex lock;
    std::unordered_map<char32_t, std::optional<SystemFontFace>> covering;
    std::map<std::pair<std::string, std::string>, FcCharSet*> familyCharacters;
    FcConfig* config = nullptr;
    bool started = false;
};

// Built at the first call, which the language makes safe between threads, and destroyed at exit.
Fallbacks& GetFallbacks() {
    static Fallbacks fallbacks;
    return fallbacks;
}

}  // namespace

std::optional<SystemFontFace> FindSystemFontCovering(char32_t codepoint) {
    return GetFallbacks().FindCovering(codepoint);
}

bool SystemFontCovers(String const& family, String const& style, char32_t codepoint) {
    return GetFallbacks().Covers(family, style, codepoint);
}

}  // namespace kesh
