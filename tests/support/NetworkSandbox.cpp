/*
 * Lists the interfaces that are up and derives from their names whether the network is private.
 */
#include "tests/support/NetworkSandbox.h"

#include <ifaddrs.h>
#include <net/if.h>

#include <algorithm>
#include <cstdlib>

namespace kesh::test {

std::vector<std::string> ListInterfacesUp() {
    std::vector<std::string> names;
    ifaddrs* list = nullptr;
    // A failed query gives an empty list, which does not count as private.
    if (getifaddrs(&list) != 0)
        return names;
    for (ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        if ((entry->ifa_flags & IFF_UP) == 0)
            continue;
        std::string name = entry->ifa_name;
        // getifaddrs has an entry per address, so `lo` can come twice, and the comparison with a
        // single "lo" would fail.
        if (std::find(names.begin(), names.end(), name) == names.end())
            names.push_back(std::move(name));
    }
    freeifaddrs(list);
    return names;
}

bool IsNetworkPrivate() {
    return ListInterfacesUp() == std::vector<std::string>{"lo"};
}

bool IsHostNetworkRequested() {
    char const* value = std::getenv("KESH_HOST_NETWORK");
    return value != nullptr && std::string(value) == "1";
}

}  // namespace kesh::test
