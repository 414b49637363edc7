/*
 * Writes small images through DDSWriter and TIFFWriter, reads the files back as raw bytes and
 * compares them with the layout expected at fixed offsets. Read32 and Read16 decode little-endian
 * fields, and ReadDirectory uses them to turn the TIFF directory into comparable entries.
 * RunTIFFInfo adds a second opinion from the external tiffinfo tool, which has to be on the path.
 * The decoding helpers index without a bounds check, so the tests assert the file size before they
 * look at any field. The refusal tests check both the false result and that no file is left
 * behind.
 */
#include "kesh-codec/Codecs/Image/DDSWriter.h"
#include "kesh-codec/Codecs/Image/TIFFWriter.h"
#include "kesh-core/DateTime.h"
#include "kesh-core/IO/File.h"
#include "kesh-core/tests/TemporaryFolder.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <numeric>
#include <regex>
#include <sys/wait.h>
#include <vector>

namespace kesh {
namespace {

// A read without a result becomes an empty vector, so the size assertion that follows in the
// caller stops the test before anything is indexed.
std::vector<uint8_t> ReadBytes(File const& file) {
    return file.ReadAsBinary().value_or(std::vector<uint8_t>());
}

// Needs four bytes from the offset on. The top byte is widened to unsigned before the shift,
// because a value of 0x80 or more shifted by 24 as an int would reach the sign bit.
uint32_t Read32(std::vector<uint8_t> const& bytes, size_t offset) {
    return bytes[offset] | bytes[offset + 1] << 8 | bytes[offset + 2] << 16 | uint32_t{bytes[offset + 3]} << 24;
}

uint16_t Read16(std::vector<uint8_t> const& bytes, size_t offset) {
    return static_cast<uint16_t>(bytes[offset] | bytes[offset + 1] << 8);
}

TEST(DDSWriterTest, WritesHeaderAndPixels) {
    test::TemporaryFolder folder;
    // Six different values, 0.5 to 5.5, so pixels written in the wrong order fail the comparison
    // at the end.
    std::vector<float> pixels(2 * 3);
    std::iota(pixels.begin(), pixels.end(), 0.5f);

    File const file = folder.Child("dump/depth.dds");  // the folder is created
    ASSERT_TRUE(DDSWriter::Write(file, 2, 3, dds::DXGI_FORMAT_R32_FLOAT, pixels.data(), DDSWriter::AlphaType::Straight));
    std::vector<uint8_t> const bytes = ReadBytes(file);
    // The magic takes 4 bytes, the header 124 and its DX10 extension 20, which makes 148; 2 x 3
    // pixels of 4 bytes make 24.
    ASSERT_EQ(bytes.size(), 148u + 24u);
    EXPECT_EQ(std::memcmp(bytes.data(), "DDS ", 4), 0);
    EXPECT_EQ(std::memcmp(bytes.data() + 84, "DX10", 4), 0);
    // Every 32-bit field of the headers that isn't zero, by offset.
    struct Field { size_t offset; uint32_t value; };
    // Width 2 (offset 16) and height 3 (offset 12) differ so that swapping them is noticed. Offset
    // 128 holds the DXGI format, 41 for R32_FLOAT, and offset 144 is 1 for straight alpha.
    Field const fields[] = {{4, 124}, {8, 0x1007}, {12, 3}, {16, 2}, {76, 32}, {80, 4},
                            {108, 0x1000}, {128, 41}, {132, 3}, {140, 1}, {144, 1}};
    for (size_t offset = 4; offset < 148; offset += 4) {
        // These four bytes are the characters "DX10", already compared above; the table would
        // wrongly expect zero here.
        if (offset == 84)
            continue;
        // An offset that isn't in the table must hold zero, so a stray value in a reserved field
        // fails too.
        uint32_t expected = 0;
        for (Field const& field : fields) {
            if (field.offset == offset)
                expected = field.value;
        }
        EXPECT_EQ(Read32(bytes, offset), expected) << "offset " << offset;
    }
    EXPECT_EQ(std::memcmp(bytes.data() + 148, pixels.data(), 24), 0);

    // One pixel of four floats takes the first 16 bytes of the same array. Writing to the same
    // path shows that a shorter image leaves no tail of the longer one.
    ASSERT_TRUE(DDSWriter::Write(file, 1, 1, dds::DXGI_FORMAT_R32G32B32A32_FLOAT, pixels.data(),
                                 DDSWriter::AlphaType::Premultiplied));
    std::vector<uint8_t> const rgba = ReadBytes(file);
    ASSERT_EQ(rgba.size(), 148u + 16u);  // the earlier file is cut
    EXPECT_EQ(Read32(rgba, 128), 2u);
    EXPECT_EQ(Read32(rgba, 144), 2u);
}

TEST(DDSWriterTest, RefusesWhatItCannotWrite) {
    test::TemporaryFolder folder;
    float const pixel[4] = {};
    File const file = folder.Child("image.dds");
    EXPECT_FALSE(DDSWriter::Write(file, 1, 1, dds::DXGI_FORMAT_R8G8B8A8_UNORM, pixel, DDSWriter::AlphaType::Straight));
    EXPECT_FALSE(DDSWriter::Write(file, 0, 1, dds::DXGI_FORMAT_R32_FLOAT, pixel, DDSWriter::AlphaType::Straight));
    // Checked after both refusals and before the path case, so neither an unsupported format nor a
    // zero width may create the file first.
    EXPECT_FALSE(file.Exists());
    // A file inside a file can't be opened.
    ASSERT_TRUE(folder.Child("plain").ReplaceContents("x", 1));
    EXPECT_FALSE(DDSWriter::Write(folder.Child("plain/image.dds"), 1, 1, dds::DXGI_FORMAT_R32_FLOAT, pixel,
                                  DDSWriter::AlphaType::Straight));
}

// The directory entries of a file written by TIFFWriter: tag, type, count, value.
struct Entry { uint16_t tag, type; uint32_t count, value; };

// The entry count is the 16-bit number at offset 8, right after the file header, and the entries
// of 12 bytes start at 10. Entry 2, for example, starts at 10 + 24 = 34.
std::vector<Entry> ReadDirectory(std::vector<uint8_t> const& bytes) {
    std::vector<Entry> entries;
    for (size_t i = 0; i < Read16(bytes, 8); ++i) {
        size_t const at = 10 + 12 * i;
        entries.push_back({Read16(bytes, at), Read16(bytes, at + 2), Read32(bytes, at + 4), Read32(bytes, at + 8)});
    }
    return entries;
}

// Runs tiffinfo on the file; empty when it reports a problem.
std::string RunTIFFInfo(File const& file) {
    // The quotes keep a path with spaces in one argument. Standard error is merged in because
    // warnings go there, and the caller searches the text for them.
    std::string const command = "tiffinfo '" + file.GetPath().GetStdString() + "' 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr)
        return {};
    std::string output;
    char buffer[256];
    while (size_t const count = fread(buffer, 1, sizeof(buffer), pipe))
        output.append(buffer, count);
    int const status = pclose(pipe);
    // A signal or a non-zero exit code puts the status in front of the output, so the caller's
    // failure message shows what went wrong.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return "exit status " + std::to_string(status) + ": " + output;
    return output;
}

TEST(TIFFWriterTest, WritesBaselineRGBA) {
    test::TemporaryFolder folder;
    // The alpha kind as the frame-graph dump passes it: 0 associated, 1 unassociated.
    struct Case { uint32_t bits; int alphaKind; uint32_t n; uint16_t extraSamples; };
    Case const cases[] = {{8, 0, 16, 1}, {16, 1, 32, 2}};
    for (Case const& c : cases) {
        SCOPED_TRACE(c.bits);
        std::vector<uint8_t> pixels(c.n);
        std::iota(pixels.begin(), pixels.end(), uint8_t{1});
        File const file = folder.Child("image.tiff");
        ASSERT_TRUE(TIFFWriter::Write(file, 2, 2, pixels.data(), c.bits, c.alphaKind));
        std::vector<uint8_t> const bytes = ReadBytes(file);
        // The parts around the pixels take 270 bytes; 2 x 2 pixels of four channels take n = 16
        // bytes at 8 bits and 32 at 16 bits.
        ASSERT_EQ(bytes.size(), 270u + c.n);
        EXPECT_EQ(std::memcmp(bytes.data(), "II\x2A\0\x08\0\0\0", 8), 0);

        uint32_t const n = c.n;
        // The 16 entries end at 10 + 16 x 12 = 202, four bytes for the next directory follow, then
        // four 16-bit sample sizes at 206 and the pixels at 214. What lies behind the pixels moves
        // with n: for n = 16 the resolutions are at 230 and 238, the software text at 246 and the
        // date at 266.
        std::vector<Entry> const expected = {
            {256, 4, 1, 2}, {257, 4, 1, 2}, {258, 3, 4, 206}, {259, 3, 1, 1}, {262, 3, 1, 2}, {273, 4, 1, 214},
            {274, 3, 1, 1}, {277, 3, 1, 4}, {278, 4, 1, 2}, {279, 4, 1, n}, {282, 5, 1, 214 + n},
            {283, 5, 1, 222 + n}, {296, 3, 1, 2}, {305, 2, 20, 230 + n}, {306, 2, 20, 250 + n},
            {338, 3, 1, c.extraSamples}};
        std::vector<Entry> const entries = ReadDirectory(bytes);
        ASSERT_EQ(entries.size(), expected.size());
        for (size_t i = 0; i < expected.size(); ++i) {
            SCOPED_TRACE(expected[i].tag);
            EXPECT_EQ(entries[i].tag, expected[i].tag);
            EXPECT_EQ(entries[i].type, expected[i].type);
            EXPECT_EQ(entries[i].count, expected[i].count);
            EXPECT_EQ(entries[i].value, expected[i].value);
        }
        // Zero ends the chain of directories: the file holds one image.
        EXPECT_EQ(Read32(bytes, 202), 0u);
        for (size_t channel = 0; channel < 4; ++channel)
            EXPECT_EQ(Read16(bytes, 206 + 2 * channel), c.bits);
        EXPECT_EQ(std::memcmp(bytes.data() + 214, pixels.data(), n), 0);
        // Each resolution is a fraction of two 32-bit numbers, here 96 / 1.
        EXPECT_EQ(Read32(bytes, 214 + n), 96u);
        EXPECT_EQ(Read32(bytes, 218 + n), 1u);
        EXPECT_EQ(Read32(bytes, 222 + n), 96u);
        EXPECT_EQ(Read32(bytes, 226 + n), 1u);
        // The 20 bytes compared include the terminating zero, which the entry's count includes as
        // well.
        EXPECT_EQ(std::memcmp(bytes.data() + 230 + n, "keshsoft TIFFWriter", 20), 0);
        std::string const date(reinterpret_cast<char const*>(bytes.data() + 250 + n));
        EXPECT_TRUE(std::regex_match(date, std::regex(R"(\d{4}:\d\d:\d\d \d\d:\d\d:\d\d)"))) << date;
        EXPECT_EQ(bytes.back(), 0);

        std::string const info = RunTIFFInfo(file);
        EXPECT_NE(info.find("Image Width: 2 Image Length: 2"), std::string::npos) << info;
        EXPECT_NE(info.find("Bits/Sample: " + std::to_string(c.bits)), std::string::npos) << info;
        EXPECT_EQ(info.find("Warning"), std::string::npos) << info;
        // Leaving out the first letter matches both "Error" and "error".
        EXPECT_EQ(info.find("rror"), std::string::npos) << info;
    }
}

TEST(TIFFWriterTest, RefusesWhatItCannotWrite) {
    test::TemporaryFolder folder;
    uint8_t const pixel[8] = {};
    File const file = folder.Child("image.tiff");
    EXPECT_FALSE(TIFFWriter::Write(file, 1, 1, pixel, 12, TIFFWriter::AlphaType::Straight));
    EXPECT_FALSE(TIFFWriter::Write(file, 1, 1, pixel, 8, 2));
    EXPECT_FALSE(TIFFWriter::Write(file, 1, 1, pixel, 8, -1));
    // 65536 x 65536 x 4 bytes do not fit the format's 32-bit offsets; no pixel is read.
    EXPECT_FALSE(TIFFWriter::Write(file, 65536, 65536, pixel, 8, TIFFWriter::AlphaType::Straight));
    // One check after the four refusals covers them all: bad sample size, alpha kinds on both
    // sides of the valid range and the oversized image.
    EXPECT_FALSE(file.Exists());
    ASSERT_TRUE(folder.Child("plain").ReplaceContents("x", 1));
    EXPECT_FALSE(TIFFWriter::Write(folder.Child("plain/image.tiff"), 1, 1, pixel, 8, TIFFWriter::AlphaType::Straight));
}

TEST(TIFFWriterTest, DateTextComesFromTheLogForm) {
    DateTime time;
    time.year = 2025;
    time.month = 3;
    time.day = 4;
    time.hour = 5;
    time.minute = 6;
    time.second = 7;
    // The one-digit fields show the padding with zeros, and the milliseconds show that the
    // fraction is dropped together with the "Z".
    time.millisecond = 89;
    ASSERT_EQ(time.ToString(), String("2025-03-04T05:06:07.089Z"));
    EXPECT_EQ(TIFFWriter::FormatDateTime(time), String("2025:03:04 05:06:07"));
}

}  // namespace
}  // namespace kesh
