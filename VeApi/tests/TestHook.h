/*
 * Collects log messages in one process-wide list behind a mutex, so a test can drain the list or
 * count the lines whose text matches exactly.
 */
#pragma once

#include <algorithm>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace kesh::test {

// A log callback that keeps every message the library sends, from any thread.
class TestHook {
public:
    struct Line {
        char severity;
        std::string text;
        bool operator==(Line const&) const = default;
    };

    static void Receive(char severity, char const* text) {
        std::lock_guard guard(Get().lock);
        Get().lines.push_back({severity, text});
    }
    // Leaves the list empty, so a second call returns only what arrived in between.
    static std::vector<Line> Take() {
        std::lock_guard guard(Get().lock);
        return std::exchange(Get().lines, {});
    }
    static size_t Count(std::string const& text) {
        std::lock_guard guard(Get().lock);
        return static_cast<size_t>(std::count_if(Get().lines.begin(), Get().lines.end(),
                                                 [&](Line const& line) { return line.text == text; }));
    }

private:
    // Built on first use; the language makes that initialization thread-safe, so first messages
    // may arrive from several threads at once.
    static TestHook& Get() {
        static TestHook hook;
        return hook;
    }

    std::mutex lock;
    std::vector<Line> lines;
};

}  // namespace kesh::test
