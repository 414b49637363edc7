/*
 * Exercises a folder-backed file system on real temporary folders: opening or creating it, writing
 * and reading streams, listing by extension, copying out, refusing paths that leave the root, and
 * reporting changes. Each test builds its own temporary folder, so the tests share no files. Data
 * goes in through output streams or plain system calls, comes back through input streams, listings
 * or CopyToFile, and is compared with what is on disk. The sparse copy test runs from an archive
 * too, through the common FileSystem interface.
 */
#include "kesh-core/FileSystem/FileSystemDirectory.h"
#include "kesh-core/FileSystem/FileSystemZip.h"
#include "kesh-core/FileSystem/tests/FileSystemTestHelpers.h"
#include "kesh-core/IO/File.h"
#include "kesh-core/IO/InputStream.h"
#include "kesh-core/tests/LogCapture.h"
#include "kesh-core/tests/TemporaryFolder.h"
#include "kesh-core/tests/WaitUntil.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace kesh {
namespace {

using ::testing::ElementsAre;
using test::Paths;
using ::testing::UnorderedElementsAre;

// The trailing slash makes a path a folder path: "session" is refused even with CreateIfMissing,
// while "new/session/" is made with its parent.
TEST(FileSystemDirectoryTest, CreateNeedsAFolderPathAndOpensOnlyAnExistingFolderUnlessAsked) {
    test::TemporaryFolder folder;
    test::LogCapture log;
    EXPECT_FALSE(FileSystemDirectory::Create(folder.Child("session"), FileSystemCreation::CreateIfMissing));
    EXPECT_FALSE(FileSystemDirectory::Create(folder.Child("new/session/")));
    // The refused open must leave nothing behind, not even the parent folder.
    EXPECT_FALSE(folder.Child("new/").Exists());
    auto made = FileSystemDirectory::Create(folder.Child("new/session/"), FileSystemCreation::CreateIfMissing);
    EXPECT_TRUE(made);
    EXPECT_TRUE(folder.Child("new/session/").Exists());
    EXPECT_TRUE(FileSystemDirectory::Create(folder.Child("new/session/")));
    std::string const path = folder.Child("session").GetPath().GetStdString();
    std::string const missing = folder.Child("new/session/").GetPath().GetStdString();
    // ElementsAre wants exactly these lines in this order, so the successful calls must log
    // nothing.
    EXPECT_THAT(log.texts, ElementsAre("Failed creating FileSystemDirectory for '" + path + "', it's not a directory.",
                                       "Failed creating FileSystemDirectory for '" + missing +
                                           "', the directory does not exist."));
}

TEST(FileSystemDirectoryTest, WritesListsReadsAndCopiesFiles) {
    test::TemporaryFolder folder;
    auto fileSystem = FileSystemDirectory::Create(folder.Child("session/"), FileSystemCreation::CreateIfMissing);
    ASSERT_TRUE(fileSystem);
    // "Global/" doesn't exist yet, so opening the stream has to make it. "x.binary" is there to be
    // left out of the listing below.
    for (char const* path : {"x.bin", "Global/y.osbin", "x.binary"}) {
        auto stream = fileSystem->CreateOutputStream(URI(path));
        ASSERT_TRUE(stream);
        *stream << path;
        EXPECT_TRUE(stream->Close());
    }
    // The filter is a semicolon-separated list of extensions, each compared whole: "bin" must not
    // match "x.binary" as a prefix.
    EXPECT_THAT(Paths(fileSystem->FindFiles("bin;osbin")), UnorderedElementsAre("x.bin", "Global/y.osbin"));

    // A "file:" URI with a relative path names the same file as the bare path would; the absolute
    // "file:/etc/passwd" below is refused.
    auto input = fileSystem->CreateInputStream(URI("file:Global/y.osbin"));
    ASSERT_TRUE(input);
    String text;
    *input >> text;
    EXPECT_EQ(text, "Global/y.osbin");
    EXPECT_TRUE(fileSystem->Exists(URI("x.bin")));
    EXPECT_TRUE(fileSystem->GetModificationTime(URI("x.bin")));
    EXPECT_FALSE(fileSystem->GetModificationTime(URI("missing.bin")));
    // An empty callback means the copy is never stopped; one that returns true stops it.
    EXPECT_EQ(fileSystem->CopyToFile(URI("x.bin"), folder.Child("copy.bin"), {}), CopyResult::Copied);
    EXPECT_EQ(folder.Child("copy.bin").ReadAsBinary(), folder.Child("session/x.bin").ReadAsBinary());
    // A stopped copy replaces nothing with a part of the file: the old copy is gone too.
    EXPECT_EQ(fileSystem->CopyToFile(URI("x.bin"), folder.Child("copy.bin"), [] { return true; }), CopyResult::Stopped);
    EXPECT_FALSE(folder.Child("copy.bin").Exists());
    // A copy onto the file itself would empty it: refused, the file kept.
    std::optional<std::vector<uint8_t>> const original = folder.Child("session/x.bin").ReadAsBinary();
    EXPECT_EQ(fileSystem->CopyToFile(URI("x.bin"), folder.Child("session/x.bin"), {}), CopyResult::Failed);
    EXPECT_EQ(folder.Child("session/x.bin").ReadAsBinary(), original);
    EXPECT_EQ(fileSystem->CopyToFile(URI("missing.bin"), folder.Child("copy2.bin"), {}), CopyResult::Failed);

    // Nothing outside the folder can be addressed.
    for (char const* hostile : {"../outside.bin", "file:/etc/passwd", "Global/../../outside.bin", "a\\..\\..\\x.bin"}) {
        SCOPED_TRACE(hostile);
        // "Global/../../outside.bin" goes down one level and up two, so checking only the start of
        // a path would miss it; the last path steps up with backslashes.
        EXPECT_FALSE(fileSystem->CreateOutputStream(URI(hostile)));
        EXPECT_FALSE(fileSystem->CreateInputStream(URI(hostile)));
        EXPECT_FALSE(fileSystem->Exists(URI(hostile)));
    }
    // From "session/", "../outside.bin" would land exactly here, so a write that escaped would
    // show.
    EXPECT_FALSE(folder.Child("outside.bin").Exists());

    // The folder still holds the files written above, so Delete must remove a folder that isn't
    // empty.
    EXPECT_TRUE(fileSystem->Delete());
    EXPECT_FALSE(folder.Child("session/").Exists());
}

// A session's tables are sparse: a copy, from a folder or out of an archive, writes their
// holes as holes, not as zeros, and reads back the same bytes.
TEST(FileSystemDirectoryTest, CopiesKeepHoles) {
    test::TemporaryFolder temporary;
    File const folder = temporary.Child("Saved/");
    std::string const sparse = folder.GetChildFile("Table.bin").GetSTDPath();
    ASSERT_TRUE(folder.Create());
    // 16 MiB: a header, a block of rows at 10 MiB, and a hole up to the end.
    constexpr off_t kSize = off_t(16) << 20;
    {
        int const file = ::open(sparse.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ASSERT_GE(file, 0);
        std::string const header = "HEAD";
        std::vector<char> const rows(10000, 'r');
        ASSERT_EQ(::pwrite(file, header.data(), header.size(), 0), ssize_t(header.size()));
        // The rows end at 10,495,760 bytes. Nothing is written between the 4-byte header and 10
        // MiB, which leaves the first hole.
        ASSERT_EQ(::pwrite(file, rows.data(), rows.size(), off_t(10) << 20), ssize_t(rows.size()));
        // Extends the file without writing, so the copier must also set the length: copying only
        // the data would end about 6 MiB short.
        ASSERT_EQ(::ftruncate(file, kSize), 0);
        ::close(file);
    }
    std::vector<uint8_t> const bytes = test::ReadFileBytes(sparse);
    File const archive = temporary.Child("Saved.vtr");
    {
        std::unique_ptr<FileSystemZip> zip = FileSystemZip::Create(archive, FileSystemCreation::CreateIfMissing);
        ASSERT_NE(zip, nullptr);
        std::unique_ptr<FileSystemOutputStream> output = zip->CreateOutputStream(URI("Table.bin"));
        // The archive receives all 16 MiB with the holes read as zeros, so a copy out of it has to
        // find the holes from the zeros themselves.
        ASSERT_TRUE(output && output->WriteBytes(bytes.data(), bytes.size()) == bytes.size() && output->Close());
    }
    struct Case {
        char const* what;
        std::unique_ptr<FileSystem> source;
    };
    Case cases[] = {{"folder", FileSystemDirectory::Create(folder)},
                    {"archive", FileSystemZip::Create(archive, FileSystemCreation::OpenExisting)}};
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_NE(c.source, nullptr);
        // Each case copies into a folder of its own that doesn't exist yet, so CopyToFile has to
        // make it.
        File const copy = temporary.Child((std::string("Copy of ") + c.what + "/Table.bin").c_str());
        EXPECT_EQ(c.source->CopyToFile(URI("Table.bin"), copy, {}), CopyResult::Copied);
        // st_blocks counts units of 512 bytes whatever the file system's block size. With 4 KiB
        // blocks the header takes one and the rows three, 16 KiB or 32 units; a copy without holes
        // would take 32,768.
        struct stat status {};
        ASSERT_EQ(::stat(copy.GetSTDPath().c_str(), &status), 0);
        EXPECT_EQ(status.st_size, kSize);
        // The blocks written (and what the file system adds): far below the 16 MiB.
        EXPECT_LT(status.st_blocks * 512, off_t(1) << 20) << status.st_blocks * 512 << " bytes on disk of " << kSize;
        EXPECT_TRUE(test::ReadFileBytes(copy.GetSTDPath()) == bytes);
    }
}

// Listed paths must be relative to the root however it is spelled. "other/../session/" is 9
// characters longer than "session/", so cutting a prefix measured on one form from a path in the
// other would garble the names.
TEST(FileSystemDirectoryTest, FindFilesUnderARootNamedWithAStepUp) {
    test::TemporaryFolder folder;
    auto fileSystem = FileSystemDirectory::Create(File(folder.GetFolder().GetPath() + "other/../session/"),
                                                  FileSystemCreation::CreateIfMissing);
    ASSERT_TRUE(fileSystem);
    for (char const* path : {"a.bin", "Global/x.bin"}) {
        auto stream = fileSystem->CreateOutputStream(URI(path));
        ASSERT_TRUE(stream);
        // Closed with nothing written: empty files must be listed as well.
        EXPECT_TRUE(stream->Close());
    }
    EXPECT_THAT(Paths(fileSystem->FindFiles("bin")), UnorderedElementsAre("a.bin", "Global/x.bin"));
}

TEST(FileSystemDirectoryTest, HasChangedOnceAfterAFileAppearsInASubFolder) {
    test::TemporaryFolder folder;
    // Made before the file system is opened, so that its creation doesn't count as a change.
    ASSERT_TRUE(folder.Child("session/Data/").Create());
    auto fileSystem = FileSystemDirectory::Create(folder.Child("session/"));
    ASSERT_TRUE(fileSystem);
    EXPECT_FALSE(fileSystem->HasChanged());

    // Written elsewhere and moved in: one event, so one report.
    File const staged = folder.Child("staged.bin");
    ASSERT_TRUE(staged.ReplaceContents("x", 1));
    // The staged file lies outside "session/" but in the same temporary folder, which keeps the
    // rename within one file system; rename can't cross to another.
    ASSERT_EQ(std::rename(staged.GetSTDPath().c_str(), folder.Child("session/Data/0001.bin").GetSTDPath().c_str()), 0);
    // The event may arrive a little later, hence the polling. The call that returns true also uses
    // up the change, so the next one must return false.
    EXPECT_TRUE(test::WaitUntil([&] { return fileSystem->HasChanged(); }));
    EXPECT_FALSE(fileSystem->HasChanged());
}

}  // namespace
}  // namespace kesh
