// The shader manager on lavapipe: bins and their precedence, module variants, preloading,
// failed loads, hot reload of a shader folder, handles and garbage collection.
#include "kesh-gfx/kesh-vkengine/Shaders/ShaderManager.h"

#include "kesh-gfx/kesh-vkengine/Shaders/ShaderProgram.h"
#include "kesh-gfx/kesh-vkengine/Shaders/tests/ShaderTestFolder.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanDeviceRequirements.h"
#include "kesh-gfx/kesh-vkll/Shaders/ShaderBinEmbedded.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace kesh {
namespace {

using test::HasText;

// Reads one push constant, so a program using it has one push-constant range. The precedence test
// uses that count to tell which bin a fragment module came from.
constexpr char kTintedFrag[] = R"(
layout(push_constant) uniform Push { vec4 tint; } push;
layout(location = 0) out vec4 color;
void main() { color = push.tint; }
)";

class ShaderManagerTest : public test::ShaderManagerDeviceTest {};

// Runs ChooseSpirvVersion over a table of Vulkan targets and extension requirements, and compares
// both the version chosen and the complete log.
TEST(ShaderManagerSpirvTest, SpirvVersionFollowsTheVulkanTargetAndTheExtension) {
    VulkanDeviceRequirements none;
    VulkanDeviceRequirements required;
    required.RequireExtension("VK_KHR_spirv_1_4");
    VulkanDeviceRequirements desired;
    desired.DesireExtension("VK_KHR_spirv_1_4");
    struct Case {
        Version target;
        VulkanDeviceRequirements const* requirements;
        // Expected SPIR-V minor version; the major version is 1 in every case.
        uint8_t minor;
        bool warns;
    };
    // The extension lifts a 1.0 or 1.1 target to SPIR-V 1.4, whether desired or required, but
    // doesn't pull a 1.2 target down from 1.5. Targets match exactly: 1.1.2 and the 1.2.0 beta are
    // treated as unknown just like 1.3.0, which gives 1.5 and a warning.
    Case const cases[] = {
        {{1, 0, 0}, &none, 0, false},     {{1, 0, 0}, &desired, 4, false}, {{1, 1, 0}, &none, 3, false},
        {{1, 1, 0}, &required, 4, false}, {{1, 2, 0}, &none, 5, false},    {{1, 2, 0}, &required, 5, false},
        {{1, 3, 0}, &none, 5, true},      {{1, 1, 2}, &required, 5, true},
        {{1, 2, 0, ReleaseType::BETA}, &none, 5, true},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.target.ToString().GetStdString());
        // A new capture for each case keeps one case's warning out of the next comparison.
        test::LogCapture log;
        EXPECT_EQ(ShaderManager::ChooseSpirvVersion(c.target, *c.requirements), (Version{1, c.minor, 0}));
        std::vector<std::string> expected;
        if (c.warns) {
            expected.push_back("Unhandled vulkan version " + c.target.ToString().GetStdString() +
                               " encountered, dont know which spirv version it supports.");
        }
        // Comparing the whole list also proves that the known versions log nothing.
        EXPECT_EQ(log.texts, expected);
    }
}

