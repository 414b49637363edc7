// The application state's heaviest action: a timeline selection over the whole visible window
// of a busy session, applied while other threads keep posting navigation actions, as a user
// scrolling and zooming does while the selection is computed.
#include "viewer/state/ActionTimelineSelect.h"
#include "viewer/state/AppState.h"
#include "viewer/state/CopyOnWrite.h"
#include "viewer/state/EventSink.h"
#include "viewer/state/NavigationActions.h"

#include "viewer/data/ProfilerData.h"
#include "viewer/data/ProfilerDataReader.h"

#include "kesh-gfx/kesh-vkengine/TransferManagerMemory.h"

#include "BenchCacheFolder.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kesh {
namespace {

// Nanoseconds, the unit of the session's times: a frame's step of 400'000 is 400 us.
constexpr int64_t kSecond = 1'000'000'000;
// Channel IDs run from 1 to this value, so loops over channels start at 1 and include it.
constexpr uint16_t kChannels = 8;

// The queue of a state controller: any thread posts, the state's thread applies in order.
class QueueSink : public EventSink {
public:
    // The benchmark posts actions only.
    void EventProduced(std::unique_ptr<UIEvent>) override {}
    void ActionProduced(std::unique_ptr<Action> action) override {
        std::lock_guard lock(mutex);
        queue.push_back(std::move(action));
    }
    // Runs on the caller's thread and holds the lock until the last action is done, so posters
    // block meanwhile. An action must not post to this sink from Do, because the mutex is not
    // recursive.
    size_t ApplyAll(AppState& state) {
        std::lock_guard lock(mutex);
        size_t const applied = queue.size();
        for (std::unique_ptr<Action>& action : queue)
            action->Do(state);
        queue.clear();
        return applied;
    }

private:
    std::mutex mutex;
    std::deque<std::unique_ptr<Action>> queue;
};

// 10 s of 8 channels with 125,000 activities each: every 400 us a frame (recurring) with
// two nested calls, each with one call inside, names drawn from 16; every 100th frame sends
// a flow to the next channel.
void FillSession(ProfilerData& store) {
    store.AddRecurringActivity(0, "Frame", 0);
    std::vector<std::string> names;
    for (int i = 0; i < 16; ++i)
        names.push_back("Function " + std::to_string(i));
    // Counts on across the channels, so no two activities in the store share an ID: 8 x 25,000 x 5
    // makes 1,000,000.
    uint64_t id = 0;
    for (uint16_t channel = 1; channel <= kChannels; ++channel) {
        store.AddActivityChannel(channel, "Thread " + std::to_string(channel), 0);
        for (int64_t frame = 0; frame < 25'000; ++frame) {
            int64_t const t = frame * 400'000;
            uint64_t const outer = ++id;
            store.ActivityStarted(channel, outer, Time(t), 0);
            for (int64_t call = 0; call < 2; ++call) {
                // The calls follow each other inside the frame: from its start, call 0 spans 10 to
                // 180 us and call 1 190 to 360 us, and the frame stops at 380 us.
                int64_t const start = t + 10'000 + call * 180'000;
                uint64_t const middle = ++id;
                store.ActivityStarted(channel, middle, Time(start), names[(frame + call) % 16], 0);
                // The factor 7 shares no divisor with 16, so the inner calls also go through every
                // name, in another order: frame 3, call 1 takes name 4 outside and 22 % 16 = 6
                // inside. The new ID stays in `id` for the stop on the next line.
                store.ActivityStarted(channel, ++id, Time(start + 20'000), names[(frame * 7 + call) % 16], 0);
                store.ActivityStopped(channel, id, Time(start + 120'000));
                store.ActivityStopped(channel, middle, Time(start + 170'000));
            }
            store.ActivityStopped(channel, outer, Time(t + 380'000));
            if (frame % 100 == 0) {
                // Wraps round: channel 3 sends to 4, channel 8 to 8 % 8 + 1 = 1.
                uint16_t const to = channel % kChannels + 1;
                DataBucket* const bucket = store.FindOrCreateBucket({Time(t + 50'000), Time(t + 250'000)});
                // Without a bucket or a free row the flow is left out and the filling goes on.
                if (FlowValue* const row = bucket != nullptr ? bucket->flows.Append() : nullptr)
                    *row = {t + 50'000, channel, 1, 0, t + 250'000, to, 1, 0};
            }
        }
    }
}

void BM_FullWindowSelection(benchmark::State& state) {
    bench::CacheFolder folder;
    std::unique_ptr<ProfilerData> store = ProfilerData::Create(folder.Store());
    store->uploadBudget = Time::Max();
    FillSession(*store);

    AppState appState;
    DataVisibilityFilter filter;
    filter.timespan = {Time(0), Time(10 * kSecond)};
    // Writable session first, then the writable metrics inside it. The reference is used only
    // during this setup, before the first action runs.
    MetricsState& metrics = CopyOnWrite(CopyOnWrite(appState.session).metrics);
    for (uint16_t channel = 1; channel <= kChannels; ++channel) {
        filter.activityChannels.push_back(channel);
        MetricState& row = metrics.metrics.emplace_back(MetricID(appState.nextMetricID++),
                                                        MetricState::Type::ActivityChannel);
        row.channel = channel;
    }
    TransferManagerMemory transfers;
    // Made once the filter lists every channel; the selections below read the session through this
    // snapshot.
    appState.reader = store->CreateReadProxy(transfers, filter);
    appState.timeline->fixedEnd = Time(10 * kSecond);
    // All rows are made alike, so the first one's height times 8 reaches the bottom of the last.
    int32_t const rowsHeight = kChannels * metrics.metrics[0].heightPt;

    // Two posters, at the pace of mouse moves.
    QueueSink sink;
    std::atomic<bool> stop{false};
    std::vector<std::thread> posters;
    for (int poster = 0; poster < 2; ++poster) {
        // `poster` is copied because the loop changes it; the sink and the flag are shared, so
        // both must outlive the threads.
        posters.emplace_back([&sink, &stop, poster] {
            for (int64_t i = 0; !stop.load(std::memory_order_relaxed); ++i) {
                // Successive actions differ slightly while the view hardly moves: the pan goes
                // back by 0 to 9 us, the height alternates between 900 and 901.
                if (poster == 0)
                    sink.ActionProduced(std::make_unique<PanTimeline>(Time(10 * kSecond - (i % 10) * 1000), 0));
                else
                    sink.ActionProduced(std::make_unique<SetTimelineSize>(SizePt{1600, 900 + int32_t(i % 2)}));
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
    }

    size_t applied = 0;
    for (auto _ : state) {
        // Only this thread touches the application state; the posters reach it through the queue.
        // What they posted during the last selection is applied here, within the measured time.
        applied += sink.ApplyAll(appState);
        ActionTimelineSelect select(Time(0), Time(10 * kSecond), 0, rowsHeight);
        select.Do(appState);
        benchmark::DoNotOptimize(appState.timelineSelection->activities.data());
    }
    stop = true;
    // Joined before the sink and the flag go away; destroying a joinable thread would end the
    // process. Actions posted after the last ApplyAll stay unapplied and uncounted.
    for (std::thread& poster : posters)
        poster.join();

    // Taken from the last iteration's selection, whereas `applied` is the total over all
    // iterations.
    uint64_t activities = 0;
    for (TimelineSelectionState::Activity const& row : appState.timelineSelection->activities)
        activities += row.occurrences;
    state.counters["activities"] = static_cast<double>(activities);
    state.counters["rows"] = static_cast<double>(appState.timelineSelection->activities.size());
    state.counters["queued actions applied"] = static_cast<double>(applied);
}
// Wall time includes waiting for the sink's lock, which this thread's processor time would leave
// out.
BENCHMARK(BM_FullWindowSelection)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace kesh
