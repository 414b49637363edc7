/*
 * Exercises the XML attribute readers and writers, the child element lookup, the printer and the
 * loaders against small tinyxml2 documents built in memory. The reader tests walk a table of
 * texts: each round builds a fresh element, fills the output variable with a start value, reads
 * into it and compares. Writer tests pass a value, a skip flag and a default, then inspect the
 * attributes left on the element. The last two tests chain the parts, sending printed text back
 * through a loader and comparing the second printing with the first. Tests share only the constant
 * name table and the small helpers, so they can run in any order.
 */
#include "kesh-codec/Codecs/XML/XMLCodec.h"
#include "kesh-core/IO/File.h"
#include "kesh-core/IO/InputStreamMemory.h"
#include "kesh-core/tests/LogCapture.h"
#include "kesh-core/tests/TemporaryFolder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>

namespace kesh {
namespace {

// An enumeration of a pipeline state, with its name table.
enum class Wrap : uint8_t { CLAMP_TO_EDGE = 0, REPEAT = 1, REPEAT_MIRRORED = 2 };
constexpr EnumName<Wrap> kWrapNames[] = {
    {Wrap::CLAMP_TO_EDGE, "CLAMP_TO_EDGE"}, {Wrap::REPEAT, "REPEAT"}, {Wrap::REPEAT_MIRRORED, "REPEAT_MIRRORED"}};
// The argument only selects the overload through its type; its value is ignored, which lets
// EnumFromName pass a value-initialised one. The span refers to an array with static storage, so
// it stays valid after the return.
std::span<EnumName<Wrap> const> GetEnumNames(Wrap) {
    return kWrapNames;
}

// An element <E/> with one attribute "v" holding `text`, or none when `text` is empty.
struct AttributeFixture {
    // An empty optional leaves the attribute out, while the text "" creates it with an empty
    // value. The tables rely on this difference to test both cases.
    explicit AttributeFixture(std::optional<char const*> text) : element(document.NewElement("E")) {
        document.InsertEndChild(element);
        if (text)
            element->SetAttribute("v", *text);
    }
    // Must stay declared before `element`: members are initialised in declaration order, and the
    // element is allocated by this document.
    tinyxml2::XMLDocument document;
    // Owned by the document and freed with it, so it must not be deleted here or used after the
    // fixture is gone.
    tinyxml2::XMLElement* element;
};

// A number too large for the target gives the target's maximum instead of wrapping: 300 reads as
// 255 in 8 bits but as 300 in 16. "-1" is expected to act as the largest 64-bit number,
// 18446744073709551615, and so gives the maximum at each width. Trailing junk ends the number
// ("12abc" is 12), and a text without leading digits gives the default.
TEST(XMLCodecTest, UnsignedReadersSaturateAndReadHexadecimal) {
    struct Case { std::optional<char const*> text; uint8_t expected8; uint16_t expected16; uint64_t expected64; };
    // The default 7 differs from the start value 1 below and from every number in the table, so a
    // result of 7 can only mean that the default was taken.
    constexpr uint8_t d8 = 7;
    constexpr uint16_t d16 = 7;
    constexpr uint64_t d64 = 7;
    Case const cases[] = {
        {"300", 255, 300, 300},
        {"70000", 255, 65535, 70000},
        {"0x1F", 31, 31, 31},
        {"0X1f", 31, 31, 31},
        {"  0x10", 16, 16, 16},
        {"\t42", 42, 42, 42},
        {"12abc", 12, 12, 12},
        {"abc", d8, d16, d64},
        {"", d8, d16, d64},
        {std::nullopt, d8, d16, d64},
        {"-1", 255, 65535, 18446744073709551615ull},
        {"18446744073709551615", 255, 65535, 18446744073709551615ull},
        {"0xFFFFFFFFFFFFFFFF", 255, 65535, 18446744073709551615ull},
        {"99999999999999999999999", 255, 65535, 18446744073709551615ull},
        {"\xC2\xA0" "5", d8, d16, d64},  // a non-breaking space is no white space
    };
    for (Case const& c : cases) {
        // Names the text in a failure message; "(missing)" keeps an absent attribute apart from an
        // empty one.
        SCOPED_TRACE(c.text.value_or("(missing)"));
        AttributeFixture const fixture(c.text);
        // No case expects 1, so a reader that returns without assigning its output fails the
        // comparison.
        uint8_t value8 = 1;
        uint16_t value16 = 1;
        uint64_t value64 = 1;
        ReadFrom(*fixture.element, "v", value8, d8);
        ReadFrom(*fixture.element, "v", value16, d16);
        ReadFrom(*fixture.element, "v", value64, d64);
        EXPECT_EQ(value8, c.expected8);
        EXPECT_EQ(value16, c.expected16);
        EXPECT_EQ(value64, c.expected64);
    }
}

// Decimal and hexadecimal numbers outside the range of int go to its nearest end. "0xFFFFFFFF" is
// 4294967295 when read as 64 bits, so it gives 2147483647 and not -1.
TEST(XMLCodecTest, IntReaderClamps) {
    struct Case { std::optional<char const*> text; int expected; };
    // The smallest int is spelled -2147483647 - 1 because 2147483648 alone doesn't fit an int.
    Case const cases[] = {
        {"-12", -12},
        {"4294967295", 2147483647},
        {"-5000000000", -2147483647 - 1},
        {"0xFFFFFFFF", 2147483647},
        {"0x7fffffff", 2147483647},
        {"0xFFFFFFFFFFFFFFFF", -1},  // hexadecimal is read as 64 bits, then taken as signed
        {"-0x10", 0},                // not hexadecimal: the decimal scan stops at the x
        {"x", -3},
        {std::nullopt, -3},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.text.value_or("(missing)"));
        AttributeFixture const fixture(c.text);
        int value = 1;
        ReadFrom(*fixture.element, "v", value, -3);
        EXPECT_EQ(value, c.expected);
    }
}

// An attribute that is present but empty is a real value and reads as "", where the number readers
// take their default. Only a missing attribute gives "default".
TEST(XMLCodecTest, StringReaderKeepsEmptyText) {
    struct Case { std::optional<char const*> text; char const* expected; };
    Case const cases[] = {{"", ""}, {"a &amp; b", "a & b"}, {"\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9"}, {std::nullopt, "default"}};
    for (Case const& c : cases) {
        SCOPED_TRACE(c.text.value_or("(missing)"));
        tinyxml2::XMLDocument document;
        // The case's text is pasted into markup and parsed, not set through the API, so that
        // entities get decoded on the way: "a &amp; b" must arrive as "a & b". A case must
        // therefore be valid inside double quotes.
        std::string const xml = c.text ? std::string("<E v=\"") + *c.text + "\"/>" : std::string("<E/>");
        ASSERT_EQ(document.Parse(xml.c_str()), tinyxml2::XML_SUCCESS);
        String value("unset");
        ReadFrom(*document.RootElement(), "v", value, String("default"));
        EXPECT_EQ(value, String(c.expected));
    }
}

TEST(XMLCodecTest, StringWriterSkipsDefaultOnlyWhenAsked) {
    tinyxml2::XMLDocument document;
    tinyxml2::XMLElement* element = document.NewElement("E");
    document.InsertEndChild(element);

    // The flag asks to skip a value equal to the default given last. With true nothing is written
    // here; the same call with false writes "x".
    WriteTo(*element, "same", String("x"), true, String("x"));
    EXPECT_EQ(element->Attribute("same"), nullptr);
    WriteTo(*element, "same", String("x"), false, String("x"));
    EXPECT_STREQ(element->Attribute("same"), "x");

    // An attribute already there is left alone when the new value equals the default ...
    WriteTo(*element, "same", String("d"), true, String("d"));
    EXPECT_STREQ(element->Attribute("same"), "x");
    // ... and keeps its place when it is replaced; a new attribute goes last.
    WriteTo(*element, "other", String("1"), true, String(""));
    WriteTo(*element, "same", String("y"), true, String(""));
    // "same" was written before "other" and then changed from "x" to "y". Removing and appending
    // it again would put it second and fail here.
    EXPECT_STREQ(element->FirstAttribute()->Name(), "same");
    EXPECT_STREQ(element->FirstAttribute()->Value(), "y");
    EXPECT_STREQ(element->FirstAttribute()->Next()->Name(), "other");

    // Texts compare up to their first zero byte.
    WriteTo(*element, "cut", String(std::string_view("ab\0c", 4)), true, String("ab"));
    // The value has four bytes, with a zero after "ab"; the explicit length keeps the literal from
    // being cut there before it reaches the String. Compared up to the zero it equals the default
    // "ab", so nothing is written.
    EXPECT_EQ(element->Attribute("cut"), nullptr);
}

// Pins the exact layout: one tab for each level, a childless element closed in its own tag, a line
// break after the root, and the characters <, >, & and " escaped inside an attribute.
TEST(XMLCodecTest, PrinterIndentsWithTabs) {
    tinyxml2::XMLDocument document;
    tinyxml2::XMLElement* root = document.NewElement("Root");
    document.InsertEndChild(root);
    tinyxml2::XMLElement* child = document.NewElement("Child");
    root->InsertEndChild(child);
    tinyxml2::XMLElement* grandChild = document.NewElement("GrandChild");
    child->InsertEndChild(grandChild);
    WriteTo(*grandChild, "text", String("<a & \"b\">"), false, String());

    EXPECT_EQ(XMLToString(document),
              String("<Root>\n"
                     "\t<Child>\n"
                     "\t\t<GrandChild text=\"&lt;a &amp; &quot;b&quot;&gt;\"/>\n"
                     "\t</Child>\n"
                     "</Root>\n"));
}

TEST(XMLCodecTest, GetChildElementsFiltersByName) {
    tinyxml2::XMLDocument document;
    ASSERT_EQ(document.Parse("<R>text<A n='1'/><!-- note --><B/>more<A n='2'/><AA/></R>"), tinyxml2::XML_SUCCESS);
    tinyxml2::XMLElement const& root = *document.RootElement();

    // A null name selects every child element. The root has seven child nodes, but the two texts
    // and the comment aren't elements, which leaves A, B, A and AA in document order.
    XMLElementList const all = GetChildElements(root, nullptr);
    ASSERT_EQ(all.size(), 4u);
    EXPECT_STREQ(all[0]->Name(), "A");
    EXPECT_STREQ(all[1]->Name(), "B");
    EXPECT_STREQ(all[3]->Name(), "AA");

    // The whole name must match: AA begins with A but isn't listed.
    XMLElementList const named = GetChildElements(root, "A");
    ASSERT_EQ(named.size(), 2u);
    EXPECT_STREQ(named[0]->Attribute("n"), "1");
    EXPECT_STREQ(named[1]->Attribute("n"), "2");
    EXPECT_TRUE(GetChildElements(root, "C").empty());

    // Beyond the inline room the list grows on the heap and keeps the order.
    tinyxml2::XMLElement* big = document.NewElement("Big");
    // `big` is never inserted into the tree. The document still owns it and frees it, as it does
    // with any node it created.
    for (int i = 0; i < 40; ++i)
        big->InsertEndChild(document.NewElement("Item"))->ToElement()->SetAttribute("i", i);
    XMLElementList const items = GetChildElements(*big, "Item");
    ASSERT_EQ(items.size(), 40u);
    EXPECT_EQ(items[39]->IntAttribute("i"), 39);
}

// Lists the names in the order they are stored on the element, so a comparison checks both which
// attributes were written and their order.
std::vector<std::string> AttributeNames(tinyxml2::XMLElement const& element) {
    std::vector<std::string> names;
    for (tinyxml2::XMLAttribute const* attribute = element.FirstAttribute(); attribute != nullptr;
         attribute = attribute->Next())
        names.push_back(attribute->Name());
    return names;
}

// Reads the parts one by one, each falling back to the same part of `defaultValue`. To get back
// what WriteTo stored with skipping on, pass the default used for writing: with 1.0.0 as default,
// minor="2" and micro="3" give 1.2.3, but another default could change the major number.
Version ReadVersion(tinyxml2::XMLElement const& element, Version const& defaultValue) {
    Version version;
    ReadFrom(element, "major", version.major, defaultValue.major);
    ReadFrom(element, "minor", version.minor, defaultValue.minor);
    ReadFrom(element, "micro", version.micro, defaultValue.micro);
    ReadFrom(element, "releaseType", version.releaseType, defaultValue.releaseType);
    return version;
}

TEST(XMLCodecTest, VersionWritesOnlyTheDifferingParts) {
    Version const value{1, 2, 3, ReleaseType::RELEASE};
    Version const defaultValue{1, 0, 0, ReleaseType::RELEASE};
    tinyxml2::XMLDocument document;
    tinyxml2::XMLElement* element = document.NewElement("Version");
    document.InsertEndChild(element);

    WriteTo(*element, value, true, defaultValue);
    EXPECT_EQ(AttributeNames(*element), (std::vector<std::string>{"minor", "micro"}));
    EXPECT_STREQ(element->Attribute("minor"), "2");
    EXPECT_STREQ(element->Attribute("micro"), "3");
    EXPECT_EQ(ReadVersion(*element, defaultValue), value);

    tinyxml2::XMLElement* full = document.NewElement("Version");
    // The value equals the default in all four parts, yet the false flag makes each of them
    // appear.
    WriteTo(*full, Version{255, 0, 65535, ReleaseType::BETA}, false, Version{255, 0, 65535, ReleaseType::BETA});
    EXPECT_EQ(AttributeNames(*full), (std::vector<std::string>{"major", "minor", "micro", "releaseType"}));
    EXPECT_STREQ(full->Attribute("major"), "255");
    EXPECT_STREQ(full->Attribute("micro"), "65535");
    EXPECT_STREQ(full->Attribute("releaseType"), "BETA");
    // Reading with an unrelated default shows that the values come from the attributes.
    EXPECT_EQ(ReadVersion(*full, Version{}), (Version{255, 0, 65535, ReleaseType::BETA}));
}

TEST(XMLCodecTest, ReleaseTypeReadsExactNamesOnly) {
    struct Case { std::optional<char const*> text; ReleaseType expected; };
    Case const cases[] = {
        {"ALPHA", ReleaseType::ALPHA}, {"BETA", ReleaseType::BETA}, {"RELEASE", ReleaseType::RELEASE},
        {"beta", ReleaseType::ALPHA}, {" BETA", ReleaseType::ALPHA}, {"BETA ", ReleaseType::ALPHA},
        {"1", ReleaseType::ALPHA}, {"", ReleaseType::ALPHA}, {std::nullopt, ReleaseType::ALPHA},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.text.value_or("(missing)"));
        AttributeFixture const fixture(c.text);
        // Starts at a value other than the default ALPHA, so the fallback cases pass only if the
        // reader assigns the default.
        ReleaseType value = ReleaseType::RELEASE;
        ReadFrom(*fixture.element, "v", value, ReleaseType::ALPHA);
        EXPECT_EQ(value, c.expected);
    }
}

