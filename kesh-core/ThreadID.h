#pragma once

#include <cstdint>

namespace kesh {

// Identifies a thread: the POSIX thread handle of a thread of this process, or the
// operating system's thread number of a thread of another process. 0 is no thread.
class ThreadID {
public:
    constexpr ThreadID() = default;
    constexpr explicit ThreadID(uint64_t value) : number(value) {}

    static ThreadID GetCurrentThreadID();
    constexpr uint64_t GetNumber() const { return number; }
    static uint64_t Hash(ThreadID const& id) { return id.number; }

    bool operator==(ThreadID const& other) const;
    bool operator!=(ThreadID const& other) const { return !(*this == other); }

private:
    uint64_t number = 0;
};

}  // namespace kesh
