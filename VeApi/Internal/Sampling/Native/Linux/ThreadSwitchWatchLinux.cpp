#include "VeApi/Internal/Sampling/Native/Linux/ThreadSwitchWatchLinux.h"

#include <cerrno>
#include <linux/perf_event.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace kesh {

namespace {

// The page the kernel keeps the buffer's head in, and the least buffer it writes to: one
// page. Nobody reads the records; the mapping is read-only, so the kernel writes over the
// oldest and its head keeps moving.
size_t MappingSize() {
    return 2 * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

}  // namespace

std::unique_ptr<ThreadSwitchWatchLinux> ThreadSwitchWatchLinux::Create(uint64_t threadID) {
    perf_event_attr attributes{};
    attributes.size = sizeof(attributes);
    attributes.type = PERF_TYPE_SOFTWARE;
    attributes.config = PERF_COUNT_SW_DUMMY;  // counts nothing; only the switch records
    attributes.context_switch = 1;
    // What an unprivileged user may watch at perf_event_paranoid 2; the switch records come
    // all the same.
    attributes.exclude_kernel = 1;
    attributes.exclude_hv = 1;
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
    return std::unique_ptr<ThreadSwitchWatchLinux>(new ThreadSwitchWatchLinux(fd, pages));
}

ThreadSwitchWatchLinux::ThreadSwitchWatchLinux(int descriptor, void* mapping) : fd(descriptor), pages(mapping) {}

ThreadSwitchWatchLinux::~ThreadSwitchWatchLinux() {
    munmap(pages, MappingSize());
    close(fd);
}

uint64_t ThreadSwitchWatchLinux::CountSwitches() const {
    // The head counts the bytes written, and a switch record is a bare record header.
    auto const* page = static_cast<perf_event_mmap_page const*>(pages);
    return __atomic_load_n(&page->data_head, __ATOMIC_ACQUIRE) / sizeof(perf_event_header);
}

}  // namespace kesh
