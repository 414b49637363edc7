#pragma once

#include "kesh-core/SmallVector.h"

#include <algorithm>
#include <vector>

namespace kesh {

// The lock of a Subject used by one thread only.
class DummyLock {
public:
    void Lock() const {}
    void Unlock() const {}
};

// A list of observers, in the order in which they were added, without duplicates, and
// called synchronously. With a recursive Lock (CriticalSection) the list may be used from
// any thread, and observers may add and remove observers, themselves included, from
// inside a notification.
template <typename Observer, typename Lock>
class Subject {
public:
    // True when it was added; false when it was already there.
    bool AddObserver(Observer* observer) {
        Guard guard(lock);
        if (std::find(observers.begin(), observers.end(), observer) != observers.end())
            return false;
        observers.push_back(observer);
        return true;
    }

    // Nothing when absent.
    void RemoveObserver(Observer* observer) {
        Guard guard(lock);
        auto found = std::find(observers.begin(), observers.end(), observer);
        if (found != observers.end())
            observers.erase(found);
    }

    bool HasObserver(Observer const* observer) const {
        Guard guard(lock);
        return std::find(observers.begin(), observers.end(), observer) != observers.end();
    }

    // Calls the member function on each observer, holding the lock throughout. Every
    // observer present at the start is called once unless it is removed before its turn;
    // observers added meanwhile are called in the same notification; an observer removed
    // and added again is not called twice.
    template <typename... Params, typename... Args>
    void Notify(void (Observer::*function)(Params...), Args&&... args) {
        Guard guard(lock);
        SmallVector<Observer*, 8> called;
        called.Reserve(observers.size());
        for (;;) {
            // The list may change inside each call, so every turn scans it afresh.
            auto next = std::find_if(observers.begin(), observers.end(),
                                     [&](Observer* observer) { return !called.Contains(observer); });
            if (next == observers.end())
                return;
            Observer* observer = *next;
            called.PushBack(observer);
            (observer->*function)(args...);
        }
    }

    // For an observer that must change its own state together with its place in the list:
    // holding it keeps every operation of the list out.
    Lock const& GetLock() const { return lock; }

private:
    class Guard {
    public:
        explicit Guard(Lock const& guardedLock) : held(guardedLock) { held.Lock(); }
        ~Guard() { held.Unlock(); }
        Guard(Guard const&) = delete;
        Guard& operator=(Guard const&) = delete;

    private:
        Lock const& held;
    };

    Lock lock;
    std::vector<Observer*> observers;
};

}  // namespace kesh
