#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tinyxml2 {
class XMLElement;
}

namespace kesh {

// Colours as the viewer's XML files write them: the 32-bit ARGB value (alpha in the top
// byte) as hexadecimal text without prefix, for example "ff2a2a2a". Text of fewer than seven
// characters is an opaque colour, so "ff0000" is opaque red. No JUCE here: the theme's
// headless half and the GPU views read colours this way too.

// The value of the text as a stream reads hexadecimal: blanks skipped, an optional "0x",
// the digits up to the first other character; 0 when no digit starts it; 0xFFFFFFFF when it
// is too large for 32 bits. Text shorter than seven characters gets alpha 0xFF.
uint32_t ParseColourText(std::string_view text);

// Lower-case hexadecimal without leading zeros: 0xFFFFFF00 gives "ffffff00", 0 gives "0".
std::string ColourToText(uint32_t argb);

// The attribute as a colour; a missing attribute reads the default's text, so a default
// with alpha 0 comes back opaque.
void ReadColourARGB(tinyxml2::XMLElement const& element, char const* name, uint32_t& argb, uint32_t defaultARGB);

}  // namespace kesh
