/*
 * Decides on the render thread whether a frame is worth building, and builds it.
 * FrameChangeTracker compares the sources and the newest state with what it recorded for the last
 * needed frame; BuildSessionFrame then takes the state from the mailbox itself, completes it with
 * the frame's time window and hands it to one view. Both read the same FrameSources, so anything
 * new that changes the picture has to be added to the tracker's Inputs as well, or an idle viewer
 * won't redraw for it.
 */
#include "viewer/app/FrameBuilder.h"

#include "viewer/state/StateMailbox.h"
#include "viewer/views/ClearPass.h"
#include "viewer/views/EngineStatsOverlay.h"
#include "viewer/views/Input/InputEventDispatcher.h"
#include "viewer/views/ScopeTraceRing.h"
#include "viewer/views/ViewLoadProgress.h"
#include "viewer/views/VView.h"
#include "viewer/views/WidgetViewPass.h"

#include "kesh-core/IO/File.h"
#include "kesh-core/ProductInfo.h"
#include "kesh-gfx/kesh-vkengine/Frame/Blackboard.h"
#include "kesh-gfx/kesh-vkengine/Frame/FrameGraph.h"
#include "kesh-gfx/kesh-vkengine/Frame/RenderStrategy.h"

#include <array>
#include <memory>

namespace kesh {

FrameContent BuildSessionFrame(FrameGraphBuilder& builder, Blackboard& blackboard, FrameSources const& sources) {
    ScopeTraceRing::Record("Building FrameGraph");
    Time const now = Time::Now();
    ScopeTraceRing::Record("Consuming graphics state");
    // Taken again, apart from the tracker's own look. A state published between the two is shown
    // now and still differs from the recorded one, which costs one more frame at most.
    AppState* const state = sources.renderMailbox != nullptr ? sources.renderMailbox->Take() : nullptr;
    if (state == nullptr)
        return FrameContent::Nothing;
    state->frameInfo.emplace();

    VView& view = state->session->activeView == ActiveView::HotPath ? sources.hotPathView : sources.timelineView;
    if (sources.viewPass.GetOutput() == GfxOutputID{})
        return FrameContent::Nothing;

    TimelineState const& timeline = *state->timeline;
    // A live window ends at the present on the session's clock, a paused one at its fixed end.
    // With now at 100 s, an offset of -20 s and a span of 10 s, the live window is 70 s to 80 s.
    Time const end = timeline.fixedEnd ? *timeline.fixedEnd : now + state->clockOffset;
    state->frameInfo->visibleSpan = {end - timeline.span, end};
    state->frameInfo->displayScale = sources.displayScale;

    SizePt const area = state->session->timelineSizePt;
    if (area.width == 0 || area.height == 0) {
        Vector4f const& color = view.GetClearColor();
        // The alpha is fixed at 1, whatever the view's colour holds.
        builder.frameGraph.AddPass(
            std::make_unique<ClearPass>(uint64_t{0}, std::array<float, 4>{color.x, color.y, color.z, 1.0f}));
        return FrameContent::Clear;
    }

    FrameContent content = FrameContent::Nothing;
    if (state->dataServer->state == ProfilerDataServer::State::FileReading) {
        // Input waits in the queue for the view that follows the loading.
        sources.loadProgressView.SetAppState(*state);
        if (sources.viewPass.AddToGraph(builder, blackboard, sources.loadProgressView))
            content = FrameContent::LoadProgress;
    } else {
        view.SetAppState(*state);
        ScopeTraceRing::Record("Dispatching inputs");
        // The view gets the state before the input, so that events act on what this frame shows,
        // and the input before its pass, so that their effect is drawn in this frame and not the
        // next.
        InputEventDispatcher dispatcher(view);
        dispatcher.DrainQueue(sources.inputQueue);
        if (sources.viewPass.AddToGraph(builder, blackboard, view))
            content = FrameContent::View;
    }

    OutputSetup const* setup = blackboard.Get<OutputSetup>();
    // Added after the view's pass. It depends on the frame's outputs and not on `content`, so it
    // can be added even when the view added nothing.
    if (sources.showStats && setup != nullptr && setup->count > 0)
        sources.statsOverlay.AddToGraph(builder.frameGraph);

    // The exchange makes one request dump one frame. The early returns above don't reach it, so a
    // request stays pending until a frame gets this far.
    if (sources.dumpGraphRequested.exchange(false)) {
        FrameGraphDebugSettings settings = builder.frameGraph.GetDebugSettings();
        settings.graphDumpFile = GetGraphDumpFile();
        builder.frameGraph.SetDebugSettings(settings);
    }
    return content;
}

// Without a state the sub-states stay null, which is how Matches recognises a last frame that had
// none.
FrameChangeTracker::Inputs FrameChangeTracker::Inputs::Of(FrameSources const& sources, AppState const* state) {
    Inputs inputs;
    inputs.mailbox = sources.renderMailbox;
    inputs.output = sources.viewPass.GetOutput();
    inputs.displayScale = sources.displayScale;
    inputs.showStats = sources.showStats;
    if (state != nullptr) {
        inputs.dataServer = state->dataServer;
        inputs.session = state->session;
        inputs.metrics = state->session->metrics;
        inputs.timeline = state->timeline;
        inputs.timelineSelection = state->timelineSelection;
        inputs.hotPath = state->hotPath;
        inputs.hotPathSelection = state->hotPathSelection;
        inputs.clockOffset = state->clockOffset;
        inputs.nextMetricID = state->nextMetricID;
        inputs.readerBuild = state->reader.build;
    }
    return inputs;
}

// Must compare every field that Of fills; one left out would let a change pass without a redraw.
bool FrameChangeTracker::Inputs::Matches(FrameSources const& sources, AppState const* state) const {
    if (mailbox != sources.renderMailbox || output != sources.viewPass.GetOutput() ||
        displayScale != sources.displayScale || showStats != sources.showStats)
        return false;
    if (state == nullptr)
        return dataServer == nullptr && session == nullptr && timeline == nullptr;
    // The sub-states held here keep their addresses from being reused, so addresses suffice.
    return dataServer.get() == state->dataServer.get() && session.get() == state->session.get() &&
           metrics.get() == state->session->metrics.get() && timeline.get() == state->timeline.get() &&
           timelineSelection.get() == state->timelineSelection.get() && hotPath.get() == state->hotPath.get() &&
           hotPathSelection.get() == state->hotPathSelection.get() && clockOffset == state->clockOffset &&
           nextMetricID == state->nextMetricID && readerBuild == state->reader.build;
}

bool FrameChangeTracker::IsFrameNeeded(FrameSources const& sources) {
    AppState const* const state = sources.renderMailbox != nullptr ? sources.renderMailbox->Take() : nullptr;
    bool changing = false;
    if (state != nullptr) {
        // The window follows the clock, the load progress turns, a view's spinner turns.
        VView const& view =
            state->session->activeView == ActiveView::HotPath ? sources.hotPathView : sources.timelineView;
        // These change with time alone, while the state's addresses stay the same, so the
        // comparison below can't notice them.
        changing = !state->timeline->fixedEnd || state->dataServer->state == ProfilerDataServer::State::FileReading ||
                   view.IsAnimating();
    }
    // Compared in place: an idle pass copies nothing.
    bool const needed = changing || sources.showStats || !last || !last->Matches(sources, state) ||
                        !sources.inputQueue.IsEmpty() || sources.dumpGraphRequested.load(std::memory_order_relaxed);
    // When no frame is needed, `last` already equals the current inputs. The queue and the dump
    // request are only looked at here; BuildSessionFrame consumes them, and until it does each
    // call says yes.
    if (needed)
        last = Inputs::Of(sources, state);
    return needed;
}

File GetGraphDumpFile() {
    return ProductInfo::GetCurrent().GetTempFolder().GetChildFile("GraphDump/").GetChildFile("graph.svg");
}

}  // namespace kesh
