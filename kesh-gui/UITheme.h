#pragma once

#include "kesh-core/IO/File.h"
#include "kesh-core/Threading/CriticalSection.h"

#include <array>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace juce {
class Colour;
class Drawable;
}  // namespace juce

namespace kesh {

// The viewer's process-wide table of named colours, icons, fonts and layout sizes, read
// once from "UITheme.xml" in the resource folder and never written. Every lookup takes the
// caller's default, so the viewer runs with a missing or partial theme file.
//
// This header and everything but the icons is free of JUCE: the application state and the
// GPU views read sizes, fonts and colours from the library kesh-gui-theme. Colours are
// 32-bit ARGB values (0xAARRGGBB; `juce::Colour` takes them as they are). The icon
// lookups, FindDrawable and FindDrawableColorized, are defined in kesh-gui, which links
// JUCE; the icons are loaded from their SVG files on the first of those calls.
//
// Any thread. Apart from the icons and their tinted copies, nothing changes after the
// constructor returns, so the lookups take no lock; they build no string. The icons and their
// tinted copies are loaded and made under `cacheLock`, and every icon stays valid as long as
// the theme, or until ReleaseDrawables.
class UITheme {
public:
    // The one theme, read from the resource folder on the first call from any thread.
    static UITheme& Instance();

    // Reads the theme file. A file that can't be read or holds no element logs "Failed
    // loading UITheme from file." (when warnings are enabled) and leaves every default.
    explicit UITheme(File const& themeFile);
    ~UITheme();
    UITheme(UITheme const&) = delete;
    UITheme& operator=(UITheme const&) = delete;

    // The point size registered under the ID, else the default. A null ID counts as the
    // empty text.
    int PointSizeOr(char const* id, int defaultValue) const;
    // The face name and size of the font registered under the ID, else the defaults. The
    // returned face lives as long as the theme.
    char const* FontFaceOr(char const* id, char const* defaultFace) const;
    int FontSizeOr(char const* id, int defaultValue) const;

    // The icon stored under the key, or null; owned by the theme. A null key is the empty
    // one. Defined in kesh-gui.
    juce::Drawable* FindDrawable(char const* key) const;
    // The icon with every pure-white fill and stroke replaced by the colour, made once per
    // key and colour and then kept; null when the key has no icon. Defined in kesh-gui.
    juce::Drawable* FindDrawableColorized(char const* key, juce::Colour const& colour);
    // Deletes the loaded icons and their tinted copies; a later lookup loads them again. For
    // the end of the program, once no component holds an icon, before JUCE shuts down (its
    // leak check reports every JUCE object still alive then). Defined in kesh-gui.
    void ReleaseDrawables();

    // Replaces every registered point size; a size below 1 is not registered. Only while no
    // other thread looks sizes up: when the theme is read, and in tests.
    void SetPointSizes(std::initializer_list<std::pair<char const*, int>> sizes);

    // The theme's colours, read directly by the panels and views (see the file's root
    // attributes of the same names).
    uint32_t primaryColor = 0xFFFFFF00;
    uint32_t secondaryColor = 0xFF00FFFF;
    uint32_t goodColor = 0xFF00FF00;
    uint32_t warningColor = 0xFFFFFF00;
    uint32_t errorColor = 0xFFFF0000;
    uint32_t buttonIdleColor = 0xFF808080;
    uint32_t fileAcceptColor = 0xFF00FF00;
    uint32_t fileDeclineColor = 0xFFFF0000;
    // Thickness in pixels of a file drop target's outline.
    int32_t fileDropBorder = 10;
    // "Layer0" to "Layer9": the backgrounds, from the window's (0) up to highlights (9).
    std::array<uint32_t, 10> layerColors{};

private:
    // Looked up by string_view, so that a lookup builds no string.
    struct NameHash {
        using is_transparent = void;
        size_t operator()(std::string_view name) const { return std::hash<std::string_view>()(name); }
    };
    template <typename Value>
    using NameMap = std::unordered_map<std::string, Value, NameHash, std::equal_to<>>;

    struct FontEntry {
        std::string faceName;
        int32_t fontSize = 12;
    };
    // One "Drawable" element with both attributes, in file order: the later of one key wins
    // when its file loads.
    struct DrawableFile {
        std::string key;
        File file;
    };
    // The loaded icons and their tinted copies; defined beside the icon lookups in kesh-gui.
    struct DrawableTable;
    using DrawableTableDeleter = void (*)(DrawableTable*);

    void ReadThemeFile(File const& themeFile);
    // Loads the icons on the first call after construction or a release; kesh-gui. The
    // caller holds `cacheLock`.
    DrawableTable& GetDrawables() const;

    NameMap<FontEntry> fonts;
    NameMap<int32_t> pointSizes;
    std::vector<DrawableFile> drawableFiles;

    mutable std::unique_ptr<DrawableTable, DrawableTableDeleter> drawables{nullptr, nullptr};
    // Guards the icon table and the tinted copies; recursive.
    mutable CriticalSection cacheLock;
};

}  // namespace kesh
