#pragma once

#include "viewer/views/Input/Mouse.h"

#include <atomic>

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

// Where a requested dump of the frame graph goes: "GraphDump/graph.svg" in the product's
// temporary folder.
File GetGraphDumpFile();

}  // namespace kesh
