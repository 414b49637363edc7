#include "viewer/data/ProfilerDataServerFile.h"

#include "viewer/data/DataVisibilityFilter.h"
#include "viewer/data/DiskFloor.h"
#include "viewer/data/FirstErrorOfThread.h"
#include "viewer/data/ProfilerData.h"

#include "kesh-core/DateTime.h"
#include "kesh-core/Logging/Logger.h"
#include "kesh-core/Time.h"

#include <algorithm>
#include <atomic>
#include <limits>
#include <mutex>
#include <optional>

namespace kesh {

namespace {

bool SameFilter(DataVisibilityFilter const& a, DataVisibilityFilter const& b) {
    return a.timespan.start == b.timespan.start && a.timespan.end == b.timespan.end &&
           std::equal(a.counters.begin(), a.counters.end(), b.counters.begin(), b.counters.end()) &&
           std::equal(a.activityChannels.begin(), a.activityChannels.end(), b.activityChannels.begin(),
                      b.activityChannels.end()) &&
           a.showMarkers == b.showMarkers;
}

// How many times over a build that goes on from an incomplete one may double the store's
// upload budget.
constexpr int kMostBudgetDoublings = 10;

// `budget` doubled `doublings` times, kept below the largest time.
Time DoubledBudget(Time budget, int doublings) {
    int64_t const nanos = budget.GetNanos();
    if (nanos <= 0)
        return budget;
    if (nanos > (std::numeric_limits<int64_t>::max() >> doublings))
        return Time::Max();
    return Time(nanos << doublings);
}

}  // namespace

struct ProfilerDataServerFile::Pimpl {
    Pimpl(ITransferManager& transfers, ProfilerData& store, File source)
        : transferManager(transfers), data(store), file(std::move(source)) {}

    ITransferManager& transferManager;
    ProfilerData& data;
    File const file;
    // Set by the thread once ServeData has returned, after loadedTime.
    std::atomic<bool> served{false};
    // Written once by the thread before `served`; empty after a failed load.
    std::optional<DateTime> loadedTime;
    // Written once by the thread before `served`: the first error line of a failed load, and
    // whether it failed for want of disk.
    String failure;
    bool diskFull = false;
    std::mutex lock;
    DataVisibilityFilter filter;  // guarded by lock
    ProfilerDataReader reader;    // guarded by lock
};

ProfilerDataServerFile::ProfilerDataServerFile(ITransferManager& transfers, ProfilerData& store, File source)
    : Thread(String("File data server")), pimpl(std::make_unique<Pimpl>(transfers, store, std::move(source))) {}

ProfilerDataServerFile::~ProfilerDataServerFile() {
    StopServing();
}

void ProfilerDataServerFile::SetVisibilityFilter(DataVisibilityFilter const& newFilter) {
    std::lock_guard guard(pimpl->lock);
    if (SameFilter(pimpl->filter, newFilter))
        return;
    pimpl->filter = newFilter;
    GetWakeEvent().Trigger();
}

ProfilerDataReader ProfilerDataServerFile::GetDataReader() const {
    std::lock_guard guard(pimpl->lock);
    return pimpl->reader;
}

ProfilerDataServer::State ProfilerDataServerFile::GetState() const {
    if (!pimpl->served.load(std::memory_order_acquire))
        return State::FileReading;
    if (pimpl->diskFull)
        return State::DiskFull;
    if (!pimpl->loadedTime)
        return State::FileReadingFailed;
    // A file that is gone can't be examined: asked without a warning, since the status
    // display asks several times a second.
    std::optional<DateTime> const now = pimpl->file.Exists() ? pimpl->file.GetModificationTime() : std::nullopt;
    if (!now)
        return *pimpl->loadedTime == DateTime() ? State::FileLoaded : State::FileChanged;
    int64_t const difference = pimpl->loadedTime->Compare(*now);
    return difference > 1 || difference < -1 ? State::FileChanged : State::FileLoaded;
}

String ProfilerDataServerFile::GetLoadFailure() const {
    if (!pimpl->served.load(std::memory_order_acquire) || pimpl->loadedTime)
        return String();
    return pimpl->failure;
}

void ProfilerDataServerFile::Run() {
    if (IsStopRequested())
        return;
    bool loaded = false;
    {
        FirstErrorOfThread errors;
        DiskFloor::TakeDiskFullOfThread();
        loaded = ServeData(pimpl->data, pimpl->file);
        if (!loaded) {
            pimpl->failure = errors.GetFirst();
            pimpl->diskFull = DiskFloor::TakeDiskFullOfThread();
        }
    }
    if (loaded)
        pimpl->loadedTime = pimpl->file.GetModificationTime().value_or(DateTime());
    pimpl->served.store(true, std::memory_order_release);
    // What a load stopped by a full disk stored stays shown.
    if (!loaded && !pimpl->diskFull)
        return;

    // A build that goes on from an incomplete one with the same filter may take twice as
    // long as the one before, up to 1024 times the store's budget; a changed filter starts
    // again from the store's budget, so that the view answers a move at once. Each snapshot
    // has the view drawn again, and the uploads of the next build wait for that frame where
    // the device is slow: filling a large view in one bucket a build would cost a frame a
    // bucket, each frame drawing all that is already in.
    Time const budget = pimpl->data.uploadBudget;
    DataVisibilityFilter built;
    int doublings = 0;
    bool incomplete = false;
    while (true) {
        // A filter set while the file was served left the event triggered.
        if (!incomplete)
            GetWakeEvent().WaitForTrigger(kWaitForever);
        if (IsStopRequested())
            return;
        DataVisibilityFilter copy;
        {
            std::lock_guard guard(pimpl->lock);
            copy = pimpl->filter;
        }
        doublings = incomplete && SameFilter(copy, built) ? std::min(doublings + 1, kMostBudgetDoublings) : 0;
        pimpl->data.uploadBudget = DoubledBudget(budget, doublings);
        // Built outside the lock: the controller's thread never waits for a build.
        ProfilerDataReader snapshot = pimpl->data.CreateReadProxy(pimpl->transferManager, copy);
        pimpl->data.uploadBudget = budget;
        incomplete = snapshot.incomplete;
        built = std::move(copy);
        {
            std::lock_guard guard(pimpl->lock);
            std::swap(pimpl->reader, snapshot);
        }
        // The displaced snapshot is released here, outside the lock.
    }
}

}  // namespace kesh
