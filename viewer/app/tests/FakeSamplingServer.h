#pragma once

#include "VeApi/IVeApiBackend.h"
#include "VeApi/IVeApiSamplingServer.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kesh::test {

// The library's backend and sampling server as the REST server sees them, with replies set
// by the test: the seam between the server and the library. Keeps what it was asked, and
// notes when two threads call it at once. Set it up before the server's requests start.
class FakeSamplingServer : public IVeApiBackend, public IVeApiSamplingServer {
public:
    struct Call {
        std::string operation;
        uint64_t offered = 0;   // the capacity handed in
        uint64_t processID = 0;  // GetThreads
        std::string request;     // PostSession: the text up to the first zero
    };
    struct SessionAnswer {
        uint16_t status = 200;
        std::string text;
        uint16_t port = 0;
    };

    IVeApiSamplingServer* GetSamplingServer() override { return this; }

    bool GetProcesses(char8_t* buffer, uint64_t& size) override {
        if (processesInTurn.empty())
            return Reply("GetProcesses", 0, processes, buffer, size);
        // The turn moves on only with a reply that fitted.
        size_t const turn = processesTurn.load();
        bool const fitted = Reply("GetProcesses", 0, processesInTurn[turn % processesInTurn.size()], buffer, size);
        if (fitted)
            processesTurn = turn + 1;
        return fitted;
    }
    bool GetThreads(uint64_t processID, char8_t* buffer, uint64_t& size) override {
        return Reply("GetThreads", processID, threads, buffer, size);
    }
    bool GetSessionStats(char8_t* buffer, uint64_t& size) override {
        return Reply("GetSessionStats", 0, stats, buffer, size);
    }
    // Answers from `sessionAnswers` in turn (the last one again when they run out), writing
    // the text only when it fits, as the library does.
    uint16_t PostSession(char8_t* buffer, uint64_t& size, uint16_t* port) override {
        Enter();
        Call call{"PostSession", size, 0, std::string(reinterpret_cast<char const*>(buffer), strnlen(reinterpret_cast<char const*>(buffer), size))};
        SessionAnswer const answer = sessionAnswers.at(std::min(postCount++, sessionAnswers.size() - 1));
        bool const fits = answer.text.size() + 1 <= size;
        if (fits)
            std::memcpy(buffer, answer.text.c_str(), answer.text.size() + 1);
        if (answer.status == 200) {
            size = answer.text.size() + 1;
            *port = answer.port;
        } else {
            size = fits ? answer.text.size() + 1 : 0;
        }
        Leave(std::move(call));
        return answer.status;
    }
    // Takes `deleteMillis` to answer, as a library whose session's pass is under way may.
    bool DeleteSession() override {
        Enter();
        std::this_thread::sleep_for(std::chrono::milliseconds(deleteMillis.load()));
        Leave({"DeleteSession", 0, 0, {}});
        return false;
    }
    // The REST server never names addresses.
    bool GetSymbols(char8_t const*, uint64_t, char8_t*, uint64_t& size) override {
        size = 0;
        return false;
    }

    std::vector<Call> TakeCalls() {
        std::lock_guard lock(mutex);
        return std::exchange(calls, {});
    }

    std::string processes = "[]";
    // When set, the process lists answered in turn, round and round, instead of `processes`.
    std::vector<std::string> processesInTurn;
    std::string threads = "[]";
    std::string stats = R"({"active":false})";
    std::vector<SessionAnswer> sessionAnswers = {{}};
    // When set, the size asked for after a refusal: bytes needed beyond what was offered.
    uint64_t askBeyondOffer = 0;
    std::atomic<bool> overlapped{false};
    std::atomic<int> deleteMillis{0};

private:
    bool Reply(char const* operation, uint64_t processID, std::string const& text, char8_t* buffer, uint64_t& size) {
        Enter();
        Call call{operation, size, processID, {}};
        uint64_t const needed = askBeyondOffer != 0 ? size + askBeyondOffer : text.size() + 1;
        bool const fits = needed <= size;
        if (fits)
            std::memcpy(buffer, text.c_str(), text.size() + 1);
        size = needed;
        Leave(std::move(call));
        return fits;
    }
    void Enter() {
        if (inside.exchange(true))
            overlapped = true;
    }
    void Leave(Call call) {
        {
            std::lock_guard lock(mutex);
            calls.push_back(std::move(call));
        }
        inside = false;
    }

    std::atomic<bool> inside{false};
    std::atomic<size_t> processesTurn{0};
    std::mutex mutex;
    std::vector<Call> calls;
    size_t postCount = 0;
};

}  // namespace kesh::test
