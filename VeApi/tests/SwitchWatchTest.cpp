#include "VeApi/Internal/Sampling/Native/Linux/SharedSwitchWatchLinux.h"
#include "VeApi/Internal/Sampling/Native/Linux/ThreadSwitchWatchLinux.h"

#include "SamplingTargetProcess.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace kesh {
namespace {

// The state letter of a thread of another process ('S' asleep, 'R' running or runnable).
char ThreadState(uint64_t pid, uint64_t tid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    size_t const end = stat.rfind(')');
    return end == std::string::npos || end + 2 >= stat.size() ? '?' : stat[end + 2];
}

// Until the thread is asleep, or a minute has passed.
void AwaitAsleep(uint64_t pid, uint64_t tid) {
    auto const giveUp = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (ThreadState(pid, tid) != 'S' && std::chrono::steady_clock::now() < giveUp)
        std::this_thread::sleep_for(std::chrono::microseconds(200));
}

struct WatchKind {
    char const* name;
    // Null when the kernel won't watch.
    std::function<std::unique_ptr<ThreadSwitchWatchLinux>(uint64_t)> watch;
};

// A watch with a buffer of its own and one of buffers shared by all the threads: both count
// the switches of their own thread only, and its sleeps while their records are held. The
// target's main thread sleeps reading its input, and wakes for each line it answers.
TEST(SwitchWatchTest, EachKindFollowsItsOwnThreadsSwitchesAndSleeps) {
    std::unique_ptr<SharedSwitchWatchLinux> shared = SharedSwitchWatchLinux::Create();
    WatchKind const kinds[] = {
        {"own buffer", [](uint64_t tid) { return ThreadSwitchWatchLinux::Create(tid); }},
        {"shared buffers",
         [&](uint64_t tid) { return shared ? shared->Watch(tid) : std::unique_ptr<ThreadSwitchWatchLinux>(); }},
    };
    for (WatchKind const& kind : kinds) {
        SCOPED_TRACE(kind.name);
        test::SamplingTargetProcess target(1);
        ASSERT_TRUE(target.IsRunning());
        uint64_t const main = target.GetPID();
        uint64_t const sleeper = target.sleeperThreads.front();
        AwaitAsleep(main, main);
        std::unique_ptr<ThreadSwitchWatchLinux> watch = kind.watch(main);
        if (watch == nullptr)
            GTEST_SKIP() << "the kernel won't watch a thread's switches here";
        std::unique_ptr<ThreadSwitchWatchLinux> other = kind.watch(sleeper);
        ASSERT_NE(other, nullptr);
        EXPECT_FALSE(watch->HasEnded());

        uint64_t const asleep = watch->GetPosition();
        uint64_t const otherAsleep = other->GetPosition();
        EXPECT_EQ(watch->GetPosition(), asleep);
        EXPECT_EQ(watch->CountSleeps(asleep, asleep), std::optional<uint64_t>(0));

        // Three lines answered, each once it sleeps again: three sleeps in its read, the
        // other thread's none.
        for (int ask = 0; ask < 3; ++ask) {
            ASSERT_TRUE(target.Responds());
            AwaitAsleep(main, main);
        }
        uint64_t const after = watch->GetPosition();
        EXPECT_GT(after, asleep);
        EXPECT_EQ(watch->CountSleeps(asleep, after), std::optional<uint64_t>(3));
        EXPECT_EQ(other->GetPosition(), otherAsleep);

        // More switches than the buffers hold between two looks: the sleeps before are no
        // longer told, and the thread is seen to have run.
        for (int ask = 0; ask < 600; ++ask)
            ASSERT_TRUE(target.Responds());
        AwaitAsleep(main, main);
        uint64_t const later = watch->GetPosition();
        EXPECT_GT(later, after);
        EXPECT_EQ(watch->CountSleeps(after, later), std::nullopt);

        // Its position stays once the thread has ended, and the watch says so.
        kill(static_cast<pid_t>(main), SIGKILL);
        auto const giveUp = std::chrono::steady_clock::now() + std::chrono::minutes(1);
        while (!watch->HasEnded() && std::chrono::steady_clock::now() < giveUp)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_TRUE(watch->HasEnded());
        uint64_t const ended = watch->GetPosition();
        EXPECT_EQ(watch->GetPosition(), ended);
    }
}

}  // namespace
}  // namespace kesh
