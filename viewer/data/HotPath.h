#pragma once

#include "viewer/data/ProfilerDataReader.h"
#include "viewer/data/Timespan.h"

#include "kesh-core/ArrayProxy.h"
#include "kesh-core/IO/MappedFile.h"
#include "kesh-core/Tasks/SharedPromiseState.h"

#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace kesh {

namespace hotpath {
struct PartNode;
}

// The activities of a set of channels inside one span, aggregated into one call tree per
// channel: every distinct chain of nested activity names is one node, which carries the
// time its activities spent inside the span. Built on the task pool from a copy of a read
// snapshot; immutable once its promise holds it, so any thread may read it without a lock.
//
// All nodes live in one vector and refer to each other by index; a node's children are a run
// of the hot path's one list of child indices. Node memory is taken once per build, never per
// node. A hot path is not copied: its nodes point into its own child list.
class HotPath {
public:
    // The indices of a node's children, largest time first.
    class ChildList {
    public:
        class Iterator {
        public:
            using iterator_category = std::random_access_iterator_tag;
            using value_type = uint64_t;
            using difference_type = std::ptrdiff_t;
            using pointer = void;
            using reference = uint64_t;

            Iterator() = default;
            explicit Iterator(uint32_t const* at) : position(at) {}
            uint64_t operator*() const { return *position; }
            uint64_t operator[](difference_type n) const { return position[n]; }
            Iterator& operator++() { return ++position, *this; }
            Iterator operator++(int) { return Iterator(position++); }
            Iterator& operator--() { return --position, *this; }
            Iterator operator--(int) { return Iterator(position--); }
            Iterator& operator+=(difference_type n) { return position += n, *this; }
            Iterator& operator-=(difference_type n) { return position -= n, *this; }
            friend Iterator operator+(Iterator it, difference_type n) { return it += n; }
            friend Iterator operator+(difference_type n, Iterator it) { return it += n; }
            friend Iterator operator-(Iterator it, difference_type n) { return it -= n; }
            friend difference_type operator-(Iterator a, Iterator b) { return a.position - b.position; }
            friend auto operator<=>(Iterator a, Iterator b) = default;

        private:
            uint32_t const* position = nullptr;
        };

        ChildList() = default;
        ChildList(uint32_t const* first, uint32_t count) : elements(first), numElements(count) {}

        size_t size() const { return numElements; }
        bool empty() const { return numElements == 0; }
        Iterator begin() const { return Iterator(elements); }
        Iterator end() const { return Iterator(elements + numElements); }
        // No bounds check: valid only below size().
        uint64_t operator[](size_t index) const { return elements[index]; }
        // Throws std::out_of_range at or past size().
        uint64_t at(size_t index) const;

    private:
        uint32_t const* elements = nullptr;
        uint32_t numElements = 0;
    };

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
        ChildList children;
    };

    struct BuildScratch;

    // Builds one channel's tree from its activities in order of completion: an activity's
    // nested activities arrive before it, so the activity that a stack entry waits for is
    // the parent of what was visited while it waited. Each outermost activity is assembled
    // with everything nested in it and then put into the tree from the top down, every node
    // finding its child of a name by a lookup, so siblings of one name share one node.
    class TreeBuilder : public ConstActivityVisitor {
    public:
        TreeBuilder(HotPath& hotPath, BuildScratch& scratch, uint32_t root);
        // Builds a part of a channel on its own, fed through Add, into nodes of its own.
        TreeBuilder(std::vector<hotpath::PartNode>& nodes, Timespan span, BuildScratch& scratch, uint32_t root);

        void VisitRecurringActivity(RecurringActivityValue const& activity) override;
        void VisitActivity(ActivityValue const& activity) override;
        void VisitOpenActivity(OpenActivityValue const& activity) override;

        // One visited activity, its name already a key of the build, with its part inside the
        // span, [start, end]: its time. The activities waiting below it count only inside it.
        void Add(uint8_t level, uint32_t name, uint8_t const (&colour)[3], int64_t start, int64_t end);

        // Puts the activities still waiting for their parents into the tree, below nameless
        // nodes; call after the channel's last visit.
        void Finish();

    private:
        void PlaceWaiting();

        // One of the two is set.
        std::vector<Node>* nodes = nullptr;
        std::vector<hotpath::PartNode>* partNodes = nullptr;
        Timespan span;
        BuildScratch& scratch;
        uint32_t root;
    };

    HotPath();
    ~HotPath();
    HotPath(HotPath const&) = delete;
    HotPath& operator=(HotPath const&) = delete;

    // Queues the computation on the task pool and returns at once; the promise is fulfilled
    // with the finished hot path. The span, a copy of the reader and the channels (in order;
    // a channel listed twice is analysed twice and keeps its last root) go with the task.
    static std::shared_ptr<SharedPromiseState<std::shared_ptr<HotPath>>> Create(Timespan span,
                                                                                ProfilerDataReader const& reader,
                                                                                ArrayProxy<uint16_t const> channels);
    // The computation itself, from the calling thread. A span of more than two parts' worth
    // of activities is walked in segments and built in parts of about `activitiesPerPart`
    // (runs of outermost activities) on the task pool's workers and the calling thread, and
    // the parts' trees are joined by name: the result is the one part's node for node.
    static constexpr uint64_t kActivitiesPerPart = uint64_t{1} << 16;
    static std::shared_ptr<HotPath> Build(Timespan span, ProfilerDataReader const& reader,
                                          ArrayProxy<uint16_t const> channels,
                                          uint64_t activitiesPerPart = kActivitiesPerPart);

    // The node's descendants at every depth; 0 for a leaf.
    uint64_t GetTotalNumChildren(Node const& node) const;
    // The node's name as of the snapshot; empty for roots and for offsets outside the table.
    std::string_view GetName(Node const& node) const;
    // The index of the channel's root; none for a channel that was not analysed.
    std::optional<uint64_t> GetRoot(uint16_t channelID) const;

    Timespan span;
    std::vector<Node> nodes;
    std::unordered_map<uint16_t, uint64_t> roots;
    uint32_t stringsSize = 0;
    std::shared_ptr<MappedFile> strings;

private:
    struct PartsBuild;

    // Lays every node's children out in `childIndices`, largest time first.
    void OrderChildren(BuildScratch& scratch);
    // The serial build; the parallel one, which returns empty when the input nests oddly.
    static std::shared_ptr<HotPath> BuildInOnePart(Timespan span, ProfilerDataReader const& reader,
                                                   ArrayProxy<uint16_t const> channels, uint64_t most);
    static std::shared_ptr<HotPath> BuildInParts(Timespan span, ProfilerDataReader const& reader,
                                                 ArrayProxy<uint16_t const> channels, uint64_t most,
                                                 uint64_t activitiesPerPart);

    // Every node's children, node after node; the nodes' child lists point into it.
    std::vector<uint32_t> childIndices;
};

}  // namespace kesh
