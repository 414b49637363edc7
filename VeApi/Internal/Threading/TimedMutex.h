#pragma once

#include <chrono>
#include <mutex>
#include <thread>

namespace kesh {

// A mutex whose timed lock polls a plain mutex. libstdc++'s std::timed_mutex waits through
// pthread_mutex_clocklock, which ThreadSanitizer does not see: every later unlock of a lock
// taken that way reads to it as an unlock of an unlocked mutex. The timed lock is only taken
// where the library ends at exit, so polling every 100 us costs nothing that matters.
class TimedMutex {
public:
    void lock() { mutex.lock(); }
    bool try_lock() { return mutex.try_lock(); }
    void unlock() { mutex.unlock(); }

    template <typename Clock, typename Duration>
    bool try_lock_until(std::chrono::time_point<Clock, Duration> const& deadline) {
        while (!mutex.try_lock()) {
            if (Clock::now() >= deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
        return true;
    }

    template <typename Rep, typename Period>
    bool try_lock_for(std::chrono::duration<Rep, Period> const& limit) {
        return try_lock_until(std::chrono::steady_clock::now() + limit);
    }

private:
    std::mutex mutex;
};

}  // namespace kesh
