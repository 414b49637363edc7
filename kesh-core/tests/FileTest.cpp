/*
 * Exercises the file type against a real file system: path arithmetic on text alone, then
 * creating, deleting, scanning, copying, reading and writing, and the system's special folders. A
 * slash at the end of a path is what makes it a folder, and much of the expected behaviour follows
 * from that. Tests that touch the disk work mainly in a temporary folder of their own. Failures
 * are checked twice, by the return value and by the captured log, whose messages must come in the
 * order of the calls. The working folder, the signal handler and the environment belong to the
 * whole process, so tests that change them must put them back.
 */
#include "kesh-core/IO/File.h"
#include "kesh-core/tests/LogCapture.h"
#include "kesh-core/tests/ScopedEnvironment.h"
#include "kesh-core/tests/TemporaryFolder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <pthread.h>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace kesh {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAreArray;

// Turns files into plain strings in the same order, which the matchers can compare with the
// expected lists and print on a mismatch.
std::vector<std::string> Paths(std::vector<File> const& files) {
    std::vector<std::string> paths;
    for (File const& file : files)
        paths.push_back(file.GetPath().GetStdString());
    return paths;
}

TEST(FileTest, PathTextParts) {
    // For a path ending in a slash the file parts are empty and folderName is its last part. For a
    // file, folder and parent are the same: "/a/b.txt" gives "/a/" twice, while "/a/b/" gives
    // itself and "/a/". The extension starts after the last dot and keeps its case. Where there is
    // nothing above, as for "/" or "b/", the parent is empty.
    struct Case {
        char const* path;
        char const* folder;
        char const* parent;
        char const* nameWithExtension;
        char const* name;
        char const* extension;
        char const* folderName;
    };
    Case const cases[] = {
        {"/a/b/", "/a/b/", "/a/", "", "", "", "b"},
        {"/a/b.txt", "/a/", "/a/", "b.txt", "b", "txt", ""},
        {"/a/B.PNG", "/a/", "/a/", "B.PNG", "B", "png", ""},
        {"/a/archive.tar.gz", "/a/", "/a/", "archive.tar.gz", "archive.tar", "gz", ""},
        {"/a/README", "/a/", "/a/", "README", "README", "", ""},
        {"b.txt", "", "", "b.txt", "b", "txt", ""},
        {"/", "/", "", "", "", "", ""},
        {"b/", "b/", "", "", "", "", ""},
        {"", "", "", "", "", "", ""},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.path);
        File const file(c.path);
        EXPECT_EQ(file.GetFolder().GetPath(), c.folder);
        EXPECT_EQ(file.GetParentFolder().GetPath(), c.parent);
        EXPECT_EQ(file.GetFileNameWithExtension(), c.nameWithExtension);
        EXPECT_EQ(file.GetFileName(), c.name);
        EXPECT_EQ(file.GetExtension(), c.extension);
        EXPECT_EQ(file.GetFolderName(), c.folderName);
    }
    // Backslashes turn into slashes as soon as a file is built, but parent steps stay in the path
    // until something resolves them.
    EXPECT_EQ(File("a\\b\\c.txt").GetPath(), "a/b/c.txt");
    EXPECT_EQ(File("/a/../b").GetPath(), "/a/../b");
}

