/*
 * Turns the system's flat list of interface addresses into one adapter per interface name.
 * EnumerateAdapters fetches the list and frees it after FromInterfaceList has filtered and grouped
 * it. The grouping takes the list as a parameter, so it also works on a list that did not come
 * from getifaddrs.
 */
#include "kesh-network/NetworkAdapter.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <string_view>

namespace kesh {

namespace {

// An IPv4 address of an interface that is up with a running link, and not loop-back.
bool IsActiveIPv4(ifaddrs const& entry) {
    unsigned int const required = IFF_UP | IFF_RUNNING;
    // The pointer tests come first because getifaddrs may leave an interface without an address.
    // Both required bits must be set: an interface that is IFF_UP but not IFF_RUNNING is left out.
    return entry.ifa_name != nullptr && entry.ifa_addr != nullptr && entry.ifa_netmask != nullptr &&
           entry.ifa_addr->sa_family == AF_INET && (entry.ifa_flags & required) == required &&
           (entry.ifa_flags & IFF_LOOPBACK) == 0;
}

// The address must be an AF_INET one, since the cast checks nothing. The word stays in network
// byte order, as IPv4Number expects it.
uint32_t AddressWord(sockaddr const* address) {
    return reinterpret_cast<sockaddr_in const*>(address)->sin_addr.s_addr;
}

}  // namespace

NetworkAdapter NetworkAdapter::MakeLoopbackAdapter() {
    NetworkAdapter loopback;
    loopback.name = kLoopbackName;
    loopback.displayName = "Localhost";
    loopback.addresses.push_back({IPv4Number(kLoopbackAddress), IPv4Number("255.0.0.0")});
    return loopback;
}

std::vector<NetworkAdapter> NetworkAdapter::FromInterfaceList(ifaddrs const* list, bool includeLoopback) {
    std::vector<NetworkAdapter> adapters;
    if (includeLoopback)
        adapters.push_back(MakeLoopbackAdapter());
    // The search for a known name starts behind the loop-back entry (at 1 with it, at 0 without),
    // so a system interface that is itself named "lo0" gets its own adapter.
    size_t const firstListed = adapters.size();
    for (ifaddrs const* entry = list; entry != nullptr; entry = entry->ifa_next) {
        if (!IsActiveIPv4(*entry))
            continue;
        // The system lists one entry per address: gather the addresses of a name under the
        // adapter of its first entry.
        std::string_view const name(entry->ifa_name);
        auto adapter = std::find_if(adapters.begin() + static_cast<std::ptrdiff_t>(firstListed), adapters.end(),
                                    [&](NetworkAdapter const& known) { return known.name.GetView() == name; });
        if (adapter == adapters.end()) {
            adapters.push_back({String(name), String(name), {}});
            // Adding an element may move the vector's storage, which makes the old iterator
            // invalid.
            adapter = adapters.end() - 1;
        }
        adapter->addresses.push_back(
            {IPv4Number(AddressWord(entry->ifa_addr)), IPv4Number(AddressWord(entry->ifa_netmask))});
    }
    return adapters;
}

std::vector<NetworkAdapter> NetworkAdapter::EnumerateAdapters(bool includeLoopback) {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0)
        return FromInterfaceList(nullptr, includeLoopback);
    std::vector<NetworkAdapter> adapters = FromInterfaceList(list, includeLoopback);
    freeifaddrs(list);
    return adapters;
}

}  // namespace kesh
