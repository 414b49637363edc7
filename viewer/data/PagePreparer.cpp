#include "viewer/data/PagePreparer.h"

#include "kesh-core/IO/MappedFile.h"
#include "kesh-core/Threading/ScopedLock.h"

namespace kesh {

PagePreparer::PagePreparer() : Thread(String("Cache page preparer")) {
    Start();
}

PagePreparer::~PagePreparer() {
    Stop(kWaitForever);
}

void PagePreparer::Prepare(std::shared_ptr<MappedFile> const& mapping, uint64_t offset, uint64_t length) {
    if (length == 0)
        return;
    {
        ScopedLock guard(lock);
        if (count == kQueueSize)
            return;
        queue[(first + count) % kQueueSize] = {mapping, offset, length};
        ++count;
    }
    GetWakeEvent().Trigger();
}

void PagePreparer::Run() {
    while (!IsStopRequested()) {
        Request request;
        {
            ScopedLock guard(lock);
            if (count > 0) {
                request = std::move(queue[first]);
                first = (first + 1) % kQueueSize;
                --count;
            }
        }
        if (request.mapping == nullptr) {
            GetWakeEvent().WaitForTrigger();
            continue;
        }
        request.mapping->PrepareForWriting(request.offset, request.length);
    }
}

}  // namespace kesh
