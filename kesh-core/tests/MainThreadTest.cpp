#include "kesh-core/Threading/AsyncCallable.h"
#include "kesh-core/Threading/MainThread.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <pthread.h>

#include <clocale>
#include <string>
#include <thread>
#include <vector>

namespace kesh {
namespace {

// The test program's main thread is the first to ask for the instance.
MainThread& mainThread = MainThread::Instance();

void NotifyAsyncManager() {
    mainThread.GetAsyncManager().Notify(&ObserverAsyncManager::HandleAsyncUpdate);
}

TEST(MainThreadTest, KnowsItsThreadNameAndLocale) {
    EXPECT_TRUE(mainThread.IsMainThread());
    bool onOtherThread = true;
    std::thread([&] { onOtherThread = MainThread::Instance().IsMainThread(); }).join();
    EXPECT_FALSE(onOtherThread);

    // The test program's first thread is the main thread: its name stays the program's, which
    // the system shows as the process's name.
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof(name));
    EXPECT_EQ(std::string(name), std::string(program_invocation_short_name).substr(0, 15));
    std::string const locale = std::setlocale(LC_ALL, nullptr);
    EXPECT_TRUE(locale == "en_US.UTF-8" || locale == "C.UTF-8") << locale;
}

class CountingCallable final : public AsyncCallable {
public:
    ~CountingCallable() { CancelPendingCallbacks(); }
    int calls = 0;
    bool requestAgainOnCall = false;

protected:
    void AsyncCallback() override {
        ++calls;
        if (requestAgainOnCall) {
            requestAgainOnCall = false;
            TriggerAsyncCallback();
        }
    }
};

TEST(AsyncCallableTest, EachRequestGivesOneCallInItsOwnNotification) {
    CountingCallable callable;
    for (int i = 0; i < 3; ++i)
        callable.TriggerAsyncCallback();
    int const expected[] = {1, 2, 3, 3};
    for (int calls : expected) {
        NotifyAsyncManager();
        EXPECT_EQ(callable.calls, calls);
    }
    EXPECT_FALSE(mainThread.GetAsyncManager().HasObserver(&callable));

    // A request made inside the callback is served by the next notification.
    callable.requestAgainOnCall = true;
    callable.TriggerAsyncCallback();
    NotifyAsyncManager();
    EXPECT_EQ(callable.calls, 4);
    NotifyAsyncManager();
    NotifyAsyncManager();
    EXPECT_EQ(callable.calls, 5);
}

TEST(AsyncCallableTest, CancelledRequestsAreNeverServed) {
    auto callable = std::make_unique<CountingCallable>();
    callable->TriggerAsyncCallback();
    callable->TriggerAsyncCallback();
    callable->CancelPendingCallbacks();
    NotifyAsyncManager();
    EXPECT_EQ(callable->calls, 0);
    EXPECT_FALSE(mainThread.GetAsyncManager().HasObserver(callable.get()));
    callable.reset();
}

// A request racing a cancel on another thread: whichever wins, the object ends either
// unregistered or registered for exactly the one request, never registered with no request,
// which would call it on every notification (and after its destruction).
TEST(AsyncCallableTest, CancelRacingARequestNeverLeavesAnEmptyRegistration) {
    constexpr int kRounds = 5000;
    // Each round, the requester triggers the round's callable while this thread cancels it.
    std::atomic<CountingCallable*> target{nullptr};
    std::atomic<int> requested{0};
    std::thread requester([&] {
        for (int round = 1; round <= kRounds; ++round) {
            CountingCallable* callable = nullptr;
            while ((callable = target.exchange(nullptr, std::memory_order_acquire)) == nullptr) {
            }
            callable->TriggerAsyncCallback();
            requested.store(round, std::memory_order_release);
        }
    });
    for (int round = 1; round <= kRounds; ++round) {
        CountingCallable callable;
        target.store(&callable, std::memory_order_release);
        callable.CancelPendingCallbacks();
        while (requested.load(std::memory_order_acquire) != round) {
        }
        for (int i = 0; i < 3; ++i)
            NotifyAsyncManager();
        if (callable.calls > 1 || mainThread.GetAsyncManager().HasObserver(&callable)) {
            ADD_FAILURE() << "round " << round << ": " << callable.calls << " calls for at most one request";
            callable.CancelPendingCallbacks();
        }
    }
    requester.join();
}

TEST(AsyncCallableTest, RequestsFromOtherThreadsWhileNotifyingAreAllServed) {
    CountingCallable callable;
    constexpr int kThreads = 4;
    constexpr int kPerThread = 200;
    std::atomic<int> finished{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kPerThread; ++i)
                callable.TriggerAsyncCallback();
            ++finished;
        });
    }
    // Notify on the main thread while the requests arrive, then until none is left.
    while (finished < kThreads || mainThread.GetAsyncManager().HasObserver(&callable))
        NotifyAsyncManager();
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(callable.calls, kThreads * kPerThread);
}

}  // namespace
}  // namespace kesh
