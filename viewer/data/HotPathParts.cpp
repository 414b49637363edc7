#include "viewer/data/HotPath.h"

#include "viewer/data/HotPathBuild.h"

#include "kesh-core/Tasks/TaskManager.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace kesh {

using namespace hotpath;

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

// Where a cut between segments of a channel would split an activity that "Global/" holds (one
// that crosses a second) or a running one: at t, none may start before t and end after it, none
// may lie at t with no length, and those that end by t must be stored before those that start
// from t, which holds at every t when the rows are stored by end, as they complete. Found once
// per channel; input stored otherwise allows no cut at all.
class CutBlocks {
public:
    CutBlocks(DataBucketReader::ActivityData const* global, OpenActivityList const* open, int64_t last) {
        if (global != nullptr) {
            AddRows(global->recurringActivities);
            AddRows(global->activities);
        }
        if (open != nullptr) {
            for (OpenActivityValue const& activity : *open)
                Add(activity.start.GetNanos(), last);
        }
        std::sort(points.begin(), points.end());
        std::sort(spans.begin(), spans.end());
        // Overlapping spans become one; spans that only touch stay apart, as a cut where one
        // ends and the next starts splits neither.
        size_t kept = 0;
        for (auto const& span : spans) {
            if (kept != 0 && span.first < spans[kept - 1].second)
                spans[kept - 1].second = std::max(spans[kept - 1].second, span.second);
            else
                spans[kept++] = span;
        }
        spans.resize(kept);
    }

    bool Allows(int64_t t) const {
        if (!any || std::binary_search(points.begin(), points.end(), t))
            return false;
        auto const after = std::lower_bound(spans.begin(), spans.end(), std::pair<int64_t, int64_t>{t, std::numeric_limits<int64_t>::min()});
        return after == spans.begin() || (after - 1)->second <= t;
    }

private:
    template <typename Rows>
    void AddRows(Rows const& rows) {
        int64_t lastEnd = std::numeric_limits<int64_t>::min();
        for (auto const& row : rows) {
            int64_t const end = WrappingAdd(row.start, row.duration);
            if (end < lastEnd)
                any = false;
            lastEnd = end;
            Add(row.start, end);
        }
    }

    void Add(int64_t start, int64_t end) {
        if (end < start)
            any = false;
        else if (end == start)
            points.push_back(start);
        else
            spans.emplace_back(start, end);
    }

    bool any = true;
    std::vector<std::pair<int64_t, int64_t>> spans;  // (start, end), apart, by start
    std::vector<int64_t> points;
};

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
            size_t const top = std::max<size_t>(depth, size_t{level} + 1) - 1;
            for (size_t made = depth; made <= top; ++made) {
                nestedFirst[made] = std::numeric_limits<int64_t>::max();
                nestedLast[made] = std::numeric_limits<int64_t>::min();
            }
            // The builder of a part takes the visits as nesting: one that reaches past its
            // parent, which would have to be cut to it, leaves the build to the serial one.
            int64_t const s0 = build.span.start.GetNanos();
            int64_t const first = std::clamp(start, s0, build.span.end.GetNanos());
            int64_t const last = first + time;
            if (nestedFirst[top] < first || nestedLast[top] > last) [[unlikely]]
                segment.strayed = true;
            if (top != 0) {
                nestedFirst[top - 1] = std::min(nestedFirst[top - 1], first);
                nestedLast[top - 1] = std::max(nestedLast[top - 1], last);
            }
            depth = top;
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
        // Per stack entry, the earliest start and latest end inside the span of the visits
        // below it, as the builder keeps them.
        int64_t nestedFirst[BuildScratch::kMostLevels];
        int64_t nestedLast[BuildScratch::kMostLevels];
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
            CutBlocks const blocks(global, openEntry != reader.openActivities.end() ? &openEntry->second : nullptr,
                                   reader.timeBounds.end.GetNanos());
            auto const rowsOf = [](DataBucketReader::ActivityData const& data) {
                return data.recurringActivities.size() + data.activities.size();
            };
            Segment segment;
            segment.channel = channel;
            segment.walked = span;
            size_t rows = 0;
            for (size_t i = 0; i < seconds.size(); ++i) {
                int64_t const t = seconds[i].first->timespan.start.GetNanos();
                if (rows >= rowsPerSegment && t > s && t < e && blocks.Allows(t) && StartsAfter(t, *seconds[i].second)) {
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

    // Whether none of the second's activities ends by `t`, where the second starts: one with
    // no length at `t` would belong to neither segment. All are looked at, as rows stored out
    // of order could hide one anywhere; a channel is looked at only where it is cut.
    static bool StartsAfter(int64_t t, DataBucketReader::ActivityData const& second) {
        auto const endsAfter = [t](auto const& rows) {
            return std::all_of(rows.begin(), rows.end(),
                               [t](auto const& row) { return WrappingAdd(row.start, row.duration) > t; });
        };
        return endsAfter(second.recurringActivities) && endsAfter(second.activities);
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
        // The walk saw that the visits nest, so none needs cutting to its parent: each goes in
        // as its time from the span's start, which keeps a child inside its parent.
        int64_t const s0 = span.start.GetNanos();
        if (renamed.empty()) {
            for (Visit const* visit = first; visit != first + part.visitCount; ++visit)
                builder.Add(visit->level, visit->name, visit->colour, s0, s0 + visit->time);
        } else {
            for (Visit const* visit = first; visit != first + part.visitCount; ++visit) {
                auto const name = renamed.find(visit->name);
                builder.Add(visit->level, name != renamed.end() ? name->second : visit->name, visit->colour, s0,
                            s0 + visit->time);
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
        PartNode const* const locals = memory.nodes.data();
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
        PartNode const* const locals = memory.nodes.data();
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
        PartNode const* const locals = memory.nodes.data();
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
            PartNode const& source = locals[local];
            BuildNode& link = links[local];
            uint32_t const placed = placedAt[local];
            Node& node = all[placed];
            node.name = source.name;
            CopyColour(source.colour, node.colour);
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

}  // namespace kesh
