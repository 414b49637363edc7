#pragma once

// What building a hot path takes besides the hot path itself: the per-node records of a build,
// the memory kept from one build to the next, and the state one build shares among its
// channels' builders. Private to HotPath.cpp and HotPathParts.cpp.

#include "viewer/data/CityHash.h"
#include "viewer/data/HotPath.h"
#include "viewer/data/MappedStringsArray.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace kesh {

namespace hotpath {

inline constexpr uint32_t kNone = std::numeric_limits<uint32_t>::max();
inline constexpr uint8_t kNoColour[3] = {0, 0, 0};

inline int64_t WrappingAdd(int64_t a, int64_t b) {
    return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}

inline int64_t WrappingSubtract(int64_t a, int64_t b) {
    return static_cast<int64_t>(static_cast<uint64_t>(a) - static_cast<uint64_t>(b));
}

// Three bytes by name: a copy of an array this short becomes a call to memmove.
inline void CopyColour(uint8_t const (&from)[3], uint8_t (&to)[3]) {
    to[0] = from[0];
    to[1] = from[1];
    to[2] = from[2];
}

inline uint64_t Mix(uint64_t key) {
    // The finaliser of MurmurHash3: node indices and name offsets are far from random.
    key ^= key >> 33;
    key *= 0xff51afd7ed558ccdull;
    key ^= key >> 33;
    key *= 0xc4ceb9fe1a85ec53ull;
    return key ^ (key >> 33);
}

// Asks the system to back a vector's reserved memory with large pages where it can: a hot
// path of a million nodes would otherwise take a fault at the first write to each of
// thousands of small pages. Only a hint.
template <typename T>
inline void AskForLargePages(std::vector<T> const& vector) {
    uintptr_t const pageSize = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    uintptr_t const begin = (reinterpret_cast<uintptr_t>(vector.data()) + pageSize - 1) & ~(pageSize - 1);
    uintptr_t const end = reinterpret_cast<uintptr_t>(vector.data() + vector.capacity()) & ~(pageSize - 1);
    if (end > begin)
        madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

// Roots, plus the rows and running activities of the channels in the buckets that overlap
// the span: every node of a hot path comes from one of them.
inline uint64_t MostNodes(Timespan span, ProfilerDataReader const& reader, ArrayProxy<uint16_t const> channels) {
    uint64_t most = channels.size();
    for (uint16_t const channelID : channels) {
        auto const open = reader.openActivities.find(channelID);
        if (open != reader.openActivities.end())
            most += open->second.size();
        for (DataBucketReader const& bucket : reader.buckets) {
            if (bucket.timespan.end <= span.start || bucket.timespan.start >= span.end)
                continue;
            auto const channel = bucket.activityChannels.find(channelID);
            if (channel != bucket.activityChannels.end())
                most += channel->second.recurringActivities.size() + channel->second.activities.size();
        }
    }
    return most;
}

// Per node while building: its time, how many children it has, and the first few of them in
// place, so that finding a child of a name reads this node alone, and summing the time of a
// node found reads the line its own children are found in next. A free place has the name
// kNone, which no name key is (a key is the offset of a text's first byte in a table of at
// most 4 GiB), and the child kNone, as has the place after the last, which stands for "none
// of them".
struct BuildNode {
    static constexpr uint32_t kInPlace = 3;

    int64_t time = 0;
    uint32_t childCount = 0;
    uint32_t childNames[kInPlace] = {kNone, kNone, kNone};
    uint32_t children[kInPlace + 1] = {kNone, kNone, kNone, kNone};
};
static_assert(sizeof(BuildNode) == 40);

// An activity of the outermost activity being assembled, in the order its stack entry was
// made: a parent always comes before what is nested in it.
struct Waiting {
    uint32_t parent;  // among the waiting entries; kNone below the root
    uint32_t name;
    int64_t time;
    // Its part inside the span and inside its parents found so far: time = end - start. An
    // entry still waiting for its activity spans all time.
    int64_t start;
    int64_t end;
    uint8_t colour[3];
    bool filled;  // its own activity was visited
};

struct ChildSlot {
    uint64_t key = 0;
    uint32_t child = kNone;
};

// The first offset of a text; offset 0, the empty name, marks a free slot.
struct NameSlot {
    uint64_t hash = 0;
    uint32_t offset = 0;
    uint32_t length = 0;
};

// The name key and colour of a recurring activity, found once per ID.
struct RecurringName {
    uint32_t name = kNone;  // kNone until found
    uint8_t colour[3] = {0, 0, 0};
};

// What a build needs besides the hot path's own nodes.
struct ScratchMemory {
    std::vector<BuildNode> links;
    std::vector<Waiting> waiting;
    std::vector<uint32_t> placed;
    std::vector<ChildSlot> childSlots;
    std::vector<NameSlot> nameSlots;
    std::vector<RecurringName> recurringNames;
};

// A node of a part's own tree: what joining the part to the others needs of it. Its time and
// children are in the build's links.
struct PartNode {
    uint32_t name;
    uint32_t parent;  // kNone for the part's root
    uint8_t colour[3];
};
static_assert(sizeof(PartNode) == 12);

// One visited activity, as the walking thread hands it to the builder of a part.
struct Visit {
    int64_t time;
    uint32_t name;
    uint8_t level;
    uint8_t colour[3];
};
static_assert(sizeof(Visit) == 16);

// What the builder of a part needs: its own tree, which it builds as the whole hot path is
// built, and what joining it to the others takes.
struct PartMemory {
    ScratchMemory scratch;
    std::vector<PartNode> nodes;
    // The hot path's node of each of the part's nodes.
    std::vector<uint32_t> placedAt;
    // For each of the part's nodes met before, the first node of its path (as the joining
    // names nodes); for the others a mark.
    std::vector<uint64_t> firstOf;
    // Whether later parts add time to each of the part's nodes.
    std::vector<uint8_t> timeAdded;
    // The part's nodes whose children are ordered once every part is in.
    std::vector<uint32_t> orderedLast;
    // The children of each of the part's nodes: a run of `childList` from `childStart`.
    std::vector<uint32_t> childStart;
    std::vector<uint32_t> childList;
};

// Memory kept from one build to the next. The hot path of a session is built again whenever
// the user pans or zooms it, and on many machines the first write to fresh memory costs more
// than the build itself: the scratch of a build, and the node tables of a hot path nobody
// holds any more, wait here for the next build, and so do the parts' memory and the visits
// of a build in parts. Holds two builds' worth, as builds seldom overlap; small node tables
// are not worth keeping.
class MemoryPool {
public:
    static MemoryPool& Instance() {
        // Never destroyed: hot paths may be dropped during exit, after the pool's turn.
        static MemoryPool* const pool = new MemoryPool;
        return *pool;
    }

    std::unique_ptr<ScratchMemory> TakeScratch() { return Take(scratches); }
    void GiveScratch(std::unique_ptr<ScratchMemory> scratch) { Give(scratches, std::move(scratch), kKeptScratches); }
    std::unique_ptr<PartMemory> TakePart() { return Take(parts); }
    void GivePart(std::unique_ptr<PartMemory> part) { Give(parts, std::move(part), kKeptParts); }

    // Room for `count` visits, not initialised.
    std::unique_ptr<Visit[]> TakeVisits(size_t count) {
        {
            std::lock_guard<std::mutex> const guard(lock);
            if (visitsRoom >= count && visits != nullptr) {
                visitsRoom = 0;
                return std::move(visits);
            }
        }
        return std::unique_ptr<Visit[]>(new Visit[count]);
    }

    void GiveVisits(std::unique_ptr<Visit[]> room, size_t count) {
        std::lock_guard<std::mutex> const guard(lock);
        if (count > visitsRoom) {
            visits = std::move(room);
            visitsRoom = count;
        }
    }

    // The tables keep the size they had: filling them again overwrites every node.
    void TakeNodes(std::vector<HotPath::Node>& nodes, std::vector<uint32_t>& childIndices) {
        std::lock_guard<std::mutex> const guard(lock);
        if (nodeTables.empty())
            return;
        nodes = std::move(nodeTables.back().nodes);
        childIndices = std::move(nodeTables.back().childIndices);
        nodeTables.pop_back();
    }

    void GiveNodes(std::vector<HotPath::Node>&& nodes, std::vector<uint32_t>&& childIndices) {
        if (nodes.capacity() < kLeastKeptNodes)
            return;
        std::lock_guard<std::mutex> const guard(lock);
        if (nodeTables.size() < kKeptNodeTables)
            nodeTables.push_back({std::move(nodes), std::move(childIndices)});
    }

private:
    // A build in parts keys names per segment, and has a few parts per worker.
    static constexpr size_t kKeptScratches = 32;
    static constexpr size_t kKeptParts = 32;
    static constexpr size_t kKeptNodeTables = 2;
    static constexpr size_t kLeastKeptNodes = size_t{1} << 16;

    struct NodeTables {
        std::vector<HotPath::Node> nodes;
        std::vector<uint32_t> childIndices;
    };

    template <typename T>
    std::unique_ptr<T> Take(std::vector<std::unique_ptr<T>>& kept) {
        std::lock_guard<std::mutex> const guard(lock);
        if (kept.empty())
            return std::make_unique<T>();
        std::unique_ptr<T> memory = std::move(kept.back());
        kept.pop_back();
        return memory;
    }

    template <typename T>
    void Give(std::vector<std::unique_ptr<T>>& kept, std::unique_ptr<T> memory, size_t most) {
        std::lock_guard<std::mutex> const guard(lock);
        if (kept.size() < most)
            kept.push_back(std::move(memory));
    }

    std::mutex lock;
    std::vector<std::unique_ptr<ScratchMemory>> scratches;
    std::vector<NodeTables> nodeTables;
    std::vector<std::unique_ptr<PartMemory>> parts;
    std::unique_ptr<Visit[]> visits;
    size_t visitsRoom = 0;
};

// The part of [start, end] inside the span, as [first, second]: empty (first = second) when
// there is none. Its length is ClippedTime.
inline std::pair<int64_t, int64_t> ClippedSpan(Timespan span, int64_t start, int64_t end) {
    int64_t const s0 = span.start.GetNanos();
    int64_t const s1 = span.end.GetNanos();
    int64_t const from = std::clamp(start, s0, s1);
    return {from, std::max(from, std::min(end, s1))};
}

inline int64_t ClippedTime(Timespan span, int64_t start, int64_t end) {
    int64_t const s0 = span.start.GetNanos();
    int64_t const s1 = span.end.GetNanos();
    if (end < s0)
        return 0;
    // A damaged row that ends before it starts counts nothing.
    return std::max<int64_t>(0, std::min(s1, end) - std::clamp(start, s0, s1));
}

// A running activity counts until the span's end.
inline int64_t OpenTime(Timespan span, Time start) {
    int64_t const s0 = span.start.GetNanos();
    int64_t const s1 = span.end.GetNanos();
    return s1 - std::clamp(start.GetNanos(), s0, s1);
}

}  // namespace hotpath

// The state of one build, shared by the channels' builders.
struct HotPath::BuildScratch {
    // A part's builder is handed name keys made already and keys none itself.
    enum class Names { Keyed, Given };

