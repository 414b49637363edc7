#pragma once

#include <atomic>

namespace kesh {

// A busy-waiting lock on one atomic flag for critical sections of a few instructions.
// Never sleeps or yields; not recursive. Usable with std::lock_guard.
class SpinLock {
public:
    void lock() {
        while (flag.exchange(true, std::memory_order_acquire)) {
        }
    }
    void unlock() { flag.store(false, std::memory_order_release); }

private:
    std::atomic<bool> flag{false};
};

}  // namespace kesh
