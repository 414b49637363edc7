/*
 * Turns font requests into handles and keeps what was loaded behind them. A request by family and
 * style is first resolved against the scanned system faces to a file and face index, then goes the
 * same way as a request by source: normalise the spread, look the description up, and only on a
 * miss build a provider and its atlas. The new font is stored under a fresh ID before its
 * description enters the lookup, so a handle found there can already be resolved by
 * FindLoadedFont. Two separate locks guard the two stores.
 */
#include "viewer/draw/FontManager.h"

#include "kesh-core/Logging/Logger.h"
#include "kesh-core/Logging/ScopedLog.h"
#include "kesh-core/Threading/CriticalSection.h"
#include "kesh-core/Threading/ScopedLock.h"

#include <ft2build.h>
#include FT_FREETYPE_H

#include <algorithm>
#include <atomic>
#include <unordered_map>
#include <utility>

namespace kesh {

namespace {

constexpr unsigned kMinSpread = 2;
constexpr unsigned kMaxSpread = 32;

// Holds a spin lock: a flag taken by exchange.
class SpinHold {
public:
    // Waits until the previous holder clears the flag. The acquire here pairs with the release in
    // the destructor, so this thread sees all that was written under the lock. wait sleeps while
    // the flag is set, and the loop tries again because another thread may take it first.
    explicit SpinHold(std::atomic_flag& lockFlag) : flag(lockFlag) {
        while (flag.test_and_set(std::memory_order_acquire))
            flag.wait(true, std::memory_order_relaxed);
    }
    ~SpinHold() {
        flag.clear(std::memory_order_release);
        flag.notify_one();
    }
    SpinHold(SpinHold const&) = delete;
    SpinHold& operator=(SpinHold const&) = delete;

private:
    std::atomic_flag& flag;
};

// FreeType leaves a name null when the face has none, and a String is not built from null here.
String NameOrUnknown(char const* name) { return name != nullptr ? String(name) : String("Unknown"); }

}  // namespace

// The two locks are never held together: each function releases one before it takes the other, so
// there is no lock order to respect. Nesting them would create one.
struct FontManager::Pimpl {
    explicit Pimpl(TransferManager& transfers) : transferManager(transfers) {}

    TransferManager& transferManager;

    // The loaded fonts by handle ID, and the next ID; under the spin lock.
    mutable std::atomic_flag loadedLock;
    std::unordered_map<uint64_t, std::pair<FontHandle, std::unique_ptr<LoadedFont>>> loadedFonts;
    // Starts at 1 because FontHandle::IsValid takes ID 0 as no font.
    uint64_t nextID = 1;

