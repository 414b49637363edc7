/*
 * Finds an installed font for a code point through fontconfig and remembers every answer,
 * including the empty one. A lookup takes the lock, tries the remembered answers, loads the
 * configuration if nobody has yet, and only then searches. All of the state sits in one static
 * object, and its lock covers the map, the configuration and the search.
 */
#include "viewer/draw/SystemFontFallbackLinux.h"

#include "kesh-core/Logging/Logger.h"

#include <fontconfig/fontconfig.h>

#include <mutex>
#include <unordered_map>

namespace kesh {

namespace {

// The fonts fontconfig ranks for a sans-serif text that holds the code point, best first; the
// first whose character set has it.
std::optional<SystemFontFace> SearchFontconfig(FcConfig* config, Codepoint codepoint) {
    // The pattern and the character set are both owned here. The pattern keeps its own reference
    // to the set, so each is still released separately at the end.
    FcPattern* pattern = FcPatternCreate();
    FcCharSet* characters = FcCharSetCreate();
    FcCharSetAddChar(characters, codepoint);
    FcPatternAddCharSet(pattern, FC_CHARSET, characters);
    FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<FcChar8 const*>("sans-serif"));
    FcPatternAddBool(pattern, FC_SCALABLE, FcTrue);
    // fontconfig expects both substitutions before sorting: first the configuration's rules, then
    // defaults for whatever is still unset.
    FcConfigSubstitute(config, pattern, FcMatchPattern);
    FcDefaultSubstitute(pattern);
    FcResult result = FcResultNoMatch;
    // FcFalse turns trimming off, so fonts that add no new characters over earlier ones stay in
    // the list.
    FcFontSet* ranked = FcFontSort(config, pattern, FcFalse, nullptr, &result);
    std::optional<SystemFontFace> found;
    for (int i = 0; ranked != nullptr && i < ranked->nfont && !found; ++i) {
        FcPattern const* font = ranked->fonts[i];
        FcCharSet* covered = nullptr;
        FcChar8* path = nullptr;
        FcBool scalable = FcFalse;
        // The pattern only ranks fonts and doesn't filter them, so coverage and scalability are
        // checked again per font. The set and the path belong to the font's pattern and aren't
        // freed here.
        if (FcPatternGetCharSet(font, FC_CHARSET, 0, &covered) != FcResultMatch ||
            !FcCharSetHasChar(covered, codepoint) || FcPatternGetString(font, FC_FILE, 0, &path) != FcResultMatch ||
            FcPatternGetBool(font, FC_SCALABLE, 0, &scalable) != FcResultMatch || !scalable)
            continue;
        // Stays 0, the first face, when the font has no index entry.
        int index = 0;
        FcPatternGetInteger(font, FC_INDEX, 0, &index);
        // The upper 16 bits can hold a variable font's named instance, so 0x00020001 becomes face
        // 1.
        found = SystemFontFace{File(reinterpret_cast<char const*>(path)), static_cast<uint32_t>(index & 0xFFFF)};
    }
    if (ranked != nullptr)
        FcFontSetDestroy(ranked);
    FcCharSetDestroy(characters);
    FcPatternDestroy(pattern);
    return found;
}

// fontconfig's configuration with the installed fonts, loaded on first use, and the answers
// given; at the program's end the configuration and fontconfig's caches are released.
struct Fallbacks {
    ~Fallbacks() {
        if (config == nullptr)
            return;
        FcConfigDestroy(config);
        FcFini();
    }

    std::mutex lock;
    std::unordered_map<Codepoint, std::optional<SystemFontFace>> answers;
    FcConfig* config = nullptr;
    // Kept apart from the pointer so that a failed load is tried and logged only once; later
    // lookups then get an empty answer.
    bool started = false;
};

}  // namespace

std::optional<SystemFontFace> FindSystemFontCovering(Codepoint codepoint) {
    static Fallbacks fallbacks;
    // Held during the search too, so two threads asking for the same code point cause one search.
    std::lock_guard const hold(fallbacks.lock);
    if (auto const known = fallbacks.answers.find(codepoint); known != fallbacks.answers.end())
        return known->second;
    if (!fallbacks.started) {
        fallbacks.started = true;
        fallbacks.config = FcInitLoadConfigAndFonts();
        if (fallbacks.config == nullptr)
            Logger::Instance().Print(LogLevel::Error, KESH_LOCATION,
                                     ": Cannot load the fontconfig configuration, no fallback fonts.");
    }
    std::optional<SystemFontFace> found =
        fallbacks.config != nullptr ? SearchFontconfig(fallbacks.config, codepoint) : std::nullopt;
    fallbacks.answers.emplace(codepoint, found);
    return found;
}

}  // namespace kesh
