/*
 * Claims a slot by advancing a shared index without a lock, then fills that slot in place and
 * marks it written last.
 */
#include "viewer/views/ScopeTraceRing.h"

#include "kesh-core/ThreadID.h"

#include <cstring>

namespace kesh {

constinit ScopeTraceRing ScopeTraceRing::ring;

void ScopeTraceRing::Record(char const* text) {
    ScopeTraceRing& self = ring;
    size_t index = self.next.load(std::memory_order_relaxed);
    // A failed exchange reloads `index`, so the next slot is computed from the current value; 127
    // is followed by 0.
    while (!self.next.compare_exchange_weak(index, (index + 1) % kEntryCount, std::memory_order_relaxed)) {
    }
    if (index == kEntryCount - 1)
        self.wrapped.store(true, std::memory_order_relaxed);

    Entry& entry = self.entries[index];
    size_t const length = text != nullptr ? strnlen(text, kTextSize - 1) : 0;
    if (length > 0)
        std::memcpy(entry.text.data(), text, length);
    entry.text[length] = '\0';
    entry.threadID = ThreadID::GetCurrentThreadID().GetNumber();
    entry.time = Time::Now();
    entry.written.store(true, std::memory_order_release);
}

}  // namespace kesh
