#pragma once

#include "viewer/state/Action.h"

#include <cstdint>

namespace kesh {

// A pick in the hot-path view: finds the node of the hot-path tree under the picked point
// and lists it with its ancestors, and its children, each with its share of the channel's
// time, in the state's HotPathSelectionState.
//
// A channel's tree is laid out along the hot-path time axis: the root spans [0, its time],
// and the children of a node follow one another from the node's left edge, each as wide as
// its time. Vertically the tree fills the channel's metric row from the bottom up, one
// "activityHeight" band per level; the root's children are level 0.
class ActionHotPathSelect : public Action {
public:
    ActionHotPathSelect(int64_t time, int32_t y) : selectTime(time), selectY(y) {}

    // Clears the previous pick first. False without a hot path, without an activity-channel
    // row strictly around `selectY`, or when the row's channel is not in the hot path; true
    // with empty lists when the point lies beyond the children at the picked level.
    bool Do(AppState& state) override;

    // Along the hot-path time axis.
    int64_t selectTime;
    // In metric-content points: 0 is the top of the first metric row, before scrolling.
    int32_t selectY;
};

}  // namespace kesh
