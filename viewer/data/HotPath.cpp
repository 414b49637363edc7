#include "viewer/data/HotPath.h"

#include "viewer/data/HotPathBuild.h"

#include "kesh-core/Tasks/TaskManager.h"

#include <boost/container/small_vector.hpp>

#include <algorithm>
#include <limits>
#include <stdexcept>

namespace kesh {

using namespace hotpath;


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
    : nodes(&path.nodes), span(path.span), scratch(buildScratch), root(rootNode) {
    scratch.ClearWaiting();
    scratch.depth = 0;
}

HotPath::TreeBuilder::TreeBuilder(std::vector<PartNode>& builtNodes, Timespan analysedSpan,
                                  BuildScratch& buildScratch, uint32_t rootNode)
    : partNodes(&builtNodes), span(analysedSpan), scratch(buildScratch), root(rootNode) {
    scratch.ClearWaiting();
    scratch.depth = 0;
}

void HotPath::TreeBuilder::VisitRecurringActivity(RecurringActivityValue const& activity) {
    RecurringName const& name = scratch.FindRecurring(activity.recurringID);
    auto const [start, end] = ClippedSpan(span, activity.start, WrappingAdd(activity.start, activity.duration));
    Add(activity.level, name.name, name.colour, start, end);
}

void HotPath::TreeBuilder::VisitActivity(ActivityValue const& activity) {
    auto const [start, end] = ClippedSpan(span, activity.start, WrappingAdd(activity.start, activity.duration));
    Add(activity.level, scratch.NameKey(activity.nameOffset), activity.colour, start, end);
}

void HotPath::TreeBuilder::VisitOpenActivity(OpenActivityValue const& activity) {
    // A running activity counts until the span's end.
    int64_t const end = span.end.GetNanos();
    int64_t const start = end - OpenTime(span, activity.start);
    if (activity.kind == OpenActivityValue::Recurring) {
        RecurringName const& name = scratch.FindRecurring(activity.recurringIDOrName);
        Add(activity.level, name.name, name.colour, start, end);
    } else if (activity.kind == OpenActivityValue::Named) {
        uint8_t const colour[3] = {activity.colour[0], activity.colour[1], activity.colour[2]};
        Add(activity.level, scratch.NameKey(activity.recurringIDOrName), colour, start, end);
    }
}

void HotPath::TreeBuilder::Finish() {
    // The entries still waiting are one outermost stack whose bottom never came, so every
    // node made for them is new: that is how the input ends, not a sign of odd nesting.
    bool const unfilledBefore = scratch.unfilledBeforeEnd;
    if (scratch.waitingCount != 0)
        scratch.firstNodeAtEnd = static_cast<uint32_t>(nodes != nullptr ? nodes->size() : partNodes->size());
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
            node = nodes != nullptr
                       ? scratch.AddNode(*nodes, parent, entry.name, entry.filled ? entry.colour : kNoColour)
                       : scratch.AddNode(*partNodes, parent, entry.name, entry.filled ? entry.colour : kNoColour);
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
