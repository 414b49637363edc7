/*
 * Maps one perf ring buffer for each CPU through an event on this process, then redirects other
 * threads' events into them. Create gives all the buffers or none, and a buffer's index in
 * `buffers` is its CPU number, which OpenEvents relies on. A read takes the unread range from
 * FindUnread, copies records out with CopyOut and gives the space back with MarkRead.
 */
#include "VeApi/Internal/Sampling/Native/Linux/PerCPUBuffersLinux.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace kesh {

namespace {

size_t PageSize() {
    return static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

int OpenEvent(perf_event_attr& attributes, pid_t thread, int cpu) {
    return static_cast<int>(syscall(SYS_perf_event_open, &attributes, thread, cpu, -1, PERF_FLAG_FD_CLOEXEC));
}

}  // namespace

// The extra page is the control page in front of the data, which holds data_head and data_tail.
// pageSize must stay declared before the two sizes computed from it: 8 data pages of 4096 bytes
// map 36864 bytes.
PerCPUBuffersLinux::PerCPUBuffersLinux(size_t dataPages)
    : pageSize(PageSize()), mappingSize((1 + dataPages) * pageSize), dataSize(dataPages * pageSize) {}

std::unique_ptr<PerCPUBuffersLinux> PerCPUBuffersLinux::Create(perf_event_attr ownerAttributes, size_t dataPages) {
    long const cpus = sysconf(_SC_NPROCESSORS_CONF);
    if (cpus <= 0 || sysconf(_SC_NPROCESSORS_ONLN) != cpus) {
        errno = ENODEV;
        return nullptr;
    }
    std::unique_ptr<PerCPUBuffersLinux> shared(new PerCPUBuffersLinux(dataPages));
    for (int cpu = 0; cpu < cpus; ++cpu) {
        int const fd = OpenEvent(ownerAttributes, getpid(), cpu);
        if (fd < 0)
            return nullptr;
        // Written to: the kernel then keeps what the reads haven't taken yet.
        void* const pages = mmap(nullptr, shared->mappingSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (pages == MAP_FAILED) {
            // Not in `buffers` yet, so the destructor won't close this descriptor; errno is kept
            // for the caller.
            int const error = errno;
            close(fd);
            errno = error;
            return nullptr;
        }
        shared->buffers.push_back({fd, pages});
    }
    return shared;
}

PerCPUBuffersLinux::~PerCPUBuffersLinux() {
    for (Buffer const& buffer : buffers) {
        munmap(buffer.pages, mappingSize);
        close(buffer.fd);
    }
}

size_t PerCPUBuffersLinux::GetLockedPages(size_t dataPages) {
    return (1 + dataPages) * static_cast<size_t>(sysconf(_SC_NPROCESSORS_CONF));
}

std::optional<std::vector<int>> PerCPUBuffersLinux::OpenEvents(perf_event_attr attributes, uint64_t threadID) const {
    std::vector<int> fds;
    auto const fail = [&] {
        int const error = errno;
        for (int fd : fds)
            close(fd);
        errno = error;
        return std::nullopt;
    };
    for (size_t cpu = 0; cpu < buffers.size(); ++cpu) {
        int const fd = OpenEvent(attributes, static_cast<pid_t>(threadID), static_cast<int>(cpu));
        if (fd < 0)
            return fail();
        // Added before the redirect, so that `fail` closes this one too.
        fds.push_back(fd);
        if (ioctl(fd, PERF_EVENT_IOC_SET_OUTPUT, buffers[cpu].fd) != 0)
            return fail();
    }
    return fds;
}

PerCPUBuffersLinux::Unread PerCPUBuffersLinux::FindUnread(Buffer const& buffer) const {
    auto const* page = static_cast<perf_event_mmap_page const*>(buffer.pages);
    Unread unread;
    // The acquire makes the record bytes below the head visible before they are read. The tail is
    // written only by MarkRead, so a plain read does.
    unread.to = __atomic_load_n(&page->data_head, __ATOMIC_ACQUIRE);
    unread.from = page->data_tail;
    unread.data = static_cast<unsigned char const*>(buffer.pages) + pageSize;
    return unread;
}

void PerCPUBuffersLinux::MarkRead(Buffer const& buffer, uint64_t upTo) {
    auto* page = static_cast<perf_event_mmap_page*>(buffer.pages);
    // The release keeps the reads of the records ahead of the moment the kernel may write over
    // them.
    __atomic_store_n(&page->data_tail, upTo, __ATOMIC_RELEASE);
}

void PerCPUBuffersLinux::Record::CopyOut(size_t offset, size_t length, void* to) const {
    // Positions keep growing, so the remainder finds the place: with 32768 data bytes, position
    // 65520 starts at 32752, and a 40-byte copy takes 16 bytes there and 24 from the front.
    size_t const start = static_cast<size_t>((position + offset) % dataSize);
    size_t const first = std::min<size_t>(length, dataSize - start);
    std::memcpy(to, data + start, first);
    std::memcpy(static_cast<unsigned char*>(to) + first, data, length - first);
}

}  // namespace kesh
