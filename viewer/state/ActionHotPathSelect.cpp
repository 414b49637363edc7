/*
 * Resolves a picked point to a node in three steps: the metric rows give the channel, the height
 * above the row's bottom gives the level, and a walk down from the channel's root, guided by time,
 * gives the node. The children's shares are then listed, followed by the chain of parent links
 * from the node upwards. The old lists are cleared before the first check, so a pick that finds
 * nothing also removes the previous result.
 */
#include "viewer/state/ActionHotPathSelect.h"

#include "viewer/state/AppState.h"
#include "viewer/state/CopyOnWrite.h"

#include "kesh-gui/UITheme.h"

#include <optional>

namespace kesh {
namespace {

// Divides in double and narrows the quotient, since a float holds only 24 significant bits and
// would round large times first. `whole` must not be zero.
float Fraction(int64_t part, int64_t whole) {
    return static_cast<float>(static_cast<double>(part) / static_cast<double>(whole));
}

}  // namespace

bool ActionHotPathSelect::Do(AppState& state) {
    HotPathSelectionState& selection = CopyOnWrite(state.hotPathSelection);
    selection.children.clear();
    selection.stack.clear();
    selection.selectTime = selectTime;
    selection.selectY = selectY;

    HotPath const* const hotPath = state.hotPath->hotPath.get();
    if (hotPath == nullptr)
        return false;

    // The activity-channel row whose band holds the pick strictly inside.
    std::optional<uint16_t> channel;
    int64_t bottom = 0;
    int64_t top = 0;
    for (MetricState const& row : state.session->metrics->metrics) {
        // Rows stack without gaps: heights 50 and 100 give the bands 0 to 50 and 50 to 150. A pick
        // at 50 lies on the border and matches neither.
        bottom = top + row.heightPt;
        if (row.type == MetricState::Type::ActivityChannel && top < selectY && selectY < bottom) {
            channel = row.channel;
            break;
        }
        top = bottom;
    }
    if (!channel.has_value())
        return false;
    std::optional<uint64_t> const root = hotPath->GetRoot(*channel);
    if (!root.has_value() || hotPath->nodes.empty() || *root >= hotPath->nodes.size())
        return false;

    int64_t const activityHeight = UITheme::Instance().PointSizeOr("activityHeight", 24);
    // Counts whole bands up from the row's bottom: with bottom 150, height 24 and a pick at 120,
    // 30 / 24 gives level 1. A height of zero or less falls back to level 0 instead of dividing by
    // it.
    int64_t const level = activityHeight > 0 ? (bottom - selectY) / activityHeight : 0;

    // Down one level per band, each time into the child whose extent reaches the pick; a
    // point on the border between two siblings belongs to the left one.
    uint64_t picked = *root;
    // Not reset on the way down, because a node's first child starts at the node's own left edge;
    // it moves only past skipped siblings.
    int64_t left = 0;
    // Level 0 already needs one descent from the root, hence `<=`. The root itself can therefore
    // not end up as the picked node.
    for (int64_t step = 0; step <= level; ++step) {
        bool descended = false;
        for (uint64_t child : hotPath->nodes[picked].children) {
            int64_t const right = left + hotPath->nodes[child].time;
            if (right >= selectTime) {
                picked = child;
                descended = true;
                break;
            }
            left = right;
        }
        if (!descended)
            return true;
    }

    int64_t const rootTime = hotPath->nodes[*root].time;
    HotPath::Node const& pickedNode = hotPath->nodes[picked];
    for (uint64_t child : pickedNode.children) {
        HotPath::Node const& node = hotPath->nodes[child];
        selection.children.push_back({String(hotPath->GetName(node)), Fraction(node.time, rootTime), 0.0f});
    }
    // Lists the picked node first and its ancestors after it, and stops at the root, whose parent
    // is -1, without listing it.
    for (HotPath::Node const* node = &pickedNode; node->parent != -1;) {
        int64_t childrenTime = 0;
        for (uint64_t child : node->children)
            childrenTime += hotPath->nodes[child].time;
        selection.stack.push_back(
            {String(hotPath->GetName(*node)), Fraction(node->time, rootTime), Fraction(childrenTime, node->time)});
        node = &hotPath->nodes[static_cast<uint64_t>(node->parent)];
    }
    return true;
}

}  // namespace kesh