    BuildScratch(ProfilerDataReader const& snapshot, hotpath::ScratchMemory& scratchMemory, Names names = Names::Keyed)
        : reader(snapshot), memory(scratchMemory) {
        memory.links.clear();
        memory.waiting.clear();
        memory.placed.clear();
        std::fill(memory.childSlots.begin(), memory.childSlots.end(), hotpath::ChildSlot{});
        if (names == Names::Given)
            return;
        std::fill(memory.nameSlots.begin(), memory.nameSlots.end(), hotpath::NameSlot{});
        memory.recurringNames.assign(reader.liveRecurringActivities.size(), hotpath::RecurringName{});
        recurringNames = memory.recurringNames.data();
        recurringCount = memory.recurringNames.size();
    }

    // A node's children beyond the few it holds in place are found through a table from
    // (parent, name) to the child.
    template <typename NodeType>
    uint32_t AddNode(std::vector<NodeType>& table, uint32_t parent, uint32_t name, uint8_t const (&colour)[3]) {
        uint32_t const index = static_cast<uint32_t>(table.size());
        NodeType& node = table.emplace_back();
        node.name = name;
        hotpath::CopyColour(colour, node.colour);
        if constexpr (std::is_same_v<NodeType, Node>)
            node.parent = parent == hotpath::kNone ? -1 : static_cast<int64_t>(parent);
        else
            node.parent = parent;
        memory.links.emplace_back();
        if (parent == hotpath::kNone)
            return index;
        hotpath::BuildNode& parentNode = memory.links[parent];
        uint32_t const count = parentNode.childCount++;
        if (count < hotpath::BuildNode::kInPlace) {
            parentNode.childNames[count] = name;
            parentNode.children[count] = index;
        } else if (count == hotpath::BuildNode::kInPlace) {
            for (uint32_t place = 0; place < hotpath::BuildNode::kInPlace; ++place)
                InsertChild(parent, parentNode.childNames[place], parentNode.children[place]);
            InsertChild(parent, name, index);
        } else {
            InsertChild(parent, name, index);
        }
        return index;
    }