// Both bins offer a "fill" program and a "fill.frag" module with different contents. The number of
// push-constant ranges in the loaded programs then shows which bin each part was taken from.
TEST_F(ShaderManagerTest, PreloadTakesEveryBinsProgramsAndTheFolderOverridesTheEmbeddedBin) {
    EXPECT_EQ(manager->GetSpirvVersion(), (Version{1, 5, 0}));
    // The embedded "fill" draws with an untinted fragment module; the folder's "fill.frag"
    // and its "fill" (another fragment module) both read push constants.
    auto embedded = std::make_unique<ShaderBinEmbedded>();
    embedded->AddModuleInfo(ModuleID("fill.vert"), vk::ShaderStageFlagBits::eVertex, String(test::kTriangleVert));
    embedded->AddModuleInfo(ModuleID("fill.frag"), vk::ShaderStageFlagBits::eFragment, String(test::kRedFrag));
    embedded->AddProgramInfo(ProgramID("fill"), ModuleID("fill.vert"), ModuleID("fill.frag"));
    // "plain" exists in the embedded bin only, but it names fill.frag, which the folder also has.
    // It therefore tests precedence for modules separately from precedence for programs.
    embedded->AddProgramInfo(ProgramID("plain"), ModuleID("fill.vert"), ModuleID("fill.frag"));
    manager->AddShaderBin(std::move(embedded));
    shaders.Write("fill.frag", kTintedFrag);
    shaders.Write("tinted.frag", kTintedFrag);
    // The folder holds no fill.vert, so its program has to take the vertex module from the
    // embedded bin.
    shaders.WritePrograms(R"(<Program id="fill"><Module id="fill.vert"/><Module id="tinted.frag"/></Program>)");
    manager->AddShaderBin(shaders.MakeBin());

    {
        test::LogCapture log;
        EXPECT_TRUE(manager->PreloadAllPrograms());
        // The three are "fill" and "plain" from the embedded bin plus "fill" from the folder: a
        // name offered by two bins is counted twice.
        EXPECT_EQ(test::WithoutListParsing(log).front(), "Preloading 3 shader programs from 2 ShaderBins.");
        // The summary is the last line, and its prefix carries the level: INFO when all succeed,
        // WARN when one fails, as the next test shows.
        EXPECT_EQ(log.lines.back(), log.prefixes.back() + "3 preloads succeeded, 0 failed.");
        EXPECT_NE(log.prefixes.back().find("INFO"), std::string::npos);
    }
    // The second "fill" of the list was a cache hit.
    EXPECT_EQ(manager->GetStats().ToString(), "Loaded Modules: 3\nLoaded Programs: 2");

    ShaderProgram const* fill = Load("fill");
    ShaderProgram const* plain = Load("plain");
    ASSERT_NE(fill, nullptr);
    ASSERT_NE(plain, nullptr);
    // The embedded fragment module reads no push constants, so a count of 0 in either check would
    // mean that the embedded bin had won.
    EXPECT_EQ(fill->pushConstantRanges.size(), 1u);   // tinted.frag, from the folder's program
    EXPECT_EQ(plain->pushConstantRanges.size(), 1u);  // fill.frag, from the folder
    // Both share the vertex module.
    EXPECT_EQ(fill->modules[0].GetID(), plain->modules[0].GetID());
}

// Covers the two ends of preloading: no bins at all, and a list in which one program of three
// can't be loaded.
TEST_F(ShaderManagerTest, PreloadReportsFailuresAtWarning) {
    {
        test::LogCapture log;
        // Having nothing to preload counts as success.
        EXPECT_TRUE(manager->PreloadAllPrograms());
        EXPECT_EQ(log.texts, (std::vector<std::string>{"Preloading 0 shader programs from 0 ShaderBins.",
                                                       "0 preloads succeeded, 0 failed."}));
    }
    shaders.Write("fill.vert", test::kTriangleVert);
    shaders.Write("fill.frag", test::kRedFrag);
    // The broken program stands in the middle, so "two" loading shows that preloading carries on
    // after a failure. "two" also lists its fragment module first, which shows that the order of
    // the stages doesn't matter.
    shaders.WritePrograms(R"(<Program id="one"><Module id="fill.vert"/><Module id="fill.frag"/></Program>
                             <Program id="broken"><Module id="fill.vert"/><Module id="missing.frag"/></Program>
                             <Program id="two"><Module id="fill.frag"/><Module id="fill.vert"/></Program>)");
    manager->AddShaderBin(shaders.MakeBin());

    test::LogCapture log;
    // One failure is enough to make the result false, although the other two programs were loaded.
    EXPECT_FALSE(manager->PreloadAllPrograms());
    EXPECT_EQ(test::WithoutListParsing(log).front(), "Preloading 3 shader programs from 1 ShaderBins.");
    EXPECT_TRUE(HasText(log, "Cannot load shader module 'missing.frag', it was not found in any bin."));
    EXPECT_TRUE(HasText(log, "Failed loading module for shader program 'broken', see error messages above."));
    EXPECT_EQ(log.texts.back(), "2 preloads succeeded, 1 failed.");
    EXPECT_NE(log.prefixes.back().find("WARN"), std::string::npos);
}