// Matching is by whole name and case-sensitive, with no trimming and no numbers. "REPEAT_" extends
// one name and is the start of another, so a prefix comparison in either direction would wrongly
// accept it.
TEST(XMLCodecTest, EnumerationReadsExactNamesOnly) {
    struct Case { std::optional<char const*> text; Wrap expected; };
    Case const cases[] = {
        {"REPEAT", Wrap::REPEAT}, {"REPEAT_MIRRORED", Wrap::REPEAT_MIRRORED}, {"CLAMP_TO_EDGE", Wrap::CLAMP_TO_EDGE},
        {"repeat", Wrap::CLAMP_TO_EDGE}, {"REPEAT ", Wrap::CLAMP_TO_EDGE}, {"REPEAT_", Wrap::CLAMP_TO_EDGE},
        {"1", Wrap::CLAMP_TO_EDGE}, {"", Wrap::CLAMP_TO_EDGE}, {"R\xC3\x89PEAT", Wrap::CLAMP_TO_EDGE},
        {std::nullopt, Wrap::CLAMP_TO_EDGE},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.text.value_or("(missing)"));
        AttributeFixture const fixture(c.text);
        Wrap value = Wrap::REPEAT_MIRRORED;
        ReadFrom(*fixture.element, "v", value, Wrap::CLAMP_TO_EDGE);
        EXPECT_EQ(value, c.expected);
    }
    EXPECT_STREQ(GetEnumName(Wrap::REPEAT_MIRRORED), "REPEAT_MIRRORED");
    // The cast is well defined because the enumeration has a fixed underlying type that holds 9. A
    // value outside the table gives the empty text, not null, so the result can be used as a C
    // string.
    EXPECT_STREQ(GetEnumName(static_cast<Wrap>(9)), "");
}

