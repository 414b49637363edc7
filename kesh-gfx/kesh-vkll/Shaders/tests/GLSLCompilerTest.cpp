/*
 * Tests GLSLCompiler from GLSL text to SPIR-V words: good shaders, syntax and link errors, refused
 * stages, library imports and use from several threads. Failures are expected in two places.
 * Messages about the shader text itself come back in the result's compile or link log, while
 * refused stages and failed imports are written to the logger. LogCapture collects the logger's
 * lines, so whether it is created before or after the compiler decides if the compiler's creation
 * message is among them.
 */
#include "kesh-gfx/kesh-vkll/Shaders/GLSLCompiler.h"

#include "kesh-core/Logging/Logger.h"
#include "kesh-core/tests/LogCapture.h"

#include <gtest/gtest.h>
#include <spirv-tools/libspirv.hpp>

#include <string>
#include <thread>

namespace kesh {
namespace {

using Stage = vk::ShaderStageFlagBits;

constexpr char const* kVertexShader = R"(#version 450
layout(set = 0, binding = 0) uniform Frame { mat4 transform; } frame;
layout(location = 0) in vec2 position;
layout(location = 1) in vec4 color;
layout(location = 0) out vec4 vertexColor;
void main() {
    vertexColor = color;
    gl_Position = frame.transform * vec4(position, 0.0, 1.0);
}
)";

// CompilesOnSeveralThreadsAtOnce inserts an import at character 13, right behind this first line,
// so the line must keep its length.
constexpr char const* kFragmentShader = R"(#version 450
layout(set = 0, binding = 1) uniform sampler2D glyphs;
layout(location = 0) in vec4 vertexColor;
layout(location = 0) out vec4 result;
void main() {
    result = vertexColor * texture(glyphs, gl_FragCoord.xy);
}
)";

// The patch number keeps its default, which the creation message expected below shows as 0.
Version MakeVersion(uint8_t major, uint8_t minor) {
    Version version;
    version.major = major;
    version.minor = minor;
    return version;
}

// The versions here are tied to other places: the creation message, the SPIR-V version word and
// the environment Validate uses must change with them.
GLSLCompiler MakeCompiler() {
    return GLSLCompiler(Logger::Instance(), MakeVersion(1, 2), MakeVersion(1, 5));
}

// What the SPIR-V validator says about the words, for the Vulkan 1.2 environment; empty when
// it accepts them.
std::string Validate(std::vector<uint32_t> const& words) {
    spvtools::SpirvTools tools(SPV_ENV_VULKAN_1_2);
    std::string messages;
    // The consumer must be set before Validate runs, or its messages would not reach the string.
    tools.SetMessageConsumer([&](spv_message_level_t, char const*, spv_position_t const&, char const* message) {
        messages += message;
        messages += '\n';
    });
    // The suffix keeps a rejection without any message from looking like success, since callers
    // compare with an empty string.
    return tools.Validate(words) ? std::string() : messages + "(rejected)";
}

