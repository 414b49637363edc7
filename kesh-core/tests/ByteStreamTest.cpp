/*
 * Pins down the byte format of the streams: numbers low byte first, texts closed by a zero, lines
 * split at newlines. The tests use an in-memory object that is both output and input, so what was
 * written can be read back through a read location of its own. Later checks in a test lean on the
 * bytes and locations that earlier calls left, so the order of the calls matters. Reads at the end
 * are covered too: numbers stay as they were, texts become empty and line reads report false.
 */
#include "kesh-core/IO/InputStream.h"
#include "kesh-core/IO/OutputStream.h"
#include "kesh-core/String.h"
#include "kesh-core/Time.h"
#include "kesh-core/tests/MemoryTestStream.h"

#include <gtest/gtest.h>

#include <optional>

namespace kesh {
namespace {

using test::MemoryTestStream;

std::vector<uint8_t> Bytes(std::string const& text) {
    return std::vector<uint8_t>(text.begin(), text.end());
}

TEST(ByteStreamTest, ValuesRoundTripInTheirByteEncoding) {
    MemoryTestStream stream;
    // The bytes carry no type or length marks, so the reads below must name the same types in the
    // same order. For example, 258 is 1 * 256 + 2 and gives 02 01 00 00.
    stream << uint32_t{258} << 1.0f << Time(-2) << String("ab") << int16_t{-2} << true << 0.5 << uint64_t{1} << int8_t{-1};
    std::vector<uint8_t> const expected = {
        0x02, 0x01, 0x00, 0x00,                          // uint32 258
        0x00, 0x00, 0x80, 0x3F,                          // float 1.0
        0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,  // Time -2 ns
        0x61, 0x62, 0x00,                                // "ab" and its zero
        0xFE, 0xFF,                                      // int16 -2
        0x01,                                            // true
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xE0, 0x3F,  // double 0.5
        0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // uint64 1
        0xFF,                                            // int8 -1
    };
    EXPECT_EQ(stream.GetBytes(), expected);

    uint32_t number = 0;
    float single = 0;
    Time time;
    String text;
    int16_t shortNumber = 0;
    bool flag = false;
    double real = 0;
    uint64_t big = 0;
    int8_t tiny = 0;
    stream >> number >> single >> time >> text >> shortNumber >> flag >> real >> big >> tiny;
    EXPECT_EQ(number, 258u);
    EXPECT_EQ(single, 1.0f);
    EXPECT_EQ(time, Time(-2));
    EXPECT_EQ(text, "ab");
    EXPECT_EQ(shortNumber, -2);
    EXPECT_TRUE(flag);
    EXPECT_EQ(real, 0.5);
    EXPECT_EQ(big, 1u);
    EXPECT_EQ(tiny, -1);
    EXPECT_EQ(stream.GetNumRemainingBytes(), 0u);

    // A read at the end changes nothing.
    number = 7;
    stream >> number;
    EXPECT_EQ(number, 7u);
}

TEST(ByteStreamTest, BoolIsAnyByteButZero) {
    // Only 0 and 1 are ever written, but a damaged file holds any byte.
    MemoryTestStream stream(std::vector<uint8_t>{0x02, 0x00, 0xFF});
    // Each start value is the opposite of the expected one, so a read that did nothing would show.
    bool values[3] = {false, true, false};
    stream >> values[0] >> values[1] >> values[2];
    EXPECT_TRUE(values[0]);
    EXPECT_FALSE(values[1]);
    EXPECT_TRUE(values[2]);
    // A read at the end changes nothing.
    stream >> values[1];
    EXPECT_FALSE(values[1]);
}

TEST(ByteStreamTest, TextsEndAtTheirFirstZero) {
    MemoryTestStream stream;
    // An empty text gives a lone zero, "a\0b" is cut to 61 00, and a null pointer is written like
    // an empty text.
    stream << String() << String("a\0b", 3) << static_cast<char const*>(nullptr);
    EXPECT_EQ(stream.GetBytes(), (std::vector<uint8_t>{0x00, 0x61, 0x00, 0x00}));

    // A null text stands for one hundred 'x'. The location counts the closing zero when there is
    // one: "ab\0c" ends at 3, but "ab" without a zero ends at 2.
    struct Case { std::string bytes; char const* text; uint64_t locationAfter; };
    Case const cases[] = {
        {std::string("ab\0c", 4), "ab", 3},
        {"ab", "ab", 2},
        {"", "", 0},
        {std::string(100, 'x') + std::string(1, '\0') + "y", nullptr, 101},
        // Bytes above 0x7F are taken as they are.
        {std::string("\xC3\xA9\0", 3), "\xC3\xA9", 3},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.locationAfter);
        MemoryTestStream source(Bytes(c.bytes));
        // The old content must go even when the source is empty, unlike a number, which keeps its
        // value there.
        String text("stale");
        source >> text;
        EXPECT_EQ(text, c.text != nullptr ? String(c.text) : String(std::string(100, 'x')));
        EXPECT_EQ(source.GetReadLocation(), c.locationAfter);
    }
}

TEST(ByteStreamTest, ReadLineEndings) {
    // Only '\n' ends a line, and one '\r' directly before it is dropped with it. A zero byte cuts
    // the text but not the line: "x\0y\nz" gives "x", and the next read starts at 'z'.
    struct Case { std::string bytes; std::vector<std::string> lines; };
    Case const cases[] = {
        {"a\r\nb\n", {"a", "b"}},
        {"a\rb", {"a\rb"}},
        {"\n", {""}},
        {"a\r", {"a\r"}},
        {"a\r\r\nb", {"a\r", "b"}},
        {"last", {"last"}},
        {"", {}},
        {std::string("x\0y\nz", 5), {"x", "z"}},
        {std::string(5000, 'q') + "\nw", {std::string(5000, 'q'), "w"}},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.bytes.substr(0, 16));
        MemoryTestStream source(Bytes(c.bytes));
        std::vector<std::string> lines;
        String line;
        while (source.ReadLine(line))
            lines.push_back(line.GetStdString());
        EXPECT_EQ(lines, c.lines);
    }

