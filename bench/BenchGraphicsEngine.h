#pragma once

#include "kesh-core/ProductInfo.h"
#include "kesh-gfx/kesh-vkengine/GraphicsEngine.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanDeviceRequirements.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanInstanceRequirements.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanLogicalDevice.h"
#include "kesh-gfx/kesh-vkll/Output/GfxOutputManager.h"
#include "kesh-gfx/kesh-vkll/Output/GfxOutputTypeOffscreen.h"

#include "BenchScratchFolder.h"
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <utility>

#include <stdlib.h>

namespace kesh::bench {

inline ProductInfo const& GetBenchProduct() {
    static ProductInfo const product("keshbench", "Viewer", Version{1, 0, 0, ReleaseType::RELEASE});
    return product;
}

// One engine with one offscreen output of three images (1,280 x 720 unless given) for the
// whole run, on a device that offers what `device` requires; its application data lives in a
// temporary folder removed at the end.
struct BenchGraphicsEngine {
    explicit BenchGraphicsEngine(uint16_t width = 1280, uint16_t height = 720, VulkanDeviceRequirements device = {}) {
        setenv("XDG_DATA_HOME", folder.path.c_str(), 1);
        engine = GraphicsEngine::Create(GetBenchProduct(), {}, std::move(device), nullptr);
        if (engine == nullptr)
            return;
        GfxOutputManager& outputs = *engine->GetOutputManager();
        GfxOutputTypeID const type = outputs.RegisterOutputType(std::make_unique<GfxOutputTypeOffscreen>(width, height));
        auto infos = outputs.EnumerateOutputs(type);
        auto& info = dynamic_cast<GfxOutputCreateInfoOffscreen&>(*infos.front());
        info.imageCount = 3;
        outputs.CreateOutput(info);
    }
    ~BenchGraphicsEngine() {
        if (engine != nullptr)
            engine->GetLogicalDevice()->WaitIdle();
    }

    ScratchFolder folder;
    std::unique_ptr<GraphicsEngine> engine;
};

// The program's shared engine, or null after marking the benchmark as skipped.
inline GraphicsEngine* GetSharedEngineOrSkip(benchmark::State& state) {
    static BenchGraphicsEngine shared;
    if (shared.engine == nullptr)
        state.SkipWithError("no engine: is VK_DRIVER_FILES set to lavapipe's driver file?");
    return shared.engine.get();
}

}  // namespace kesh::bench
