/*
 * Reads JUCE colours and rectangles from XML and writes rectangles back. A colour is one
 * attribute, while a rectangle is a child element with one attribute per field. Fields the writer
 * leaves out come back when the reader is given the same default.
 */
#include "kesh-gui/XMLValues.h"

#include "kesh-gui/ColourText.h"

#include "kesh-codec/Codecs/XML/XMLCodec.h"

#include <juce_graphics/juce_graphics.h>
#include <tinyxml2.h>

#include <string>

namespace kesh {

void ReadFrom(tinyxml2::XMLElement const& element, char const* name, juce::Colour& value,
              juce::Colour const& defaultValue) {
    uint32_t argb = 0;
    ReadColourARGB(element, name, argb, defaultValue.getARGB());
    value = juce::Colour(argb);
}

void WriteTo(tinyxml2::XMLNode& parent, char const* name, juce::Rectangle<int> const& value, bool onlyIfDifferent,
             juce::Rectangle<int> const& defaultValue) {
    if (onlyIfDifferent && value == defaultValue)
        return;
    // tinyxml2 inserts only nodes made by the same document, hence the parent's.
    tinyxml2::XMLElement* element = parent.GetDocument()->NewElement(name);
    auto const write = [&](char const* field, int fieldValue, int defaultField) {
        // For example, (10, 20, 300, 40) against the default (0, 20, 300, 50) writes only x and
        // height.
        if (!onlyIfDifferent || fieldValue != defaultField)
            element->SetAttribute(field, std::to_string(fieldValue).c_str());
    };
    write("x", value.getX(), defaultValue.getX());
    write("y", value.getY(), defaultValue.getY());
    write("width", value.getWidth(), defaultValue.getWidth());
    write("height", value.getHeight(), defaultValue.getHeight());
    parent.InsertEndChild(element);
}

void ReadFrom(tinyxml2::XMLNode const& parent, char const* name, juce::Rectangle<int>& value,
              juce::Rectangle<int> const& defaultValue) {
    tinyxml2::XMLElement const* element = parent.FirstChildElement(name);
    if (element == nullptr) {
        value = defaultValue;
        return;
    }
    // Read into locals and assigned at the end, so the value and the default may be the same
    // rectangle.
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    ReadFrom(*element, "x", x, defaultValue.getX());
    ReadFrom(*element, "y", y, defaultValue.getY());
    ReadFrom(*element, "width", width, defaultValue.getWidth());
    ReadFrom(*element, "height", height, defaultValue.getHeight());
    value = juce::Rectangle<int>(x, y, width, height);
}

}  // namespace kesh
