#pragma once

#include "kesh-core/Threading/ReadWriteCriticalSection.h"
#include "kesh-core/Threading/Thread.h"
#include "viewer/views/Host/VulkanView.h"

#include <chrono>

namespace kesh {

class GraphicsEngine;
class RenderStrategy;

// The one thread, "RenderThread", that renders the viewer's frames through the engine with
// the application as render strategy, and the graphics lock: the thread holds its read side
// for each whole frame; the main thread takes its write side (LockGraphics) while an
// output's window moves or resizes, and so always gets in between two frames.
class RenderThread : public VulkanView::PriorityLock, Thread {
public:
    // How often the loop may render. Where presentation waits for the display (a GPU's
    // swapchain in FIFO mode), it alone paces the loop. Elsewhere (offscreen outputs, a CPU
    // device, which shows every image at once even on a virtual X server) the loop renders at
    // most once a shortest frame interval rather than spinning a core. After a pass that rendered nothing the loop waits
    // at most the idle wait, cut short by a wake-up. A stop cuts either wait short.
    struct Pacing {
        std::chrono::microseconds shortestFrameInterval{16'667};
        std::chrono::milliseconds idleWait{5};
    };

    // Not started; the engine and the strategy must outlive the thread's running.
    RenderThread(GraphicsEngine& engine, RenderStrategy& strategy);
    RenderThread(GraphicsEngine& engine, RenderStrategy& strategy, Pacing pacing);
    // Stops the thread and waits for it; the graphics lock must be free.
    ~RenderThread() override;

    void LockGraphics() override { graphicsLock.LockWrite(); }
    // What the main thread changed under the lock (an output moved, resized, shown) is shown
    // at once: the next frame is rendered whatever the strategy says.
    void UnlockGraphics() override {
        graphicsLock.UnlockWrite();
        RequestFrame();
    }

    // Ends the idle wait early: something the strategy looks at changed (a new state, input).
    // Any thread.
    void Wake() { GetWakeEvent().Trigger(); }
    // The next frame is rendered whatever the strategy says (GraphicsEngine::RequestFrame),
    // without waiting out the idle wait. Any thread.
    void RequestFrame();

    // Starts the thread unless it runs.
    void Start() { Thread::Start(); }
    // Asks the thread to end and waits until it has.
    void Stop() { Thread::Stop(kWaitForever); }
    using Thread::IsRunning;

    // Passes of the loop so far, with and without a rendered frame.
    uint64_t GetRenderedFrames() const { return renderedFrames.load(std::memory_order_relaxed); }
    uint64_t GetIdlePasses() const { return idlePasses.load(std::memory_order_relaxed); }

private:
    void Run() override;
    // Waits until `deadline` unless a stop is requested; wake-ups before it do not end the wait.
    void WaitUntil(std::chrono::steady_clock::time_point deadline) const;

    GraphicsEngine& engine;
    RenderStrategy& strategy;
    ReadWriteCriticalSection graphicsLock;
    Pacing const pacing;
    std::atomic<uint64_t> renderedFrames{0};
    std::atomic<uint64_t> idlePasses{0};
};

}  // namespace kesh
