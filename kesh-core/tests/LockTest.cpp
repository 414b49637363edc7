#include "kesh-core/Threading/CriticalSection.h"
#include "kesh-core/Threading/ReadWriteCriticalSection.h"
#include "kesh-core/Threading/ScopedLock.h"
#include "kesh-core/Threading/WaitableEvent.h"
#include "kesh-core/tests/WaitUntil.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace kesh {
namespace {

// Long enough that a thread that could take a lock would have taken it; a correct lock
// passes however slow the machine is.
constexpr auto kStillBlocked = std::chrono::milliseconds(50);

TEST(CriticalSectionTest, HolderMustUnlockAsOftenAsItLocked) {
    CriticalSection section;
    section.Lock();
    section.Lock();
    EXPECT_EQ(section.GetLockCount(), 2u);
    EXPECT_EQ(section.GetOwner(), ThreadID::GetCurrentThreadID());

    std::atomic<bool> otherHasIt{false};
    std::thread other([&] {
        ScopedLock lock(section);
        otherHasIt = true;
    });
    section.Unlock();
    EXPECT_EQ(section.GetLockCount(), 1u);
    std::this_thread::sleep_for(kStillBlocked);
    EXPECT_FALSE(otherHasIt);

    section.Unlock();
    other.join();
    EXPECT_TRUE(otherHasIt);
    EXPECT_EQ(section.GetLockCount(), 0u);
    EXPECT_EQ(section.GetOwner(), ThreadID());
}

TEST(CriticalSectionTest, TryLockTakesAFreeOrOwnSectionAndNeverWaits) {
    CriticalSection section;
    ASSERT_TRUE(section.TryLock());
    ASSERT_TRUE(section.TryLock());
    EXPECT_EQ(section.GetLockCount(), 2u);

    auto tryFromOtherThread = [&] {
        bool taken = false;
        std::thread other([&] {
            taken = section.TryLock();
            if (taken)
                section.Unlock();
        });
        other.join();
        return taken;
    };
    EXPECT_FALSE(tryFromOtherThread());
    section.Unlock();
    EXPECT_FALSE(tryFromOtherThread());
    // A successful try is undone by one Unlock like any Lock.
    section.Unlock();
    EXPECT_EQ(section.GetLockCount(), 0u);
    EXPECT_TRUE(tryFromOtherThread());
    EXPECT_EQ(section.GetOwner(), ThreadID());
}

TEST(CriticalSectionTest, ScopedLockReleasesEarlyOnce) {
    CriticalSection section;
    {
        ScopedLock lock(section);
        EXPECT_EQ(section.GetLockCount(), 1u);
        lock.Unlock();
        EXPECT_EQ(section.GetLockCount(), 0u);
        lock.Unlock();
    }
    EXPECT_EQ(section.GetLockCount(), 0u);
}

// Runs a piece of work on its own thread and reports when it has finished.
class Worker {
public:
    template <typename Work>
    explicit Worker(Work work) : thread([this, work] { work(); done.Trigger(); }) {}
    ~Worker() { thread.join(); }
    bool IsDone() const { return done.IsTriggered(); }
    bool WaitDone() const { return done.WaitForTrigger(20'000); }

private:
    WaitableEvent done{true};
    std::thread thread;
};

TEST(ReadWriteCriticalSectionTest, WaitingWriterHoldsBackNewReadersButNotReentry) {
    ReadWriteCriticalSection lock;
    WaitableEvent releaseFirstReader(true);
    WaitableEvent firstReaderReading(true);
    std::atomic<int> order{0};
    std::atomic<int> writerTurn{0};
    std::atomic<int> secondReaderTurn{0};

    Worker firstReader([&] {
        lock.LockRead();
        firstReaderReading.Trigger();
        releaseFirstReader.WaitForTrigger();
        // Re-entry while a writer waits must not block.
        lock.LockRead();
        lock.UnlockRead();
        lock.UnlockRead();
    });
    ASSERT_TRUE(firstReaderReading.WaitForTrigger(20'000));

    Worker writer([&] {
        ScopedWriteLock write(lock);
        writerTurn = ++order;
    });
    ASSERT_TRUE(test::WaitUntil([&] { return lock.GetNumWaitingWriters() == 1; }));

    Worker secondReader([&] {
        ScopedReadLock read(lock);
        secondReaderTurn = ++order;
    });
    std::this_thread::sleep_for(kStillBlocked);
    EXPECT_FALSE(secondReader.IsDone());
    EXPECT_FALSE(writer.IsDone());

    releaseFirstReader.Trigger();
    ASSERT_TRUE(writer.WaitDone());
    ASSERT_TRUE(secondReader.WaitDone());
    EXPECT_EQ(writerTurn, 1);
    EXPECT_EQ(secondReaderTurn, 2);
}

TEST(ReadWriteCriticalSectionTest, OneThreadMayHoldBothSides) {
    ReadWriteCriticalSection lock;
    // The writer reads inside its write section.
    lock.LockWrite();
    lock.LockWrite();
    lock.LockRead();
    lock.UnlockRead();
    lock.UnlockWrite();
    lock.UnlockWrite();
    // A lone reader takes the write side without giving up the read side.
    lock.LockRead();
    lock.LockRead();
    lock.LockWrite();
    lock.UnlockWrite();
    lock.UnlockRead();
    lock.UnlockRead();

    // Afterwards another thread takes the write side at once.
    Worker other([&] { ScopedWriteLock write(lock); });
    EXPECT_TRUE(other.WaitDone());
}

TEST(ReadWriteCriticalSectionTest, ReaderWaitsToWriteUntilItIsTheOnlyReader) {
    ReadWriteCriticalSection lock;
    WaitableEvent releaseOtherReader(true);
    WaitableEvent otherReading(true);
    Worker otherReader([&] {
        ScopedReadLock read(lock);
        otherReading.Trigger();
        releaseOtherReader.WaitForTrigger();
    });
    ASSERT_TRUE(otherReading.WaitForTrigger(20'000));

    Worker upgrader([&] {
        ScopedReadLock read(lock);
        ScopedWriteLock write(lock);
        // Giving up the read side early keeps the write side.
        read.Unlock();
        write.Unlock();
        read.Unlock();
    });
    ASSERT_TRUE(test::WaitUntil([&] { return lock.GetNumWaitingWriters() == 1; }));
    std::this_thread::sleep_for(kStillBlocked);
    EXPECT_FALSE(upgrader.IsDone());

    releaseOtherReader.Trigger();
    EXPECT_TRUE(upgrader.WaitDone());
}

}  // namespace
}  // namespace kesh
