#include "kesh-core/FileSystem/ZipArchive.h"
#include "kesh-core/FileSystem/tests/FileSystemTestHelpers.h"
#include "kesh-core/tests/TemporaryFolder.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <random>
#include <string>
#include <sys/resource.h>

namespace kesh {
namespace {

using test::MakeRawZip;
using test::RawZipEntry;
using test::ReadFileBytes;
using test::TemporaryFolder;
using test::WriteFileBytes;

std::span<uint8_t const> BytesOf(std::string const& text) {
    return {reinterpret_cast<uint8_t const*>(text.data()), text.size()};
}

bool Append(std::string const& archive, std::string const& name, std::string const& data) {
    String failure;
    bool const added = AppendZipEntry(String(archive), String(name), BytesOf(data), failure);
    EXPECT_TRUE(added) << failure;
    return added;
}

std::string ExtractText(ZipReader const& reader, ZipReader::Entry const& entry) {
    std::unique_ptr<uint8_t[]> data;
    EXPECT_EQ(reader.Extract(entry, data), ZipReader::ExtractResult::Extracted);
    return data ? std::string(reinterpret_cast<char const*>(data.get()), entry.size) : std::string();
}

std::string FixturePath(std::string const& name) {
    return std::string(KESH_ZIP_FIXTURES) + "/" + name;
}

std::string RandomBytes(size_t count) {
    std::mt19937 generator(7);
    std::string bytes(count, '\0');
    for (char& c : bytes)
        c = static_cast<char>(generator());
    return bytes;
}

TEST(ZipArchiveTest, AppendedEntriesReadBackAndNewestNameWins) {
    TemporaryFolder folder;
    std::string const archive = folder.Child("session.vtr").GetSTDPath();
    std::string const big = RandomBytes(100000);
    ASSERT_TRUE(Append(archive, "Global/Flows.bin", "first"));
    ASSERT_TRUE(Append(archive, "Data/0001.bin", big));
    ASSERT_TRUE(Append(archive, "Empty.bin", ""));
    ASSERT_TRUE(Append(archive, "global/flows.BIN", "second"));
    EXPECT_TRUE(test::PythonAcceptsZip(archive));

    auto reader = ZipReader::Open(String(archive));
    ASSERT_TRUE(reader);
    ASSERT_EQ(reader->GetEntries().size(), 4u);
    EXPECT_TRUE(reader->GetEntries()[0].supported);

    ZipReader::Entry const* data = reader->Find("DATA/0001.bin");
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(ExtractText(*reader, *data), big);
    ZipReader::Entry const* empty = reader->Find("Empty.bin");
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(ExtractText(*reader, *empty), "");
    // Both spellings name the newest copy.
    ZipReader::Entry const* flows = reader->Find("Global/Flows.bin");
    ASSERT_NE(flows, nullptr);
    EXPECT_EQ(ExtractText(*reader, *flows), "second");

    std::vector<std::string> newest;
    for (ZipReader::Entry const* entry : reader->GetNewestEntries())
        newest.push_back(entry->name.GetStdString());
    EXPECT_EQ(newest, (std::vector<std::string>{"Data/0001.bin", "Empty.bin", "global/flows.BIN"}));
    EXPECT_EQ(reader->Find("missing.bin"), nullptr);
}

TEST(ZipArchiveTest, DamagedArchivesAndEntriesAreRefused) {
    TemporaryFolder folder;
    std::string const path = folder.Child("hostile.zip").GetSTDPath();
    WriteFileBytes(path, MakeRawZip({
                             {"ok.bin", "hello"},
                             {"huge.bin", "tiny", (uint64_t(1) << 30) + 1},
                             {"short.bin", "0123456789", 4},
                             {"long.bin", "0123", 10},
                             {"secret.bin", "hidden", std::nullopt, 0x1},
                             {"bzip.bin", "xx", std::nullopt, 0, 12},
                         }));
    auto reader = ZipReader::Open(String(path));
    ASSERT_TRUE(reader);
    std::unique_ptr<uint8_t[]> data;
    EXPECT_EQ(ExtractText(*reader, *reader->Find("ok.bin")), "hello");
    EXPECT_EQ(reader->Extract(*reader->Find("huge.bin"), data), ZipReader::ExtractResult::TooLarge);
    EXPECT_EQ(reader->Extract(*reader->Find("short.bin"), data), ZipReader::ExtractResult::Damaged);
    EXPECT_EQ(reader->Extract(*reader->Find("long.bin"), data), ZipReader::ExtractResult::Damaged);
    EXPECT_FALSE(reader->Find("secret.bin")->supported);
    EXPECT_FALSE(reader->Find("bzip.bin")->supported);
    EXPECT_TRUE(reader->Find("ok.bin")->supported);

    // A truncated archive can't be opened, and nothing is appended to it.
    std::vector<uint8_t> bytes = ReadFileBytes(path);
    bytes.resize(bytes.size() / 2);
    WriteFileBytes(path, bytes);
    EXPECT_FALSE(ZipReader::Open(String(path)));
    String failure;
    EXPECT_FALSE(AppendZipEntry(String(path), "new.bin", BytesOf("data"), failure));
    EXPECT_FALSE(failure.IsEmpty());
    EXPECT_EQ(ReadFileBytes(path), bytes);
    EXPECT_FALSE(ZipReader::Open(String(folder.Child("missing.zip").GetSTDPath())));
}

TEST(ZipArchiveTest, FailedAppendLeavesTheArchiveAsItWas) {
    TemporaryFolder folder;
    std::string const archive = folder.Child("session.vtr").GetSTDPath();
    ASSERT_TRUE(Append(archive, "a.bin", RandomBytes(5000)));
    ASSERT_TRUE(Append(archive, "b.bin", RandomBytes(5000)));
    std::vector<uint8_t> const before = ReadFileBytes(archive);

    // A file size limit just above the archive makes the append run out of room, as on a
    // full disk.
    rlimit previous{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &previous), 0);
    auto const previousHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limited = previous;
    limited.rlim_cur = before.size() + 1000;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
    String failure;
    bool const added = AppendZipEntry(String(archive), "c.bin", BytesOf(RandomBytes(50000)), failure);
    setrlimit(RLIMIT_FSIZE, &previous);
    std::signal(SIGXFSZ, previousHandler);

