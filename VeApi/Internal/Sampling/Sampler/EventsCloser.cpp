#include "VeApi/Internal/Sampling/Sampler/EventsCloser.h"

#include <unistd.h>

#include <system_error>

namespace kesh {

void EventsCloser::Close(Events events) {
    if (events.empty() || ended.load(std::memory_order_acquire))
        return;  // after the closer's end (a session ended at the process's exit), here
    static EventsCloser closer;
    if (getpid() != closer.ownerID)
        return;  // the events close as they go
    std::lock_guard<std::mutex> const lock(closer.mutex);
    if (closer.thread == nullptr) {
        try {
            closer.thread = new std::thread([] { closer.Run(); });
        } catch (std::system_error const&) {
            return;
        }
    }
    for (std::unique_ptr<ThreadSampleEventsLinux>& each : events)
        closer.queue.push_back(std::move(each));
    closer.wake.notify_one();
}

EventsCloser::~EventsCloser() {
    ended.store(true, std::memory_order_release);
    if (thread == nullptr || getpid() != ownerID)
        return;  // a forked child, which has only a copy of the thread's handle, leaves it
    {
        std::lock_guard<std::mutex> const lock(mutex);
        ending = true;
    }
    wake.notify_one();
    thread->join();
    delete thread;
}

void EventsCloser::Run() {
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
        wake.wait(lock, [this] { return ending || !queue.empty(); });
        if (queue.empty())
            return;
        Events closing;
        closing.swap(queue);
        lock.unlock();
        closing.clear();
        lock.lock();
    }
}

}  // namespace kesh