    // The first child of the name; hotpath::kNone without one.
    [[gnu::always_inline]] uint32_t FindChild(uint32_t parent, uint32_t name) const {
        hotpath::BuildNode const& parentNode = memory.links[parent];
        uint32_t const count = parentNode.childCount;
        if (count > hotpath::BuildNode::kInPlace)
            return FindIndexedChild(parent, name);
        // Which of a few siblings has the name is seldom predictable, so all are compared
        // without a branch: the first place of the name, or the one after the last.
        static_assert(hotpath::BuildNode::kInPlace == 3);
        uint32_t const matches = static_cast<uint32_t>(parentNode.childNames[0] == name) |
                                 static_cast<uint32_t>(parentNode.childNames[1] == name) << 1 |
                                 static_cast<uint32_t>(parentNode.childNames[2] == name) << 2 | 1u << 3;
        return parentNode.children[std::countr_zero(matches)];
    }

    // One name per text. The store keeps a copy of a named activity's name per activity, so
    // the offsets of two activities called alike differ: nodes are keyed by the offset of the
    // first copy of the text met in this build, and siblings then compare by that key.
    uint32_t NameKey(uint32_t offset) {
        std::string_view const text = reader.GetName(offset);
        if (text.empty())
            return 0;
        auto& slots = memory.nameSlots;
        if ((namesUsed + 1) * 2 > slots.size())
            GrowNames();
        size_t const mask = slots.size() - 1;
        uint64_t const hash = CityHash64(text.data(), text.size());
        for (size_t i = hash & mask;; i = (i + 1) & mask) {
            hotpath::NameSlot& slot = slots[i];
            if (slot.offset == 0) {
                slot = {hash, offset, static_cast<uint32_t>(text.size())};
                ++namesUsed;
                return offset;
            }
            if (slot.hash == hash && slot.length == text.size() &&
                std::memcmp(reader.GetName(slot.offset).data(), text.data(), text.size()) == 0)
                return slot.offset;
        }
    }