    // The description lookup, the system faces and the family/style pairs that matched no
    // face; under the recursive lock.
    CriticalSection lookupLock;
    std::unordered_map<FontDescription, FontHandle, FontDescriptionHash> lookup;
    std::vector<SystemFace> systemFaces;
    std::vector<std::pair<String, String>> missingFaces;
};

FontManager::FontManager(TransferManager& transferManager) : pimpl(std::make_unique<Pimpl>(transferManager)) {
    EnumerateSystemFonts();
}

FontManager::~FontManager() {
    // Each atlas before its provider.
    for (auto& [id, entry] : pimpl->loadedFonts)
        entry.second->glyphMap.reset();
}

// Scans into local vectors without a lock and swaps the result in at the end, so other threads can
// go on looking up faces in the old list during the slow file work.
bool FontManager::EnumerateSystemFonts() {
    Logger& logger = Logger::Instance();
    ScopedLog scope(logger, LogLevel::Info, "Enumerating system fonts");
    std::vector<File> files;
    {
        ScopedLog gathering(logger, LogLevel::Info, "Gathering system font files.");
        for (SpecialFileLocation const location :
             {SpecialFileLocation::SystemFonts, SpecialFileLocation::CommonFonts, SpecialFileLocation::UserFonts}) {
            File const folder = File::GetSpecialLocation(location);
            std::optional<std::vector<File>> found = folder.ScanForChildren("ttf;ttc;otf;otc", true);
            if (!found) {
                logger.Print(LogLevel::Info, "No fonts found in '", folder.GetPath(), "'.");
                continue;
            }
            logger.Print(LogLevel::Info, found->size(), " fonts found in '", folder.GetPath(), "'.");
            files.insert(files.end(), found->begin(), found->end());
        }
        gathering.Close(LogLevel::Info, "Done gathering font files, ", files.size(), " files were viable.");
    }

    std::vector<SystemFace> faces;
    FT_Library library = nullptr;
    if (FT_Init_FreeType(&library) != 0) {
        {
            ScopedLock const hold(pimpl->lookupLock);
            pimpl->systemFaces.clear();
        }
        scope.Close(LogLevel::Error, "Failed enumerating fonts, failed to initialize freetype.");
        return false;
    }
    logger.Print(LogLevel::Info, "Successfully opened FreeType library.");
    for (File const& file : files) {
        char const* path = file.GetPath().GetCString();
        FT_Face face = nullptr;
        // Face index -1 asks FreeType only whether it can read the file and how many faces it
        // holds. A collection with three faces gives num_faces 3, and the loop below then opens 0,
        // 1 and 2 in turn.
        if (FT_New_Face(library, path, -1, &face) != 0) {
            logger.Print(LogLevel::Warning, "Failed querying number of faces from '", file.GetPath(),
                         "', ignoring file.");
            continue;
        }
        FT_Long const count = face->num_faces;
        FT_Done_Face(face);
        for (FT_Long i = 0; i < count; ++i) {
            if (FT_New_Face(library, path, i, &face) != 0) {
                logger.Print(LogLevel::Warning, "Failed opening face ", i, " from '", file.GetPath(),
                             "', ignoring face.");
                continue;
            }
            // The name pointers belong to the face, so they are read before FT_Done_Face frees
            // them.
            faces.push_back({file, static_cast<uint32_t>(i), NameOrUnknown(face->family_name),
                             NameOrUnknown(face->style_name)});
            FT_Done_Face(face);
        }
    }
    FT_Done_FreeType(library);
    // Counted before the move below, which leaves nothing to rely on in faces.
    size_t const faceCount = faces.size();
    {
        ScopedLock const hold(pimpl->lookupLock);
        pimpl->systemFaces = std::move(faces);
        // A pair that matched nothing before may match in the new list, so the remembered failures
        // are dropped with the old one.
        pimpl->missingFaces.clear();
    }
    scope.Close(LogLevel::Info, "Done enumerating fonts, we've found a total of ", faceCount, " faces in ",
                files.size(), " fonts.");
    return true;
}

FontHandle FontManager::LoadFont(FontSource const& source, unsigned faceIndex, unsigned pixelSize,
                                 GlyphRasterMode mode, std::optional<unsigned> spread) {
    Logger& logger = Logger::Instance();
    // The spread is settled before the description is built, so requests that mean the same font
    // share one key: Bitmap with spread 8 becomes 0, and Sdf with 50 becomes 32, the same as a
    // request for 32.
    if (mode == GlyphRasterMode::Bitmap) {
        if (spread) {
            logger.Print(LogLevel::Warning, "Bitmap rasterization doesn't support a spread value, ignoring provided value.");
            spread.reset();
        }
    } else if (!spread) {
        logger.Print(LogLevel::Error, "Cannot load font, required SDF spread is not provided.");
        return {};
    } else if (*spread < kMinSpread || *spread > kMaxSpread) {
        logger.Print(LogLevel::Warning, "SDF spread must be [2..32], clamping invalid value.");
        spread = std::clamp(*spread, kMinSpread, kMaxSpread);
    }

    FontDescription const description{source, faceIndex, pixelSize, mode, spread.value_or(0)};
    {
        // Held only for the search. Loading runs unlocked, so a slow font doesn't hold up threads
        // whose fonts are already known.
        ScopedLock const hold(pimpl->lookupLock);
        auto const found = pimpl->lookup.find(description);
        if (found != pimpl->lookup.end())
            return found->second;
    }

    // Two threads asking for the same new font at once may both load it; each gets a working
    // handle, and the lookup keeps the first.
    std::unique_ptr<GlyphProvider> provider;
    if (auto const* bytes = std::get_if<ArrayProxy<uint8_t const>>(&source))
        provider = GlyphProvider::Create(bytes->data(), bytes->size(), faceIndex, pixelSize, mode, spread);
    else
        provider = GlyphProvider::Create(std::get<File>(source), faceIndex, pixelSize, mode, spread);
    if (provider == nullptr) {
        logger.Print(LogLevel::Error, "Glyph provider creation failed, font cannot be created.");
        return {};
    }
    // Names in any script: what the font lacks comes from the installed fonts.
    provider->EnableSystemFallbacks();
    auto font = std::make_unique<LoadedFont>();
    // The map refers to the provider object, not to the unique_ptr, so moving the pointer into
    // font on the next line leaves that reference valid. The map's constructor already looks up a
    // glyph, which is why the fallbacks are enabled first.
    font->glyphMap = std::make_unique<GlyphMap>(*provider, pimpl->transferManager);
    font->provider = std::move(provider);

    FontHandle handle;
    {
        SpinHold const hold(pimpl->loadedLock);
        // ID and entry are made under one hold, so no two fonts share an ID. The map keeps a copy
        // of the handle beside the font.
        handle = FontHandle(pimpl->nextID++, description);
        pimpl->loadedFonts.emplace(handle.GetID(), std::make_pair(handle, std::move(font)));
    }
    ScopedLock const hold(pimpl->lookupLock);
    // emplace leaves an existing entry alone, so a thread that lost the race returns its own
    // handle while later requests get the first one.
    pimpl->lookup.emplace(description, handle);
    return handle;
}

FontHandle FontManager::LoadFont(String const& family, String const& style, unsigned pixelSize, GlyphRasterMode mode,
                                 std::optional<unsigned> spread) {
    // A copy, since a rescan may replace systemFaces once the lock is released and the file is
    // loaded without it.
    std::optional<SystemFace> match;
    {
        ScopedLock const hold(pimpl->lookupLock);
        auto const isMissing = [&](std::pair<String, String> const& missing) {
            return missing.first.GetStdString() == family.GetStdString() &&
                   missing.second.GetStdString() == style.GetStdString();
        };
        // Checked before the faces, so a repeated request that can't be met neither scans the list
        // nor logs again.
        if (std::any_of(pimpl->missingFaces.begin(), pimpl->missingFaces.end(), isMissing))
            return {};
        for (SystemFace const& face : pimpl->systemFaces) {
            if (face.family.GetStdString() == family.GetStdString() && face.style.GetStdString() == style.GetStdString()) {
                match = face;
                break;
            }
        }
        if (!match) {
            pimpl->missingFaces.emplace_back(family, style);
            Logger::Instance().Print(LogLevel::Error, "Failed loading ", style, ":", pixelSize, " from ", family,
                                     ". The font family / style comination could not be found.");
            return {};
        }
    }
    return LoadFont(match->path, match->faceIndex, pixelSize, mode, spread);
}

// The pointer outlives the lock: entries are never erased before the destructor, and the font sits
// on the heap, so it stays put when the map rehashes.
FontManager::LoadedFont const* FontManager::FindLoadedFont(uint64_t id) const {
    SpinHold const hold(pimpl->loadedLock);
    auto const found = pimpl->loadedFonts.find(id);
    return found != pimpl->loadedFonts.end() ? found->second.second.get() : nullptr;
}

std::vector<FontManager::SystemFace> FontManager::GetSystemFaces() const {
    ScopedLock const hold(pimpl->lookupLock);
    return pimpl->systemFaces;
}

}  // namespace kesh
