/*
 * Checks a UTF-8 string class, mostly with tables of calls and expected results. Two units run
 * through it: edits and searches count characters, while other functions count bytes, and kMixed
 * makes the two differ so that a mix-up shows. Searches report a miss as kNotFound and edits clamp
 * positions past the end, but converting malformed text to UTF-16 throws. Several functions stop
 * at a zero byte inside the text and others don't, which affects equality, hashing and ordering.
 */
#include "kesh-core/String.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <sstream>
#include <stdexcept>
#include <unordered_map>

namespace kesh {
namespace {

constexpr size_t kNotFound = String::kNotFound;

// "aé€😀b": characters of 1, 2, 3, 4 and 1 bytes.
String const kMixed(u8"a\u00e9\u20ac\U0001F600b");

TEST(StringTest, ConstructorsFromOtherEncodings) {
    // U+1F600 needs the surrogate pair D83D DE00 in UTF-16 but a single unit in UTF-32, so the
    // same three characters take four units here and three below.
    char16_t const utf16[] = {0x61, 0xE9, 0xD83D, 0xDE00, 0};
    char32_t const utf32[] = {0x61, 0xE9, 0x1F600, 0};
    EXPECT_EQ(String(utf16), String(u8"a\u00e9\U0001F600"));
    // The count is in UTF-16 units, so 2 stops before the surrogate pair.
    EXPECT_EQ(String(utf16, 2), String(u8"a\u00e9"));
    EXPECT_EQ(String(utf32), String(u8"a\u00e9\U0001F600"));
    // The count of 5 is more than the array's four elements; the conversion has to stop at the
    // zero.
    EXPECT_EQ(String(utf32, 5), String(u8"a\u00e9\U0001F600"));
    // For char8_t text the length counts characters: "a" and the two-byte é make 3 bytes. The char
    // constructor used further down takes its length in bytes.
    EXPECT_EQ(String(u8"a\u00e9\U0001F600", 2).GetNumBytes(), 3u);
    // An unpaired surrogate is encoded by itself as three bytes.
    char16_t const unpaired[] = {0xD83D, 0x41, 0};
    // 0xD83D splits into the bits 1101, 100000 and 111101, which gives ED A0 BD. The literal is
    // split because "A" would otherwise be read as another hex digit of the escape.
    EXPECT_EQ(String(unpaired).GetStdString(), "\xED\xA0\xBD" "A");
    EXPECT_EQ(String(char32_t(0x20AC), 2), String(u8"\u20ac\u20ac"));
    EXPECT_EQ(String('x', 3), "xxx");
    EXPECT_TRUE(String(static_cast<char const*>(nullptr)).IsEmpty());
    EXPECT_TRUE(String(static_cast<char8_t const*>(nullptr), 4).IsEmpty());
    // Bytes of 0x80 and above that come through the char constructor are kept as they are.
    EXPECT_EQ(String("gr\xC3\xBC\xC3\x9F").GetNumCharacters(), 4u);
    EXPECT_EQ(String("\xFF\x80", 2).GetStdString(), "\xFF\x80");
}

TEST(StringTest, NumberFormatting) {
    struct Case { String text; char const* expected; };
    // 2.5 without decimals and -0.125 with two are exact ties in binary and go to the even digit:
    // 2 and -0.12. Signed and unsigned char are formatted as numbers, so 65 gives "65" and not
    // "A".
    Case const cases[] = {
        {String(1.5f, 2), "1.50"},
        {String(2.5, 0), "2"},
        {String(-0.125, 2), "-0.12"},
        {String(1234567.0, 1), "1234567.0"},
        {String(static_cast<unsigned char>(65)), "65"},
        {String(static_cast<signed char>(-3)), "-3"},
        {String(true), "true"},
        {String(false), "false"},
        {String(static_cast<short>(-32768)), "-32768"},
        {String(4294967295u), "4294967295"},
        {String(static_cast<long long>(LLONG_MIN)), "-9223372036854775808"},
        {String(static_cast<uint64_t>(UINT64_MAX)), "18446744073709551615"},
        {String(1000000), "1000000"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(c.text, c.expected);
    }
}

TEST(StringTest, CharacterPositionsOverMultiByteText) {
    // The characters of kMixed start at bytes 0, 1, 3, 6 and 10, and the text ends at 11. The
    // tables below rest on these offsets.
    EXPECT_EQ(kMixed.GetNumBytes(), 11u);
    EXPECT_EQ(kMixed.GetNumCharacters(), 5u);
    struct Case { size_t byteOffset; size_t position; };
    // An offset inside a character gives the next character's position.
    Case const toPosition[] = {{0, 0}, {1, 1}, {2, 2}, {3, 2}, {5, 3}, {6, 3}, {7, 4}, {10, 4}, {11, kNotFound}};
    // Offset 2 is the second byte of é, so it gives position 2, that of the next character. At 11
    // no character follows, hence kNotFound.
    for (Case const& c : toPosition) {
        SCOPED_TRACE(c.byteOffset);
        EXPECT_EQ(kMixed.ByteOffsetToCharOffset(c.byteOffset), c.position);
    }
    // The fields keep their order, but here the position goes in and the byte offset is expected.
    // Position 5, just past the last character, gives kNotFound and not the length 11.
    Case const toByte[] = {{0, 0}, {1, 1}, {3, 2}, {6, 3}, {10, 4}, {kNotFound, 5}, {kNotFound, 99}};
    for (Case const& c : toByte) {
        SCOPED_TRACE(c.position);
        EXPECT_EQ(kMixed.CharOffsetToByteOffset(c.position), c.byteOffset);
    }
    EXPECT_EQ(String(u8"\u00e9a").ByteOffsetToCharOffset(1), 1u);
}

TEST(StringTest, EditsCountCharactersAndClamp) {
    struct Case { String result; String expected; };
    String const five("abcde");
    // A start past the end counts as the end: SubString(10) is empty, while InsertedWith(99) and
    // Replace(9, 1) append. ReplaceAll doesn't search its own output, or "a" to "aa" would never
    // finish. Trimmed stops at a vertical tab, which isn't among the blanks it removes.
    Case const cases[] = {
        {kMixed.SubString(1, 3), String(u8"\u00e9\u20ac\U0001F600")},
        {kMixed.SubString(3), String(u8"\U0001F600b")},
        {five.SubString(10), ""},
        {five.SubString(3, 99), "de"},
        {kMixed.InsertedWith(2, "-"), String(u8"a\u00e9-\u20ac\U0001F600b")},
        {five.InsertedWith(99, "!"), "abcde!"},
        {five.InsertedWith(5, "!"), "abcde!"},
        {kMixed.Replace(1, 2, "xy"), String(u8"axy\U0001F600b")},
        {five.Replace(9, 1, "z"), "abcdez"},
        {kMixed.Erased(0, 4), "b"},
        {kMixed.ShrunkTo(2), String(u8"a\u00e9")},
        {five.ShrunkTo(99), "abcde"},
        {kMixed.ShrunkBy(1), String(u8"a\u00e9\u20ac\U0001F600")},
        {five.ShrunkBy(99), ""},
        {five.AppendedWith("f").PrependedWith("_"), "_abcdef"},
        {String("aaa").ReplaceAll("a", "aa"), "aaaaaa"},
        {String("a.b.c").ReplaceAll(".", ""), "abc"},
        {String("abc").ReplaceAll("", "x"), "abc"},
        {String(" \t\v x \r\n").Trimmed(), "\v x"},
        {String(" \t\n").Trimmed(), ""},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(i);
        // Compared as std::string, because == on String ignores what follows a zero byte.
        EXPECT_EQ(cases[i].result.GetStdString(), cases[i].expected.GetStdString());
    }
}

TEST(StringTest, FindFirstAndFindLast) {
    String const text("xxbxa");
    // With false as the last argument, one character out of the set is enough, so "b" at 2
    // matches. With true the whole text has to occur.
    EXPECT_EQ(text.FindFirst("ab", 0, false), 2u);
    EXPECT_EQ(text.FindFirst("ab", 0, true), kNotFound);
    EXPECT_EQ(text.FindFirst("xa", 0, true), 3u);
    // The start is a position in the whole text, and so is the result: the search from 2 finds the
    // "x" at 3.
    EXPECT_EQ(text.FindFirst("x", 2, true), 3u);
    EXPECT_EQ(text.FindFirst("", 0, true), kNotFound);
    EXPECT_EQ(text.FindFirst("x", 5, true), kNotFound);
    EXPECT_EQ(text.FindFirst("x", 50, false), kNotFound);
    // Results are character positions: the emoji is at 3, although its first byte is at 6.
    EXPECT_EQ(kMixed.FindFirst(String(u8"\U0001F600"), 0, true), 3u);
    EXPECT_EQ(kMixed.FindFirst(String(u8"b\u20ac"), 0, false), 2u);

    EXPECT_EQ(text.FindLast("xb", false), 3u);
    EXPECT_EQ(text.FindLast("x", true), 3u);
    // Matches may overlap: the last "aa" in "aaaa" starts at 2.
    EXPECT_EQ(String("aaaa").FindLast("aa", true), 2u);
    EXPECT_EQ(text.FindLast("q", true), kNotFound);
    EXPECT_EQ(text.FindLast("", false), kNotFound);
    EXPECT_EQ(String().FindLast("a", true), kNotFound);
    EXPECT_EQ(kMixed.FindLast(String(u8"\u00e9\u20ac"), false), 2u);
}

TEST(StringTest, ByteQueries) {
    // An empty text is contained in a string but neither begins nor ends it.
    EXPECT_TRUE(String("abc").Contains(""));
    EXPECT_FALSE(String("abc").BeginsWith(""));
    EXPECT_FALSE(String("abc").EndsWith(""));
    EXPECT_FALSE(String("ab").BeginsWith("abc"));
    EXPECT_TRUE(String("abc").BeginsWith("ab"));
    EXPECT_TRUE(String("abc").EndsWith("bc"));
    // IsNumeric only looks at which characters occur, so true doesn't mean that the text parses as
    // a number.
    EXPECT_TRUE(String("").IsNumeric());
    EXPECT_TRUE(String("--..").IsNumeric());
    EXPECT_FALSE(String("1e5").IsNumeric());
    EXPECT_TRUE(String().IsAscii());
    EXPECT_FALSE(kMixed.IsAscii());
    EXPECT_FALSE(String::IsASCII("\xC3\xA9"));
    EXPECT_TRUE(String::IsASCII(nullptr));
    // The argument is a code point: 0xE9 is é, which is stored as the bytes C3 A9.
    EXPECT_EQ(String(u8"\u00e9a\u00e9").CountChars(0xE9), 2u);
    EXPECT_EQ(String("frame12").GetTrailingNumber(), 12u);
    EXPECT_EQ(String("frame").GetTrailingNumber(), 0u);
    // 4294967297 is 2^32 + 1, and the result wraps to 1 in 32 bits.
    EXPECT_EQ(String("x4294967297").GetTrailingNumber(), 1u);
}

TEST(StringTest, UpToAndFromFamily) {
    String const text("a.b.c");
    struct Case { String result; char const* expected; };
    // An empty `what` counts as found at the start by the First functions and at the end by the
    // Last ones, unlike in FindFirst and FindLast, which report it as missing.
    Case const cases[] = {
        {text.UpToFirstOfInclusive("."), "a."},  {text.UpToFirstOfExclusive("."), "a"},
        {text.UpToLastOfInclusive("."), "a.b."}, {text.UpToLastOfExclusive("."), "a.b"},
        {text.FromFirstOfInclusive("."), ".b.c"}, {text.FromFirstOfExclusive("."), "b.c"},
        {text.FromLastOfInclusive("."), ".c"},   {text.FromLastOfExclusive("."), "c"},
        // Not found: UpTo gives the whole text, From the empty one.
        {text.UpToFirstOfExclusive("/"), "a.b.c"}, {text.UpToLastOfInclusive("/"), "a.b.c"},
        {text.FromFirstOfExclusive("/"), ""},      {text.FromLastOfInclusive("/"), ""},
        // Empty `what`.
        {text.UpToFirstOfInclusive(""), ""},      {text.UpToLastOfExclusive(""), "a.b.c"},
        {text.FromFirstOfInclusive(""), "a.b.c"}, {text.FromLastOfExclusive(""), ""},
        // Overlapping occurrences count.
        {String("aaa").FromLastOfInclusive("aa"), "aa"},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(cases[i].result, cases[i].expected);
    }
}

TEST(StringTest, TokenizeAndSplit) {
    // Empty pieces are kept, so four separators give five pieces and joining them again restores
    // the text.
    EXPECT_EQ(String(",a,,b,").Tokenize(","), (std::vector<String>{"", "a", "", "b", ""}));
    // Each character of the argument separates by itself; ",;" isn't one two-character separator.
    EXPECT_EQ(String("a;b,c").Tokenize(",;"), (std::vector<String>{"a", "b", "c"}));
    EXPECT_EQ(String("").Tokenize(","), (std::vector<String>{""}));
    EXPECT_EQ(String("a,b").Tokenize(""), (std::vector<String>{"a,b"}));
    EXPECT_EQ(kMixed.Tokenize(String(u8"\u20ac")), (std::vector<String>{String(u8"a\u00e9"), String(u8"\U0001F600b")}));
    std::vector<String> pieces{"kept"};
    // This overload appends, so a caller that reuses the vector has to clear it first.
    String("x y").Tokenize(pieces, " ");
    EXPECT_EQ(pieces, (std::vector<String>{"kept", "x", "y"}));

    String before("old");
    String after("old");
    // Without the separator both outputs keep their old values, so the return value has to be
    // checked.
    EXPECT_FALSE(String("key").Split("=", before, after));
    EXPECT_EQ(before, "old");
    EXPECT_EQ(after, "old");
    // Splits at the first "=" only; the second stays in the value.
    EXPECT_TRUE(String(u8"k\u00e9y=v=w").Split("=", before, after));
    EXPECT_EQ(before, String(u8"k\u00e9y"));
    EXPECT_EQ(after, "v=w");
}

TEST(StringTest, NumericAndBooleanConversions) {
    struct Case { char const* text; int64_t asInt64; uint64_t asUInt64; bool asBool; };
    // Number parsing skips leading blanks, stops at the first character that doesn't fit and
    // clamps what is out of range. A negative number read as unsigned wraps, so -7 becomes 2^64 -
    // 7. ToBool is stricter: it ignores case but wants the entire text to match, so " true" is
    // false.
    Case const cases[] = {
        {"12abc", 12, 12, false},
        {"abc", 0, 0, false},
        {"  -7", -7, static_cast<uint64_t>(-7), false},
        {"99999999999999999999", INT64_MAX, UINT64_MAX, false},
        {"-99999999999999999999", INT64_MIN, UINT64_MAX, false},
        {"-1", -1, UINT64_MAX, false},
        {"1", 1, 1, true},
        {"2", 2, 2, false},
        {"TRUE", 0, 0, true},
        {"Yes", 0, 0, true},
        {" true", 0, 0, false},
        {"", 0, 0, false},
        // Not UTF-8: no true value either.
        {"\xFF", 0, 0, false},
        {"TRUE\xC3", 0, 0, false},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(String(c.text).ToInt64(), c.asInt64);
        EXPECT_EQ(String(c.text).ToUInt64(), c.asUInt64);
        EXPECT_EQ(String(c.text).ToBool(), c.asBool);
    }
    EXPECT_EQ(String("42x").ToInt(), 42);
    EXPECT_FLOAT_EQ(String("2.5").ToFloat(), 2.5f);
    EXPECT_DOUBLE_EQ(String("-0.25e1").ToDouble(), -2.5);
}

TEST(StringTest, UnicodeConversions) {
    // Five characters give six units, because the emoji takes two.
    EXPECT_EQ(kMixed.ToUTF16(), (std::vector<char16_t>{0x61, 0xE9, 0x20AC, 0xD83D, 0xDE00, 0x62}));
    // The argument asks for a closing zero, which then counts in the vector's size.
    EXPECT_EQ(String("a").ToUTF16(true), (std::vector<char16_t>{0x61, 0}));
    EXPECT_EQ(kMixed.ToUTF32(true), (std::vector<char32_t>{0x61, 0xE9, 0x20AC, 0x1F600, 0x62, 0}));
    EXPECT_EQ(String("a\xFF").GetNumBytes(), 2u);
    // Malformed bytes can be stored and counted; it is the conversion that throws. In the next
    // check, E2 announces three bytes but only two are there.
    EXPECT_THROW(String("a\xFF").ToUTF16(), std::range_error);
    EXPECT_THROW(String("\xE2\x82").ToUTF16(), std::range_error);
}

TEST(StringTest, ValidUTF8CheckAndRepair) {
    // Each byte that belongs to no well-formed sequence becomes U+FFFD.
    std::string const r = "\xEF\xBF\xBD";
    // 21 bytes are two steps of 8 and a rest of 5, so a bad byte behind them isn't met at the
    // start of a step.
    std::string const ascii(21, 'a');  // runs longer than one 8-byte look
    struct Case {
        std::string bytes;
        std::string repaired;  // empty: the bytes are valid and come back unchanged
    };
    Case const cases[] = {
        {"", ""},
        {ascii, ""},
        {std::string("a\0b", 3), ""},
        {kMixed.GetStdString() + ascii, ""},
        {"\xDF\xBF \xE0\xA0\x80 \xED\x9F\xBF \xEE\x80\x80 \xF0\x90\x80\x80 \xF4\x8F\xBF\xBF", ""},
        {"\xFF\xFE", r + r},
        {"\xC3", r},
        {"x\xC3", "x" + r},
        {"\xC3x", r + "x"},
        {"\xC0\xAF", r + r},                        // overlong "/"
        {"\xE0\x9F\xBF", r + r + r},                 // overlong three-byte form
        {"\xF0\x8F\xBF\xBF", r + r + r + r},          // overlong four-byte form
        {"\xED\xA0\x80", r + r + r},                 // a UTF-16 surrogate
        {"\xF4\x90\x80\x80", r + r + r + r},          // beyond U+10FFFF
        {"\xF8\x88\x80\x80\x80", r + r + r + r + r}, // five-byte form
        {"\xE2\x82", r + r},                         // cut short
        {"\x80" + ascii, r + ascii},
        {ascii + "\xE2\x82\xAC" + ascii + "\xFF", ascii + "\xE2\x82\xAC" + ascii + r},
        {ascii + "\xC3" + ascii, ascii + r + ascii},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.bytes));
        // The empty marker is unambiguous: a bad byte turns into three bytes, so no invalid input
        // is repaired to an empty text.
        bool const valid = c.repaired.empty();
        EXPECT_EQ(String::IsValidUTF8(c.bytes), valid);
        std::string const repaired = String::ToValidUTF8(c.bytes).GetStdString();
        EXPECT_EQ(repaired, valid ? c.bytes : c.repaired);
        EXPECT_TRUE(String::IsValidUTF8(repaired));
        // A copy into a limited room keeps the whole characters of the repaired text that fit.
        if (c.bytes.find('\0') != std::string::npos)
            continue;
        // The copy takes a C string, which ends at its first zero byte, so the case with one
        // inside was skipped.
        for (size_t const room : {size_t{0}, size_t{1}, size_t{5}, size_t{21}, size_t{23}, size_t{63}}) {
            SCOPED_TRACE(room);
            size_t kept = std::min(room, repaired.size());
            // Steps back while the first byte left out is a continuation byte, 10xxxxxx. For two
            // replacement characters, six bytes, and a room of 5, it goes from 5 to 4 to 3 and
            // keeps one whole character.
            while (kept > 0 && kept < repaired.size() && (static_cast<unsigned char>(repaired[kept]) & 0xC0) == 0x80)
                --kept;
            // The room doesn't include the closing zero, so the largest, 63, needs 64 bytes.
            char copied[64];
            EXPECT_EQ(String::CopyValidUTF8(copied, room, c.bytes.c_str()), kept);
            EXPECT_EQ(std::string(copied), repaired.substr(0, kept));
        }
    }
}

TEST(StringTest, CaseMapping) {
    EXPECT_EQ(String("MiXeD 1!").AsLowerCase(), "mixed 1!");
    EXPECT_EQ(String("MiXeD 1!").AsUpperCase(), "MIXED 1!");
    // Characters above 0xFFFF keep their case and survive the round trip.
    String const emoji(u8"A\U0001F600");
    EXPECT_EQ(emoji.AsLowerCase(), String(u8"a\U0001F600"));
}

TEST(StringTest, TextWithAZeroByteInside) {
    // The length has to be given; without it the text would end at the zero byte.
    String const first("ab\0cd", 5);
    String const second("ab\0xy", 5);
    EXPECT_EQ(first.GetNumBytes(), 5u);
    EXPECT_EQ(first.GetNumCharacters(), 2u);
    // == stops at the zero byte while < goes on to compare "cd" with "xy", so this pair is equal
    // and ordered at once. An ordered container keeps the two apart, a hashed one merges them.
    EXPECT_TRUE(first == second);
    EXPECT_TRUE(first < second);
    EXPECT_FALSE(second < first);
    // Contains looks at the bytes and gets past the zero; FindFirst works on characters and
    // doesn't.
    EXPECT_TRUE(first.Contains("cd"));
    EXPECT_EQ(first.FindFirst("c"), kNotFound);
    EXPECT_EQ(first.ShrunkTo(99), "ab");
    EXPECT_EQ(first.SubString(1).GetNumBytes(), 4u);
    EXPECT_EQ(first.ToUTF32(), (std::vector<char32_t>{'a', 'b'}));
    size_t count = 0;
    // Zeros aren't counted but "c" and "d" would be, so 2 shows that the iteration ends at the
    // zero byte.
    for (char32_t c : first)
        count += c != 0 ? 1 : 0;
    EXPECT_EQ(count, 2u);
}

// Shader and library tables are keyed on names: equal texts must meet in one slot, and
// texts that == calls equal (they differ only after a zero byte) too.
TEST(StringTest, HashAgreesWithEquality) {
    std::unordered_map<String, int> modules;
    modules[String("Timeline.vert")] = 1;
    modules[String(u8"Ac\u00e9nt.frag")] = 2;
    // The key is put together from two parts here, so the hash must depend on the text and not on
    // how it was made.
    EXPECT_EQ(modules.at(String("Timeline") + ".vert"), 1);
    EXPECT_EQ(modules.at(String(u8"Ac\u00e9nt.frag")), 2);
    // count, unlike the index operator, doesn't insert the missing key.
    EXPECT_EQ(modules.count(String("timeline.vert")), 0u);

    String const first("ab\0cd", 5);
    String const second("ab\0xy", 5);
    ASSERT_TRUE(first == second);
    // An unordered_map needs equal keys to have equal hashes. Since == stops at the zero byte,
    // hashing the bytes after it would break lookups.
    EXPECT_EQ(std::hash<String>()(first), std::hash<String>()(second));
    EXPECT_EQ(std::hash<String>()(first), std::hash<String>()(String("ab")));
}

TEST(StringTest, ComparisonsAndConcatenation) {
    // A text sorts after its own prefix; otherwise the first differing byte decides, whatever the
    // lengths.
    EXPECT_TRUE(String("ab") < String("abc"));
    EXPECT_TRUE(String("b") > String("abc"));
    // Bytes compare unsigned: a lead byte sorts after ASCII.
    EXPECT_TRUE(String("z") < String(u8"\u00e9"));
    EXPECT_TRUE(String("x") == std::string("x"));
    EXPECT_TRUE(String("x") != "y");
    String text("a");
    text += String("b");
    text += std::string("c");
    text += "d";
    EXPECT_EQ(text + "e" + std::string("f") + String("g"), "abcdefg");
    text.Clear();
    EXPECT_TRUE(text.IsEmpty());

    std::ostringstream stream;
    // The output operator honours width and fill as the one of std::string does: two characters in
    // a width of 4 get two dots in front.
    stream.width(4);
    stream.fill('.');
    stream << String("ab");
    EXPECT_EQ(stream.str(), "..ab");
}

TEST(StringTest, EscapeEscapeCharacters) {
    // Three characters become six. The backslash put before the quote must not be escaped in turn,
    // or the result would be longer. The call changes the string itself, unlike the edits that
    // return a new one.
    String text("'\\\n");
    text.EscapeEscapeCharacters();
    EXPECT_EQ(text, "\\'\\\\\\n");
    String controls("\"\r\f\t\b\v");
    controls.EscapeEscapeCharacters();
    EXPECT_EQ(controls, "\\\"\\r\\f\\t\\b\\v");
}

}  // namespace
}  // namespace kesh
