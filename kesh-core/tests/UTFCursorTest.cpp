/*
 * Checks the two text cursors, UTF8Ptr and UTF16Ptr, on short zero-terminated arrays. The tests
 * decode with FetchAdd and Front, compare GetData with the array start to see how far the cursor
 * moved, and cover malformed input as well as valid text. The two cursors differ at the end of the
 * text: the UTF-8 one stays on the terminating zero, the UTF-16 one steps over it.
 */
#include "kesh-core/UTF16Ptr.h"
#include "kesh-core/UTF8Ptr.h"

#include <gtest/gtest.h>

#include <vector>

namespace kesh {
namespace {

// The text holds one character of each encoded length, 1, 2, 3 and 4 bytes, so the offsets are the
// running sums 1, 3, 6 and 10.
TEST(UTFCursorTest, UTF8FetchAddDecodesAndStepsOneCharacter) {
    char8_t text[] = {0x41, 0xC3, 0xA9, 0xE2, 0x82, 0xAC, 0xF0, 0x9F, 0x98, 0x80, 0};
    UTF8Ptr cursor(text);
    EXPECT_EQ(cursor.GetLength(), 4u);
    char32_t const expected[] = {0x41, 0xE9, 0x20AC, 0x1F600};
    size_t const offsets[] = {1, 3, 6, 10};
    for (size_t i = 0; i < 4; ++i) {
        // Reading through the dereference first shows that it does not move the cursor.
        EXPECT_EQ(*cursor, expected[i]);
        EXPECT_EQ(cursor.FetchAdd(), expected[i]);
        EXPECT_EQ(cursor.GetData() - text, static_cast<ptrdiff_t>(offsets[i]));
    }
    // At the terminating zero: 0, and the cursor stays.
    EXPECT_EQ(cursor.FetchAdd(), 0u);
    EXPECT_EQ(cursor.GetData(), text + 10);
    ++cursor;
    EXPECT_EQ(cursor.GetData(), text + 10);
}

TEST(UTFCursorTest, UTF8StepsStopAtTheTerminatingZero) {
    char8_t text[] = u8"ab";
    UTF8Ptr cursor(text);
    EXPECT_EQ((cursor + 5).GetData(), text + 2);
    cursor += 5;
    EXPECT_EQ(cursor.GetData(), text + 2);
}

// The cut-short lead and its one continuation byte are consumed together as a single replacement
// character, which leaves the cursor on the zero at index 4.
TEST(UTFCursorTest, UTF8MalformedInputNeverReadsPastTheZero) {
    // A stray continuation byte, then a four-byte lead cut short by the end.
    char8_t text[] = {0x80, 0x41, 0xF0, 0x9F, 0};
    UTF8Ptr cursor(text);
    EXPECT_EQ(cursor.FetchAdd(), UTF8Ptr::kReplacementCharacter);
    EXPECT_EQ(cursor.FetchAdd(), 0x41u);
    EXPECT_EQ(cursor.FetchAdd(), UTF8Ptr::kReplacementCharacter);
    EXPECT_EQ(cursor.GetData(), text + 4);
}

TEST(UTFCursorTest, UTF8EncodedLengthAndBytes) {
    struct Case { char32_t c; uint32_t numBytes; };
    // Values on both sides of each length boundary, plus a lone surrogate, which is encoded in
    // three bytes and read back unchanged.
    Case const cases[] = {{0x7F, 1}, {0x80, 2}, {0x7FF, 2}, {0x800, 3}, {0xFFFF, 3}, {0x10000, 4}, {0xD800, 3}};
    for (Case const& c : cases) {
        SCOPED_TRACE(static_cast<uint32_t>(c.c));
        EXPECT_EQ(UTF8Ptr::CalculateNumBytes(c.c), c.numBytes);
        char8_t buffer[8] = {};
        UTF8Ptr cursor(buffer);
        cursor.Encode(c.c);
        EXPECT_EQ(cursor.GetData() - buffer, static_cast<ptrdiff_t>(c.numBytes));
        EXPECT_EQ(UTF8Ptr(buffer).Front(), c.c);
    }

    // The 0x55 filler exposes stray writes: the text takes 1 + 4 = 5 bytes, and the sixth must
    // still be 0x55 because Encode adds no terminating zero.
    char8_t buffer[8] = {0x55, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55};
    char32_t const text[] = {0x41, 0x1F600, 0};
    EXPECT_EQ(UTF8Ptr::CalculateNumBytes(text), 5u);
    UTF8Ptr cursor(buffer);
    cursor.Encode(text);
    EXPECT_EQ(std::vector<char8_t>(buffer, buffer + 6), (std::vector<char8_t>{0x41, 0xF0, 0x9F, 0x98, 0x80, 0x55}));
}

TEST(UTFCursorTest, UTF16PairsAndUnpairedSurrogates) {
    char16_t const pair[] = {0xD83D, 0xDE00, 0};
    UTF16Ptr cursor(pair);
    // 0xD83D gives 0x3D << 10 = 0xF400 and 0xDE00 gives 0x200; added to 0x10000 they make 0x1F600.
    EXPECT_EQ(cursor.Front(), 0x1F600u);
    EXPECT_EQ(cursor.FetchAdd(), 0x1F600u);
    EXPECT_EQ(cursor.GetData(), pair + 2);
    // A zero unit: 0, and the cursor moves past it.
    EXPECT_EQ(cursor.FetchAdd(), 0u);
    EXPECT_EQ(cursor.GetData(), pair + 3);

    char16_t const unpaired[] = {0x41, 0xD83D, 0x41, 0};
    // The count ends at the unpaired surrogate, while the walk below passes it through as a
    // character of its own.
    EXPECT_EQ(UTF16Ptr(unpaired).GetLength(), 1u);
    UTF16Ptr walker(unpaired);
    std::vector<char32_t> visited;
    // The loop tests the raw unit before fetching, since FetchAdd would step over the zero and out
    // of the text.
    while (*walker.GetData() != 0)
        visited.push_back(walker.FetchAdd());
    EXPECT_EQ(visited, (std::vector<char32_t>{0x41, 0xD83D, 0x41}));
}

}  // namespace
}  // namespace kesh