    // The name key and colour of a recurring activity, those of its ID's row: rows are stored
    // at the index of their ID, and a damaged table is searched from its start. An ID
    // without a row gets the empty name and no colour.
    [[gnu::always_inline]] hotpath::RecurringName const& FindRecurring(uint32_t recurringID) {
        if (recurringID < recurringCount && recurringNames[recurringID].name != hotpath::kNone) [[likely]]
            return recurringNames[recurringID];
        return FindRecurringRow(recurringID);
    }

    // The first sight of an ID.
    [[gnu::noinline]] hotpath::RecurringName const& FindRecurringRow(uint32_t recurringID) {
        auto& names = memory.recurringNames;
        hotpath::RecurringName found;
        ArrayProxy<LiveRecurringActivity const> const rows = reader.liveRecurringActivities;
        LiveRecurringActivity const* row = nullptr;
        if (recurringID < rows.size() && rows[recurringID].recurringID == recurringID) {
            row = &rows[recurringID];
        } else {
            auto const match = std::find_if(rows.begin(), rows.end(), [recurringID](LiveRecurringActivity const& candidate) {
                return candidate.recurringID == recurringID;
            });
            row = match != rows.end() ? match : nullptr;
        }
        found.name = row != nullptr ? NameKey(row->nameOffset) : 0;
        if (row != nullptr)
            std::copy(row->colour, row->colour + 3, found.colour);
        if (recurringID < names.size())
            return names[recurringID] = found;
        unlisted = found;
        return unlisted;
    }

