/*
 * Counts the writer's holds and lists each reading thread with its own, under a mutex held only
 * for the bookkeeping, not for as long as a side is taken. Threads that can't enter sleep on one
 * condition variable and check again after each wake-up. Ending a thread's last hold on a side
 * wakes them.
 */
#include "kesh-core/Threading/ReadWriteCriticalSection.h"

#include "kesh-core/Check.h"

#include <algorithm>
#include <cstdint>

namespace kesh {

ReadWriteCriticalSection::~ReadWriteCriticalSection() {
    KESH_CHECK(readers.empty() && writerCount == 0, "a readers/writer lock was destroyed while held");
}

std::vector<ReadWriteCriticalSection::Reader>::iterator ReadWriteCriticalSection::FindReader(ThreadID thread) const {
    return std::find_if(readers.begin(), readers.end(), [&](Reader const& r) { return r.thread == thread; });
}

void ReadWriteCriticalSection::LockRead() const {
    ThreadID const caller = ThreadID::GetCurrentThreadID();
    std::unique_lock lock(mutex);
    for (;;) {
        // A thread that already reads never waits, not even behind a waiting writer.
        if (auto reader = FindReader(caller); reader != readers.end()) {
            KESH_CHECK(reader->count != UINT32_MAX, "a readers/writer lock was read-locked too deep");
            ++reader->count;
            return;
        }
        // The writer may read at once even with other writers queued; waiting here would block it
        // on itself.
        if (writerCount + waitingWriters == 0 || (writerCount != 0 && writer == caller)) {
            readers.push_back({caller, 1});
            return;
        }
        changed.wait(lock);
    }
}

void ReadWriteCriticalSection::UnlockRead() const {
    ThreadID const caller = ThreadID::GetCurrentThreadID();
    std::unique_lock lock(mutex);
    auto found = FindReader(caller);
    KESH_CHECK(found != readers.end(), "UnlockRead by a thread that does not hold the read side");
    if (--found->count != 0)
        return;
    // Leaving may let an upgrade through: with two readers, one of them waiting in LockWrite, the
    // list shrinks to one and isLoneReader holds.
    readers.erase(found);
    lock.unlock();
    changed.notify_all();
}

void ReadWriteCriticalSection::LockWrite() const {
    ThreadID const caller = ThreadID::GetCurrentThreadID();
    std::unique_lock lock(mutex);
    ++waitingWriters;
    for (;;) {
        bool const isWriter = writerCount != 0 && writer == caller;
        // No other thread can be writing then: while one writes, only that thread can be in the
        // list of readers.
        bool const isLoneReader = readers.size() == 1 && readers.front().thread == caller;
        bool const isFree = readers.empty() && writerCount == 0;
        if (isWriter || isLoneReader || isFree)
            break;
        changed.wait(lock);
    }
    KESH_CHECK(writerCount != UINT32_MAX, "a readers/writer lock was write-locked too deep");
    ++writerCount;
    writer = caller;
    --waitingWriters;
}

void ReadWriteCriticalSection::UnlockWrite() const {
    std::unique_lock lock(mutex);
    // A count of 0 would wrap and leave the lock taken for good, blocking every thread.
    KESH_CHECK(writerCount != 0 && writer == ThreadID::GetCurrentThreadID(), "UnlockWrite by a thread that is not the writer");
    if (--writerCount != 0)
        return;
    writer = ThreadID();
    lock.unlock();
    // Wakes all, as readers and writers share the condition variable and a single wake-up could
    // reach a thread that still can't enter.
    changed.notify_all();
}

uint32_t ReadWriteCriticalSection::GetNumWaitingWriters() const {
    std::lock_guard lock(mutex);
    return waitingWriters;
}

}  // namespace kesh