TEST(XMLCodecTest, FileWritesItsPath) {
    tinyxml2::XMLDocument document;
    tinyxml2::XMLElement* element = document.NewElement("E");
    WriteTo(*element, "folder", File("/data/cache/"), true, File());
    WriteTo(*element, "same", File("/data/a.txt"), true, File("/data/a.txt"));
    EXPECT_STREQ(element->Attribute("folder"), "/data/cache/");
    EXPECT_EQ(element->Attribute("same"), nullptr);
}

// Each of the four failing loads returns null and logs one message. The indices into
// `capture.texts` below follow the order of the calls, so a load added in between shifts them.
TEST(XMLCodecTest, LoadersLogWhyTheyFail) {
    test::TemporaryFolder folder;
    test::LogCapture capture;
    EXPECT_EQ(StringToXML(""), nullptr);
    EXPECT_EQ(StringToXML("<a><b></a>"), nullptr);
    File const missing = folder.Child("missing.xml");
    EXPECT_EQ(FileToXML(missing), nullptr);
    std::string const text = "<Config/>";
    InputStreamMemory stream(reinterpret_cast<uint8_t const*>(text.data()), text.size());
    uint8_t first = 0;
    // Takes one byte off the stream, so the rest is shorter than its whole contents and the load
    // is expected to fail on reading, before any parsing.
    stream >> first;
    EXPECT_EQ(StreamToXML(stream), nullptr);

    // Stops the test on a wrong count, since the lines below index four entries.
    ASSERT_EQ(capture.texts.size(), 4u);
    EXPECT_TRUE(capture.texts[0].starts_with("XMLCodec.cpp(Ln.")) << capture.texts[0];
    EXPECT_NE(capture.texts[0].find("): : Failed parsing xml.\nError = '"), std::string::npos) << capture.texts[0];
    EXPECT_NE(capture.texts[0].find("XML_ERROR_EMPTY_DOCUMENT"), std::string::npos) << capture.texts[0];
    EXPECT_TRUE(capture.texts[0].ends_with("'"));
    EXPECT_NE(capture.texts[1].find("XML_ERROR_MISMATCHED_ELEMENT"), std::string::npos) << capture.texts[1];
    EXPECT_TRUE(capture.texts[2].ends_with("): : Cannot create input stream to file '" + missing.GetPath().GetStdString() +
                                           "'."))
        << capture.texts[2];
    EXPECT_TRUE(capture.texts[3].ends_with("): : Failed reading entire stream contents.")) << capture.texts[3];
    for (std::string const& prefix : capture.prefixes)
        EXPECT_NE(prefix.find("ERRR: "), std::string::npos);
}

