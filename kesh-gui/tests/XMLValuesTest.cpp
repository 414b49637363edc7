#include "kesh-gui/XMLValues.h"

#include <juce_graphics/juce_graphics.h>
#include <tinyxml2.h>

#include <gtest/gtest.h>

#include <optional>

namespace kesh {
namespace {

TEST(XMLValuesTest, ReadsColourAttributes) {
    struct Case {
        char const* text;  // null: no attribute
        juce::uint32 defaultValue;
        juce::uint32 expected;
    };
    Case const cases[] = {
        {"ff0000", 0xFF00FF00, 0xFFFF0000},    // six digits are opaque
        {"80ff0000", 0xFF00FF00, 0x80FF0000},  // eight keep their alpha
        {"0", 0xFF00FF00, 0xFF000000},
        {"00ff0000", 0xFF00FF00, 0x00FF0000},  // transparent red
        {"red", 0xFF00FF00, 0xFF000000},       // no digit reads 0, short text is opaque
        {" 0x12345678", 0, 0x12345678},
        {"123456789", 0, 0xFFFFFFFF},          // too large for 32 bits
        {nullptr, 0xFF2A2A2A, 0xFF2A2A2A},     // missing: the default
        {nullptr, 0x00000000, 0xFF000000},     // ... whose alpha 0 comes back opaque
        {nullptr, 0x00123456, 0xFF123456},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.text == nullptr ? "(missing)" : c.text);
        tinyxml2::XMLDocument document;
        tinyxml2::XMLElement* element = document.NewElement("Theme");
        document.InsertEndChild(element);
        if (c.text != nullptr)
            element->SetAttribute("color", c.text);
        juce::Colour value;
        ReadFrom(*element, "color", value, juce::Colour(c.defaultValue));
        EXPECT_EQ(value.getARGB(), c.expected);
    }
}

TEST(XMLValuesTest, WritesRectanglesAgainstTheirDefault) {
    tinyxml2::XMLDocument document;
    tinyxml2::XMLElement* config = document.NewElement("AppConfig");
    document.InsertEndChild(config);
    juce::Rectangle<int> const defaultBounds(10, 0, 800, 0);

    // 1. Equal to the default: nothing is written.
    WriteTo(*config, "WindowBounds", defaultBounds, true, defaultBounds);
    EXPECT_EQ(config->FirstChildElement(), nullptr);

    // 2. Only the differing fields are written, after any existing child.
    config->InsertEndChild(document.NewElement("Other"));
    WriteTo(*config, "WindowBounds", juce::Rectangle<int>(10, 20, 800, 600), true, defaultBounds);
    tinyxml2::XMLElement const* bounds = config->LastChildElement();
    ASSERT_NE(bounds, nullptr);
    EXPECT_STREQ(bounds->Name(), "WindowBounds");
    EXPECT_EQ(bounds->Attribute("x"), nullptr);
    EXPECT_STREQ(bounds->Attribute("y"), "20");
    EXPECT_EQ(bounds->Attribute("width"), nullptr);
    EXPECT_STREQ(bounds->Attribute("height"), "600");

    // 3. Read back with the same default: all four fields.
    juce::Rectangle<int> read;
    ReadFrom(*config, "WindowBounds", read, defaultBounds);
    EXPECT_EQ(read, juce::Rectangle<int>(10, 20, 800, 600));

    // 4. Without onlyIfDifferent every field is written, in order.
    tinyxml2::XMLDocument full;
    full.InsertEndChild(full.NewElement("AppConfig"));
    WriteTo(*full.FirstChildElement(), "WindowBounds", defaultBounds, false, defaultBounds);
    tinyxml2::XMLAttribute const* attribute = full.FirstChildElement()->FirstChildElement()->FirstAttribute();
    for (char const* name : {"x", "y", "width", "height"}) {
        ASSERT_NE(attribute, nullptr);
        EXPECT_STREQ(attribute->Name(), name);
        attribute = attribute->Next();
    }
}

TEST(XMLValuesTest, ReadsRectangleFieldsWithTheDefaultsFallback) {
    tinyxml2::XMLDocument document;
    ASSERT_EQ(document.Parse("<AppConfig><Other/><WindowBounds x='5' y='0x10' height='junk'/></AppConfig>"),
              tinyxml2::XML_SUCCESS);
    tinyxml2::XMLElement const& config = *document.FirstChildElement();
    juce::Rectangle<int> const defaultBounds(1, 2, 300, 400);

    juce::Rectangle<int> read;
    ReadFrom(config, "WindowBounds", read, defaultBounds);
    EXPECT_EQ(read, juce::Rectangle<int>(5, 16, 300, 400));  // no width, unreadable height

    ReadFrom(config, "Missing", read, defaultBounds);
    EXPECT_EQ(read, defaultBounds);
    // A null name takes the first child element of any name.
    ReadFrom(config, nullptr, read, defaultBounds);
    EXPECT_EQ(read, defaultBounds);
}

}  // namespace
}  // namespace kesh
