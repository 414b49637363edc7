#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace kesh {

// The front of the REST server: accepts its connections and reads each request in one event
// loop, so that no client that sends slowly, or nothing, holds a thread. A request is handed
// on once its head has arrived, and with it a body of a stated length (up to the body limit);
// a body in chunks, or one that waits for leave to be sent, is read by the handler. A head
// whose body framing is not plain (ReadRequestFraming) is answered 400 at once, so that the
// handler never waits for a body that the client reckons otherwise. A
// connection whose request has not arrived by the deadline (counted from its acceptance) is
// closed. Open connections are capped: when the cap is reached, each new one closes the
// oldest that still waits for its request. Accepting survives a full descriptor table: a
// spare descriptor is given up to accept and close the newest connection, and accepting
// pauses briefly while none is left, without spinning.
//
// Create on any thread; Run on the thread that serves (it returns after Stop); Stop from any
// thread.
class RESTConnectionGate {
public:
    using Clock = std::chrono::steady_clock;

    struct Limits {
        size_t maxConnections = 128;
        std::chrono::milliseconds deadline{2000};
        // A head without its end after this many bytes is answered 431.
        size_t maxHeadBytes = 16384;
        // A body of a stated length up to this is read before the request is handed on;
        // a longer one is left to the handler, which refuses it.
        size_t maxBodyBytes = 1 << 20;
    };

    // A request that has arrived: its connection (which the handler now owns and closes),
    // the bytes read so far (the head whole), and when the connection was accepted.
    struct Arrival {
        int socket = -1;
        std::string bytes;
        Clock::time_point accepted;
    };
    // Called on the loop's thread; must not wait.
    using Handler = std::function<void(Arrival)>;

    // Listens on the IPv4 address on a port that the system chooses; empty (after one error
    // line, "Crow Server could not listen on <address>.") when it cannot.
    static std::unique_ptr<RESTConnectionGate> Create(char const* address, Limits const& limits);
    // Closes the connections still open.
    ~RESTConnectionGate();
    RESTConnectionGate(RESTConnectionGate const&) = delete;
    RESTConnectionGate& operator=(RESTConnectionGate const&) = delete;

    uint16_t GetPort() const;
    // Serves until Stop (or a failure of the loop, logged).
    void Run(Handler const& handler);
    void Stop();

private:
    struct Pimpl;
    explicit RESTConnectionGate(std::unique_ptr<Pimpl> pimpl);
    std::unique_ptr<Pimpl> pimpl;
};

}  // namespace kesh
