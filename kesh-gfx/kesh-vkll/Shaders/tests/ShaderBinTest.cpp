/*
 * Exercises the two sources of shader modules and programs: a folder on disk and a table filled in
 * memory. Both answer the same questions: which ids exist, what one id holds, and whether a loaded
 * module is out of date. For that last question an empty optional differs from false: it means the
 * bin has no answer for the id. The folder tests build files in a temporary folder, mostly before
 * creating the bin, and read the captured log to tell a refusal from a plain miss or to count
 * parses of the program list.
 */
#include "kesh-gfx/kesh-vkll/Shaders/ShaderBinDirectory.h"
#include "kesh-gfx/kesh-vkll/Shaders/ShaderBinEmbedded.h"

#include "kesh-core/tests/LogCapture.h"
#include "kesh-core/tests/TemporaryFolder.h"
#include "kesh-gfx/kesh-vkll/Shaders/tests/ShaderTestFiles.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <string>
#include <thread>

namespace kesh {
namespace {

using Stage = vk::ShaderStageFlagBits;
using Words = std::vector<uint32_t>;

// Two made-up words stand for a SPIR-V module: the bin reads words, it doesn't check them.
std::string const kSpirvBytes("\x03\x02\x23\x07\x00\x05\x01\x00", 8);
// The same eight bytes as kSpirvBytes, read as little-endian words: 03 02 23 07 becomes
// 0x07230203. The byte string needs its explicit length of 8 because it contains zero bytes, at
// which a plain literal would end.
Words const kSpirvWords = {0x07230203, 0x00010500};

// Gives a set because the order in which a folder lists its files is not fixed.
std::set<std::string> Names(std::vector<ModuleID> const& ids) {
    std::set<std::string> names;
    for (ModuleID const& id : ids)
        names.insert(id.GetString().GetStdString());
    return names;
}

std::set<std::string> Names(std::vector<ProgramID> const& ids) {
    std::set<std::string> names;
    for (ProgramID const& id : ids)
        names.insert(id.GetString().GetStdString());
    return names;
}

// GoogleTest makes a new fixture object for each test, so every test starts with its own folder
// and its own captured log.
class ShaderBinDirectoryTest : public testing::Test {
protected:
    // A failed ASSERT here marks the test as failed but only leaves this helper; the test body
    // goes on.
    void Write(char const* relative, std::string_view bytes) {
        ASSERT_TRUE(test::WriteTestFile(temporary.Child(relative), bytes));
    }

