/*
 * Tests the listing of processes and threads with their CPU use, from the arithmetic up to live
 * monitoring. The first tests feed fixed text and numbers to the stat parser and the CPU records,
 * so their results are exact. The later ones run a separate target process and compare what the
 * monitors report with the thread IDs it gives. CPU use needs two measurements, so those tests
 * repeat the update until the expected state shows up, within a time limit.
 */
#include "VeApi/Internal/Sampling/Monitor/ProcessMonitor.h"
#include "VeApi/Internal/Sampling/Monitor/SystemMonitor.h"
#include "VeApi/Internal/Sampling/Native/Linux/ProcFilesLinux.h"

#include "SamplingTargetProcess.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>
#include <unistd.h>

namespace kesh {
namespace {

// Calls `update` until `done` holds, for at most 20 s.
bool UpdateUntil(std::function<void()> const& update, std::function<bool()> const& done) {
    // The deadline is tested only after an update and a check, so even a very slow update gets one
    // full try.
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
        update();
        if (done())
            return true;
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

TEST(ProcStatTest, ParsesNamesWithSpacesAndParentheses) {
    std::optional<ProcStat> stat = ParseProcStat("42 (a (b) c) S 1 42 42 0 -1 4194560 1 2 3 4 150 25 0 0 20 0 1 0");
    ASSERT_TRUE(stat);
    // The name itself holds parentheses and spaces, so it ends at the last closing parenthesis,
    // not the first.
    EXPECT_EQ(stat->name, "a (b) c");
    EXPECT_EQ(stat->state, 'S');
    EXPECT_EQ(stat->flags, 4194560u);
    EXPECT_EQ(stat->userTicks, 150u);
    EXPECT_EQ(stat->systemTicks, 25u);
    // In turn: empty text, a name that is never closed, too few fields, and enough fields with one
    // that isn't a number.
    for (char const* malformed : {"", "42 (name", "42 (name) S 1 2", "42 (name) S 1 x 3 4 5 6 7 8 9 10 11 12"})
        EXPECT_FALSE(ParseProcStat(malformed)) << malformed;
}

TEST(CPUUsageTest, ProcessUsageIsTheAverageSinceThePreviousMeasurement) {
    SystemMonitor::CPURecord record;
    // The first measurement has nothing to be compared with, so it reports 0.
    EXPECT_EQ(record.AddMeasurement(1'000'000, 100, 200, 4), 0.0f);
    // 1 s on 4 hardware threads, 2 s of CPU time used: half the machine.
    EXPECT_FLOAT_EQ(record.AddMeasurement(2'000'000, 1'000'100, 1'000'200, 4), 0.5f);
    // The same time again makes an interval of zero, which must give 0 and not a division by zero.
    EXPECT_EQ(record.AddMeasurement(2'000'000, 1'000'100, 1'000'200, 4), 0.0f);
}

TEST(CPUUsageTest, ThreadUsageCarriesTimeBeyondTheIntervalAndSmoothsWithoutOvershoot) {
    ProcessMonitor::ThreadCPURecord record;
    // Only sets the starting point: use is counted from the second measurement on.
    record.AddMeasurement(1'000, 0);
    EXPECT_EQ(record.smoothed, 0.0f);

    // 3 ms of CPU time in an interval of 2 ms: raw use 1, 1 ms carried over.
    record.AddMeasurement(3'000, 3'000);
    EXPECT_EQ(record.carry, 1'000u);
    // The expected values fit a weight of 2t / (t + 1 s) for an interval t, capped at 1. For 2 ms
    // that is 4 / 1002 = 2 / 501, applied to a raw use of 1 and a previous value of 0.
    EXPECT_FLOAT_EQ(record.smoothed, 2.0f / 501.0f);

    // After 0.5 s the weight is 2/3; the carried millisecond is used up.
    float const before = record.smoothed;
    record.AddMeasurement(503'000, 3'000);
    EXPECT_EQ(record.carry, 0u);
    // The raw use is the carried 1 ms over 500 ms, so 1/500. It counts for 2/3 and the earlier
    // value for the remaining 1/3.
    EXPECT_FLOAT_EQ(record.smoothed, before / 3.0f + (1.0f / 500.0f) * 2.0f / 3.0f);

    // A full core for 1 s, then 3 s idle: the weight stops at 1, so the use drops to 0
    // and never below.
    record.AddMeasurement(1'503'000, 1'003'000);
    // At exactly 1 s the weight is 2 / 2 = 1, so nothing of the earlier value remains.
    EXPECT_FLOAT_EQ(record.smoothed, 1.0f);
    record.AddMeasurement(4'503'000, 1'003'000);
    // Without the cap the weight for 3 s would be 6 / 4 = 1.5, and the result 1 + 1.5 * (0 - 1) =
    // -0.5.
    EXPECT_FLOAT_EQ(record.smoothed, 0.0f);
}

TEST(SystemMonitorTest, ListsTheTargetAsProfilableAndNeverItself) {
    test::SamplingTargetProcess target;
    ASSERT_TRUE(target.IsRunning());
    std::unique_ptr<SystemMonitor> monitor = SystemMonitor::Create();
    monitor->Update();

    EXPECT_EQ(monitor->FindProcessInfo(static_cast<uint64_t>(getpid())), nullptr);
    ProcessInfo const* listed = monitor->FindProcessInfo(target.GetPID());
    ASSERT_NE(listed, nullptr);
    EXPECT_TRUE(listed->IsProfilable());
    EXPECT_EQ(listed->GetName(), "sampling-target");
    EXPECT_EQ(listed->GetExecutable(), KESH_SAMPLING_TARGET);
    // Still 0 after one update, as there is no earlier measurement to compare with.
    EXPECT_EQ(listed->GetCPUUsage(), 0.0f);
    for (ProcessInfo const& process : monitor->GetProcesses()) {
        std::optional<ProcStat> stat = ReadProcStat("/proc/" + std::to_string(process.GetID()) + "/stat");
        // A listed process may have ended since the update, so one without a readable stat file is
        // skipped, not counted as a failure.
        if (stat) {
            EXPECT_EQ(stat->flags & 0x00200000, 0u) << "kernel thread " << process.GetName();
        }
    }

    // Its busy thread shows as CPU use from the second listing on.
    EXPECT_TRUE(UpdateUntil([&] { monitor->Update(); },
                            [&] {
                                // Looked up anew after every update, since the process may be
                                // missing from a listing. The use is a share of the whole machine,
                                // hence at most 1.
                                ProcessInfo const* info = monitor->FindProcessInfo(target.GetPID());
                                return info != nullptr && info->GetCPUUsage() > 0.0f && info->GetCPUUsage() <= 1.0f;
                            }));
}

// GoogleTest builds a new fixture for each test, so each has its own target process and the
// renaming in one can't affect another.
class ProcessMonitorTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(target.IsRunning()); }

    // Returns a copy, so the caller's info doesn't depend on the monitor's list staying as it is.
    std::optional<ThreadInfo> Find(ProcessMonitor const& monitor, uint64_t tid) {
        ThreadInfo const* found = monitor.FindThreadInfo(ThreadID(tid));
        return found != nullptr ? std::optional<ThreadInfo>(*found) : std::nullopt;
    }

    test::SamplingTargetProcess target;
};

TEST_F(ProcessMonitorTest, ListsThreadsWithNamesAndCPUUse) {
    std::unique_ptr<ProcessMonitor> monitor = ProcessMonitor::Create(target.GetProcessInfo(), ThreadInfoAspect::CPUUsage);
    ASSERT_NE(monitor, nullptr);
    monitor->Update();

    // The main thread, whose ID is the process ID, and the three threads the target reports.
    ASSERT_EQ(monitor->GetThreads().size(), 4u);
    struct Expected {
        uint64_t tid;
        char const* name;
    };
    for (Expected const& e : {Expected{target.GetPID(), "sampling-target"}, Expected{target.recursionThread, "Recursion"},
                              Expected{target.busyThread, "Busy"}, Expected{target.unnamedThread, ""}}) {
        std::optional<ThreadInfo> info = Find(*monitor, e.tid);
        ASSERT_TRUE(info) << e.name;
        EXPECT_EQ(info->GetName(), e.name);
        // Locations weren't asked for when this monitor was created, so they stay at the
        // placeholder.
        EXPECT_EQ(info->GetLocation(), "Unknown");
    }

    EXPECT_TRUE(UpdateUntil([&] { monitor->Update(); },
                            [&] {
                                std::optional<ThreadInfo> busy = Find(*monitor, target.busyThread);
                                return busy && busy->GetCPUUsage() > 0.0f && busy->GetCPUUsage() <= 1.0f;
                            }));

    // A new name shows within the name refresh interval.
    ASSERT_EQ(target.Ask("rename"), "renamed");
    EXPECT_TRUE(UpdateUntil([&] { monitor->Update(); },
                            [&] {
                                std::optional<ThreadInfo> busy = Find(*monitor, target.busyThread);
                                return busy && busy->GetName() == "Renamed";
                            }));
}

TEST_F(ProcessMonitorTest, LocationAspectFindsWhereEachThreadIs) {
    std::unique_ptr<ProcessMonitor> monitor =
        ProcessMonitor::Create(target.GetProcessInfo(), ThreadInfoAspect::Location | ThreadInfoAspect::CPUUsage);
    ASSERT_NE(monitor, nullptr);
    monitor->Update();

    std::optional<ThreadInfo> recursion = Find(*monitor, target.recursionThread);
    ASSERT_TRUE(recursion);
    EXPECT_EQ(recursion->GetLocation(), "samplingtarget::WaitAtBottom()");
    std::optional<ThreadInfo> busy = Find(*monitor, target.busyThread);
    ASSERT_TRUE(busy);
    EXPECT_EQ(busy->GetLocation(), "samplingtarget::BusyWork()");
    // A thread without a name is named after the module of one of its outer frames.
    std::optional<ThreadInfo> unnamed = Find(*monitor, target.unnamedThread);
    ASSERT_TRUE(unnamed);
    EXPECT_TRUE(unnamed->GetName().EndsWith(" Thread")) << unnamed->GetName();
    // Longer than the suffix alone, so there really is a module name in front of it.
    EXPECT_GT(unnamed->GetName().GetNumBytes(), String(" Thread").GetNumBytes());

    // Finding locations must leave the target as it was: no thread still stopped or traced, and
    // the process still answering.
    EXPECT_FALSE(target.HasStoppedOrTracedThread());
    EXPECT_TRUE(target.Responds());
}

TEST(ProcessMonitorCreateTest, RefusesUnprofilableProcessesAndStaysEmptyForGoneOnes) {
    ProcessInfo process;
    // Far above the largest process ID Linux gives out, so no running process can have it.
    process.id = 0x7FFFFFF0;
    // Refused because profilable isn't set yet. With it set below, the same ID is accepted, so a
    // missing process shows only as an empty thread list after the update.
    EXPECT_EQ(ProcessMonitor::Create(process, ThreadInfoAspect::CPUUsage), nullptr);

    process.profilable = true;
    std::unique_ptr<ProcessMonitor> monitor = ProcessMonitor::Create(process, ThreadInfoAspect::CPUUsage);
    ASSERT_NE(monitor, nullptr);
    monitor->Update();
    EXPECT_TRUE(monitor->GetThreads().empty());
}

}  // namespace
}  // namespace kesh
