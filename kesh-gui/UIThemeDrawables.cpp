// The theme's icons: the JUCE half of UITheme, loaded from their SVG files on first use.
#include "kesh-gui/UITheme.h"

#include "kesh-core/Threading/ScopedLock.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>
#include <string>

namespace kesh {

struct UITheme::DrawableTable {
    struct Entry {
        std::unique_ptr<juce::Drawable> drawable;
        // Tinted copies by the colour's ARGB value; never pruned, so pointers stay valid.
        std::unordered_map<uint32_t, std::unique_ptr<juce::Drawable>> colorized;
    };
    NameMap<Entry> entries;
};

UITheme::DrawableTable& UITheme::GetDrawables() const {
    if (drawables)
        return *drawables;
    drawables = {new DrawableTable, [](DrawableTable* table) { delete table; }};
    for (DrawableFile const& file : drawableFiles) {
        // A file that is missing or no SVG leaves an earlier icon of the key in place.
        std::unique_ptr<juce::Drawable> drawable =
            juce::Drawable::createFromSVGFile(juce::File(juce::String::fromUTF8(file.file.GetPath().GetCString())));
        if (drawable)
            drawables->entries.insert_or_assign(file.key, DrawableTable::Entry{std::move(drawable), {}});
    }
    return *drawables;
}

juce::Drawable* UITheme::FindDrawable(char const* key) const {
    ScopedLock const lock(cacheLock);
    DrawableTable const& table = GetDrawables();
    auto const found = table.entries.find(std::string_view(key == nullptr ? "" : key));
    return found == table.entries.end() ? nullptr : found->second.drawable.get();
}

juce::Drawable* UITheme::FindDrawableColorized(char const* key, juce::Colour const& colour) {
    ScopedLock const lock(cacheLock);
    DrawableTable& table = GetDrawables();
    auto const found = table.entries.find(std::string_view(key == nullptr ? "" : key));
    if (found == table.entries.end())
        return nullptr;
    std::unique_ptr<juce::Drawable>& copy = found->second.colorized[colour.getARGB()];
    if (!copy) {
        copy = found->second.drawable->createCopy();
        copy->replaceColour(juce::Colours::white, colour);
    }
    return copy.get();
}

void UITheme::ReleaseDrawables() {
    ScopedLock const lock(cacheLock);
    drawables.reset();
}

}  // namespace kesh
