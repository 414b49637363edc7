#include "kesh-network/NetworkAdapter.h"
#include "kesh-network/tests/InterfaceList.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <string>
#include <vector>

namespace kesh {
namespace {

using test::InterfaceList;

constexpr unsigned int kActive = IFF_UP | IFF_RUNNING;

std::vector<std::string> Texts(NetworkAdapter const& adapter) {
    std::vector<std::string> texts;
    for (AdapterAddress const& entry : adapter.addresses)
        texts.push_back(entry.address.text.GetStdString() + "/" + entry.subnetMask.text.GetStdString());
    return texts;
}

TEST(NetworkAdapterTest, ActiveIPv4InterfacesAfterTheLoopbackEntry) {
    InterfaceList list;
    list.Add("lo", kActive | IFF_LOOPBACK, "127.0.0.1", "255.0.0.0");
    list.Add("eth0", kActive, "192.168.1.20", "255.255.255.0");
    list.AddIPv6("eth0", kActive);
    list.Add("eth1", IFF_UP, "10.0.0.1", "255.0.0.0");             // link down
    list.Add("eth2", IFF_RUNNING, "10.0.0.2", "255.0.0.0");        // switched off
    list.Add("wlan0", kActive, "10.1.0.5", "255.255.0.0");
    list.AddIPv6("wg0", kActive);                                  // no IPv4 configuration
    list.Add("eth0", kActive, "192.168.2.20", "255.255.0.0");
    list.Add("eth0", kActive, "172.16.0.20", "255.240.0.0");

    std::vector<NetworkAdapter> const adapters = NetworkAdapter::FromInterfaceList(list.Get(), true);
    ASSERT_EQ(adapters.size(), 3u);
    EXPECT_EQ(adapters[0].name.GetView(), "lo0");
    EXPECT_EQ(adapters[0].displayName.GetView(), "Localhost");
    EXPECT_EQ(Texts(adapters[0]), std::vector<std::string>{"127.0.0.1/255.0.0.0"});
    // Three addresses, in the system's order, each with the mask of its own entry: the list
    // grows beyond its two inline places.
    EXPECT_EQ(adapters[1].name.GetView(), "eth0");
    EXPECT_EQ(adapters[1].displayName.GetView(), "eth0");
    EXPECT_EQ(Texts(adapters[1]), (std::vector<std::string>{"192.168.1.20/255.255.255.0", "192.168.2.20/255.255.0.0",
                                                             "172.16.0.20/255.240.0.0"}));
    EXPECT_EQ(adapters[2].name.GetView(), "wlan0");

    std::vector<NetworkAdapter> const withoutLoopback = NetworkAdapter::FromInterfaceList(list.Get(), false);
    ASSERT_EQ(withoutLoopback.size(), 2u);
    EXPECT_EQ(withoutLoopback[0].name.GetView(), "eth0");
}

TEST(NetworkAdapterTest, NoInterfacesLeavesTheLoopbackEntryAlone) {
    EXPECT_EQ(NetworkAdapter::FromInterfaceList(nullptr, true).size(), 1u);
    EXPECT_TRUE(NetworkAdapter::FromInterfaceList(nullptr, false).empty());

    // The system's own list starts with the loop-back entry too; inside the private network
    // namespace of the tests it is all there is.
    std::vector<NetworkAdapter> const adapters = NetworkAdapter::EnumerateAdapters(true);
    ASSERT_FALSE(adapters.empty());
    EXPECT_EQ(adapters[0].name.GetView(), "lo0");
    for (NetworkAdapter const& adapter : NetworkAdapter::EnumerateAdapters(false))
        EXPECT_NE(adapter.name.GetView(), "lo0");
}

}  // namespace
}  // namespace kesh
