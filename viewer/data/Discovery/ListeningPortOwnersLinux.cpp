/*
 * Answers which user listens on a port from a cached map, which FindOwner rebuilds from the
 * system's tables once it is old enough. Both tables are merged into one map, so users who clash
 * across IPv4 and IPv6 are noticed too. In the map an empty value means several users, while a
 * missing port means no listener; callers get an empty result for both.
 */
#include "viewer/data/Discovery/ListeningPortOwnersLinux.h"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>

namespace kesh {

namespace {

constexpr std::string_view kListening = "0A";

// Local addresses through which a connection to 127.0.0.1 reaches the socket: the loop-back
// address or every address, in the tables' hexadecimal form.
bool ReachableFromLoopback(std::string_view address) {
    for (std::string_view reachable : {"0100007F", "00000000", "00000000000000000000000000000000",
                                       "0000000000000000FFFF00000100007F"}) {
        if (address == reachable)
            return true;
    }
    return false;
}

}  // namespace

void ListeningPortOwnersLinux::ReadTable(char const* text, std::unordered_map<uint16_t, std::optional<uid_t>>& owners) {
    std::istringstream lines(text);
    std::string line;
    std::getline(lines, line);  // the column names
    while (std::getline(lines, line)) {
        // sl, local address:port, remote address:port, state, queues, timer, retransmits, uid
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid;
        if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid) ||
            state != kListening)
            continue;
        size_t const colon = local.find(':');
        if (colon == std::string::npos || !ReachableFromLoopback(std::string_view(local).substr(0, colon)))
            continue;
        char* end = nullptr;
        unsigned long const port = std::strtoul(local.c_str() + colon + 1, &end, 16);
        char* uidEnd = nullptr;
        unsigned long const owner = std::strtoul(uid.c_str(), &uidEnd, 10);
        // Both numbers must end with their text: "1F90" gives port 8080, while "1F9x" stops early
        // and drops the line.
        if (*end != '\0' || port > 0xFFFF || *uidEnd != '\0')
            continue;
        // An existing entry is left as it is. Once emptied it stays empty, since an empty optional
        // differs from every uid: a third socket cannot bring an owner back.
        auto const [found, added] = owners.try_emplace(static_cast<uint16_t>(port), static_cast<uid_t>(owner));
        // Sockets of two users on one port: nobody's for sure.
        if (!added && found->second != static_cast<uid_t>(owner))
            found->second.reset();
    }
}

std::optional<uid_t> ListeningPortOwnersLinux::FindOwner(uint16_t port, Time now) {
    if (!readAt || now - *readAt >= kRefreshInterval)
        Refresh(now);
    auto const found = owners.find(port);
    return found != owners.end() ? found->second : std::nullopt;
}

void ListeningPortOwnersLinux::Refresh(Time now) {
    owners.clear();
    // Set whether or not the tables can be read: a file that does not open gives empty text and no
    // owners, and is tried again only after the interval.
    readAt = now;
    for (char const* path : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream file(path);
        std::string const text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        ReadTable(text.c_str(), owners);
    }
}

}  // namespace kesh