// Sends four programs down different failure paths: an unknown name, no modules, defines on a
// SPIR-V module, and a compile error. Each is tried twice to show that a failure isn't cached.
TEST_F(ShaderManagerTest, FailedLoadsLogEachTimeAndReturnTheEmptyHandle) {
    shaders.Write("fill.vert", test::kTriangleVert);
    shaders.Write("broken.frag", "void main() { undeclared = 1.0; }\n");
    // SPIR-V words of the vertex module, as a folder would hold them.
    GLSLCompiler compiler(Logger::Instance(), {1, 2, 0}, {1, 5, 0});
    std::vector<uint32_t> const words = compiler.Compile(vk::ShaderStageFlagBits::eVertex, test::kTriangleVert).spirv;
    ASSERT_FALSE(words.empty());
    // The length is passed explicitly, at 4 bytes a word, because SPIR-V contains zero bytes that
    // would end a C string early.
    shaders.Write("words.vert.spv", std::string_view(reinterpret_cast<char const*>(words.data()), words.size() * 4));
    shaders.WritePrograms(R"(<Program id="empty"/>
                             <Program id="compile"><Module id="fill.vert"/><Module id="broken.frag"/></Program>
                             <Program id="spirv"><Define name="WIDE"/><Module id="words.vert"/></Program>)");
    manager->AddShaderBin(shaders.MakeBin());

    struct Case {
        char const* program;
        std::vector<std::string> lines;  // the first lines, then the last one
    };
    Case const cases[] = {
        {"unknown", {"Cannot load shader progam 'unknown', it was not found in any bin."}},
        {"empty", {"Failed linking shader program 'empty', see error messages above."}},
        {"spirv",
         {"Cannot load shader module 'words.vert', cannot use defines in combination with spir-v source.",
          "Failed loading module for shader program 'spirv', see error messages above."}},
        {"compile",
         {"Glsl shader compilation failed:",
          "Failed loading module for shader program 'compile', see error messages above."}},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.program);
        // Nothing is remembered: the second try logs the same again.
        for (int attempt = 0; attempt < 2; ++attempt) {
            test::LogCapture log;
            // An ID of 0 is how the empty handle shows itself; real handles count from 1.
            EXPECT_EQ(manager->LoadProgram(ProgramID(c.program)).GetID(), 0u);
            // Guards the iterator arithmetic below, which would run past the end of a shorter log.
            ASSERT_GE(log.texts.size(), c.lines.size());
            // Compares all expected lines but the last with the start of the log, and the last one
            // with its end, so compiler messages in between may vary. For "compile" that is the
            // heading at the front and the program failure at the back; for a single expected line
            // both ranges here are empty.
            EXPECT_EQ(std::vector<std::string>(log.texts.begin(), log.texts.begin() + c.lines.size() - 1),
                      std::vector<std::string>(c.lines.begin(), c.lines.end() - 1));
            EXPECT_EQ(log.texts.back(), c.lines.back());
        }
    }
    // The compiler's lines are indented under their heading, then the module's failure.
    test::LogCapture log;
    manager->LoadProgram(ProgramID("compile"));
    // At least four lines: the heading, one or more compiler lines, the module's failure and the
    // program's failure. The last two are therefore found by counting from the end.
    ASSERT_GE(log.texts.size(), 4u);
    EXPECT_NE(log.texts[1].find("undeclared"), std::string::npos);
    EXPECT_EQ(test::LogDepth(log.prefixes[1]), test::LogDepth(log.prefixes[0]) + 1);
    EXPECT_EQ(log.texts[log.texts.size() - 2], "Failed loading shader module 'broken.frag', see compilation error messages above.");
    // The one module is fill.vert, which "compile" loaded before its fragment module failed. It
    // stays cached and is shared by the repeated tries, so the count doesn't grow.
    EXPECT_EQ(manager->GetStats().ToString(), "Loaded Modules: 1\nLoaded Programs: 0");
}