TEST(FileTest, JoiningAndResolving) {
    // The base is taken as a folder even without a slash at its end, so "/a/file.txt" plus "x"
    // gives "/a/file.txt/x". Parent steps in the joined path are resolved, and an empty side
    // leaves the other one as it is.
    struct Case { char const* base; char const* relative; char const* joined; };
    Case const joins[] = {
        {"/a/file.txt", "x", "/a/file.txt/x"},
        {"/a/b/", "../y", "/a/y"},
        {"/a/", "", "/a/"},
        {"", "rel/x", "rel/x"},
        {"/a/", "b\\c", "/a/b/c"},
    };
    for (Case const& c : joins) {
        SCOPED_TRACE(String(c.base) + " + " + c.relative);
        EXPECT_EQ(File(c.base).GetChildFile(c.relative).GetPath(), c.joined);
    }

    // This works on the text alone. A parent step counts only when a slash follows it, so
    // "/a/b/.." stays, and each one removes the folder before it: "/a/b/c/../../d" loses c, then
    // b. A leading "../" in a relative path has nothing to remove and is kept, as are single dots.
    struct Resolve { char const* path; char const* resolved; };
    Resolve const resolves[] = {
        {"/a/b/../c", "/a/c"},
        {"/a/b/c/../../d", "/a/d"},
        {"/a/b/..", "/a/b/.."},
        {"../x", "../x"},
        {"/a/./b", "/a/./b"},
        // A parent step never climbs above the root.
        {"/../x", "/x"},
        {"/a/../../x", "/x"},
        {"/../../", "/"},
        {"a/../x", "x"},
    };
    for (Resolve const& c : resolves) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(File::ResolveParentingOperators(c.path), c.resolved);
    }

    struct Extension { char const* path; char const* changed; };
    // An existing extension is replaced, and a name without one gets it appended.
    Extension const extensions[] = {{"/a/b.txt", "/a/b.xml"}, {"/a/b", "/a/b.xml"}, {"b.txt", "b.xml"}};
    for (Extension const& c : extensions)
        EXPECT_EQ(File(c.path).WithDifferentExtension("xml").GetPath(), c.changed);

    // Each of the ten characters becomes one underscore, so the length stays the same. The dot is
    // allowed and keeps the extension apart.
    EXPECT_EQ(File::MakeValidFilename("a\\b/c:d*e?f\"g<h>i|j#k.txt"), "a_b_c_d_e_f_g_h_i_j_k.txt");
}

TEST(FileTest, AbsoluteAndRelativePaths) {
    test::TemporaryFolder folder;
    // The working folder is shared by the whole process. It is remembered here and restored below,
    // before the temporary folder goes away.
    std::string const previous = std::filesystem::current_path();
    ASSERT_EQ(chdir(folder.GetFolder().GetSTDPath().c_str()), 0);
    String const working = File::GetSpecialLocation(SpecialFileLocation::CurrentWorkingDirectory).GetPath();
    EXPECT_TRUE(working.EndsWith("/"));
    // No folder "sub" was made here: the path is resolved as text, without asking the file system.
    EXPECT_EQ(File::ToAbsolutePath("sub/../x.txt"), working + "x.txt");
    EXPECT_EQ(File::ToAbsolutePath("/q/../r"), "/r");
    // Relative paths reach the file system through the working folder.
    EXPECT_TRUE(File("made/here.txt").Create());
    EXPECT_TRUE(folder.Child("made/here.txt").Exists());
    ASSERT_EQ(chdir(previous.c_str()), 0);

    struct Case { char const* from; char const* to; char const* relative; };
    // The way starts at the folder that holds the first file. The shared part must end at a slash:
    // "/a/bc/x" and "/a/bd/y" have "/a/b" in common as text, but only "/a/" as folders, hence
    // "../bd/y". Two relative paths with no common folder give an empty text.
    Case const cases[] = {
        {"/a/b/x.txt", "/a/c/y.txt", "../c/y.txt"},
        {"/a/b/x.txt", "/a/b/y.txt", "y.txt"},
        {"/a/b/", "/a/b/y.txt", "y.txt"},
        {"/a/bc/x", "/a/bd/y", "../bd/y"},
        {"a/x", "b/y", ""},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(String(c.from) + " -> " + c.to);
        EXPECT_EQ(File::GetRelativePath(File(c.from), File(c.to)), c.relative);
    }

    // Capturing starts only here, so the count covers just the two calls below, one with a bad
    // first path and one with a bad second path.
    test::LogCapture log;
    EXPECT_EQ(File::GetRelativePath(File("x"), File("/a/y")), "");
    EXPECT_EQ(File::GetRelativePath(File("/a/x"), File("y")), "");
    ASSERT_EQ(log.texts.size(), 2u);
    // The source line in the message is matched by a pattern, so moving code within File.cpp
    // doesn't break the test.
    EXPECT_THAT(log.texts[0], ::testing::MatchesRegex("File\\.cpp\\(Ln\\.[0-9]+\\): : Path1 'x' is not a valid path\\."));
    EXPECT_THAT(log.texts[1], HasSubstr("): : Path2 'y' is not a valid path."));
}

