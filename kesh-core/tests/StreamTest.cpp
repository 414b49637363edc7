#include "kesh-core/IO/File.h"
#include "kesh-core/IO/InputStreamFile.h"
#include "kesh-core/IO/InputStreamMemory.h"
#include "kesh-core/IO/OutputStreamDecorator.h"
#include "kesh-core/IO/OutputStreamFile.h"
#include "kesh-core/IO/OutputStreamMemory.h"
#include "kesh-core/IO/TextualOutputStream.h"
#include "kesh-core/String.h"
#include "kesh-core/tests/TemporaryFolder.h"

#include <gtest/gtest.h>

#include <array>
#include <fcntl.h>
#include <numeric>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace kesh {
namespace {

std::string AsText(std::vector<uint8_t> const& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

TEST(StreamTest, InputStreamFileReadsToTheEndAndSeeksBack) {
    test::TemporaryFolder folder;
    File const tenBytes = folder.Child("ten.bin");
    ASSERT_TRUE(tenBytes.ReplaceContents("0123456789", 10));

    EXPECT_EQ(InputStreamFile::Create(folder.Child("missing.bin"), true), nullptr);

    auto stream = InputStreamFile::Create(tenBytes, true);
    ASSERT_NE(stream, nullptr);
    EXPECT_EQ(stream->GetTotalReadSize(), 10u);
    std::array<char, 8> buffer{};
    EXPECT_EQ(stream->ReadBytes(buffer.data(), 8), 8u);
    buffer.fill('x');
    EXPECT_EQ(stream->ReadBytes(buffer.data(), 8), 2u);
    EXPECT_EQ(std::string(buffer.data(), 3), "89x");  // bytes past the count stay as they were
    EXPECT_EQ(stream->ReadBytes(buffer.data(), 8), 0u);
    // The end is cleared: seeking and reading work again, also from past the end.
    ASSERT_TRUE(stream->SetReadLocation(0));
    EXPECT_EQ(stream->ReadBytes(buffer.data(), 4), 4u);
    EXPECT_EQ(stream->GetReadLocation(), 4u);
    EXPECT_TRUE(stream->SetReadLocation(20));
    EXPECT_EQ(stream->ReadBytes(buffer.data(), 4), 0u);

    File const empty = folder.Child("empty.bin");
    ASSERT_TRUE(empty.Create());
    auto emptyStream = InputStreamFile::Create(empty, true);
    ASSERT_NE(emptyStream, nullptr);
    EXPECT_EQ(emptyStream->GetTotalReadSize(), 0u);
    EXPECT_EQ(emptyStream->ReadBytes(buffer.data(), 4), 0u);
}

TEST(StreamTest, InputStreamMemoryReadsAllOrNothing) {
    std::array<uint8_t, 10> bytes{};
    std::iota(bytes.begin(), bytes.end(), uint8_t{1});
    InputStreamMemory stream(bytes.data(), bytes.size());
    ASSERT_TRUE(stream.SetReadLocation(8));
    std::array<uint8_t, 4> destination = {9, 9, 9, 9};
    EXPECT_EQ(stream.ReadBytes(destination.data(), 4), 0u);
    EXPECT_EQ(destination, (std::array<uint8_t, 4>{0, 0, 0, 0}));
    EXPECT_EQ(stream.GetReadLocation(), 8u);
    EXPECT_EQ(stream.ReadBytes(destination.data(), 2), 2u);
    EXPECT_EQ(destination[1], 10);
    EXPECT_TRUE(stream.SetReadLocation(10));
    EXPECT_FALSE(stream.SetReadLocation(11));
    EXPECT_EQ(stream.GetReadLocation(), 10u);
    // The typed operators of the base read through it.
    ASSERT_TRUE(stream.SetReadLocation(0));
    uint16_t value = 0;
    stream >> value;
    EXPECT_EQ(value, 0x0201);
}

// A shader compiler takes its output over; the live reader swaps in the buffer it took last
// time, so neither copies nor reallocates.
TEST(StreamTest, OutputStreamMemoryHandsItsBufferOver) {
    OutputStreamMemory stream;
    stream << uint32_t{0x07230203} << -1.5f;
    uint8_t const* const storage = stream.GetData().data();
    std::vector<uint8_t> taken = stream.TakeData();
    EXPECT_EQ(taken.data(), storage);
    EXPECT_EQ(taken, (std::vector<uint8_t>{0x03, 0x02, 0x23, 0x07, 0x00, 0x00, 0xC0, 0xBF}));
    EXPECT_TRUE(stream.GetData().empty());
    EXPECT_EQ(stream.GetWriteLocation(), 0u);

    stream << uint8_t{9};
    stream.SwapData(taken);
    EXPECT_EQ(taken, std::vector<uint8_t>{9});
    EXPECT_TRUE(stream.GetData().empty());
    stream << uint8_t{5};
    EXPECT_EQ(stream.GetData().data(), storage);
    EXPECT_EQ(stream.GetData(), std::vector<uint8_t>{5});
}

TEST(StreamTest, OutputStreamMemoryGrowsAndPatches) {
    std::array<uint8_t, 12> const source = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    OutputStreamMemory stream;
    // 1. Rewriting from the start with a longer run leaves exactly the longer run.
    stream.WriteBytes(source.data(), 10);
    ASSERT_TRUE(stream.SetWriteLocation(0));
    stream.WriteBytes(source.data(), 12);
    EXPECT_EQ(stream.GetData().size(), 12u);
    // 2. A write inside the buffer doesn't change its length.
    ASSERT_TRUE(stream.WriteBytesAt(2, source.data(), 4));
    EXPECT_EQ(stream.GetData().size(), 12u);
    EXPECT_EQ(stream.GetData()[5], 4);
    EXPECT_EQ(stream.GetWriteLocation(), 12u);
    // 3. A location past the end fills the gap with zeros; the next write lands there.
    ASSERT_TRUE(stream.SetWriteLocation(20));
    EXPECT_EQ(stream.GetData().size(), 20u);
    EXPECT_EQ(stream.GetData()[19], 0);
    stream << uint8_t{7};
    EXPECT_EQ(stream.GetData().size(), 21u);
    EXPECT_EQ(stream.GetData()[20], 7);
    // 4. A write that starts inside and reaches past the end grows it by the overhang.
    OutputStreamMemory partial;
    partial.WriteBytes(source.data(), 10);
    ASSERT_TRUE(partial.SetWriteLocation(8));
    partial.WriteBytes(source.data(), 4);
    EXPECT_EQ(partial.GetData().size(), 12u);
}

TEST(StreamTest, OutputStreamFileCreatesFoldersTruncatesAndPatches) {
    test::TemporaryFolder folder;
    File const file = folder.Child("a/b/out.bin");
    {
        auto stream = OutputStreamFile::Create(file, true);
        ASSERT_NE(stream, nullptr);
        ASSERT_TRUE(stream->WriteBytesVerified("abcdef", 6));
        ASSERT_TRUE(stream->WriteBytesAt(1, "XY", 2));
        EXPECT_EQ(stream->GetWriteLocation(), 6u);
        ASSERT_TRUE(stream->SetWriteLocation(8));
        stream->WriteBytes("!", 1);
    }
    EXPECT_EQ(AsText(*file.ReadAsBinary()), std::string("aXYdef\0\0!", 9));
    struct stat status{};
    ASSERT_EQ(stat(file.GetSTDPath().c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0644u);

    // An existing file starts empty, whatever the flag.
    for (bool truncate : {true, false}) {
        auto stream = OutputStreamFile::Create(file, truncate);
        ASSERT_NE(stream, nullptr);
        EXPECT_TRUE(stream->Close());
        EXPECT_EQ(file.GetFileSize(), 0u);
    }
    EXPECT_EQ(OutputStreamFile::Create(folder.Child("a/b/"), true), nullptr);
}

TEST(StreamTest, OutputStreamFileReportsErrorsThatShowLate) {
    // The disk is full when the buffer reaches it: the write itself still succeeds.
    auto full = OutputStreamFile::Create(File("/dev/full"), true);
    ASSERT_NE(full, nullptr);
    EXPECT_EQ(full->WriteBytes("0123456789", 10), 10u);
    full->Flush();
    EXPECT_EQ(full->GetWriteLocation(), UINT64_MAX);
    EXPECT_FALSE(full->Close());
    EXPECT_EQ(full->WriteBytes("x", 1), 0u);  // closed

    // A pipe can't seek: the move is reported as failed.
    test::TemporaryFolder folder;
    File const pipe = folder.Child("pipe");
    ASSERT_EQ(mkfifo(pipe.GetSTDPath().c_str(), 0600), 0);
    int const reader = open(pipe.GetSTDPath().c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    auto stream = OutputStreamFile::Create(pipe, true);
    ASSERT_NE(stream, nullptr);
    EXPECT_FALSE(stream->SetWriteLocation(4));
    EXPECT_EQ(stream->GetWriteLocation(), UINT64_MAX);
    stream.reset();
    close(reader);
}

TEST(StreamTest, TextualOutputStreamWritesReadableText) {
    OutputStreamMemory memory;
    {
        TextualOutputStream text(memory);
        text << true << uint8_t{7} << int16_t{-3} << 2.5f << "x";
        text << false << int8_t{-128} << uint64_t{18446744073709551615u} << int64_t{-9} << 3.14159 << -0.5 << 2.0;
        text << String("\n") << static_cast<char const*>(nullptr) << uint16_t{65535} << uint32_t{0} << int32_t{-1};
    }
    EXPECT_EQ(AsText(memory.GetData()), "true7-32.50xfalse-12818446744073709551615-93.14-0.502.00\n655350-1");
    // The target outlives the decorator and stays usable.
    memory << uint8_t{1};
    EXPECT_EQ(memory.GetData().back(), 1);
}

TEST(StreamTest, DecoratorsOwnOrBorrowTheirTarget) {
    test::TemporaryFolder folder;
    File const file = folder.Child("owned.txt");
    {
        TextualOutputStream text(OutputStreamFile::Create(file, true));
        text << "line" << uint32_t{1} << "\n";
    }
    // Destroying the decorator closed the file and wrote it out.
    EXPECT_EQ(*file.ReadAsString(), "line1\n");

    OutputStreamMemory memory;
    {
        OutputStreamDecorator decorator(memory);
        decorator << uint16_t{0x0201};
        EXPECT_TRUE(decorator.SetWriteLocation(4));
        EXPECT_EQ(decorator.GetWriteLocation(), 4u);
    }
    EXPECT_EQ(memory.GetData(), (std::vector<uint8_t>{1, 2, 0, 0}));
}

}  // namespace
}  // namespace kesh
