#include "VeApi/Internal/Sampling/Native/Linux/ThreadSwitchWatchLinux.h"

#include <cerrno>
#include <cstring>
#include <linux/perf_event.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace kesh {

namespace {

// The page the kernel keeps the buffer's head in, and the least buffer it writes to: one
// page. The mapping is read-only, so the kernel writes over the oldest records and its head
// keeps moving.
size_t PageSize() {
    return static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

size_t MappingSize() {
    return 2 * PageSize();
}

// A watch whose event writes into a buffer of its own: the position is how many bytes the
// kernel has written.
class OwnBufferSwitchWatch final : public ThreadSwitchWatchLinux {
public:
    OwnBufferSwitchWatch(int descriptor, void* mapping) : fd(descriptor), pages(mapping) {}
    ~OwnBufferSwitchWatch() override;
    OwnBufferSwitchWatch(OwnBufferSwitchWatch const&) = delete;
    OwnBufferSwitchWatch& operator=(OwnBufferSwitchWatch const&) = delete;

    uint64_t GetPosition() const override;
    std::optional<uint64_t> CountSleeps(uint64_t from, uint64_t to) const override;
    bool HasEnded() const override;
    size_t GetNumDescriptors() const override { return 1; }
    bool HasOwnBuffer() const override { return true; }

private:
    int fd;
    void* pages;
};

}  // namespace

perf_event_attr SwitchRecordAttributes() {
    perf_event_attr attributes{};
    attributes.size = sizeof(attributes);
    attributes.type = PERF_TYPE_SOFTWARE;
    attributes.config = PERF_COUNT_SW_DUMMY;
    attributes.context_switch = 1;
    attributes.exclude_kernel = 1;
    attributes.exclude_hv = 1;
    return attributes;
}

std::unique_ptr<ThreadSwitchWatchLinux> ThreadSwitchWatchLinux::Create(uint64_t threadID) {
    perf_event_attr attributes = SwitchRecordAttributes();
    int const fd = static_cast<int>(
        syscall(SYS_perf_event_open, &attributes, static_cast<pid_t>(threadID), -1, -1, PERF_FLAG_FD_CLOEXEC));
    if (fd < 0)
        return nullptr;
    void* const pages = mmap(nullptr, MappingSize(), PROT_READ, MAP_SHARED, fd, 0);
    if (pages == MAP_FAILED) {
        int const error = errno;
        close(fd);
        errno = error;
        return nullptr;
    }
    return std::make_unique<OwnBufferSwitchWatch>(fd, pages);
}

OwnBufferSwitchWatch::~OwnBufferSwitchWatch() {
    munmap(pages, MappingSize());
    close(fd);
}

uint64_t OwnBufferSwitchWatch::GetPosition() const {
    // The head counts the bytes written.
    auto const* page = static_cast<perf_event_mmap_page const*>(pages);
    return __atomic_load_n(&page->data_head, __ATOMIC_ACQUIRE);
}

std::optional<uint64_t> OwnBufferSwitchWatch::CountSleeps(uint64_t from, uint64_t to) const {
    uint64_t const size = PageSize();
    if (to < from || to - from > size)
        return std::nullopt;
    auto const* data = static_cast<unsigned char const*>(pages) + size;
    uint64_t sleeps = 0;
    for (uint64_t position = from; position < to;) {
        // Records are whole multiples of 8 bytes, so a header never wraps around the end.
        perf_event_header header{};
        std::memcpy(&header, data + position % size, sizeof(header));
        if (header.size < sizeof(header) || header.size % 8 != 0)
            return std::nullopt;
        if (header.type == PERF_RECORD_SWITCH && (header.misc & PERF_RECORD_MISC_SWITCH_OUT) != 0 &&
            (header.misc & PERF_RECORD_MISC_SWITCH_OUT_PREEMPT) == 0)
            ++sleeps;
        position += header.size;
    }
    // The kernel may have written over what was read meanwhile.
    if (GetPosition() - from > size)
        return std::nullopt;
    return sleeps;
}

bool OwnBufferSwitchWatch::HasEnded() const {
    // With its buffer mapped, an event hangs up only once its thread has exited.
    pollfd check{fd, 0, 0};
    return poll(&check, 1, 0) == 1 && (check.revents & POLLHUP) != 0;
}

}  // namespace kesh
