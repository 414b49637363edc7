// Built with optimisation and without assertions, as the shipped program is: each misuse
// must still stop the program instead of going on with a corrupted count that later
// blocks every thread.
#include "kesh-core/Threading/CriticalSection.h"
#include "kesh-core/Threading/ReadWriteCriticalSection.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <thread>

#ifndef NDEBUG
#error "the lock misuse tests must be built without assertions"
#endif

namespace kesh {
namespace {

// Each table row pairs a misuse with the message it must die with. The closures run in the death
// test's child process, so a row that kills the program leaves the parent free to go on to the
// next one.
TEST(LockMisuseDeathTest, EveryMisuseStopsTheProgramWithoutAssertions) {
    // The threadsafe style starts the test program afresh for each death test instead of only
    // forking, which matters because some rows start threads of their own.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        char const* name;
        std::function<void()> misuse;
        char const* message;
    };
    // The messages are regular expressions searched for in the child's error output, so the
    // parentheses are escaped and the line number may be any digits.
    char const* const notHolder = "CriticalSection.cpp\\(Ln.[0-9]+\\): a critical section was unlocked by a thread "
                                  "that does not hold it";
    char const* const notWriter = "UnlockWrite by a thread that is not the writer";
    Case const cases[] = {
        {"unlock of a free section", [] { CriticalSection().Unlock(); }, notHolder},
        {"one unlock too many",
         [] {
             CriticalSection section;
             section.Lock();
             section.Unlock();
             section.Unlock();
         },
         notHolder},
        {"unlock by a thread that does not hold it",
         [] {
             CriticalSection section;
             section.Lock();
             // The join keeps the section alive while the other thread uses it. Without it,
             // destroying the joinable std::thread would end the program too, but without the
             // expected message.
             std::thread([&] { section.Unlock(); }).join();
         },
         notHolder},
        {"section destroyed while held",
         [] {
             auto section = std::make_unique<CriticalSection>();
             section->Lock();
             section.reset();
         },
         "a critical section was destroyed while held"},
        {"write unlock of a free lock, whose writer count would wrap",
         [] { ReadWriteCriticalSection().UnlockWrite(); }, notWriter},
        {"write unlock by a reader",
         [] {
             ReadWriteCriticalSection lock;
             lock.LockRead();
             lock.UnlockWrite();
         },
         notWriter},
        {"write unlock by another thread",
         [] {
             ReadWriteCriticalSection lock;
             lock.LockWrite();
             std::thread([&] { lock.UnlockWrite(); }).join();
         },
         notWriter},
        {"read unlock without the read side",
         [] {
             // Holding the write side does not count as holding the read side: this thread wrote
             // but never called LockRead, so its UnlockRead has nothing to match.
             ReadWriteCriticalSection lock;
             lock.LockWrite();
             lock.UnlockRead();
         },
         "UnlockRead by a thread that does not hold the read side"},
        {"lock destroyed while read",
         [] {
             auto lock = std::make_unique<ReadWriteCriticalSection>();
             lock->LockRead();
             lock.reset();
         },
         "a readers/writer lock was destroyed while held"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        // A row passes only if the child dies with a failure status and its output contains the
        // message. A child that survives the call fails the row, and the remaining rows still run.
        EXPECT_DEATH(c.misuse(), c.message);
    }
}

}  // namespace
}  // namespace kesh
