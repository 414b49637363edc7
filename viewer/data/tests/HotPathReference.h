/*
 * Turns a snapshot's activities into one tree per requested channel, where siblings of the same
 * name become one node with their times added up. All the work happens in the constructor: the
 * reader hands each activity to a Builder, which only records it; Builder::Finish then cuts the
 * records and replays them into the shared node array, merging as it goes; a last pass sorts the
 * trees held in roots. Nodes refer to each other by index, since the array may move as it grows.
 * Names are looked up in the reader, which is held by reference and so must outlive this object.
 */
#pragma once

#include "viewer/data/HotPath.h"
#include "viewer/data/ProfilerDataReader.h"

#include <boost/container/small_vector.hpp>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace kesh::test {

// The hot path built node by node, as it was first written: every visit fills the node on
// top of a stack of placeholders, which is then merged by a scan of its siblings, moving
// whole subtrees and recycling merged nodes through a free list. A channel's visits are first
// cut, parents before children, to the part inside the activity that fills their parent's
// placeholder, as activities that overlap without nesting count. Kept to check the hot path
// against and to time it by.
class HotPathReference {
public:
    struct Node {
        // An offset into the snapshot's names, which KeyOf makes the same for equal texts, so that
        // names compare as integers; 0 for an unfilled placeholder or an activity without a name.
        uint32_t name = 0;
        uint8_t colour[3] = {0, 0, 0};
        int64_t time = 0;
        // An index into nodes, signed so that -1 can mark a root.
        int64_t parent = -1;
        boost::container::small_vector<uint64_t, 8> children;
    };

    HotPathReference(Timespan analysedSpan, ProfilerDataReader const& reader, ArrayProxy<uint16_t const> channels)
        : span(analysedSpan), snapshot(reader), recurringKeys(reader.liveRecurringActivities.size(), kUnknown) {
        for (uint16_t const channelID : channels) {
            uint64_t const root = nodes.size();
            // A root holds the length of the whole span, however little of it the activities
            // cover.
            nodes.emplace_back().time = Subtract(span.end.GetNanos(), span.start.GetNanos());
            // A channel listed twice gets a second tree, whose root replaces the first one here.
            roots.insert_or_assign(channelID, root);
            Builder builder(*this, root);
            reader.VisitActivitiesInCompletionOrder(span, channelID, builder);
            builder.Finish();
        }
        for (auto const& [channelID, root] : roots)
            SortChildren(root);
    }

    std::string_view GetName(Node const& node) const { return snapshot.GetName(node.name); }

    Timespan span;
    boost::container::small_vector<Node, 1024> nodes;
    std::unordered_map<uint16_t, uint64_t> roots;
    // Indices of merged nodes. They stay in nodes with stale contents until NewNode hands them out
    // again, so walk the trees from roots rather than nodes from end to end.
    boost::container::small_vector<uint64_t, 128> freeList;

private:
    static constexpr uint32_t kUnknown = std::numeric_limits<uint32_t>::max();

    // Adds as unsigned, where overflow wraps; overflow in signed arithmetic would be undefined.
    static int64_t Add(int64_t a, int64_t b) {
        return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
    }
    static int64_t Subtract(int64_t a, int64_t b) {
        return static_cast<int64_t>(static_cast<uint64_t>(a) - static_cast<uint64_t>(b));
    }

    class Builder : public ConstActivityVisitor {
    public:
        Builder(HotPathReference& hotPath, uint64_t root) : path(hotPath) { stack.push_back(root); }

        void VisitRecurringActivity(RecurringActivityValue const& activity) override {
            // Name and colour come from the recurring activity's row; without a row the visit
            // still counts, with key 0 and no colour.
            LiveRecurringActivity const* row = path.FindRecurring(activity.recurringID);
            Keep(activity.level, path.KeyOfRecurring(activity.recurringID, row), row != nullptr ? row->colour : kNoColour,
                 activity.start, Add(activity.start, activity.duration));
        }
        void VisitActivity(ActivityValue const& activity) override {
            Keep(activity.level, path.KeyOf(activity.nameOffset), activity.colour, activity.start,
                 Add(activity.start, activity.duration));
        }
        void VisitOpenActivity(OpenActivityValue const& activity) override {
            // An open activity has no end yet, so it counts up to the end of the span. Kinds other
            // than the two handled here add nothing.
            int64_t const s1 = path.span.end.GetNanos();
            if (activity.kind == OpenActivityValue::Recurring) {
                LiveRecurringActivity const* row = path.FindRecurring(activity.recurringIDOrName);
                Keep(activity.level, path.KeyOfRecurring(activity.recurringIDOrName, row),
                     row != nullptr ? row->colour : kNoColour, activity.start.GetNanos(), s1);
            } else if (activity.kind == OpenActivityValue::Named) {
                // Keep takes a reference to an array of exactly three elements, hence the copy.
                uint8_t const colour[3] = {activity.colour[0], activity.colour[1], activity.colour[2]};
                Keep(activity.level, path.KeyOf(activity.recurringIDOrName), colour, activity.start.GetNanos(), s1);
            }
        }

