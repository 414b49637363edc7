#pragma once

#include "viewer/state/AppState.h"
#include "viewer/views/Input/Mouse.h"

#include "kesh-gfx/kesh-vkll/Output/GfxOutput.h"

#include <atomic>
#include <memory>
#include <optional>

namespace kesh {

class Blackboard;
class EngineStatsOverlay;
class File;
class StateMailbox;
class VView;
class ViewLoadProgress;
class WidgetViewPass;
struct FrameGraphBuilder;

// What the application puts into each frame of an open session, on the render thread: the
// newest state with the frame's visible window, the input of the view on show, that view's
// pass (or the load progress, or a plain clear), the statistics overlay and a requested dump
// of the frame graph. The application keeps every object named here for its life but the
// mailbox, which belongs to the session's state controller.
struct FrameSources {
    // The open session's render mailbox; null without a session, and then the frame stays empty.
    StateMailbox* renderMailbox = nullptr;
    VView& timelineView;
    VView& hotPathView;
    ViewLoadProgress& loadProgressView;
    WidgetViewPass& viewPass;
    InputEventQueue& inputQueue;
    EngineStatsOverlay& statsOverlay;
    // Exchanged with false; a true one dumps this frame's graph.
    std::atomic<bool>& dumpGraphRequested;
    // Read by the caller once per frame from the values the main thread writes.
    bool showStats = false;
    float displayScale = 1.0f;
};

// What a frame of the session shows.
enum class FrameContent {
    // No pass: no state or no output yet, or the output is not among the frame's.
    Nothing,
    // Only the clear of a timeline area without size.
    Clear,
    LoadProgress,
    // The timeline or the hot path.
    View,
};

// Builds the frame in this order: the newest state from the mailbox; nothing more before the
// view pass has an output; the visible window and display scale into the state; a clear in
// the view's colour alone while the timeline area has no size; the load progress while a file
// is read (input keeps waiting); else the state and the queued input to the view the session
// shows, the timeline or the hot path; the statistics overlay; the dump.
FrameContent BuildSessionFrame(FrameGraphBuilder& builder, Blackboard& blackboard, FrameSources const& sources);

// Tells, on the render thread before each frame, whether a frame built now could show
// something the last frame did not: a newly published state that differs from the last
// frame's (another sub-state, data snapshot, clock offset or row numbering), queued input, a
// requested dump, another view output or display scale, the statistics overlay switched on or
// off. Some frames always differ from the one before: those of a moving window (a live
// session that is not paused), of the load progress while a file is read, of a view whose
// last frame showed a spinner, and those with the statistics overlay. Output sizes, shader
// reloads and windows shown again are the engine's to tell (GraphicsEngine::RequestFrame).
class FrameChangeTracker {
public:
    // Takes the newest state from the mailbox. True when a frame is needed; its inputs are then
    // the ones the next call compares with. Without a mailbox a frame is needed only when the
    // last one had one.
    bool IsFrameNeeded(FrameSources const& sources);
    // Lets go of the last frame's sub-states (the session closes); the next call says yes.
    void Reset() { last.reset(); }

private:
    // The sub-states are held, not only their addresses, so that a new sub-state can never
    // take the address of one that was compared with.
    struct Inputs {
        StateMailbox const* mailbox = nullptr;
        std::shared_ptr<DataServerState const> dataServer;
        std::shared_ptr<SessionState const> session;
        std::shared_ptr<MetricsState const> metrics;
        std::shared_ptr<TimelineState const> timeline;
        std::shared_ptr<TimelineSelectionState const> timelineSelection;
        std::shared_ptr<HotPathState const> hotPath;
        std::shared_ptr<HotPathSelectionState const> hotPathSelection;
        Time clockOffset;
        uint32_t nextMetricID = 0;
        uint64_t readerBuild = 0;
        GfxOutputID output;
        float displayScale = 1.0f;
        bool showStats = false;

        // What a frame built now from `sources` and the mailbox's `state` (null for none) reads.
        static Inputs Of(FrameSources const& sources, AppState const* state);
        // Whether a frame built now would read the same, without copying anything.
        bool Matches(FrameSources const& sources, AppState const* state) const;
    };

    std::optional<Inputs> last;
};

// Where a requested dump of the frame graph goes: "GraphDump/graph.svg" in the product's
// temporary folder.
File GetGraphDumpFile();

}  // namespace kesh
