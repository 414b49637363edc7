#pragma once

#include "kesh-core/Threading/CriticalSection.h"
#include "kesh-core/Threading/Thread.h"

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

namespace kesh {

class MappedFile;

// Makes the pages ahead of the store's write cursors writable on a thread of its own, so
// that the store's thread writes its rows into pages that are ready instead of taking a
// fault at the first write to each one. Only pages inside the file are prepared: the files
// keep the sizes their tables give them, and a page prepared but never written holds the
// zeros it held. A request keeps its mapping alive until it has been carried out.
//
// It also lets go of the mappings of tables that the store closed: unmapping a table costs its
// thread a flush of every core's address translations, which the store's thread then spends
// writing rows.
//
// Owned by the session store; Prepare and Release are called on the store's thread. When the
// thread falls behind, requests are dropped and the writer takes the faults itself, and
// mappings beyond what the queue holds are let go of by the caller.
class PagePreparer final : public Thread {
public:
    PagePreparer();
    ~PagePreparer() override;

    // Queues the bytes [offset, offset + length) of the mapping, which must lie inside its
    // file, and returns at once.
    void Prepare(std::shared_ptr<MappedFile> const& mapping, uint64_t offset, uint64_t length);
    // Takes the caller's reference to a mapping and drops it on the preparer's thread.
    void Release(std::shared_ptr<MappedFile> mapping);

private:
    struct Request {
        std::shared_ptr<MappedFile> mapping;
        uint64_t offset = 0;
        uint64_t length = 0;
    };

    // A few MiB ahead of each of a few tables; more would not be written soon anyway.
    static constexpr size_t kQueueSize = 64;
    // The tables of a few seconds of a busy session.
    static constexpr size_t kMaxReleases = 4096;

    void Run() override;

    CriticalSection lock;
    std::array<Request, kQueueSize> queue;
    size_t first = 0;  // under the lock
    size_t count = 0;  // under the lock
    std::vector<std::shared_ptr<MappedFile>> releases;  // under the lock
};

}  // namespace kesh
