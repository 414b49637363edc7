#include "viewer/data/HotPath.h"

#include "viewer/data/MappedStringsArray.h"

#include "kesh-core/Tasks/TaskManager.h"

#include <algorithm>
#include <limits>

namespace kesh {

namespace {

int64_t WrappingAdd(int64_t a, int64_t b) {
    return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}

int64_t WrappingSubtract(int64_t a, int64_t b) {
    return static_cast<int64_t>(static_cast<uint64_t>(a) - static_cast<uint64_t>(b));
}

constexpr uint8_t kNoColour[3] = {0, 0, 0};

}  // namespace

// One name per text. The store keeps a copy of a named activity's name per activity, so the
// offsets of two activities called alike differ: nodes are keyed by the offset of the first
// copy of the text met in this build, and siblings then compare by that key. Recurring
// activities share their name's offset; theirs is looked up once per ID.
class HotPath::NameKeys {
public:
    explicit NameKeys(ProfilerDataReader const& snapshot)
        : reader(snapshot), recurringKeys(snapshot.liveRecurringActivities.size(), kUnknown) {}

    uint32_t ForOffset(uint32_t offset) {
        std::string_view const text = reader.GetName(offset);
        if (text.empty())
            return 0;
        return byText.try_emplace(text, offset).first->second;
    }

    // The row of the recurring ID: rows are stored at the index of their ID, and a damaged
    // table is searched from its start. None for an ID without a row.
    LiveRecurringActivity const* FindRecurring(uint32_t recurringID) const {
        ArrayProxy<LiveRecurringActivity const> const rows = reader.liveRecurringActivities;
        if (recurringID < rows.size() && rows[recurringID].recurringID == recurringID)
            return &rows[recurringID];
        auto const found = std::find_if(rows.begin(), rows.end(), [recurringID](LiveRecurringActivity const& row) {
            return row.recurringID == recurringID;
        });
        return found != rows.end() ? found : nullptr;
    }

    // The key of a recurring activity's name; 0 for an ID without a row.
    uint32_t ForRecurring(uint32_t recurringID, LiveRecurringActivity const* row) {
        if (row == nullptr)
            return 0;
        if (recurringID >= recurringKeys.size())
            return ForOffset(row->nameOffset);
        if (recurringKeys[recurringID] == kUnknown)
            recurringKeys[recurringID] = ForOffset(row->nameOffset);
        return recurringKeys[recurringID];
    }

private:
    static constexpr uint32_t kUnknown = std::numeric_limits<uint32_t>::max();

