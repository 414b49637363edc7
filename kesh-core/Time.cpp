#include "kesh-core/Time.h"

#include <ctime>

namespace kesh::detail {

int64_t ReadMonotonicClock() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

int64_t applicationLoadTime = 0;

namespace {
// Takes the load reading before ordinary static objects are built, so that their
// constructors may call Now.
struct LoadTimeReading {
    LoadTimeReading() { applicationLoadTime = ReadMonotonicClock(); }
};
__attribute__((init_priority(101))) LoadTimeReading const loadTimeReading;
}  // namespace

}  // namespace kesh::detail
