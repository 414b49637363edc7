#include "VeApi/Internal/LogHook.h"
#include "VeApi/Internal/Sampling/Native/Linux/ProcFilesLinux.h"
#include "VeApi/Internal/Sampling/Native/Linux/ProcessHandleLinux.h"
#include "VeApi/Internal/Sampling/Native/Linux/SharedTimerSamplesLinux.h"
#include "VeApi/Internal/Sampling/Native/Linux/ThreadBlockingCallLinux.h"
#include "VeApi/Internal/Sampling/Native/Linux/ThreadSampleEventsLinux.h"
#include "VeApi/Internal/Sampling/Native/Linux/ThreadStopLinux.h"
#include "VeApi/Internal/Sampling/Native/Linux/ThreadSwitchWatchLinux.h"
#include "VeApi/Internal/Sampling/Sampler/Sample.h"
#include "VeApi/Internal/Sampling/Sampler/Sampler.h"
#include "VeApi/Internal/Sampling/Sampler/SymbolReader.h"

#include "ChildProcess.h"
#include "OrdinaryUser.h"
#include "RefusePerfEvents.h"
#include "SamplingTargetProcess.h"
#include "SharesSeen.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <grp.h>
#include <map>
#include <optional>
#include <sched.h>
#include <sstream>
#include <string>
#include <pthread.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace kesh {
namespace {

// How long a test waits at most for what a loaded machine only delays: a thread getting a CPU
// to come to its stop, passes enough of which hold every thread.
constexpr std::chrono::seconds kHangGuard{120};

// A deadline for the tests' own stops, which a loaded machine may delay.
std::chrono::steady_clock::time_point StopDeadline() {
    return std::chrono::steady_clock::now() + std::chrono::seconds(5);
}

constexpr char const* kTargetModule = "sampling-target";
constexpr size_t kRecursionDepth = 10;

std::vector<std::string> Names(FixedVector<Symbol const*, kMaxStackDepth> const& symbols) {
    std::vector<std::string> names;
    for (Symbol const* symbol : symbols)
        names.push_back(symbol->name.GetStdString());
    return names;
}

// The innermost frames of a stack from the first frame named `outermost` on.
std::vector<std::string> FramesFrom(FixedVector<Symbol const*, kMaxStackDepth> const& symbols,
                                    std::string const& outermost) {
    std::vector<std::string> names = Names(symbols);
    auto first = std::find(names.begin(), names.end(), outermost);
    return {first, names.end()};
}

size_t IndexOf(Sample const& sample, uint64_t tid) {
    for (size_t i = 0; i < sample.GetNumStacks(); ++i) {
        if (sample.GetStackThreadID(i) == ThreadID(tid))
            return i;
    }
    ADD_FAILURE() << "no stack for thread " << tid;
    return 0;
}

// Whether the shares seen and spent agree within `tolerance` in one of up to three windows.
// A busy machine now and then makes a whole window stray (the thread waits for a CPU after
// its wake-ups, the sampler before its passes), while the faults these checks guard against
// erred in every window.
template <typename Measure>
::testing::AssertionResult SharesAgree(Measure measure, double tolerance) {
    ::testing::AssertionResult result = ::testing::AssertionFailure();
    for (int window = 0; window < 3; ++window) {
        test::Shares const shares = measure();
        if (std::abs(shares.seen - shares.spent) <= tolerance)
            return ::testing::AssertionSuccess();
        result << (window == 0 ? "" : "; ") << "seen " << shares.seen << " against " << shares.spent << " spent";
    }
    return result << ", beyond " << tolerance << " in every window";
}

// Starts a thread of the target with `command` and returns its identifier, which the target
// answers after `word`.
// The stacks of one pass and the threads it left waiting for their stop, which a loaded
// machine may make it leave to a later pass: together, every thread on the list.
size_t StacksOrAwaitingStop(Sampler& sampler) {
    size_t const stacks = sampler.SampleProcess()->GetNumStacks();
    return stacks + sampler.GetNumThreadsAwaitingStop();
}

// The pages the shared switch watches lock: a head page and a page of records for each CPU.
rlim_t SharedSwitchWatchPages() {
    return 2 * static_cast<rlim_t>(sysconf(_SC_NPROCESSORS_CONF));
}

// How many reads this thread has made, by the kernel's count.
uint64_t ReadsOfThisThread() {
    std::ifstream io("/proc/thread-self/io");
    std::string key;
    uint64_t value = 0;
    while (io >> key >> value) {
        if (key == "syscr:")
            return value;
    }
    ADD_FAILURE() << "no count of reads";
    return 0;
}

uint64_t StartThread(test::SamplingTargetProcess& target, std::string const& command, std::string const& word) {
    std::istringstream started(target.Ask(command));
    std::string answered;
    uint64_t tid = 0;
    started >> answered >> tid;
    EXPECT_EQ(answered, word);
    return tid;
}

// Both ways of sampling: stops, and the kernel's samples (where it allows them, else stops).
std::string NameWay(::testing::TestParamInfo<Sampler::Way> const& info) {
    return info.param == Sampler::Way::Stops ? "Stops" : "PerfEvents";
}

class SamplerTest : public ::testing::TestWithParam<Sampler::Way> {
protected:
    void SetUp() override {
        ASSERT_TRUE(target.IsRunning());
        sampler = Sampler::Create(target.GetProcessInfo(), Sampler::StackWalk::CallFrames, GetParam());
        ASSERT_NE(sampler, nullptr);
    }

