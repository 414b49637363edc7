/*
 * Checks how a file-backed source goes from reading to loaded, failed or changed, and when it
 * builds a snapshot. A source starts serving as soon as it is made, but TestSource holds the load
 * back until Release, so that a test can look at it before and after. Builds are counted by the
 * uploads they start in CountingTransfers, whose in-memory transfers can be made to fail or to run
 * out of staging space. Results come from another thread: expected ones are polled for, while an
 * unwanted build is given a short sleep to show itself.
 */
#include "viewer/data/ProfilerDataServerFile.h"

#include "viewer/data/ProfilerData.h"
#include "viewer/data/tests/ReadSnapshotTestSupport.h"

#include "kesh-core/tests/WaitUntil.h"
#include "kesh-gfx/kesh-vkengine/TransferManagerMemory.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <limits>
#include <thread>

namespace kesh::test {
namespace {

// The in-memory transfers, counting the uploads started: with uploads failing, every build
// that shows a bucket with activities starts one upload per such bucket, and so counts builds.
class CountingTransfers final : public ITransferManager {
public:
    StagingHandle CreateStagingBuffer(uint64_t size) override { return memory.CreateStagingBuffer(size); }
    TransferHandle<VertexHandle> UploadVertices(StagingBufferRegion const& region) override {
        // Counted before the upload is tried, so that a failing one counts too.
        uploads.fetch_add(1);
        return memory.UploadVertices(region);
    }
    VertexHandle FinishTransfer(TransferHandle<VertexHandle> const& transfer) override {
        return memory.FinishTransfer(transfer);
    }

    // Public, as the tests set upload failures and staging limits on it directly.
    TransferManagerMemory memory;
    std::atomic<int> uploads{0};
};

// A file source whose ServeData writes two activities in the second from 1 s, on channel 1,
// once the test releases it, and then returns `result`; a stop while it waits makes it
// return false and note that in `sawStop`.
class TestSource final : public ProfilerDataServerFile {
public:
    TestSource(ITransferManager& transfers, ProfilerData& data, File file, bool serveResult, std::atomic<bool>& stopSeen)
        : ProfilerDataServerFile(transfers, data, std::move(file)), result(serveResult), sawStop(stopSeen) {
        // Started in the body, once the members are initialised: the serving thread calls
        // ServeData, which uses them.
        StartServing();
    }
    // The thread must have left ServeData before this class's members are destroyed, which is too
    // late to ensure in the base class's destructor.
    ~TestSource() override { StopServing(); }

    void Release() { release.Trigger(); }
    bool IsServing() const { return serving.load(); }

private:
    bool ServeData(ProfilerData& data, File const&) override {
        serving.store(true);
        // Waits in short turns, so that a stop is noticed even if the test never releases the
        // source.
        while (!release.WaitForTrigger(5)) {
            if (IsStopRequested()) {
                sawStop.store(true);
                return false;
            }
        }
        // A failing load returns before it has written anything to the store.
        if (!result)
            return false;
        data.AddActivityChannel(1, "Main", 0);
        // Both activities lie in the same one-second bucket, so with failing uploads a build that
        // shows channel 1 there starts exactly one upload.
        data.ActivityStarted(1, 1, Time(kSecond + 10), "Frame", 0);
        data.ActivityStopped(1, 1, Time(kSecond + 500));
        data.ActivityStarted(1, 2, Time(kSecond + 600), "Frame", 0);
        data.ActivityStopped(1, 2, Time(kSecond + 900));
        return true;
    }

    bool const result;
    // The fixture's flag rather than one of its own, so that a test can read it after the source
    // is destroyed.
    std::atomic<bool>& sawStop;
    std::atomic<bool> serving{false};
    WaitableEvent release{true};
};

class ProfilerDataServerFileTest : public DataStoreTest {
protected:
    ProfilerDataServerFileTest() : store(ProfilerData::Create(temporary.Child("Cache/"))) {
        store->uploadBudget = Time::Max();
        // The file is there before a source loads it, so that there is a modification time to
        // compare with later. Its contents don't matter, as TestSource ignores the file it is
        // given.
        EXPECT_TRUE(Saved().ReplaceContents("saved", 5));
    }

    File Saved() const { return temporary.Child("Session.vtr"); }

    std::unique_ptr<TestSource> Open(bool result) {
        return std::make_unique<TestSource>(transfers, *store, Saved(), result, serveStopped);
    }

    // Waits until the snapshot of `filter` is the source's current one, `builds` builds in.
    bool WaitForBuild(TestSource const& source, DataVisibilityFilter const& filter, int builds) {
        // The count alone won't do, as an upload starts before its snapshot is handed out. It is
        // compared with ==, so one build too many makes the wait fail as well.
        return WaitUntil([&] {
            DataVisibilityFilter const built = source.GetDataReader().filter;
            return transfers.uploads.load() == builds && built.timespan == filter.timespan &&
                   built.counters == filter.counters && built.activityChannels == filter.activityChannels &&
                   built.showMarkers == filter.showMarkers;
        });
    }

