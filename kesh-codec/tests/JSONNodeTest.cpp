/*
 * Pins down how JSONNode loads, walks, changes and prints JSON, together with the ReadFrom and
 * WriteTo functions that move typed values between a node and a named member. Text enters through
 * LoadFromString, GetChild, operator[] and GetArrayValues lead to further nodes, and ToString
 * turns the tree back into text. GetValue gives the rapidjson value beneath a node where a test
 * checks or sets it directly. Nodes taken from a document share it, so a change made through one
 * shows in the others. Failed loads and prints are observed through a LogCapture, which has to
 * exist before the call that logs.
 */
#include "kesh-codec/Codecs/JSON/JSONNode.h"
#include "kesh-core/tests/LogCapture.h"

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <cstdlib>
#include <limits>
#include <string>

namespace kesh {
namespace {

TEST(JSONNodeTest, ParseFailuresLogTheErrorNameCodeAndPlace) {
    // Longer than the 64 characters a log line may quote, so the cut becomes visible.
    std::string const longTail(100, 'x');
    struct Case { std::string text; std::string expectedLine; };
    // Each text goes with the complete log line, so the error's name, its number and the quoted
    // rest are all fixed. In the nesting case the quoted 64 characters are the 257th opening
    // bracket and 63 of the closing ones.
    Case const cases[] = {
        {"", "Loading json failed, parse error: kParseErrorDocumentEmpty( 1 ). "},
        {" \t\r\n", "Loading json failed, parse error: kParseErrorDocumentEmpty( 1 ). "},
        {"{\"a\" 1}", "Loading json failed, parse error: kParseErrorObjectMissColon( 5 ). At: 1}"},
        {"{} []", "Loading json failed, parse error: kParseErrorDocumentRootNotSingular( 2 ). At: []"},
        {"[1, 2", "Loading json failed, parse error: kParseErrorArrayMissCommaOrSquareBracket( 7 ). At: "},
        // The place is the offending character even after multi-byte characters.
        {"{\"\xC3\xA9t\xC3\xA9\" 1}",
         "Loading json failed, parse error: kParseErrorObjectMissColon( 5 ). At: 1}"},
        // Control characters of the text are escaped: the line stays one line.
        {std::string("{\"a\" 1\n\r\t\x01\x7F}"),
         "Loading json failed, parse error: kParseErrorObjectMissColon( 5 ). At: 1\\n\\r\\t\\u0001\\u007F}"},
        // At most 64 characters of the text from the place on.
        {"[1 " + longTail, "Loading json failed, parse error: kParseErrorArrayMissCommaOrSquareBracket( 7 ). At: " +
                               longTail.substr(0, 64)},
        // Beyond the range of a double: no infinity that the printer would stop at.
        {"[1.8e308]", "Loading json failed, parse error: kParseErrorNumberTooBig( 13 ). At: 1.8e308]"},
        {"{\"a\": -17976931348623159e292}",
         "Loading json failed, parse error: kParseErrorNumberTooBig( 13 ). At: -17976931348623159e292}"},
        // Nesting deeper than 256 levels, from the bracket one level too deep.
        {std::string(257, '[') + std::string(257, ']'),
         "Loading json failed, parse error: kParseErrorTermination( 16 ). At: [" + std::string(63, ']')},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.text);
        // A new capture for each case, so that the count of one below refers to this load alone.
        test::LogCapture capture;
        JSONNode node;
        EXPECT_FALSE(node.LoadFromString(c.text.c_str()));
        EXPECT_FALSE(node.IsValid());
        ASSERT_EQ(capture.texts.size(), 1u);
        EXPECT_EQ(capture.texts[0], c.expectedLine);
        EXPECT_NE(capture.prefixes[0].find("ERRR: "), std::string::npos);
        // An empty node yields empty nodes and defaults.
        EXPECT_FALSE(node.GetChild("a").IsValid());
        // On a node without a document operator[] has nowhere to add a member and gives an empty
        // node too, unlike on a loaded object, where it adds a null.
        EXPECT_FALSE(node["a"].IsValid());
        EXPECT_EQ(node.ToString(), String());
        String text;
        ReadFrom(node, "a", text, String("default"));
        EXPECT_EQ(text, String("default"));
    }
}

TEST(JSONNodeTest, DeepNestingFailsWithoutExhaustingTheStack) {
    // A truncated file of nested arrays, as a damaged trace file may hold.
    std::string const text(200'000, '[');
    test::LogCapture capture;
    JSONNode node;
    EXPECT_FALSE(node.LoadFromString(text.c_str()));
    ASSERT_EQ(capture.texts.size(), 1u);
    // Only the start of the line is compared, so the test doesn't depend on which parse error is
    // reported.
    EXPECT_TRUE(capture.texts[0].starts_with("Loading json failed, parse error: ")) << capture.texts[0];
}

TEST(JSONNodeTest, PrintedDocumentLoadsAsTheSameValues) {
    // Numbers read with less than full precision changed on every load and print.
    for (char const* number : {"11e45", "0.1", "1.7976931348623157e308", "4.9e-324", "-2.2250738585072014e-308",
                               "1e-400", "-0.0", "9007199254740993", "18446744073709551615", "-9223372036854775808",
                               "-9223372036854775809", "18446744073709551615674407370955"}) {
        SCOPED_TRACE(number);
        JSONNode first;
        ASSERT_TRUE(first.LoadFromString((std::string("[") + number + "]").c_str()));
        String const printed = first.ToString();
        JSONNode second;
        ASSERT_TRUE(second.LoadFromString(printed.GetCString()));
        EXPECT_EQ(second.ToString(), printed);
        // Equal text alone could hide two loads that differ in value, so the trees are compared as
        // well.
        EXPECT_TRUE(*first.GetValue() == *second.GetValue());
        rapidjson::Value const& element = (*second.GetValue())[0];
        if (element.IsDouble()) {
            // The standard library's conversion of the original text is the reference, and the
            // comparison is exact: an error in the last bit fails. Values held as integers skip
            // this.
            EXPECT_EQ(element.GetDouble(), std::strtod(number, nullptr));
        }
    }

    // The deepest document that loads prints whole.
    std::string const deepest = std::string(256, '[') + std::string(256, ']');
    JSONNode deep;
    ASSERT_TRUE(deep.LoadFromString(deepest.c_str()));
    JSONNode reloaded;
    // A print cut short would leave brackets open, and this load would fail.
    EXPECT_TRUE(reloaded.LoadFromString(deep.ToString().GetCString()));
}

TEST(JSONNodeTest, PrintingANumberJSONCantHoldFailsWhole) {
    JSONNode root;
    ASSERT_TRUE(root.LoadFromString("{\"a\": 1, \"b\": 2}"));
    // The infinity is put straight into the tree, since the parser refuses numbers beyond the
    // range of a double.
    root.GetChild("a").GetValue()->SetDouble(std::numeric_limits<double>::infinity());
    test::LogCapture capture;
    // The result is empty rather than the text printed up to the bad number, which would be broken
    // JSON.
    EXPECT_EQ(root.ToString(), String());
    ASSERT_EQ(capture.texts.size(), 1u);
    EXPECT_NE(capture.texts[0].find("Printing json failed"), std::string::npos) << capture.texts[0];
}

TEST(JSONNodeTest, ParsesAndWalksMembersAndArrays) {
    JSONNode root;
    // White space before and after the root is accepted, whereas a second value after it is an
    // error.
    ASSERT_TRUE(root.LoadFromString(" {\"name\": \"trace\", \"events\": [1, {\"k\": \"v\"}, null], \"n\": 3}\n"));
    JSONNode const events = root.GetChild("events");
    std::vector<JSONNode> const elements = events.GetArrayValues();
    ASSERT_EQ(elements.size(), 3u);
    EXPECT_EQ(elements[0].GetValue()->GetInt(), 1);
    String value;
    ReadFrom(elements[1], "k", value, String());
    EXPECT_EQ(value, String("v"));
    EXPECT_TRUE(elements[2].GetValue()->IsNull());
    // An object and a number have no array values; asking gives an empty list, not a failure.
    EXPECT_TRUE(root.GetArrayValues().empty());
    EXPECT_TRUE(root.GetChild("n").GetArrayValues().empty());
    // A null name gives a valid node here, unlike the name of a missing member.
    EXPECT_TRUE(JSONNode(root.GetChild(nullptr)).IsValid());

    // A missing member is no error and changes nothing; operator[] adds it as null.
    String const before = root.ToString();
    EXPECT_FALSE(root.GetChild("missing").IsValid());
    // Looking for a member in a string is harmless and yields an empty node.
    EXPECT_FALSE(root.GetChild("name").GetChild("x").IsValid());
    EXPECT_EQ(root.ToString(), before);
    EXPECT_TRUE(root["missing"].GetValue()->IsNull());
    // The null added by operator[] is a real member and is printed, so code that only looks should
    // use GetChild.
    EXPECT_NE(root.ToString().GetStdString().find("\"missing\": null"), std::string::npos);
}

// The trace import's questions: is "args" an object, is "traceEvents" an array, is "ts" an
// integer.
TEST(JSONNodeTest, KindsAndSigned64BitIntegers) {
    JSONNode root;
    ASSERT_TRUE(root.LoadFromString(R"({"args": {}, "traceEvents": [], "s": "12", "n": null,
        "ts": [0, -1, 9223372036854775807, -9223372036854775808, 9223372036854775808, 1.0, 1e3, 12.5]})"));
    EXPECT_TRUE(root.IsObject());
    EXPECT_FALSE(root.IsArray());
    EXPECT_TRUE(root.GetChild("args").IsObject());
    EXPECT_TRUE(root.GetChild("traceEvents").IsArray());
    EXPECT_FALSE(root.GetChild("traceEvents").IsObject());
    // A string of digits isn't converted to a number, and the empty node of a missing member
    // answers the same questions without a value.
    for (char const* name : {"s", "n", "missing"}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(root.GetChild(name).IsObject());
        EXPECT_FALSE(root.GetChild(name).IsArray());
        EXPECT_EQ(root.GetChild(name).GetInt64(), std::nullopt);
    }

    // The fifth number is one above INT64_MAX and has no value instead of wrapping. 1.0 and 1e3
    // are whole numbers but written as reals, so they don't count as integers either.
    std::optional<int64_t> const expected[] = {0, -1, INT64_MAX, INT64_MIN, std::nullopt, std::nullopt, std::nullopt,
                                               std::nullopt};
    std::vector<JSONNode> const values = root.GetChild("ts").GetArrayValues();
    ASSERT_EQ(values.size(), std::size(expected));
    for (size_t i = 0; i < values.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(values[i].GetInt64(), expected[i]);
    }
}

TEST(JSONNodeTest, BuildsAndPrintsWithTabs) {
    JSONNode root;
    // A node that was never loaded takes the member and becomes the root object.
    WriteTo(root, "name", String("Vespane"), false, String());
    EXPECT_EQ(root.ToString(), String("{\n\t\"name\": \"Vespane\"\n}"));

    // A number turns into an object before a member is added to it.
    JSONNode version = root["version"];
    version.GetValue()->SetInt(2);
    // operator[] finds the member added above instead of adding a second one. The number 2 is lost
    // when the value turns into an object, as the printed text shows.
    WriteTo(root["version"], "major", String("2"), false, String());
    EXPECT_EQ(root.ToString(), String("{\n\t\"name\": \"Vespane\",\n\t\"version\": {\n\t\t\"major\": \"2\"\n\t}\n}"));

    // A value equal to the default is left out only when asked.
    WriteTo(root, "skipped", String("same"), true, String("same"));
    EXPECT_FALSE(root.GetChild("skipped").IsValid());
    WriteTo(root, "kept", String("same"), false, String("same"));
    EXPECT_TRUE(root.GetChild("kept").IsValid());
    // Writing through an empty node does nothing.
    WriteTo(root.GetChild("absent"), "x", String("y"), false, String());
    // The write must not land in the root in place of the absent child.
    EXPECT_FALSE(root.GetChild("x").IsValid());
}

TEST(JSONNodeTest, TypedReadersFallBackToDefaults) {
    JSONNode root;
    ASSERT_TRUE(root.LoadFromString(
        "{\"int\": 3, \"neg\": -7, \"big\": 18446744073709551615, \"real\": 2.5, \"huge\": 1e300, \"tiny\": -1e300, "
        "\"text\": \"3\", \"zero\": \"a\\u0000b\", \"null\": null}"));
    struct Case { char const* name; float expected; };
    // Numbers beyond the range of a float are clamped: 1e300 reads as the largest float and -1e300
    // as its negative, not as infinities.
    float const kMax = std::numeric_limits<float>::max();
    Case const cases[] = {
        {"int", 3.0f}, {"neg", -7.0f}, {"big", 18446744073709551615.0f}, {"real", 2.5f},
        {"huge", kMax}, {"tiny", -kMax}, {"text", -1.0f}, {"null", -1.0f}, {"missing", -1.0f},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        // The start value differs from the default of -1, so a reader that left its target
        // untouched would be noticed.
        float value = 0;
        ReadFrom(root, c.name, value, -1.0f);
        EXPECT_EQ(value, c.expected);
    }
    String text;
    ReadFrom(root, "text", text, String("default"));
    EXPECT_EQ(text, String("3"));
    ReadFrom(root, "zero", text, String("default"));
    // The text ends at its first zero character, so "a", zero, "b" reads as "a".
    EXPECT_EQ(text, String("a"));
    ReadFrom(root, "int", text, String("default"));
    // A number isn't turned into text, and the "a" left from the read before is overwritten by the
    // default.
    EXPECT_EQ(text, String("default"));
}

TEST(JSONNodeTest, NodeKeepsItsDocumentAlive) {
    JSONNode child;
    {
        JSONNode root;
        ASSERT_TRUE(root.LoadFromString("{\"outer\": {\"inner\": \"kept\"}}"));
        // From the end of this block on, the child is the only node that still holds the document.
        child = root.GetChild("outer");
    }
    String value;
    ReadFrom(child, "inner", value, String());
    EXPECT_EQ(value, String("kept"));

    // Loading again replaces the node's document; the old one lives on in the other node.
    JSONNode reloaded = child;
    ASSERT_TRUE(reloaded.LoadFromString("[]"));
    ReadFrom(child, "inner", value, String());
    EXPECT_EQ(value, String("kept"));
    EXPECT_EQ(reloaded.ToString(), String("[]"));
}

}  // namespace
}  // namespace kesh
