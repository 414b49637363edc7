#pragma once

#include <initializer_list>
#include <memory>
#include <string>

namespace kesh {

struct SocketPimpl;

// The library's thin layer over the system's sockets. Addresses are text: host, colon, port
// ("127.0.0.1:9961"; an empty host stands for every local interface), resolved for IPv4 only.
// Every socket is made with the no-signal option, so writing to a closed peer fails instead of
// raising SIGPIPE. Failures are results; the system's error is read with GetLastErrorNumber.
// A socket is used by one thread at a time.
class Socket {
public:
    Socket();
    virtual ~Socket();
    Socket(Socket const&) = delete;
    Socket& operator=(Socket const&) = delete;

    // The calling thread's last system error and its text.
    static int GetLastErrorNumber();
    static std::string GetLastErrorMessage();

    // Shuts the socket down both ways and closes it; -1 when none is open, else the result of
    // closing.
    int Close();
    // Closes this process's descriptor without shutting the socket down: another process that
    // shares the socket, the parent of a forked child, goes on using it undisturbed.
    void CloseOwnDescriptor();

    // Wait until the socket can be read (written) or the time-out has passed; false when no
    // socket is open or the time ran out.
    bool WaitForAvailableRead(unsigned milliseconds) const;
    bool WaitForAvailableWrite(unsigned milliseconds) const;
    // Waits until one of the sockets, or the descriptor `wake` (-1: none), can be read, or the
    // time-out has passed.
    static void WaitForAnyRead(std::initializer_list<Socket const*> sockets, int wake, unsigned milliseconds);
    // The same with several such descriptors.
    static void WaitForAnyRead(std::initializer_list<Socket const*> sockets, std::initializer_list<int> wakes,
                               unsigned milliseconds);

    bool SetSendBufferSize(unsigned size) const;
    bool SetReadBufferSize(unsigned size) const;
    // 0 when no socket is open or the system gives no size.
    unsigned GetSendBufferSize() const;
    unsigned GetReadBufferSize() const;

    // The local address as address text; false when the system gives none.
    bool GetLocalAdress(std::string& address) const;

    bool SetBlockingState(bool blocking);

protected:
    std::unique_ptr<SocketPimpl> pimpl;
};

}  // namespace kesh