        // Cuts each visit to its parent's, then fills the tree with them in their order.
        void Finish() {
            // The placeholders as Fill makes them: each one's parent, and the visit that fills it.
            std::vector<int64_t> parentOf;
            // -1 as long as no visit has filled the placeholder.
            std::vector<int64_t> filledBy;
            std::vector<int64_t> placeholderOf(visits.size());
            // Mirrors Fill's stack, with -1 for the root: a visit at level L fills the entry at
            // depth L + 1, so L + 2 entries must be open. A first visit at level 1 opens
            // placeholders 0 and 1 and fills 1; a visit at level 0 after it fills 0 and so becomes
            // its parent.
            std::vector<int64_t> open = {-1};
            for (size_t i = 0; i < visits.size(); ++i) {
                while (open.size() < static_cast<size_t>(visits[i].level) + 2) {
                    parentOf.push_back(open.back());
                    filledBy.push_back(-1);
                    open.push_back(static_cast<int64_t>(parentOf.size()) - 1);
                }
                placeholderOf[i] = open.back();
                filledBy[static_cast<size_t>(open.back())] = static_cast<int64_t>(i);
                open.pop_back();
            }
            // Parents are visited after their children: from the last visit back.
            for (size_t i = visits.size(); i-- > 0;) {
                int64_t parent = parentOf[static_cast<size_t>(placeholderOf[i])];
                // An ancestor that no visit filled has no times to cut by, so the nearest filled
                // one above it is the bound. If there is none, Keep's cut to the span is enough.
                while (parent >= 0 && filledBy[static_cast<size_t>(parent)] < 0)
                    parent = parentOf[static_cast<size_t>(parent)];
                if (parent < 0)
                    continue;
                // The parent lies later in visits, so it has already been cut to its own parent
                // and the cuts carry down: with [0, 10] over [5, 20] over [8, 18], the second
                // becomes [5, 10] and then the third [8, 10].
                Kept const& bound = visits[static_cast<size_t>(filledBy[static_cast<size_t>(parent)])];
                Kept& visit = visits[i];
                visit.start = std::max(visit.start, bound.start);
                // A visit wholly outside its parent gets no length, rather than a negative one.
                visit.end = std::max(visit.start, std::min(visit.end, bound.end));
            }
            for (Kept const& visit : visits)
                Fill(visit.level, visit.name, visit.colour, visit.end - visit.start);
        }

    private:
        static constexpr uint8_t kNoColour[3] = {0, 0, 0};

        // A visit's part inside the span, [start, end].
        struct Kept {
            uint8_t level;
            uint32_t name;
            uint8_t colour[3];
            int64_t start;
            int64_t end;
        };

        // Outside the span a visit is kept with no time, as it still has to fill its placeholder:
        // in a span [150, 1000], [120, 140] becomes [150, 150]. std::clamp requires that the span
        // does not end before it starts.
        void Keep(uint8_t level, uint32_t name, uint8_t const (&colour)[3], int64_t start, int64_t end) {
            int64_t const s0 = path.span.start.GetNanos();
            int64_t const s1 = path.span.end.GetNanos();
            int64_t const from = std::clamp(start, s0, s1);
            visits.push_back({level, name, {colour[0], colour[1], colour[2]}, from, std::max(from, std::min(end, s1))});
        }

        void Fill(uint8_t level, uint32_t name, uint8_t const (&colour)[3], int64_t time) {
            while (stack.size() < static_cast<size_t>(level) + 2) {
                uint64_t const parent = stack.back();
                // NewNode may move the whole array, so parent and child are looked up by index
                // after it and no reference is held across it.
                uint64_t const child = path.NewNode();
                path.nodes[child].parent = static_cast<int64_t>(parent);
                path.nodes[parent].children.push_back(child);
                stack.push_back(child);
            }
            Node& node = path.nodes[stack.back()];
            node.name = name;
            std::copy(colour, colour + 3, node.colour);
            node.time = time;
            // The filled node is the last child of the new stack top and its own children are
            // complete, so it can be merged now.
            stack.pop_back();
            path.MergeLastChild(stack.back());
        }