// Compares handle IDs to see which programs share modules, then uses a deliberately invalid define
// to find out where the defines land in the source.
TEST_F(ShaderManagerTest, ModuleVariantsAreSharedPerDefineListAndDefinesGoInFrontLastFirst) {
    shaders.Write("fill.vert", test::kTriangleVert);
    shaders.Write("fill.frag", test::kRedFrag);
    // "1BAD" is no macro name: the compiler's complaint names the line it landed on.
    shaders.WritePrograms(R"(<Program id="a"><Module id="fill.vert"/><Module id="fill.frag"/></Program>
                             <Program id="b"><Module id="fill.vert"/><Module id="fill.frag"/></Program>
                             <Program id="wide"><Define name="WIDE"/><Module id="fill.vert"/><Module id="fill.frag"/></Program>
                             <Program id="order"><Define name="FIRST"/><Define name="1BAD"/><Module id="fill.frag"/></Program>)");
    manager->AddShaderBin(shaders.MakeBin());

    ShaderProgram const* a = Load("a");
    ShaderProgram const* b = Load("b");
    ShaderProgram const* wide = Load("wide");
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    ASSERT_NE(wide, nullptr);
    // Module and program handles are counted apart, both from 1.
    EXPECT_EQ(handles[0].GetID(), 1u);
    EXPECT_EQ(a->modules[0].GetID(), 1u);
    EXPECT_EQ(a->modules[1].GetID(), 2u);
    // Programs without defines share both modules, while the WIDE define gives "wide" its own
    // variant of each, even though the sources are the same.
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(a->modules[i].GetID(), b->modules[i].GetID());
        EXPECT_NE(a->modules[i].GetID(), wide->modules[i].GetID());
    }
    // Two sources times two define lists, none and WIDE, make four modules. The "order" program
    // hasn't been loaded yet.
    EXPECT_EQ(manager->GetStats().numModules, 4u);

    test::LogCapture log;
    EXPECT_FALSE(manager->LoadProgram(ProgramID("order")).IsValid());
    ASSERT_GE(log.texts.size(), 2u);
    EXPECT_EQ(log.texts[0], "Glsl shader compilation failed:");
    EXPECT_NE(log.texts[1].find("0:1:"), std::string::npos) << log.texts[1];
}

