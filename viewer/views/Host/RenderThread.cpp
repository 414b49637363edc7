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

void RenderThread::Run() {
    Logger::Instance().Print(LogLevel::Info, "Hello from the RenderThread.");
    // Presentation does not pace the loop everywhere (a virtual X server shows every image at
    // once), so the loop keeps to the frame interval itself instead of spinning a core.
    Clock::time_point nextFrame = Clock::now();
    while (!IsStopRequested()) {
        bool rendered = false;
        {
            ScopedReadLock frameLock(graphicsLock);
            rendered = engine.RenderFrame(strategy);
            (rendered ? renderedFrames : idlePasses).fetch_add(1, std::memory_order_relaxed);
        }
        if (!rendered) {
            GetWakeEvent().WaitForTrigger(static_cast<unsigned>(pacing.idleWait.count()));
            nextFrame = Clock::now();
            continue;
        }
        // A late frame starts the schedule afresh rather than rendering a burst to catch up.
        nextFrame = std::max(nextFrame + pacing.frameInterval, Clock::now());
        if (unsigned const wait = MillisecondsUntil(nextFrame); wait > 0)
            GetWakeEvent().WaitForTrigger(wait);
    }
}

}  // namespace kesh