    ProfilerDataReader const& reader;
    hotpath::ScratchMemory& memory;
    // `memory.recurringNames`, which keeps its size through the build.
    hotpath::RecurringName* recurringNames = nullptr;
    size_t recurringCount = 0;
    // The entries of the outermost activity being assembled are the first `waitingCount` of
    // `memory.waiting`, which always has room for another stack's worth: `waitingEntries`
    // holds its `waitingRoom` entries.
    static constexpr size_t kMostLevels = size_t{std::numeric_limits<uint8_t>::max()} + 1;
    hotpath::Waiting* waitingEntries = nullptr;
    size_t waitingRoom = 0;
    size_t waitingCount = 0;
    // The stack entries waiting for their activity, outermost first: indices of waiting
    // entries, one per nesting level at most.
    uint32_t stack[kMostLevels];
    size_t depth = 0;
    // Per stack entry, the earliest start and latest end of the activities that wait below
    // it: when its own activity does not cover them all (input that overlaps without
    // nesting), they are cut to it.
    int64_t nestedFirst[kMostLevels];
    int64_t nestedLast[kMostLevels];
    // A stack entry whose activity never came, met before the channel's end, marks input
    // that does not nest: a part that meets one cannot be joined to its neighbours by name.
    bool unfilledBeforeEnd = false;
    // The first node made for the entries still waiting at the channel's end; past the last
    // node while there were none.
    uint32_t firstNodeAtEnd = hotpath::kNone;

    void ClearWaiting() {
        waitingCount = 0;
        if (memory.waiting.size() < kMostLevels)
            memory.waiting.resize(kMostLevels);
        waitingEntries = memory.waiting.data();
        waitingRoom = memory.waiting.size();
    }

    // A child counts towards its parent only for its part inside it: cuts everything waiting
    // below the entry `first` to [start, end], and each to its own parent's part, and takes
    // the times of those cut.
    [[gnu::noinline]] void CutNestedTo(uint32_t first, int64_t start, int64_t end) {
        for (size_t i = first + 1; i < waitingCount; ++i) {
            hotpath::Waiting& entry = waitingEntries[i];
            bool const direct = entry.parent == first;
            int64_t const parentStart = direct ? start : waitingEntries[entry.parent].start;
            int64_t const parentEnd = direct ? end : waitingEntries[entry.parent].end;
            entry.start = std::max(entry.start, parentStart);
            entry.end = std::max(entry.start, std::min(entry.end, parentEnd));
            if (entry.filled)
                entry.time = entry.end - entry.start;
        }
    }

    [[gnu::noinline]] void MakeRoomForWaiting() {
        memory.waiting.resize(std::max(memory.waiting.size() * 2, waitingCount + kMostLevels));
        waitingEntries = memory.waiting.data();
        waitingRoom = memory.waiting.size();
    }

private:
    static uint64_t ChildKey(uint32_t parent, uint32_t name) { return uint64_t{parent} << 32 | name; }

    uint32_t FindIndexedChild(uint32_t parent, uint32_t name) const {
        auto const& slots = memory.childSlots;
        size_t const mask = slots.size() - 1;
        uint64_t const key = ChildKey(parent, name);
        for (size_t i = hotpath::Mix(key) & mask;; i = (i + 1) & mask) {
            if (slots[i].child == hotpath::kNone)
                return hotpath::kNone;
            if (slots[i].key == key)
                return slots[i].child;
        }
    }

