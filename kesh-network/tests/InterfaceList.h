/*
 * Builds a linked interface list in memory, so that code reading getifaddrs results can be tested
 * without real interfaces. Each Add call stores the socket addresses first and then links an entry
 * that points to them. The object owns the entries and addresses, so it must outlive every use of
 * the pointer from Get.
 */
#pragma once

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <deque>

namespace kesh::test {

// A hand-made interface list in the form getifaddrs gives.
class InterfaceList {
public:
    // The name is kept as a pointer, so its characters must outlive the list.
    void Add(char const* name, unsigned int flags, char const* address, char const* mask) {
        sockaddr_in& addressEntry = addresses.emplace_back();
        addressEntry.sin_family = AF_INET;
        inet_pton(AF_INET, address, &addressEntry.sin_addr);
        sockaddr_in& maskEntry = addresses.emplace_back();
        maskEntry.sin_family = AF_INET;
        inet_pton(AF_INET, mask, &maskEntry.sin_addr);
        Link(name, flags, reinterpret_cast<sockaddr*>(&addressEntry), reinterpret_cast<sockaddr*>(&maskEntry));
    }
    void AddIPv6(char const* name, unsigned int flags) {
        sockaddr_in6& entry = addresses6.emplace_back();
        entry.sin6_family = AF_INET6;
        // The same entry doubles as the mask, so that the address family, not a missing mask,
        // marks it as no IPv4 entry.
        Link(name, flags, reinterpret_cast<sockaddr*>(&entry), reinterpret_cast<sockaddr*>(&entry));
    }
    ifaddrs const* Get() const { return entries.empty() ? nullptr : &entries.front(); }

private:
    void Link(char const* name, unsigned int flags, sockaddr* address, sockaddr* mask) {
        ifaddrs& entry = entries.emplace_back();
        entry.ifa_name = const_cast<char*>(name);
        entry.ifa_flags = flags;
        entry.ifa_addr = address;
        entry.ifa_netmask = mask;
        // A new entry starts with a null ifa_next, so the last one ends the list until another is
        // linked behind it.
        if (entries.size() > 1)
            entries[entries.size() - 2].ifa_next = &entry;
    }

    // Deques keep their elements in place as they grow.
    std::deque<ifaddrs> entries;
    std::deque<sockaddr_in> addresses;
    std::deque<sockaddr_in6> addresses6;
};

}  // namespace kesh::test