TEST(GLSLCompilerTest, CompilesStagesIntoValidSpirvOfTheTargetVersion) {
    // Created before the compiler, because the message its constructor logs is checked next.
    test::LogCapture log;
    GLSLCompiler const compiler = MakeCompiler();
    EXPECT_EQ(log.texts, (std::vector<std::string>{"GLSL Compiler created for vulkan 1.2.0 targetting spirv 1.5.0"}));

    struct Case {
        char const* name;
        Stage stage;
        char const* source;
    };
    Case const cases[] = {
        {"vertex", Stage::eVertex, kVertexShader},
        {"fragment", Stage::eFragment, kFragmentShader},
        // Without a #version line the text is GLSL 4.60: its functions and keywords are there.
        {"no version", Stage::eVertex, "void main() { gl_Position = vec4(float(gl_BaseInstance)); }"},
        {"compute", Stage::eCompute, "layout(local_size_x = 8) in; void main() {}"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        GLSLCompiler::CompileResult const result = compiler.Compile(c.stage, c.source);
        // A SPIR-V header is five words long. ASSERT leaves the test here, so the indexing below
        // can't run past the end of an empty result.
        ASSERT_GE(result.spirv.size(), 5u) << result.compileLog << result.linkLog;
        EXPECT_EQ(result.spirv[0], 0x07230203u);  // magic
        // The version word holds the major number in bits 16 to 23 and the minor in bits 8 to 15,
        // so 1.5 is 0x00010500.
        EXPECT_EQ(result.spirv[1], 0x00010500u);  // SPIR-V 1.5
        EXPECT_TRUE(result.compileLog.IsEmpty());
        EXPECT_TRUE(result.linkLog.IsEmpty());
        EXPECT_EQ(Validate(result.spirv), "");
    }
}

TEST(GLSLCompilerTest, ParseAndLinkFailuresFillTheirOwnLog) {
    // The compiler comes first here, so its creation message is not captured and the log can be
    // expected to stay empty to the end.
    GLSLCompiler const compiler = MakeCompiler();
    test::LogCapture log;
    struct Case {
        char const* name;
        Stage stage;
        char const* source;
        char const* compileLogPart;  // null: compileLog empty
        char const* linkLogPart;     // null: linkLog empty
    };
    // The first source lacks a semicolon and fails while parsing. The second parses well but has
    // no main, which only linking notices. The third shows that #include is not resolved even with
    // its extension enabled, and that the message names the wanted file.
    Case const cases[] = {
        {"syntax error", Stage::eVertex, "#version 450\nvoid main() { gl_Position = vec4(1.0) }\n", "ERROR", nullptr},
        {"no main", Stage::eFragment, "#version 450\nvoid helper() {}\n", nullptr, "Missing entry point"},
        {"include", Stage::eVertex,
         "#version 450\n#extension GL_GOOGLE_include_directive : require\n#include \"common.glsl\"\nvoid main() {}\n",
         "common.glsl", nullptr},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        GLSLCompiler::CompileResult const result = compiler.Compile(c.stage, c.source);
        EXPECT_TRUE(result.spirv.empty());
        if (c.compileLogPart != nullptr)
            EXPECT_TRUE(result.compileLog.Contains(c.compileLogPart)) << result.compileLog;
        else
            EXPECT_TRUE(result.compileLog.IsEmpty()) << result.compileLog;
        if (c.linkLogPart != nullptr)
            EXPECT_TRUE(result.linkLog.Contains(c.linkLogPart)) << result.linkLog;
        else
            EXPECT_TRUE(result.linkLog.IsEmpty()) << result.linkLog;
        // The logs are trimmed.
        EXPECT_FALSE(result.compileLog.GetStdString().ends_with("\n"));
        EXPECT_FALSE(result.linkLog.GetStdString().ends_with("\n"));
    }
    EXPECT_TRUE(log.texts.empty());  // the caller logs compiler messages, not the compiler
}

TEST(GLSLCompilerTest, RefusedStagesLogAndReturnNothing) {
    GLSLCompiler const compiler = MakeCompiler();
    struct Case {
        Stage stage;
        std::string message;
    };
    // The stage must be a single one. 0x11 is vertex (0x1) and fragment (0x10) together, a value
    // without a name of its own, so the message shows it in hexadecimal.
    Case const cases[] = {
        {Stage::eAll, "Cannot compile shader from All. Please provide a proper shader stage."},
        {Stage::eAllGraphics, "Cannot compile shader from AllGraphics. Please provide a proper shader stage."},
        {static_cast<Stage>(0x11), "Cannot compile shader from invalid ( 11 ). Please provide a proper shader stage."},
        {Stage::eSubpassShadingHUAWEI, "Huawei subpass shaders are not supported."},
        {Stage::eClusterCullingHUAWEI, "Huawei cluster culling shaders are not supported."},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.message);
        // A new capture for each case keeps the messages of earlier cases out of the exact
        // comparison below.
        test::LogCapture log;
        GLSLCompiler::CompileResult const result = compiler.Compile(c.stage, kVertexShader);
        EXPECT_TRUE(result.spirv.empty());
        EXPECT_TRUE(result.compileLog.IsEmpty());
        EXPECT_TRUE(result.linkLog.IsEmpty());
        EXPECT_EQ(log.texts, (std::vector<std::string>{c.message}));
    }
}

TEST(GLSLCompilerTest, ImportsAreExpandedFromTheLibraryTable) {
    GLSLCompiler compiler = MakeCompiler();
    // Scaled is defined only by the library registered further down, so this source can't compile
    // unless the import really brings the text in.
    constexpr char const* kUsesCommon = "#version 450\n#import \"common\"\nvoid main() { gl_Position = Scaled(1.0); }\n";

    // Nothing registered: the import fails whether the name is quoted or bare.
    for (char const* source : {kUsesCommon, "#version 450\n#import   common  \nvoid main() {}\n"}) {
        test::LogCapture log;
        GLSLCompiler::CompileResult const result = compiler.Compile(Stage::eVertex, source);
        EXPECT_TRUE(result.spirv.empty());
        EXPECT_TRUE(result.compileLog.IsEmpty());
        // Both spellings must report the same name, so quotes and surrounding spaces are not part
        // of it. Comparing the whole list also makes sure that the failure is logged just once.
        EXPECT_EQ(log.texts,
            (std::vector<std::string>{"Shader preprocessing error: Library 'common' could not be found."}));
    }

    // An import at the very start of a library's text would be skipped: the search goes on
    // behind the place where the text went in.
    compiler.RegisterLibrary("common", "// common\n#import helpers\nvec4 Scaled(float v) { return Half(vec4(v)); }\n");
    // Registered after "common", which imports it: names are looked up when a shader is compiled,
    // not when a library is registered.
    compiler.RegisterLibrary("helpers", "vec4 Half(vec4 v) { return v * 0.5; }\n");
    // This library defines nothing because its text goes in twice below; a function would then be
    // defined twice, which GLSL rejects.
    compiler.RegisterLibrary("comment", "// nothing but a comment\n");
    test::LogCapture log;
    // A library importing another, and the same import line twice (both replaced at once).
    EXPECT_FALSE(compiler.Compile(Stage::eVertex, kUsesCommon).spirv.empty());
    GLSLCompiler::CompileResult const twice =
        compiler.Compile(Stage::eVertex, "#version 450\n#import comment\n#import comment\nvoid main() {}");
    EXPECT_FALSE(twice.spirv.empty()) << twice.compileLog;
    EXPECT_TRUE(log.texts.empty());
}