    // Keeps the child a key has.
    void InsertChild(uint32_t parent, uint32_t name, uint32_t child) {
        auto& slots = memory.childSlots;
        if ((childrenIndexed + 1) * 2 > slots.size())
            GrowChildren();
        size_t const mask = slots.size() - 1;
        uint64_t const key = ChildKey(parent, name);
        for (size_t i = hotpath::Mix(key) & mask;; i = (i + 1) & mask) {
            if (slots[i].child == hotpath::kNone) {
                slots[i] = {key, child};
                ++childrenIndexed;
                return;
            }
            if (slots[i].key == key)
                return;
        }
    }

    void GrowChildren() {
        std::vector<hotpath::ChildSlot> old = std::move(memory.childSlots);
        memory.childSlots.assign(std::max<size_t>(64, old.size() * 2), hotpath::ChildSlot{});
        childrenIndexed = 0;
        for (hotpath::ChildSlot const& slot : old) {
            if (slot.child != hotpath::kNone)
                InsertChild(static_cast<uint32_t>(slot.key >> 32), static_cast<uint32_t>(slot.key), slot.child);
        }
    }

    void GrowNames() {
        std::vector<hotpath::NameSlot> old = std::move(memory.nameSlots);
        auto& slots = memory.nameSlots;
        slots.assign(std::max<size_t>(256, old.size() * 2), hotpath::NameSlot{});
        size_t const mask = slots.size() - 1;
        for (hotpath::NameSlot const& slot : old) {
            if (slot.offset == 0)
                continue;
            size_t i = slot.hash & mask;
            while (slots[i].offset != 0)
                i = (i + 1) & mask;
            slots[i] = slot;
        }
    }

    size_t childrenIndexed = 0;
    size_t namesUsed = 0;
    // The answer for an ID past the table, which has no place among the others.
    hotpath::RecurringName unlisted;
};

// Called once per activity: inlined into the visits.
[[gnu::always_inline]] inline void HotPath::TreeBuilder::Add(uint8_t level, uint32_t name,
                                                             uint8_t const (&colour)[3], int64_t start,
                                                             int64_t end) {
    // One stack entry per nesting level down to the activity's; its nested activities,
    // visited before it, wait below the entry it is about to fill. The entry on top takes
    // the activity whatever its level, as the levels of odd input may skip.
    uint32_t* const stack = scratch.stack;
    size_t depth = scratch.depth;
    if (depth <= level) {
        size_t count = scratch.waitingCount;
        if (scratch.waitingRoom < count + BuildScratch::kMostLevels) [[unlikely]]
            scratch.MakeRoomForWaiting();
        hotpath::Waiting* const entries = scratch.waitingEntries;
        uint32_t parent = depth == 0 ? hotpath::kNone : stack[depth - 1];
        do {
            // Field by field: a copy of a whole new entry reads back parts of two stores.
            hotpath::Waiting& made = entries[count];
            made.parent = parent;
            made.name = 0;
            made.time = 0;
            made.start = std::numeric_limits<int64_t>::min();
            made.end = std::numeric_limits<int64_t>::max();
            made.filled = false;
            scratch.nestedFirst[depth] = std::numeric_limits<int64_t>::max();
            scratch.nestedLast[depth] = std::numeric_limits<int64_t>::min();
            parent = static_cast<uint32_t>(count++);
            stack[depth++] = parent;
        } while (depth <= level);
        scratch.waitingCount = count;
    }
    --depth;
    if (scratch.nestedFirst[depth] < start || scratch.nestedLast[depth] > end) [[unlikely]]
        scratch.CutNestedTo(stack[depth], start, end);
    if (depth != 0) {
        scratch.nestedFirst[depth - 1] = std::min(scratch.nestedFirst[depth - 1], start);
        scratch.nestedLast[depth - 1] = std::max(scratch.nestedLast[depth - 1], end);
    }
    hotpath::Waiting& entry = scratch.waitingEntries[stack[depth]];
    entry.name = name;
    entry.time = end - start;
    entry.start = start;
    entry.end = end;
    hotpath::CopyColour(colour, entry.colour);
    entry.filled = true;
    scratch.depth = depth;
    if (depth == 0)
        PlaceWaiting();
}

}  // namespace kesh
