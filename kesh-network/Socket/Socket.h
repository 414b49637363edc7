#pragma once

#include "kesh-core/String.h"

#include <memory>

namespace kesh {

struct SocketPimpl;

// Base of the viewer's IPv4 sockets. Every socket is non-blocking once made: a caller waits
// for readiness with WaitForReadable and a read never blocks. One thread uses a socket at a
// time, except Shutdown, which any thread may call to end another thread's reading. Owners
// hold sockets through std::unique_ptr.
class Socket {
public:
    // Shuts down and closes a descriptor that is still open.
    virtual ~Socket();
    Socket(Socket const&) = delete;
    Socket& operator=(Socket const&) = delete;

    // The system's text for the calling thread's errno; empty when errno is 0.
    static String GetLastErrorMessage();

    // Shuts the socket down in both directions and closes it; -1 when it is already closed,
    // else the result of close. Only the thread that reads the socket calls it.
    int Close();
    // Shuts the socket down in both directions without closing it: a reader waiting on it
    // wakes, its next read reports the connection closed, and it closes the socket itself.
    // Any thread; nothing happens once the socket is closed.
    void Shutdown();
    // The descriptor, -1 once closed.
    int GetDescriptor() const;
    // Waits at most that long for data, the end of the connection or an error to be ready
    // to read; false on time-out, on a failed wait and for a closed socket.
    bool WaitForReadable(int timeoutMillis) const;

protected:
    Socket();

    std::unique_ptr<SocketPimpl> pimpl;
};

}  // namespace kesh