    MemoryTestStream empty;
    String untouched("keep");
    EXPECT_FALSE(empty.ReadLine(untouched));
    EXPECT_EQ(untouched, "keep");
}

TEST(ByteStreamTest, LocationsAndVerifiedTransfers) {
    MemoryTestStream stream;
    stream << uint32_t{0} << uint32_t{0};
    uint16_t const patch = 0xBEEF;
    // The patch lands at offsets 2 and 3 while the write location stays at 8.
    EXPECT_TRUE(stream.WriteBytesAt(2, &patch, sizeof(patch)));
    EXPECT_EQ(stream.GetWriteLocation(), 8u);
    EXPECT_EQ(stream.GetBytes(), (std::vector<uint8_t>{0, 0, 0xEF, 0xBE, 0, 0, 0, 0}));
    // Beyond what the stream can reach: nothing is written.
    EXPECT_FALSE(stream.WriteBytesAt(100, &patch, sizeof(patch)));
    EXPECT_EQ(stream.GetBytes().size(), 8u);
    // The references choose which side's SkipBytes is called, the writing or the reading one.
    OutputStream& sink = stream;
    InputStream& source = stream;
    EXPECT_FALSE(sink.SkipBytes(1));
    // These two bytes bring the stream to 10.
    EXPECT_TRUE(stream.WriteBytesVerified(&patch, sizeof(patch)));

    EXPECT_TRUE(sink.SkipBytes(0));
    // Skipping 9 of 10 bytes leaves one. The four-byte read then fails, yet uses up that last
    // byte.
    EXPECT_TRUE(source.SkipBytes(9));
    uint32_t value = 0;
    EXPECT_FALSE(stream.ReadBytesVerified(&value, sizeof(value)));
    EXPECT_EQ(stream.GetNumRemainingBytes(), 0u);
    EXPECT_TRUE(stream.SetReadLocation(2));
    EXPECT_EQ(stream.GetNumRemainingBytes(), 8u);
    EXPECT_TRUE(stream.ReadBytesVerified(&value, sizeof(value)));
}

}  // namespace
}  // namespace kesh
