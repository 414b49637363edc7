#pragma once

#include "kesh-core/String.h"

#include <atomic>
#include <memory>

namespace kesh {

// The newest progress text of a loading data source, handed from the loading thread to one
// reader through a single slot: texts published faster than they are taken replace one
// another, and the reader keeps the last one it took.
class ProgressText {
public:
    ProgressText() = default;
    ~ProgressText() { delete pending.exchange(nullptr); }
    ProgressText(ProgressText const&) = delete;
    ProgressText& operator=(ProgressText const&) = delete;

    // The loading thread.
    void Publish(String const& text) { delete pending.exchange(new String(text), std::memory_order_acq_rel); }

    // The one reader: the newest published text, or the one taken before when nothing newer
    // waits; empty before anything was published.
    String Take() const {
        if (String* newer = pending.exchange(nullptr, std::memory_order_acq_rel))
            current.reset(newer);
        return current ? *current : String();
    }

private:
    mutable std::atomic<String*> pending{nullptr};
    mutable std::unique_ptr<String> current;  // belongs to the reader
};

}  // namespace kesh
