#include "viewer/state/StateController.h"

#include "viewer/data/DataVisibilityFilter.h"
#include "viewer/data/HotPath.h"
#include "viewer/data/ProfilerData.h"
#include "viewer/data/ProfilerDataServer.h"
#include "viewer/state/ActionHotPathSelect.h"
#include "viewer/state/CopyOnWrite.h"

#include "kesh-core/Threading/ScopedLock.h"
#include "kesh-gui/UITheme.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>

namespace kesh {

namespace {

using State = ProfilerDataServer::State;

// A file opens on its first 10 seconds while it loads; a loaded file on its first minute at
// most.
constexpr Time kFileOpeningEnd = Time::FromSeconds(10);
constexpr Time kLoadedFileLongestSpan = Time::FromSeconds(60);
constexpr unsigned int kLongestWaitMs = 50;

// Times near the ends of the 64-bit range (a trace file's extreme timestamps, or the data
// clock against them) stop at the range's ends instead of wrapping.
Time SaturatingSum(Time a, Time b) {
    int64_t sum = 0;
    if (!__builtin_add_overflow(a.GetNanos(), b.GetNanos(), &sum))
        return Time(sum);
    return b.GetNanos() > 0 ? Time::Max() : Time::Min();
}
Time SaturatingDifference(Time a, Time b) {
    int64_t difference = 0;
    if (!__builtin_sub_overflow(a.GetNanos(), b.GetNanos(), &difference))
        return Time(difference);
    return b.GetNanos() < 0 ? Time::Max() : Time::Min();
}

bool IsFileState(State state) {
    return state == State::FileReading || state == State::FileReadingFailed || state == State::FileLoaded ||
           state == State::FileChanged;
}

// The store's [minTime, maxTime]; none while it holds no data (its bounds then still hold
// their start values, the largest and the smallest time, which no arithmetic may see).
std::optional<Timespan> DataBounds(ProfilerData const& data) {
    Time const minTime(data.minTime.load(std::memory_order_acquire));
    Time const maxTime(data.maxTime.load(std::memory_order_acquire));
    if (minTime > maxTime)
        return std::nullopt;
    return Timespan{minTime, maxTime};
}

}  // namespace

StateController::StateController(ProfilerData& store, ProfilerDataServer& source, ObserverAppState& observer,
                                 String sessionName)
    : Thread("StateController"), data(store), server(source), updater(observer) {
    DataServerState& dataServer = CopyOnWrite(working.dataServer);
    dataServer.sessionName = std::move(sessionName);
    dataServer.state = server.GetState();
    if (IsFileState(server.GetState()))
        CopyOnWrite(working.timeline).fixedEnd = kFileOpeningEnd;

    uiMailbox.Publish(std::make_unique<AppState>(working));
    uiMailbox.Take();
    renderMailbox.Publish(std::make_unique<AppState>(working));
    renderMailbox.Take();
    updater.AppStatePublished();
}

StateController::~StateController() {
    Stop(kWaitForever);
}

void StateController::QueueAction(std::unique_ptr<Action> action) {
    {
        ScopedLock const hold(lock);
        queue.push_back(std::move(action));
    }
    GetWakeEvent().Trigger();
}

void StateController::Run() {
    while (!IsStopRequested()) {
        GetWakeEvent().WaitForTrigger(kLongestWaitMs);
        ApplyQueuedActions();
        MeasureClockOffset();
        SendVisibilityFilter();
        working.reader = server.GetDataReader();
        FollowDataServer();
        GrowChannelRows();
        if (CollectHotPath()) {
            if (working.session->activeView == ActiveView::HotPath)
                StartHotPath();
            else
                ReleaseHotPath();
        }
        Publish();
    }
}

void StateController::ApplyQueuedActions() {
    // Taken out under the lock and applied outside it: a long action (a selection over a
    // large window) never holds up the threads that queue actions meanwhile. Those wait for
    // the next pass, which keeps the order, as only this thread applies actions.
    std::deque<std::unique_ptr<Action>> batch;
    {
        ScopedLock const hold(lock);
        batch.swap(queue);
    }
    for (std::unique_ptr<Action>& action : batch) {
        action->Do(working);
        action.reset();
    }
}

void StateController::MeasureClockOffset() {
    // Data time minus local time, from the newest data. Each measurement falls short of the
    // true offset by the time since the newest record was made, which a quiet spell
    // lengthens, and never exceeds it: the largest wins.
    std::optional<Timespan> const bounds = DataBounds(data);
    if (!bounds)
        return;
    Time const candidate = SaturatingDifference(bounds->end, Time::Now());
    if (working.clockOffset == Time(0) || candidate > working.clockOffset)
        working.clockOffset = candidate;
}

Time StateController::GetViewEnd() const {
    if (working.timeline->fixedEnd)
        return *working.timeline->fixedEnd;
    return SaturatingSum(Time::Now(), working.clockOffset);
}

void StateController::SendVisibilityFilter() {
    DataVisibilityFilter filter;
    Time const end = GetViewEnd();
    filter.timespan = {SaturatingDifference(end, working.timeline->span), end};
    for (MetricState const& row : working.session->metrics->metrics) {
        if (row.type == MetricState::Type::ActivityChannel)
            filter.activityChannels.push_back(row.channel);
        else
            filter.counters.insert(filter.counters.end(), row.counters.begin(), row.counters.end());
    }
    filter.showMarkers = working.timeline->showMarkers;
    server.SetVisibilityFilter(filter);
}

void StateController::FollowDataServer() {
    State const state = server.GetState();
    String const text = server.GetDetailedServerState();
    String const notice = server.GetDataNotice();
    State const previous = working.dataServer->state;
    // Also while connected: what the source says beside its state (that the program drops
    // records, say) is shown as it comes.
    if (state != previous || !(text == working.dataServer->detailedState) || !(notice == working.dataServer->notice)) {
        DataServerState& dataServer = CopyOnWrite(working.dataServer);
        dataServer.state = state;
        dataServer.detailedState = text;
        dataServer.notice = notice;
    }
    if (state == State::Connected)
        return;

    // The source stopped delivering: the timeline stays at the latest data (where it is, when
    // there is none).
    std::optional<Timespan> const bounds = DataBounds(data);
    if (!working.timeline->fixedEnd)
        CopyOnWrite(working.timeline).fixedEnd = bounds ? bounds->end : GetViewEnd();

    // A file that has just loaded opens on its first minute at most; an empty one stays on
    // the window it opened on.
    if (previous == State::FileReading && state == State::FileLoaded && bounds) {
        Time const duration = std::min(SaturatingDifference(bounds->end, bounds->start), kLoadedFileLongestSpan);
        TimelineState& timeline = CopyOnWrite(working.timeline);
        timeline.fixedEnd = bounds->start + duration;
        timeline.span = duration;
    }
}

void StateController::GrowChannelRows() {
    int32_t const activityHeight = UITheme::Instance().PointSizeOr("activityHeight", 24);
    auto const& rows = working.session->metrics->metrics;
    for (size_t i = 0; i < rows.size(); ++i) {
        MetricState const& row = rows[i];
        if (row.type != MetricState::Type::ActivityChannel)
            continue;
        auto const& channels = working.reader.liveActivityChannels;
        auto const found = std::find_if(channels.begin(), channels.end(), [&](LiveActivityChannel const& channel) {
            return channel.channelID == row.channel;
        });
        if (found == channels.end())
            continue;
        // The store's thread raises the depth in place in the shared row.
        uint8_t const depth = std::atomic_ref<uint8_t>(const_cast<uint8_t&>(found->depth)).load(std::memory_order_relaxed);
        int32_t const height = std::max(row.heightPt, int32_t(depth) * activityHeight + 1);
        if (height == row.heightPt)
            continue;
        int32_t const minHeight = UITheme::Instance().PointSizeOr("minMetricHeight", 144);
        // The rows' storage may be replaced here; `rows` names the new one afterwards.
        CopyOnWrite(CopyOnWrite(working.session).metrics).metrics[i].heightPt = std::max(height, minHeight);
    }
}

bool StateController::CollectHotPath() {
    if (!pendingHotPath)
        return true;
    if (!pendingHotPath->done.IsTriggered())
        return false;
    pendingHotPath->done.WaitForTrigger();
    std::shared_ptr<HotPath> result = pendingHotPath->result ? std::move(*pendingHotPath->result) : nullptr;
    pendingHotPath.reset();
    CopyOnWrite(working.hotPath).hotPath = std::move(result);
    // A pick follows the new tree: the same point is looked up in it, which empties the lists
    // when nothing lies there now (or when no tree could be made).
    HotPathSelectionState const& pick = *working.hotPathSelection;
    if (!pick.stack.empty() || !pick.children.empty())
        ActionHotPathSelect(pick.selectTime, pick.selectY).Do(working);
    return true;
}

void StateController::StartHotPath() {
    ProfilerDataReader const& reader = working.reader;
    if (reader.incomplete)
        return;

    // The timeline's window clamped into the snapshot's data; a snapshot of an empty store has
    // no data to clamp into, and its hot path spans no time at the window's end.
    Timespan const bounds = reader.timeBounds;
    Time const end = working.timeline->fixedEnd ? *working.timeline->fixedEnd : bounds.end;
    Timespan span;
    if (bounds.start > bounds.end) {
        Time const at = working.timeline->fixedEnd.value_or(Time(0));
        span = {at, at};
    } else {
        auto const clamp = [&](Time t) { return t < bounds.start ? bounds.start : std::min(t, bounds.end); };
        span = {clamp(SaturatingDifference(end, working.timeline->span)), clamp(end)};
    }

    auto const& channels = reader.filter.activityChannels;
    HotPath const* const current = working.hotPath->hotPath.get();
    if (current && current->span == span) {
        bool const rootsForAll =
            !current->roots.empty() && std::all_of(channels.begin(), channels.end(), [&](uint16_t channel) {
                return current->GetRoot(channel).has_value();
            });
        if (channels.empty() || rootsForAll)
            return;
    }

    // The hot-path view's window follows the new span; a window that ended inside the old span
    // ends at the new span's end.
    HotPathState& hotPath = CopyOnWrite(working.hotPath);
    Time const s = span.start;
    Time const e = span.end;
    if (current) {
        Time const a = hotPath.viewStart;
        Time const z = hotPath.viewEnd;
        Time const oldDuration = current->span.end - current->span.start;
        hotPath.viewStart = a < Time(0) ? Time(0) : std::min(e, s + a) - s;
        Time const x = std::max(s + a, e + oldDuration - z);
        hotPath.viewEnd = x < s ? Time(0) : std::min(e, x) - s;
    } else {
        hotPath.viewStart = Time(0);
        hotPath.viewEnd = e - s;
    }

    pendingHotPath = HotPath::Create(span, reader, {channels.data(), channels.size()});
}

void StateController::ReleaseHotPath() {
    if (!working.hotPath->hotPath)
        return;
    HotPathState& hotPath = CopyOnWrite(working.hotPath);
    hotPath.hotPath.reset();
    hotPath.viewStart = Time(0);
    hotPath.viewEnd = Time(0);
}

void StateController::Publish() {
    uiMailbox.Publish(std::make_unique<AppState>(working));
    renderMailbox.Publish(std::make_unique<AppState>(working));
    updater.AppStatePublished();
}

}  // namespace kesh
