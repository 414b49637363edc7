#pragma once

#include <atomic>
#include <chrono>
#include <thread>

namespace kesh {

// A spin lock for short critical sections that many threads contend for. Waiters spin on a
// read with a pause, so they don't take the cache line from the holder, and yield after a
// while, so a holder that lost its processor gets it back. Not recursive. Usable with
// std::lock_guard.
class PoliteSpinLock {
public:
    void lock() {
        while (flag.exchange(true, std::memory_order_acquire)) {
            for (unsigned spins = 0; flag.load(std::memory_order_relaxed); ++spins) {
                if (spins < kSpinsBeforeYield)
                    Pause();
                else
                    std::this_thread::yield();
            }
        }
    }
    // As lock, but gives up once `limit` has passed while another thread holds it (one that
    // the system stopped running, say): whether it took the lock.
    bool TryLockFor(std::chrono::nanoseconds limit) {
        if (!flag.exchange(true, std::memory_order_acquire)) [[likely]]
            return true;
        auto const deadline = std::chrono::steady_clock::now() + limit;
        for (unsigned spins = 0;; ++spins) {
            if (!flag.load(std::memory_order_relaxed) && !flag.exchange(true, std::memory_order_acquire))
                return true;
            if (spins < kSpinsBeforeYield) {
                Pause();
                continue;
            }
            if (std::chrono::steady_clock::now() >= deadline)
                return false;
            std::this_thread::yield();
        }
    }
    void unlock() { flag.store(false, std::memory_order_release); }

    // Tells the processor that the thread spins.
    static void Pause() {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#elif defined(__aarch64__)
        asm volatile("yield");
#endif
    }

private:
    static constexpr unsigned kSpinsBeforeYield = 256;

    std::atomic<bool> flag{false};
};

}  // namespace kesh
