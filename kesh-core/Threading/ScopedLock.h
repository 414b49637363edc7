#pragma once

#include "kesh-core/Threading/CriticalSection.h"

namespace kesh {

// Holds a CriticalSection from construction until Unlock or destruction. Release early to
// wake another thread after the section is dropped.
class ScopedLock {
public:
    explicit ScopedLock(CriticalSection const& criticalSection) : section(&criticalSection) { section->Lock(); }
    ~ScopedLock() { Unlock(); }
    ScopedLock(ScopedLock const&) = delete;
    ScopedLock& operator=(ScopedLock const&) = delete;

    // Releases the section now; later calls do nothing.
    void Unlock() {
        if (section == nullptr)
            return;
        section->Unlock();
        section = nullptr;
    }

private:
    CriticalSection const* section;
};

}  // namespace kesh
