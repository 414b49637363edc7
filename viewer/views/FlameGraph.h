#pragma once

#include <cstdint>

namespace kesh {

class AppState;
class PassProcessorGfx;

// One activity channel's activities in one timeline row: every activity a bar over its time
// span, its stack level the band it sits in (level 0 at the row's bottom), its name written
// into it when the bar is wide enough, cut to fit. Completed activities are read from the rows
// of the buckets in view (those whose records went up) and drawn as one instanced draw: bars at
// least a pixel wide as stored, narrower ones as the runs of pixel columns they cover, so that
// a frame costs about the row's pixel columns and levels, however many activities are in view.
// Running ones are written each frame and reach the last time of the data. Made on the stack
// for one row of one frame, after the pass's viewport was set to the row; render thread only.
class FlameGraph {
public:
    explicit FlameGraph(uint16_t channel) : channelID(channel) {}

    // The bars. Nothing without a frame, with a zero span or viewport, or when the program
    // can't be set up. A completed recurring activity whose ID has no row in the reader is left
    // out, as is an open one; so are levels whose band lies above the row.
    void RenderActivities(PassProcessorGfx& pass, AppState const& state) const;
    // The names of the completed activities on screen and at least one widest character plus
    // the margins long. Nothing without a font manager or font, or with a zero span or width.
    void RenderLabels(PassProcessorGfx& pass, AppState const& state) const;

    uint16_t channelID;
};

}  // namespace kesh