    test::TemporaryFolder temporary;
    test::LogCapture log;
};

TEST_F(ShaderBinDirectoryTest, EnumeratesAndFindsModulesByStageExtension) {
    Write("wide.vert", "void main() {}\n");
    Write("wide.frag.spv", kSpirvBytes);
    Write("notes.txt", "not a shader");
    Write("sub/fill.comp", "compute");
    Write("hit.rgen", "ray generation");
    Write("wide.VERT", "an extension in upper case is no stage");
    Write("notes.spv", kSpirvBytes);
    ASSERT_TRUE(test::SetModificationTime(temporary.Child("wide.frag.spv"), test::kFileTime));
    ShaderBinDirectory const bin(temporary.GetFolder());

    // The .spv ending is dropped from the id, and files in subfolders carry their relative path.
    // notes.spv is left out because "notes" has no stage extension. hit.rgen is not listed either,
    // although FindModuleInfo below finds it by name.
    EXPECT_EQ(Names(bin.EnumerateModules()), (std::set<std::string>{"wide.vert", "wide.frag", "sub/fill.comp"}));

    struct Case {
        char const* id;
        std::optional<Stage> stage;  // empty: no module
        std::variant<String, Words> source;
    };
    // Text files give a String and .spv files give words. The compiled fragment shader is found
    // with or without its .spv ending. The last entry, "sub", names an existing folder, which is
    // no module.
    Case const cases[] = {
        {"wide.vert", Stage::eVertex, String("void main() {}\n")},
        {"wide.frag", Stage::eFragment, kSpirvWords},
        {"wide.frag.spv", Stage::eFragment, kSpirvWords},
        {"sub/fill.comp", Stage::eCompute, String("compute")},
        {"hit.rgen", Stage::eRaygenKHR, String("ray generation")},
        {"notes.txt", std::nullopt, {}},
        {"wide.VERT", std::nullopt, {}},
        {"notes", std::nullopt, {}},
        {"missing.vert", std::nullopt, {}},
        {"sub", std::nullopt, {}},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.id);
        std::optional<ShaderModuleInfo> const info = bin.FindModuleInfo(ModuleID(c.id));
        ASSERT_EQ(info.has_value(), c.stage.has_value());
        if (!info)
            continue;
        // The id comes back as it was asked for: "wide.frag.spv" is not shortened to "wide.frag".
        EXPECT_EQ(info->id, ModuleID(c.id));
        EXPECT_EQ(info->stage, *c.stage);
        EXPECT_EQ(info->source, c.source);
    }
    // The time is that of the .spv file that was read, even though the id leaves that ending out.
    EXPECT_EQ(bin.FindModuleInfo(ModuleID("wide.frag"))->modificationTime, test::TimeAt(test::kFileTime, 0));
}

TEST_F(ShaderBinDirectoryTest, GLSLWinsOverSpirvAndEndsAtAZeroByte) {
    // The length 22 is 14 characters of source, the zero byte and 7 of "garbage". Without it the
    // string would end at the zero and the file would hold nothing to cut off.
    Write("wide.frag", std::string("void main() {}\0garbage", 22));
    Write("wide.frag.spv", kSpirvBytes);
    std::string large(5000, 'x');
    large[4500] = '\0';
    Write("large.vert", large);
    ShaderBinDirectory const bin(temporary.GetFolder());

    std::optional<ShaderModuleInfo> const info = bin.FindModuleInfo(ModuleID("wide.frag"));
    ASSERT_TRUE(info);
    // Getting a String also proves which file was chosen: std::get throws if the source holds the
    // words of the .spv file.
    EXPECT_EQ(std::get<String>(info->source).GetStdString(), "void main() {}");
    std::optional<ShaderModuleInfo> const largeInfo = bin.FindModuleInfo(ModuleID("large.vert"));
    ASSERT_TRUE(largeInfo);
    // 4500 of the 5000 bytes remain, because the source ends at the position of the zero byte.
    EXPECT_EQ(std::get<String>(largeInfo->source).GetNumBytes(), 4500u);
}

TEST_F(ShaderBinDirectoryTest, SpirvThatIsNoWholeNumberOfWordsIsRefused) {
    // Ten bytes are two whole words and two bytes left over.
    Write("bad.frag.spv", std::string(10, '\x01'));
    ShaderBinDirectory const bin(temporary.GetFolder());
    // Creating the bin logs a line because the folder has no ShaderPrograms.xml; it is cleared so
    // that the comparison sees the refusal alone.
    log.texts.clear();

    EXPECT_FALSE(bin.FindModuleInfo(ModuleID("bad.frag")));
    EXPECT_EQ(log.texts, (std::vector<std::string>{
        "Failed reading spirv from shader module 'bad.frag', we're expecting spirv words."}));
}

TEST_F(ShaderBinDirectoryTest, IdsThatLeadOutOfTheFolderAreRefused) {
    // This file exists and has a valid stage extension, so not finding it must come from the check
    // on the name.
    Write("secret.vert", "outside");
    Write("shaders/inside.vert", "inside");
    ShaderBinDirectory const bin(temporary.Child("shaders/"));
    std::string const absolute = temporary.Child("secret.vert").GetPath().GetStdString();

    // The second id goes into "sub" and then up twice, which ends one level above the folder. The
    // backslash form is refused too, though a POSIX file name may contain that character. The last
    // id is an absolute path.
    for (std::string const& id : {std::string("../secret.vert"), std::string("sub/../../secret.vert"),
                                 std::string("..\\secret.vert"), std::string(".."), absolute}) {
        SCOPED_TRACE(id);
        log.texts.clear();
        EXPECT_FALSE(bin.FindModuleInfo(ModuleID(String(id))));
        EXPECT_EQ(log.texts, (std::vector<std::string>{
            "Refusing shader module '" + id + "', its name leads outside the shader folder."}));
        // EXPECT_FALSE on an optional tests that it is empty, not that it holds false. A refused
        // id therefore gets no answer at all.
        EXPECT_FALSE(bin.ModuleNeedsReload(ModuleID(String(id)), DateTime()));
    }
    // A name that merely contains two points is fine.
    Write("shaders/a..b.vert", "inside");
    EXPECT_TRUE(bin.FindModuleInfo(ModuleID("a..b.vert")));
    EXPECT_TRUE(bin.FindModuleInfo(ModuleID("inside.vert")));
}

TEST_F(ShaderBinDirectoryTest, ModuleNeedsReloadWhenTheFileTimeMovesMoreThanOneMillisecond) {
    Write("wide.vert", "void main() {}");
    Write("only.frag.spv", kSpirvBytes);
    File const file = temporary.Child("wide.vert");
    // Half way through a second: a load early in that second and a save later in it differ.
    ASSERT_TRUE(test::SetModificationTime(file, test::kFileTime, 500));
    ShaderBinDirectory const bin(temporary.GetFolder());
    ModuleID const id("wide.vert");

    struct Case {
        int loadedOffsetMs;
        bool needsReload;
    };
    // The file stands at 500 ms. 499 and 501 lie within the one millisecond allowed, 498 and 502
    // lie outside it. 0 and 999 fall in the same second as the file, so comparing whole seconds
    // would miss them.
    Case const cases[] = {{500, false}, {501, false}, {499, false}, {502, true}, {498, true}, {0, true}, {999, true}};
    for (Case const c : cases) {
        SCOPED_TRACE(c.loadedOffsetMs);
        EXPECT_EQ(bin.ModuleNeedsReload(id, test::TimeAt(test::kFileTime, c.loadedOffsetMs)), c.needsReload);
    }
    // An older file on disk than the one loaded is a change too.
    ASSERT_TRUE(test::SetModificationTime(file, test::kFileTime - 60));
    // Compared with true on purpose: EXPECT_TRUE would also accept an optional that holds false.
    EXPECT_EQ(bin.ModuleNeedsReload(id, test::TimeAt(test::kFileTime, 0)), true);
    // Modules the folder doesn't hold by exactly that name are for the next bin.
    EXPECT_EQ(bin.ModuleNeedsReload(ModuleID("missing.vert"), DateTime()), std::nullopt);
    // The folder holds this module as only.frag.spv, so the exact name is absent and the answer is
    // empty, although FindModuleInfo accepts ids without the .spv ending.
    EXPECT_EQ(bin.ModuleNeedsReload(ModuleID("only.frag"), DateTime()), std::nullopt);
}

TEST_F(ShaderBinDirectoryTest, ProgramListIsParsedOnceAndAgainWhenItChangesOrReturns) {
    File const list = temporary.Child("ShaderPrograms.xml");
    ShaderBinDirectory const bin(temporary.GetFolder());
    EXPECT_EQ(log.texts, (std::vector<std::string>{
        "Creating ShaderBinDirectory for '" + list.GetPath().GetStdString() +
        "'. It does not exist so no shaders will be available until it's created."}));
    EXPECT_TRUE(bin.EnumeratePrograms().empty());

    // Counts the line that Parse logs when it starts. The log is never cleared in this test, so
    // each call gives the total since the bin was created.
    auto const parses = [&] {
        return std::count_if(log.texts.begin(), log.texts.end(),
            [](std::string const& text) { return text.starts_with("Parsing ShaderProgramInfos from"); });
    };
    ASSERT_TRUE(test::WriteTestFile(list, R"(<P><Program id="lines"><Module id="a.vert"/></Program></P>)"));
    ASSERT_TRUE(test::SetModificationTime(list, test::kFileTime));
    EXPECT_EQ(Names(bin.EnumeratePrograms()), (std::set<std::string>{"lines"}));
    ASSERT_TRUE(bin.FindProgramInfo(ProgramID("lines")));
    EXPECT_EQ(bin.FindProgramInfo(ProgramID("lines"))->modules.size(), 1u);
    EXPECT_FALSE(bin.FindProgramInfo(ProgramID("fill")));
    // Four queries since the list was written have led to a single parse.
    EXPECT_EQ(parses(), 1);

    ASSERT_TRUE(list.DeleteFile());
    EXPECT_TRUE(bin.EnumeratePrograms().empty());
    EXPECT_FALSE(bin.FindProgramInfo(ProgramID("lines")));

    ASSERT_TRUE(test::WriteTestFile(list, R"(<P><Program id="fill"/><Program id="lines"/></P>)"));
    // The new list gets exactly the time of the deleted one. Path and time then match the first
    // parse, so "fill" can only appear if the bin dropped its old result while the file was gone.
    ASSERT_TRUE(test::SetModificationTime(list, test::kFileTime));
    EXPECT_EQ(Names(bin.EnumeratePrograms()), (std::set<std::string>{"fill", "lines"}));
    EXPECT_EQ(parses(), 2);

    // A list that stops parsing offers nothing until it parses again.
    ASSERT_TRUE(test::WriteTestFile(list, "<P><Program"));
    // One second later than the previous list, well over the one millisecond tolerance, so the
    // next query notices the change.
    ASSERT_TRUE(test::SetModificationTime(list, test::kFileTime + 1));
    EXPECT_FALSE(bin.FindProgramInfo(ProgramID("fill")));
    // The starting line is logged before the parse fails, so the failed attempt is counted as
    // well.
    EXPECT_EQ(parses(), 3);
}

// The bin is const, yet a query can replace its parsed program list. Four readers query it while
// the main thread keeps changing the file's time, which forces such replacements during the reads.
TEST_F(ShaderBinDirectoryTest, ThreadsSharingTheBinRefreshTheProgramListInTurn) {
    File const list = temporary.Child("ShaderPrograms.xml");
    ASSERT_TRUE(test::WriteTestFile(list, R"(<P><Program id="lines"><Module id="a.vert"/></Program></P>)"));
    ShaderBinDirectory const bin(temporary.GetFolder());
    test::LogCapture quiet(0);

    // Atomic because all four readers may set it. The result is checked once, on the main thread.
    std::atomic<bool> wrong = false;
    std::vector<std::thread> readers;
    for (int thread = 0; thread < 4; ++thread) {
        readers.emplace_back([&] {
            for (int i = 0; i < 50; ++i) {
                std::optional<ShaderProgramInfo> const info = bin.FindProgramInfo(ProgramID("lines"));
                // Only the file's time changes, never its content, so every query must see one
                // program with one module. Anything else means a reader saw the list in the middle
                // of a refresh.
                if (!info || info->modules.size() != 1 || bin.EnumeratePrograms().size() != 1)
                    wrong = true;
            }
        });
    }
    // Each new time makes the next reader parse the list again.
    for (int second = 0; second < 20; ++second)
        ASSERT_TRUE(test::SetModificationTime(list, test::kFileTime + second));
    // The readers use the bin and the flag by reference, so they must have ended before the flag
    // is judged and the locals go away.
    for (std::thread& reader : readers)
        reader.join();
    EXPECT_FALSE(wrong);
}

TEST(ShaderBinDirectoryDeathTest, FolderWithoutTrailingDelimiterStopsTheProgram) {
    // In this style GoogleTest starts the test program anew for the death check instead of only
    // forking, which suits a process that may have other threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(ShaderBinDirectory(File("/tmp/shaders")), "does not end with '/'");
}

TEST(ShaderBinEmbeddedTest, FirstEntryOfAnIdStaysAndSourcesNeverChange) {
    ShaderBinEmbedded bin;
    EXPECT_TRUE(bin.AddModuleInfo(ModuleID("wide.vert"), Stage::eVertex, String("first")));
    // Stage and source both differ from the first entry, so the checks below can tell which one
    // was kept.
    EXPECT_FALSE(bin.AddModuleInfo(ModuleID("wide.vert"), Stage::eFragment, String("second")));
    EXPECT_TRUE(bin.AddModuleInfo(ModuleID("wide.frag"), Stage::eFragment, kSpirvWords));
    EXPECT_TRUE(bin.AddProgramInfo(ProgramID("wide"), ModuleID("wide.vert"), ModuleID("wide.frag")));
    EXPECT_FALSE(bin.AddProgramInfo(ProgramID("wide"), ModuleID("other.vert"), ModuleID("other.frag")));

    std::vector<ModuleID> const modules = bin.EnumerateModules();
    // Compared as a vector, unlike the folder's ids: the embedded bin lists modules in the order
    // they were added.
    EXPECT_EQ(modules, (std::vector<ModuleID>{ModuleID("wide.vert"), ModuleID("wide.frag")}));
    std::optional<ShaderModuleInfo> const first = bin.FindModuleInfo(ModuleID("wide.vert"));
    ASSERT_TRUE(first);
    EXPECT_EQ(first->stage, Stage::eVertex);
    EXPECT_EQ(std::get<String>(first->source), "first");
    EXPECT_EQ(first->modificationTime, DateTime());
    EXPECT_FALSE(bin.FindModuleInfo(ModuleID("other.vert")));

    // A module held in memory has no file that could change, so the answer is a definite false
    // whatever load time is given. An id the bin doesn't hold gives an empty optional instead.
    EXPECT_EQ(bin.ModuleNeedsReload(ModuleID("wide.vert"), test::TimeAt(test::kFileTime, 0)), false);
    EXPECT_EQ(bin.ModuleNeedsReload(ModuleID("other.vert"), DateTime()), std::nullopt);

    EXPECT_EQ(bin.EnumeratePrograms(), (std::vector<ProgramID>{ProgramID("wide")}));
    // The vertex module comes first and the fragment module second, as they were passed to
    // AddProgramInfo.
    ModuleID const order[] = {ModuleID("wide.vert"), ModuleID("wide.frag")};
    EXPECT_EQ(bin.FindProgramInfo(ProgramID("wide")), ShaderProgramInfo(ProgramID("wide"), order));
}

}  // namespace
}  // namespace kesh