TEST(GLSLCompilerTest, ImportCyclesStopAtTheDepthLimit) {
    GLSLCompiler compiler = MakeCompiler();
    // The comment lines in front matter: an import at the very start of a library's text is
    // skipped, so without them the cycle would not be followed.
    compiler.RegisterLibrary("self", "// self\n#import self\n");
    compiler.RegisterLibrary("ping", "// ping\n#import pong\n");
    compiler.RegisterLibrary("pong", "// pong\n#import ping\n");
    struct Case {
        char const* source;
        char const* name;
    };
    // In the second case the limit may be reached at either library of the cycle, so only the
    // common first letter of "ping" and "pong" is checked.
    for (Case const c : {Case{"#import self\nvoid main() {}", "self"}, Case{"#import ping\nvoid main() {}", "p"}}) {
        SCOPED_TRACE(c.source);
        test::LogCapture log;
        GLSLCompiler::CompileResult const result = compiler.Compile(Stage::eVertex, c.source);
        EXPECT_TRUE(result.spirv.empty());
        EXPECT_TRUE(result.compileLog.IsEmpty());
        ASSERT_EQ(log.texts.size(), 1u);
        EXPECT_TRUE(log.texts[0].starts_with(std::string("Shader preprocessing error: Library '") + c.name))
            << log.texts[0];
        EXPECT_TRUE(log.texts[0].ends_with("' is imported more than 32 levels deep, it imports itself."))
            << log.texts[0];
    }
}

TEST(GLSLCompilerTest, CompilesOnSeveralThreadsAtOnce) {
    GLSLCompiler compiler = MakeCompiler();
    compiler.RegisterLibrary("helpers", "vec4 Half(vec4 v) { return v * 0.5; }\n");
    // Position 13 is just behind "#version 450" and its line break, which keeps #version the first
    // line, as GLSL requires.
    std::string const importing = std::string(kFragmentShader).insert(13, "#import helpers\n");
    // These results are made before any thread starts and serve as the reference; the threads must
    // reproduce them word for word.
    std::vector<uint32_t> const vertex = compiler.Compile(Stage::eVertex, kVertexShader).spirv;
    std::vector<uint32_t> const fragment = compiler.Compile(Stage::eFragment, importing).spirv;
    ASSERT_FALSE(vertex.empty());
    ASSERT_FALSE(fragment.empty());

    // Sized before the threads start and not resized after that, so each thread can write its own
    // element without a lock.
    std::vector<std::vector<uint32_t>> results(4);
    std::vector<std::thread> threads;
    for (size_t thread = 0; thread < results.size(); ++thread) {
        // The index is captured by value because the loop goes on changing its variable.
        // Everything else is captured by reference, so the threads must be joined before these
        // locals go away. Threads 0 and 2 compile the vertex shader, 1 and 3 the fragment shader
        // that imports "helpers".
        threads.emplace_back([&, thread] {
            bool const isVertex = thread % 2 == 0;
            for (int i = 0; i < 3; ++i) {
                results[thread] = compiler.Compile(isVertex ? Stage::eVertex : Stage::eFragment,
                    isVertex ? String(kVertexShader) : String(importing)).spirv;
            }
        });
    }
    // Libraries may be registered while others compile.
    for (int i = 0; i < 20; ++i)
        compiler.RegisterLibrary(String("other") + String(i), "// other\n");
    // All threads must have finished before their results are read. The libraries added meanwhile,
    // "other0" to "other19", are imported by neither source, so they must not change the output.
    for (std::thread& thread : threads)
        thread.join();
    for (size_t thread = 0; thread < results.size(); ++thread)
        EXPECT_EQ(results[thread], thread % 2 == 0 ? vertex : fragment) << "thread " << thread;
}

}  // namespace
}  // namespace kesh
