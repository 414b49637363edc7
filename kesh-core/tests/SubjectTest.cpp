#include "kesh-core/Threading/CriticalSection.h"
#include "kesh-core/Threading/Subject.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

namespace kesh {
namespace {

struct Listener {
    int calls = 0;
    // Runs inside the call, after it was counted.
    std::function<void()> onCall;
    void Changed(int step) {
        calls += step;
        if (onCall)
            onCall();
    }
};

template <typename Lock>
void CheckChangesDuringNotify() {
    Subject<Listener, Lock> subject;
    Listener first, second, third, added;
    EXPECT_TRUE(subject.AddObserver(&first));
    EXPECT_FALSE(subject.AddObserver(&first));
    subject.AddObserver(&second);
    subject.AddObserver(&third);

    // The first adds a new observer and removes the third before its turn; the second
    // removes and adds itself again.
    first.onCall = [&] {
        subject.AddObserver(&added);
        subject.RemoveObserver(&third);
    };
    second.onCall = [&] {
        subject.RemoveObserver(&second);
        subject.AddObserver(&second);
    };
    subject.Notify(&Listener::Changed, 1);
    EXPECT_EQ(first.calls, 1);
    EXPECT_EQ(second.calls, 1);
    EXPECT_EQ(third.calls, 0);
    EXPECT_EQ(added.calls, 1);

    // Ten observers need more than the room kept in place.
    first.onCall = nullptr;
    second.onCall = nullptr;
    std::vector<Listener> many(10);
    for (Listener& listener : many)
        subject.AddObserver(&listener);
    subject.RemoveObserver(&third);  // absent: nothing happens
    subject.Notify(&Listener::Changed, 2);
    EXPECT_EQ(first.calls, 3);
    for (Listener const& listener : many)
        EXPECT_EQ(listener.calls, 2);
}

TEST(SubjectTest, ChangesDuringNotifyWithoutLock) {
    CheckChangesDuringNotify<DummyLock>();
}

TEST(SubjectTest, ChangesDuringNotifyUnderRecursiveLock) {
    CheckChangesDuringNotify<CriticalSection>();
}

}  // namespace
}  // namespace kesh