// Follows one manager through a series of edits: no change, a changed module, a changed program
// description and a broken module. Each stage builds on the handles and counts left by the one
// before, so the stages can't be reordered.
TEST_F(ShaderManagerTest, HotReloadReplacesChangedModulesAndTheirProgramsUnderNewHandles) {
    shaders.Write("fill.vert", test::kTriangleVert);
    shaders.Write("fill.frag", test::kRedFrag);
    shaders.Write("other.frag", test::kBlueFrag);
    std::string const programs = R"(<Program id="fill"><Module id="fill.vert"/><Module id="fill.frag"/></Program>
                                    <Program id="other"><Module id="fill.vert"/><Module id="other.frag"/></Program>)";
    shaders.WritePrograms(programs);
    manager->AddShaderBin(shaders.MakeBin());
    ASSERT_TRUE(manager->PreloadAllPrograms());
    // No handle is held here yet, so the unchanged counts show that a collection spares the
    // current programs and their modules.
    manager->CollectGarbage();
    EXPECT_EQ(manager->GetStats().ToString(), "Loaded Modules: 3\nLoaded Programs: 2");

    // The old handle is held across the reload to keep the replaced program alive; it is emptied
    // further down to release it.
    ProgramHandle oldFill = manager->LoadProgram(ProgramID("fill"));
    ProgramHandle const other = manager->LoadProgram(ProgramID("other"));
    {
        test::LogCapture log;
        // Without an edit the reload returns false and writes nothing.
        EXPECT_FALSE(manager->ReloadChangedShaders());
        EXPECT_TRUE(log.texts.empty());
    }

    shaders.Write("fill.frag", test::kBlueFrag);
    {
        test::LogCapture log;
        EXPECT_TRUE(manager->ReloadChangedShaders());
        // The second program doesn't use fill.frag, so exactly one program is rebuilt.
        EXPECT_EQ(log.texts, (std::vector<std::string>{"Reloaded 1 shader modules.", "Reloaded 1 shader programs."}));
    }
    ProgramHandle const newFill = manager->LoadProgram(ProgramID("fill"));
    EXPECT_NE(newFill.GetID(), oldFill.GetID());
    EXPECT_EQ(manager->LoadProgram(ProgramID("other")).GetID(), other.GetID());
    EXPECT_EQ(manager->FindProgramID(newFill), ProgramID("fill"));
    // A replaced program loses its name but still resolves through its handle, as the next lines
    // check.
    EXPECT_EQ(manager->FindProgramID(oldFill), std::nullopt);
    ShaderProgram const* oldProgram = manager->FindProgramForHandle(oldFill);
    ASSERT_NE(oldProgram, nullptr);
    // Only the fragment module at index 1 was replaced; the vertex module at index 0 is shared by
    // the old and the new program.
    EXPECT_NE(manager->FindProgramForHandle(newFill)->modules[1].GetID(), oldProgram->modules[1].GetID());
    EXPECT_EQ(manager->FindProgramForHandle(newFill)->modules[0].GetID(), oldProgram->modules[0].GetID());

    // The replaced program and module stay while the old handle is held.
    manager->CollectGarbage();
    // Four modules: fill.vert, other.frag, and the old and new fill.frag. Three programs: the old
    // and new "fill" and "other".
    EXPECT_EQ(manager->GetStats().ToString(), "Loaded Modules: 4\nLoaded Programs: 3");
    EXPECT_EQ(manager->FindProgramForHandle(oldFill), oldProgram);
    oldFill = ProgramHandle();
    // The program goes first; its module at the next collection.
    manager->CollectGarbage();
    EXPECT_EQ(manager->GetStats().ToString(), "Loaded Modules: 4\nLoaded Programs: 2");
    manager->CollectGarbage();
    EXPECT_EQ(manager->GetStats().ToString(), "Loaded Modules: 3\nLoaded Programs: 2");

    // A change of a description alone rebuilds that program only, with its new variants.
    shaders.WritePrograms(R"(<Program id="fill"><Module id="fill.vert"/><Module id="fill.frag"/></Program>
                             <Program id="other"><Define name="WIDE"/><Module id="fill.vert"/><Module id="other.frag"/></Program>)");
    {
        test::LogCapture log;
        EXPECT_TRUE(manager->ReloadChangedShaders());
        // The module line is absent because no module source was edited; the new variants come
        // from the program's changed define list.
        EXPECT_EQ(test::WithoutListParsing(log), std::vector<std::string>{"Reloaded 1 shader programs."});
    }
    EXPECT_EQ(manager->LoadProgram(ProgramID("fill")).GetID(), newFill.GetID());
    EXPECT_NE(manager->LoadProgram(ProgramID("other")).GetID(), other.GetID());
    // The WIDE variants of fill.vert and other.frag bring the modules from 3 to 5. There are three
    // programs because the handle in other still holds the replaced one.
    EXPECT_EQ(manager->GetStats().ToString(), "Loaded Modules: 5\nLoaded Programs: 3");

    // A module that no longer compiles keeps its old variant and logs why.
    shaders.Write("other.frag", "void main() { undeclared = 1.0; }\n");
    {
        test::LogCapture log;
        // Nothing to show anew: the programs stay as they were.
        EXPECT_FALSE(manager->ReloadChangedShaders());
        EXPECT_TRUE(HasText(log, "Failed reloading shader module 'other.frag', see error messages above."));
        // The logged number includes a changed module that failed to compile.
        EXPECT_TRUE(HasText(log, "Reloaded 1 shader modules."));
    }
    EXPECT_TRUE(manager->LoadProgram(ProgramID("other")).IsValid());
}

// Gives the saves modification times that differ only in their milliseconds. Comparing whole
// seconds would miss both later saves.
TEST_F(ShaderManagerTest, HotReloadSeesEverySaveWithinOneSecond) {
    shaders.Write("fill.vert", test::kTriangleVert);
    shaders.Write("fill.frag", test::kRedFrag);
    shaders.WritePrograms(R"(<Program id="fill"><Module id="fill.vert"/><Module id="fill.frag"/></Program>)");
    File const frag = shaders.GetFile("fill.frag");
    // The time is set by hand, before the folder is handed to the manager, so the test depends
    // neither on the clock nor on how fast it runs.
    ASSERT_TRUE(test::SetModificationTime(frag, test::kFileTime, 100));
    manager->AddShaderBin(shaders.MakeBin());
    ProgramHandle previous = manager->LoadProgram(ProgramID("fill"));
    ASSERT_TRUE(previous.IsValid());

    // Two more saves in the second of the load, each picked up at the next tick.
    struct Save {
        char const* text;
        int milliseconds;
    };
    // The load saw 100 ms, and the saves follow at 400 and 900 ms of the same second. Red comes
    // back in the second save, so the contents alternate as well.
    for (Save const save : {Save{test::kBlueFrag, 400}, Save{test::kRedFrag, 900}}) {
        SCOPED_TRACE(save.milliseconds);
        shaders.Write("fill.frag", save.text);
        ASSERT_TRUE(test::SetModificationTime(frag, test::kFileTime, save.milliseconds));
        test::LogCapture log;
        manager->ReloadChangedShaders();
        EXPECT_EQ(log.texts, (std::vector<std::string>{"Reloaded 1 shader modules.", "Reloaded 1 shader programs."}));
        ProgramHandle const reloaded = manager->LoadProgram(ProgramID("fill"));
        EXPECT_NE(reloaded.GetID(), previous.GetID());
        // Moves the reference on, so the second pass is compared with the program of the first
        // save rather than with the original.
        previous = reloaded;
    }
    // Once the last save has been picked up, another tick must find nothing to do.
    test::LogCapture log;
    manager->ReloadChangedShaders();
    EXPECT_TRUE(log.texts.empty());
}

