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
    // How often the loop may render: at most once a frame interval, and after a pass that
    // rendered nothing (no output has an image) not before the idle wait is over. A stop
    // cuts either wait short.
    struct Pacing {
        std::chrono::microseconds frameInterval{16'667};
        std::chrono::milliseconds idleWait{5};
    };

    // Not started; the engine and the strategy must outlive the thread's running.
    RenderThread(GraphicsEngine& engine, RenderStrategy& strategy);
    RenderThread(GraphicsEngine& engine, RenderStrategy& strategy, Pacing pacing);
    // Stops the thread and waits for it; the graphics lock must be free.
    ~RenderThread() override;

    void LockGraphics() override { graphicsLock.LockWrite(); }
    void UnlockGraphics() override { graphicsLock.UnlockWrite(); }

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

    GraphicsEngine& engine;
    RenderStrategy& strategy;
    ReadWriteCriticalSection graphicsLock;
    Pacing const pacing;
    std::atomic<uint64_t> renderedFrames{0};
    std::atomic<uint64_t> idlePasses{0};
};

}  // namespace kesh