TEST(FileTest, CreateDeleteAndSizes) {
    test::TemporaryFolder folder;
    // The slash at the end makes Create build a folder, together with its missing parents.
    File const nested = folder.Child("new/a/b/");
    ASSERT_TRUE(nested.Create());
    EXPECT_TRUE(folder.Child("new/").Exists());
    EXPECT_TRUE(folder.Child("new/a/").Exists());
    struct stat status{};
    ASSERT_EQ(stat(nested.GetSTDPath().c_str(), &status), 0);
    // The mask drops the bits for the kind of file and leaves the permissions: the owner may
    // write, everyone may read and enter.
    EXPECT_EQ(status.st_mode & 0777, 0755u);

    File const file = folder.Child("new2/c/file.bin");
    ASSERT_TRUE(file.Create());
    EXPECT_EQ(file.GetFileSize(), 0u);
    ASSERT_EQ(stat(file.GetSTDPath().c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0644u);
    // An existing file is left as it is.
    ASSERT_TRUE(file.ReplaceContents("abc", 3));
    EXPECT_TRUE(file.Create());
    EXPECT_EQ(file.GetFileSize(), 3u);

    EXPECT_FALSE(File().Create());
    EXPECT_FALSE(File().Exists());
    // A missing file reports the largest number, so it can't be mistaken for an empty one. A
    // caller that adds up sizes has to test for it first. A folder path reports 0.
    EXPECT_EQ(folder.Child("missing.bin").GetFileSize(), UINT64_MAX);
    EXPECT_EQ(folder.Child("new/").GetFileSize(), 0u);
    EXPECT_GT(folder.GetFolder().GetDriveAvailableSpace(), 0u);

    // Deleting what isn't there counts as success, and deleting a folder takes everything in it
    // along.
    EXPECT_TRUE(folder.Child("missing/").DeleteFile());
    EXPECT_TRUE(folder.Child("new/").DeleteFile());
    EXPECT_FALSE(nested.Exists());
    EXPECT_FALSE(folder.Child("new/").Exists());

    // A dangling link doesn't exist.
    File const link = folder.Child("dangling");
    ASSERT_EQ(symlink("nowhere", link.GetSTDPath().c_str()), 0);
    EXPECT_FALSE(link.Exists());

    // Two of the three calls below log something: the failed Create, and the space query for a
    // path whose folder is missing. The size query gives 0 silently.
    test::LogCapture log;
    // A folder where a file stands can't be made.
    File const blocked = folder.Child("new2/c/file.bin/");
    EXPECT_FALSE(blocked.Create());
    EXPECT_EQ(blocked.GetFileSize(), 0u);
    EXPECT_EQ(folder.Child("nothing/x").GetDriveAvailableSpace(), 0u);
    ASSERT_EQ(log.texts.size(), 2u);
    EXPECT_EQ(log.texts[0], "Create: Failed creating '" + blocked.GetPath().GetStdString() + "' (error: 'File exists').");
    EXPECT_THAT(log.texts[1], HasSubstr("): : Cannot get space info for file '" +
        folder.Child("nothing/x").GetPath().GetStdString() + "'. Reporting as not available for writing."));
}

TEST(FileTest, ConcurrentCreatesOfOneChainAllSucceed) {
    test::TemporaryFolder folder;
    // The threads race to make the same five folders. One that finds a folder just made by another
    // must take that as success, or some results would stay 0.
    File const chain = folder.Child("p/q/r/s/t/");
    std::vector<std::thread> threads;
    // Elements of type char are separate memory locations that threads may write at the same time.
    // A vector of bool packs its values into shared words, which would be a data race.
    std::vector<char> results(8, 0);
    for (size_t i = 0; i < results.size(); ++i)
        threads.emplace_back([&, i] { results[i] = chain.Create() ? 1 : 0; });
    // The results may be read only after the joins, which make the threads' writes visible here.
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(std::count(results.begin(), results.end(), 1), 8);
}

// The write problem of a folder names the path that failed and the system's cause; a folder
// that can be written is made, and left as it was found but for that.
TEST(FileTest, FindWriteProblemNamesThePathThatFailedAndWhy) {
    test::TemporaryFolder folder;
    ASSERT_TRUE(folder.Child("blocker").ReplaceContents("a file", 6));
    std::string const root = folder.GetFolder().GetSTDPath();
    // An empty problem means that the folder can be written. For "blocker/cache/" the message
    // names "blocker", the file standing in the way, and not the folder that was asked for.
    struct Case {
        char const* folder;
        std::string problem;
    };
    Case const cases[] = {
        {"made/in/turn/", ""},
        {"made/in/turn/", ""},  // there already
        {"blocker/cache/", "'" + root + "blocker' is not a folder"},
        {"blocker/", "'" + root + "blocker' is not a folder"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.folder);
        File const tried = folder.Child(c.folder);
        EXPECT_EQ(tried.FindWriteProblem().GetStdString(), c.problem);
        if (c.problem.empty()) {
            std::optional<std::vector<File>> const children = tried.ScanForChildren("", true);
            ASSERT_TRUE(children.has_value());
            EXPECT_TRUE(children->empty());
        }
    }
    // Written by nobody but its owner, a folder can't be written by another user.
    if (geteuid() != 0) {
        // The superuser passes permission checks regardless of the mode, so this part runs only
        // for other users.
        File const closed = folder.Child("closed/");
        ASSERT_TRUE(closed.Create());
        // Mode 0500 lets the owner list and enter the folder but not add anything to it.
        chmod(closed.GetSTDPath().c_str(), 0500);
        EXPECT_EQ(closed.GetChildFile("inner/").FindWriteProblem().GetStdString(),
                  "'" + root + "closed/inner/' can't be created: Permission denied (EACCES)");
        // Write permission has to come back, or the contents of the temporary folder could not all
        // be removed.
        chmod(closed.GetSTDPath().c_str(), 0700);
    }
}

TEST(FileTest, ScanForChildrenWithExtensionLists) {
    test::TemporaryFolder folder;
    for (char const* name : {"a.png", "b.JPG", "c.jpg", "README", "sub/d.png", "sub/deeper/e.txt"})
        ASSERT_TRUE(folder.Child(name).Create());
    ASSERT_TRUE(folder.Child("empty/").Create());
    std::string const root = folder.GetFolder().GetPath().GetStdString();

    // An empty list asks for folders and "*" for all files. Otherwise the list is split at
    // semicolons, and an empty entry matches files without an extension, so "png;" also finds
    // README. A file's extension is compared in lower case but the list is taken as written: "jpg"
    // finds b.JPG, while "PNG" finds nothing. Lists must therefore be in lower case.
    struct Case { char const* extensions; bool recursive; std::vector<std::string> expected; };
    Case const cases[] = {
        {"", false, {"sub/", "empty/"}},
        {"", true, {"sub/", "sub/deeper/", "empty/"}},
        {"*", false, {"a.png", "b.JPG", "c.jpg", "README"}},
        {"*", true, {"a.png", "b.JPG", "c.jpg", "README", "sub/d.png", "sub/deeper/e.txt"}},
        {"png;jpg", true, {"a.png", "b.JPG", "c.jpg", "sub/d.png"}},
        {"png;", false, {"a.png", "README"}},
        {"PNG", true, {}},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(String(c.extensions) + (c.recursive ? " recursive" : ""));
        std::vector<std::string> expected;
        for (std::string const& name : c.expected)
            expected.push_back(root + name);
        auto children = folder.GetFolder().ScanForChildren(c.extensions, c.recursive);
        ASSERT_TRUE(children.has_value());
        // The order of entries within a folder is up to the file system, so the lists are compared
        // without regard to it.
        EXPECT_THAT(Paths(*children), UnorderedElementsAreArray(expected));
    }
    // A sub-folder's own entries follow it directly.
    auto tree = folder.GetFolder().ScanForChildren("", true);
    // The iterator and its successor are both checked against the end before they are used, as a
    // missing entry would otherwise be read out of range.
    auto sub = std::find(tree->begin(), tree->end(), folder.Child("sub/"));
    ASSERT_NE(sub, tree->end());
    ASSERT_NE(sub + 1, tree->end());
    EXPECT_EQ(*(sub + 1), folder.Child("sub/deeper/"));

    // A relative folder gives relative entries.
    std::string const previous = std::filesystem::current_path();
    ASSERT_EQ(chdir(root.c_str()), 0);
    auto relative = File("sub/").ScanForChildren("*", false);
    // The old working folder is restored before the results are checked, so a failed check can't
    // leave the process in a folder that is about to vanish.
    ASSERT_EQ(chdir(previous.c_str()), 0);
    ASSERT_TRUE(relative.has_value());
    EXPECT_THAT(Paths(*relative), ElementsAre("sub/d.png"));

    // All three scans give no list, but only the path that is a file logs a message. A missing
    // folder and an empty path fail silently.
    test::LogCapture log;
    EXPECT_FALSE(folder.Child("a.png").ScanForChildren("*", false).has_value());
    EXPECT_FALSE(folder.Child("missing/").ScanForChildren("*", false).has_value());
    EXPECT_FALSE(File().ScanForChildren("*", false).has_value());
    ASSERT_EQ(log.texts.size(), 1u);
    EXPECT_THAT(log.texts[0], HasSubstr("): : '" + root + "a.png' is not a directory, cannot scan for child files"));
}

TEST(FileTest, CopyFilesAndTrees) {
    test::TemporaryFolder folder;
    ASSERT_TRUE(folder.Child("src/x.txt").ReplaceContents("x", 1));
    ASSERT_TRUE(folder.Child("src/deep/y.txt").ReplaceContents("yy", 2));

    // The folders "dst/one/" don't exist yet, so the copy has to make them.
    EXPECT_TRUE(folder.Child("src/x.txt").CopyTo(folder.Child("dst/one/x2.txt")));
    EXPECT_EQ(*folder.Child("dst/one/x2.txt").ReadAsString(), "x");
    // Overwrites.
    ASSERT_TRUE(folder.Child("src/x.txt").ReplaceContents("new", 3));
    EXPECT_TRUE(folder.Child("src/x.txt").CopyTo(folder.Child("dst/one/x2.txt")));
    EXPECT_EQ(*folder.Child("dst/one/x2.txt").ReadAsString(), "new");

    // The contents of "src/" go straight into "tree/", without a "src" level between them.
    EXPECT_TRUE(folder.Child("src/").CopyTo(folder.Child("tree/")));
    EXPECT_EQ(*folder.Child("tree/deep/y.txt").ReadAsString(), "yy");
    EXPECT_EQ(*folder.Child("tree/x.txt").ReadAsString(), "new");

    test::LogCapture log;
    // This call has two faults, a missing source and a folder as the target of a file. The first
    // message below shows that the missing source is reported.
    EXPECT_FALSE(folder.Child("src/missing.txt").CopyTo(folder.Child("dst/")));
    EXPECT_FALSE(folder.Child("src/x.txt").CopyTo(folder.Child("dst/")));
    EXPECT_FALSE(folder.Child("src/").CopyTo(folder.Child("dst/file")));
    // A file where the tree needs a folder makes the file system fail.
    ASSERT_TRUE(folder.Child("clash/deep").Create());
    EXPECT_FALSE(folder.Child("src/").CopyTo(folder.Child("clash/")));
    ASSERT_EQ(log.texts.size(), 4u);
    EXPECT_THAT(log.texts[0], HasSubstr("): : Cannot copy a file that doesn't exist."));
    EXPECT_THAT(log.texts[1], HasSubstr("): : Cannot copy files as directories or vice-versa."));
    EXPECT_THAT(log.texts[2], HasSubstr("): : Cannot copy files as directories or vice-versa."));
    std::string const root = folder.GetFolder().GetPath().GetStdString();
    // The error number and its text come from the system, so the pattern asks only for some digits
    // and some words.
    EXPECT_THAT(log.texts[3], ::testing::MatchesRegex(".*\\): : Could not copy file '\"" + root + "src/\"' to '\"" +
        root + "clash/\"'\\. Error [0-9]+: .+"));
}

// A signal whose handler was installed without SA_RESTART (a fuzzing engine's timer is one)
// makes the kernel give up a copying call it arrives in: the copy carries on all the same.
// Step 1 sends such a signal to the copying thread every few microseconds; step 2 copies a
// tree of small files, each copied by a call of its own, again and again.
TEST(FileTest, CopyToCarriesOnThroughSignals) {
    test::TemporaryFolder folder;
    std::string const contents(1000, 'c');
    // The sixteen files are spread over four folders by remainder. File 15 goes to folder 3, which
    // is the copy read back at the end.
    for (int i = 0; i < 16; ++i) {
        std::string const name = "src/" + std::to_string(i % 4) + "/" + std::to_string(i) + ".bin";
        ASSERT_TRUE(folder.Child(name.c_str()).ReplaceContents(contents.data(), contents.size()));
    }

    // 1.
    struct sigaction interrupting{};
    interrupting.sa_handler = [](int) {};
    sigemptyset(&interrupting.sa_mask);
    struct sigaction previous{};
    ASSERT_EQ(sigaction(SIGUSR2, &interrupting, &previous), 0);
    // This has to be taken on the copying thread. Inside the lambda it would name the signalling
    // thread itself.
    pthread_t const copier = pthread_self();
    std::atomic<bool> copying{true};
    std::thread signaller([&] {
        while (copying.load()) {
            pthread_kill(copier, SIGUSR2);
            std::this_thread::sleep_for(std::chrono::microseconds(20));
        }
    });

    // 2.
    int failed = 0;
    // Failures are counted instead of asserted. An ASSERT would return from the test with the
    // thread still running, and destroying a thread that wasn't joined ends the program.
    for (int round = 0; round < 100; ++round) {
        if (!folder.Child("src/").CopyTo(folder.Child("dst/")))
            ++failed;
    }
    copying.store(false);
    // The join must come before the old handler returns: a signal sent after that could meet the
    // default action and end the test program.
    signaller.join();
    sigaction(SIGUSR2, &previous, nullptr);
    EXPECT_EQ(failed, 0);
    EXPECT_EQ(*folder.Child("dst/3/15.bin").ReadAsString(), contents);
}

TEST(FileTest, WholeFileReadsAndWrites) {
    test::TemporaryFolder folder;
    File const file = folder.Child("data/zero.bin");
    // The length is given, so all five bytes are written. Reading as binary gives them all back,
    // while a text ends at the first zero, after "ab".
    ASSERT_TRUE(file.ReplaceContents("ab\0cd", 5));
    EXPECT_EQ(file.ReadAsBinary()->size(), 5u);
    EXPECT_EQ(*file.ReadAsString(), "ab");
    File const empty = folder.Child("empty.txt");
    ASSERT_TRUE(empty.Create());
    // An empty file gives a text that is present but empty. Only a failed read gives no value at
    // all.
    ASSERT_TRUE(empty.ReadAsString().has_value());
    EXPECT_EQ(*empty.ReadAsString(), "");
    // Nothing to write, from no buffer at all (an empty vector's data), empties the file.
    ASSERT_TRUE(file.ReplaceContents(nullptr, 0));
    EXPECT_EQ(file.ReadAsBinary()->size(), 0u);

    // Comparing with the UTC clock also shows that the time is not in a local zone. A minute of
    // slack allows for a slow machine or coarse file times.
    std::optional<DateTime> const modified = file.GetModificationTime();
    ASSERT_TRUE(modified.has_value());
    EXPECT_LT(std::abs(modified->Compare(DateTime::UTCNow())), 60'000);

    // Each of the six failing calls below leaves one message, and ElementsAre wants them in the
    // order of the calls.
    test::LogCapture log;
    File const missing = folder.Child("missing.bin");
    EXPECT_FALSE(missing.ReadAsBinary().has_value());
    EXPECT_FALSE(missing.ReadAsString().has_value());
    EXPECT_FALSE(missing.GetModificationTime().has_value());
    // Dropping the last byte removes the closing slash, so the path has the form of a file but
    // names a folder.
    EXPECT_FALSE(File(folder.GetFolder().GetPath().ShrunkBy(1)).ReadAsBinary().has_value());  // a folder
    EXPECT_FALSE(folder.Child("data/").ReplaceContents("x", 1));
    // The full disk shows only when the buffer is written out.
    EXPECT_FALSE(File("/dev/full").ReplaceContents("x", 1));
    std::string const path = missing.GetPath().GetStdString();
    EXPECT_THAT(log.texts, ElementsAre(
        "Reading all contents of file '" + path + "' failed, the file is not available.",
        "Reading all contents of file '" + path + "' failed, the file is not available.",
        "GetModificationTime: Failed getting fileinfo for file '" + path + "'.",
        "Reading all contents of file '" + folder.GetFolder().GetPath().ShrunkBy(1).GetStdString() +
            "' failed, the file is not available.",
        "Writing contents to file '" + folder.Child("data/").GetPath().GetStdString() +
            "' failed, no output stream could be created.",
        "Writing contents to file '/dev/full' failed, error writing contents."));
}

TEST(FileTest, ModificationTimeKeepsTheFractionOfTheSecond) {
    test::TemporaryFolder folder;
    File const file = folder.Child("saved.txt");
    ASSERT_TRUE(file.ReplaceContents("x", 1));
    // The fraction is cut to the millisecond, never rounded up into the next second.
    struct Case {
        long nanoseconds;
        char const* expected;
    };
    Case const cases[] = {{0, "2023-11-14T22:13:20.000Z"}, {1'000'000, "2023-11-14T22:13:20.001Z"},
                          {123'456'789, "2023-11-14T22:13:20.123Z"}, {999'999'999, "2023-11-14T22:13:20.999Z"}};
    for (Case const& c : cases) {
        SCOPED_TRACE(c.expected);
        // The first entry is the access time and the second the modification time. With
        // 999'999'999 nanoseconds the result must stay at second 20 with 999 milliseconds.
        timespec const times[2] = {{1700000000, c.nanoseconds}, {1700000000, c.nanoseconds}};
        ASSERT_EQ(utimensat(AT_FDCWD, file.GetSTDPath().c_str(), times, 0), 0);
        std::optional<DateTime> const modified = file.GetModificationTime();
        ASSERT_TRUE(modified.has_value());
        EXPECT_EQ(modified->ToString().GetStdString(), c.expected);
    }
}

// The viewer's font list scans these folders for TrueType and OpenType files.
TEST(FileTest, FontFoldersLieWhereLinuxKeepsFonts) {
    // The font folder is the shared library folder "/usr/share/" plus "fonts/", and the test
    // checks it by both routes.
    File const system = File::GetSpecialLocation(SpecialFileLocation::SystemFonts);
    EXPECT_EQ(system.GetPath(), "/usr/share/fonts/");
    EXPECT_EQ(system, File::GetSpecialLocation(SpecialFileLocation::CommonLibrary).GetChildFile("fonts/"));
    EXPECT_EQ(File::GetSpecialLocation(SpecialFileLocation::CommonFonts).GetPath(), "/usr/local/share/fonts/");
    // The user's font folder depends on the environment, so it is compared with the user library
    // folder and not with a fixed path.
    EXPECT_EQ(File::GetSpecialLocation(SpecialFileLocation::UserFonts),
              File::GetSpecialLocation(SpecialFileLocation::UserLibrary).GetChildFile("fonts/"));
}

TEST(FileTest, SpecialLocationsFollowTheEnvironment) {
    test::TemporaryFolder folder;
    std::string const root = folder.GetFolder().GetPath().GetStdString();
    {
        // The value has a detour and no slash at its end. The expected paths show that it is
        // resolved and closed with a slash before a folder is added.
        test::ScopedEnvironment home("HOME", (root + "home/../home").c_str());
        test::ScopedEnvironment data("XDG_DATA_HOME", nullptr);
        test::ScopedEnvironment cache("XDG_CACHE_HOME", nullptr);
        EXPECT_EQ(File::GetSpecialLocation(SpecialFileLocation::UserDocuments).GetPath(), root + "home/Documents/");
        EXPECT_EQ(File::GetSpecialLocation(SpecialFileLocation::UserApplicationData).GetPath(),
            root + "home/.local/share/");
        EXPECT_EQ(File::GetSpecialLocation(SpecialFileLocation::UserLibrary).GetPath(), root + "home/.local/share/");
        File const caches = File::GetSpecialLocation(SpecialFileLocation::UserCaches);
        EXPECT_EQ(caches.GetPath(), root + "home/.cache/");
        // Nothing in this test made the cache folder, so asking for the location must have created
        // it.
        EXPECT_TRUE(caches.Exists());
    }
    {
        // One value ends in a slash and the other doesn't. Both results must end in exactly one.
        test::ScopedEnvironment data("XDG_DATA_HOME", (root + "data").c_str());
        test::ScopedEnvironment cache("XDG_CACHE_HOME", (root + "cache/").c_str());
        EXPECT_EQ(File::GetSpecialLocation(SpecialFileLocation::UserLibrary).GetPath(), root + "data/");
        EXPECT_EQ(File::GetSpecialLocation(SpecialFileLocation::UserCaches).GetPath(), root + "cache/");
        EXPECT_EQ(File::GetSpecialLocation(SpecialFileLocation::UserFonts).GetPath(), root + "data/fonts/");
    }
    {
        // Without $HOME the password database names the home folder.
        test::ScopedEnvironment home("HOME", nullptr);
        // The lookup uses the real user id, and the entry's home folder gets a slash appended
        // before the child is joined to it.
        passwd const* user = getpwuid(getuid());
        ASSERT_NE(user, nullptr);
        EXPECT_EQ(File::GetSpecialLocation(SpecialFileLocation::UserDocuments).GetPath(),
            File(String(user->pw_dir) + "/").GetChildFile("Documents/").GetPath());
    }
    {
        // Relative XDG values are not valid and are ignored.
        test::ScopedEnvironment home("HOME", root.c_str());
        test::ScopedEnvironment data("XDG_DATA_HOME", "relative");
        EXPECT_EQ(File::GetSpecialLocation(SpecialFileLocation::UserLibrary).GetPath(), root + ".local/share/");
    }

    char buffer[4096];
    // The link /proc/self/exe points at the running program. readlink writes no closing zero, so
    // the text must be built from the returned length.
    ssize_t const length = readlink("/proc/self/exe", buffer, sizeof(buffer));
    ASSERT_GT(length, 0);
    File const executable(String(buffer, static_cast<size_t>(length)));
    EXPECT_EQ(File::GetSpecialLocation(SpecialFileLocation::CurrentExecutableFile), executable);
    EXPECT_EQ(File::GetSpecialLocation(SpecialFileLocation::CurrentExecutableFolder), executable.GetFolder());
    // The core is linked into this test program, so the module is the executable.
    EXPECT_EQ(File::GetSpecialLocation(SpecialFileLocation::CurrentModuleFile), executable);
    EXPECT_EQ(File::GetSpecialLocation(SpecialFileLocation::CurrentModuleFolder), executable.GetFolder());
    EXPECT_EQ(File::GetSpecialLocation(SpecialFileLocation::BundleResources),
        executable.GetFolder().GetChildFile("Resources/"));
}

TEST(FileTest, LongWorkingFolderIsReported) {
    test::TemporaryFolder folder;
    std::string const previous = std::filesystem::current_path();
    File deep = folder.GetFolder();
    // Each step adds 101 bytes, a name of 100 letters and its slash, because a single name may not
    // exceed 255 bytes on common Linux file systems. A start of 20 bytes takes eleven steps and
    // ends at 1131.
    while (deep.GetPath().GetNumBytes() < 1100)
        deep = deep.GetChildFile(String('d', 100) + "/");
    ASSERT_TRUE(deep.Create());
    ASSERT_EQ(chdir(deep.GetSTDPath().c_str()), 0);
    test::LogCapture log;
    // A working path of this length gives an empty file and a log message, so callers must test
    // for an empty result before joining anything to it.
    File const working = File::GetSpecialLocation(SpecialFileLocation::CurrentWorkingDirectory);
    // Going back comes before the checks, so that the process is out of the deep folder even when
    // one of them fails.
    ASSERT_EQ(chdir(previous.c_str()), 0);
    EXPECT_TRUE(working.IsEmpty());
    EXPECT_THAT(log.texts, ElementsAre("GetSpecialLocation: Failed resolving current working path."));
}

}  // namespace
}  // namespace kesh
