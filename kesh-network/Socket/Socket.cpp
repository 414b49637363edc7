/*
 * Manages the life of a descriptor from the making of a socket to its close. Close and Shutdown
 * test and use the descriptor under one mutex, so neither can act on a number the other is just
 * giving up.
 */
#include "kesh-network/Socket/Socket.h"

#include "kesh-network/Socket/SocketPimpl.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kesh {

Socket::Socket() : pimpl(std::make_unique<SocketPimpl>()) {}

Socket::~Socket() {
    Close();
}

String Socket::GetLastErrorMessage() {
    // Read before anything else here can change errno.
    int const error = errno;
    if (error == 0)
        return {};
    char buffer[256] = {};
    // The GNU strerror_r returns the text, in the buffer or a static one.
    return String(strerror_r(error, buffer, sizeof(buffer)));
}

int Socket::Close() {
    std::lock_guard<std::mutex> guard(pimpl->closing);
    if (pimpl->descriptor == -1)
        return -1;
    shutdown(pimpl->descriptor, SHUT_RDWR);
    int const result = close(pimpl->descriptor);
    // Cleared even when close reports an error, so that the destructor's Close does not close the
    // same number again.
    pimpl->descriptor = -1;
    return result;
}

void Socket::Shutdown() {
    std::lock_guard<std::mutex> guard(pimpl->closing);
    if (pimpl->descriptor != -1)
        shutdown(pimpl->descriptor, SHUT_RDWR);
}

int Socket::GetDescriptor() const {
    return pimpl->descriptor;
}

bool Socket::WaitForReadable(int timeoutMillis) const {
    if (pimpl->descriptor == -1)
        return false;
    // poll, not select: descriptors above 1023 are fine.
    pollfd entry{pimpl->descriptor, POLLIN, 0};
    // poll reports a hang-up or an error without being asked, so any event counts as readable, not
    // POLLIN alone.
    return poll(&entry, 1, timeoutMillis) > 0 && entry.revents != 0;
}

}  // namespace kesh
