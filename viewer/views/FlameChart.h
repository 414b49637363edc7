#pragma once

#include "viewer/data/HotPath.h"

#include <boost/container/small_vector.hpp>

#include <cstddef>
#include <cstdint>

namespace kesh {

class AppState;
class PassProcessorGfx;

// One channel's hot-path tree as a flame chart: every node a bar as wide as its time, a
// node's children side by side from its left edge one row higher, the root's children along
// the bottom; names on the bars wide enough for them. All bars are one instanced draw of the
// program "ActivityChannels". Made on the stack for one row of one frame, after the pass's
// viewport was set to the row; render thread only.
class FlameChart {
public:
    // One node of the walk: its offset from the root's start, its time and its depth (0 for
    // the root's children).
    struct Placed {
        HotPath::Node const* node = nullptr;
        int64_t offset = 0;
        int64_t duration = 0;
        uint32_t depth = 0;
    };

    FlameChart(HotPath::Node const* rootNode, int64_t windowStart, int64_t windowEnd)
        : root(rootNode), start(windowStart), end(windowEnd) {}

    // Visits the root's descendants depth first, children in order, each child's offset the
    // running sum of its elder siblings' times from its parent's offset. Child indices outside
    // the hot path's nodes are skipped.
    // A template, so that the visit of each of a frame's many nodes is a direct call.
    template <typename Visit>
    static void WalkTree(HotPath const& hotPath, HotPath::Node const& rootNode, Visit&& visit);

    // The bars. Nothing for a root without children, without the state's hot path, with a
    // zero window or viewport, or when the program can't be set up.
    void RenderActivities(PassProcessorGfx& pass, AppState const& state) const;
    // The names of the nodes at least one widest character plus the margins long. Nothing
    // without a font manager or font, or with a zero window or width.
    void RenderLabels(PassProcessorGfx& pass, AppState const& state) const;

    HotPath::Node const* root;
    int64_t start;
    int64_t end;
};

template <typename Visit>
void FlameChart::WalkTree(HotPath const& hotPath, HotPath::Node const& rootNode, Visit&& visit) {
    // One entry per open level: the node, the next child to visit and the running offset.
    struct Level {
        HotPath::Node const* node;
        size_t next;
        int64_t offset;
    };
    boost::container::small_vector<Level, 32> stack{{&rootNode, 0, 0}};
    while (!stack.empty()) {
        Level& level = stack.back();
        if (level.next == level.node->children.size()) {
            stack.pop_back();
            continue;
        }
        uint64_t const index = level.node->children[level.next++];
        if (index >= hotPath.nodes.size())
            continue;
        HotPath::Node const& child = hotPath.nodes[index];
        Placed const placed{&child, level.offset, child.time, static_cast<uint32_t>(stack.size() - 1)};
        level.offset += child.time;
        visit(placed);
        stack.push_back({&child, 0, placed.offset});
    }
}

}  // namespace kesh