TEST(XMLCodecTest, OnlyWellFormedDocumentsLoadAndTheyPrintStable) {
    // Each of these once loaded, and printed as text that then failed to load or grew.
    for (char const* text : {"abc</a>", "<a/><b/>", "</G>", "<!x>>\n<!DOCTYPE y><a/>", "", "<!-- only -->",
                             "text<a/>", "<a/>text", "<a/></b>", "<a/></b><c/>"}) {
        SCOPED_TRACE(text);
        // A new capture for each text, so that ElementsAre demands exactly one message from this
        // load alone.
        test::LogCapture capture;
        EXPECT_TRUE(StringToXML(text) == nullptr);
        EXPECT_THAT(capture.texts, ::testing::ElementsAre(::testing::HasSubstr(": Failed parsing xml.\nError = '")));
    }
    for (char const* text : {"<a/>", "<?xml version=\"1.0\"?>\n<!-- c -->\n<!DOCTYPE a>\n<a x=\"1\"/>\n<!-- d -->\n",
                             "<a>\n\t<b> text </b>\n<c/>x</a>", "  <a><![CDATA[<&>]]></a>  ",
                             "<a x=\"&#13;1&#xD;\r\n\">&#13;\r</a>", "<a>&#32;&#9;</a>", "<a>x<b/>&#10;<c/></a>", "<r><a>&#;</a></r>"}) {
        SCOPED_TRACE(text);
        std::unique_ptr<tinyxml2::XMLDocument> const first = StringToXML(text);
        ASSERT_NE(first, nullptr);
        // The source text isn't compared with the printed one, because printing may change the
        // layout. What must hold is that the printed text loads and prints as itself again.
        String const printed = XMLToString(*first);
        std::unique_ptr<tinyxml2::XMLDocument> const second = StringToXML(printed.GetCString());
        ASSERT_NE(second, nullptr);
        EXPECT_EQ(XMLToString(*second), printed);
        // Equal printings alone wouldn't show a value changed between the two documents, so the
        // attribute and the text are compared too. EXPECT_STREQ takes two null pointers as equal,
        // which covers the documents without an "x" or without text.
        EXPECT_STREQ(second->RootElement()->Attribute("x"), first->RootElement()->Attribute("x"));
        EXPECT_STREQ(second->RootElement()->GetText(), first->RootElement()->GetText());
    }
}