    // True for the reader a source gives out before its first build. A built one here has two
    // buckets and bounds that start at the first activity.
    static bool NeverBuilt(ProfilerDataReader const& reader) {
        return reader.timeBounds == Timespan{Time(0), Time(0)} && reader.buckets.empty() && reader.strings == nullptr;
    }

    // Shifts relative to the file's present time, so that an opposite shift brings the earlier
    // time back, and no test has to wait for the clock.
    static void ShiftModificationTime(File const& file, std::chrono::seconds shift) {
        std::filesystem::path const path = file.GetSTDPath();
        std::filesystem::last_write_time(path, std::filesystem::last_write_time(path) + shift);
    }

    // The store and transfers belong to the fixture, so they outlive the sources, which are locals
    // of the tests and work on them by reference.
    std::unique_ptr<ProfilerData> store;
    CountingTransfers transfers;
    std::atomic<bool> serveStopped{false};
};

TEST_F(ProfilerDataServerFileTest, ServesOnceThenBuildsOnlyForChangedFilters) {
    transfers.memory.SetUploadsFail(true);
    std::unique_ptr<TestSource> source = Open(true);

    // 1. While the file is served: reading, the empty snapshot, no progress text.
    DataVisibilityFilter const first = Filter(0, 3 * kSecond, {1});
    source->SetVisibilityFilter(first);
    // Time for a build that wrongly starts before the file is in.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(source->GetState(), ProfilerDataServer::State::FileReading);
    EXPECT_TRUE(NeverBuilt(source->GetDataReader()));
    EXPECT_EQ(source->GetDetailedServerState(), String());

    // 2. The filter set while serving is built once the file is in, without being set again.
    source->Release();
    ASSERT_TRUE(WaitForBuild(*source, first, 1));
    EXPECT_EQ(source->GetState(), ProfilerDataServer::State::FileLoaded);
    ProfilerDataReader const reader = source->GetDataReader();
    EXPECT_EQ(reader.timeBounds.start.GetNanos(), kSecond + 10);
    ASSERT_EQ(reader.buckets.size(), 2u);  // "Global/" and the second from 1 s
    EXPECT_EQ(reader.buckets[1].GetActivityData(1).activities.size(), 2u);

    // 3. Each field of the filter counts; setting an equal filter again builds nothing.
    DataVisibilityFilter const changes[] = {
        Filter(1, 3 * kSecond, {1}),                   // start
        Filter(1, 4 * kSecond, {1}),                   // end
        Filter(1, 4 * kSecond, {1, 2}),                // a channel more
        Filter(1, 4 * kSecond, {2, 1}),                // the same channels in another order
        Filter(1, 4 * kSecond, {2, 1}, {3}),           // a counter
        Filter(1, 4 * kSecond, {2, 1}, {3, 4}),        // another counter
        Filter(1, 4 * kSecond, {2, 1}, {3, 4}, true),  // markers
    };
    // The first filter's build is already counted. Each filter in the list differs from the one
    // before in a single respect, so each must add exactly one build, which makes 8 after the
    // seventh.
    int builds = 1;
    for (DataVisibilityFilter const& filter : changes) {
        SCOPED_TRACE(builds);
        source->SetVisibilityFilter(filter);
        ++builds;
        ASSERT_TRUE(WaitForBuild(*source, filter, builds));
        source->SetVisibilityFilter(filter);
        // Time for a wrongly woken thread to build.
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        // The last build's upload failed, so this also shows that a failed upload alone causes no
        // further build, unlike the lack of staging space in
        // IncompleteSnapshotIsRebuiltWithoutANewFilter.
        EXPECT_EQ(transfers.uploads.load(), builds);
    }
}

TEST_F(ProfilerDataServerFileTest, TheEmptyFilterBuildsNothing) {
    std::unique_ptr<TestSource> source = Open(true);
    source->Release();
    // The filter is set only after the load, since before that no filter leads to a build and the
    // check would prove nothing.
    ASSERT_TRUE(WaitUntil([&] { return source->GetState() == ProfilerDataServer::State::FileLoaded; }));
    source->SetVisibilityFilter(DataVisibilityFilter());
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_TRUE(NeverBuilt(source->GetDataReader()));
}

TEST_F(ProfilerDataServerFileTest, IncompleteSnapshotIsRebuiltWithoutANewFilter) {
    // Without any staging space the first build can't prepare its vertices, which leaves the
    // snapshot incomplete.
    transfers.memory.SetStagingLimit(0);
    std::unique_ptr<TestSource> source = Open(true);
    source->Release();
    source->SetVisibilityFilter(Filter(0, 3 * kSecond, {1}));
    ASSERT_TRUE(WaitUntil([&] { return source->GetDataReader().incomplete; }));

    transfers.memory.SetStagingLimit(std::numeric_limits<uint64_t>::max());
    // No filter is set again, so the source has to retry by itself once there is space.
    ASSERT_TRUE(WaitUntil([&] { return !source->GetDataReader().incomplete; }));
    ProfilerDataReader const reader = source->GetDataReader();
    ASSERT_EQ(reader.buckets.size(), 2u);
    EXPECT_TRUE(reader.buckets[1].GetActivityData(1).vertices.IsValid());
}

TEST_F(ProfilerDataServerFileTest, StateFollowsTheFileModificationTime) {
    using State = ProfilerDataServer::State;
    std::unique_ptr<TestSource> source = Open(true);
    source->Release();
    ASSERT_TRUE(WaitUntil([&] { return source->GetState() != State::FileReading; }));
    EXPECT_EQ(source->GetState(), State::FileLoaded);

    // Shifts add up: the file is at +1, 0, -1, 0 and +3600 seconds from its time at the load. An
    // older time thus counts as changed just as a newer one does, and only the exact time counts
    // as loaded.
    struct Step {
        std::chrono::seconds shift;
        State expected;
    };
    Step const steps[] = {
        {std::chrono::seconds(1), State::FileChanged},  {std::chrono::seconds(-1), State::FileLoaded},
        {std::chrono::seconds(-1), State::FileChanged}, {std::chrono::seconds(1), State::FileLoaded},
        {std::chrono::seconds(3600), State::FileChanged},
    };
    for (Step const& step : steps) {
        ShiftModificationTime(Saved(), step.shift);
        EXPECT_EQ(source->GetState(), step.expected) << step.shift.count();
    }

    ShiftModificationTime(Saved(), std::chrono::seconds(-3600));
    EXPECT_EQ(source->GetState(), State::FileLoaded);
    // Gone after the load: changed, and asked quietly however often.
    ASSERT_TRUE(Saved().DeleteFile());
    // Created after the deletion, so it catches only what the two state queries log.
    LogCapture log;
    EXPECT_EQ(source->GetState(), State::FileChanged);
    EXPECT_EQ(source->GetState(), State::FileChanged);
    EXPECT_TRUE(log.texts.empty());
}

TEST_F(ProfilerDataServerFileTest, FileThatCouldNotBeExaminedAtLoadStaysLoadedUntilItAppears) {
    using State = ProfilerDataServer::State;
    // Deleted before the source exists, so the load finds no modification time to keep. It
    // succeeds all the same, as TestSource doesn't read the file.
    ASSERT_TRUE(Saved().DeleteFile());
    std::unique_ptr<TestSource> source = Open(true);
    source->Release();
    ASSERT_TRUE(WaitUntil([&] { return source->GetState() != State::FileReading; }));
    EXPECT_EQ(source->GetState(), State::FileLoaded);
    EXPECT_EQ(source->GetState(), State::FileLoaded);

    // With no time known from the load, the file's mere appearance counts as a change.
    ASSERT_TRUE(Saved().ReplaceContents("new", 3));
    EXPECT_EQ(source->GetState(), State::FileChanged);
}

TEST_F(ProfilerDataServerFileTest, FailedLoadStaysFailedAndBuildsNothing) {
    using State = ProfilerDataServer::State;
    std::unique_ptr<TestSource> source = Open(false);
    source->Release();
    ASSERT_TRUE(WaitUntil([&] { return source->GetState() != State::FileReading; }));
    EXPECT_EQ(source->GetState(), State::FileReadingFailed);

    source->SetVisibilityFilter(Filter(0, 3 * kSecond, {1}));
    // After a successful load, a new time or a deletion would give FileChanged; a failed load has
    // to outlast both.
    ShiftModificationTime(Saved(), std::chrono::seconds(5));
    EXPECT_EQ(source->GetState(), State::FileReadingFailed);
    ASSERT_TRUE(Saved().DeleteFile());
    EXPECT_EQ(source->GetState(), State::FileReadingFailed);
    // Time for a wrong build from the filter set above.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_TRUE(NeverBuilt(source->GetDataReader()));
}

TEST_F(ProfilerDataServerFileTest, DestructionStopsAServeInProgress) {
    // Never released, so ServeData can only return because of a stop.
    std::unique_ptr<TestSource> source = Open(true);
    // A stop that comes before the thread runs skips ServeData altogether.
    ASSERT_TRUE(WaitUntil([&] { return source->IsServing(); }));
    EXPECT_EQ(source->GetState(), ProfilerDataServer::State::FileReading);
    source.reset();
    // The destructor returned only after ServeData had seen the stop and returned.
    EXPECT_TRUE(serveStopped.load());
}

}  // namespace
}  // namespace kesh::test
