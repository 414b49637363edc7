#include "viewer/views/Host/RenderThread.h"

#include "kesh-core/Logging/Logger.h"
#include "kesh-gfx/kesh-vkengine/GraphicsEngine.h"

#include <algorithm>

namespace kesh {

namespace {

using Clock = std::chrono::steady_clock;

// Whole milliseconds up to `deadline`, rounded up, so that the wait never ends early.
unsigned MillisecondsUntil(Clock::time_point deadline) {
    auto const remaining = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    return static_cast<unsigned>(std::max<int64_t>(remaining.count(), 0));
}

}  // namespace

RenderThread::RenderThread(GraphicsEngine& graphicsEngine, RenderStrategy& renderStrategy)
    : RenderThread(graphicsEngine, renderStrategy, Pacing{}) {}

RenderThread::RenderThread(GraphicsEngine& graphicsEngine, RenderStrategy& renderStrategy, Pacing framePacing)
    : Thread("RenderThread"), engine(graphicsEngine), strategy(renderStrategy), pacing(framePacing) {}

RenderThread::~RenderThread() { Thread::Stop(kWaitForever); }

void RenderThread::RequestFrame() {
    engine.RequestFrame();
    Wake();
}

void RenderThread::Run() {
    Logger::Instance().Print(LogLevel::Info, "Hello from the RenderThread.");
    Clock::time_point nextFrame = Clock::now();
    while (!IsStopRequested()) {
        bool rendered = false;
        bool paced = false;
        {
            ScopedReadLock frameLock(graphicsLock);
            rendered = engine.RenderFrame(strategy);
            paced = rendered && engine.WasPacedByPresentation();
            (rendered ? renderedFrames : idlePasses).fetch_add(1, std::memory_order_relaxed);
        }
        if (!rendered) {
            // No frame was needed or none could be rendered: new state, input or a frame
            // request ends the wait early.
            GetWakeEvent().WaitForTrigger(static_cast<unsigned>(pacing.idleWait.count()));
            nextFrame = Clock::now();
            continue;
        }
        // Waiting for the display to take an image paced this frame already.
        if (paced) {
            nextFrame = Clock::now();
            continue;
        }
        // A late frame starts the schedule afresh rather than rendering a burst to catch up.
        nextFrame = std::max(nextFrame + pacing.shortestFrameInterval, Clock::now());
        WaitUntil(nextFrame);
    }
}

void RenderThread::WaitUntil(Clock::time_point deadline) const {
    while (!IsStopRequested()) {
        unsigned const wait = MillisecondsUntil(deadline);
        if (wait == 0)
            return;
        GetWakeEvent().WaitForTrigger(wait);
    }
}

}  // namespace kesh