    void TearDown() override {
        sampler.reset();
        // A stop the last passes left pending is let go once the thread has come to it.
        auto const deadline = std::chrono::steady_clock::now() + kHangGuard;
        while (ThreadStopLinux::HasPending() && std::chrono::steady_clock::now() < deadline) {
            ThreadStopLinux::ReleaseAbandoned();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        EXPECT_FALSE(target.HasStoppedOrTracedThread());
        EXPECT_TRUE(target.Responds());
    }

    test::SamplingTargetProcess target{2};
    std::unique_ptr<Sampler> sampler;
};

INSTANTIATE_TEST_SUITE_P(Ways, SamplerTest, ::testing::Values(Sampler::Way::Stops, Sampler::Way::PerfEvents), NameWay);

TEST_P(SamplerTest, PassesNameTheTargetsFunctionsOutermostFirst) {
    ASSERT_TRUE(sampler->AddThread(ThreadID(target.recursionThread)));
    ASSERT_TRUE(sampler->AddThread(ThreadID(target.busyThread)));

    std::vector<std::string> recursion = {"samplingtarget::RecursionThreadMain(void*)"};
    recursion.insert(recursion.end(), kRecursionDepth, "samplingtarget::RecurseDown(int)");
    recursion.push_back("samplingtarget::WaitAtBottom()");
    std::vector<std::string> const busy = {"samplingtarget::BusyThreadMain(void*)", "samplingtarget::BusyWork()"};
    std::vector<std::string> const folded = {"samplingtarget::RecursionThreadMain(void*)",
                                             "samplingtarget::RecurseDown(int)", "samplingtarget::WaitAtBottom()"};

    bool busyCameFirst = false;
    bool recursionCameFirst = false;
    // A pass that leaves a thread to a later one (it got no CPU in time, on a loaded machine)
    // is passed over.
    auto const deadline = std::chrono::steady_clock::now() + kHangGuard;
    for (int pass = 0, whole = 0; whole < 100; ++pass) {
        SCOPED_TRACE(pass);
        ASSERT_LT(std::chrono::steady_clock::now(), deadline);
        std::unique_ptr<Sample> sample = sampler->SampleProcess();
        ASSERT_EQ(sample->GetNumStacks() + sampler->GetNumThreadsAwaitingStop(), 2u);
        if (sample->GetNumStacks() < 2)
            continue;
        ++whole;
        sample->Symbolicate(sampler->GetSymbolReader());
        busyCameFirst |= sample->GetStackThreadID(0) == ThreadID(target.busyThread);
        recursionCameFirst |= sample->GetStackThreadID(0) == ThreadID(target.recursionThread);

        auto const& recursionStack = sample->GetSymbolStack(IndexOf(*sample, target.recursionThread));
        ASSERT_EQ(FramesFrom(recursionStack, recursion.front()), recursion);
        for (size_t i = recursionStack.size() - recursion.size(); i < recursionStack.size(); ++i)
            EXPECT_EQ(recursionStack[i]->module, kTargetModule);
        ASSERT_EQ(FramesFrom(sample->GetSymbolStack(IndexOf(*sample, target.busyThread)), busy.front()), busy);

        sample->FoldRecursions();
        EXPECT_EQ(FramesFrom(sample->GetSymbolStack(IndexOf(*sample, target.recursionThread)), folded.front()), folded);
    }
    // Threads are visited in a fresh random order every pass.
    EXPECT_TRUE(busyCameFirst);
    EXPECT_TRUE(recursionCameFirst);

    Symbol const unresolved = sampler->GetSymbolReader().GetSymbol(0x10);
    EXPECT_EQ(unresolved.name, "[0000000000000010]");
    EXPECT_EQ(unresolved.module, "?");
}

// A walk that ends because the copy of the stack ended, not at the thread's start, ends in a
// frame that says so; the copy is as large as the kernel takes, so that three frames of 16 KB
// fit. Each way copies less at first where the stack allows.
TEST_P(SamplerTest, AStackCutByItsCopyEndsInAFrameThatSaysSo) {
    uint64_t const fits = StartThread(target, "deep 3", "deep");
    uint64_t const cut = StartThread(target, "deep 5", "deep");
    ASSERT_TRUE(sampler->AddThread(ThreadID(fits)));
    ASSERT_TRUE(sampler->AddThread(ThreadID(cut)));
    auto const isThreadStart = [](std::string const& name) { return name == "clone3" || name == "__clone3"; };
    for (int pass = 0; pass < 40; ++pass) {
        SCOPED_TRACE(pass);
        std::unique_ptr<Sample> sample = sampler->SampleProcess();
        sample->Symbolicate(sampler->GetSymbolReader());
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        for (uint64_t tid : {fits, cut}) {
            if (!sample->ContainsStackFor(ThreadID(tid)))
                continue;
            std::vector<std::string> const names = Names(sample->GetSymbolStack(IndexOf(*sample, tid)));
            std::ostringstream shown;
            for (std::string const& name : names)
                shown << name << "; ";
            SCOPED_TRACE(shown.str());
            ASSERT_GE(names.size(), 3u);
            EXPECT_EQ(std::count(names.begin(), names.end(), "samplingtarget::DeepBottom()"), 1);
            if (tid == fits) {
                EXPECT_TRUE(isThreadStart(names.front())) << names.front();
                EXPECT_EQ(std::count(names.begin(), names.end(), "samplingtarget::DeepFrame(int)"), 3);
            } else {
                EXPECT_EQ(names.front(), "[stack cut]");
                EXPECT_EQ(names[1], "samplingtarget::DeepFrame(int)");
            }
        }
    }
}

// A stack deeper than a stack holds keeps its innermost frames and ends in the frame that
// says it was cut, as one cut by its copy does.
TEST_P(SamplerTest, AStackDeeperThanAStackHoldsEndsInAFrameThatSaysSo) {
    uint64_t const recurser = StartThread(target, "recurse 1004", "recurser");
    ASSERT_TRUE(sampler->AddThread(ThreadID(recurser)));
    for (int pass = 0; pass < 20; ++pass) {
        SCOPED_TRACE(pass);
        std::unique_ptr<Sample> sample = sampler->SampleProcess();
        sample->Symbolicate(sampler->GetSymbolReader());
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        if (!sample->ContainsStackFor(ThreadID(recurser)))
            continue;
        std::vector<std::string> const names = Names(sample->GetSymbolStack(IndexOf(*sample, recurser)));
        ASSERT_EQ(names.size(), kMaxStackDepth);
        EXPECT_EQ(names.front(), "[stack cut]");
        EXPECT_EQ(std::count(names.begin(), names.end(), "samplingtarget::RecurseDown(int)"), kMaxStackDepth - 2);
        EXPECT_EQ(names.back(), "samplingtarget::WaitAtBottom()");
    }
}

// The descriptors of this process whose target's name is `name`.
size_t CountDescriptorsOf(std::string const& name) {
    size_t count = 0;
    for (std::filesystem::directory_entry const& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        std::filesystem::path const target = std::filesystem::read_symlink(entry.path(), error);
        if (!error && target.filename() == name)
            ++count;
    }
    return count;
}

// Those that read a thread's scheduler statistics, and those that watch a thread's switches.
size_t CountRunTimeReaders() {
    return CountDescriptorsOf("schedstat");
}
size_t CountSwitchWatches() {
    return CountDescriptorsOf("anon_inode:[perf_event]");
}

// Whether the kernel lets this user watch the thread's switches.
bool KernelWatchesSwitchesOf(uint64_t tid) {
    return ThreadSwitchWatchLinux::Create(tid) != nullptr;
}

// Takes the stops left pending as their threads stop; false when some still pend at the
// deadline.
bool TakeEveryPendingStop(Sampler& sampler, std::chrono::steady_clock::time_point deadline) {
    while (sampler.HasPendingStops()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        sampler.TakeStoppedStacks();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

std::atomic<int> stops{0};
void CountStop(uint64_t) {
    stops.fetch_add(1);
}

// A sampler of the target at 1 kHz by the kernel's samples, with every thread of the target
// added; by stops, with none added, where the kernel refuses perf events. Null when it can't
// be made or a thread not added.
std::unique_ptr<Sampler> SamplerOfEveryThread(test::SamplingTargetProcess const& target) {
    std::unique_ptr<Sampler> sampler =
        Sampler::Create(target.GetProcessInfo(), Sampler::StackWalk::CallFrames, Sampler::Way::PerfEvents, 1000);
    if (sampler == nullptr || sampler->GetWay() != Sampler::Way::PerfEvents)
        return sampler;
    std::unique_ptr<ProcessHandleLinux> const process = ProcessHandleLinux::Open(target.GetPID());
    if (process == nullptr)
        return nullptr;
    for (uint64_t tid : process->GetThreadIDs()) {
        if (!sampler->AddThread(ThreadID(tid)))
            return nullptr;
    }
    return sampler;
}

// A sampler of the target's sleepers, then of `more` threads, at 1 kHz by the kernel's samples,
// once its passes have opened the events of every thread the kernel samples and left the
// others to stops. Null when it can't be made or a thread not added.
std::unique_ptr<Sampler> SamplerOfSleepers(test::SamplingTargetProcess const& target,
                                           std::vector<uint64_t> const& more = {}) {
    std::unique_ptr<Sampler> sampler =
        Sampler::Create(target.GetProcessInfo(), Sampler::StackWalk::CallFrames, Sampler::Way::PerfEvents, 1000);
    if (sampler == nullptr)
        return nullptr;
    std::vector<uint64_t> threads = target.sleeperThreads;
    threads.insert(threads.end(), more.begin(), more.end());
    for (uint64_t tid : threads) {
        if (!sampler->AddThread(ThreadID(tid)))
            return nullptr;
    }
    for (int pass = 0; pass < 1000 && sampler->GetNumThreadsAwaitingEvents() > 0; ++pass)
        sampler->SampleProcess();
    return sampler;
}

// A pass stops only the threads that ran since their last stop: one that hasn't keeps the
// stack of that stop, which is still its stack. Once it has run, it is stopped again and its
// new stack is seen.
TEST_P(SamplerTest, StopsOnlyThreadsThatRanSinceTheirLastStop) {
    uint64_t const mover = StartThread(target, "mover", "mover");
    ASSERT_TRUE(sampler->AddThread(ThreadID(mover)));
    ASSERT_TRUE(sampler->AddThread(ThreadID(target.recursionThread)));
    bool const watched = KernelWatchesSwitchesOf(mover);
    Sampler::SetStopHookForTesting(&CountStop);
    auto const innermost = [&](uint64_t tid) {
        std::unique_ptr<Sample> sample = sampler->SampleProcess();
        sample->Symbolicate(sampler->GetSymbolReader());
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (!sample->ContainsStackFor(ThreadID(tid)))
            return std::string("none");
        return sample->GetSymbolStack(IndexOf(*sample, tid)).back()->name.GetStdString();
    };
    for (char const* expected : {"samplingtarget::MoverWaitFirst()", "samplingtarget::MoverWaitSecond()",
                                 "samplingtarget::MoverWaitFirst()"}) {
        SCOPED_TRACE(expected);
        // 1. A pass that finds it moved (each stop wakes a sleeping thread, which then goes
        //    back to sleep: one more pass may stop it while it does).
        std::string seen;
        for (int pass = 0; pass < 200 && (seen = innermost(mover)) != expected; ++pass) {
        }
        EXPECT_EQ(seen, expected);
        int before = -1;
        for (int pass = 0; pass < 200 && before != stops.load(); ++pass) {
            before = stops.load();
            EXPECT_EQ(innermost(mover), expected);
        }
        // 2. Asleep: no more stops, and still the same stacks. Where the kernel allows, their
        //    switches are watched, so these passes read no statistics: the move below is
        //    seen through the watch.
        stops = 0;
        for (int pass = 0; pass < 50; ++pass) {
            EXPECT_EQ(innermost(mover), expected);
            EXPECT_EQ(innermost(target.recursionThread), "samplingtarget::WaitAtBottom()");
        }
        EXPECT_EQ(stops.load(), 0);
        // The kernel's samples take two events of each thread.
        if (sampler->GetWay() == Sampler::Way::PerfEvents)
            EXPECT_EQ(CountSwitchWatches(), 4u);
        else
            EXPECT_EQ(CountSwitchWatches(), watched ? 2u : 0u);
        ASSERT_EQ(target.Ask("move"), "moved");
    }
    Sampler::SetStopHookForTesting(nullptr);
}

// A pass carries a thread's stack (Sample::IsCarried) only where the pass before held the very
// same addresses of it: an asleep thread's, pass after pass, and that of one moved to another
// sleep once it is seen there; never that of a thread the pass before had no stack of.
TEST_P(SamplerTest, CarriesOnlyTheStackThePassBeforeHeld) {
    uint64_t const mover = StartThread(target, "mover", "mover");
    for (uint64_t tid : {mover, target.recursionThread, target.busyThread})
        ASSERT_TRUE(sampler->AddThread(ThreadID(tid)));
    std::map<uint64_t, std::vector<uint64_t>> before;
    std::map<uint64_t, int> carried;
    auto const pass = [&] {
        std::unique_ptr<Sample> sample = sampler->SampleProcess();
        std::map<uint64_t, std::vector<uint64_t>> now;
        for (size_t index = 0; index < sample->GetNumStacks(); ++index) {
            uint64_t const tid = sample->GetStackThreadID(index).GetNumber();
            auto const& addresses = sample->GetAddressStack(index);
            now[tid].assign(addresses.begin(), addresses.end());
            if (!sample->IsCarried(index))
                continue;
            ++carried[tid];
            ASSERT_EQ(before.count(tid), 1u) << tid;
            EXPECT_EQ(now[tid], before[tid]) << tid;
        }
        before = std::move(now);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
    for (int move = 0; move < 3; ++move) {
        for (int round = 0; round < 30; ++round)
            pass();
        ASSERT_EQ(target.Ask("move"), "moved");
    }
    for (int round = 0; round < 30; ++round)
        pass();
    EXPECT_GT(carried[mover], 0);
    EXPECT_GT(carried[target.recursionThread], 0);
}

// Off-CPU time follows where a thread waits: one that wakes and goes to sleep elsewhere, after
// however short a run, is seen there from the next pass on. Its two waits block at the same
// program counter with the same arguments, through one helper; they share the time as the
// thread itself measured it, at 1 kHz and at the default 10 kHz.
class SamplerSleeperTest : public ::testing::TestWithParam<Sampler::Way> {};
INSTANTIATE_TEST_SUITE_P(Ways, SamplerSleeperTest, ::testing::Values(Sampler::Way::Stops, Sampler::Way::PerfEvents),
                         NameWay);

struct SharedTimeCase {
    uint64_t firstMicros;
    uint64_t secondMicros;
    uint64_t intervalMicros;
};

std::string DescribeCase(SharedTimeCase const& c) {
    return std::to_string(c.firstMicros) + "/" + std::to_string(c.secondMicros) + " us, a pass every " +
           std::to_string(c.intervalMicros) + " us";
}

TEST_P(SamplerSleeperTest, AThreadIsSeenInEachWaitForTheShareOfTimeItSpendsThere) {
    SharedTimeCase const cases[] = {{300, 2700, 1000}, {2700, 300, 1000}, {100, 100, 1000},
                                    {300, 2700, 100},  {2700, 300, 100},  {100, 100, 100}};
    for (SharedTimeCase const& c : cases) {
        SCOPED_TRACE(DescribeCase(c));
        test::SamplingTargetProcess target;
        ASSERT_TRUE(target.IsRunning());
        uint64_t const alternator = StartThread(
            target, "alternate " + std::to_string(c.firstMicros) + " " + std::to_string(c.secondMicros), "alternator");
        std::unique_ptr<Sampler> sampler = Sampler::Create(
            target.GetProcessInfo(), Sampler::StackWalk::CallFrames, GetParam(), 1'000'000 / c.intervalMicros);
        ASSERT_NE(sampler, nullptr);
        ASSERT_TRUE(sampler->AddThread(ThreadID(alternator)));
        // The first pass reads the program's call-frame rules.
        sampler->SampleProcess();

        // Within 0.05 where the machine has time to spare; beside busy loops the thread's own
        // measure strays by up to 0.08 from the shares seen even when every pass stops it, so
        // the check allows 0.1. The fault it guards against erred by 0.2 to 0.35.
        EXPECT_TRUE(SharesAgree(
            [&] {
                return test::MeasureShares(target, *sampler, alternator, "samplingtarget::AlternateWaitFirst()",
                                           "samplingtarget::AlternateWaitSecond()", "alternated",
                                           std::chrono::microseconds(c.intervalMicros));
            },
            0.1));
    }
}

// A thread that runs in bursts shorter than the sampling period, between sleeps, is seen
// running for the share of time it runs: at a pass that finds it on a CPU it has its running
// stack, though the timer of its CPU time seldom fires within one burst. By the kernel's
// samples at 1 kHz and at the default 10 kHz, a pass every millisecond (passes every 100 us
// would take a CPU of their own, which a busy machine hasn't got to spare).
TEST(SamplerBurstTest, AThreadRunningInShortBurstsIsSeenRunningForItsShareOfTime) {
#if defined(KESH_THREAD_SANITIZER)
    // Built with ThreadSanitizer, the sampler's passes take several times as long, and on two
    // cores the shares of the shortest bursts at 10 kHz strayed past the bound in every window;
    // the other builds check the shares.
    GTEST_SKIP();
#endif
    struct Case {
        uint64_t runMicros;
        uint64_t sleepMicros;
        uint32_t rateHz;
    };
    Case const cases[] = {{200, 800, 1000},  {100, 900, 1000},  {500, 500, 1000},
                          {200, 800, 10000}, {100, 900, 10000}, {500, 500, 10000}};
    for (Case const& c : cases) {
        SCOPED_TRACE(std::to_string(c.runMicros) + "/" + std::to_string(c.sleepMicros) + " us at " +
                     std::to_string(c.rateHz) + " Hz");
        test::SamplingTargetProcess target;
        ASSERT_TRUE(target.IsRunning());
        uint64_t const burster = StartThread(
            target, "burst " + std::to_string(c.runMicros) + " " + std::to_string(c.sleepMicros), "burster");
        std::unique_ptr<Sampler> sampler = Sampler::Create(target.GetProcessInfo(), Sampler::StackWalk::CallFrames,
                                                           Sampler::Way::PerfEvents, c.rateHz);
        ASSERT_NE(sampler, nullptr);
        if (sampler->GetWay() != Sampler::Way::PerfEvents)
            GTEST_SKIP() << "the kernel refuses perf events";
        ASSERT_TRUE(sampler->AddThread(ThreadID(burster)));
        sampler->SampleProcess();

        // Within 0.05 where the machine has time to spare; beside busy loops the shares seen
        // stray further, as those of the waits above, so the check allows 0.1. The fault
        // erred by 0.1 to 0.3, but for the shortest bursts.
        EXPECT_TRUE(SharesAgree(
            [&] {
                return test::MeasureShares(target, *sampler, burster, "samplingtarget::BurstRun()",
                                           "samplingtarget::BurstSleep()", "bursted",
                                           std::chrono::microseconds(1000));
            },
            0.1));
    }
}

// The first CPU of those allowed, alone.
cpu_set_t FirstOf(cpu_set_t const& allowed) {
    int cpu = 0;
    while (!CPU_ISSET(cpu, &allowed))
        ++cpu;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    return one;
}

// A sampler at 1 kHz by the kernel's samples of a target of its own, to which the tests add
// threads; skipped where the kernel refuses perf events.
class SamplerLatePassTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(target.IsRunning());
        sampler =
            Sampler::Create(target.GetProcessInfo(), Sampler::StackWalk::CallFrames, Sampler::Way::PerfEvents, 1000);
        ASSERT_NE(sampler, nullptr);
        if (sampler->GetWay() != Sampler::Way::PerfEvents)
            GTEST_SKIP() << "the kernel refuses perf events";
    }

    test::SamplingTargetProcess target;
    std::unique_ptr<Sampler> sampler;
};

// A pass held up until the CPU it runs on is free shows each thread where it was when the
// pass was due, not where it is once the pass runs: else a pass that shares a CPU with the
// threads it samples would come mostly as one of them went to sleep and gave the CPU up, and
// a thread at work for half its time would be seen asleep at nearly every pass. Here the
// passes run at the least priority on the CPU of a thread that runs in bursts, so that they
// run while it sleeps, and are due at ticks of a millisecond; its round of 1.8 ms drifts
// across them.
TEST_F(SamplerLatePassTest, AThreadIsSeenWhereItWasWhenThePassWasDue) {
    uint64_t const burster = StartThread(target, "burst 700 1100", "burster");
    ASSERT_TRUE(sampler->AddThread(ThreadID(burster)));
    cpu_set_t allowed;
    ASSERT_EQ(sched_getaffinity(0, sizeof(allowed), &allowed), 0);
    cpu_set_t const one = FirstOf(allowed);
    ASSERT_EQ(sched_setaffinity(static_cast<pid_t>(burster), sizeof(one), &one), 0);

    // Within 0.05 where the machine has time to spare, as the bursts' shares above; the fault
    // saw the thread at work for 0.1 of its time or less, against about 0.4. The passes are
    // all taken by one thread, as the stops of threads need.
    ::testing::AssertionResult agree = ::testing::AssertionFailure();
    std::thread passes([&] {
        sched_setaffinity(0, sizeof(one), &one);
        setpriority(PRIO_PROCESS, 0, 19);
        sampler->SampleProcess();
        agree = SharesAgree(
            [&] {
                return test::MeasureShares(target, *sampler, burster, "samplingtarget::BurstRun()",
                                           "samplingtarget::BurstSleep()", "bursted", std::chrono::microseconds(1000));
            },
            0.1);
    });
    passes.join();
    EXPECT_TRUE(agree);
}

// A pass held up longer than a running thread's buffer holds records (a few milliseconds of
// its time at work) finds those of its tick written over: it shows the thread where the oldest
// records it can still copy have it, not without a stack. The fault left every busy thread
// out of such passes, which a loaded machine makes often, and a thread at work was seen
// asleep for the rest.
TEST_F(SamplerLatePassTest, AThreadAtWorkHasItsStackInAPassHeldUpPastItsRecords) {
    ASSERT_TRUE(sampler->AddThread(ThreadID(target.busyThread)));
    std::vector<std::string> const busy = {"samplingtarget::BusyThreadMain(void*)", "samplingtarget::BusyWork()"};
    auto const deadline = std::chrono::steady_clock::now() + kHangGuard;
    while (sampler->GetNumThreadsByEvents() == 0 && std::chrono::steady_clock::now() < deadline)
        sampler->SampleProcess();
    ASSERT_EQ(sampler->GetNumThreadsByEvents(), 1u);
    // Held up by nothing, by less than the buffer holds at 1 kHz, and by far more: time at
    // work it can't hold (some milliseconds) wherever the thread gets a CPU for a tenth of the
    // time.
    for (auto const late : {0, 2, 200}) {
        SCOPED_TRACE(late);
        for (int pass = 0; pass < 5; ++pass) {
            auto const due = std::chrono::steady_clock::now();
            std::this_thread::sleep_for(std::chrono::milliseconds(late));
            std::unique_ptr<Sample> sample = sampler->SampleProcess(due);
            ASSERT_TRUE(sample->ContainsStackFor(ThreadID(target.busyThread)));
            sample->Symbolicate(sampler->GetSymbolReader());
            EXPECT_EQ(FramesFrom(sample->GetSymbolStack(IndexOf(*sample, target.busyThread)), busy.front()), busy);
        }
    }
}

// A pool of threads that work for about 100 us and then sleep for about 20 ms, in nanosleep,
// on a condition variable or in poll at random, as workers do, is read where it sleeps from
// the kernel's samples of its switches off a CPU, which copy the stack of threads that switch
// this seldom at every switch: once the first pass has stopped the threads that slept since
// before their events were opened, a thread is stopped now and then at most (a busy machine
// may hold a pass up past a sleep and its wake-up). The sampler counts every stop it makes.
TEST(SamplerPoolTest, AThreadPoolSleepingInThreeWaysIsReadWithoutStoppingIt) {
    constexpr int kPooled = 16;
    test::SamplingTargetProcess target(0, {"--pool", std::to_string(kPooled)});
    ASSERT_TRUE(target.IsRunning());
    std::unique_ptr<Sampler> sampler = SamplerOfEveryThread(target);
    ASSERT_NE(sampler, nullptr);
    if (sampler->GetWay() != Sampler::Way::PerfEvents)
        GTEST_SKIP() << "the kernel refuses perf events";
    ASSERT_EQ(sampler->GetNumSampledThreads(), 4u + kPooled);

    stops = 0;
    Sampler::SetStopHookForTesting(&CountStop);
    // Passes every millisecond for 3 s, the first half second apart. Each way of sleeping
    // must be seen.
    std::map<std::string, int> seenAsleep;
    int stopsAfterFirstPasses = 0;
    auto const start = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - start < std::chrono::seconds(3)) {
        bool const warm = std::chrono::steady_clock::now() - start > std::chrono::milliseconds(500);
        int const before = stops.load();
        std::unique_ptr<Sample> sample = sampler->SampleProcess();
        if (warm)
            stopsAfterFirstPasses += stops.load() - before;
        sample->Symbolicate(sampler->GetSymbolReader());
        for (size_t index = 0; index < sample->GetNumStacks(); ++index) {
            for (Symbol const* symbol : sample->GetSymbolStack(index)) {
                std::string const name = symbol->name.GetStdString();
                if (name.rfind("samplingtarget::Pool", 0) == 0 && name != "samplingtarget::PoolWork(unsigned long)")
                    ++seenAsleep[name];
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    Sampler::SetStopHookForTesting(nullptr);
    for (char const* wait : {"samplingtarget::PoolNanosleep()", "samplingtarget::PoolWaitCondition()",
                             "samplingtarget::PoolPoll()"})
        EXPECT_GT(seenAsleep[wait], 0) << wait;
    // None as a rule (more than 16 once, under ThreadSanitizer at a load of 170). Stopping a
    // thread wherever its last sleep was not recorded, as before, made 100 to 250.
    EXPECT_LE(stopsAfterFirstPasses, 2 * kPooled) << stops.load() << " stops in all";
    EXPECT_EQ(sampler->GetNumStops(), static_cast<uint64_t>(stops.load()));
}

// Threads sampled by stops that wake for a short run and go back to sleep where they were
// stopped, as idle workers and pollers do, are read where they sleep, with the registers of
// that stop, instead of being stopped at each wake-up; each pass still shows every one of them
// where it sleeps. (One that goes back to sleep elsewhere is seen there: the Alternator of
// SamplerSleeperTest, by stops, sleeps at the same place of its stack in both waits.)
TEST(SamplerWakingTest, ThreadsBackAsleepWhereTheyWereStoppedAreReadWithoutStoppingThem) {
    constexpr size_t kWaking = 16;
    test::SamplingTargetProcess target(0, {"--waking", std::to_string(kWaking), "5"});
    ASSERT_TRUE(target.IsRunning());
    std::unique_ptr<Sampler> sampler =
        Sampler::Create(target.GetProcessInfo(), Sampler::StackWalk::CallFrames, Sampler::Way::Stops, 1000);
    ASSERT_NE(sampler, nullptr);
    std::unique_ptr<ProcessHandleLinux> process = ProcessHandleLinux::Open(target.GetPID());
    ASSERT_NE(process, nullptr);
    // All but the Busy thread, which runs and is stopped at every pass.
    std::vector<uint64_t> const tids = process->GetThreadIDs();
    for (uint64_t tid : tids) {
        if (tid != target.busyThread) {
            ASSERT_TRUE(sampler->AddThread(ThreadID(tid)));
        }
    }
    size_t const numSampled = tids.size() - 1;

    // 1. Passes until one has a stack of every thread: each was stopped once.
    std::unique_ptr<Sample> sample;
    for (int pass = 0; pass < 1000 && (!sample || sample->GetNumStacks() < numSampled); ++pass)
        sample = sampler->SampleProcess();
    ASSERT_EQ(sample->GetNumStacks(), numSampled);
    sample->Symbolicate(sampler->GetSymbolReader());
    std::map<uint64_t, std::vector<std::string>> asleep;
    for (size_t index = 0; index < sample->GetNumStacks(); ++index) {
        std::vector<std::string> frames =
            FramesFrom(sample->GetSymbolStack(index), "samplingtarget::WakingThreadMain(void*)");
        if (!frames.empty())
            asleep[sample->GetStackThreadID(index).GetNumber()] = std::move(frames);
    }
    ASSERT_EQ(asleep.size(), kWaking);

    // 2. Passes a millisecond apart, between which a fifth of the threads wake: every Waking
    //    thread is where it sleeps, and hardly any is stopped.
    stops = 0;
    Sampler::SetStopHookForTesting(&CountStop);
    constexpr int kPasses = 500;
    size_t seen = 0;
    for (int pass = 0; pass < kPasses; ++pass) {
        sample = sampler->SampleProcess();
        sample->Symbolicate(sampler->GetSymbolReader());
        for (size_t index = 0; index < sample->GetNumStacks(); ++index) {
            auto const found = asleep.find(sample->GetStackThreadID(index).GetNumber());
            if (found == asleep.end())
                continue;
            ++seen;
            std::vector<std::string> const frames =
                FramesFrom(sample->GetSymbolStack(index), "samplingtarget::WakingThreadMain(void*)");
            EXPECT_EQ(frames, found->second) << "pass " << pass;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    Sampler::SetStopHookForTesting(nullptr);
    // The ones left to stops could only be read once stopped.
    EXPECT_GE(seen + sampler->GetNumThreadsAwaitingStop(), kPasses * kWaking * 9 / 10);
    // A thread found on a CPU, or woken again before the look, is stopped: a few a hundred
    // passes, up to about 50 in all on two loaded cores, where woken threads wait longer for
    // a CPU. Stopping each thread that woke since its last stop made 2,000 to 7,600.
    EXPECT_LE(stops.load(), kPasses * 2 / 5) << stops.load() << " stops";
}

// The events of hundreds of threads take several passes to open. A thread whose events a pass
// opened after another had left it waiting for them has been in no pass yet, and one that
// sleeps often records where it sleeps at its next wake-up: it is given a few of them before a
// stop takes its stack. The first pass over the threads stops those it opened the events of
// at once, as before (a session's first pass, before its list of threads, has none; a thread
// added alone later is stopped at once too: CallFrameWalkTest). Stopping each thread that had
// no record at its first visit made 40 to 90 stops here, and at 2,000 threads most of the
// threads were stopped, a third of them after the session's first second.
TEST(SamplerWakingTest, ThreadsWhoseEventsOpenAfterTheFirstPassRecordBeforeAnyStop) {
    constexpr size_t kWaking = 800;
    test::SamplingTargetProcess target(0, {"--waking", std::to_string(kWaking), "50"});
    ASSERT_TRUE(target.IsRunning());
    std::unique_ptr<Sampler> sampler =
        Sampler::Create(target.GetProcessInfo(), Sampler::StackWalk::CallFrames, Sampler::Way::PerfEvents, 1000);
    ASSERT_NE(sampler, nullptr);
    if (sampler->GetWay() != Sampler::Way::PerfEvents)
        GTEST_SKIP() << "the kernel refuses perf events";
    // A session's first pass comes before its monitor has listed the threads: it has none.
    sampler->SampleProcess();
    std::unique_ptr<ProcessHandleLinux> process = ProcessHandleLinux::Open(target.GetPID());
    ASSERT_NE(process, nullptr);
    for (uint64_t tid : process->GetThreadIDs())
        ASSERT_TRUE(sampler->AddThread(ThreadID(tid)));
    uint64_t const numThreads = sampler->GetNumSampledThreads();

    stops = 0;
    Sampler::SetStopHookForTesting(&CountStop);
    std::unique_ptr<Sample> sample = sampler->SampleProcess();
    ASSERT_GT(sampler->GetNumThreadsAwaitingEvents(), 0u) << "the first pass opened the events of every thread";
    // The first pass over threads stops those whose events it opened that have no record: the
    // target's own threads, which never wake, at least.
    int const firstPassStops = stops.load();
    EXPECT_GT(firstPassStops, 0);
    for (int pass = 0; pass < 10'000 && sample->GetNumStacks() < numThreads; ++pass) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        sample = sampler->SampleProcess();
    }
    Sampler::SetStopHookForTesting(nullptr);
    EXPECT_EQ(sample->GetNumStacks(), numThreads);
    // A few held up past their wake-ups on a loaded machine.
    EXPECT_LE(stops.load() - firstPassStops, static_cast<int>(kWaking / 40))
        << firstPassStops << " stops in the first pass, " << stops.load() << " in all";
}

// Code a thread maps comes with a record of it among its samples, which makes the sampler
// read the maps at once instead of at its next look, 100 ms on. Unless the records were
// written over before the read (the thread was switched off a CPU many times meanwhile), as
// a busy machine may do now and then: up to 20 tries. Nothing mapped, no record.
TEST(ThreadSampleEventsTest, RecordsCodeTheThreadMaps) {
    std::unique_ptr<ThreadSampleEventsLinux> events =
        ThreadSampleEventsLinux::Create(static_cast<uint64_t>(gettid()), 1000);
    if (events == nullptr)
        GTEST_SKIP() << "the kernel refuses perf events: " << std::strerror(errno);
    // Mapped as the loader maps a library's code; one system call, so that few switches
    // come between the reads.
    int const file = open(KESH_SAMPLING_TARGET_PLUGIN, O_RDONLY | O_CLOEXEC);
    ASSERT_GE(file, 0);
    StackSnapshotLinux snapshot;
    StackSnapshotLinux running;
    bool readWhole = false;
    for (int attempt = 0; attempt < 20 && !readWhole; ++attempt) {
        events->ReadNewest(snapshot, running);
        void* const code = mmap(nullptr, 4096, PROT_READ | PROT_EXEC, MAP_PRIVATE, file, 0);
        ASSERT_NE(code, MAP_FAILED);
        ThreadSampleEventsLinux::Reading const reading = events->ReadNewest(snapshot, running);
        munmap(code, 4096);
        if (reading.lost)
            continue;
        readWhole = true;
        EXPECT_TRUE(reading.mappedCode);
    }
    close(file);
    EXPECT_TRUE(readWhole);
    events->ReadNewest(snapshot, running);
    ThreadSampleEventsLinux::Reading const reading = events->ReadNewest(snapshot, running);
    EXPECT_FALSE(reading.mappedCode);
}

double ThreadCPUMillis(pthread_t thread) {
    clockid_t clock{};
    timespec time{};
    if (pthread_getcpuclockid(thread, &clock) != 0 || clock_gettime(clock, &time) != 0)
        return 0;
    return static_cast<double>(time.tv_sec) * 1e3 + static_cast<double>(time.tv_nsec) * 1e-6;
}

// A thread that is switched off a CPU thousands of times a second (two threads passing a byte
// back and forth) costs a copy of its stack for one switch between two reads, not for each:
// the records of the others take a few bytes. The reads still see it run and sleep.
TEST(ThreadSampleEventsTest, AThreadSwitchedOftenCopiesItsStackForOneSwitchBetweenReads) {
    int there[2];
    int back[2];
    ASSERT_EQ(pipe(there), 0);
    ASSERT_EQ(pipe(back), 0);
    constexpr int kRoundTrips = 20000;
    std::atomic<long> pingerID{0};
    std::atomic<bool> go{false};
    std::atomic<bool> finished{false};
    std::thread pinger([&] {
        pingerID = gettid();
        while (!go.load())
            std::this_thread::yield();
        char byte = 0;
        for (int trip = 0; trip < kRoundTrips; ++trip) {
            if (write(there[1], &byte, 1) != 1 || read(back[0], &byte, 1) != 1)
                break;
        }
        finished = true;
    });
    std::thread ponger([&] {
        char byte = 0;
        for (int trip = 0; trip < kRoundTrips; ++trip) {
            if (read(there[0], &byte, 1) != 1 || write(back[1], &byte, 1) != 1)
                break;
        }
    });
    while (pingerID.load() == 0)
        std::this_thread::yield();
    std::unique_ptr<ThreadSampleEventsLinux> events =
        ThreadSampleEventsLinux::Create(static_cast<uint64_t>(pingerID.load()), 1000);
    int const error = errno;
    go = true;
    auto const began = std::chrono::steady_clock::now();
    size_t reads = 0;
    size_t sampled = 0;
    bool seenOffCPU = false;
    uint64_t bytes = 0;
    double cpuMillis = 0;
    StackSnapshotLinux newest;
    StackSnapshotLinux running;
    while (events != nullptr && !finished.load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        // Taken while it runs, before the read.
        bytes = events->GetBytesRecorded();
        cpuMillis = std::max(cpuMillis, ThreadCPUMillis(pinger.native_handle()));
        ThreadSampleEventsLinux::Reading const reading = events->ReadNewest(newest, running);
        ++reads;
        sampled += reading.sampledAsleep || reading.sampledRunning ? 1 : 0;
        seenOffCPU |= !reading.onCPU;
    }
    double const seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    pinger.join();
    ponger.join();
    for (int fd : {there[0], there[1], back[0], back[1]})
        close(fd);
    if (events == nullptr)
        GTEST_SKIP() << "the kernel refuses perf events: " << std::strerror(error);
    EXPECT_GT(sampled, 0u);
    EXPECT_TRUE(seenOffCPU);
    // A whole record at most for each read and for each period of its CPU time, and a few
    // bytes for each switch; before, every switch off a CPU copied the stack. A loaded machine
    // can slow the ping-pong to a thread that switches seldom, whose every switch is copied:
    // as many records more at most.
    double const maxRecord = ThreadSampleEventsLinux::kStackCopySize + 512;
    double const seldomCopies = ThreadSampleEventsLinux::kMaxSeldomSwitchesPerSecond * seconds;
    double const bound =
        (static_cast<double>(reads) + cpuMillis + 4 + seldomCopies) * maxRecord + kRoundTrips * 2 * 64.0;
    EXPECT_LT(static_cast<double>(bytes), bound) << reads << " reads, " << cpuMillis << " ms on a CPU";
}

// A thread that sleeps seldom (two hundred times a second) has its stack copied at every
// sleep once the reads have seen it switch seldom for a tenth of a second: a read, every 20 ms,
// always finds where it sleeps now among the records, also after a read that came a second
// late (the copies written meanwhile are of a thread that sleeps seldom, though they fill the
// buffer). Before, the stack was copied at one sleep between two reads.
TEST(ThreadSampleEventsTest, AThreadThatSleepsSeldomCopiesItsStackAtEverySleep) {
    std::atomic<long> sleeperID{0};
    std::atomic<bool> finished{false};
    std::thread sleeper([&] {
        sleeperID = gettid();
        timespec const pause{0, 5'000'000};
        while (!finished.load())
            nanosleep(&pause, nullptr);
    });
    while (sleeperID.load() == 0)
        std::this_thread::yield();
    std::unique_ptr<ThreadSampleEventsLinux> events =
        ThreadSampleEventsLinux::Create(static_cast<uint64_t>(sleeperID.load()), 1000);
    int const error = errno;
    StackSnapshotLinux asleep;
    StackSnapshotLinux running;
    // Of up to `wanted` reads that found it off a CPU, how many there were and how many of them
    // didn't find its sleep among the records. Counted, not timed: a busy machine holds up
    // the reads, and those it makes may find the thread on a CPU or taken off one for a while.
    auto const read = [&](int wanted) {
        std::pair<int, int> counts;
        for (int attempt = 0; attempt < 20 * wanted && counts.first < wanted; ++attempt) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            ThreadSampleEventsLinux::Reading const reading = events->ReadNewest(asleep, running);
            if (!reading.onCPU && !reading.unsettled) {
                ++counts.first;
                counts.second += reading.lastSleepUnrecorded ? 1 : 0;
            }
        }
        return counts;
    };
    std::pair<int, int> steady;
    std::pair<int, int> afterALateRead;
    if (events != nullptr) {
        read(15);
        steady = read(15);
        std::this_thread::sleep_for(std::chrono::seconds(1));
        afterALateRead = read(15);
    }
    finished = true;
    sleeper.join();
    if (events == nullptr)
        GTEST_SKIP() << "the kernel refuses perf events: " << std::strerror(error);
    // One read at most that didn't (one did once, under ThreadSanitizer at a load of 170);
    // before, nearly every read did, and after the late read, those of a tenth of a second.
    EXPECT_GT(steady.first, 0);
    EXPECT_LE(steady.second, 1) << "of " << steady.first;
    EXPECT_GT(afterALateRead.first, 0);
    EXPECT_LE(afterALateRead.second, 1) << "of " << afterALateRead.first;
}

// The call a stopped thread goes back to, as its registers tell, and the calls a thread's
// syscall file shows: a timed wait is taken up again as restart_syscall, so that a new wait
// made at the same place is not the one it was stopped in.
TEST(ThreadBlockingCallTest, ACallIsResumedOnlyAsTheKernelTakesItUpAgain) {
    auto const stopped = [](int64_t result, int64_t number) {
        ThreadStopLinux::Registers registers;
        registers.values[0] = static_cast<uint64_t>(result);
        registers.values[5] = 0x1000;  // rdi, the first argument
        registers.values[ThreadStopLinux::kStackPointer] = 0x7ffc0000;
        registers.values[ThreadStopLinux::kProgramCounter] = 0x401000;
        registers.systemCall = number;
        return ThreadBlockingCallLinux::FromStop(registers);
    };
    auto const now = [](std::string const& text) { return ThreadBlockingCallLinux::Parse(text.data(), text.size()); };
    std::string const futexHere = "202 0x1000 0x0 0x0 0x0 0x0 0x0 0x7ffc0000 0x401000\n";
    std::string const restartHere = "219 0x1000 0x0 0x0 0x0 0x0 0x0 0x7ffc0000 0x401000\n";
    std::string const futexElsewhere = "202 0x1000 0x0 0x0 0x0 0x0 0x0 0x7ffc0040 0x401000\n";
    struct Case {
        char const* what;
        std::optional<ThreadBlockingCallLinux> atStop;
        std::string now;
        bool resumed;
    };
    Case const cases[] = {
        {"restarted under its own number", stopped(-512, 202), futexHere, true},
        {"restarted, with another stack", stopped(-512, 202), futexElsewhere, false},
        {"timed wait restarted", stopped(-516, 202), restartHere, true},
        {"timed wait over, a new one made", stopped(-516, 202), futexHere, false},
        {"made again after EINTR", stopped(-4, 202), futexHere, true},
        {"now running", stopped(-512, 202), "running\n", false},
        {"now blocked outside a call", stopped(-512, 202), "-1 0x7ffc0000 0x401000\n", false},
        {"cut short", stopped(-512, 202), "202 0x1000 0x0", false},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(c.atStop);
        std::optional<ThreadBlockingCallLinux> const call = now(c.now);
        EXPECT_EQ(call && c.atStop->IsResumedAs(*call), c.resumed);
    }
    // Stopped outside a call, or on the way out of one that ended (here with ETIMEDOUT):
    // nothing to go back to.
    EXPECT_FALSE(stopped(0, -1));
    EXPECT_FALSE(stopped(-110, 202));
}

// A thread that never sleeps is stopped in every pass. The scheduler adds to a running
// thread's run time only at its tick or when the thread leaves the CPU, so its statistics
// may read the same for milliseconds while its stack moves on.
TEST(SamplerBusyTest, StopsAThreadThatNeverSleepsInEveryPass) {
    test::ChildProcess target({KESH_UNWIND_TARGET, "--busy"});
    std::istringstream ready(target.ReadLine());
    std::string word;
    std::vector<uint64_t> threads(4);
    ready >> word >> threads[0] >> threads[1] >> threads[2] >> threads[3];
    ASSERT_EQ(word, "ready");
    std::unique_ptr<Sampler> sampler = Sampler::Create(target.GetProcessInfo());
    ASSERT_NE(sampler, nullptr);
    ASSERT_TRUE(sampler->AddThread(ThreadID(threads[0])));
    // The first pass reads the program's call-frame rules; the others come one right after
    // another, many within one tick.
    ASSERT_TRUE(sampler->SampleProcess()->ContainsStackFor(ThreadID(threads[0])));
    stops = 0;
    Sampler::SetStopHookForTesting(&CountStop);
    // Tries are counted: on a loaded machine a stop may still fail, the thread waiting too
    // long for a CPU.
    constexpr int kPasses = 200;
    for (int pass = 0; pass < kPasses; ++pass)
        sampler->SampleProcess();
    Sampler::SetStopHookForTesting(nullptr);
    EXPECT_EQ(stops.load(), kPasses);
}

// What the log hook received.
std::vector<std::string> logged;

// Runs `body` in a child of this process, which may lower its descriptor limits for good;
// its failures are printed there. True when it passed.
bool PassesInAChild(std::function<void()> const& body) {
    std::fflush(stdout);
    pid_t const child = fork();
    if (child == 0) {
        body();
        std::fflush(stdout);
        _exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    int status = 0;
    return child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void SetDescriptorLimits(rlim_t soft, rlim_t hard) {
    rlimit const limits{soft, hard};
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limits), 0);
}

rlimit ReadDescriptorLimits() {
    rlimit limits{};
    getrlimit(RLIMIT_NOFILE, &limits);
    return limits;
}

// A process of many threads takes no more than a quarter of a small descriptor limit, readers
// of run times first, then watches of threads found asleep, each of which gives its thread's
// reader back; the threads beyond are still sampled.
TEST(SamplerDescriptorTest, KeepsAQuarterOfASmallDescriptorLimitForTheRunTimes) {
    test::SamplingTargetProcess target(40);
    ASSERT_TRUE(target.IsRunning());
    bool const watched = KernelWatchesSwitchesOf(target.sleeperThreads[0]);
    EXPECT_TRUE(PassesInAChild([&] {
        SetDescriptorLimits(128, 128);
        size_t const quarter = 128 / 4;
        struct Case {
            size_t threads;
            size_t readers;
            size_t watches;
            size_t readersLeft;
        };
        for (Case const& c : {Case{40, quarter, 0, quarter}, Case{20, 20, watched ? 20u : 0u, watched ? 0u : 20u}}) {
            SCOPED_TRACE(c.threads);
            std::unique_ptr<Sampler> sampler = Sampler::Create(target.GetProcessInfo());
            ASSERT_NE(sampler, nullptr);
            for (size_t i = 0; i < c.threads; ++i)
                EXPECT_TRUE(sampler->AddThread(ThreadID(target.sleeperThreads[i])));
            EXPECT_EQ(CountRunTimeReaders(), c.readers);
            // The first pass stops them all (on a loaded machine, a later one takes the stops
            // it left pending); a later one finds them asleep again.
            bool whole = false;
            for (int pass = 0; pass < 100 && (pass < 2 || !whole || CountSwitchWatches() < c.watches); ++pass) {
                std::unique_ptr<Sample> const sample = sampler->SampleProcess();
                if (whole) {
                    EXPECT_EQ(sample->GetNumStacks(), c.threads);
                }
                whole = sample->GetNumStacks() == c.threads;
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            EXPECT_TRUE(whole);
            EXPECT_EQ(CountSwitchWatches(), c.watches);
            EXPECT_EQ(CountRunTimeReaders(), c.readersLeft);
        }
        EXPECT_EQ(CountRunTimeReaders(), 0u);
        EXPECT_EQ(CountSwitchWatches(), 0u);
    }));
}

// The kernel's samples of a many-threaded process: the sampler first raises a low soft limit
// of descriptors to the hard one, so that every thread gets its events. Where the hard limit
// is low too, the threads beyond a quarter of it are stopped instead: counted, said once in
// the log, and sampled all the same.
TEST(SamplerDescriptorTest, RaisesTheSoftLimitAndSaysWhichThreadsItMustStop) {
    test::SamplingTargetProcess target(40);
    ASSERT_TRUE(target.IsRunning());
    if (Sampler::Create(target.GetProcessInfo(), Sampler::StackWalk::CallFrames, Sampler::Way::PerfEvents)
            ->GetWay() != Sampler::Way::PerfEvents)
        GTEST_SKIP() << "the kernel refuses perf events";
    rlim_t const hard = ReadDescriptorLimits().rlim_max;
    struct Case {
        rlim_t hard;
        uint64_t byEvents;
    };
    for (Case const& c : {Case{hard, 40}, Case{128, 128 / 4 / 2}}) {
        SCOPED_TRACE(c.hard);
        EXPECT_TRUE(PassesInAChild([&] {
            SetDescriptorLimits(128, c.hard);
            logged.clear();
            LogHook::SetHook([](char, char const* text) { logged.emplace_back(text); });
            std::unique_ptr<Sampler> sampler =
                Sampler::Create(target.GetProcessInfo(), Sampler::StackWalk::CallFrames, Sampler::Way::PerfEvents);
            ASSERT_NE(sampler, nullptr);
            EXPECT_EQ(ReadDescriptorLimits().rlim_cur, c.hard);
            for (uint64_t tid : target.sleeperThreads)
                ASSERT_TRUE(sampler->AddThread(ThreadID(tid)));
            // The passes open the events a few at a time.
            for (int pass = 0; pass < 1000 && sampler->SampleProcess()->GetNumStacks() < target.sleeperThreads.size();)
                ++pass;
            for (int pass = 0; pass < 3; ++pass)
                EXPECT_EQ(StacksOrAwaitingStop(*sampler), target.sleeperThreads.size());
            EXPECT_EQ(sampler->GetNumThreadsByEvents(), c.byEvents);
            bool const limited = c.byEvents < target.sleeperThreads.size();
            EXPECT_EQ(sampler->GetStopsCause(),
                      limited ? Sampler::StopsCause::DescriptorLimit : Sampler::StopsCause::None);
            std::vector<std::string> const said = {
                "VeApi: Some threads of process " + std::to_string(target.GetPID()) +
                " are sampled by stopping them: the descriptor limit (128) leaves too few descriptors for their "
                "perf events."};
            EXPECT_EQ(logged, limited ? said : std::vector<std::string>{});
            LogHook::SetHook(nullptr);
        }));
    }
}

// Adding a thread opens nothing: the passes open the events of the threads added since, a
// few milliseconds' worth each, and sample those opened. Once the sampler goes, the events
// close on a thread of their own.
TEST(SamplerEventsTest, PassesOpenTheEventsOfAddedThreadsAndTheyCloseOnceTheSamplerGoes) {
    test::SamplingTargetProcess target(200);
    ASSERT_TRUE(target.IsRunning());
    std::unique_ptr<Sampler> sampler =
        Sampler::Create(target.GetProcessInfo(), Sampler::StackWalk::CallFrames, Sampler::Way::PerfEvents);
    ASSERT_NE(sampler, nullptr);
    if (sampler->GetWay() != Sampler::Way::PerfEvents)
        GTEST_SKIP() << "the kernel refuses perf events";
    size_t const before = CountSwitchWatches();
    for (uint64_t tid : target.sleeperThreads)
        ASSERT_TRUE(sampler->AddThread(ThreadID(tid)));
    EXPECT_EQ(CountSwitchWatches(), before);
    EXPECT_EQ(sampler->GetNumThreadsByEvents(), 0u);

    uint64_t opened = 0;
    for (int pass = 0; pass < 1000 && opened < target.sleeperThreads.size(); ++pass) {
        std::unique_ptr<Sample> const sample = sampler->SampleProcess();
        opened = sampler->GetNumThreadsByEvents();
        EXPECT_LE(sample->GetNumStacks(), opened);
    }
    EXPECT_EQ(opened, target.sleeperThreads.size());
    EXPECT_EQ(CountSwitchWatches(), before + 2 * opened);
    // Each thread whose events are open has a stack, from its records or from one stop. These
    // threads never wake, so their first stack comes from a stop, which a loaded machine may
    // hold up past its bound: the thread is then stopped again once it has come to that stop.
    size_t stacks = 0;
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (stacks != opened && std::chrono::steady_clock::now() < deadline)
        stacks = sampler->SampleProcess()->GetNumStacks();
    EXPECT_EQ(stacks, opened);

    sampler.reset();
    for (int wait = 0; wait < 1000 && CountSwitchWatches() != before; ++wait)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(CountSwitchWatches(), before);
}

// A thread other than the main one runs another program by exec: that thread goes on as the
// process's main thread, under its number, and the passes show it in the new program.
TEST_P(SamplerTest, FollowsAProgramRunByExecFromAThreadOtherThanTheMainOne) {
    test::ChildProcess program({KESH_EXEC_TARGET_FIRST, KESH_EXEC_TARGET_SECOND});
    ASSERT_EQ(program.ReadLine().rfind("ready ", 0), 0u);
    std::unique_ptr<Sampler> execing =
        Sampler::Create(program.GetProcessInfo(), Sampler::StackWalk::CallFrames, GetParam());
    ASSERT_NE(execing, nullptr);
    ThreadID const main(static_cast<uint64_t>(program.GetPID()));
    ASSERT_TRUE(execing->AddThread(main));
    auto const innermost = [&] {
        std::unique_ptr<Sample> sample = execing->SampleProcess();
        sample->Symbolicate(execing->GetSymbolReader());
        std::vector<std::string> const names =
            sample->GetNumStacks() == 1 ? Names(sample->GetSymbolStack(0)) : std::vector<std::string>{};
        bool const inFirst = std::find(names.begin(), names.end(), "WaitInFirstProgram") != names.end();
        bool const inSecond = std::find(names.begin(), names.end(), "WaitInSecondProgram") != names.end();
        return inFirst ? "first" : inSecond ? "second" : "";
    };
    std::string where;
    for (int pass = 0; pass < 1000 && (where = innermost()).empty(); ++pass)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(where, "first");

    ASSERT_TRUE(program.WriteLine("threadexec"));
    ASSERT_EQ(program.ReadLine().rfind("ready ", 0), 0u);
    for (int pass = 0; pass < 1000 && (where = innermost()) != "second"; ++pass)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(where, "second");
    ASSERT_TRUE(program.WriteLine("ping"));
    EXPECT_EQ(program.ReadLine(), "pong");
}

TEST_P(SamplerTest, ThreadListTakesOnlyThreadsOfTheProcessOnce) {
    EXPECT_FALSE(sampler->AddThread(ThreadID(static_cast<uint64_t>(getpid()))));
    EXPECT_TRUE(sampler->AddThread(ThreadID(target.recursionThread)));
    EXPECT_TRUE(sampler->AddThread(ThreadID(target.recursionThread)));
    EXPECT_TRUE(sampler->AddThread(ThreadID(target.sleeperThreads[0])));
    EXPECT_EQ(sampler->GetNumSampledThreads(), 2u);
    EXPECT_TRUE(sampler->RemoveThread(ThreadID(target.recursionThread)));
    EXPECT_FALSE(sampler->RemoveThread(ThreadID(target.recursionThread)));
    EXPECT_EQ(sampler->GetNumSampledThreads(), 1u);
    std::unique_ptr<Sample> sample = sampler->SampleProcess();
    ASSERT_EQ(sample->GetNumStacks(), 1u);
    EXPECT_EQ(sample->GetStackThreadID(0), ThreadID(target.sleeperThreads[0]));
}

TEST_P(SamplerTest, ThreadCountMayBeReadFromAnotherThreadWhileTheListChanges) {
    std::atomic<bool> done{false};
    std::thread reader([&] {
        while (!done.load())
            EXPECT_LE(sampler->GetNumSampledThreads(), 2u);
    });
    for (int round = 0; round < 100; ++round) {
        EXPECT_TRUE(sampler->AddThread(ThreadID(target.sleeperThreads[0])));
        EXPECT_TRUE(sampler->AddThread(ThreadID(target.sleeperThreads[1])));
        EXPECT_TRUE(sampler->RemoveThread(ThreadID(target.sleeperThreads[0])));
        EXPECT_TRUE(sampler->RemoveThread(ThreadID(target.sleeperThreads[1])));
    }
    done = true;
    reader.join();
}

TEST_P(SamplerTest, ProcessStoppedByJobControlIsSampledAndStaysStopped) {
    ASSERT_TRUE(sampler->AddThread(ThreadID(target.recursionThread)));
    ASSERT_EQ(kill(static_cast<pid_t>(target.GetPID()), SIGSTOP), 0);
    std::string const stat =
        "/proc/" + std::to_string(target.GetPID()) + "/task/" + std::to_string(target.recursionThread) + "/stat";
    auto state = [&] {
        std::optional<ProcStat> parsed = ReadProcStat(stat);
        return parsed ? parsed->state : '?';
    };
    auto waitUntilStopped = [&] {
        for (int wait = 0; wait < 1000 && state() != 'T'; ++wait)
            usleep(10'000);
        return state() == 'T';
    };
    ASSERT_TRUE(waitUntilStopped());

    std::unique_ptr<Sample> sample = sampler->SampleProcess();
    EXPECT_EQ(sample->GetNumStacks(), 1u);
    // Detaching wakes the thread just long enough to enter the group stop again.
    EXPECT_TRUE(waitUntilStopped());
    ASSERT_EQ(kill(static_cast<pid_t>(target.GetPID()), SIGCONT), 0);
}

TEST_P(SamplerTest, SignalsArrivingDuringPassesAreDeliveredAllTheSame) {
    ASSERT_TRUE(sampler->AddThread(ThreadID(target.recursionThread)));
    ASSERT_TRUE(sampler->AddThread(ThreadID(target.busyThread)));
    std::atomic<bool> done{false};
    std::thread sampling([&] {
        while (!done.load())
            sampler->SampleProcess();
    });
    // Real-time signals queue instead of merging, so each one lost would show in the count.
    constexpr int kSignals = 2000;
    for (int i = 0; i < kSignals; ++i) {
        uint64_t const tid = i % 2 == 0 ? target.recursionThread : target.busyThread;
        ASSERT_EQ(syscall(SYS_tgkill, static_cast<pid_t>(target.GetPID()), static_cast<pid_t>(tid), SIGRTMIN), 0);
        if (i % 50 == 0)
            usleep(1000);
    }
    done = true;
    sampling.join();
    std::string count;
    for (int ask = 0; ask < 500 && (count = target.Ask("signals")) != std::to_string(kSignals); ++ask)
        usleep(10'000);
    EXPECT_EQ(count, std::to_string(kSignals));
}

TEST_P(SamplerTest, ThreadHeldByAnotherTracerIsSkippedAndTheOthersSampled) {
    for (uint64_t tid : {target.recursionThread, target.busyThread, target.sleeperThreads[0]})
        ASSERT_TRUE(sampler->AddThread(ThreadID(tid)));
    // The first pass opens the threads' events (by stops, it would show the held thread's
    // stack of that pass: it hasn't run since).
    if (sampler->GetWay() == Sampler::Way::PerfEvents) {
        EXPECT_EQ(StacksOrAwaitingStop(*sampler), 3u);
    }
    {
        // This thread holds one target thread stopped; the sampler, on another thread of
        // ours, can't trace it too. The kernel's samples need no stop: they show the held
        // thread where it was stopped.
        ThreadStopLinux held(target.GetPID(), target.recursionThread, StopDeadline());
        ASSERT_TRUE(held.IsStopped());
        bool const seen = sampler->GetWay() == Sampler::Way::PerfEvents;
        std::thread([&] {
            for (int pass = 0; pass < 20; ++pass) {
                std::unique_ptr<Sample> sample = sampler->SampleProcess();
                EXPECT_EQ(sample->GetNumStacks() + sampler->GetNumThreadsAwaitingStop(), seen ? 3u : 2u);
                EXPECT_EQ(sample->ContainsStackFor(ThreadID(target.recursionThread)), seen);
            }
        }).join();
    }
    // Let go, it is sampled again; a pass on a loaded machine may leave a stop to a later one.
    EXPECT_EQ(StacksOrAwaitingStop(*sampler), 3u);
}

// A thread's number outlives it: once a sampled thread has ended, its number may name a
// thread of any other process, which must never be stopped in the target's name.
TEST_P(SamplerTest, AThreadOfAnotherProcessIsNotStoppedUnderTheTargetsName) {
    test::SamplingTargetProcess other;
    ASSERT_TRUE(other.IsRunning());
    for (uint64_t tid : {other.busyThread, other.GetPID()}) {
        ThreadStopLinux const stop(target.GetPID(), tid, StopDeadline());
        EXPECT_FALSE(stop.IsStopped()) << tid;
        EXPECT_FALSE(stop.ReadRegisters()) << tid;
        EXPECT_FALSE(other.HasStoppedOrTracedThread()) << tid;
    }
    ThreadStopLinux const own(target.GetPID(), target.busyThread, StopDeadline());
    EXPECT_TRUE(own.IsStopped());
    EXPECT_TRUE(own.ReadRegisters());
}

// Only stops that happened are counted: a listed thread that has ended is tried in every
// pass until the list drops it, and those tries counted thousands of stops that never were.
// The ender runs without pause, so by stops each of its stacks is one real stop, and by the
// kernel's samples none; the recursion thread sleeps for good after its first stop.
TEST_P(SamplerTest, OnlyStopsThatHappenedAreCounted) {
    uint64_t const ender = StartThread(target, "ender", "ender");
    ASSERT_TRUE(sampler->AddThread(ThreadID(ender)));
    ASSERT_TRUE(sampler->AddThread(ThreadID(target.recursionThread)));
    bool const byStops = sampler->GetWay() == Sampler::Way::Stops;
    // Before the count the recursion thread has had its stop and is seen back asleep: a loaded
    // machine may leave its stop to a later pass, and stop it again while it waits for a CPU
    // to go back to sleep. Then a pass shows both threads and stops the ender alone.
    auto const deadline = std::chrono::steady_clock::now() + kHangGuard;
    for (bool settled = false; !settled;) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline);
        uint64_t const stopsBeforePass = sampler->GetNumStops();
        std::unique_ptr<Sample> const sample = sampler->SampleProcess();
        settled = sample->ContainsStackFor(ThreadID(target.recursionThread)) &&
                  sample->ContainsStackFor(ThreadID(ender)) && !sampler->HasPendingStops() &&
                  sampler->GetNumStops() - stopsBeforePass == (byStops ? 1u : 0u);
    }

    uint64_t stopsBefore = sampler->GetNumStops();
    uint64_t enderStacks = 0;
    // On a loaded machine a pass may leave the ender to a later one.
    while (enderStacks < 10) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline);
        enderStacks += sampler->SampleProcess()->ContainsStackFor(ThreadID(ender)) ? 1 : 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(sampler->GetNumStops() - stopsBefore, byStops ? enderStacks : 0u);

    // A stop left pending holds the ender once it comes, until this thread looks again.
    ASSERT_TRUE(TakeEveryPendingStop(*sampler, deadline));
    ASSERT_EQ(target.Ask("end"), "ended");
    stopsBefore = sampler->GetNumStops();
    for (int pass = 0; pass < 50; ++pass) {
        std::unique_ptr<Sample> const sample = sampler->SampleProcess();
        // The first pass may show a stack that a stop left pending took before the end.
        if (byStops && pass > 0) {
            EXPECT_FALSE(sample->ContainsStackFor(ThreadID(ender)));
        }
        EXPECT_TRUE(sample->ContainsStackFor(ThreadID(target.recursionThread)));
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_EQ(sampler->GetNumStops(), stopsBefore);
}

// Holds one CPU with a thread of ours at a real-time priority, for as long as asked, with
// the target's recursion thread bound to that CPU: that thread waits for the CPU all along,
// as one of low priority beside busy ones does. The calling thread, and the threads it
// starts meanwhile, keep off that CPU, where they would wait as long. Holds nothing where
// the priority isn't allowed or only one CPU is. Hogs of the tests run side by side take
// turns, as they would hold the same CPU, whose share for real-time threads they'd spend.
// Each waits a moment after the one before let go: the kernel runs ordinary threads starved
// nearly a second by real-time ones for a moment, and a hog right after another let its victim
// run within its first quarter second in 5 of 8 turns (none of 20 after 100 ms).
class CPUHog {
public:
    CPUHog(pid_t victim, std::chrono::milliseconds duration)
        : turn(open("/tmp/kesh-sampler-test-cpu-hog.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0666)) {
        if (turn >= 0) {
            flock(turn, LOCK_EX);
            // Written by the hog before, on this boot's clock (a file left by an earlier boot
            // may hold any time: the wait is never longer than the gap).
            int64_t lastLetGo = 0;
            if (pread(turn, &lastLetGo, sizeof(lastLetGo), 0) == sizeof(lastLetGo)) {
                auto const sinceLetGo = std::chrono::steady_clock::now().time_since_epoch() -
                                        std::chrono::nanoseconds(lastLetGo);
                std::this_thread::sleep_for(std::clamp<std::chrono::steady_clock::duration>(
                    kGapBetweenHogs - sinceLetGo, std::chrono::steady_clock::duration::zero(), kGapBetweenHogs));
            }
        }
        sched_getaffinity(0, sizeof(allowed), &allowed);
        cpu_set_t const one = FirstOf(allowed);
        cpu_set_t others;
        CPU_XOR(&others, &allowed, &one);
        bound = CPU_COUNT(&others) > 0 && sched_setaffinity(0, sizeof(others), &others) == 0 &&
                sched_setaffinity(victim, sizeof(one), &one) == 0;
        hog = std::thread([this, one, duration] {
            sched_param const realTime{.sched_priority = 1};
            holding = sched_setaffinity(0, sizeof(one), &one) == 0 &&
                      pthread_setschedparam(pthread_self(), SCHED_FIFO, &realTime) == 0;
            auto const start = std::chrono::steady_clock::now();
            while (holding && std::chrono::steady_clock::now() - start < duration) {
            }
            over = true;
        });
        while (holding < 0)
            std::this_thread::yield();
    }
    ~CPUHog() {
        hog.join();
        sched_setaffinity(0, sizeof(allowed), &allowed);
        if (turn >= 0) {
            int64_t const letGo = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                      std::chrono::steady_clock::now().time_since_epoch())
                                      .count();
            EXPECT_EQ(pwrite(turn, &letGo, sizeof(letGo), 0), static_cast<ssize_t>(sizeof(letGo)));
            close(turn);
        }
    }

    bool IsHolding() const { return bound && holding == 1; }
    // Whether it has let the CPU go.
    bool IsOver() const { return over; }

private:
    static constexpr std::chrono::milliseconds kGapBetweenHogs{300};
    int turn = -1;
    cpu_set_t allowed;
    bool bound = false;
    std::atomic<int> holding = -1;
    std::atomic<bool> over = false;
    std::thread hog;
};

// How many times the scheduler has given the thread a CPU.
uint64_t TimesRun(uint64_t pid, uint64_t tid) {
    std::ifstream schedstat("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/schedstat");
    uint64_t onCPU = 0;
    uint64_t waiting = 0;
    uint64_t runs = 0;
    schedstat >> onCPU >> waiting >> runs;
    return runs;
}

// A thread the stop has woken but that waits long for a CPU is left for a later pass: the
// pass never waits for it (a loaded machine, or a thread of low priority, made passes of
// seconds), and a pass after it has stopped shows its stack and lets it go.
TEST_P(SamplerTest, APassLeavesAThreadThatWaitsLongForACPUToALaterPass) {
    // A hog holds the CPU only while the CPU's share for real-time threads lasts, which
    // others' (another test's hog) may have spent: the thread then ran while held, and the
    // hold is made again, on a thread sampled afresh, which no record or stop shows yet.
    bool held = false;
    for (int attempt = 0; attempt < 5 && !held; ++attempt) {
        sampler->RemoveThread(ThreadID(target.recursionThread));
        ASSERT_TRUE(sampler->AddThread(ThreadID(target.recursionThread)));
        // Long enough that a pass that doesn't wait for the thread ends before it, however
        // slowly a loaded machine runs this test's own thread; within the second of which the
        // kernel gives real-time threads 0.95 s.
        CPUHog const hog(static_cast<pid_t>(target.recursionThread), std::chrono::milliseconds(900));
        if (!hog.IsHolding())
            GTEST_SKIP() << "no real-time priority for this process";
        uint64_t const runsBefore = TimesRun(target.GetPID(), target.recursionThread);
        std::unique_ptr<Sample> const during = sampler->SampleProcess();
        // A pass that waited for the thread ends after the hog.
        ASSERT_FALSE(hog.IsOver());
        held = TimesRun(target.GetPID(), target.recursionThread) == runsBefore;
        if (!held)
            continue;
        EXPECT_EQ(during->GetNumStacks(), 0u);
        EXPECT_EQ(sampler->GetNumThreadsAwaitingStop(), 1u);
    }
    ASSERT_TRUE(held) << "the hog never held the thread off its CPU";
    std::unique_ptr<Sample> after;
    for (int pass = 0; pass < 1000 && (after == nullptr || after->GetNumStacks() == 0); ++pass) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        after = sampler->SampleProcess();
    }
    ASSERT_EQ(after->GetNumStacks(), 1u);
    after->Symbolicate(sampler->GetSymbolReader());
    EXPECT_EQ(Names(after->GetSymbolStack(0)).back(), "samplingtarget::WaitAtBottom()");
    EXPECT_FALSE(target.HasStoppedOrTracedThread());
    // The stop that was left pending counts once it came, not before.
    EXPECT_GE(sampler->GetNumStops(), 1u);
    EXPECT_EQ(sampler->GetNumThreadsAwaitingStop(), 0u);
}

// The watches open at each let-go of a stop, as the stop hook sees them.
std::vector<size_t> watchesAtLetGo;
void NoteWatchesAtLetGo(uint64_t) {
    watchesAtLetGo.push_back(CountSwitchWatches());
}

// Threads a pass left pending are all let go by the next before any of their watches opens:
// each of them waits, stopped, until its stack is taken. Before, each waited while the
// watches of all taken before it were opened, and the first pass over two thousand threads of
// an ordinary user, a timer of a descriptor a CPU for each, held a thousand of them stopped
// for up to a second and a half.
TEST_P(SamplerTest, ThreadsLeftPendingAreAllLetGoBeforeTheirWatchesOpen) {
    std::vector<uint64_t> const held = {target.sleeperThreads[0], target.sleeperThreads[1], target.recursionThread};
    size_t pending = 0;
    for (int attempt = 0; attempt < 5 && pending < 2; ++attempt) {
        // Sampled afresh each time: a thread an earlier attempt stopped (another test's hog had
        // spent the CPU's share for real-time threads) and that slept on since is carried by the
        // next pass, which stops nothing.
        TakeEveryPendingStop(*sampler, std::chrono::steady_clock::now() + kHangGuard);
        for (uint64_t tid : held) {
            sampler->RemoveThread(ThreadID(tid));
            ASSERT_TRUE(sampler->AddThread(ThreadID(tid)));
        }
        // All three wait for the CPU the hog holds, well past the pass's time for stops.
        CPUHog const hog(static_cast<pid_t>(held[0]), std::chrono::milliseconds(900));
        if (!hog.IsHolding())
            GTEST_SKIP() << "no real-time priority for this process";
        cpu_set_t one;
        ASSERT_EQ(sched_getaffinity(static_cast<pid_t>(held[0]), sizeof(one), &one), 0);
        for (uint64_t tid : held)
            ASSERT_EQ(sched_setaffinity(static_cast<pid_t>(tid), sizeof(one), &one), 0);
        sampler->SampleProcess();
        ASSERT_FALSE(hog.IsOver());
        pending = sampler->GetNumThreadsAwaitingStop();
    }
    ASSERT_GE(pending, 2u) << "the hog never held two threads off its CPU";
    // The hog is over: they stop as they get the CPU, and the next pass takes them.
    auto const stoppedHeld = [&] {
        return std::count_if(held.begin(), held.end(), [&](uint64_t tid) {
            std::optional<ProcStat> const stat = ReadProcStat("/proc/" + std::to_string(target.GetPID()) + "/task/" +
                                                              std::to_string(tid) + "/stat");
            return stat && stat->state == 't';
        });
    };
    auto const deadline = std::chrono::steady_clock::now() + kHangGuard;
    while (static_cast<size_t>(stoppedHeld()) < pending && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    watchesAtLetGo.clear();
    Sampler::SetStopHookForTesting(NoteWatchesAtLetGo);
    std::unique_ptr<Sample> const after = sampler->SampleProcess();
    Sampler::SetStopHookForTesting(nullptr);
    EXPECT_EQ(after->GetNumStacks(), held.size());
    // The pass takes them first. A held thread the hog let through was stopped by the attempt
    // and may be stopped again by the pass, later and rightly once the others' watches are open.
    ASSERT_GE(watchesAtLetGo.size(), pending);
    EXPECT_EQ(std::count(watchesAtLetGo.begin(), watchesAtLetGo.begin() + static_cast<std::ptrdiff_t>(pending),
                         watchesAtLetGo.front()),
              static_cast<std::ptrdiff_t>(pending));
}

// A stop given up on is let go however the sampling ends: the thread that tried ends before
// the stop comes, and the target's thread, once it gets its CPU, runs on untraced.
TEST_P(SamplerTest, AStopLeftPendingIsLetGoWhenTheSamplingThreadEnds) {
    ASSERT_TRUE(sampler->AddThread(ThreadID(target.recursionThread)));
    {
        CPUHog const hog(static_cast<pid_t>(target.recursionThread), std::chrono::milliseconds(900));
        if (!hog.IsHolding())
            GTEST_SKIP() << "no real-time priority for this process";
        size_t stacks = 0;
        std::thread([&] { stacks = sampler->SampleProcess()->GetNumStacks(); }).join();
        EXPECT_FALSE(hog.IsOver());
        // Seldom, the kernel lets the held thread run for a moment (it gives real-time
        // threads 95 % of a CPU), and the pass takes its stop.
        EXPECT_EQ(sampler->GetNumStops(), stacks);
        EXPECT_EQ(sampler->GetNumThreadsAwaitingStop(), 1 - stacks);
    }
    bool stoppedOrTraced = true;
    for (int look = 0; look < 100 && stoppedOrTraced; ++look) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        stoppedOrTraced = target.HasStoppedOrTracedThread();
    }
    EXPECT_FALSE(stoppedOrTraced);
}

TEST_P(SamplerTest, SamplingOnAnotherThreadLeavesNothingAttachedWhenItEnds) {
    ASSERT_TRUE(sampler->AddThread(ThreadID(target.busyThread)));
    std::thread([&] {
        for (int pass = 0; pass < 50; ++pass)
            EXPECT_EQ(sampler->SampleProcess()->GetNumStacks(), 1u);
    }).join();
    EXPECT_FALSE(target.HasStoppedOrTracedThread());
    EXPECT_EQ(sampler->SampleProcess()->GetNumStacks(), 1u);
}

TEST_P(SamplerTest, TargetRunsOnAfterTheSamplingProcessIsKilledMidPass) {
    for (uint64_t tid : {target.recursionThread, target.busyThread, target.sleeperThreads[0], target.sleeperThreads[1]})
        ASSERT_TRUE(sampler->AddThread(ThreadID(tid)));
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        int started[2];
        ASSERT_EQ(pipe(started), 0);
        pid_t const child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // Samples without pause until killed, so the kill lands inside a pass.
            close(started[0]);
            sampler->SampleProcess();
            char const byte = 1;
            if (write(started[1], &byte, 1) != 1)
                _exit(1);
            for (;;)
                sampler->SampleProcess();
        }
        close(started[1]);
        char byte = 0;
        EXPECT_EQ(read(started[0], &byte, 1), 1);
        close(started[0]);
        usleep(static_cast<useconds_t>(1000 * round));
        kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFSIGNALED(status));

        EXPECT_TRUE(target.Responds());
        EXPECT_FALSE(target.HasStoppedOrTracedThread());
    }
}

TEST(SamplerCreateTest, FailsWithOneLineForAProcessThatCannotBeOpened) {
    logged.clear();
    LogHook::SetHook([](char, char const* text) { logged.emplace_back(text); });
    ProcessInfo gone;
    gone.id = 0x7FFFFFF0;
    gone.profilable = true;
    EXPECT_EQ(Sampler::Create(gone), nullptr);
    LogHook::SetHook(nullptr);
    EXPECT_EQ(logged, (std::vector<std::string>{"VeApi: Creation failed, could not open process port: the process has ended."}));
}

// Where the kernel refuses perf events, a sampler asked for them samples by stops, and says
// so once.
TEST(SamplerRefusedTest, WhereTheKernelRefusesPerfEventsTheSamplerStopsThreads) {
    test::SamplingTargetProcess target;
    ASSERT_TRUE(target.IsRunning());
    logged.clear();
    LogHook::SetHook([](char, char const* text) { logged.emplace_back(text); });
    std::thread([&] {
        ASSERT_TRUE(test::RefusePerfEventsOnThisThread());
        std::unique_ptr<Sampler> sampler =
            Sampler::Create(target.GetProcessInfo(), Sampler::StackWalk::CallFrames, Sampler::Way::PerfEvents);
        ASSERT_NE(sampler, nullptr);
        EXPECT_EQ(sampler->GetWay(), Sampler::Way::Stops);
        ASSERT_TRUE(sampler->AddThread(ThreadID(target.busyThread)));
        stops = 0;
        Sampler::SetStopHookForTesting(&CountStop);
        for (int pass = 0; pass < 10; ++pass) {
            std::unique_ptr<Sample> sample = sampler->SampleProcess();
            sample->Symbolicate(sampler->GetSymbolReader());
            if (sample->GetNumStacks() == 1) {
                EXPECT_EQ(sample->GetSymbolStack(0).back()->name, "samplingtarget::BusyWork()");
            }
        }
        Sampler::SetStopHookForTesting(nullptr);
        EXPECT_GT(stops.load(), 0);
    }).join();
    LogHook::SetHook(nullptr);
    EXPECT_EQ(logged, (std::vector<std::string>{"VeApi: Process " + std::to_string(target.GetPID()) +
                                                " is sampled by stopping its threads: the kernel refuses perf events "
                                                "(Permission denied; perf_event_paranoid, a container or a seccomp "
                                                "filter)."}));
}

// The waits the target's Alternator began since its last "alternations": when, and which (0
// the first, 1 the second).
using WaitsBegun = std::vector<std::pair<std::chrono::steady_clock::time_point, int>>;

WaitsBegun AskAlternations(test::SamplingTargetProcess& target) {
    WaitsBegun begun;
    std::istringstream answer(target.Ask("alternations"));
    uint64_t nanos = 0;
    char colon = 0;
    int wait = 0;
    while (answer >> nanos >> colon >> wait)
        begun.emplace_back(std::chrono::steady_clock::time_point(std::chrono::nanoseconds(nanos)), wait - 1);
    return begun;
}

// Of the passes that began and ended within one wait of the Alternator, how many there were,
// and how many saw it in the other wait.
struct Misreadings {
    size_t within = 0;
    size_t wrong = 0;
};

Misreadings CountMisreadings(std::vector<test::PassSeen> const& passes, WaitsBegun const& begun) {
    Misreadings count;
    for (test::PassSeen const& pass : passes) {
        auto const next = std::upper_bound(begun.begin(), begun.end(), pass.start,
                                           [](auto const& time, auto const& wait) { return time < wait.first; });
        if (next == begun.begin() || next == begun.end() || next->first <= pass.end || pass.seen < 0)
            continue;
        ++count.within;
        count.wrong += pass.seen != std::prev(next)->second ? 1 : 0;
    }
    return count;
}

// An ordinary user, whom the kernel lets sample a process of theirs in its user space only:
// the threads are still sampled by perf events, a running one by its timer's samples and one
// asleep read where it sleeps, stopped only when it sleeps somewhere new, or was woken from a
// sleep no look has seen yet. The thread that alternates between two waits is seen in each
// for its share of the time (the bound allows for busy loops beside, as above), at the cost
// of a few stops, and a pass that falls within one of its waits sees it there.
TEST(SamplerOrdinaryUserTest, ThreadsOfTheUsersOwnProcessAreSampledByPerfEvents) {
    SharedTimeCase const cases[] = {{300, 2700, 1000}, {2700, 300, 1000}};
    auto const sampleAsNobody = [&] {
        test::BecomeOrdinaryUser();
        for (SharedTimeCase const& c : cases) {
            SCOPED_TRACE(DescribeCase(c));
            test::SamplingTargetProcess target;
            ASSERT_TRUE(target.IsRunning());
            uint64_t const alternator =
                StartThread(target, "alternate " + std::to_string(c.firstMicros) + " " + std::to_string(c.secondMicros),
                            "alternator");
            std::unique_ptr<Sampler> sampler = Sampler::Create(
                target.GetProcessInfo(), Sampler::StackWalk::CallFrames, Sampler::Way::PerfEvents,
                1'000'000 / c.intervalMicros);
            ASSERT_NE(sampler, nullptr);
            EXPECT_EQ(sampler->GetWay(), Sampler::Way::PerfEvents);
            ASSERT_TRUE(sampler->AddThread(ThreadID(alternator)));
            ASSERT_TRUE(sampler->AddThread(ThreadID(target.busyThread)));
            sampler->SampleProcess();
            EXPECT_EQ(sampler->GetNumThreadsByEvents(), 2u);

            // The stops of the latest window, and the passes of every window that saw the
            // thread in the other wait than the one it said it was in.
            Sampler::SetStopHookForTesting(&CountStop);
            Misreadings misread;
            size_t passes = 0;
            EXPECT_TRUE(SharesAgree(
                [&] {
                    stops = 0;
                    AskAlternations(target);
                    test::Shares shares =
                        test::MeasureShares(target, *sampler, alternator, "samplingtarget::AlternateWaitFirst()",
                                            "samplingtarget::AlternateWaitSecond()", "alternated",
                                            std::chrono::microseconds(c.intervalMicros));
                    Misreadings const window = CountMisreadings(shares.passes, AskAlternations(target));
                    misread.within += window.within;
                    misread.wrong += window.wrong;
                    passes = shares.passes.size();
                    return shares;
                },
                0.1));
            Sampler::SetStopHookForTesting(nullptr);
            // Hardly ever: 0 to 2 in 6,000 on two cores beside busy loops, up to 4 in 1,500
            // beside a dozen at a load of a few hundred. A thread woken from the short wait
            // before any look saw it there was shown in the long one while it waited for a
            // CPU: 1.5 to 5 in 100 (2 in 100 beside two busy loops), which read the short
            // wait's share 0.03 to 0.06 too low.
            EXPECT_LE(misread.wrong * 100, misread.within) << misread.wrong << " of " << misread.within;
            // A few stops where the machine has time to spare; beside busy loops up to about
            // 130 in a window were seen, and 428 at a load of a few hundred, as a thread woken
            // but still waiting for a CPU can't be read where it sleeps: bounded by the
            // window's passes, which a loaded machine makes fewer. Stopping it at every pass,
            // as before, made 2,273, as many as the passes or more.
            EXPECT_LE(static_cast<size_t>(stops.load()) * 2, passes) << stops.load() << " stops";

            std::unique_ptr<Sample> sample = sampler->SampleProcess();
            ASSERT_TRUE(sample->ContainsStackFor(ThreadID(target.busyThread)));
            sample->Symbolicate(sampler->GetSymbolReader());
            EXPECT_EQ(sample->GetSymbolStack(IndexOf(*sample, target.busyThread)).back()->name,
                      "samplingtarget::BusyWork()");
        }
    };
    EXPECT_TRUE(PassesInAChild(sampleAsNobody));
}

// An ordinary user's perf events need locked memory: the user's allowance for them, then the
// process's own. With the allowance used up, the sampler raises its soft limit of locked
// memory to the hard one; the threads whose buffers fit there are sampled by perf events, and
// those beyond by stops, said as such in the count and in one logged line.
TEST(SamplerOrdinaryUserTest, ThreadsBeyondTheLockedMemoryAreStoppedAndSaidSo) {
    constexpr rlim_t kHardLimit = 160 * 1024;
    EXPECT_TRUE(PassesInAChild([&] {
        rlimit const limits{0, kHardLimit};
        ASSERT_EQ(setrlimit(RLIMIT_MEMLOCK, &limits), 0);
        test::BecomeOrdinaryUser(64101);
        test::SamplingTargetProcess target(16);
        ASSERT_TRUE(target.IsRunning());
        test::TakeTheUsersPerfEventsMemory();
        logged.clear();
        LogHook::SetHook([](char, char const* text) { logged.emplace_back(text); });
        std::unique_ptr<Sampler> sampler = SamplerOfSleepers(target);
        ASSERT_NE(sampler, nullptr);
        EXPECT_EQ(sampler->GetWay(), Sampler::Way::PerfEvents);
        rlimit raised{};
        getrlimit(RLIMIT_MEMLOCK, &raised);
        EXPECT_EQ(raised.rlim_cur, kHardLimit);
        for (int pass = 0; pass < 3; ++pass)
            EXPECT_EQ(StacksOrAwaitingStop(*sampler), target.sleeperThreads.size());
        // Five pages a thread: its buffer holds two records of a 7 KB stack copy, and its
        // head page; after the two pages a CPU of the switch watches that the threads beyond
        // share, where they fit (the buffers of their timers don't).
        rlim_t const pages = kHardLimit / static_cast<rlim_t>(sysconf(_SC_PAGESIZE));
        rlim_t const sharedPages = SharedSwitchWatchPages() <= pages ? SharedSwitchWatchPages() : 0;
        EXPECT_EQ(sampler->GetNumThreadsByEvents(), (pages - sharedPages) / 5);
        EXPECT_LT(sampler->GetNumThreadsByEvents(), target.sleeperThreads.size());
        EXPECT_EQ(sampler->GetStopsCause(), Sampler::StopsCause::LockedMemory);
        EXPECT_EQ(logged, (std::vector<std::string>{
                              "VeApi: Some threads of process " + std::to_string(target.GetPID()) +
                              " are sampled by stopping them: the locked memory limit (160 KB, beyond the user's "
                              "allowance for perf events) leaves too little for their perf events' buffers."}));
        LogHook::SetHook(nullptr);
    }));
}

// Threads beyond the locked memory, sampled by stops, have their switches watched in buffers
// that all of them share: a pass tells that a sleeping one hasn't run without a system call.
// Before, each pass read the scheduler statistics of every one of them. Counted by the
// kernel's count of this thread's reads.
TEST(SamplerOrdinaryUserTest, PassesReadNothingOfThreadsBeyondTheLockedMemoryThatSleep) {
    constexpr rlim_t kHardLimit = 160 * 1024;
    constexpr int kSleepers = 32;
    EXPECT_TRUE(PassesInAChild([&] {
        rlimit const limits{0, kHardLimit};
        ASSERT_EQ(setrlimit(RLIMIT_MEMLOCK, &limits), 0);
        test::BecomeOrdinaryUser(64102);
        // Lets it read its own count, which a process whose user changed may not.
        ASSERT_EQ(prctl(PR_SET_DUMPABLE, 1), 0);
        test::SamplingTargetProcess target(kSleepers);
        ASSERT_TRUE(target.IsRunning());
        test::TakeTheUsersPerfEventsMemory();
        std::unique_ptr<Sampler> sampler = SamplerOfSleepers(target);
        ASSERT_NE(sampler, nullptr);
        ASSERT_LT(sampler->GetNumThreadsByEvents(), static_cast<uint64_t>(kSleepers));
        // Each stopped once, and then looked at once.
        for (int pass = 0; pass < 3; ++pass)
            EXPECT_EQ(StacksOrAwaitingStop(*sampler), target.sleeperThreads.size());

        constexpr uint64_t kPasses = 100;
        uint64_t const readsBefore = ReadsOfThisThread();
        for (uint64_t pass = 0; pass < kPasses; ++pass)
            EXPECT_EQ(StacksOrAwaitingStop(*sampler), target.sleeperThreads.size());
        uint64_t const reads = ReadsOfThisThread() - readsBefore;
        // The passes' own look for another tracer, once every 100 ms, and the reads of the
        // count.
        EXPECT_LT(reads, kPasses) << reads << " reads in " << kPasses << " passes";
    }));
}

// An ordinary user's events of a thread take one descriptor: the event of its switches, the
// second that root's take, can't be had. Counted as two, they left half of the threads a small
// hard limit holds to stops.
TEST(SamplerOrdinaryUserTest, EventsOfAThreadTakeOneDescriptor) {
    constexpr rlim_t kHardLimit = 256;
    constexpr size_t kThreadDescriptors = kHardLimit / 4;
    // The shared buffers' descriptors, one a CPU each.
    size_t const shared = 2 * static_cast<size_t>(sysconf(_SC_NPROCESSORS_CONF));
    if (shared >= kThreadDescriptors / 2)
        GTEST_SKIP() << "too many CPUs for the limit";
    EXPECT_TRUE(PassesInAChild([&] {
        SetDescriptorLimits(kHardLimit, kHardLimit);
        test::BecomeOrdinaryUser(64104);
        test::SamplingTargetProcess target(kThreadDescriptors);
        ASSERT_TRUE(target.IsRunning());
        std::unique_ptr<Sampler> sampler = SamplerOfSleepers(target);
        ASSERT_NE(sampler, nullptr);
        EXPECT_EQ(sampler->GetNumThreadsByEvents(), kThreadDescriptors - shared);
        EXPECT_EQ(sampler->GetStopsCause(), Sampler::StopsCause::DescriptorLimit);
    }));
}

// Threads beyond the locked memory, sampled by stops, are sampled by the kernel's timer too,
// into buffers that all of them share: one found at work at both its looks is shown where the
// timer found it running, as a thread with events of its own is, instead of stopped. Each
// pass that found the Busy thread in one of its 2 ms spins stopped it, a third of the passes
// or so. So too where the descriptors hold one event a CPU for each thread beyond, not two:
// its timer's records of its switches are its watch, where a watch of its own left it no
// timer, and it was stopped as before.
TEST(SamplerOrdinaryUserTest, AThreadBeyondTheLockedMemoryAtWorkIsShownAtItWithoutStops) {
    constexpr uint64_t kThreadsByEvents = 4;
    // The sampler's share of the limit (a quarter): two descriptors for each thread by events
    // (its events, the reader of its system call), two for each beyond (the readers of its
    // statistics and of its system call) and one a CPU, one a CPU for each of the shared
    // buffers, and to spare one short of one a CPU.
    size_t const cpus = static_cast<size_t>(sysconf(_SC_NPROCESSORS_CONF));
    size_t const beyond = kThreadsByEvents + 1;
    size_t const oneEventEach = 2 * kThreadsByEvents + beyond * (2 + cpus) + 2 * cpus + (cpus - 1);
    for (std::optional<size_t> const threadDescriptors : {std::optional<size_t>(), std::optional(oneEventEach)}) {
        SCOPED_TRACE(threadDescriptors ? std::to_string(*threadDescriptors) + " descriptors" : "no descriptor limit");
        EXPECT_TRUE(PassesInAChild([&] {
            if (threadDescriptors)
                SetDescriptorLimits(4 * *threadDescriptors, 4 * *threadDescriptors);
            // The shared buffers, and the events of the first sleepers: five pages each.
            rlim_t const pages =
                SharedSwitchWatchPages() + SharedTimerSamplesLinux::GetLockedPages() + kThreadsByEvents * 5;
            rlimit const limits{0, pages * static_cast<rlim_t>(sysconf(_SC_PAGESIZE))};
            ASSERT_EQ(setrlimit(RLIMIT_MEMLOCK, &limits), 0);
            test::BecomeOrdinaryUser(64103);
            test::SamplingTargetProcess target(2 * kThreadsByEvents);
            ASSERT_TRUE(target.IsRunning());
            test::TakeTheUsersPerfEventsMemory();
            // The Busy thread last, beyond the locked memory.
            std::unique_ptr<Sampler> sampler = SamplerOfSleepers(target, {target.busyThread});
            ASSERT_NE(sampler, nullptr);
            ASSERT_EQ(sampler->GetNumThreadsByEvents(), kThreadsByEvents);
            ASSERT_EQ(sampler->GetStopsCause(), Sampler::StopsCause::LockedMemory);

            uint64_t const stopsBefore = sampler->GetNumStops();
            int atWork = 0;
            int passes = 0;
            for (; passes < 1000; ++passes) {
                std::unique_ptr<Sample> sample = sampler->SampleProcess();
                if (sample->ContainsStackFor(ThreadID(target.busyThread))) {
                    sample->Symbolicate(sampler->GetSymbolReader());
                    atWork += sample->GetSymbolStack(IndexOf(*sample, target.busyThread)).back()->name ==
                              "samplingtarget::BusyWork()";
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            // It spins a fifth of its time.
            EXPECT_GE(atWork * 20, passes) << atWork << " of " << passes << " passes";
            // Its first stops, until one finds it asleep where it sleeps.
            uint64_t const stopsMade = sampler->GetNumStops() - stopsBefore;
            EXPECT_LE(stopsMade * 100, static_cast<uint64_t>(passes))
                << stopsMade << " stops in " << passes << " passes";
        }));
    }
}

// Where the descriptors can't hold, for every thread beyond the locked memory, a reader of the
// system call it waits in, a reader of its run time and a timer of the shared buffers, each
// still keeps the reader of its call: a timer leaves room for the readers of calls to come,
// and a thread its timer watches gives the reader of its run time back. Before, the timers
// took every descriptor as the threads were first stopped, and each look at a thread that had
// run since opened and closed the file of its call: 2,000 threads of an ordinary user whose
// kernel shows its own side were passed over at a twentieth of one busy thread's rate.
TEST(SamplerOrdinaryUserTest, ThreadsBeyondTheLockedMemoryKeepAReaderOfTheirCallBeforeATimer) {
    constexpr size_t kWaking = 12;
    size_t const cpus = static_cast<size_t>(sysconf(_SC_NPROCESSORS_CONF));
    // The sampler's share of the limit (a quarter): the shared buffers', and for each thread
    // the reader of its run time and a timer, and half a reader of its call.
    size_t const threadDescriptors = 2 * cpus + kWaking * (1 + cpus) + kWaking / 2;
    EXPECT_TRUE(PassesInAChild([&] {
        SetDescriptorLimits(4 * threadDescriptors, 4 * threadDescriptors);
        // Only the shared buffers fit.
        rlim_t const pages = SharedSwitchWatchPages() + SharedTimerSamplesLinux::GetLockedPages();
        rlimit const limits{0, pages * static_cast<rlim_t>(sysconf(_SC_PAGESIZE))};
        ASSERT_EQ(setrlimit(RLIMIT_MEMLOCK, &limits), 0);
        test::BecomeOrdinaryUser(64105);
        test::SamplingTargetProcess target(0, {"--waking", std::to_string(kWaking), "5"});
        ASSERT_TRUE(target.IsRunning());
        test::TakeTheUsersPerfEventsMemory();
        size_t const eventsBefore = CountSwitchWatches();
        std::vector<uint64_t> waking;
        for (auto const& task : std::filesystem::directory_iterator("/proc/" + std::to_string(target.GetPID()) + "/task")) {
            std::ifstream comm(task.path() / "comm");
            std::string name;
            if (std::getline(comm, name) && name == "Waking")
                waking.push_back(std::stoull(task.path().filename()));
        }
        ASSERT_EQ(waking.size(), kWaking);
        std::unique_ptr<Sampler> sampler = Sampler::Create(target.GetProcessInfo(), Sampler::StackWalk::CallFrames,
                                                           Sampler::Way::PerfEvents, 1000);
        ASSERT_NE(sampler, nullptr);
        for (uint64_t tid : waking)
            ASSERT_TRUE(sampler->AddThread(ThreadID(tid)));
        // Each wakes every 5 ms, and is looked at where it waits once it has run.
        for (int pass = 0; pass < 200; ++pass) {
            EXPECT_EQ(StacksOrAwaitingStop(*sampler), kWaking);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ASSERT_EQ(sampler->GetNumThreadsByEvents(), 0u);
        EXPECT_EQ(CountDescriptorsOf("syscall"), kWaking);
        // Each watched by its timer, or read by its statistics.
        size_t const timers = (CountSwitchWatches() - eventsBefore - 2 * cpus) / cpus;
        EXPECT_EQ(timers + CountRunTimeReaders(), kWaking);
        EXPECT_GE(timers, kWaking / 2);
    }));
}

}  // namespace
}  // namespace kesh