// Takes a document through the printer, a real file and the file loader. The name mixes a two-byte
// UTF-8 character with characters that need escaping, so an encoding or escaping error on either
// side shows up.
TEST(XMLCodecTest, FileRoundTrip) {
    test::TemporaryFolder folder;
    tinyxml2::XMLDocument document;
    tinyxml2::XMLElement* root = document.NewElement("AppConfig");
    document.InsertEndChild(root);
    tinyxml2::XMLElement* version = document.NewElement("Version");
    root->InsertEndChild(version);
    // With skipping off, all parts are stored, including those that match Version{}, and the file
    // states the version completely.
    WriteTo(*version, Version{2, 0, 0, ReleaseType::RELEASE}, false, Version{});
    WriteTo(*root, "name", String("\xC3\xA9 & <x>"), false, String());
    String const text = XMLToString(document);

    File const file = folder.Child("AppConfig.xml");
    ASSERT_TRUE(file.ReplaceContents(text.GetCString(), text.GetNumBytes()));
    std::unique_ptr<tinyxml2::XMLDocument> const loaded = FileToXML(file);
    ASSERT_NE(loaded, nullptr);
    EXPECT_EQ(XMLToString(*loaded), text);
    String name;
    ReadFrom(*loaded->RootElement(), "name", name, String());
    EXPECT_EQ(name, String("\xC3\xA9 & <x>"));
    XMLElementList const versions = GetChildElements(*loaded->RootElement(), "Version");
    // Guards the access to `versions[0]` below.
    ASSERT_EQ(versions.size(), 1u);
    EXPECT_EQ(ReadVersion(*versions[0], Version{}), (Version{2, 0, 0, ReleaseType::RELEASE}));
}

}  // namespace
}  // namespace kesh
