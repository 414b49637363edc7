// The shader manager on lavapipe: the LoadProgram hit path that draw code takes on every
// draw (one and four threads), ReloadChangedShaders over 50 unchanged modules (the 500 ms
// timer's cost), and PreloadAllPrograms of ten programs from a fresh manager (the start-up
// cost, dominated by the GLSL compiler). Run with VK_DRIVER_FILES pointing at lavapipe's
// driver file.
#include "kesh-gfx/kesh-vkengine/GroundsKeeper.h"
#include "kesh-gfx/kesh-vkengine/ImageManager.h"
#include "kesh-gfx/kesh-vkengine/Shaders/ShaderManager.h"
#include "kesh-gfx/kesh-vkll/Shaders/ShaderBinDirectory.h"

#include "BenchScratchFolder.h"
#include "BenchVulkanDevice.h"

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

namespace kesh {
namespace {

constexpr char kVertex[] = R"(
layout(push_constant) uniform Push { mat4 transform; } push;
void main() { gl_Position = push.transform * vec4(float(gl_VertexIndex), 0.0, 0.0, 1.0); }
)";
constexpr char kFragment[] = R"(
layout(set = 0, binding = 0) uniform sampler2D image;
layout(location = 0) out vec4 color;
void main() { color = texture(image, vec2(0.5)); }
)";

// A shader folder of `numPrograms` programs, each of a vertex and a fragment module of its
// own, removed at the end.
struct ShaderFolder : bench::ScratchFolder {
    explicit ShaderFolder(int numPrograms) {
        std::string programs = "<ShaderPrograms>";
        for (int i = 0; i < numPrograms; ++i) {
            std::string const name = "p" + std::to_string(i);
            Write(name + ".vert", kVertex);
            Write(name + ".frag", kFragment);
            programs += "<Program id=\"" + name + "\"><Module id=\"" + name + ".vert\"/><Module id=\"" + name +
                        ".frag\"/></Program>";
        }
        Write("ShaderPrograms.xml", programs + "</ShaderPrograms>");
    }
};

// A device's image and shader managers, with the folder's bin added.
struct Managers {
    Managers(VulkanLogicalDevice const& device, ShaderFolder const& folder)
        : images(ImageManager::Create(device, groundsKeeper)),
          shaders(std::make_unique<ShaderManager>(device, groundsKeeper, *images)) {
        shaders->AddShaderBin(std::make_unique<ShaderBinDirectory>(File(String(folder.path))));
    }
    ~Managers() {
        shaders.reset();
        images.reset();
    }

    GroundsKeeper groundsKeeper;
    std::unique_ptr<ImageManager> images;
    std::unique_ptr<ShaderManager> shaders;
};

void BM_LoadProgramHit(benchmark::State& state) {
    VulkanLogicalDevice* device = bench::GetBenchDeviceOrSkip(state);
    if (device == nullptr)
        return;
    // Shared by the benchmark's threads, made once for the run.
    static ShaderFolder folder(8);
    static Managers managers(*device, folder);
    static bool const preloaded = managers.shaders->PreloadAllPrograms();
    if (!preloaded) {
        state.SkipWithError("preload failed");
        return;
    }
    ProgramID const id("p3");
    for (auto _ : state) {
        ProgramHandle handle = managers.shaders->LoadProgram(id);
        benchmark::DoNotOptimize(handle);
    }
}
BENCHMARK(BM_LoadProgramHit)->Threads(1)->Threads(4)->UseRealTime();

void BM_ReloadChangedShadersNothingChanged(benchmark::State& state) {
    VulkanLogicalDevice* device = bench::GetBenchDeviceOrSkip(state);
    if (device == nullptr)
        return;
    ShaderFolder folder(25);  // 50 modules
    Managers managers(*device, folder);
    if (!managers.shaders->PreloadAllPrograms()) {
        state.SkipWithError("preload failed");
        return;
    }
    for (auto _ : state)
        managers.shaders->ReloadChangedShaders();
    state.counters["modules"] = static_cast<double>(managers.shaders->GetStats().numModules);
}
BENCHMARK(BM_ReloadChangedShadersNothingChanged)->Unit(benchmark::kMicrosecond);

void BM_PreloadAllPrograms(benchmark::State& state) {
    VulkanLogicalDevice* device = bench::GetBenchDeviceOrSkip(state);
    if (device == nullptr)
        return;
    ShaderFolder folder(10);
    GroundsKeeper groundsKeeper;
    std::unique_ptr<ImageManager> images = ImageManager::Create(*device, groundsKeeper);
    for (auto _ : state) {
        ShaderManager shaders(*device, groundsKeeper, *images);
        shaders.AddShaderBin(std::make_unique<ShaderBinDirectory>(File(String(folder.path))));
        if (!shaders.PreloadAllPrograms())
            state.SkipWithError("preload failed");
    }
}
BENCHMARK(BM_PreloadAllPrograms)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kesh
