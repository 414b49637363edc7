// The shader system's costs on the viewer's start-up and hot-reload paths: compiling a
// typical vertex and fragment shader, reflecting one module, and the check of 50 loaded
// modules that each 500 ms hot-reload pass makes.
#include "kesh-core/IO/File.h"
#include "kesh-core/Logging/Logger.h"
#include "kesh-gfx/kesh-vkll/Shaders/GLSLCompiler.h"
#include "kesh-gfx/kesh-vkll/Shaders/ShaderBinDirectory.h"
#include "kesh-gfx/kesh-vkll/Shaders/ShaderReflectionInfo.h"

#include "BenchScratchFolder.h"

#include <benchmark/benchmark.h>

#include <string>

namespace {

using kesh::String;
using Stage = vk::ShaderStageFlagBits;

// A wide-line pass: per-instance segment data, a uniform block and push constants.
constexpr char const* kVertexShader = R"(#version 450
layout(set = 0, binding = 0) uniform View { mat4 projection; vec2 viewport; float pixelRatio; } view;
layout(push_constant) uniform Push { vec4 tint; float width; } push;
layout(location = 0) in vec2 start;
layout(location = 1) in vec2 end;
layout(location = 2) in vec4 color;
layout(location = 0) out vec4 vertexColor;
layout(location = 1) out float edge;
void main() {
    vec2 direction = normalize(end - start);
    vec2 normal = vec2(-direction.y, direction.x) * push.width * view.pixelRatio / view.viewport;
    float side = (gl_VertexIndex & 1) == 0 ? -1.0 : 1.0;
    vec2 position = ((gl_VertexIndex & 2) == 0 ? start : end) + normal * side;
    vertexColor = color * push.tint;
    edge = side;
    gl_Position = view.projection * vec4(position, 0.0, 1.0);
}
)";

// Inputs 0 and 1 take the vertex shader's outputs at the same locations, so the two must change
// together. Coverage stays full until the edge value nears 1 in magnitude: at 0.5 the product is 2
// and clamps to 1, at 0.9 it is 0.4, at 1 it is 0.
constexpr char const* kFragmentShader = R"(#version 450
layout(set = 0, binding = 1) uniform sampler2D pattern;
layout(location = 0) in vec4 vertexColor;
layout(location = 1) in float edge;
layout(location = 0) out vec4 result;
void main() {
    float coverage = clamp((1.0 - abs(edge)) * 4.0, 0.0, 1.0);
    result = vertexColor * texture(pattern, gl_FragCoord.xy / 8.0) * coverage;
}
)";

// The static is built on the first call and shared by later ones. Callers fetch it before their
// timed loop, so its construction is not measured.
kesh::GLSLCompiler& GetCompiler() {
    static kesh::GLSLCompiler compiler(kesh::Logger::Instance(), kesh::Version{1, 2, 0, kesh::ReleaseType::RELEASE},
        kesh::Version{1, 5, 0, kesh::ReleaseType::RELEASE});
    return compiler;
}

void BM_CompileVertexAndFragment(benchmark::State& state) {
    kesh::GLSLCompiler& compiler = GetCompiler();
    for (auto _ : state) {
        auto vertex = compiler.Compile(Stage::eVertex, kVertexShader);
        auto fragment = compiler.Compile(Stage::eFragment, kFragmentShader);
        // An empty word list is how a failed compile shows here.
        if (vertex.spirv.empty() || fragment.spirv.empty())
            state.SkipWithError("compilation failed");
        benchmark::DoNotOptimize(vertex.spirv.data());
        benchmark::DoNotOptimize(fragment.spirv.data());
    }
}
// One iteration compiles both stages, so the reported time is their sum.
BENCHMARK(BM_CompileVertexAndFragment)->Unit(benchmark::kMillisecond);

void BM_AmendVertexModule(benchmark::State& state) {
    // Compiled once ahead of the loop, which leaves only the reflection in the timing.
    std::vector<uint32_t> const words = GetCompiler().Compile(Stage::eVertex, kVertexShader).spirv;
    for (auto _ : state) {
        // A new object for each pass, so that no pass starts with what an earlier one gathered.
        kesh::ShaderReflectionInfo info;
        if (!info.Amend(words, Stage::eVertex))
            state.SkipWithError("reflection failed");
        benchmark::DoNotOptimize(info.pushConstantSize);
    }
}
BENCHMARK(BM_AmendVertexModule)->Unit(benchmark::kMicrosecond);

void BM_ModuleNeedsReloadOf50Modules(benchmark::State& state) {
    kesh::bench::ScratchFolder const scratch;
    // A reference into the scratch object, which therefore has to outlive it.
    std::string const& folder = scratch.path;
    std::vector<kesh::ModuleID> ids;
    for (int i = 0; i < 50; ++i) {
        // Even numbers give "tools/shader0.vert", odd ones "tools/shader1.frag"; the same relative
        // path serves as file name and module ID.
        String const relative = String("tools/shader") + String(i) + (i % 2 == 0 ? ".vert" : ".frag");
        kesh::File const file = kesh::File(String(folder)).GetChildFile(relative);
        // The ".frag" files get the vertex text too, which does no harm as nothing here compiles
        // them.
        file.ReplaceContents(kVertexShader, std::char_traits<char>::length(kVertexShader));
        ids.emplace_back(relative);
    }
    kesh::Logger::Instance().SetEnabledMask(0);
    kesh::ShaderBinDirectory const bin{kesh::File(String(folder))};
    std::vector<kesh::DateTime> loaded;
    // The baseline for the checks below: the files are not written again, so no module should read
    // as changed.
    for (kesh::ModuleID const& id : ids)
        loaded.push_back(bin.FindModuleInfo(id)->modificationTime);

    for (auto _ : state) {
        size_t changed = 0;
        // A check without an answer counts as changed, so it ends in the error below instead of
        // passing as a quick success.
        for (size_t i = 0; i < ids.size(); ++i)
            changed += bin.ModuleNeedsReload(ids[i], loaded[i]).value_or(true) ? 1 : 0;
        if (changed != 0)
            state.SkipWithError("a module reads as changed");
    }
}
// An iteration is a whole pass: 100 microseconds reported would mean 2 per module.
BENCHMARK(BM_ModuleNeedsReloadOf50Modules)->Unit(benchmark::kMicrosecond);

}  // namespace
