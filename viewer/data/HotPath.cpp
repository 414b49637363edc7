#include "viewer/data/HotPath.h"

#include "viewer/data/CityHash.h"
#include "viewer/data/MappedStringsArray.h"

#include "kesh-core/Tasks/TaskManager.h"

#include <boost/container/small_vector.hpp>

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cassert>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <limits>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <thread>

namespace kesh {

namespace {

constexpr uint32_t kNone = std::numeric_limits<uint32_t>::max();
constexpr uint8_t kNoColour[3] = {0, 0, 0};

int64_t WrappingAdd(int64_t a, int64_t b) {
    return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}

int64_t WrappingSubtract(int64_t a, int64_t b) {
    return static_cast<int64_t>(static_cast<uint64_t>(a) - static_cast<uint64_t>(b));
}

uint64_t Mix(uint64_t key) {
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
void AskForLargePages(std::vector<T> const& vector) {
    uintptr_t const pageSize = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    uintptr_t const begin = (reinterpret_cast<uintptr_t>(vector.data()) + pageSize - 1) & ~(pageSize - 1);
    uintptr_t const end = reinterpret_cast<uintptr_t>(vector.data() + vector.capacity()) & ~(pageSize - 1);
    if (end > begin)
        madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

// Roots, plus the rows and running activities of the channels in the buckets that overlap
// the span: every node of a hot path comes from one of them.
uint64_t MostNodes(Timespan span, ProfilerDataReader const& reader, ArrayProxy<uint16_t const> channels) {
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
    std::vector<HotPath::Node> nodes;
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
// holds any more, wait here for the next build. Holds at most two of each, as builds seldom
// overlap; small node tables are not worth keeping.
class MemoryPool {
public:
    static MemoryPool& Instance() {
        // Never destroyed: hot paths may be dropped during exit, after the pool's turn.
        static MemoryPool* const pool = new MemoryPool;
        return *pool;
    }

    std::unique_ptr<ScratchMemory> TakeScratch() {
        std::lock_guard<std::mutex> const guard(lock);
        if (scratches.empty())
            return std::make_unique<ScratchMemory>();
        std::unique_ptr<ScratchMemory> scratch = std::move(scratches.back());
        scratches.pop_back();
        return scratch;
    }

    void GiveScratch(std::unique_ptr<ScratchMemory> scratch) {
        std::lock_guard<std::mutex> const guard(lock);
        if (scratches.size() < kKept)
            scratches.push_back(std::move(scratch));
    }

    std::unique_ptr<PartMemory> TakePart() {
        std::lock_guard<std::mutex> const guard(lock);
        if (parts.empty())
            return std::make_unique<PartMemory>();
        std::unique_ptr<PartMemory> part = std::move(parts.back());
        parts.pop_back();
        return part;
    }

    void GivePart(std::unique_ptr<PartMemory> part) {
        std::lock_guard<std::mutex> const guard(lock);
        if (parts.size() < kKeptParts)
            parts.push_back(std::move(part));
    }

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
        if (nodeTables.size() < kKept)
            nodeTables.push_back({std::move(nodes), std::move(childIndices)});
    }

private:
    // Two builds' worth: a build in parts keys names per segment.
    static constexpr size_t kKept = 32;
    static constexpr size_t kKeptParts = 64;
    static constexpr size_t kLeastKeptNodes = size_t{1} << 16;

    struct NodeTables {
        std::vector<HotPath::Node> nodes;
        std::vector<uint32_t> childIndices;
    };

    std::mutex lock;
    std::vector<std::unique_ptr<ScratchMemory>> scratches;
    std::vector<NodeTables> nodeTables;
    std::vector<std::unique_ptr<PartMemory>> parts;
    std::unique_ptr<Visit[]> visits;
    size_t visitsRoom = 0;
};

}  // namespace

// The state of one build, shared by the channels' builders.
struct HotPath::BuildScratch {
    // A part's builder is handed name keys made already and keys none itself.
    enum class Names { Keyed, Given };

    BuildScratch(ProfilerDataReader const& snapshot, ScratchMemory& scratchMemory, Names names = Names::Keyed)
        : reader(snapshot), memory(scratchMemory) {
        memory.links.clear();
        memory.waiting.clear();
        memory.placed.clear();
        std::fill(memory.childSlots.begin(), memory.childSlots.end(), ChildSlot{});
        if (names == Names::Given)
            return;
        std::fill(memory.nameSlots.begin(), memory.nameSlots.end(), NameSlot{});
        memory.recurringNames.assign(reader.liveRecurringActivities.size(), RecurringName{});
        recurringNames = memory.recurringNames.data();
        recurringCount = memory.recurringNames.size();
    }

    // A node's children beyond the few it holds in place are found through a table from
    // (parent, name) to the child.
    uint32_t AddNode(std::vector<Node>& table, uint32_t parent, uint32_t name, uint8_t const (&colour)[3]) {
        uint32_t const index = static_cast<uint32_t>(table.size());
        Node& node = table.emplace_back();
        node.name = name;
        std::copy(colour, colour + 3, node.colour);
        node.parent = parent == kNone ? -1 : static_cast<int64_t>(parent);
        memory.links.emplace_back();
        if (parent == kNone)
            return index;
        BuildNode& parentNode = memory.links[parent];
        uint32_t const count = parentNode.childCount++;
        if (count < BuildNode::kInPlace) {
            parentNode.childNames[count] = name;
            parentNode.children[count] = index;
        } else if (count == BuildNode::kInPlace) {
            for (uint32_t place = 0; place < BuildNode::kInPlace; ++place)
                InsertChild(parent, parentNode.childNames[place], parentNode.children[place]);
            InsertChild(parent, name, index);
        } else {
            InsertChild(parent, name, index);
        }
        return index;
    }

    // The first child of the name; kNone without one.
    [[gnu::always_inline]] uint32_t FindChild(uint32_t parent, uint32_t name) const {
        BuildNode const& parentNode = memory.links[parent];
        uint32_t const count = parentNode.childCount;
        if (count > BuildNode::kInPlace)
            return FindIndexedChild(parent, name);
        // Which of a few siblings has the name is seldom predictable, so all are compared
        // without a branch: the first place of the name, or the one after the last.
        static_assert(BuildNode::kInPlace == 3);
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
            NameSlot& slot = slots[i];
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
    [[gnu::always_inline]] RecurringName const& FindRecurring(uint32_t recurringID) {
        if (recurringID < recurringCount && recurringNames[recurringID].name != kNone) [[likely]]
            return recurringNames[recurringID];
        return FindRecurringRow(recurringID);
    }

    // The first sight of an ID.
    [[gnu::noinline]] RecurringName const& FindRecurringRow(uint32_t recurringID) {
        auto& names = memory.recurringNames;
        RecurringName found;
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
    ScratchMemory& memory;
    // `memory.recurringNames`, which keeps its size through the build.
    RecurringName* recurringNames = nullptr;
    size_t recurringCount = 0;
    // The entries of the outermost activity being assembled are the first `waitingCount` of
    // `memory.waiting`, which always has room for another stack's worth: `waitingEntries`
    // holds its `waitingRoom` entries.
    static constexpr size_t kMostLevels = size_t{std::numeric_limits<uint8_t>::max()} + 1;
    Waiting* waitingEntries = nullptr;
    size_t waitingRoom = 0;
    size_t waitingCount = 0;
    // The stack entries waiting for their activity, outermost first: indices of waiting
    // entries, one per nesting level at most.
    uint32_t stack[kMostLevels];
    size_t depth = 0;
    // A stack entry whose activity never came, met before the channel's end, marks input
    // that does not nest: a part that meets one cannot be joined to its neighbours by name.
    bool unfilledBeforeEnd = false;
    // The first node made for the entries still waiting at the channel's end; past the last
    // node while there were none.
    uint32_t firstNodeAtEnd = kNone;

    void ClearWaiting() {
        waitingCount = 0;
        if (memory.waiting.size() < kMostLevels)
            memory.waiting.resize(kMostLevels);
        waitingEntries = memory.waiting.data();
        waitingRoom = memory.waiting.size();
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
        for (size_t i = Mix(key) & mask;; i = (i + 1) & mask) {
            if (slots[i].child == kNone)
                return kNone;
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
        for (size_t i = Mix(key) & mask;; i = (i + 1) & mask) {
            if (slots[i].child == kNone) {
                slots[i] = {key, child};
                ++childrenIndexed;
                return;
            }
            if (slots[i].key == key)
                return;
        }
    }

    void GrowChildren() {
        std::vector<ChildSlot> old = std::move(memory.childSlots);
        memory.childSlots.assign(std::max<size_t>(64, old.size() * 2), ChildSlot{});
        childrenIndexed = 0;
        for (ChildSlot const& slot : old) {
            if (slot.child != kNone)
                InsertChild(static_cast<uint32_t>(slot.key >> 32), static_cast<uint32_t>(slot.key), slot.child);
        }
    }

    void GrowNames() {
        std::vector<NameSlot> old = std::move(memory.nameSlots);
        auto& slots = memory.nameSlots;
        slots.assign(std::max<size_t>(256, old.size() * 2), NameSlot{});
        size_t const mask = slots.size() - 1;
        for (NameSlot const& slot : old) {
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
    RecurringName unlisted;
};

uint64_t HotPath::ChildList::at(size_t index) const {
    if (index >= numElements)
        throw std::out_of_range("HotPath::ChildList::at");
    return elements[index];
}

HotPath::HotPath() = default;

HotPath::~HotPath() {
    MemoryPool::Instance().GiveNodes(std::move(nodes), std::move(childIndices));
}

HotPath::TreeBuilder::TreeBuilder(HotPath& path, BuildScratch& buildScratch, uint32_t rootNode)
    : TreeBuilder(path.nodes, path.span, buildScratch, rootNode) {}

HotPath::TreeBuilder::TreeBuilder(std::vector<Node>& builtNodes, Timespan analysedSpan, BuildScratch& buildScratch,
                                  uint32_t rootNode)
    : nodes(builtNodes), span(analysedSpan), scratch(buildScratch), root(rootNode) {
    scratch.ClearWaiting();
    scratch.depth = 0;
}

// Called once per activity: inlined into the visits.
[[gnu::always_inline]] inline void HotPath::TreeBuilder::Add(uint8_t level, uint32_t name,
                                                             uint8_t const (&colour)[3], int64_t time) {
    // One stack entry per nesting level down to the activity's; its nested activities,
    // visited before it, wait below the entry it is about to fill. The entry on top takes
    // the activity whatever its level, as the levels of odd input may skip.
    uint32_t* const stack = scratch.stack;
    size_t depth = scratch.depth;
    if (depth <= level) {
        size_t count = scratch.waitingCount;
        if (scratch.waitingRoom < count + BuildScratch::kMostLevels) [[unlikely]]
            scratch.MakeRoomForWaiting();
        Waiting* const entries = scratch.waitingEntries;
        uint32_t parent = depth == 0 ? kNone : stack[depth - 1];
        do {
            // Field by field: a copy of a whole new entry reads back parts of two stores.
            Waiting& made = entries[count];
            made.parent = parent;
            made.name = 0;
            made.time = 0;
            made.filled = false;
            parent = static_cast<uint32_t>(count++);
            stack[depth++] = parent;
        } while (depth <= level);
        scratch.waitingCount = count;
    }
    Waiting& entry = scratch.waitingEntries[stack[--depth]];
    entry.name = name;
    entry.time = time;
    std::copy(colour, colour + 3, entry.colour);
    entry.filled = true;
    scratch.depth = depth;
    if (depth == 0)
        PlaceWaiting();
}

namespace {

int64_t ClippedTime(Timespan span, int64_t start, int64_t end) {
    int64_t const s0 = span.start.GetNanos();
    int64_t const s1 = span.end.GetNanos();
    if (end < s0)
        return 0;
    // A damaged row that ends before it starts counts nothing.
    return std::max<int64_t>(0, std::min(s1, end) - std::clamp(start, s0, s1));
}

// A running activity counts until the span's end.
int64_t OpenTime(Timespan span, Time start) {
    int64_t const s0 = span.start.GetNanos();
    int64_t const s1 = span.end.GetNanos();
    return s1 - std::clamp(start.GetNanos(), s0, s1);
}

}  // namespace

void HotPath::TreeBuilder::VisitRecurringActivity(RecurringActivityValue const& activity) {
    RecurringName const& name = scratch.FindRecurring(activity.recurringID);
    Add(activity.level, name.name, name.colour,
        ClippedTime(span, activity.start, WrappingAdd(activity.start, activity.duration)));
}

void HotPath::TreeBuilder::VisitActivity(ActivityValue const& activity) {
    Add(activity.level, scratch.NameKey(activity.nameOffset), activity.colour,
        ClippedTime(span, activity.start, WrappingAdd(activity.start, activity.duration)));
}

void HotPath::TreeBuilder::VisitOpenActivity(OpenActivityValue const& activity) {
    int64_t const time = OpenTime(span, activity.start);
    if (activity.kind == OpenActivityValue::Recurring) {
        RecurringName const& name = scratch.FindRecurring(activity.recurringIDOrName);
        Add(activity.level, name.name, name.colour, time);
    } else if (activity.kind == OpenActivityValue::Named) {
        uint8_t const colour[3] = {activity.colour[0], activity.colour[1], activity.colour[2]};
        Add(activity.level, scratch.NameKey(activity.recurringIDOrName), colour, time);
    }
}

void HotPath::TreeBuilder::Finish() {
    // The entries still waiting are one outermost stack whose bottom never came, so every
    // node made for them is new: that is how the input ends, not a sign of odd nesting.
    bool const unfilledBefore = scratch.unfilledBeforeEnd;
    if (scratch.waitingCount != 0)
        scratch.firstNodeAtEnd = static_cast<uint32_t>(nodes.size());
    PlaceWaiting();
    scratch.unfilledBeforeEnd = unfilledBefore;
    scratch.depth = 0;
}

void HotPath::TreeBuilder::PlaceWaiting() {
    // From the top down: each activity joins its parent's child of its name, or becomes a new
    // child, which keeps the first colour. An entry whose activity never came (odd levels, or
    // the channel ended first) stays a nameless node of its own.
    auto& placed = scratch.memory.placed;
    size_t const count = scratch.waitingCount;
    if (placed.size() < count)
        placed.resize(count);
    Waiting const* const entries = scratch.waitingEntries;
    uint32_t* const nodeOf = placed.data();
    bool unfilled = false;
    for (size_t i = 0; i < count; ++i) {
        Waiting const& entry = entries[i];
        uint32_t const parent = entry.parent == kNone ? root : nodeOf[entry.parent];
        uint32_t node = entry.filled ? scratch.FindChild(parent, entry.name) : kNone;
        if (node == kNone)
            node = scratch.AddNode(nodes, parent, entry.name, entry.filled ? entry.colour : kNoColour);
        unfilled |= !entry.filled;
        int64_t& time = scratch.memory.links[node].time;
        time = WrappingAdd(time, entry.time);
        nodeOf[i] = node;
    }
    scratch.unfilledBeforeEnd |= unfilled;
    scratch.waitingCount = 0;
}

void HotPath::OrderChildren(BuildScratch& scratch) {
    // A child comes after its parent in `nodes`, so one pass in index order gives every node
    // its run of `childIndices` before any of its children is put into it, and a run is
    // ordered as soon as its last child is in: its nodes' times are still close in the cache.
    // The run's start and how much of it is filled take the places of the node's children
    // in place, which finding children by name no longer needs.
    size_t const count = nodes.size();
    childIndices.reserve(count);
    AskForLargePages(childIndices);
    childIndices.resize(count);
    uint32_t* const runs = childIndices.data();
    Node* const all = nodes.data();
    BuildNode* const links = scratch.memory.links.data();
    // Largest time first; equal times in the order the children were added.
    auto const before = [all](uint32_t a, uint32_t b) {
        return all[a].time != all[b].time ? all[a].time > all[b].time : a < b;
    };
    uint32_t used = 0;
    for (size_t index = 0; index < count; ++index) {
        Node& node = all[index];
        BuildNode& link = links[index];
        node.time = link.time;
        node.children = ChildList(runs + used, link.childCount);
        link.children[0] = used;
        link.children[1] = 0;
        used += link.childCount;
        if (node.parent < 0)
            continue;
        BuildNode& parentLink = links[node.parent];
        uint32_t* const run = runs + parentLink.children[0];
        uint32_t const filled = ++parentLink.children[1];
        run[filled - 1] = static_cast<uint32_t>(index);
        if (filled != parentLink.childCount || filled < 2)
            continue;
        if (filled == 2) {
            if (before(run[1], run[0]))
                std::swap(run[0], run[1]);
        } else {
            std::sort(run, run + filled, before);
        }
    }
    childIndices.resize(used);
}

std::shared_ptr<HotPath> HotPath::Build(Timespan span, ProfilerDataReader const& reader,
                                        ArrayProxy<uint16_t const> channels, uint64_t activitiesPerPart) {
    // At most one node per visible activity and one root per channel.
    uint64_t const most = MostNodes(span, reader, channels);
    activitiesPerPart = std::max<uint64_t>(activitiesPerPart, 1);
    // A small span is not worth the tasks; nor is a table of more nodes than indices reach.
    if (most < 2 * activitiesPerPart || most >= kNone)
        return BuildInOnePart(span, reader, channels, most);
    if (std::shared_ptr<HotPath> built = BuildInParts(span, reader, channels, most, activitiesPerPart))
        return built;
    return BuildInOnePart(span, reader, channels, most);
}

std::shared_ptr<HotPath> HotPath::BuildInOnePart(Timespan span, ProfilerDataReader const& reader,
                                                 ArrayProxy<uint16_t const> channels, uint64_t most) {
    auto hotPath = std::make_shared<HotPath>();
    hotPath->span = span;
    hotPath->stringsSize = reader.stringsSize;
    hotPath->strings = reader.strings;
    std::unique_ptr<ScratchMemory> memory = MemoryPool::Instance().TakeScratch();
    BuildScratch scratch(reader, *memory);
    MemoryPool::Instance().TakeNodes(hotPath->nodes, hotPath->childIndices);
    hotPath->nodes.clear();
    hotPath->childIndices.clear();
    // Reserved at once, so that the node table is never copied while it grows.
    hotPath->nodes.reserve(most);
    scratch.memory.links.reserve(most);
    AskForLargePages(hotPath->nodes);
    AskForLargePages(scratch.memory.links);
    for (uint16_t const channelID : channels) {
        uint32_t const root = scratch.AddNode(hotPath->nodes, kNone, 0, kNoColour);
        scratch.memory.links[root].time = WrappingSubtract(span.end.GetNanos(), span.start.GetNanos());
        hotPath->roots.insert_or_assign(channelID, root);
        TreeBuilder builder(*hotPath, scratch, root);
        reader.VisitActivitiesInCompletionOrder(span, channelID, builder);
        builder.Finish();
    }
    hotPath->OrderChildren(scratch);
    MemoryPool::Instance().GiveScratch(std::move(memory));
    return hotPath;
}

namespace {

// Runs numbered items of work on the calling thread and on the task pool's workers. Items are
// made available in order while the caller goes on with other work; each taker claims the next
// one, and the caller finally takes every item no worker took, so a caller that is itself a
// worker never waits for a task still queued behind it. Shared with the queued tasks, which may
// start after the caller has gone: they then find nothing to claim and touch nothing else.
class PartRunner {
public:
    explicit PartRunner(std::function<void(size_t)> itemWork) : work(std::move(itemWork)) {}

    // Makes the items below `count` available and asks the pool for a worker for each new one.
    static void Publish(std::shared_ptr<PartRunner> const& runner, size_t count) {
        size_t const before = runner->published.exchange(count, std::memory_order_acq_rel);
        for (size_t item = before; item < count; ++item)
            TaskManager::Instance().Queue([runner] { runner->RunAvailable(); });
    }

    // Runs the items left, waits for those that workers run, and tells whether all succeeded.
    bool Finish() {
        RunAvailable();
        size_t const count = published.load(std::memory_order_acquire);
        std::unique_lock<std::mutex> guard(lock);
        finishedChanged.wait(guard, [this, count] { return finished == count; });
        return !failed;
    }

private:
    void RunAvailable() {
        for (;;) {
            size_t item = claimed.load(std::memory_order_relaxed);
            do {
                if (item >= published.load(std::memory_order_acquire))
                    return;
            } while (!claimed.compare_exchange_weak(item, item + 1, std::memory_order_acq_rel));
            bool succeeded = true;
            try {
                work(item);
            } catch (...) {
                // Out of memory, as a rule: the caller builds nothing then.
                succeeded = false;
            }
            {
                std::lock_guard<std::mutex> const guard(lock);
                ++finished;
                failed |= !succeeded;
            }
            finishedChanged.notify_all();
        }
    }

    std::function<void(size_t)> work;
    std::atomic<size_t> published{0};
    std::atomic<size_t> claimed{0};
    std::mutex lock;
    std::condition_variable finishedChanged;
    size_t finished = 0;
    bool failed = false;
};

// Runs `work` for every item below `count`, on the pool and on the calling thread.
bool RunParts(size_t count, std::function<void(size_t)> work) {
    auto runner = std::make_shared<PartRunner>(std::move(work));
    PartRunner::Publish(runner, count);
    return runner->Finish();
}

}  // namespace

// A build cut into parts. A channel's span is first cut into segments at the starts of
// one-second buckets that no activity crosses (activities that cross a second are kept apart in
// "Global/", so a look at those and at the running ones tells), which workers walk at once, each
// keying names and clipping times as the serial build does, and cutting its visits between
// outermost activities into parts of about `activitiesPerPart`. A name is keyed by the first
// copy of its text met, so the segments' keys are then brought to those of the first segment
// that met each text, in order. Workers build each part's tree as the serial build would build a
// channel of those visits alone, and the trees are joined in order, which gives the serial
// build's tree node for node:
// - Only the top of a part's tree can meet nodes of earlier parts: a node below a node the part
//   adds to the hot path is new too. So the joining looks up, part after part, the children of
//   the root and of nodes met before, by name among that node's children: first those of the
//   part that added it (through that part's own tables), then those later parts added.
// - The serial build numbers nodes in the order of first sight, so the nodes new to the hot path
//   take the next numbers part after part, in each part's own order, and fill one run of the
//   node table per part: workers write them.
// - A node's children are its part's children of it and those later parts added below it, laid
//   out per part in node order and ordered by time, equal times by number, as the serial build
//   orders them.
// Input that does not nest, or a walk that does not keep to its segment, leaves the build to
// the serial one.
struct HotPath::PartsBuild {
    // A node of some part, as (part << 32 | node of that part); a root as kRootBase plus its
    // channel's place in the request, a part index no build reaches.
    static constexpr uint64_t kRootBase = uint64_t{0xFFFFFFFF} << 32;

    struct Part {
        size_t channel = 0;  // among the request's channels
        size_t segment = 0;
        size_t firstVisit = 0;
        size_t visitCount = 0;
        std::unique_ptr<PartMemory> memory;
        std::optional<BuildScratch> scratch;
        uint32_t base = 0;  // the number of the first node it adds to the hot path
        uint32_t childrenBase = 0;  // where its nodes' children start in `childIndices`
        uint32_t metCount = 0;  // its nodes met before
        // Its nodes below which later parts add children, with how many: sorted.
        std::vector<std::pair<uint32_t, uint32_t>> foreign;
        uint32_t foreignChildCount = 0;
        uint32_t adoptedCount = 0;  // nodes it adds below the root or nodes met before
        // Times of nodes met before, by their numbers in the hot path.
        std::vector<std::pair<uint32_t, int64_t>> addedTimes;

        uint32_t NodeCount() const { return static_cast<uint32_t>(memory->nodes.size()); }
        uint32_t NewCount() const { return NodeCount() - 1 - metCount; }
    };

    // Marks a part's node that is new to the hot path in `PartMemory::firstOf`.
    static constexpr uint64_t kNew = kRootBase - 1;

    // A run of seconds of one channel, walked on its own.
    struct Segment {
        size_t channel = 0;
        Timespan walked;
        // Where its activities must lie: past a cut, nothing may reach across it.
        int64_t lowest = std::numeric_limits<int64_t>::min();
        int64_t highest = std::numeric_limits<int64_t>::max();
        size_t firstVisit = 0;
        size_t room = 0;
        std::unique_ptr<ScratchMemory> nameMemory;
        std::unique_ptr<BuildScratch> names;
        std::vector<std::unique_ptr<Part>> parts;
        // Its name keys that an earlier segment keyed by another copy of the text.
        std::unordered_map<uint32_t, uint32_t> renamed;
        bool strayed = false;  // an activity reached past a cut, or more visits than rows
    };

    // One segment's visits, keyed and clipped, and the cuts between its parts.
    class Recorder : public ConstActivityVisitor {
    public:
        Recorder(PartsBuild& partsBuild, Segment& walked)
            : build(partsBuild), segment(walked), names(*walked.names), visits(partsBuild.visits.get() + walked.firstVisit) {}

        void VisitRecurringActivity(RecurringActivityValue const& activity) override {
            RecurringName const& name = names.FindRecurring(activity.recurringID);
            int64_t const end = WrappingAdd(activity.start, activity.duration);
            Record(activity.start, end, activity.level, name.name, name.colour,
                   ClippedTime(build.span, activity.start, end));
        }

        void VisitActivity(ActivityValue const& activity) override {
            int64_t const end = WrappingAdd(activity.start, activity.duration);
            Record(activity.start, end, activity.level, names.NameKey(activity.nameOffset), activity.colour,
                   ClippedTime(build.span, activity.start, end));
        }

        void VisitOpenActivity(OpenActivityValue const& activity) override {
            int64_t const time = OpenTime(build.span, activity.start);
            int64_t const start = activity.start.GetNanos();
            int64_t const end = build.reader.timeBounds.end.GetNanos();
            if (activity.kind == OpenActivityValue::Recurring) {
                RecurringName const& name = names.FindRecurring(activity.recurringIDOrName);
                Record(start, end, activity.level, name.name, name.colour, time);
            } else if (activity.kind == OpenActivityValue::Named) {
                uint8_t const colour[3] = {activity.colour[0], activity.colour[1], activity.colour[2]};
                Record(start, end, activity.level, names.NameKey(activity.recurringIDOrName), colour, time);
            }
        }

        // Ends the segment's last part.
        void Finish() {
            if (count > partStart)
                Cut();
        }

    private:
        [[gnu::always_inline]] void Record(int64_t start, int64_t end, uint8_t level, uint32_t name,
                                           uint8_t const (&colour)[3], int64_t time) {
            if (count == segment.room || start < segment.lowest || end > segment.highest) [[unlikely]] {
                segment.strayed = true;
                return;
            }
            Visit& visit = visits[count++];
            visit.time = time;
            visit.name = name;
            visit.level = level;
            visit.colour[0] = colour[0];
            visit.colour[1] = colour[1];
            visit.colour[2] = colour[2];
            // The builder's stack depth after this visit: the stack grows to the activity's
            // level and the entry on top takes it. At depth 0 an outermost activity is
            // complete and nothing waits: a part may end here.
            depth = std::max<size_t>(depth, size_t{level} + 1) - 1;
            if (depth == 0 && count - partStart >= build.activitiesPerPart) [[unlikely]]
                Cut();
        }

        void Cut() {
            auto part = std::make_unique<Part>();
            part->channel = segment.channel;
            part->firstVisit = segment.firstVisit + partStart;
            part->visitCount = count - partStart;
            segment.parts.push_back(std::move(part));
            partStart = count;
        }

        PartsBuild& build;
        Segment& segment;
        BuildScratch& names;
        Visit* const visits;
        size_t count = 0;
        size_t depth = 0;
        size_t partStart = 0;
    };

    PartsBuild(Timespan analysedSpan, ProfilerDataReader const& snapshot, uint64_t perPart)
        : span(analysedSpan), reader(snapshot), activitiesPerPart(perPart) {}

    ~PartsBuild() {
        for (Segment& segment : segments) {
            segment.names.reset();
            if (segment.nameMemory != nullptr)
                MemoryPool::Instance().GiveScratch(std::move(segment.nameMemory));
        }
        for (auto& part : parts) {
            part->scratch.reset();
            if (part->memory != nullptr)
                MemoryPool::Instance().GivePart(std::move(part->memory));
        }
        if (visits != nullptr)
            MemoryPool::Instance().GiveVisits(std::move(visits), visitRoom);
    }

    // Cuts each channel's span at bucket starts that nothing crosses, once a segment holds
    // about `rowsPerSegment` rows; returns the visits they may make in all.
    size_t PlanSegments(ArrayProxy<uint16_t const> channels, uint64_t rowsPerSegment) {
        int64_t const s = span.start.GetNanos();
        int64_t const e = span.end.GetNanos();
        size_t total = 0;
        for (size_t channel = 0; channel < channels.size(); ++channel) {
            uint16_t const channelID = channels[channel];
            auto const openEntry = reader.openActivities.find(channelID);
            size_t const openCount = openEntry != reader.openActivities.end() ? openEntry->second.size() : 0;
            DataBucketReader::ActivityData const* global = nullptr;
            std::vector<std::pair<DataBucketReader const*, DataBucketReader::ActivityData const*>> seconds;
            for (DataBucketReader const& bucket : reader.buckets) {
                auto const data = bucket.activityChannels.find(channelID);
                if (data == bucket.activityChannels.end())
                    continue;
                if (bucket.IsGlobal())
                    global = &data->second;
                else if (bucket.timespan.end > span.start && bucket.timespan.start < span.end)
                    seconds.emplace_back(&bucket, &data->second);
            }
            size_t const always = openCount + (global != nullptr ? global->recurringActivities.size() + global->activities.size() : 0);
            auto const rowsOf = [](DataBucketReader::ActivityData const& data) {
                return data.recurringActivities.size() + data.activities.size();
            };
            Segment segment;
            segment.channel = channel;
            segment.walked = span;
            size_t rows = 0;
            for (size_t i = 0; i < seconds.size(); ++i) {
                int64_t const t = seconds[i].first->timespan.start.GetNanos();
                if (rows >= rowsPerSegment && t > s && t < e && NothingCrosses(t, global, *seconds[i].second, channelID)) {
                    segment.walked.end = Time(t);
                    segment.highest = t;
                    segment.room = rows + always;
                    segments.push_back(std::move(segment));
                    segment = Segment{};
                    segment.channel = channel;
                    segment.walked = {Time(t), span.end};
                    segment.lowest = t;
                    rows = 0;
                }
                rows += rowsOf(*seconds[i].second);
            }
            segment.room = rows + always;
            segments.push_back(std::move(segment));
        }
        for (Segment& segment : segments) {
            segment.firstVisit = total;
            total += segment.room;
        }
        return total;
    }

    // Whether a cut at `t` parts the channel's activities cleanly: none of "Global/" or the
    // running ones reaches across it or lies at it with no length, those of "Global/" that end
    // by `t` are stored before those that start from it, and the second from `t` holds none
    // that ends by `t`.
    bool NothingCrosses(int64_t t, DataBucketReader::ActivityData const* global,
                        DataBucketReader::ActivityData const& second, uint16_t channelID) const {
        auto const parted = [t](auto rows) {
            bool after = false;
            for (auto const& row : rows) {
                int64_t const end = WrappingAdd(row.start, row.duration);
                bool const before = end <= t && row.start < t;
                if (!before && !(row.start >= t && end > t))
                    return false;
                if (before && after)
                    return false;
                after = !before;
            }
            return true;
        };
        if (global != nullptr && !(parted(global->recurringActivities) && parted(global->activities)))
            return false;
        auto const openEntry = reader.openActivities.find(channelID);
        if (openEntry != reader.openActivities.end()) {
            int64_t const last = reader.timeBounds.end.GetNanos();
            for (OpenActivityValue const& open : openEntry->second) {
                int64_t const start = open.start.GetNanos();
                if (!(last <= t && start < t) && !(start >= t && last > t))
                    return false;
            }
        }
        // Rows complete in order: any that ends by `t` comes first.
        auto const startsClean = [t](auto rows) {
            return rows.size() == 0 || WrappingAdd(rows[0].start, rows[0].duration) > t;
        };
        return startsClean(second.recurringActivities) && startsClean(second.activities);
    }

    // On a worker: the segment's visits.
    void WalkSegment(Segment& segment, ArrayProxy<uint16_t const> channels) {
        segment.nameMemory = MemoryPool::Instance().TakeScratch();
        segment.names = std::make_unique<BuildScratch>(reader, *segment.nameMemory);
        Recorder recorder(*this, segment);
        reader.VisitActivitiesInCompletionOrder(segment.walked, channels[segment.channel], recorder);
        recorder.Finish();
    }

    // On a worker: the part's tree, from its visits alone, and each node's children listed.
    void BuildPart(Part& part) {
        part.memory = MemoryPool::Instance().TakePart();
        PartMemory& memory = *part.memory;
        memory.nodes.clear();
        memory.nodes.reserve(part.visitCount + 1);
        part.scratch.emplace(reader, memory.scratch, BuildScratch::Names::Given);
        part.scratch->memory.links.reserve(part.visitCount + 1);
        uint32_t const root = part.scratch->AddNode(memory.nodes, kNone, 0, kNoColour);
        TreeBuilder builder(memory.nodes, span, *part.scratch, root);
        Visit const* const first = visits.get() + part.firstVisit;
        std::unordered_map<uint32_t, uint32_t> const& renamed = segments[part.segment].renamed;
        if (renamed.empty()) {
            for (Visit const* visit = first; visit != first + part.visitCount; ++visit)
                builder.Add(visit->level, visit->name, visit->colour, visit->time);
        } else {
            for (Visit const* visit = first; visit != first + part.visitCount; ++visit) {
                auto const name = renamed.find(visit->name);
                builder.Add(visit->level, name != renamed.end() ? name->second : visit->name, visit->colour, visit->time);
            }
        }
        builder.Finish();

        // The children of each node, for the joining to go down the top of the tree.
        uint32_t const count = part.NodeCount();
        BuildNode const* const links = part.scratch->memory.links.data();
        memory.childStart.resize(size_t{count} + 1);
        memory.childList.resize(count);
        uint32_t* const start = memory.childStart.data();
        uint32_t used = 0;
        for (uint32_t local = 0; local < count; ++local) {
            start[local] = used;
            used += links[local].childCount;
        }
        start[count] = used;
        // Children come after their parents: each fills its parent's list in order, the
        // list's start moving on as it does, and moves back once the lists are full.
        uint32_t* const list = memory.childList.data();
        Node const* const locals = memory.nodes.data();
        for (uint32_t local = 1; local < count; ++local)
            list[start[locals[local].parent]++] = local;
        for (uint32_t local = count; local-- > 1;)
            start[local] = start[local - 1];
        start[0] = 0;
        memory.firstOf.assign(count, kNew);
        memory.timeAdded.assign(count, 0);
    }

    // The first child of a name of a node, the first of its path, found among the children the
    // node's part made, then among those later parts added below it; none without one.
    std::optional<uint64_t> FindChild(uint64_t parent, uint32_t name) const {
        if (parent < kRootBase) {
            Part const& maker = *parts[parent >> 32];
            uint32_t const child = maker.scratch->FindChild(static_cast<uint32_t>(parent), name);
            if (child != kNone)
                return parent >> 32 << 32 | child;
        }
        auto const adopted = adoptedChildren.find({parent, name});
        if (adopted == adoptedChildren.end())
            return std::nullopt;
        return adopted->second;
    }

    // Goes down the top of a part's tree, where its nodes may have been met before: notes
    // those met, and adopts below the nodes met the children that were not.
    void Join(size_t index, uint64_t root) {
        Part& part = *parts[index];
        PartMemory& memory = *part.memory;
        Node const* const locals = memory.nodes.data();
        uint32_t const* const start = memory.childStart.data();
        uint32_t const* const list = memory.childList.data();
        uint32_t const atEnd = part.scratch->firstNodeAtEnd;
        uint64_t* const firstOf = memory.firstOf.data();
        part.metCount = 0;
        part.addedTimes.clear();
        part.adoptedCount = 0;
        // (node of the part, the first of its path); the root is met in every part.
        std::vector<std::pair<uint32_t, uint64_t>>& down = pending;
        down.assign(1, {0, root});
        while (!down.empty()) {
            auto const [local, first] = down.back();
            down.pop_back();
            for (uint32_t const* child = list + start[local]; child != list + start[local + 1]; ++child) {
                // The nodes of the stack still waiting at the channel's end are new, as in the
                // serial build, which looks none of them up.
                std::optional<uint64_t> const found =
                    *child < atEnd ? FindChild(first, locals[*child].name) : std::nullopt;
                if (found) {
                    if (*found < kRootBase)
                        parts[*found >> 32]->memory->timeAdded[static_cast<uint32_t>(*found)] = 1;
                    firstOf[*child] = *found;
                    ++part.metCount;
                    down.emplace_back(*child, *found);
                    continue;
                }
                uint64_t const adoptee = uint64_t{index} << 32 | *child;
                adoptedChildren.try_emplace({first, locals[*child].name}, adoptee);
                adoptions.emplace_back(first, adoptee);
                ++part.adoptedCount;
            }
        }
    }

    // The hot path's number of a node, the first of its path, once the parts are numbered.
    uint32_t NumberOf(uint64_t node, uint32_t const* rootNumbers) const {
        if (node >= kRootBase)
            return rootNumbers[node - kRootBase];
        return parts[node >> 32]->memory->placedAt[static_cast<uint32_t>(node)];
    }

    struct PairHash {
        size_t operator()(std::pair<uint64_t, uint32_t> const& key) const { return Mix(key.first ^ Mix(key.second)); }
    };

    Timespan span;
    ProfilerDataReader const& reader;
    uint64_t activitiesPerPart;
    std::unique_ptr<Visit[]> visits;
    size_t visitRoom = 0;
    std::vector<Segment> segments;
    std::vector<std::unique_ptr<Part>> parts;
    // Joining: nodes added below the root or below nodes met before, by (parent, name), and
    // the same as (parent, child) in order.
    std::unordered_map<std::pair<uint64_t, uint32_t>, uint64_t, PairHash> adoptedChildren;
    std::vector<std::pair<uint64_t, uint64_t>> adoptions;
    std::vector<std::pair<uint32_t, uint64_t>> pending;
};

std::shared_ptr<HotPath> HotPath::BuildInParts(Timespan span, ProfilerDataReader const& reader,
                                               ArrayProxy<uint16_t const> channels, uint64_t most,
                                               uint64_t activitiesPerPart) {
    PartsBuild build(span, reader, activitiesPerPart);
    // Segments of a few parts each keep every worker busy.
    unsigned const threads = std::max(1u, std::thread::hardware_concurrency());
    uint64_t const rowsPerSegment = std::max<uint64_t>(activitiesPerPart, most / (2 * uint64_t{threads}));
    build.visitRoom = build.PlanSegments(channels, rowsPerSegment);
    build.visits = MemoryPool::Instance().TakeVisits(build.visitRoom);

    // 1. On the workers: walk the segments.
    if (!RunParts(build.segments.size(), [&build, channels](size_t index) { build.WalkSegment(build.segments[index], channels); }))
        throw std::bad_alloc();
    for (PartsBuild::Segment const& segment : build.segments) {
        if (segment.strayed)
            return nullptr;
    }

    // 2. Here: each text keeps the key of the first segment that met it.
    std::unordered_map<std::string_view, uint32_t> firstKeys;
    for (size_t index = 0; index < build.segments.size(); ++index) {
        PartsBuild::Segment& segment = build.segments[index];
        for (NameSlot const& slot : segment.nameMemory->nameSlots) {
            if (slot.offset == 0)
                continue;
            auto const [first, inserted] = firstKeys.try_emplace(reader.GetName(slot.offset), slot.offset);
            if (!inserted && first->second != slot.offset)
                segment.renamed.emplace(slot.offset, first->second);
        }
        for (auto& part : segment.parts) {
            part->segment = index;
            build.parts.push_back(std::move(part));
        }
    }

    // 3. On the workers: build the parts.
    if (!RunParts(build.parts.size(), [&build](size_t index) { build.BuildPart(*build.parts[index]); }))
        throw std::bad_alloc();
    // Input that does not nest: a stack entry left without its activity inside a part, or at
    // the end of a segment that a later one of its channel follows.
    for (size_t index = 0; index < build.parts.size(); ++index) {
        PartsBuild::Part const& part = *build.parts[index];
        if (part.scratch->unfilledBeforeEnd)
            return nullptr;
        bool const channelGoesOn = index + 1 < build.parts.size() && build.parts[index + 1]->channel == part.channel;
        if (channelGoesOn && part.scratch->firstNodeAtEnd != kNone)
            return nullptr;
    }

    // 4. Here: join the tops of the trees, part after part, and number the nodes, channel
    // after channel, each root before its channel's nodes.
    auto hotPath = std::make_shared<HotPath>();
    hotPath->span = span;
    hotPath->stringsSize = reader.stringsSize;
    hotPath->strings = reader.strings;
    std::vector<uint32_t> rootNumbers(channels.size());
    uint32_t next = 0;
    size_t partIndex = 0;
    for (size_t channel = 0; channel < channels.size(); ++channel) {
        rootNumbers[channel] = next++;
        hotPath->roots.insert_or_assign(channels[channel], rootNumbers[channel]);
        for (; partIndex < build.parts.size() && build.parts[partIndex]->channel == channel; ++partIndex) {
            PartsBuild::Part& part = *build.parts[partIndex];
            build.Join(partIndex, PartsBuild::kRootBase + channel);
            part.base = next;
            next += part.NewCount();
        }
    }
    uint32_t const nodeCount = next;

    // Children added below nodes of other parts: their counts go to the part that made the
    // parent, or to the root.
    std::vector<uint32_t> rootChildren(channels.size(), 0);
    for (auto const& [parent, child] : build.adoptions) {
        if (parent >= PartsBuild::kRootBase) {
            ++rootChildren[parent - PartsBuild::kRootBase];
            continue;
        }
        PartsBuild::Part& maker = *build.parts[parent >> 32];
        maker.foreign.emplace_back(static_cast<uint32_t>(parent), 1);
        ++maker.foreignChildCount;
    }
    for (auto const& part : build.parts) {
        // One entry per node, counting its children.
        auto& foreign = part->foreign;
        std::sort(foreign.begin(), foreign.end());
        size_t kept = 0;
        for (size_t i = 0; i < foreign.size(); ++i) {
            if (kept != 0 && foreign[kept - 1].first == foreign[i].first)
                ++foreign[kept - 1].second;
            else
                foreign[kept++] = foreign[i];
        }
        foreign.resize(kept);
    }

    // 5. Lay out the children: each root's run, then each part's nodes' runs.
    MemoryPool::Instance().TakeNodes(hotPath->nodes, hotPath->childIndices);
    if (hotPath->nodes.capacity() < nodeCount)
        hotPath->nodes.clear();
    hotPath->nodes.resize(nodeCount);
    AskForLargePages(hotPath->nodes);
    uint32_t const childCount = nodeCount - static_cast<uint32_t>(channels.size());
    if (hotPath->childIndices.capacity() < childCount)
        hotPath->childIndices.clear();
    hotPath->childIndices.resize(childCount);
    AskForLargePages(hotPath->childIndices);
    Node* const all = hotPath->nodes.data();
    uint32_t* const runs = hotPath->childIndices.data();
    uint32_t used = 0;
    partIndex = 0;
    std::vector<uint32_t> rootRuns(channels.size());
    for (size_t channel = 0; channel < channels.size(); ++channel) {
        Node& root = all[rootNumbers[channel]];
        root = Node{};
        root.time = WrappingSubtract(span.end.GetNanos(), span.start.GetNanos());
        root.children = ChildList(runs + used, rootChildren[channel]);
        rootRuns[channel] = used;
        used += rootChildren[channel];
        for (; partIndex < build.parts.size() && build.parts[partIndex]->channel == channel; ++partIndex) {
            PartsBuild::Part& part = *build.parts[partIndex];
            part.childrenBase = used;
            // Every node a part adds is a child of one of its own new nodes or an adopted one.
            used += part.NewCount() - part.adoptedCount + part.foreignChildCount;
        }
    }
    assert(used == childCount && "every node but the roots is a child");

    // 6. On the workers: each part numbers its nodes, writes the new ones, and puts the
    // children of its new nodes in their runs, the adopted ones after them.
    bool const numbered = RunParts(build.parts.size(), [&build](size_t index) {
        PartsBuild::Part& part = *build.parts[index];
        PartMemory& memory = *part.memory;
        uint32_t const count = part.NodeCount();
        memory.placedAt.resize(count);
        uint32_t* const placedAt = memory.placedAt.data();
        uint64_t const* const firstOf = memory.firstOf.data();
        uint32_t number = part.base;
        for (uint32_t local = 1; local < count; ++local) {
            if (firstOf[local] == PartsBuild::kNew)
                placedAt[local] = number++;
        }
    });
    if (!numbered)
        throw std::bad_alloc();
    // Largest time first, equal times in the order the nodes were made.
    auto const before = [all](uint32_t a, uint32_t b) {
        return all[a].time != all[b].time ? all[a].time > all[b].time : a < b;
    };
    auto const order = [&before](uint32_t* run, size_t size) {
        if (size == 2) {
            if (before(run[1], run[0]))
                std::swap(run[0], run[1]);
        } else if (size > 2) {
            std::sort(run, run + size, before);
        }
    };
    bool const written = RunParts(build.parts.size(), [&build, all, runs, &rootNumbers, &order](size_t index) {
        PartsBuild::Part& part = *build.parts[index];
        PartMemory& memory = *part.memory;
        BuildNode* const links = part.scratch->memory.links.data();
        Node const* const locals = memory.nodes.data();
        uint32_t const count = part.NodeCount();
        uint32_t* const placedAt = memory.placedAt.data();
        uint64_t const* const firstOf = memory.firstOf.data();
        uint8_t const* const timeAdded = memory.timeAdded.data();
        memory.orderedLast.clear();
        auto foreign = part.foreign.begin();
        uint32_t runStart = part.childrenBase;
        for (uint32_t local = 1; local < count; ++local) {
            if (firstOf[local] != PartsBuild::kNew) {
                // Other parts write only their own numbers, and those were all set before.
                placedAt[local] = build.NumberOf(firstOf[local], rootNumbers.data());
                part.addedTimes.emplace_back(placedAt[local], links[local].time);
                continue;
            }
            Node const& source = locals[local];
            BuildNode& link = links[local];
            uint32_t const placed = placedAt[local];
            Node& node = all[placed];
            node.name = source.name;
            std::copy(source.colour, source.colour + 3, node.colour);
            node.time = link.time;
            uint32_t extra = 0;
            if (foreign != part.foreign.end() && foreign->first == local)
                extra = (foreign++)->second;
            node.children = ChildList(runs + runStart, link.childCount + extra);
            // Finding children by name is over: the link now holds where the node's run
            // starts, how many of its children are in, and whether it waits for the times
            // other parts add.
            link.children[0] = runStart;
            link.childCount = 0;
            link.childNames[0] = extra != 0;
            if (extra != 0)
                memory.orderedLast.push_back(local);
            runStart += static_cast<uint32_t>(node.children.size());
            uint32_t const parent = static_cast<uint32_t>(source.parent);
            if (parent == 0) {
                node.parent = -1;  // set with the adoptions
                continue;
            }
            node.parent = placedAt[parent];
            if (firstOf[parent] != PartsBuild::kNew)
                continue;
            // A run is ordered when its last child is in, while its nodes are still close at
            // hand, unless a child's time is still to grow.
            BuildNode& parentLink = links[parent];
            uint32_t* const run = runs + parentLink.children[0];
            run[parentLink.childCount++] = placed;
            if (timeAdded[local] != 0 && parentLink.childNames[0] == 0) {
                parentLink.childNames[0] = 1;
                memory.orderedLast.push_back(parent);
            }
            size_t const size = all[node.parent].children.size();
            if (parentLink.childCount == size && parentLink.childNames[0] == 0)
                order(run, size);
        }
    });
    if (!written)
        throw std::bad_alloc();

    // 7. Here: the times of nodes met again, and the adopted children after each parent's own.
    for (auto const& part : build.parts) {
        for (auto const& [node, time] : part->addedTimes)
            all[node].time = WrappingAdd(all[node].time, time);
    }
    std::vector<uint32_t> rootFilled(channels.size(), 0);
    for (auto const& [parent, child] : build.adoptions) {
        uint32_t const adopted = build.NumberOf(child, rootNumbers.data());
        uint32_t const adopter = build.NumberOf(parent, rootNumbers.data());
        all[adopted].parent = adopter;
        if (parent >= PartsBuild::kRootBase) {
            size_t const channel = parent - PartsBuild::kRootBase;
            runs[rootRuns[channel] + rootFilled[channel]++] = adopted;
            continue;
        }
        PartsBuild::Part& maker = *build.parts[parent >> 32];
        BuildNode& link = maker.scratch->memory.links[static_cast<uint32_t>(parent)];
        runs[link.children[0] + link.childCount++] = adopted;
    }

    // 8. On the workers: order the runs left.
    for (size_t channel = 0; channel < channels.size(); ++channel)
        order(runs + rootRuns[channel], rootChildren[channel]);
    bool const ordered = RunParts(build.parts.size(), [&build, all, runs, &order](size_t index) {
        PartsBuild::Part const& part = *build.parts[index];
        BuildNode const* const links = part.scratch->memory.links.data();
        for (uint32_t const local : part.memory->orderedLast)
            order(runs + links[local].children[0], all[part.memory->placedAt[local]].children.size());
    });
    if (!ordered)
        throw std::bad_alloc();
    return hotPath;
}

std::shared_ptr<SharedPromiseState<std::shared_ptr<HotPath>>> HotPath::Create(Timespan span,
                                                                             ProfilerDataReader const& reader,
                                                                             ArrayProxy<uint16_t const> channels) {
    // The task's callable must stay small: its inputs travel behind one pointer.
    struct Request {
        Timespan span;
        ProfilerDataReader reader;
        boost::container::small_vector<uint16_t, 16> channels;
    };
    auto request = std::make_unique<Request>(Request{span, reader, {channels.begin(), channels.end()}});
    return TaskManager::Instance().Queue([request = std::move(request)]() -> std::shared_ptr<HotPath> {
        return Build(request->span, request->reader, {request->channels.data(), request->channels.size()});
    });
}

uint64_t HotPath::GetTotalNumChildren(Node const& node) const {
    uint64_t count = node.children.size();
    for (uint64_t const child : node.children)
        count += GetTotalNumChildren(nodes[child]);
    return count;
}

std::string_view HotPath::GetName(Node const& node) const {
    return MappedStringsArray::ResolveName(strings != nullptr ? strings->GetData() : nullptr, stringsSize, node.name);
}

std::optional<uint64_t> HotPath::GetRoot(uint16_t channelID) const {
    auto const found = roots.find(channelID);
    if (found == roots.end())
        return std::nullopt;
    return found->second;
}

}  // namespace kesh
