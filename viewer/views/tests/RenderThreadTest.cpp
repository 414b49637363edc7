// The render thread's loop and graphics lock on lavapipe, without JUCE; the suite also runs
// under ThreadSanitizer.
#include "viewer/views/Host/RenderThread.h"

#include "kesh-core/tests/LogCapture.h"
#include "kesh-core/tests/WaitUntil.h"
#include "kesh-gfx/kesh-vkengine/tests/EngineTestSupport.h"
#include "kesh-gfx/kesh-vkll/Device/tests/VulkanTestInstance.h"
#include "viewer/views/ClearPass.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

namespace kesh {
namespace {

// Clears every output; tells whether a frame is being rendered.
class ClearingStrategy : public RenderStrategy {
public:
    bool IsFrameNeeded() override { return needed.load(); }
    void PrepareFrame(Blackboard&) override { inFrame.store(true); }
    void BuildFrameGraph(FrameGraphBuilder& builder, Blackboard& blackboard) override {
        OutputSetup const* setup = blackboard.Get<OutputSetup>();
        for (uint64_t i = 0; setup != nullptr && i < setup->count; ++i)
            builder.frameGraph.AddPass(std::make_unique<ClearPass>(i, std::array<float, 4>{0, 0, 1, 1}));
    }
    void FinishFrame(Blackboard&) override { inFrame.store(false); }

    std::atomic<bool> inFrame{false};
    std::atomic<bool> needed{true};
};

// Without the validation layer: its own threads race under ThreadSanitizer, which would hide
// what this suite is about.
std::unique_ptr<GraphicsEngine> CreateEngine() {
    return GraphicsEngine::Create(test::GetTestProduct(), {}, {}, nullptr);
}

TEST(RenderThreadTest, StopDuringTheIdleWaitWakesTheThread) {
    test::EngineTestEnvironment environment;
    std::unique_ptr<GraphicsEngine> engine = CreateEngine();
    ASSERT_NE(engine, nullptr);
    test::LogCapture log;
    ClearingStrategy strategy;
    // Without outputs no frame renders, so the thread waits: here far longer than any test.
    RenderThread thread(*engine, strategy, RenderThread::Pacing{.idleWait = std::chrono::minutes(5)});
    thread.Start();
    ASSERT_TRUE(test::WaitUntil([&] { return thread.GetIdlePasses() >= 1; }));
    auto const before = std::chrono::steady_clock::now();
    thread.Stop();
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(60));
    EXPECT_FALSE(thread.IsRunning());
    EXPECT_EQ(thread.GetRenderedFrames(), 0u);
    EXPECT_EQ(std::count(log.texts.begin(), log.texts.end(), "Hello from the RenderThread."), 1);
}

TEST(RenderThreadTest, GraphicsLockKeepsFramesOut) {
    test::EngineTestEnvironment environment;
    std::unique_ptr<GraphicsEngine> engine = CreateEngine();
    ASSERT_NE(engine, nullptr);
    GfxOutputManager& outputs = *engine->GetOutputManager();
    GfxOutputTypeID const type = outputs.RegisterOutputType(std::make_unique<GfxOutputTypeOffscreen>(64, 32));
    ASSERT_TRUE(test::CreateOffscreenOutput(outputs, type).IsValid());
    ClearingStrategy strategy;
    RenderThread thread(*engine, strategy);
    thread.Start();
    ASSERT_TRUE(test::WaitUntil([&] { return thread.GetRenderedFrames() >= 2; }));

    // Each time the main thread holds the write side, no frame is under way and none starts.
    for (int round = 0; round < 5; ++round) {
        thread.LockGraphics();
        EXPECT_FALSE(strategy.inFrame.load());
        uint64_t const frames = thread.GetRenderedFrames();
        std::this_thread::sleep_for(std::chrono::milliseconds(40));
        EXPECT_EQ(thread.GetRenderedFrames(), frames);
        EXPECT_FALSE(strategy.inFrame.load());
        thread.UnlockGraphics();
        ASSERT_TRUE(test::WaitUntil([&] { return thread.GetRenderedFrames() > frames; }));
    }
    thread.Stop();
    engine->GetLogicalDevice()->WaitIdle();
}

// Only the first frame, requested ones and those the strategy needs are rendered; a request
// ends the idle wait at once, and so does the main thread's turn with the graphics lock.
TEST(RenderThreadTest, RendersOnlyNeededOrRequestedFrames) {
    test::EngineTestEnvironment environment;
    std::unique_ptr<GraphicsEngine> engine = CreateEngine();
    ASSERT_NE(engine, nullptr);
    GfxOutputManager& outputs = *engine->GetOutputManager();
    GfxOutputTypeID const type = outputs.RegisterOutputType(std::make_unique<GfxOutputTypeOffscreen>(64, 32));
    ASSERT_TRUE(test::CreateOffscreenOutput(outputs, type).IsValid());
    ClearingStrategy strategy;
    strategy.needed = false;
    // An idle wait longer than any test: only a wake-up ends it.
    RenderThread thread(*engine, strategy, RenderThread::Pacing{.idleWait = std::chrono::minutes(5)});
    thread.Start();

    // 1. The first frame, then nothing: the thread waits.
    ASSERT_TRUE(test::WaitUntil([&] { return thread.GetRenderedFrames() == 1 && thread.GetIdlePasses() >= 1; }));
    // 2. Wake-ups without a need or a request end the wait, but render nothing.
    for (uint64_t wakes = 0; wakes < 3; ++wakes) {
        uint64_t const idle = thread.GetIdlePasses();
        thread.Wake();
        ASSERT_TRUE(test::WaitUntil([&] { return thread.GetIdlePasses() > idle; }));
    }
    EXPECT_EQ(thread.GetRenderedFrames(), 1u);
    // 3. A request, then the main thread's turn with the lock: one frame each, at once.
    thread.RequestFrame();
    ASSERT_TRUE(test::WaitUntil([&] { return thread.GetRenderedFrames() == 2; }));
    thread.LockGraphics();
    thread.UnlockGraphics();
    ASSERT_TRUE(test::WaitUntil([&] { return thread.GetRenderedFrames() == 3; }));
    // 4. A strategy that needs frames gets them one after the other (offscreen outputs don't
    // wait for a display, so the shortest frame interval paces them).
    strategy.needed = true;
    thread.Wake();
    ASSERT_TRUE(test::WaitUntil([&] { return thread.GetRenderedFrames() >= 6; }));
    thread.Stop();
    EXPECT_FALSE(engine->WasPacedByPresentation());
    engine->GetLogicalDevice()->WaitIdle();
}

}  // namespace
}  // namespace kesh
