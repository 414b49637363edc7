/*
 * Checks what ProgramsConfigParser makes of an XML program list and when it calls an earlier
 * result stale. The lists are written to a temporary folder, so Parse runs on real files and its
 * result is compared by value, along with the lines it logs. NeedsReparse is then given that
 * result with its recorded time moved by hand, or with the file itself changed or deleted. The
 * file's time has to be set after its content, because writing stamps the current time.
 */
#include "kesh-gfx/kesh-vkll/Shaders/ProgramsConfigParser.h"

#include "kesh-core/tests/LogCapture.h"
#include "kesh-core/tests/TemporaryFolder.h"
#include "kesh-gfx/kesh-vkll/Shaders/tests/ShaderTestFiles.h"

#include <gtest/gtest.h>

#include <string>

namespace kesh {
namespace {

using Filter = SamplerState::Filter;
using Wrap = SamplerState::Wrap;

TEST(ProgramsConfigParserTest, ParseReadsProgramsOfTheRootOnly) {
    test::TemporaryFolder folder;
    File const list = folder.Child("ShaderPrograms.xml");
    ASSERT_TRUE(test::WriteTestFile(list, R"(<?xml version="1.0"?>
<ShaderPrograms>
  <Program id="fill">
    <Module id="fill.vert"/>
  </Program>
  <Program id="lines">
    <Define name="WIDE"/>
    <Module id="lines/wide.vert"/>
    <ImmutableSampler set="0x1" binding="2"/>
    <Comment text="not read"/>
    <Module id="lines/wide.frag"/>
    <ImmutableSampler set="three" binding="0X10">
      <SamplerState magFilter="nearest" minFilter="NEAREST" zWrap="REPEAT"/>
      <SamplerState minFilter="LINEAR"/>
    </ImmutableSampler>
    <Define/>
  </Program>
  <Program><Module/></Program>
  <Group><Program id="nested"/></Group>
  <Program id="fill">
    <Module id="fill2.vert"/>
  </Program>
</ShaderPrograms>)"));
    ASSERT_TRUE(test::SetModificationTime(list, test::kFileTime));

    // Capture starts after the file is set up, so the exact comparison at the end sees the
    // parser's lines alone.
    test::LogCapture log;
    std::optional<ProgramsConfigParseInfo> const info = ProgramsConfigParser::Parse(list);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->file, list);
    EXPECT_EQ(info->modificationTime, test::TimeAt(test::kFileTime, 0));
    ASSERT_EQ(info->programs.size(), 3u);  // fill (twice, the second wins), lines and the empty id
    EXPECT_FALSE(info->GetProgramInfo(ProgramID("nested")));

    ModuleID const fill2[] = {ModuleID("fill2.vert")};
    // The later program replaces the whole entry: its module list is fill2.vert alone, not
    // fill.vert followed by fill2.vert.
    EXPECT_EQ(info->GetProgramInfo(ProgramID("fill")), ShaderProgramInfo(ProgramID("fill"), fill2));
    std::optional<ShaderProgramInfo> const unnamed = info->GetProgramInfo(ProgramID(""));
    ASSERT_TRUE(unnamed);
    // A missing id attribute reads as an empty string, and the element is kept rather than
    // skipped.
    ASSERT_EQ(unnamed->modules.size(), 1u);
    EXPECT_EQ(unnamed->modules[0], ModuleID(""));

    std::optional<ShaderProgramInfo> const lines = info->GetProgramInfo(ProgramID("lines"));
    ASSERT_TRUE(lines);
    ModuleID const linesModules[] = {ModuleID("lines/wide.vert"), ModuleID("lines/wide.frag")};
    // The modules keep document order although a Define, a sampler and an unknown element stand
    // between them.
    EXPECT_TRUE(std::equal(lines->modules.begin(), lines->modules.end(), std::begin(linesModules),
        std::end(linesModules)));
    EXPECT_EQ(lines->defines, (std::vector<String>{"WIDE", ""}));
    SamplerState firstStateRead;
    firstStateRead.zWrap = Wrap::REPEAT;  // the lower-case magFilter keeps LINEAR
    firstStateRead.minFilter = Filter::NEAREST;
    // The first sampler has no SamplerState child and gets the default state. In the second,
    // "three" is no number and reads as 0, while "0X10" is hexadecimal and gives 16. Of its two
    // SamplerState children the first counts, so minFilter stays NEAREST.
    EXPECT_EQ(lines->immutableSamplers, (std::vector<ShaderImmutableSampler>{
        {1, 2, SamplerState()},
        {0, 16, firstStateRead},
    }));

    std::vector<std::string> const expected = {
        "Parsing ShaderProgramInfos from '" + list.GetPath().GetStdString() + "'.",
        "Parsing completed, found 3 shader programs.",
    };
    // The root has four Program elements, but the count is 3 because it is taken after the two
    // "fill" entries became one. The unreadable set number, the unknown element and the repeated
    // id add no line of their own.
    EXPECT_EQ(log.texts, expected);
}

TEST(ProgramsConfigParserTest, ParseFailuresLogOneLine) {
    test::TemporaryFolder folder;
    struct Case {
        char const* name;
        char const* content;  // null: no file
        bool parses;
        std::string message;  // the last line; empty for none
    };
    // Each case isolates one outcome. A missing file fails silently, a root without programs is a
    // valid empty list, and upper.XML has valid content, so its extension alone turns it down. In
    // broken.xml a Program opens before the error, yet no partial result comes back.
    Case const cases[] = {
        {"missing.xml", nullptr, false, ""},
        {"empty.xml", "<ShaderPrograms><Other/></ShaderPrograms>", true, "Parsing completed, found 0 shader programs."},
        {"upper.XML", "<ShaderPrograms/>", false, "', unknown extension."},
        {"broken.xml", "<ShaderPrograms><Program id='x'></ShaderPrograms>", false, "Parsing failed, xml parsing failed."},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        File const file = folder.Child(c.name);
        if (c.content != nullptr) {
            ASSERT_TRUE(test::WriteTestFile(file, c.content));
        }
        test::LogCapture log;
        std::optional<ProgramsConfigParseInfo> const info = ProgramsConfigParser::Parse(file);
        EXPECT_EQ(info.has_value(), c.parses);
        if (info) {
            EXPECT_TRUE(info->programs.empty());
        }
        if (c.message.empty()) {
            EXPECT_TRUE(log.texts.empty());
            continue;
        }
        // Must be an ASSERT, since calling back() on an empty vector below is undefined.
        ASSERT_FALSE(log.texts.empty());
        EXPECT_TRUE(log.texts.back().ends_with(c.message)) << log.texts.back();
    }
}

TEST(ProgramsConfigParserTest, NeedsReparseWhenPathOrTimeChanges) {
    test::TemporaryFolder folder;
    File const list = folder.Child("ShaderPrograms.xml");
    ASSERT_TRUE(test::WriteTestFile(list, "<ShaderPrograms/>"));
    ASSERT_TRUE(test::SetModificationTime(list, test::kFileTime));
    std::optional<ProgramsConfigParseInfo> info = ProgramsConfigParser::Parse(list);
    ASSERT_TRUE(info);
    EXPECT_FALSE(ProgramsConfigParser::NeedsReparse(*info, list));
    EXPECT_TRUE(ProgramsConfigParser::NeedsReparse(*info, folder.Child("Other.xml")));

    struct Case {
        int parsedOffsetMs;
        bool needsReparse;
    };
    // The recorded time is moved instead of the file's. One millisecond either way still counts as
    // the same time, two do not, and an older file counts as changed just like a newer one.
    for (Case const c : {Case{1, false}, Case{-1, false}, Case{2, true}, Case{-2, true}}) {
        SCOPED_TRACE(c.parsedOffsetMs);
        info->modificationTime = test::TimeAt(test::kFileTime, c.parsedOffsetMs);
        EXPECT_EQ(ProgramsConfigParser::NeedsReparse(*info, list), c.needsReparse);
    }
    // A second save within the same second as the parse is a change.
    info->modificationTime = test::TimeAt(test::kFileTime, 0);
    ASSERT_TRUE(test::SetModificationTime(list, test::kFileTime, 400));
    EXPECT_TRUE(ProgramsConfigParser::NeedsReparse(*info, list));
    info = ProgramsConfigParser::Parse(list);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->modificationTime, test::TimeAt(test::kFileTime, 400));
    // The new parse recorded the 400 ms as well, so result and file agree again. Had it kept whole
    // seconds only, this check would ask for a reparse every time.
    EXPECT_FALSE(ProgramsConfigParser::NeedsReparse(*info, list));

    // Without the file, only a parse that knew no time stays valid.
    ASSERT_TRUE(list.DeleteFile());
    test::LogCapture quiet(0);
    info->modificationTime = test::TimeAt(test::kFileTime, 0);
    EXPECT_TRUE(ProgramsConfigParser::NeedsReparse(*info, list));
    info->modificationTime = DateTime();
    EXPECT_FALSE(ProgramsConfigParser::NeedsReparse(*info, list));
}

}  // namespace
}  // namespace kesh
