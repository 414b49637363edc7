#pragma once

#include "kesh-core/ThreadID.h"

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

namespace kesh {

// A readers/writer lock that prefers writers: once a writer waits, threads that don't read
// yet queue behind it, while threads that already read may read again at once. Both sides
// are re-entrant per thread; the writer may also read, and a thread that is the only
// reader may take the write side without giving up the read side. Misuse stops the program
// in every build: releasing a side the thread does not hold, nesting a side 2^32 deep, and
// destroying the lock while held. Any thread.
class ReadWriteCriticalSection {
public:
    ReadWriteCriticalSection() = default;
    // The lock must be free.
    ~ReadWriteCriticalSection();
    ReadWriteCriticalSection(ReadWriteCriticalSection const&) = delete;
    ReadWriteCriticalSection& operator=(ReadWriteCriticalSection const&) = delete;

    void LockRead() const;
    // Only by a thread that holds the read side.
    void UnlockRead() const;
    void LockWrite() const;
    // Only by the writer.
    void UnlockWrite() const;

    // Threads inside LockWrite that don't have the write side yet.
    uint32_t GetNumWaitingWriters() const;

private:
    struct Reader {
        ThreadID thread;
        uint32_t count = 0;
    };

    std::vector<Reader>::iterator FindReader(ThreadID thread) const;

    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    // Guarded by the mutex.
    mutable uint32_t waitingWriters = 0;
    mutable ThreadID writer;
    mutable uint32_t writerCount = 0;
    // One entry per reading thread, in the order in which they first took the read side.
    mutable std::vector<Reader> readers;
};

// Holds one side of the lock from construction until Unlock or destruction.
template <void (ReadWriteCriticalSection::*Take)() const, void (ReadWriteCriticalSection::*GiveBack)() const>
class ScopedSideLock {
public:
    explicit ScopedSideLock(ReadWriteCriticalSection const& lock) : section(lock) { (section.*Take)(); }
    ~ScopedSideLock() { Unlock(); }
    ScopedSideLock(ScopedSideLock const&) = delete;
    ScopedSideLock& operator=(ScopedSideLock const&) = delete;

    // Gives the side back now; later calls do nothing.
    void Unlock() {
        if (!held)
            return;
        (section.*GiveBack)();
        held = false;
    }

private:
    ReadWriteCriticalSection const& section;
    bool held = true;
};

using ScopedReadLock = ScopedSideLock<&ReadWriteCriticalSection::LockRead, &ReadWriteCriticalSection::UnlockRead>;
using ScopedWriteLock = ScopedSideLock<&ReadWriteCriticalSection::LockWrite, &ReadWriteCriticalSection::UnlockWrite>;

}  // namespace kesh
