#include "kesh-gui/ColourText.h"

#include <tinyxml2.h>

#include <cstdio>
#include <ios>
#include <sstream>

namespace kesh {

uint32_t ParseColourText(std::string_view text) {
    // A stream's extraction: it skips blanks, takes "0x", stops at the first non-digit,
    // stores 0 when nothing parses and the largest value when the number is too large.
    std::istringstream stream{std::string(text)};
    uint32_t value = 0;
    stream >> std::hex >> value;
    if (text.size() < 7)
        value |= 0xFF000000u;
    return value;
}

std::string ColourToText(uint32_t argb) {
    char text[9];
    std::snprintf(text, sizeof(text), "%x", argb);
    return text;
}

void ReadColourARGB(tinyxml2::XMLElement const& element, char const* name, uint32_t& argb, uint32_t defaultARGB) {
    char const* text = element.Attribute(name);
    argb = text != nullptr ? ParseColourText(text) : ParseColourText(ColourToText(defaultARGB));
}

}  // namespace kesh
