#pragma once

#include <chrono>
#include <thread>

namespace kesh::test {

// Polls the condition until it holds or a generous time has passed; true when it held.
// For waiting on another thread's progress without guessing how long it takes.
template <typename Condition>
bool WaitUntil(Condition condition, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    auto const end = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace kesh::test
