#pragma once

#include <gtest/gtest.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <grp.h>
#include <linux/perf_event.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace kesh::test {

// The system's "nobody".
constexpr uid_t kNobody = 65534;

// Makes this process (a child of the test's) an ordinary user's: by default nobody's; a test
// that takes what the kernel allows each user (the locked memory for perf events) names a
// user of its own, which no other process shares.
inline void BecomeOrdinaryUser(uid_t user = kNobody) {
    ASSERT_EQ(setgroups(0, nullptr), 0);
    ASSERT_EQ(setgid(user), 0);
    ASSERT_EQ(setuid(user), 0);
}

// Takes whatever locked memory the user may still have for the buffers of perf events, in
// buffers of events on this thread, each as large as still fits, and keeps it until this
// process ends. With a soft RLIMIT_MEMLOCK of 0, none of this process's own locked memory
// goes.
inline void TakeTheUsersPerfEventsMemory() {
    perf_event_attr attributes{};
    attributes.size = sizeof(attributes);
    attributes.type = PERF_TYPE_SOFTWARE;
    attributes.config = PERF_COUNT_SW_DUMMY;
    attributes.exclude_kernel = 1;
    attributes.exclude_hv = 1;
    auto const pageSize = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    for (size_t pages = size_t{1} << 16; pages > 0;) {
        int const event = static_cast<int>(syscall(SYS_perf_event_open, &attributes, 0, -1, -1, PERF_FLAG_FD_CLOEXEC));
        ASSERT_GE(event, 0) << std::strerror(errno);
        if (mmap(nullptr, (pages + 1) * pageSize, PROT_READ, MAP_SHARED, event, 0) == MAP_FAILED) {
            close(event);
            pages /= 2;
        }
    }
}

}  // namespace kesh::test