    ProfilerDataReader const& reader;
    std::vector<uint32_t> recurringKeys;
    std::unordered_map<std::string_view, uint32_t> byText;
};

HotPath::TreeBuilder::TreeBuilder(HotPath& path, ProfilerDataReader const& snapshot, NameKeys& nameKeys, uint64_t root)
    : hotPath(path), reader(snapshot), names(nameKeys) {
    stack.push_back(root);
}

int64_t HotPath::TreeBuilder::ClippedTime(int64_t start, int64_t end) const {
    int64_t const s0 = hotPath.span.start.GetNanos();
    int64_t const s1 = hotPath.span.end.GetNanos();
    if (end < s0)
        return 0;
    // A damaged row that ends before it starts counts nothing.
    return std::max<int64_t>(0, std::min(s1, end) - std::clamp(start, s0, s1));
}

void HotPath::TreeBuilder::VisitRecurringActivity(RecurringActivityValue const& activity) {
    LiveRecurringActivity const* row = names.FindRecurring(activity.recurringID);
    Add(activity.level, names.ForRecurring(activity.recurringID, row), row != nullptr ? row->colour : kNoColour,
        ClippedTime(activity.start, WrappingAdd(activity.start, activity.duration)));
}

void HotPath::TreeBuilder::VisitActivity(ActivityValue const& activity) {
    Add(activity.level, names.ForOffset(activity.nameOffset), activity.colour,
        ClippedTime(activity.start, WrappingAdd(activity.start, activity.duration)));
}

void HotPath::TreeBuilder::VisitOpenActivity(OpenActivityValue const& activity) {
    int64_t const s0 = hotPath.span.start.GetNanos();
    int64_t const s1 = hotPath.span.end.GetNanos();
    // A running activity counts until the span's end.
    int64_t const time = s1 - std::clamp(activity.start.GetNanos(), s0, s1);
    if (activity.kind == OpenActivityValue::Recurring) {
        LiveRecurringActivity const* row = names.FindRecurring(activity.recurringIDOrName);
        Add(activity.level, names.ForRecurring(activity.recurringIDOrName, row), row != nullptr ? row->colour : kNoColour,
            time);
    } else if (activity.kind == OpenActivityValue::Named) {
        uint8_t const colour[3] = {activity.colour[0], activity.colour[1], activity.colour[2]};
        Add(activity.level, names.ForOffset(activity.recurringIDOrName), colour, time);
    }
}

void HotPath::TreeBuilder::Add(uint8_t level, uint32_t name, uint8_t const (&colour)[3], int64_t time) {
    // One node per nesting level down to the activity's; its nested activities, visited
    // before it, hang below the node it is about to fill.
    while (stack.size() < static_cast<size_t>(level) + 2) {
        uint64_t const parent = stack.back();
        uint64_t const child = hotPath.NewNode();
        hotPath.nodes[child].parent = static_cast<int64_t>(parent);
        hotPath.nodes[parent].children.push_back(child);
        stack.push_back(child);
    }
    Node& node = hotPath.nodes[stack.back()];
    node.name = name;
    std::copy(colour, colour + 3, node.colour);
    node.time = time;
    stack.pop_back();
    hotPath.MergeLastChild(stack.back());
}

uint64_t HotPath::NewNode() {
    uint64_t index;
    if (!freeList.empty()) {
        index = freeList.back();
        freeList.pop_back();
        nodes[index] = Node();
    } else {
        index = nodes.size();
        nodes.emplace_back();
    }
    return index;
}

void HotPath::MergeLastChild(uint64_t parent) {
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

void HotPath::MergeInto(uint64_t survivor, uint64_t merged) {
    nodes[survivor].time = WrappingAdd(nodes[survivor].time, nodes[merged].time);
    // Both child lists hold pairwise different names: each moved child joins the survivor's
    // child of its name, or comes after the survivor's children, in its order.
    boost::container::small_vector<uint64_t, 8> const moved = std::move(nodes[merged].children);
    nodes[merged].children.clear();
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

void HotPath::SortChildren(uint64_t node) {
    auto& children = nodes[node].children;
    std::sort(children.begin(), children.end(), [this](uint64_t a, uint64_t b) { return nodes[a].time > nodes[b].time; });
    for (size_t i = 0; i < nodes[node].children.size(); ++i)
        SortChildren(nodes[node].children[i]);
}

std::shared_ptr<HotPath> HotPath::Build(Timespan span, ProfilerDataReader const& reader,
                                        ArrayProxy<uint16_t const> channels) {
    auto hotPath = std::make_shared<HotPath>();
    hotPath->span = span;
    hotPath->stringsSize = reader.stringsSize;
    hotPath->strings = reader.strings;
    NameKeys names(reader);
    for (uint16_t const channelID : channels) {
        uint64_t const root = hotPath->nodes.size();
        Node& rootNode = hotPath->nodes.emplace_back();
        rootNode.time = WrappingSubtract(span.end.GetNanos(), span.start.GetNanos());
        hotPath->roots.insert_or_assign(channelID, root);
        TreeBuilder builder(*hotPath, reader, names, root);
        reader.VisitActivitiesInCompletionOrder(span, channelID, builder);
    }
    for (auto const& [channelID, root] : hotPath->roots)
        hotPath->SortChildren(root);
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
