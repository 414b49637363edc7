/*
 * Reads the system's socket tables into rows and finds the one user behind a listener, a
 * datagram's sender or a connection's end. Append turns text into rows, skipping lines it cannot
 * parse in full; the three searches differ only in which rows they match, and FindSoleOwner
 * refuses an answer when the matches belong to different users. Addresses stay in the form the
 * system prints, which matches an IPv4 number held in network byte order, so they are compared
 * without conversion.
 */
#include "viewer/data/Discovery/SocketTableLinux.h"

#include "kesh-network/HostAddress.h"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

namespace kesh {

namespace {

constexpr uint8_t kListening = 0x0A;
// A connection's end after its close; the system lists it with no owner (0).
constexpr uint8_t kTimeWait = 0x06;

// The whole text must be digits that fit the type: for a 16-bit port "1F90" gives 8080, while an
// empty text, "1F9x" and "10000" fail.
template <typename Number>
bool ParseHex(std::string_view text, Number& value) {
    auto const [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
    return error == std::errc() && end == text.data() + text.size();
}

// "0100007F:1F90" or its IPv6 form: the address as the system's 32-bit words, each in hex.
std::optional<SocketTableLinux::Endpoint> ParseEndpoint(std::string_view text) {
    using Kind = SocketTableLinux::Endpoint::Kind;
    size_t const colon = text.find(':');
    if (colon == std::string_view::npos)
        return std::nullopt;
    std::string_view const address = text.substr(0, colon);
    SocketTableLinux::Endpoint endpoint;
    if (!ParseHex(text.substr(colon + 1), endpoint.port))
        return std::nullopt;
    // Eight digits are one IPv4 word, and the endpoint's kind is already IPv4 by default.
    if (address.size() == 8)
        return ParseHex(address, endpoint.ipv4) ? std::optional(endpoint) : std::nullopt;
    uint32_t words[4] = {};
    if (address.size() != 32)
        return std::nullopt;
    for (size_t i = 0; i < 4; ++i) {
        if (!ParseHex(address.substr(i * 8, 8), words[i]))
            return std::nullopt;
    }
    // ::ffff:a.b.c.d: the third word holds the bytes 00 00 FF FF.
    if (words[0] == 0 && words[1] == 0 && words[2] == 0xFFFF0000u) {
        endpoint.ipv4 = words[3];
    } else {
        // The address itself is not kept: an IPv6Other endpoint, ::1 among them, matches none of
        // the searches.
        endpoint.kind = words[0] == 0 && words[1] == 0 && words[2] == 0 && words[3] == 0 ? Kind::IPv6Any
                                                                                          : Kind::IPv6Other;
    }
    return endpoint;
}

// The endpoint takes IPv4 traffic for that address: bound to it or to every IPv4 address.
bool CoversIPv4(SocketTableLinux::Endpoint const& endpoint, uint32_t address) {
    return endpoint.kind == SocketTableLinux::Endpoint::Kind::IPv4 &&
           (endpoint.ipv4 == address || endpoint.ipv4 == 0);
}

// Unlike CoversIPv4 this takes no wildcard, because both ends of a connection have definite
// addresses.
bool IsIPv4(SocketTableLinux::Endpoint const& endpoint, HostAddress const& address) {
    return endpoint.kind == SocketTableLinux::Endpoint::Kind::IPv4 && endpoint.ipv4 == address.ip.number &&
           endpoint.port == address.port;
}

// The one owner of the rows that match, or empty for none or several.
template <typename Match>
std::optional<uid_t> FindSoleOwner(std::vector<SocketTableLinux::Row> const& rows, Match match) {
    // Optional, because 0 is a real user (root) and must differ from no match. Rows of users 1000
    // and 1000 give 1000; 1000 and 1001 give empty.
    std::optional<uid_t> owner;
    for (SocketTableLinux::Row const& row : rows) {
        if (!match(row))
            continue;
        if (owner && *owner != row.owner)
            return std::nullopt;
        owner = row.owner;
    }
    return owner;
}

}  // namespace

SocketTableLinux SocketTableLinux::Read(Protocol protocol) {
    SocketTableLinux table;
    bool const tcp = protocol == Protocol::TCP;
    for (char const* path : {tcp ? "/proc/net/tcp" : "/proc/net/udp", tcp ? "/proc/net/tcp6" : "/proc/net/udp6"}) {
        // A table that does not open gives empty text and adds no rows, so a system without IPv6
        // still gets its IPv4 sockets.
        std::ifstream file(path);
        std::string const text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        table.Append(text);
    }
    return table;
}

void SocketTableLinux::Append(std::string_view text) {
    std::istringstream lines{std::string(text)};
    std::string line;
    std::getline(lines, line);  // the column names
    while (std::getline(lines, line)) {
        // sl, local address:port, remote address:port, state, queues, timer, retransmits, uid
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid;
        if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid))
            continue;
        Row row;
        std::optional<Endpoint> const localEnd = ParseEndpoint(local);
        std::optional<Endpoint> const remoteEnd = ParseEndpoint(remote);
        auto const [uidEnd, uidError] = std::from_chars(uid.data(), uid.data() + uid.size(), row.owner);
        if (!localEnd || !remoteEnd || !ParseHex(state, row.state) || uidError != std::errc() ||
            uidEnd != uid.data() + uid.size())
            continue;
        row.local = *localEnd;
        row.remote = *remoteEnd;
        rows.push_back(row);
    }
}

void SocketTableLinux::Add(SocketTableLinux const& other) {
    // A socket met in both reads has two rows, which do not disturb FindSoleOwner as long as the
    // owner is the same. `other` must be a different table, since a vector cannot insert a range
    // of itself.
    rows.insert(rows.end(), other.rows.begin(), other.rows.end());
}

std::optional<uid_t> SocketTableLinux::FindListenerOwner(uint32_t address, uint16_t port) const {
    auto const listening = [&](Row const& row) { return row.state == kListening && row.local.port == port; };
    bool const ipv4Listener = std::any_of(rows.begin(), rows.end(), [&](Row const& row) {
        return listening(row) && CoversIPv4(row.local, address);
    });
    return FindSoleOwner(rows, [&](Row const& row) {
        if (!listening(row))
            return false;
        return ipv4Listener ? CoversIPv4(row.local, address) : row.local.kind == Endpoint::Kind::IPv6Any;
    });
}

std::optional<uid_t> SocketTableLinux::FindSenderOwner(uint32_t address, uint16_t port) const {
    // IPv4 and IPv6 wildcard sockets count together here, as either may have sent the datagram:
    // two users on the port give empty.
    return FindSoleOwner(rows, [&](Row const& row) {
        return row.local.port == port && (CoversIPv4(row.local, address) || row.local.kind == Endpoint::Kind::IPv6Any);
    });
}

std::optional<uid_t> SocketTableLinux::FindConnectionOwner(HostAddress const& local, HostAddress const& remote) const {
    // A connection within this machine has a row for each end, with the addresses swapped, so the
    // order of the arguments picks the end. TIME_WAIT rows are left out because their owner 0
    // would pass for root or clash with the real owner.
    return FindSoleOwner(rows, [&](Row const& row) {
        return row.state != kListening && row.state != kTimeWait && IsIPv4(row.local, local) &&
               IsIPv4(row.remote, remote);
    });
}

}  // namespace kesh
