// Render threads loading a program for the first time while the main thread preloads every
// program: each program and each module variant ends up cached once, and every thread gets
// the cached handle.
#include "kesh-gfx/kesh-vkengine/Shaders/ShaderManager.h"

#include "kesh-gfx/kesh-vkengine/Shaders/tests/ShaderTestFolder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace kesh {
namespace {

class ShaderThreadsTest : public test::ShaderManagerDeviceTest {};

TEST_F(ShaderThreadsTest, LoadsRacingAPreloadCacheEachProgramOnce) {
    constexpr int kThreads = 4;
    constexpr int kLoadsPerThread = 3;
    shaders.Write("fill.vert", test::kTriangleVert);
    shaders.Write("red.frag", test::kRedFrag);
    shaders.Write("blue.frag", test::kBlueFrag);
    // "late" is what the threads load; the preload reaches it last, after compiling the rest.
    std::string programs;
    for (char const* define : {"A", "B", "C", "D"}) {
        programs += std::string("<Program id=\"") + define + "\"><Define name=\"" + define +
                    "\"/><Module id=\"fill.vert\"/><Module id=\"red.frag\"/></Program>";
    }
    programs += R"(<Program id="late"><Module id="fill.vert"/><Module id="blue.frag"/></Program>)";
    shaders.WritePrograms(programs);
    manager->AddShaderBin(shaders.MakeBin());

    std::atomic<int> ready{0};
    std::vector<std::vector<uint64_t>> ids(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            ready.fetch_add(1);
            while (ready.load() <= kThreads) {
            }
            for (int i = 0; i < kLoadsPerThread; ++i)
                ids[t].push_back(manager->LoadProgram(ProgramID("late")).GetID());
        });
    }
    while (ready.load() < kThreads) {
    }
    ready.fetch_add(1);
    EXPECT_TRUE(manager->PreloadAllPrograms());
    for (std::thread& thread : threads)
        thread.join();

    uint64_t const cached = manager->LoadProgram(ProgramID("late")).GetID();
    ASSERT_NE(cached, 0u);
    for (std::vector<uint64_t> const& threadIDs : ids)
        EXPECT_EQ(threadIDs, std::vector<uint64_t>(kLoadsPerThread, cached));
    // Five programs; "late" shares the plain vertex variant with nobody, the others their
    // fragment module per define: 4 x 2 + 2 variants.
    ShaderManager::Stats const stats = manager->GetStats();
    EXPECT_EQ(stats.numPrograms, 5u);
    EXPECT_EQ(stats.numModules, 10u);
}

}  // namespace
}  // namespace kesh
