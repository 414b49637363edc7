#pragma once

#include <string>
#include <vector>

namespace kesh::test {

// Names of the network interfaces that are up, as getifaddrs reports them.
std::vector<std::string> ListInterfacesUp();

// True when loopback is the only interface up: nothing sent can leave the machine.
bool IsNetworkPrivate();

// True when the caller asked to run the tests in the host's network
// (scripts/test.sh --host-network).
bool IsHostNetworkRequested();

}  // namespace kesh::test

// Skips the current test unless it runs in a private network namespace. Every test that
// starts something that broadcasts begins with it.
#define KESH_REQUIRE_PRIVATE_NETWORK()                                                        \
    do {                                                                                      \
        if (!::kesh::test::IsNetworkPrivate())                                                \
            GTEST_SKIP() << "needs the private network namespace of scripts/test.sh";         \
    } while (false)