    EXPECT_FALSE(added);
    EXPECT_EQ(failure, "writing the archive failed");
    EXPECT_EQ(ReadFileBytes(archive), before);
    EXPECT_TRUE(test::PythonAcceptsZip(archive));

    // A new archive that can't be written is not left behind half-made.
    EXPECT_FALSE(AppendZipEntry(String(folder.Child("no-folder/x.zip").GetSTDPath()), "x.bin", BytesOf("x"), failure));
}

TEST(ZipArchiveTest, OnePassWriterMakesANewArchiveAndLeavesNothingOnFailure) {
    TemporaryFolder folder;
    std::string const archive = folder.Child("saved.vtr").GetSTDPath();
    String failure;
    std::unique_ptr<ZipWriter> writer = ZipWriter::Create(String(archive), failure);
    ASSERT_NE(writer, nullptr) << failure;
    std::string const big = RandomBytes(70000);
    EXPECT_TRUE(writer->AddEntry("Strings.bin", BytesOf("names"), failure));
    EXPECT_TRUE(writer->AddEntry("Global/Flows.bin", BytesOf(big), failure));
    EXPECT_TRUE(writer->AddEntry("Empty.osbin", BytesOf(""), failure));
    ASSERT_TRUE(writer->Finish(failure)) << failure;
    writer.reset();

    std::unique_ptr<ZipReader> reader = ZipReader::Open(String(archive));
    ASSERT_NE(reader, nullptr);
    ASSERT_EQ(reader->GetEntries().size(), 3u);
    EXPECT_EQ(ExtractText(*reader, reader->GetEntries()[0]), "names");
    EXPECT_EQ(ExtractText(*reader, reader->GetEntries()[1]), big);
    EXPECT_EQ(reader->GetEntries()[2].size, 0u);
    EXPECT_TRUE(test::PythonAcceptsZip(archive));

    // Never over something that is there already: the archive just written stays as it is.
    std::vector<uint8_t> const saved = ReadFileBytes(archive);
    EXPECT_EQ(ZipWriter::Create(String(archive), failure), nullptr);
    EXPECT_EQ(failure, "something is already at that path");
    EXPECT_EQ(ReadFileBytes(archive), saved);

    // An unsafe name, a writer dropped unfinished: no archive is left behind.
    std::string const other = folder.Child("other.vtr").GetSTDPath();
    writer = ZipWriter::Create(String(other), failure);
    ASSERT_NE(writer, nullptr);
    EXPECT_FALSE(writer->AddEntry("../outside.bin", BytesOf("x"), failure));
    EXPECT_EQ(failure, "the name is not a safe relative path");
    EXPECT_FALSE(std::filesystem::exists(other));
    EXPECT_FALSE(writer->Finish(failure));
    writer = ZipWriter::Create(String(other), failure);
    ASSERT_NE(writer, nullptr);
    EXPECT_TRUE(writer->AddEntry("a.bin", BytesOf("x"), failure));
    writer.reset();
    EXPECT_FALSE(std::filesystem::exists(other));
}

// Damaged archives found by fuzzing: in the first five the end record and the central
// directory's own records disagree about where the directory ends; in the sixth an entry's
// local header lies inside the directory, where an append writes; the last has its end cut
// off. An append to any of them must report failure and leave the bytes as they were.
TEST(ZipArchiveTest, AppendNeverReportsSuccessOverABrokenArchive) {
    struct Case {
        char const* fixture;
        bool readable;
    };
    Case const cases[] = {
        {"zip-extra-past-directory.zip", true},
        {"zip-directory-gap.zip", true},
        {"zip-directory-gap-zeros.zip", true},
        {"zip-fuzzer-found-new-entry-missing.zip", true},
        {"zip-fuzzer-found-no-longer-opens.zip", true},
        {"zip-local-header-in-directory.zip", true},
        {"zip-truncated.zip", false},
    };
    TemporaryFolder folder;
    for (Case const& c : cases) {
        SCOPED_TRACE(c.fixture);
        std::string const archive = folder.Child(c.fixture).GetSTDPath();
        std::vector<uint8_t> const before = ReadFileBytes(FixturePath(c.fixture));
        WriteFileBytes(archive, before);
        EXPECT_EQ(ZipReader::Open(String(archive)) != nullptr, c.readable);

        String failure;
        EXPECT_FALSE(AppendZipEntry(String(archive), "new.bin", BytesOf("data"), failure));
        EXPECT_EQ(failure, c.readable ? "the archive did not read back as written" : "the archive cannot be read");
        EXPECT_EQ(ReadFileBytes(archive), before);
    }
}

}  // namespace
}  // namespace kesh
