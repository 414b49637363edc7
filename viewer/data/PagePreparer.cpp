/*
 * Callers fill two bounded queues under one lock and trigger the wake event. The loop takes at
 * most one request and all waiting releases per pass, then works on them outside the lock. It
 * sleeps when both are empty.
 */
#include "viewer/data/PagePreparer.h"

#include "kesh-core/IO/MappedFile.h"
#include "kesh-core/Threading/ScopedLock.h"

namespace kesh {

PagePreparer::PagePreparer() : Thread(String("Cache page preparer")) {
    releases.reserve(kMaxReleases);
    Start();
}

PagePreparer::~PagePreparer() {
    // Run uses the members, so it must end before they are destroyed.
    Stop(kWaitForever);
}

void PagePreparer::Prepare(std::shared_ptr<MappedFile> const& mapping, uint64_t offset, uint64_t length) {
    if (length == 0)
        return;
    {
        ScopedLock guard(lock);
        if (count == kQueueSize)
            return;
        // The ring wraps: with first 62 and count 3, slot 65 % 64 = 1 is filled.
        queue[(first + count) % kQueueSize] = {mapping, offset, length};
        ++count;
    }
    GetWakeEvent().Trigger();
}

void PagePreparer::Release(std::shared_ptr<MappedFile> mapping) {
    if (mapping == nullptr)
        return;
    {
        ScopedLock guard(lock);
        if (releases.size() == kMaxReleases)
            return;  // let go of here
        releases.push_back(std::move(mapping));
    }
    GetWakeEvent().Trigger();
}

void PagePreparer::Run() {
    std::vector<std::shared_ptr<MappedFile>> releasing;
    releasing.reserve(kMaxReleases);
    while (!IsStopRequested()) {
        Request request;
        {
            ScopedLock guard(lock);
            if (count > 0) {
                request = std::move(queue[first]);
                first = (first + 1) % kQueueSize;
                --count;
            }
            // Leaves an empty vector with its capacity reserved, so Release never allocates under
            // the lock.
            releasing.swap(releases);
        }
        if (request.mapping == nullptr && releasing.empty()) {
            GetWakeEvent().WaitForTrigger();
            continue;
        }
        releasing.clear();
        if (request.mapping != nullptr)
            request.mapping->PrepareForWriting(request.offset, request.length);
    }
}

}  // namespace kesh
