#pragma once

namespace juce {
class Colour;
template <typename>
class Rectangle;
}  // namespace juce

namespace tinyxml2 {
class XMLElement;
class XMLNode;
}  // namespace tinyxml2

namespace kesh {

// The JUCE values of the user interface in the viewer's XML files, beside the codec's own
// typed readers and writers (kesh-codec/Codecs/XML/XMLCodec.h), with the same conventions:
// every reader takes a default for what is absent, every writer can leave out what equals
// its default. No state; the caller's thread.

// A colour attribute (see ColourText.h): "ff0000" is opaque red, "80ff0000" half red, text
// that is not hexadecimal opaque black. A missing attribute reads the default's text, so a
// default with alpha 0 comes back opaque.
void ReadFrom(tinyxml2::XMLElement const& element, char const* name, juce::Colour& value,
              juce::Colour const& defaultValue);

// A child element `name` with the decimal attributes "x", "y", "width" and "height", in this
// order, appended as the parent's last child. With `onlyIfDifferent`, a rectangle equal to the
// default writes nothing, and otherwise only the fields that differ from the default's.
void WriteTo(tinyxml2::XMLNode& parent, char const* name, juce::Rectangle<int> const& value, bool onlyIfDifferent,
             juce::Rectangle<int> const& defaultValue);
// The first child element `name` (the first of any name for null); the default when there is
// none. Each field is read as the codec's integers are, missing or unreadable ones taking the
// default's field.
void ReadFrom(tinyxml2::XMLNode const& parent, char const* name, juce::Rectangle<int>& value,
              juce::Rectangle<int> const& defaultValue);

}  // namespace kesh
