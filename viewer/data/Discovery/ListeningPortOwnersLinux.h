#pragma once

#include "kesh-core/Time.h"

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <unordered_map>

namespace kesh {

// Which user owns the TCP socket that listens on a port of the loop-back address (or of
// every address) on this machine, as the system lists its sockets ("/proc/net/tcp" and
// "/proc/net/tcp6"): a program that announces itself on 127.0.0.1 names its port, and the
// port's owner says whose program it is, whatever the announcement claims. The tables are
// read again at most once per refresh interval, so that a flood of announcements costs a
// few reads a second. One thread.
class ListeningPortOwnersLinux {
public:
    static constexpr Time kRefreshInterval = Time::FromMillis(100);

    // Empty when no socket listens on the port, or sockets of several users do.
    std::optional<uid_t> FindOwner(uint16_t port, Time now);

    // The owners by port from the text of one of the system's socket tables; for tests.
    static void ReadTable(char const* text, std::unordered_map<uint16_t, std::optional<uid_t>>& owners);

private:
    void Refresh(Time now);

    std::unordered_map<uint16_t, std::optional<uid_t>> owners;
    std::optional<Time> readAt;
};

}  // namespace kesh
