#pragma once

#include "kesh-core/Time.h"

#include <array>
#include <atomic>
#include <cstdint>

namespace kesh {

// The process's ring of the latest 128 render scopes, each with its thread and time, kept
// for a debugger or a crash dump to show what the render side did last. Nothing in the
// program reads it. Zero before main; any thread.
class ScopeTraceRing {
public:
    static constexpr size_t kEntryCount = 128;
    static constexpr size_t kTextSize = 128;

    struct Entry {
        // Zero-terminated; at most 127 bytes of text.
        std::array<char, kTextSize> text{};
        uint64_t threadID = 0;
        Time time;
        std::atomic<bool> written{false};
    };

    // Claims the next entry and writes the text (cut at 127 bytes; null is the empty text),
    // the calling thread and the time into it.
    static void Record(char const* text);

    static ScopeTraceRing& Instance() { return ring; }

    Entry const& GetEntry(size_t index) const { return entries[index % kEntryCount]; }
    // The entry the next Record claims.
    size_t GetNextIndex() const { return next.load(std::memory_order_relaxed); }
    bool HasWrapped() const { return wrapped.load(std::memory_order_relaxed); }

private:
    static ScopeTraceRing ring;

    std::array<Entry, kEntryCount> entries{};
    std::atomic<size_t> next{0};
    std::atomic<bool> wrapped{false};
};

}  // namespace kesh
