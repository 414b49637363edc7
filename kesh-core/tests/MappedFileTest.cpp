/*
 * Checks that a mapped file and the file on disk stay one and the same: bytes written through a
 * mapping show up in a second mapping and in an ordinary read. Sizes are read both from the
 * mapping and from disk, because a mapping with a reserve is longer than its file. The files live
 * in a temporary folder made by the test itself, and the last test captures the log to check what
 * a failed call reports.
 */
#include "kesh-core/IO/File.h"
#include "kesh-core/IO/MappedFile.h"
#include "kesh-core/tests/LogCapture.h"
#include "kesh-core/tests/TemporaryFolder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <sys/stat.h>

namespace kesh {
namespace {

using ::testing::ElementsAre;

TEST(MappedFileTest, CreatesZeroFilledFileAndSharesWrites) {
    test::TemporaryFolder folder;
    File const file = folder.Child("a/b/table.bin");
    auto first = MappedFile::Create(file, 4096);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->GetSize(), 4096u);
    EXPECT_EQ(file.GetFileSize(), 4096u);
    EXPECT_TRUE(std::all_of(first->GetData(), first->GetData() + 4096, [](uint8_t byte) { return byte == 0; }));
    struct stat status{};
    ASSERT_EQ(stat(file.GetSTDPath().c_str(), &status), 0);
    // The mask drops the file type bits; 0644 lets the owner write and others only read.
    EXPECT_EQ(status.st_mode & 0777, 0644u);

    std::memcpy(first->GetData() + 100, "shared", 6);
    // The first mapping is still alive and nothing was flushed, so the second one sees the text
    // only if both share the file's pages.
    auto second = MappedFile::Create(file, 4096);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(std::memcmp(second->GetData() + 100, "shared", 6), 0);
    // The file keeps what was written after every mapping is gone.
    first.reset();
    second.reset();
    auto contents = file.ReadAsBinary();
    ASSERT_TRUE(contents.has_value());
    EXPECT_EQ(std::memcmp(contents->data() + 100, "shared", 6), 0);
}

TEST(MappedFileTest, ShorterFilesGrowLongerOnesKeepTheirLength) {
    test::TemporaryFolder folder;
    File const file = folder.Child("hundred.bin");
    std::vector<uint8_t> const hundred(100, 0xAB);
    ASSERT_TRUE(file.ReplaceContents(hundred.data(), hundred.size()));

    // Mapping 50 of 100 bytes must not cut the file; index 49 is the last mapped byte.
    auto head = MappedFile::Create(file, 50);
    ASSERT_NE(head, nullptr);
    EXPECT_EQ(head->GetData()[49], 0xAB);
    EXPECT_EQ(file.GetFileSize(), 100u);

    // The old bytes end at index 99, so the 100 added ones, 100 to 199, must read as zero.
    auto grown = MappedFile::Create(file, 200);
    ASSERT_NE(grown, nullptr);
    EXPECT_EQ(file.GetFileSize(), 200u);
    EXPECT_EQ(grown->GetData()[99], 0xAB);
    EXPECT_TRUE(std::all_of(grown->GetData() + 100, grown->GetData() + 200, [](uint8_t byte) { return byte == 0; }));
}

TEST(MappedFileTest, ReservedMappingLetsTheFileGrowInPlace) {
    test::TemporaryFolder folder;
    File const file = folder.Child("reserved.bin");
    auto mapping = MappedFile::CreateWithReserve(file, 4096, 65536);
    ASSERT_NE(mapping, nullptr);
    EXPECT_EQ(mapping->GetSize(), 65536u);
    EXPECT_EQ(file.GetFileSize(), 4096u);

    // Offset 8000 is inside the mapping but past the 4096-byte file. The file has to grow before
    // the memcpy, because touching mapped pages wholly beyond the end of a file raises a bus
    // error.
    ASSERT_TRUE(mapping->ExtendFile(8192));
    EXPECT_EQ(file.GetFileSize(), 8192u);
    std::memcpy(mapping->GetData() + 8000, "grown", 5);
    auto contents = file.ReadAsBinary();
    ASSERT_TRUE(contents.has_value());
    EXPECT_EQ(std::memcmp(contents->data() + 8000, "grown", 5), 0);
    // Preparing bytes for writing changes none of them.
    mapping->PrepareForWriting(4000, 4192);
    EXPECT_EQ(std::memcmp(mapping->GetData() + 8000, "grown", 5), 0);
    EXPECT_EQ(file.GetFileSize(), 8192u);
    // Never past the mapping, never shorter.
    ASSERT_TRUE(mapping->ExtendFile(1 << 20));
    // 1 << 20 is 1048576, sixteen times the reserve. The call still returns true, so success
    // doesn't mean that the requested length was reached.
    EXPECT_EQ(file.GetFileSize(), 65536u);
    ASSERT_TRUE(mapping->ExtendFile(100));
    EXPECT_EQ(file.GetFileSize(), 65536u);
}

TEST(MappedFileTest, FailuresLogOneLine) {
    test::TemporaryFolder folder;
    test::LogCapture log;
    File const zero = folder.Child("zero.bin");
    EXPECT_EQ(MappedFile::Create(zero, 0), nullptr);
    // A bare name has no folder to create: no line of its own.
    EXPECT_EQ(MappedFile::Create(File("bare.bin"), 16), nullptr);
    // A folder can't be opened for writing.
    EXPECT_EQ(MappedFile::Create(folder.Child("sub/"), 16), nullptr);
    std::string const root = folder.GetFolder().GetPath().GetStdString();
    // ElementsAre demands exactly these texts in this order, so it also checks that the bare name
    // failed without logging.
    EXPECT_THAT(log.texts, ElementsAre(
        "Failed mapping " + root + "zero.bin,'. Error: Invalid argument",
        "Failed mapping " + root + "sub/,'. Open error: Is a directory"));
}

}  // namespace
}  // namespace kesh
