#pragma once

#include <linux/perf_event.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace kesh {

// One buffer of perf records for each CPU, which the events of any number of threads of
// another process write into: each belongs to an event of this process's main thread that
// records nothing, and an event of a thread on a CPU is redirected into that CPU's buffer (the
// kernel redirects only within one CPU). The kernel keeps what the reads haven't taken yet
// and, once a buffer is full, drops the newer records with a record of their loss. Locks the
// buffers' pages, taken when it is made. Only where every CPU the machine has is online: a
// thread could run unseen on one that comes online later. One thread at a time.
class PerCPUBuffersLinux {
public:
    // Empty when the kernel won't open the buffers of `dataPages` pages (a power of two) with
    // events of `ownerAttributes`, which must record nothing and share the clock of the events
    // redirected: perf events are not allowed, a CPU is offline, or no descriptor or locked
    // memory is left (errno tells).
    static std::unique_ptr<PerCPUBuffersLinux> Create(perf_event_attr ownerAttributes, size_t dataPages);
    ~PerCPUBuffersLinux();
    PerCPUBuffersLinux(PerCPUBuffersLinux const&) = delete;
    PerCPUBuffersLinux& operator=(PerCPUBuffersLinux const&) = delete;

    // Opens an event of `attributes` of the thread on each CPU, redirected into its buffer:
    // the descriptors, or empty when the kernel won't (the thread has ended, or no descriptor
    // is left; errno tells).
    std::optional<std::vector<int>> OpenEvents(perf_event_attr attributes, uint64_t threadID) const;

    // A record a read found: its header, and where it lies in its buffer.
    class Record {
    public:
        perf_event_header header;
        // Copies `length` bytes of it from `offset` on, across the buffer's end.
        void CopyOut(size_t offset, size_t length, void* to) const;

    private:
        friend class PerCPUBuffersLinux;
        Record(perf_event_header const& head, unsigned char const* bytes, uint64_t size, uint64_t at)
            : header(head), data(bytes), dataSize(size), position(at) {}
        unsigned char const* data;
        uint64_t dataSize;
        uint64_t position;
    };
    // Hands each record the buffers got since the last read to `take`, a CPU's in the order
    // they were written, and lets the kernel write over them.
    template <typename Take>
    void ReadRecords(Take&& take);

    size_t GetNumBuffers() const { return buffers.size(); }
    // The pages the buffers lock.
    static size_t GetLockedPages(size_t dataPages);

private:
    struct Buffer {
        int fd = -1;
        void* pages = nullptr;
    };

    explicit PerCPUBuffersLinux(size_t dataPages);
    // The records of a buffer, from where the last read stopped up to where the kernel has
    // written, and its data.
    struct Unread {
        uint64_t from = 0;
        uint64_t to = 0;
        unsigned char const* data = nullptr;
    };
    Unread FindUnread(Buffer const& buffer) const;
    static void MarkRead(Buffer const& buffer, uint64_t upTo);

    size_t pageSize;
    size_t mappingSize;
    uint64_t dataSize;
    std::vector<Buffer> buffers;
};

template <typename Take>
void PerCPUBuffersLinux::ReadRecords(Take&& take) {
    for (Buffer const& buffer : buffers) {
        Unread const unread = FindUnread(buffer);
        uint64_t position = unread.from;
        while (position < unread.to) {
            // Records are whole multiples of 8 bytes: a header never wraps around the end.
            Record record({}, unread.data, dataSize, position);
            record.CopyOut(0, sizeof(record.header), &record.header);
            if (record.header.size < sizeof(record.header) || record.header.size % 8 != 0)
                break;
            take(std::as_const(record));
            position += record.header.size;
        }
        if (unread.from != unread.to)
            MarkRead(buffer, unread.to);
    }
}

}  // namespace kesh
