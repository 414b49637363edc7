#pragma once

#include "viewer/data/ProfilerDataReader.h"
#include "viewer/data/Timespan.h"

#include "kesh-core/ArrayProxy.h"
#include "kesh-core/IO/MappedFile.h"
#include "kesh-core/Tasks/SharedPromiseState.h"

#include <boost/container/small_vector.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace kesh {

// The activities of a set of channels inside one span, aggregated into one call tree per
// channel: every distinct chain of nested activity names is one node, which carries the
// time its activities spent inside the span. Built on the task pool from a copy of a read
// snapshot; immutable once its promise holds it, so any thread may read it without a lock.
class HotPath {
public:
    struct Node {
        // Offset of the activity's name in the string table (the first stored copy of that
        // text); 0 in roots.
        uint32_t name = 0;
        // Of the first activity that filled the node; 0 in roots.
        uint8_t colour[3] = {0, 0, 0};
        // A root's is the span's duration; otherwise the summed time of its activities inside
        // the span.
        int64_t time = 0;
        int64_t parent = -1;
        // Largest time first.
        boost::container::small_vector<uint64_t, 8> children;
    };

    class NameKeys;

    // Builds one channel's tree from its activities in order of completion: an activity's
    // nested activities arrive before it, so the node that receives an activity is the one
    // they were attached to, and siblings of one name are merged while the tree grows.
    class TreeBuilder : public ConstActivityVisitor {
    public:
        TreeBuilder(HotPath& hotPath, ProfilerDataReader const& reader, NameKeys& names, uint64_t root);

        void VisitRecurringActivity(RecurringActivityValue const& activity) override;
        void VisitActivity(ActivityValue const& activity) override;
        void VisitOpenActivity(OpenActivityValue const& activity) override;

    private:
        void Add(uint8_t level, uint32_t name, uint8_t const (&colour)[3], int64_t time);
        int64_t ClippedTime(int64_t start, int64_t end) const;

        HotPath& hotPath;
        ProfilerDataReader const& reader;
        NameKeys& names;
        // The root at the bottom, then one node per nesting level.
        boost::container::small_vector<uint64_t, 16> stack;
    };

    // Queues the computation on the task pool and returns at once; the promise is fulfilled
    // with the finished hot path. The span, a copy of the reader and the channels (in order;
    // a channel listed twice is analysed twice and keeps its last root) go with the task.
    static std::shared_ptr<SharedPromiseState<std::shared_ptr<HotPath>>> Create(Timespan span,
                                                                                ProfilerDataReader const& reader,
                                                                                ArrayProxy<uint16_t const> channels);
    // The computation itself, on the calling thread.
    static std::shared_ptr<HotPath> Build(Timespan span, ProfilerDataReader const& reader,
                                          ArrayProxy<uint16_t const> channels);

    // The node's descendants at every depth; 0 for a leaf.
    uint64_t GetTotalNumChildren(Node const& node) const;
    // The node's name as of the snapshot; empty for roots and for offsets outside the table.
    std::string_view GetName(Node const& node) const;
    // The index of the channel's root; none for a channel that was not analysed.
    std::optional<uint64_t> GetRoot(uint16_t channelID) const;

    Timespan span;
    boost::container::small_vector<Node, 1024> nodes;
    std::unordered_map<uint16_t, uint64_t> roots;
    // Nodes merged away while building, reused before new ones are appended.
    boost::container::small_vector<uint64_t, 128> freeList;
    uint32_t stringsSize = 0;
    std::shared_ptr<MappedFile> strings;

private:
    uint64_t NewNode();
    // Merges the last child of `parent` into an earlier sibling of the same name, if any;
    // the other children have pairwise different names already.
    void MergeLastChild(uint64_t parent);
    void MergeInto(uint64_t survivor, uint64_t merged);
    void SortChildren(uint64_t node);
};

}  // namespace kesh
