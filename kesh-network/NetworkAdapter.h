#pragma once

#include "kesh-network/HostAddress.h"
#include "kesh-core/String.h"

#include <boost/container/small_vector.hpp>

#include <vector>

struct ifaddrs;

namespace kesh {

// One IPv4 address of a network interface with its subnet mask.
struct AdapterAddress {
    IPv4Number address;
    IPv4Number subnetMask;
};

// One active network interface with its IPv4 addresses. A value; any thread.
struct NetworkAdapter {
    // The interface's system name ("eth0"); the list of ignored adapters names adapters by it.
    String name;
    // What the user sees; the system name where there is nothing better.
    String displayName;
    // In the order in which the system lists them.
    boost::container::small_vector<AdapterAddress, 2> addresses;

    // The name and the address of the loop-back entry.
    static constexpr char const* kLoopbackName = "lo0";
    static constexpr char const* kLoopbackAddress = "127.0.0.1";

    // The interfaces whose link is up and that have at least one IPv4 address, in the order
    // in which the system first lists them. With includeLoopback, the loop-back entry
    // ("lo0", "Localhost", 127.0.0.1 with 255.0.0.0) comes first; the system's own
    // loop-back interfaces never appear, so the entry stands for them. When the system
    // cannot list its interfaces the result is that entry alone (or nothing). Any thread;
    // calls share nothing.
    static std::vector<NetworkAdapter> EnumerateAdapters(bool includeLoopback);

    // The loop-back entry.
    static NetworkAdapter MakeLoopbackAdapter();
    // EnumerateAdapters over a list in the form getifaddrs gives.
    static std::vector<NetworkAdapter> FromInterfaceList(ifaddrs const* list, bool includeLoopback);
};

}  // namespace kesh