        HotPathReference& path;
        // Node indices from the root down to the deepest open placeholder. The root is never
        // popped, as Fill first makes the stack at least two deep.
        std::vector<uint64_t> stack;
        std::vector<Kept> visits;
    };

    // The first offset seen for a text becomes its key, across all channels. An empty text gives
    // 0, the name an unfilled node has.
    uint32_t KeyOf(uint32_t offset) {
        std::string_view const text = snapshot.GetName(offset);
        if (text.empty())
            return 0;
        return byText.try_emplace(text, offset).first->second;
    }

    // Tries the row at index recurringID first, then scans them all; null if no row has the ID.
    LiveRecurringActivity const* FindRecurring(uint32_t recurringID) const {
        ArrayProxy<LiveRecurringActivity const> const rows = snapshot.liveRecurringActivities;
        if (recurringID < rows.size() && rows[recurringID].recurringID == recurringID)
            return &rows[recurringID];
        for (LiveRecurringActivity const& row : rows) {
            if (row.recurringID == recurringID)
                return &row;
        }
        return nullptr;
    }

    // Remembers the keys of IDs below the number of rows; a larger ID is looked up by text each
    // time.
    uint32_t KeyOfRecurring(uint32_t recurringID, LiveRecurringActivity const* row) {
        if (row == nullptr)
            return 0;
        if (recurringID >= recurringKeys.size())
            return KeyOf(row->nameOffset);
        if (recurringKeys[recurringID] == kUnknown)
            recurringKeys[recurringID] = KeyOf(row->nameOffset);
        return recurringKeys[recurringID];
    }

    uint64_t NewNode() {
        uint64_t index;
        if (!freeList.empty()) {
            index = freeList.back();
            freeList.pop_back();
            // Resets the old name, colour, time and parent, which merging leaves in place.
            nodes[index] = Node();
        } else {
            index = nodes.size();
            nodes.emplace_back();
        }
        return index;
    }

    // Earlier siblings came through here when they were filled, so their names already differ and
    // at most one can match. The survivor keeps its place and colour.
    void MergeLastChild(uint64_t parent) {
        auto& children = nodes[parent].children;
        if (children.size() < 2)
            return;
        uint64_t const last = children.back();
        uint32_t const name = nodes[last].name;
        for (size_t i = 0; i + 1 < children.size(); ++i) {
            if (nodes[children[i]].name == name) {
                uint64_t const survivor = children[i];
                children.pop_back();
                MergeInto(survivor, last);
                return;
            }
        }
    }

    // Creates no nodes, so references into nodes stay valid throughout a merge, including the one
    // MergeLastChild holds.
    void MergeInto(uint64_t survivor, uint64_t merged) {
        nodes[survivor].time = Add(nodes[survivor].time, nodes[merged].time);
        boost::container::small_vector<uint64_t, 8> const moved = std::move(nodes[merged].children);
        nodes[merged].children.clear();
        // Only the children survivor had at the start are searched, as the moved ones already
        // differ in name among themselves. Merging a(b:2 c:1) into a(b:5) gives b:7 and hangs c:1
        // over with its subtree.
        size_t const ownChildren = nodes[survivor].children.size();
        for (uint64_t const child : moved) {
            uint32_t const name = nodes[child].name;
            auto const& children = nodes[survivor].children;
            auto const match = std::find_if(children.begin(), children.begin() + static_cast<ptrdiff_t>(ownChildren),
                                            [&](uint64_t own) { return nodes[own].name == name; });
            if (match != children.begin() + static_cast<ptrdiff_t>(ownChildren)) {
                MergeInto(*match, child);
            } else {
                nodes[child].parent = static_cast<int64_t>(survivor);
                nodes[survivor].children.push_back(child);
            }
        }
        freeList.push_back(merged);
    }

    // Longest first. std::sort keeps no fixed order among equal times, so a comparison with
    // another tree can't rely on how ties fall.
    void SortChildren(uint64_t node) {
        auto& children = nodes[node].children;
        std::sort(children.begin(), children.end(),
                  [this](uint64_t a, uint64_t b) { return nodes[a].time > nodes[b].time; });
        for (size_t i = 0; i < nodes[node].children.size(); ++i)
            SortChildren(nodes[node].children[i]);
    }

    ProfilerDataReader const& snapshot;
    std::vector<uint32_t> recurringKeys;
    // The keys are views and not copies, so the text behind them must stay in place while the
    // trees are built.
    std::unordered_map<std::string_view, uint32_t> byText;
};

}  // namespace kesh::test
