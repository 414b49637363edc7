#include "kesh-core/FileSystem/FileSystemZip.h"
#include "kesh-core/FileSystem/InputStreamZip.h"
#include "kesh-core/FileSystem/OutputStreamZip.h"
#include "kesh-core/FileSystem/tests/FileSystemTestHelpers.h"
#include "kesh-core/IO/File.h"
#include "kesh-core/tests/LogCapture.h"
#include "kesh-core/tests/TemporaryFolder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>

namespace kesh {
namespace {

using ::testing::ElementsAre;
using test::Paths;
using ::testing::HasSubstr;

std::string ReadAll(InputStream& stream) {
    std::string bytes(stream.GetTotalReadSize(), '\0');
    EXPECT_EQ(stream.ReadBytes(bytes.data(), bytes.size()), bytes.size());
    return bytes;
}

bool WriteEntry(FileSystem const& fileSystem, char const* path, std::string const& bytes) {
    std::unique_ptr<FileSystemOutputStream> stream = fileSystem.CreateOutputStream(URI(path));
    return stream && stream->WriteBytes(bytes.data(), bytes.size()) == bytes.size() && stream->Close();
}

bool AnyLineHas(test::LogCapture const& log, std::string const& text) {
    for (std::string const& line : log.texts) {
        if (line.find(text) != std::string::npos)
            return true;
    }
    return false;
}

TEST(FileSystemZipTest, WritesListsAndReadsBackEntries) {
    test::TemporaryFolder folder;
    File const archive = folder.Child("saved/session.vtr");
    auto fileSystem = FileSystemZip::Create(archive, FileSystemCreation::CreateIfMissing);
    ASSERT_TRUE(fileSystem);
    EXPECT_TRUE(std::filesystem::is_directory(folder.Child("saved/").GetSTDPath()));
    EXPECT_FALSE(fileSystem->HasChanged());
    EXPECT_TRUE(fileSystem->FindFiles("bin").empty());

    // Destroyed without a byte written, a stream adds nothing and makes no archive.
    EXPECT_TRUE(fileSystem->CreateOutputStream(URI("Empty.bin")));
    EXPECT_FALSE(archive.Exists());

    {
        auto flows = fileSystem->CreateOutputStream(URI("Global/Flows.bin"));
        auto table = fileSystem->CreateOutputStream(URI("file:Data/0001.osbin"));
        ASSERT_TRUE(flows && table);
        *flows << uint32_t(0) << uint32_t(7);
        // The header is patched after the rest was written.
        EXPECT_TRUE(flows->WriteBytesAt(0, "HDR!", 4));
        *table << "table";
        EXPECT_TRUE(table->Close());
        EXPECT_TRUE(table->Close());
        // `flows` is added when it goes.
    }
    EXPECT_TRUE(WriteEntry(*fileSystem, "x.binary", "not listed"));
    EXPECT_TRUE(test::PythonAcceptsZip(archive.GetSTDPath()));
    EXPECT_TRUE(fileSystem->HasChanged());
    EXPECT_FALSE(fileSystem->HasChanged());

    EXPECT_THAT(Paths(fileSystem->FindFiles("bin;osbin")), ElementsAre("Data/0001.osbin", "Global/Flows.bin"));
    auto flows = fileSystem->CreateInputStream(URI("global/FLOWS.BIN"));
    ASSERT_TRUE(flows);
    EXPECT_EQ(ReadAll(*flows), std::string("HDR!\x07\0\0\0", 8));
    EXPECT_TRUE(fileSystem->Exists(URI("DATA/0001.osbin")));
    EXPECT_FALSE(fileSystem->Exists(URI("Data/0002.osbin")));
    std::optional<DateTime> const time = fileSystem->GetModificationTime(URI("Global/Flows.bin"));
    ASSERT_TRUE(time);
    EXPECT_GE(time->year, 2020);
    EXPECT_FALSE(fileSystem->GetModificationTime(URI("missing.bin")));

    File const copy = folder.Child("cache/Data/0001.osbin");
    EXPECT_EQ(fileSystem->CopyToFile(URI("Data/0001.osbin"), copy, {}), CopyResult::Copied);
    EXPECT_EQ(copy.ReadAsString(), String("table"));
    // A stopped copy replaces nothing with a part of the entry: the old copy is gone too.
    EXPECT_EQ(fileSystem->CopyToFile(URI("Data/0001.osbin"), copy, [] { return true; }), CopyResult::Stopped);
    EXPECT_FALSE(copy.Exists());

    // A name written again replaces the old entry for every reader.
    EXPECT_TRUE(WriteEntry(*fileSystem, "Data/0001.osbin", "newer"));
    EXPECT_THAT(Paths(fileSystem->FindFiles("osbin")), ElementsAre("Data/0001.osbin"));
    auto table = fileSystem->CreateInputStream(URI("Data/0001.osbin"));
    ASSERT_TRUE(table);
    EXPECT_EQ(ReadAll(*table), "newer");

    EXPECT_TRUE(fileSystem->Delete());
    EXPECT_FALSE(archive.Exists());
}

TEST(FileSystemZipTest, HostileArchiveTouchesNothingOutsideTheTarget) {
    test::TemporaryFolder folder;
    File const archive = folder.Child("hostile.vtr");
    test::WriteFileBytes(archive.GetSTDPath(), test::MakeRawZip({
                                                   {"../evil.bin", "escaped"},
                                                   {"/tmp/absolute.bin", "escaped"},
                                                   {"sub\\..\\..\\back.bin", "escaped"},
                                                   {"file:other.bin", "misread"},
                                                   {"a#b.bin", "misread"},
                                                   {std::string("ok.bin\0/../../x.bin", 19), "escaped"},
                                                   {"huge.bin", "tiny", (uint64_t(1) << 30) + 1},
                                                   {"Global/ok.bin", "fine"},
                                               }));
    auto fileSystem = FileSystemZip::Create(archive);
    ASSERT_TRUE(fileSystem);
    test::LogCapture log;

    // What a session reader does: list, then copy every file into its cache folder.
    File const target = folder.Child("cache/");
    std::vector<URI> const found = fileSystem->FindFiles("bin");
    EXPECT_THAT(Paths(found), ElementsAre("huge.bin", "Global/ok.bin"));
    std::vector<bool> copied;
    for (URI const& uri : found)
        copied.push_back(fileSystem->CopyToFile(uri, target.GetChildFile(uri.path), {}) == CopyResult::Copied);
    EXPECT_THAT(copied, ElementsAre(false, true));
    for (char const* name : {"../evil.bin", "/tmp/absolute.bin", "sub\\..\\..\\back.bin", "file:other.bin", "a#b.bin"})
        EXPECT_TRUE(AnyLineHas(log, std::string("Skipping entry '") + name + "' of archive")) << name;
    // Data shorter than its declared size: nothing of it stays.
    EXPECT_TRUE(AnyLineHas(log, "Failed reading 'huge.bin' from"));
    EXPECT_TRUE(AnyLineHas(log, "the entry is damaged."));

    // Asking for the hostile names directly is refused as well.
    EXPECT_EQ(fileSystem->CopyToFile(URI("../evil.bin"), target.GetChildFile("evil.bin"), {}), CopyResult::Failed);
    EXPECT_FALSE(InputStreamZip::Create(archive, "../evil.bin"));
    EXPECT_FALSE(InputStreamZip::Create(archive, "sub\\..\\..\\back.bin"));

    std::vector<std::string> everything;
    for (auto const& entry : std::filesystem::recursive_directory_iterator(folder.GetFolder().GetSTDPath()))
        everything.push_back(entry.path().lexically_relative(folder.GetFolder().GetSTDPath()).string());
    std::sort(everything.begin(), everything.end());
    EXPECT_THAT(everything, ElementsAre("cache", "cache/Global", "cache/Global/ok.bin", "hostile.vtr"));
    EXPECT_FALSE(std::filesystem::exists("/tmp/absolute.bin"));

    // A truncated archive lists nothing and opens nothing, with a line each time.
    std::vector<uint8_t> bytes = test::ReadFileBytes(archive.GetSTDPath());
    bytes.resize(bytes.size() - 30);
    test::WriteFileBytes(archive.GetSTDPath(), bytes);
    log.texts.clear();
    EXPECT_TRUE(fileSystem->FindFiles("bin").empty());
    EXPECT_FALSE(fileSystem->CreateInputStream(URI("Global/ok.bin")));
    EXPECT_FALSE(fileSystem->Exists(URI("Global/ok.bin")));
    EXPECT_THAT(log.texts, ElementsAre(HasSubstr("cannot list its files."),
                                       HasSubstr("', cannot open stream to 'Global/ok.bin'.")));
}

// The saved-session loader opens what the user picked: anything but a readable archive
// gives no file system, with one line naming it, and nothing is created.
// Copies read a stretch of the archive ahead for the entries stored after one another: copied
// in their order, backwards, and with an entry larger than the stretch among them, every
// entry comes out whole, also those that start in one stretch and end in the next.
TEST(FileSystemZipTest, CopiesInAnyOrderComeOutWholeAcrossStretchesReadAhead) {
    test::TemporaryFolder folder;
    File const archive = folder.Child("many.vtr");
    std::vector<test::RawZipEntry> entries;
    for (int i = 0; i < 60; ++i) {
        // Sizes that don't divide the stretch, one entry of 300 KiB.
        std::string bytes(i == 30 ? 300 << 10 : 9000 + 37 * i, '\0');
        for (size_t at = 0; at < bytes.size(); ++at)
            bytes[at] = static_cast<char>((at * 7 + static_cast<size_t>(i)) >> 3);
        entries.push_back({"t" + std::to_string(i) + ".bin", bytes});
    }
    test::WriteFileBytes(archive.GetSTDPath(), test::MakeRawZip(entries));
    std::unique_ptr<FileSystemZip> fileSystem =
        FileSystemZip::Create(archive, FileSystemCreation::OpenExisting, ZipArchiveView::AsFirstRead);
    ASSERT_TRUE(fileSystem);
    for (bool const backwards : {false, true}) {
        SCOPED_TRACE(backwards ? "backwards" : "in order");
        for (size_t n = 0; n < entries.size(); ++n) {
            test::RawZipEntry const& entry = entries[backwards ? entries.size() - 1 - n : n];
            File const copy = folder.Child(("copies/" + entry.name).c_str());
            ASSERT_EQ(fileSystem->CopyToFile(URI(String(entry.name)), copy, {}), CopyResult::Copied) << entry.name;
            std::vector<uint8_t> const bytes = test::ReadFileBytes(copy.GetSTDPath());
            EXPECT_TRUE(std::string(bytes.begin(), bytes.end()) == entry.data) << entry.name;
        }
    }
}

// Copies one after another keep the folder they write into open: a copy into the next folder,
// back into the first, and into a folder removed since the last copy (made again, as a
// missing one is) each land at their own path.
TEST(FileSystemZipTest, CopiesFromFolderToFolderLandAtTheirPaths) {
    test::TemporaryFolder folder;
    File const archive = folder.Child("buckets.vtr");
    test::WriteFileBytes(archive.GetSTDPath(), test::MakeRawZip({{"1-2/a.bin", "a1"}, {"1-2/b.bin", "b1"}, {"2-3/a.bin", "a2"}}));
    std::unique_ptr<FileSystemZip> fileSystem =
        FileSystemZip::Create(archive, FileSystemCreation::OpenExisting, ZipArchiveView::AsFirstRead);
    ASSERT_TRUE(fileSystem);
    File const cache = folder.Child("cache/");
    auto copy = [&](char const* name) { return fileSystem->CopyToFile(URI(name), cache.GetChildFile(name), {}); };
    EXPECT_EQ(copy("1-2/a.bin"), CopyResult::Copied);
    EXPECT_EQ(copy("2-3/a.bin"), CopyResult::Copied);
    EXPECT_EQ(copy("1-2/b.bin"), CopyResult::Copied);
    EXPECT_EQ(cache.GetChildFile("1-2/a.bin").ReadAsString(), String("a1"));
    EXPECT_EQ(cache.GetChildFile("1-2/b.bin").ReadAsString(), String("b1"));
    EXPECT_EQ(cache.GetChildFile("2-3/a.bin").ReadAsString(), String("a2"));

    std::filesystem::remove_all(cache.GetChildFile("1-2/").GetSTDPath());
    EXPECT_EQ(copy("1-2/a.bin"), CopyResult::Copied);
    EXPECT_EQ(cache.GetChildFile("1-2/a.bin").ReadAsString(), String("a1"));
    EXPECT_FALSE(cache.GetChildFile("1-2/b.bin").Exists());

    // A copy that can't be made leaves the next one unharmed.
    std::filesystem::remove_all(cache.GetSTDPath());
    ASSERT_TRUE(folder.Child("cache").ReplaceContents("a file", 6));
    test::LogCapture log;
    EXPECT_EQ(copy("1-2/b.bin"), CopyResult::Failed);
    EXPECT_TRUE(AnyLineHas(log, "Failed creating destination file stream to '"));
    std::filesystem::remove(folder.Child("cache").GetSTDPath());
    EXPECT_EQ(copy("1-2/b.bin"), CopyResult::Copied);
    EXPECT_EQ(cache.GetChildFile("1-2/b.bin").ReadAsString(), String("b1"));
}

TEST(FileSystemZipTest, OpeningNeedsAReadableArchive) {
    test::TemporaryFolder folder;
    std::filesystem::create_directories(folder.Child("a folder.vtr/").GetSTDPath());
    ASSERT_TRUE(folder.Child("text.vtr").ReplaceContents("not a zip", 9));
    test::WriteFileBytes(folder.Child("good.vtr").GetSTDPath(), test::MakeRawZip({{"x.bin", "x"}}));
    struct Case { char const* name; bool opens; };
    Case const cases[] = {{"missing/session.vtr", false}, {"a folder.vtr", false}, {"text.vtr", false}, {"good.vtr", true}};
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        test::LogCapture log;
        File const archive = folder.Child(c.name);
        EXPECT_EQ(FileSystemZip::Create(archive) != nullptr, c.opens);
        if (!c.opens) {
            EXPECT_THAT(log.texts, ElementsAre("Cannot open zip filesystem on '" + archive.GetPath().GetStdString() +
                                               "', the archive is missing or unreadable."));
        }
    }
    EXPECT_FALSE(folder.Child("missing/").Exists());
}

TEST(FileSystemZipTest, FailedWritesAreReported) {
    test::TemporaryFolder folder;
    test::LogCapture log;
    // An archive path that is a folder can't be written.
    File const blocked = folder.Child("blocked.vtr");
    std::filesystem::create_directories(blocked.GetSTDPath());
    auto fileSystem = FileSystemZip::Create(blocked, FileSystemCreation::CreateIfMissing);
    ASSERT_TRUE(fileSystem);
    auto stream = fileSystem->CreateOutputStream(URI("x.bin"));
    ASSERT_TRUE(stream);
    *stream << uint32_t(1);
    EXPECT_FALSE(stream->Close());
    EXPECT_FALSE(stream->Close());
    ASSERT_EQ(log.texts.size(), 1u);
    EXPECT_THAT(log.texts[0], HasSubstr("Failed adding 'x.bin' to archive '"));

    // A stream whose owner never closes it still logs its failure when it goes.
    fileSystem->CreateOutputStream(URI("y.bin"))->WriteBytes("y", 1);
    ASSERT_EQ(log.texts.size(), 2u);
    EXPECT_THAT(log.texts[1], HasSubstr("Failed adding 'y.bin'"));

    // Straight to the stream class, an unsafe name is refused too.
    OutputStreamZip direct(folder.Child("a.vtr").GetPath(), "../x.bin");
    direct << uint8_t(1);
    EXPECT_FALSE(direct.Close());
    EXPECT_FALSE(folder.Child("a.vtr").Exists());
}

TEST(FileSystemZipTest, UnacceptableURIsAreRefusedQuietly) {
    test::TemporaryFolder folder;
    auto fileSystem = FileSystemZip::Create(folder.Child("z.vtr"), FileSystemCreation::CreateIfMissing);
    ASSERT_TRUE(fileSystem);
    ASSERT_TRUE(WriteEntry(*fileSystem, "x.bin", "x"));
    test::LogCapture log;
    for (char const* text : {"file:/x.bin", "ftp:x.bin", "ab/c:d", "../x.bin", "a\\x.bin"}) {
        SCOPED_TRACE(text);
        URI const uri{String(text)};
        EXPECT_FALSE(fileSystem->CreateInputStream(uri));
        EXPECT_FALSE(fileSystem->CreateOutputStream(uri));
        EXPECT_FALSE(fileSystem->Exists(uri));
        EXPECT_FALSE(fileSystem->GetModificationTime(uri));
    }
    EXPECT_TRUE(log.texts.empty());
    EXPECT_TRUE(fileSystem->Exists(URI("file:x.bin")));
}

TEST(FileSystemZipTest, EmptyArchiveListsNothingQuietlyAndTakesEntries) {
    test::TemporaryFolder folder;
    File const archive = folder.Child("empty.vtr");
    // An end record alone, as zip tools write an archive without entries.
    test::WriteFileBytes(archive.GetSTDPath(),
                         test::ReadFileBytes(std::string(KESH_ZIP_FIXTURES) + "/zip-empty-archive.zip"));
    auto fileSystem = FileSystemZip::Create(archive);
    ASSERT_TRUE(fileSystem);
    test::LogCapture log;
    EXPECT_TRUE(fileSystem->FindFiles("bin").empty());
    EXPECT_FALSE(fileSystem->Exists(URI("x.bin")));
    EXPECT_TRUE(log.texts.empty());

    ASSERT_TRUE(WriteEntry(*fileSystem, "x.bin", "first"));
    EXPECT_THAT(Paths(fileSystem->FindFiles("bin")), ElementsAre("x.bin"));
    auto stream = fileSystem->CreateInputStream(URI("x.bin"));
    ASSERT_TRUE(stream);
    EXPECT_EQ(ReadAll(*stream), "first");
    EXPECT_TRUE(test::PythonAcceptsZip(archive.GetSTDPath()));
    EXPECT_TRUE(log.texts.empty());
}

}  // namespace
}  // namespace kesh
