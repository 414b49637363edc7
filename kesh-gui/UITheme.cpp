/*
 * Fills the theme's tables from the XML file and answers lookups from them. The constructor runs
 * ReadThemeFile, which takes the colours from the root and its layer elements, then the icon
 * paths, fonts and point sizes from further child elements; entries that fail a check are dropped
 * without a message. The size and font lookups fall back to the caller's default, so an absent ID
 * and a rejected entry look the same to the caller.
 */
#include "kesh-gui/UITheme.h"

#include "kesh-gui/ColourText.h"

#include "kesh-codec/Codecs/XML/XMLCodec.h"
#include "kesh-core/Logging/Logger.h"

#include <tinyxml2.h>

#include <string>

namespace kesh {
namespace {

// Building a string_view from a null pointer is undefined behaviour, so null becomes the empty
// view here.
std::string_view OrEmpty(char const* text) {
    return text == nullptr ? std::string_view() : std::string_view(text);
}

}  // namespace

UITheme& UITheme::Instance() {
    static UITheme theme(File::GetSpecialLocation(SpecialFileLocation::BundleResources).GetChildFile("UITheme.xml"));
    return theme;
}

UITheme::UITheme(File const& themeFile) {
    ReadThemeFile(themeFile);
}

// The icon table's deleter comes from kesh-gui, which made it.
UITheme::~UITheme() = default;

void UITheme::ReadThemeFile(File const& themeFile) {
    // Owns every element read below, so it has to live until the function returns.
    std::unique_ptr<tinyxml2::XMLDocument> const document = FileToXML(themeFile);
    tinyxml2::XMLElement const* root = document ? document->FirstChildElement() : nullptr;
    if (root == nullptr) {
        Logger::Instance().Print(LogLevel::Warning, "Failed loading UITheme from file.");
        return;
    }

    // Each colour is its own default, so a missing attribute keeps the member's initial value,
    // such as 0xFF808080 for buttonIdleColor.
    ReadColourARGB(*root, "primaryColor", primaryColor, primaryColor);
    ReadColourARGB(*root, "secondaryColor", secondaryColor, secondaryColor);
    ReadColourARGB(*root, "goodColor", goodColor, goodColor);
    ReadColourARGB(*root, "warningColor", warningColor, warningColor);
    ReadColourARGB(*root, "errorColor", errorColor, errorColor);
    ReadColourARGB(*root, "buttonIdleColor", buttonIdleColor, buttonIdleColor);
    ReadColourARGB(*root, "fileAcceptColor", fileAcceptColor, fileAcceptColor);
    ReadColourARGB(*root, "fileDeclineColor", fileDeclineColor, fileDeclineColor);
    ReadFrom(*root, "fileDropBorder", fileDropBorder, fileDropBorder);

    // A layer without an element keeps its initial 0, which is fully transparent.
    for (size_t i = 0; i < layerColors.size(); ++i) {
        std::string const name = "Layer" + std::to_string(i);
        // Without "color" the default text "0" is short, so the layer becomes opaque black.
        if (tinyxml2::XMLElement const* layer = root->FirstChildElement(name.c_str()))
            ReadColourARGB(*layer, "color", layerColors[i], 0);
    }

    // Icon paths are resolved from the theme file's own folder.
    File const resources = themeFile.GetFolder();
    for (tinyxml2::XMLElement const* element : GetChildElements(*root, "Drawable")) {
        String key;
        String value;
        ReadFrom(*element, "key", key, String());
        ReadFrom(*element, "value", value, String());
        if (!key.IsEmpty() && !value.IsEmpty())
            drawableFiles.push_back({key.GetStdString(), resources.GetChildFile(value)});
    }

    for (tinyxml2::XMLElement const* element : GetChildElements(*root, "Font")) {
        String id;
        String faceName;
        int fontSize = 12;
        ReadFrom(*element, "ID", id, String());
        ReadFrom(*element, "faceName", faceName, String());
        ReadFrom(*element, "fontSize", fontSize, 12);
        // The last valid element of an ID wins. A font of size 5 is dropped whole, so FontFaceOr
        // also answers with its default.
        if (!id.IsEmpty() && !faceName.IsEmpty() && fontSize >= 6)
            fonts.insert_or_assign(id.GetStdString(), FontEntry{faceName.GetStdString(), fontSize});
    }

    for (tinyxml2::XMLElement const* element : GetChildElements(*root, "PointSize")) {
        String id;
        int value = 0;
        ReadFrom(*element, "ID", id, String());
        ReadFrom(*element, "value", value, 0);
        // A missing value reads as 0 and is dropped here.
        if (!id.IsEmpty() && value >= 1)
            pointSizes.insert_or_assign(id.GetStdString(), value);
    }
}

int UITheme::PointSizeOr(char const* id, int defaultValue) const {
    if (pointSizes.empty())
        return defaultValue;
    auto const found = pointSizes.find(OrEmpty(id));
    return found == pointSizes.end() ? defaultValue : found->second;
}

char const* UITheme::FontFaceOr(char const* id, char const* defaultFace) const {
    auto const found = fonts.find(OrEmpty(id));
    // The pointer leads into the map's own string, which stays put because the fonts are filled in
    // only during construction.
    return found == fonts.end() ? defaultFace : found->second.faceName.c_str();
}

int UITheme::FontSizeOr(char const* id, int defaultValue) const {
    auto const found = fonts.find(OrEmpty(id));
    return found == fonts.end() ? defaultValue : found->second.fontSize;
}

void UITheme::SetPointSizes(std::initializer_list<std::pair<char const*, int>> sizes) {
    // Cleared first, so an ID left out of the list goes back to the caller's default instead of
    // keeping its old size.
    pointSizes.clear();
    for (auto const& [id, value] : sizes) {
        if (value >= 1)
            pointSizes.insert_or_assign(std::string(OrEmpty(id)), value);
    }
}

}  // namespace kesh