// Walks through a broken save, idle ticks, a second broken save and a mended one, counting log
// lines to tell how often the module was compiled.
TEST_F(ShaderManagerTest, BrokenSaveIsCompiledOnceAndRetriedAfterTheNextSave) {
    shaders.Write("fill.vert", test::kTriangleVert);
    shaders.Write("fill.frag", test::kRedFrag);
    shaders.WritePrograms(R"(<Program id="fill"><Module id="fill.vert"/><Module id="fill.frag"/></Program>)");
    manager->AddShaderBin(shaders.MakeBin());
    ASSERT_TRUE(manager->PreloadAllPrograms());
    ProgramHandle const loaded = manager->LoadProgram(ProgramID("fill"));
    std::string const failed = "Failed reloading shader module 'fill.frag', see error messages above.";
    // Counts exact matches of a whole line, since the compiler's own messages in between aren't
    // fixed.
    auto const count = [](test::LogCapture const& log, std::string const& text) {
        return std::count(log.texts.begin(), log.texts.end(), text);
    };

    // 1. A broken save: one set of lines, and the program stays as it was.
    shaders.Write("fill.frag", "void main() { undeclared = 1.0; }\n");
    {
        test::LogCapture log;
        manager->ReloadChangedShaders();
        EXPECT_EQ(count(log, failed), 1);
        EXPECT_EQ(count(log, "Reloaded 1 shader modules."), 1);
    }
    // The same ID as before the broken save shows that the program wasn't rebuilt.
    EXPECT_EQ(manager->LoadProgram(ProgramID("fill")).GetID(), loaded.GetID());
    // Kept as text, to be compared after the idle ticks: equal counts show that those left no
    // extra modules or programs behind.
    std::string const stats = manager->GetStats().ToString().GetStdString();

    // 2. Later ticks without a save compile nothing, log nothing and make nothing new.
    for (int tick = 0; tick < 3; ++tick) {
        test::LogCapture log;
        manager->ReloadChangedShaders();
        // front() is evaluated only when the expectation fails, and then the list has at least one
        // entry.
        EXPECT_TRUE(log.texts.empty()) << log.texts.front();
    }
    EXPECT_EQ(manager->LoadProgram(ProgramID("fill")).GetID(), loaded.GetID());
    EXPECT_EQ(manager->GetStats().ToString().GetStdString(), stats);

    // 3. Another broken save is tried once more.
    shaders.Write("fill.frag", "void main() { stillUndeclared = 1.0; }\n");
    {
        test::LogCapture log;
        // One capture spans both ticks: the count reaches 1 at the first and must still be 1 after
        // the second, so the broken source was tried only once.
        manager->ReloadChangedShaders();
        EXPECT_EQ(count(log, failed), 1);
        manager->ReloadChangedShaders();
        EXPECT_EQ(count(log, failed), 1);
    }

    // 4. The mended save reloads the module and rebuilds the program under a new handle.
    shaders.Write("fill.frag", test::kBlueFrag);
    {
        test::LogCapture log;
        manager->ReloadChangedShaders();
        EXPECT_EQ(log.texts, (std::vector<std::string>{"Reloaded 1 shader modules.", "Reloaded 1 shader programs."}));
    }
    // The program was last rebuilt before the broken saves, so a new ID proves that the earlier
    // failures didn't block the later reload.
    EXPECT_NE(manager->LoadProgram(ProgramID("fill")).GetID(), loaded.GetID());
    test::LogCapture log;
    manager->ReloadChangedShaders();
    EXPECT_TRUE(log.texts.empty());
}

}  // namespace
}  // namespace kesh
