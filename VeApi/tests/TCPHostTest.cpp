#include "VeApi/Instance.h"
#include "VeApi/Internal/Output/InstanceVisitor.h"
#include "VeApi/Internal/Identifiers.h"
#include "VeApi/Internal/LogHook.h"
#include "VeApi/Internal/Output/Internal/SocketUDP.h"
#include "VeApi/Internal/Output/Internal/TCPHostThread.h"
#include "VeApi/Internal/Output/ProfilerOutputTCPHost.h"
#include "VeApi/Internal/RecurringActivityTable.h"
#include "VeApi/tests/TestHook.h"
#include "VeApi/tests/TraceFile.h"
#include "tests/support/NetworkSandbox.h"
#include "tests/support/TestViewer.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace kesh {
namespace {

using test::Bytes;
using test::ReadLittle;
using namespace std::chrono_literals;

constexpr int kTimeoutMillis = 30'000;
constexpr uint8_t kCounterAdded = 3;
constexpr uint8_t kCounterValueChanged = 4;
constexpr uint8_t kChannelAdded = 5;
constexpr uint8_t kRecurringAdded = 6;
constexpr uint8_t kRecurringStarted = 7;
constexpr uint8_t kActivityStarted = 8;
constexpr uint8_t kActivityStopped = 9;
constexpr uint8_t kMarkerAdded = 10;
constexpr uint8_t kFlowAdded = 12;

Bytes Little(uint64_t value, size_t size) {
    Bytes bytes;
    for (size_t i = 0; i < size; ++i)
        bytes.push_back(static_cast<uint8_t>(value >> (8 * i)));
    return bytes;
}

Bytes operator+(Bytes head, Bytes const& tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}

Bytes Text(std::string const& text) {
    return Bytes(text.begin(), text.end());
}

// The hello of a host of this process, on its port when one is given.
std::optional<test::Hello> OwnHello(test::DiscoverySocket& socket, uint16_t port = 0) {
    return socket.ReceiveHello(port, kTimeoutMillis, static_cast<uint64_t>(getpid()));
}

// The next n records, counted by type.
std::map<uint8_t, std::vector<Bytes>> ReadRecords(test::StreamClient& stream, size_t count) {
    std::map<uint8_t, std::vector<Bytes>> byType;
    for (size_t i = 0; i < count; ++i) {
        std::optional<Bytes> record = stream.NextRecord(kTimeoutMillis);
        if (!record)
            break;
        byType[(*record)[2]].push_back(*record);
    }
    return byType;
}

bool Logged(std::vector<test::TestHook::Line> const& lines, std::string const& part) {
    return std::any_of(lines.begin(), lines.end(),
                       [&](test::TestHook::Line const& line) { return line.text.find(part) != std::string::npos; });
}

// The records that the library reports dropped for its viewer ("TCP output dropped <count>
// records for its viewer...").
uint64_t DroppedRecordsLogged(std::vector<test::TestHook::Line> const& lines) {
    std::string const phrase = "TCP output dropped ";
    uint64_t dropped = 0;
    for (test::TestHook::Line const& line : lines) {
        size_t const found = line.text.find(phrase);
        if (found != std::string::npos && std::isdigit(static_cast<unsigned char>(line.text[found + phrase.size()])))
            dropped += std::stoull(line.text.substr(found + phrase.size()));
    }
    return dropped;
}

class TCPHostTest : public ::testing::Test {
protected:
    void SetUp() override {
        LogHook::SetHook(&test::TestHook::Receive);
        test::TestHook::Take();
    }
    void TearDown() override { LogHook::SetHook(nullptr); }
};

// A program's own output takes viewers on every interface; one that a viewer starts for
// itself only from this machine's loopback address. 127.0.0.2 stands for any other address
// of the machine: it reaches only a port bound to every interface.
TEST_F(TCPHostTest, TheOutputsPortListensWhereItsScopeSays) {
    KESH_REQUIRE_PRIVATE_NETWORK();
    struct Case {
        char const* name;
        uint16_t (Instance::*setup)(char const*);
        bool fromOtherAddress;
    };
    for (Case const& c : {Case{"program's own", &Instance::SetupTCPOutput, true},
                          Case{"loopback", &Instance::SetupLoopbackTCPOutput, false}}) {
        SCOPED_TRACE(c.name);
        Instance instance;
        ASSERT_TRUE(instance.StartOutput((instance.*c.setup)("Scope")));
        uint16_t const port = instance.GetTCPServerPort().value_or(0);
        ASSERT_NE(port, 0);
        EXPECT_EQ(test::Connects("127.0.0.2", port), c.fromOtherAddress);
        EXPECT_TRUE(test::Connects("127.0.0.1", port));
    }
}

TEST_F(TCPHostTest, AnnouncesReplaysAndStreamsByteExact) {
    KESH_REQUIRE_PRIVATE_NETWORK();
    test::DiscoverySocket viewers(true);
    ASSERT_TRUE(viewers.IsOpen());

    // 1. A program with three counters, two channels and one running activity.
    Instance instance;
    for (int i = 0; i < 3; ++i) {
        uint16_t const counter = instance.AddCounter("counter " + std::to_string(i), 0x100 + i);
        instance.SetCounterValue(counter, 1.5f * i, Time(1000));
    }
    uint16_t const busyChannel = instance.AddActivityChannel("busy", 0x21);
    uint16_t const idleChannel = instance.AddActivityChannel("idle", 0x22);
    Time const runningSince = Time::Now();
    instance.StartActivity(busyChannel, "running", 0x31, runningSince);
    uint16_t const output = instance.SetupTCPOutput("TestApp");
    ASSERT_TRUE(instance.StartOutput(output));

    // 2. The hello, byte for byte.
    std::optional<Bytes> datagram;
    std::optional<test::Hello> hello;
    while (!hello || hello->processID != static_cast<uint64_t>(getpid())) {
        datagram = viewers.Receive(kTimeoutMillis);
        ASSERT_TRUE(datagram.has_value()) << "no hello";
        hello = test::ParseHello(*datagram);
    }
    char hostName[512] = {};
    gethostname(hostName, sizeof(hostName) - 1);
    std::string const expectedHost = std::string(hostName).substr(0, 64);
    EXPECT_EQ(*datagram, Bytes{2} + Little(0x02000000, 4) + Text(expectedHost) + Bytes{0} + Text("TestApp") +
                             Bytes{0} + Little(hello->port, 2) + Little(static_cast<uint64_t>(getpid()), 6));
    EXPECT_NE(hello->port, 0);

    // 3. Requests: two datagrams that are none, then one that is; only the last is answered.
    test::DiscoverySocket requester(false);
    ASSERT_TRUE(requester.SendTo({1, 1}, "127.255.255.255", 9960));
    ASSERT_TRUE(requester.SendTo({2}, "127.255.255.255", 9960));
    ASSERT_TRUE(requester.SendTo({1}, "127.255.255.255", 9960));
    std::optional<test::Hello> answer = OwnHello(requester, hello->port);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->appName, "TestApp");
    EXPECT_FALSE(requester.Receive(200).has_value()) << "a datagram that is no request was answered";

    // 4. The replay: counters with their values, channels, the running activity restarted.
    Time const beforeConnect = Time::Now();
    test::StreamClient stream(hello->port);
    ASSERT_TRUE(stream.IsConnected());
    auto replay = ReadRecords(stream, 3 * 2 + 2 + 1);
    ASSERT_EQ(replay[kCounterAdded].size(), 3u);
    ASSERT_EQ(replay[kCounterValueChanged].size(), 3u);
    ASSERT_EQ(replay[kChannelAdded].size(), 2u);
    ASSERT_EQ(replay[kActivityStarted].size(), 1u);
    Bytes const& restarted = replay[kActivityStarted][0];
    EXPECT_EQ(ReadLittle(restarted, 3, 2), busyChannel);
    EXPECT_GE(static_cast<int64_t>(ReadLittle(restarted, 11, 7)), beforeConnect.GetNanos());
    EXPECT_EQ(Bytes(restarted.begin() + 22, restarted.end()), Text("running"));
    for (Bytes const& value : replay[kCounterValueChanged])
        EXPECT_GE(static_cast<int64_t>(ReadLittle(value, 5, 7)), beforeConnect.GetNanos()) << "the replay's time";

    // 5. New events, byte for byte. Activity records and markers travel in different lanes.
    uint64_t const activity = instance.StartActivity(idleChannel, "new", 0x41, Time(12345678));
    instance.StopActivity(activity, Time(22345678));
    instance.AddMarker(std::string(100, 'm').c_str());
    auto live = ReadRecords(stream, 3);
    Bytes const sequence = Little(activity & 0xFFFFFFFFFFFF, 6);
    ASSERT_EQ(live[kActivityStarted].size(), 1u);
    EXPECT_EQ(live[kActivityStarted][0], Little(25, 2) + Bytes{8} + Little(idleChannel, 2) + sequence +
                                             Little(12345678, 7) + Little(0x41, 4) + Text("new"));
    ASSERT_EQ(live[kActivityStopped].size(), 1u);
    EXPECT_EQ(live[kActivityStopped][0],
              Little(18, 2) + Bytes{9} + Little(idleChannel, 2) + sequence + Little(22345678, 7));
    ASSERT_EQ(live[kMarkerAdded].size(), 1u);
    Bytes const& marker = live[kMarkerAdded][0];
    ASSERT_EQ(marker.size(), 74u);
    EXPECT_EQ(Bytes(marker.begin(), marker.begin() + 3), (Bytes{74, 0, 10}));
    EXPECT_EQ(Bytes(marker.begin() + 10, marker.end()), Text(std::string(63, 'm')) + Bytes{0});

    // 6. Stopping says bye and takes at least the 100 ms after it.
    auto const stopStart = std::chrono::steady_clock::now();
    ASSERT_TRUE(instance.StopOutput(output));
    EXPECT_GE(std::chrono::steady_clock::now() - stopStart, 100ms);
    EXPECT_TRUE(viewers.ReceiveBye(hello->port, kTimeoutMillis));
    EXPECT_TRUE(stream.WaitForClose(kTimeoutMillis));
}

// Hears on the viewers' port of every address, as a viewer does, and tells where each
// datagram was sent: its destination address and its type.
class DestinationsHeard {
public:
    DestinationsHeard() {
        handle = socket(AF_INET, SOCK_DGRAM, 0);
        int const on = 1;
        setsockopt(handle, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
        setsockopt(handle, IPPROTO_IP, IP_PKTINFO, &on, sizeof(on));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(9961);
        bound = bind(handle, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    }
    ~DestinationsHeard() { close(handle); }

    // The destinations of the datagrams of that type that come within the time-out, until
    // `count` have come and no more within a further 200 ms.
    std::multiset<std::string> Take(uint8_t type, size_t count) {
        std::multiset<std::string> heard;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kTimeoutMillis);
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd wait{handle, POLLIN, 0};
            if (poll(&wait, 1, 10) != 1)
                continue;
            uint8_t datagram[2400];
            iovec part{datagram, sizeof(datagram)};
            alignas(cmsghdr) char control[256];
            msghdr message{};
            message.msg_iov = &part;
            message.msg_iovlen = 1;
            message.msg_control = control;
            message.msg_controllen = sizeof(control);
            ssize_t const size = recvmsg(handle, &message, 0);
            if (size < 1 || datagram[0] != type)
                continue;
            for (cmsghdr* entry = CMSG_FIRSTHDR(&message); entry != nullptr; entry = CMSG_NXTHDR(&message, entry)) {
                if (entry->cmsg_level != IPPROTO_IP || entry->cmsg_type != IP_PKTINFO)
                    continue;
                in_pktinfo information;
                std::memcpy(&information, CMSG_DATA(entry), sizeof(information));
                char text[INET_ADDRSTRLEN] = {};
                inet_ntop(AF_INET, &information.ipi_addr, text, sizeof(text));
                heard.insert(text);
            }
            if (heard.size() == count)
                deadline = std::min(deadline, std::chrono::steady_clock::now() + 200ms);
        }
        return heard;
    }

    bool bound = false;

private:
    int handle = -1;
};

// A program on a machine whose one network (a veth pair) has no default route: its hello and
// its bye go to the viewers on that network, by the network's broadcast address, and to those
// on the machine, by the loop-back's; none is lost on the way to 255.255.255.255, which has
// no route there. In a network of the test's own, made inside the private one.
TEST_F(TCPHostTest, HellosAndByesGoToTheBroadcastAddressOfEveryAdapter) {
    KESH_REQUIRE_PRIVATE_NETWORK();
    // This thread and the host it starts from now on.
    ASSERT_EQ(unshare(CLONE_NEWNET), 0);
    ASSERT_EQ(std::system("ip link set lo up && ip link add ve0 type veth peer name ve1 && "
                          "ip address add 10.78.0.1/24 broadcast + dev ve0 && ip link set ve0 up && ip link set ve1 up"),
              0);
    DestinationsHeard viewers;
    ASSERT_TRUE(viewers.bound);
    std::multiset<std::string> const everywhere{"10.78.0.255", "127.255.255.255"};
    {
        Instance instance;
        uint16_t const output = instance.SetupTCPOutput("Everywhere");
        ASSERT_TRUE(instance.StartOutput(output));
        EXPECT_EQ(viewers.Take(2, everywhere.size()), everywhere);
        ASSERT_TRUE(instance.StopOutput(output));
    }
    EXPECT_EQ(viewers.Take(11, everywhere.size()), everywhere);
    std::system("ip link del ve0");
}

TEST_F(TCPHostTest, ApplicationNameAndMarkerTextAreCutAtCharacterBoundaries) {
    KESH_REQUIRE_PRIVATE_NETWORK();
    test::DiscoverySocket viewers(true);
    Instance instance;
    // Two-byte characters that straddle the 64 bytes of the name and the 63 of the text.
    std::string const appName = std::string(63, 'a') + "\xC3\xA9";
    uint16_t const output = instance.SetupTCPOutput(appName.c_str());
    ASSERT_TRUE(instance.StartOutput(output));
    std::optional<test::Hello> hello = OwnHello(viewers);
    ASSERT_TRUE(hello.has_value());
    EXPECT_EQ(hello->appName, std::string(63, 'a'));

    test::StreamClient stream(hello->port);
    ASSERT_TRUE(stream.IsConnected());
    // The replay of an empty instance is empty: markers may only be sent once it is through.
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kTimeoutMillis);
    std::optional<Bytes> marker;
    while (!marker && std::chrono::steady_clock::now() < deadline) {
        instance.AddMarker((std::string(62, 'm') + "\xC3\xA9").c_str());
        marker = stream.NextRecordOfType(kMarkerAdded, 100);
    }
    ASSERT_TRUE(marker.has_value());
    EXPECT_EQ(*marker, Little(73, 2) + Bytes{10} + Bytes(marker->begin() + 3, marker->begin() + 10) +
                           Text(std::string(62, 'm')) + Bytes{0});
}

TEST_F(TCPHostTest, NamesThatAreNotUTF8ArriveAsValidUTF8) {
    KESH_REQUIRE_PRIVATE_NETWORK();
    test::DiscoverySocket viewers(true);
    // Each byte that belongs to no well-formed sequence arrives as U+FFFD.
    std::string const r = "\xEF\xBF\xBD";
    Instance instance;
    instance.AddCounter("c\xFF\xFE", 0);
    uint16_t const channel = instance.AddActivityChannel("ch\xC3", 0);
    uint32_t const recurring = RecurringActivityTable::Instance().AddEntry("r\xC0\xAF", 0x5150);
    instance.StartActivity(channel, recurring, Time::Now());
    instance.StartActivity(channel, "a\xED\xA0\x80", 0, Time::Now());
    uint16_t const output = instance.SetupTCPOutput("app\xED\xA0\x80");
    ASSERT_TRUE(instance.StartOutput(output));
    std::optional<test::Hello> hello = OwnHello(viewers);
    ASSERT_TRUE(hello.has_value());
    EXPECT_EQ(hello->appName, "app" + r + r + r);

    // The replay: the table's definitions (of earlier tests too), the counter, the channel and
    // the two running activities.
    test::StreamClient stream(hello->port);
    ASSERT_TRUE(stream.IsConnected());
    std::map<uint8_t, std::vector<Bytes>> replay;
    while (replay[kActivityStarted].empty()) {
        std::optional<Bytes> record = stream.NextRecord(kTimeoutMillis);
        ASSERT_TRUE(record.has_value());
        replay[(*record)[2]].push_back(*record);
    }
    ASSERT_EQ(replay[kCounterAdded].size(), 1u);
    EXPECT_EQ(Bytes(replay[kCounterAdded][0].begin() + 9, replay[kCounterAdded][0].end()), Text("c" + r + r));
    ASSERT_EQ(replay[kChannelAdded].size(), 1u);
    EXPECT_EQ(Bytes(replay[kChannelAdded][0].begin() + 9, replay[kChannelAdded][0].end()), Text("ch" + r));
    auto const definition = std::find_if(replay[kRecurringAdded].begin(), replay[kRecurringAdded].end(),
                                         [&](Bytes const& record) { return ReadLittle(record, 3, 4) == recurring; });
    ASSERT_NE(definition, replay[kRecurringAdded].end());
    EXPECT_EQ(Bytes(definition->begin() + 11, definition->end()), Text("r" + r + r));
    Bytes const& started = replay[kActivityStarted][0];
    EXPECT_EQ(Bytes(started.begin() + 22, started.end()), Text("a" + r + r + r));

    // Markers are sent once the replay is through: repeat until one arrives.
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kTimeoutMillis);
    std::optional<Bytes> marker;
    while (!marker && std::chrono::steady_clock::now() < deadline) {
        instance.AddMarker("m\xC3");
        marker = stream.NextRecordOfType(kMarkerAdded, 100);
    }
    ASSERT_TRUE(marker.has_value());
    EXPECT_EQ(Bytes(marker->begin() + 10, marker->end()), Text("m" + r) + Bytes{0});
}

size_t CountEntries(char const* folder) {
    auto const entries = std::filesystem::directory_iterator(folder);
    return static_cast<size_t>(std::distance(begin(entries), end(entries)));
}

TEST_F(TCPHostTest, StartFailuresLeaveNothingBehind) {
    KESH_REQUIRE_PRIVATE_NETWORK();
    using Lines = std::vector<test::TestHook::Line>;
    Instance instance;
    uint16_t const output = instance.SetupTCPOutput("Blocked");
    test::TestHook::Take();
    {
        // 1. Another program holds the discovery port for itself: no socket, no thread, no
        //    port is left of the failed start.
        std::unique_ptr<SocketUDP> holder = SocketUDP::Create("9960", true);
        ASSERT_NE(holder, nullptr);
        size_t const files = CountEntries("/proc/self/fd");
        size_t const threads = CountEntries("/proc/self/task");
        EXPECT_FALSE(instance.StartOutput(output));
        EXPECT_EQ(test::TestHook::Take(),
                  (Lines{{2, "VeApi: Failed starting TCP output, discovery socket error: Address already in use"}}));
        EXPECT_FALSE(instance.GetTCPServerPort());
        EXPECT_EQ(CountEntries("/proc/self/fd"), files);
        EXPECT_EQ(CountEntries("/proc/self/task"), threads);
    }
    // 2. Once the port is free, the same output starts.
    EXPECT_TRUE(instance.StartOutput(output));
    EXPECT_TRUE(instance.GetTCPServerPort());

    // 3. The output itself refuses a second start and keeps its host.
    ProfilerOutputTCPHost direct(instance, 99, "Direct", ListenScope::AllInterfaces);
    ASSERT_TRUE(direct.Start());
    std::optional<uint16_t> const port = direct.GetServerPort();
    test::TestHook::Take();
    EXPECT_FALSE(direct.Start());
    EXPECT_EQ(test::TestHook::Take(), (Lines{{1, "VeApi: Failed starting TCP output, it is already running."}}));
    EXPECT_EQ(direct.GetServerPort(), port);
    EXPECT_TRUE(direct.IsRunning());
}

TEST_F(TCPHostTest, ViewerThatNeverReadsHoldsNobody) {
    KESH_REQUIRE_PRIVATE_NETWORK();
    test::DiscoverySocket viewers(true);
    Instance instance;
    uint16_t const counter = instance.AddCounter("load", 1);
    uint16_t const output = instance.SetupTCPOutput("Stalled");
    ASSERT_TRUE(instance.StartOutput(output));
    std::optional<test::Hello> hello = OwnHello(viewers);
    ASSERT_TRUE(hello.has_value());

    // 1. A viewer connects and never reads; wait until its replay is under way.
    test::StreamClient stalled(hello->port);
    ASSERT_TRUE(stalled.IsConnected());
    ASSERT_TRUE(stalled.NextRecordOfType(kCounterAdded, kTimeoutMillis).has_value());

    // 2. Program threads produce far more than the socket and the pool can hold; every one
    //    finishes.
    std::string const longName(500, 'a');
    std::vector<std::thread> producers;
    for (int t = 0; t < 4; ++t) {
        producers.emplace_back([&instance, &longName, counter, t] {
            uint16_t const channel = instance.AddActivityChannel("producer " + std::to_string(t), 2);
            for (int i = 0; i < 20000; ++i) {
                instance.StopActivity(instance.StartActivity(channel, longName, 3, Time::Now()), Time::Now());
                instance.SetCounterValue(counter, static_cast<float>(i), Time::Now());
            }
        });
    }
    for (std::thread& producer : producers)
        producer.join();

    // 3. Stopping waits for the viewer no longer than it takes to see that it reads nothing.
    auto const stopStart = std::chrono::steady_clock::now();
    ASSERT_TRUE(instance.StopOutput(output));
    EXPECT_LT(std::chrono::steady_clock::now() - stopStart,
              std::chrono::milliseconds(TCPHostThread::kDefaultWriteStallLimitMillis) + 3s);
    EXPECT_TRUE(Logged(test::TestHook::Take(), " records for its viewer."));
}

TEST_F(TCPHostTest, ViewerThatPausesWhileReadingKeepsItsConnectionAndLosesNothingUncounted) {
    KESH_REQUIRE_PRIVATE_NETWORK();
    Instance instance;
    uint16_t const channel = instance.AddActivityChannel("work", 1);
    uint16_t const output = instance.SetupTCPOutput("Pauses");
    ASSERT_TRUE(instance.StartOutput(output));
    std::optional<uint16_t> const port = instance.GetTCPServerPort();
    ASSERT_TRUE(port.has_value());
    test::StreamClient stream(*port);
    ASSERT_TRUE(stream.NextRecordOfType(kChannelAdded, kTimeoutMillis).has_value());

    // 1. The viewer takes a break now and then, much longer than the host takes to fill the
    //    socket and the pool of whole buffers (long names) while the program records flat out.
    constexpr size_t kActivities = 20000;
    size_t received = 0;
    std::thread reader([&stream, &received] {
        while (received < 2 * kActivities) {
            std::optional<Bytes> record = stream.NextRecord(kTimeoutMillis);
            if (!record)
                break;
            uint8_t const type = (*record)[2];
            received += type == kActivityStarted || type == kActivityStopped;
            if (received % 5000 == 0)
                std::this_thread::sleep_for(60ms);
        }
    });
    std::string const longName(1000, 'n');
    for (size_t i = 0; i < kActivities; ++i)
        instance.StopActivity(instance.StartActivity(channel, longName, 2, Time::Now()), Time::Now());
    reader.join();
    // Reports what was dropped, if anything was.
    ASSERT_TRUE(instance.StopOutput(output));

    // 2. The viewer kept its connection, and every record arrived or was counted: a call
    //    waits a moment at most for room, so on a machine too busy to run the host in time
    //    (a sanitizer's build on two cores) some are dropped, where a quiet one drops none.
    std::vector<test::TestHook::Line> const lines = test::TestHook::Take();
    EXPECT_FALSE(Logged(lines, "dropped its viewer"));
    EXPECT_EQ(received + DroppedRecordsLogged(lines), 2 * kActivities);
}

// A viewer that stops reading for a while (the system doesn't run it, or it is busy) holds
// no recording thread: a call that finds no room waits a moment at most and drops its record.
// The viewer keeps its connection and, once it reads on, hears of every record it lost: each
// record recorded while it was connected arrives or is reported to it. (How long a call takes
// at most is measured in bench/TCPOutputBench.cpp.)
TEST_F(TCPHostTest, ViewerThatPausesHoldsNoCallAndHearsOfWhatItLost) {
    KESH_REQUIRE_PRIVATE_NETWORK();
    constexpr int kThreads = 4;
    Instance instance;
    std::vector<uint16_t> channels;
    for (int t = 0; t < kThreads; ++t)
        channels.push_back(instance.AddActivityChannel("thread " + std::to_string(t), 1));
    uint16_t const output = instance.SetupTCPOutput("Paused viewer");
    ASSERT_TRUE(instance.StartOutput(output));
    std::optional<uint16_t> const port = instance.GetTCPServerPort();
    ASSERT_TRUE(port.has_value());
    test::StreamClient stream(*port);
    for (int t = 0; t < kThreads; ++t)
        ASSERT_TRUE(stream.NextRecordOfType(kChannelAdded, kTimeoutMillis).has_value());

    // 1. Threads record flat out (long names fill the buffers soon) while the viewer reads
    //    nothing for two seconds, then while it reads on.
    std::atomic<bool> recording{true};
    std::atomic<uint64_t> produced{0};
    std::string const longName(1000, 'n');
    std::vector<std::thread> producers;
    for (uint16_t const channel : channels) {
        producers.emplace_back([&, channel] {
            uint64_t rounds = 0;
            for (; recording.load(std::memory_order_relaxed); ++rounds) {
                instance.StopActivity(instance.StartActivity(channel, longName, 2, Time::Now()), Time::Now());
                instance.AddMarker("m");
            }
            produced += 3 * rounds;
        });
    }
    // Until the program drops records, within the time after which the viewer would count as
    // gone.
    std::vector<test::TestHook::Line> lines;
    auto const pauseEnd = std::chrono::steady_clock::now() +
                          std::chrono::milliseconds(TCPHostThread::kDefaultWriteStallLimitMillis) - 1500ms;
    while (!Logged(lines, " records for its viewer.") && std::chrono::steady_clock::now() < pauseEnd) {
        std::this_thread::sleep_for(10ms);
        std::vector<test::TestHook::Line> const more = test::TestHook::Take();
        lines.insert(lines.end(), more.begin(), more.end());
    }
    uint64_t received = 0;
    uint64_t reported = 0;
    std::thread reader([&] {
        while (std::optional<Bytes> record = stream.NextRecord(kTimeoutMillis)) {
            uint8_t const type = (*record)[2];
            NetworkMessages::DropReport report;
            if (type == kMarkerAdded && NetworkMessages::ReadDropReport(record->data() + 2, record->size() - 2, report))
                reported += report.count;
            else
                received += type == kActivityStarted || type == kActivityStopped || type == kMarkerAdded;
        }
    });
    std::this_thread::sleep_for(300ms);
    recording = false;
    for (std::thread& producer : producers)
        producer.join();
    ASSERT_TRUE(instance.StopOutput(output));
    reader.join();

    // 2. The viewer lost records and heard of each; it was never given up.
    EXPECT_GT(reported, 0u);
    EXPECT_EQ(received + reported, produced.load()) << "received " << received << ", reported " << reported;
    std::vector<test::TestHook::Line> const more = test::TestHook::Take();
    lines.insert(lines.end(), more.begin(), more.end());
    EXPECT_FALSE(Logged(lines, "dropped its viewer"));
}

// While it lives, the viewer takes a trickle, a receive buffer's worth of records every
// 50 ms at most: far less than the program records, yet enough that a recording slowed down
// however much (a sanitizer, a loaded machine) never has the viewer given up as one that
// stopped reading. Each wake takes a whole buffer, however late the system runs it; the
// viewer's receive buffer is small (kTrickleReceiveBuffer), so that each such read lets the
// program write on, where with the system's buffer of megabytes the window opens only once
// half of it is read.
constexpr int kTrickleReceiveBuffer = 64 << 10;

class Trickle {
public:
    explicit Trickle(test::StreamClient& stream)
        : reader([this, &stream] {
              while (reading.load()) {
                  for (size_t taken = 0; taken < size_t{kTrickleReceiveBuffer};) {
                      std::optional<Bytes> record = stream.NextRecord(kTimeoutMillis);
                      if (!record)
                          return;
                      taken += record->size();
                  }
                  std::this_thread::sleep_for(50ms);
              }
          }) {}
    ~Trickle() {
        reading = false;
        reader.join();
    }

private:
    std::atomic<bool> reading{true};
    std::thread reader;
};

// Records activities with the name on the channel, while the viewer takes a trickle, until the
// program drops records for it; false when it didn't within far more than the pools and the
// sockets hold.
bool RecordUntilDropped(Instance& instance, uint16_t channel, std::string const& name, test::StreamClient& stream) {
    constexpr int kMaxActivities = 500'000;
    Trickle const trickle(stream);
    std::vector<test::TestHook::Line> lines;
    for (int activities = 0; activities < kMaxActivities && !Logged(lines, " records for its viewer.");) {
        for (int i = 0; i < 1000; ++i, ++activities)
            instance.StopActivity(instance.StartActivity(channel, name, 2, Time::Now()), Time::Now());
        std::vector<test::TestHook::Line> const more = test::TestHook::Take();
        lines.insert(lines.end(), more.begin(), more.end());
    }
    EXPECT_FALSE(Logged(lines, "dropped its viewer"));
    return Logged(lines, " records for its viewer.");
}

// The viewer reads until the host has sent, and taken from the channels' lanes, everything
// recorded before, whatever the machine's pace: a marker queued now arrives in the pass that
// drains those lanes, and one queued once it has arrived comes in a later pass, after that
// drain. A marker dropped for want of a buffer is queued again once the viewer has read on.
void ReadUntilAllIsSent(Instance& instance, test::StreamClient& stream) {
    for (std::string const text : {"sent, first", "sent, second"}) {
        bool arrived = false;
        for (int attempt = 0; attempt < 100 && !arrived; ++attempt) {
            instance.AddMarker(text.c_str());
            while (std::optional<Bytes> record = stream.NextRecord(1000)) {
                arrived = (*record)[2] == kMarkerAdded && record->size() == 11 + text.size() &&
                          std::equal(text.begin(), text.end(), record->begin() + 10);
                if (arrived)
                    break;
            }
        }
        ASSERT_TRUE(arrived) << text;
    }
}

// The viewer reads everything sent so far; then the channel records `count` activities named
// "after" and the output stops. How many of their starts reached the viewer.
int StartsAfterTheViewerCaughtUp(Instance& instance, uint16_t channel, uint16_t output, test::StreamClient& stream,
                                 int count) {
    ReadUntilAllIsSent(instance, stream);
    for (int i = 0; i < count; ++i) {
        instance.StopActivity(instance.StartActivity(channel, "after", 2, Time::Now()), Time::Now());
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_TRUE(instance.StopOutput(output));
    int starts = 0;
    while (std::optional<Bytes> record = stream.NextRecord(kTimeoutMillis)) {
        std::string const text(record->begin(), record->end());
        starts += (*record)[2] == kActivityStarted && text.find("after") != std::string::npos;
    }
    return starts;
}

// A stop that finds the chunks used up goes into a chunk kept for stops, and starts are
// dropped until the host has sent it. Once the viewer reads on and the host has sent it, the
// starts of that stop's channel go again: the channel leaves the kept chunk with its next start,
// though every start since was dropped.
TEST_F(TCPHostTest, StartsGoAgainAfterAStopWentIntoTheKeptChunks) {
    KESH_REQUIRE_PRIVATE_NETWORK();
    Instance instance;
    uint16_t const channel = instance.AddActivityChannel("work", 1);
    uint16_t const output = instance.SetupTCPOutput("Kept chunks");
    ASSERT_TRUE(instance.StartOutput(output));
    std::optional<uint16_t> const port = instance.GetTCPServerPort();
    ASSERT_TRUE(port.has_value());
    test::StreamClient stream(*port, kTrickleReceiveBuffer);
    ASSERT_TRUE(stream.NextRecordOfType(kChannelAdded, kTimeoutMillis).has_value());

    // 1. The viewer reads a trickle while the program records until it drops. With names this
    //    long, every other stop is the first record of a new chunk: one falls into the kept
    //    chunks once the others are used up.
    std::string const longName(958, 'n');
    ASSERT_TRUE(RecordUntilDropped(instance, channel, longName, stream)) << "the program never dropped";
    // Whether the chunks run out at such a stop or at a start is chance: the viewer takes a
    // little now and then, and the chunks run out again, a few times.
    for (int round = 0; round < 10; ++round) {
        for (int i = 0; i < 3000 && stream.NextRecord(1000).has_value(); ++i) {
        }
        Trickle const trickle(stream);
        for (int i = 0; i < 2000; ++i)
            instance.StopActivity(instance.StartActivity(channel, longName, 2, Time::Now()), Time::Now());
    }

    // 2. The viewer reads everything sent so far, then the program records a few more: they
    //    arrive.
    EXPECT_EQ(StartsAfterTheViewerCaughtUp(instance, channel, output, stream, 100), 100);
    EXPECT_FALSE(Logged(test::TestHook::Take(), "dropped its viewer"));
}

// A stop that went into a kept chunk while the viewer was behind, on a channel that then
// records nothing more, holds that chunk for good. Once the viewer has caught up, that is no
// reason to drop the starts of the channels that go on recording, nor, with them, their stops:
// the stream would carry no activity again for the rest of the session.
TEST_F(TCPHostTest, StartsGoAgainWhileAnIdleChannelHoldsAKeptChunk) {
    KESH_REQUIRE_PRIVATE_NETWORK();
    Instance instance;
    uint16_t const work = instance.AddActivityChannel("work", 1);
    uint16_t const idle = instance.AddActivityChannel("idle", 1);
    uint16_t const output = instance.SetupTCPOutput("Idle kept chunk");
    ASSERT_TRUE(instance.StartOutput(output));
    std::optional<uint16_t> const port = instance.GetTCPServerPort();
    ASSERT_TRUE(port.has_value());
    test::StreamClient stream(*port, kTrickleReceiveBuffer);
    for (int i = 0; i < 2; ++i)
        ASSERT_TRUE(stream.NextRecordOfType(kChannelAdded, kTimeoutMillis).has_value());

    // 1. The idle channel's first activity begins its chunk. Two starts with names this long
    //    leave less room in a chunk than a stop needs.
    std::string const longName(962, 'n');
    uint64_t const first = instance.StartActivity(idle, longName, 2, Time::Now());

    // 2. The viewer reads a trickle while the work channel records until the program drops.
    ASSERT_TRUE(RecordUntilDropped(instance, work, longName, stream)) << "the program never dropped";

    // 3. With every chunk in use, the idle channel's second start still fits its chunk; its
    //    stops need the next, which only the kept chunks have. Then the channel rests. The work
    //    channel records a little more meanwhile: its chunk fills, with no next one to take.
    uint64_t const second = instance.StartActivity(idle, longName, 2, Time::Now());
    instance.StopActivity(second, Time::Now());
    instance.StopActivity(first, Time::Now());
    for (int i = 0; i < 100; ++i)
        instance.StopActivity(instance.StartActivity(work, "during", 2, Time::Now()), Time::Now());

    // 4. The viewer reads everything sent so far, then the work channel records a few more:
    //    they arrive.
    EXPECT_EQ(StartsAfterTheViewerCaughtUp(instance, work, output, stream, 100), 100);
}

// Threads set values flat out while the viewer reads on, slower than they record: the host
// reports drops with almost every batch, small ones, while the threads count more.
// Each report spans the times its drops had, within the recording; none runs to the end of
// the times the stream carries.
TEST_F(TCPHostTest, EveryDropReportSpansTheTimesOfItsDrops) {
    KESH_REQUIRE_PRIVATE_NETWORK();
    constexpr int kThreads = 8;
    constexpr auto kRecording = 3s;
    Instance instance;
    uint16_t const counter = instance.AddCounter("c", 1);
    // The viewer waits, without reading, for the first drops; it stays the viewer meanwhile.
    std::unique_ptr<TCPHostThread> host = TCPHostThread::Create(instance, "Reports", 2 * kTimeoutMillis);
    ASSERT_NE(host, nullptr);
    test::StreamClient stream(host->GetServerPort());
    ASSERT_TRUE(stream.NextRecordOfType(kCounterAdded, kTimeoutMillis).has_value());

    Time const begin = Time::Now();
    std::vector<std::jthread> producers;
    for (int t = 0; t < kThreads; ++t) {
        producers.emplace_back([&](std::stop_token const& stop) {
            while (!stop.stop_requested())
                host->QueueForWrite(NetworkMessages::TCPCounterValueChanged{counter, Time::Now(), 1}, {}, false);
        });
    }
    // Threads that record slower than a viewer reads (a loaded machine, the sanitizers) would
    // never outrun it: the viewer reads nothing until they have, then reads on.
    auto const giveUpAt = std::chrono::steady_clock::now() + std::chrono::milliseconds(kTimeoutMillis);
    bool dropped = false;
    while (!dropped && std::chrono::steady_clock::now() < giveUpAt) {
        std::this_thread::sleep_for(5ms);
        dropped = Logged(test::TestHook::Take(), " records for its viewer.");
    }
    ASSERT_TRUE(dropped) << "the threads never outran a viewer that did not read";
    uint64_t reports = 0;
    uint64_t records = 0;
    // Three seconds, and until the first report has come.
    auto const until = std::chrono::steady_clock::now() + kRecording;
    auto const noReportBy = std::chrono::steady_clock::now() + std::chrono::milliseconds(kTimeoutMillis);
    for (auto now = std::chrono::steady_clock::now(); now < until || (reports == 0 && now < noReportBy);
         now = std::chrono::steady_clock::now()) {
        std::optional<Bytes> record = stream.NextRecord(kTimeoutMillis);
        ASSERT_TRUE(record.has_value());
        if (++records % 4096 == 0)
            std::this_thread::sleep_for(1ms);
        NetworkMessages::DropReport report;
        if ((*record)[2] != kMarkerAdded || !NetworkMessages::ReadDropReport(record->data() + 2, record->size() - 2, report))
            continue;
        ++reports;
        // The library's clock and this one agree far better than to a second.
        ASSERT_LE(report.firstTime, report.lastTime) << "report " << reports;
        ASSERT_GE(report.firstTime, (begin - Time::FromSeconds(1)).GetNanos()) << "report " << reports;
        ASSERT_LE(report.lastTime, (Time::Now() + Time::FromSeconds(1)).GetNanos()) << "report " << reports;
    }
    EXPECT_GT(reports, 0u);
}

TEST_F(TCPHostTest, StalledViewerIsDroppedForTheNext) {
    KESH_REQUIRE_PRIVATE_NETWORK();
    Instance instance;
    uint16_t const counter = instance.AddCounter("c", 1);
    std::unique_ptr<TCPHostThread> host = TCPHostThread::Create(instance, "Stall", 3000);
    ASSERT_NE(host, nullptr);
    uint16_t const port = host->GetServerPort();

    // 1. The first viewer connects and never reads.
    test::StreamClient stalled(port);
    ASSERT_TRUE(stalled.IsConnected());
    std::string const name(1000, 'n');
    NetworkMessages::TCPCounterAdded const record{counter, 1};
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kTimeoutMillis);
    while (!host->QueueForWrite(record, name, false) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);

    // 2. Fill the socket and the pool until records are refused: dropped for want of a buffer.
    //    The pool is prepared as the stream goes: they are refused for good once it is whole.
    for (auto refusedSince = std::chrono::steady_clock::now();
         std::chrono::steady_clock::now() - refusedSince < 300ms;) {
        if (host->QueueForWrite(record, name, false))
            refusedSince = std::chrono::steady_clock::now();
    }

    // 3. The host gives the silent viewer up and the next one gets the replay.
    test::StreamClient next(port);
    std::optional<Bytes> replayed = next.NextRecordOfType(kCounterAdded, kTimeoutMillis);
    ASSERT_TRUE(replayed.has_value());
    EXPECT_EQ(Bytes(replayed->begin() + 9, replayed->end()), Text("c"));
    auto const lines = test::TestHook::Take();
    EXPECT_TRUE(Logged(lines, "TCP output dropped its viewer, it took no data for 3000 ms."));
    EXPECT_TRUE(Logged(lines, " records for its viewer."));
}

TEST_F(TCPHostTest, ReplayLargerThanThePoolArrivesWhole) {
    KESH_REQUIRE_PRIVATE_NETWORK();
    constexpr size_t kCounters = 20000;  // two records each: more than the pool holds
    constexpr size_t kLiveActivities = 300;
    Instance instance;
    for (size_t i = 0; i < kCounters; ++i)
        instance.AddCounter("c", 1);
    uint16_t const channel = instance.AddActivityChannel("deep", 2);
    for (size_t i = 0; i < kLiveActivities; ++i)
        instance.StartActivity(channel, "level", 3, Time::Now());
    std::unique_ptr<TCPHostThread> host = TCPHostThread::Create(instance, "Big");
    ASSERT_NE(host, nullptr);

    // A program thread keeps producing meanwhile, holding the instance's event lock often.
    std::atomic<bool> producing{true};
    std::thread producer([&] {
        uint16_t const busy = instance.AddActivityChannel("busy", 4);
        while (producing)
            instance.StopActivity(instance.StartActivity(busy, "tick", 5, Time::Now()), Time::Now());
    });

    test::StreamClient stream(host->GetServerPort());
    std::map<uint8_t, size_t> counts;
    while (counts[kCounterAdded] < kCounters || counts[kCounterValueChanged] < kCounters ||
           counts[kActivityStarted] < kLiveActivities) {
        std::optional<Bytes> record = stream.NextRecord(kTimeoutMillis);
        if (!record)
            break;
        ++counts[(*record)[2]];
    }
    producing = false;
    producer.join();
    EXPECT_EQ(counts[kCounterAdded], kCounters);
    EXPECT_EQ(counts[kCounterValueChanged], kCounters);
    EXPECT_GE(counts[kActivityStarted], kLiveActivities);
}

TEST_F(TCPHostTest, StreamContinuesTheReplayWithoutEarlierRecords) {
    KESH_REQUIRE_PRIVATE_NETWORK();
    Instance instance;
    uint16_t const channel = instance.AddActivityChannel("busy", 1);
    ASSERT_TRUE(instance.StartOutput(instance.SetupTCPOutput("Order")));
    uint16_t const port = instance.GetTCPServerPort().value_or(0);
    std::atomic<bool> producing{true};
    std::thread producer([&] {
        while (producing)
            instance.StopActivity(instance.StartActivity(channel, "tick", 5, Time::Now()), Time::Now());
    });

    // Each viewer connects while activities start and stop. A record queued before its replay
    // and sent after it would start an activity twice or stop one the viewer never saw.
    constexpr int kViewers = 20;
    constexpr int kRecordsChecked = 200;
    auto const checkViewers = [&] {
        for (int viewer = 0; viewer < kViewers; ++viewer) {
            SCOPED_TRACE(viewer);
            test::StreamClient stream(port);
            std::set<uint64_t> open;
            for (int i = 0; i < kRecordsChecked; ++i) {
                std::optional<Bytes> record = stream.NextRecord(kTimeoutMillis);
                ASSERT_TRUE(record.has_value());
                uint64_t const activity = ReadLittle(*record, 3, 8);  // channel and sequence
                if ((*record)[2] == kActivityStarted) {
                    ASSERT_TRUE(open.insert(activity).second) << "started twice, record " << i;
                } else if ((*record)[2] == kActivityStopped) {
                    ASSERT_EQ(open.erase(activity), 1u) << "stopped unseen, record " << i;
                }
            }
        }
    };
    checkViewers();
    producing = false;
    producer.join();
}

TEST_F(TCPHostTest, FlowsCarryTheStackLevelsOfBothEnds) {
    KESH_REQUIRE_PRIVATE_NETWORK();
    Instance instance;
    uint16_t const deep = instance.AddActivityChannel("deep", 1);
    uint16_t const target = instance.AddActivityChannel("target", 2);
    uint16_t const empty = instance.AddActivityChannel("empty", 3);
    ASSERT_TRUE(instance.StartOutput(instance.SetupTCPOutput("Flows")));
    test::StreamClient stream(instance.GetTCPServerPort().value_or(0));
    ASSERT_TRUE(stream.IsConnected());
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(stream.NextRecordOfType(kChannelAdded, kTimeoutMillis).has_value());

    // No open activity is level 0; three open are level 2, the innermost counted from 0.
    uint64_t const fromEmpty = instance.StartFlow(empty);
    for (int i = 0; i < 3; ++i) {
        instance.StartActivity(deep, "d", 0, Time::Now());
        instance.StartActivity(target, "t", 0, Time::Now());
    }
    uint64_t const fromDeep = instance.StartFlow(deep);
    ASSERT_TRUE(instance.StopFlow(fromEmpty, target));
    ASSERT_TRUE(instance.StopFlow(fromDeep, empty));

    struct Expected {
        uint16_t startChannel, stopChannel;
        uint8_t startLevel, stopLevel;
    };
    for (Expected const& e : {Expected{empty, target, 0, 2}, Expected{deep, empty, 2, 0}}) {
        SCOPED_TRACE(e.startChannel);
        std::optional<Bytes> flow = stream.NextRecordOfType(kFlowAdded, kTimeoutMillis);
        ASSERT_TRUE(flow.has_value());
        EXPECT_EQ(Bytes(flow->begin() + 17, flow->end()),
                  Little(e.startChannel, 2) + Little(e.stopChannel, 2) + (Bytes{e.startLevel, e.stopLevel}));
    }
}

// Holds a replay, and with it the instance's event lock, inside its first counter visit.
class HeldReplay final : public InstanceVisitor {
public:
    explicit HeldReplay(Instance& instance)
        : thread([this, &instance] { instance.TryAccept(*this); }) {
        entered.wait(false);
    }
    ~HeldReplay() { Release(); }
    void Release() {
        release = true;
        release.notify_all();
        if (thread.joinable())
            thread.join();
    }
    void Visit(Time, Counter const&) override {
        entered = true;
        entered.notify_all();
        release.wait(false);
    }
    void Visit(Time, ActivityChannel const&) override {}
    void Visit(Time, ActivityChannel const&, Activity const&) override {}

private:
    std::atomic<bool> entered{false};
    std::atomic<bool> release{false};
    std::thread thread;
};

TEST_F(TCPHostTest, MarkersAndFlowsQueuedBeforeTheReplayFollowIt) {
    KESH_REQUIRE_PRIVATE_NETWORK();
    Instance instance;
    uint16_t const counter = instance.AddCounter("c", 1);
    // The host's replay waits while another holds the instance.
    HeldReplay held(instance);
    std::unique_ptr<TCPHostThread> host = TCPHostThread::Create(instance, "Early");
    ASSERT_NE(host, nullptr);

    // 1. A viewer connects; once it is the client, records queue ahead of its replay: a
    //    marker, a flow and a counter value, which the replay restates.
    test::StreamClient stream(host->GetServerPort());
    ASSERT_TRUE(stream.IsConnected());
    NetworkMessages::TCPMarkerAdded const marker{Time(5), "early"};
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kTimeoutMillis);
    while (!host->QueueForWrite(marker, {}, false))
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the viewer was never accepted";
    ASSERT_TRUE(host->QueueForWrite(NetworkMessages::TCPFlowAdded{Time(1), Time(2), counter, counter, 0, 0}, {}, false));
    ASSERT_TRUE(host->QueueForWrite(NetworkMessages::TCPCounterValueChanged{counter, Time(3), 42.0f}, {}, false));
    held.Release();

    // 2. The replay, then the marker and the flow; the stale value is gone.
    std::vector<uint8_t> types;
    while (std::find(types.begin(), types.end(), kMarkerAdded) == types.end() ||
           std::find(types.begin(), types.end(), kFlowAdded) == types.end()) {
        std::optional<Bytes> record = stream.NextRecord(kTimeoutMillis);
        ASSERT_TRUE(record.has_value()) << "a marker or flow was lost";
        // The definitions of the process's recurring activities, which earlier tests added,
        // come first.
        if ((*record)[2] == kRecurringAdded)
            continue;
        types.push_back((*record)[2]);
        if ((*record)[2] == kCounterValueChanged) {
            EXPECT_EQ(ReadLittle(*record, 12, 4), 0u) << "the value queued before the replay was sent";
        }
    }
    EXPECT_EQ(types, (std::vector<uint8_t>{kCounterAdded, kCounterValueChanged, kMarkerAdded, kFlowAdded}));
}

TEST_F(TCPHostTest, OneViewerAtATimeAndClosedViewersAreNoticed) {
    KESH_REQUIRE_PRIVATE_NETWORK();
    Instance instance;
    instance.AddActivityChannel("only", 1);
    std::unique_ptr<TCPHostThread> host = TCPHostThread::Create(instance, "One");
    ASSERT_NE(host, nullptr);
    uint16_t const port = host->GetServerPort();

    // 1. The first viewer is served.
    auto first = std::make_unique<test::StreamClient>(port);
    ASSERT_TRUE(first->NextRecordOfType(kChannelAdded, kTimeoutMillis).has_value());

    // 2. Meanwhile requests wait and a second viewer is not accepted.
    test::DiscoverySocket requester(false);
    ASSERT_TRUE(requester.SendTo({1}, "127.255.255.255", 9960));
    test::StreamClient second(port);
    EXPECT_FALSE(requester.ReceiveHello(port, 300).has_value());
    EXPECT_FALSE(second.NextRecord(300).has_value());

    // 3. The first viewer closes while nothing is produced: the host notices, answers the
    //    waiting request and serves the second viewer.
    first.reset();
    EXPECT_TRUE(requester.ReceiveHello(port, kTimeoutMillis).has_value());
    EXPECT_TRUE(second.NextRecordOfType(kChannelAdded, kTimeoutMillis).has_value());
}

// The threads of this process.
std::set<int> ListThreads() {
    std::set<int> threads;
    for (auto const& entry : std::filesystem::directory_iterator("/proc/self/task"))
        threads.insert(std::stoi(entry.path().filename().string()));
    return threads;
}

// How often the threads of this process that are not among `others` went to sleep and were
// woken since they started (their voluntary context switches).
uint64_t CountWakeUpsOfThreadsBut(std::set<int> const& others) {
    uint64_t wakeUps = 0;
    for (int thread : ListThreads()) {
        if (others.contains(thread))
            continue;
        std::ifstream status("/proc/self/task/" + std::to_string(thread) + "/status");
        for (std::string line; std::getline(status, line);) {
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0)
                wakeUps += std::stoull(line.substr(line.find(':') + 1));
        }
    }
    return wakeUps;
}

// With a viewer connected and nothing recorded the host sleeps until a record comes, rather
// than looking for records every millisecond; a record that comes then reaches the viewer.
TEST_F(TCPHostTest, HostWithAViewerAndNothingToSendSleeps) {
    KESH_REQUIRE_PRIVATE_NETWORK();
    Instance instance;
    uint16_t const channel = instance.AddActivityChannel("idle", 1);
    std::set<int> const others = ListThreads();
    ASSERT_TRUE(instance.StartOutput(instance.SetupTCPOutput("Idle")));
    test::StreamClient viewer(instance.GetTCPServerPort().value_or(0));
    ASSERT_TRUE(viewer.NextRecordOfType(kChannelAdded, kTimeoutMillis).has_value());

    std::this_thread::sleep_for(300ms);
    uint64_t const before = CountWakeUpsOfThreadsBut(others);
    std::this_thread::sleep_for(2s);
    uint64_t const wakeUps = CountWakeUpsOfThreadsBut(others) - before;
    // A host that looks every millisecond wakes some 2,000 times.
    EXPECT_LT(wakeUps, 100u);

    instance.StopActivity(instance.StartActivity(channel, "after the rest", 2, Time::Now()), Time::Now());
    EXPECT_TRUE(viewer.NextRecordOfType(kActivityStopped, kTimeoutMillis).has_value());
}

// A program that records now and then, as a frame loop does (here an activity every 2 ms),
// has its records sent in batches, a few times a second, rather than a host that looks for
// records every millisecond; every record reaches the viewer.
TEST_F(TCPHostTest, HostWithAViewerAndARecordEveryFewMillisecondsSendsThemInBatches) {
    KESH_REQUIRE_PRIVATE_NETWORK();
    constexpr int kSettling = 200;
    constexpr int kCounted = 1000;
    Instance instance;
    uint16_t const channel = instance.AddActivityChannel("frames", 1);
    std::set<int> const others = ListThreads();
    ASSERT_TRUE(instance.StartOutput(instance.SetupTCPOutput("Frames")));
    test::StreamClient viewer(instance.GetTCPServerPort().value_or(0));
    ASSERT_TRUE(viewer.NextRecordOfType(kChannelAdded, kTimeoutMillis).has_value());
    auto const record = [&] {
        instance.StopActivity(instance.StartActivity(channel, "frame", 2, Time::Now()), Time::Now());
        std::this_thread::sleep_for(2ms);
    };
    // Meanwhile the host prepares the memory for the viewer, looking every millisecond.
    for (int i = 0; i < kSettling; ++i)
        record();

    auto const start = std::chrono::steady_clock::now();
    uint64_t const before = CountWakeUpsOfThreadsBut(others);
    for (int i = 0; i < kCounted; ++i)
        record();
    uint64_t const wakeUps = CountWakeUpsOfThreadsBut(others) - before;
    double const millis = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    // A host that looks every millisecond wakes about as often as milliseconds pass; one that
    // sends in batches, at most every TCPHostThread::kBatchWindow.
    EXPECT_LT(static_cast<double>(wakeUps), millis / 4) << millis << " ms";

    int stops = 0;
    while (stops < kSettling + kCounted && viewer.NextRecordOfType(kActivityStopped, kTimeoutMillis))
        ++stops;
    EXPECT_EQ(stops, kSettling + kCounted);
}

// The memory this process holds in the system's pages.
uint64_t ResidentBytes() {
    uint64_t size = 0;
    uint64_t resident = 0;
    std::ifstream("/proc/self/statm") >> size >> resident;
    return resident * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
}

// What the host prepares for a viewer, so that no call waits for the system's pages, goes back
// to the system once the viewer has gone for a while, and is prepared again for the next.
TEST_F(TCPHostTest, MemoryPreparedForAViewerIsGivenBackWhenItGoes) {
    KESH_REQUIRE_PRIVATE_NETWORK();
    constexpr uint64_t kMiB = uint64_t{1} << 20;
    Instance instance;
    uint16_t const channel = instance.AddActivityChannel("memory", 1);
    ASSERT_TRUE(instance.StartOutput(instance.SetupTCPOutput("Memory")));
    uint16_t const port = instance.GetTCPServerPort().value_or(0);
    uint64_t const withoutViewer = ResidentBytes();
    for (int viewerNumber = 0; viewerNumber < 2; ++viewerNumber) {
        SCOPED_TRACE("viewer " + std::to_string(viewerNumber));
        auto viewer = std::make_unique<test::StreamClient>(port);
        ASSERT_TRUE(viewer->NextRecordOfType(kChannelAdded, kTimeoutMillis).has_value());
        for (int i = 0; i < 1000; ++i)
            instance.StopActivity(instance.StartActivity(channel, "while connected", 2, Time::Now()), Time::Now());
        ASSERT_TRUE(viewer->NextRecordOfType(kActivityStopped, kTimeoutMillis).has_value());
        // The host prepares the memory in steps from the viewer's connection on.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kTimeoutMillis);
        while (ResidentBytes() <= withoutViewer + 64 * kMiB && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(10ms);
        EXPECT_GT(ResidentBytes(), withoutViewer + 64 * kMiB);
        viewer.reset();
        deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kTimeoutMillis);
        while (ResidentBytes() > withoutViewer + 16 * kMiB && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(10ms);
        EXPECT_LE(ResidentBytes(), withoutViewer + 16 * kMiB);
    }
}

// Threads that record at a steady pace while viewers come and go: a viewer that comes back
// once the memory prepared for the last one went back to the system loses no record, as the
// first lost none: the host backs the memory again step by step while the stream goes, and
// the threads' records find buffers from the first step on. The pace is one the host keeps
// up with on a loaded machine: the first step holds a second of it.
TEST_F(TCPHostTest, ViewerThatComesBackAfterTheMemoryWentBackLosesNothing) {
    KESH_REQUIRE_PRIVATE_NETWORK();
    constexpr uint64_t kMiB = uint64_t{1} << 20;
    constexpr int kThreads = 16;
    Instance instance;
    std::vector<uint16_t> channels;
    for (int t = 0; t < kThreads; ++t)
        channels.push_back(instance.AddActivityChannel("steady " + std::to_string(t), 1));
    uint16_t const output = instance.SetupTCPOutput("Comes back");
    ASSERT_TRUE(instance.StartOutput(output));
    uint16_t const port = instance.GetTCPServerPort().value_or(0);
    uint64_t const withoutViewer = ResidentBytes();

    std::atomic<bool> recording{true};
    std::vector<std::thread> producers;
    for (uint16_t const channel : channels) {
        producers.emplace_back([&, channel] {
            for (auto next = std::chrono::steady_clock::now(); recording.load(); next += 1ms) {
                instance.StopActivity(instance.StartActivity(channel, "steady", 2, Time::Now()), Time::Now());
                std::this_thread::sleep_until(next);
            }
        });
    }
    // A viewer reads from the first start that follows its replay, for a second and until the
    // host has prepared its memory; the records the program reported it lost.
    auto const connect = [&] {
        test::StreamClient viewer(port);
        uint64_t lost = 0;
        uint64_t received = 0;
        EXPECT_TRUE(viewer.NextRecordOfType(kActivityStarted, kTimeoutMillis).has_value());
        auto const second = std::chrono::steady_clock::now() + 1s;
        auto const deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kTimeoutMillis);
        for (auto now = std::chrono::steady_clock::now();
             (now < second || ResidentBytes() <= withoutViewer + 64 * kMiB) && now < deadline;
             now = std::chrono::steady_clock::now()) {
            std::optional<Bytes> record = viewer.NextRecord(kTimeoutMillis);
            if (!record)
                break;
            NetworkMessages::DropReport report;
            if ((*record)[2] == kMarkerAdded && NetworkMessages::ReadDropReport(record->data() + 2, record->size() - 2, report))
                lost += report.count;
            received += (*record)[2] == kActivityStarted;
        }
        EXPECT_GT(received, 0u);
        EXPECT_GT(ResidentBytes(), withoutViewer + 64 * kMiB);
        return lost;
    };

    EXPECT_EQ(connect(), 0u) << "the first viewer";
    // Its memory (some 80 MiB) goes back once it has gone for a while.
    uint64_t const prepared = ResidentBytes();
    for (auto const deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kTimeoutMillis);
         ResidentBytes() + 32 * kMiB > prepared && std::chrono::steady_clock::now() < deadline;)
        std::this_thread::sleep_for(10ms);
    EXPECT_LE(ResidentBytes() + 32 * kMiB, prepared);
    EXPECT_EQ(connect(), 0u) << "the viewer that came back";
    recording = false;
    for (std::thread& producer : producers)
        producer.join();
    EXPECT_TRUE(instance.StopOutput(output));
}

TEST_F(TCPHostTest, DefinitionsPrecedeTheirStartsAndAreResentToTheNextViewer) {
    KESH_REQUIRE_PRIVATE_NETWORK();
    Instance instance;
    uint16_t const channel = instance.AddActivityChannel("recurring", 1);
    ASSERT_TRUE(instance.StartOutput(instance.SetupTCPOutput("Defs")));
    uint16_t const port = instance.GetTCPServerPort().value_or(0);

    auto first = std::make_unique<test::StreamClient>(port);
    ASSERT_TRUE(first->NextRecordOfType(kChannelAdded, kTimeoutMillis).has_value());

    // 1. Registered while a viewer is connected: its definition arrives before its start.
    std::string const name = "TCPHostTest definition";
    uint32_t const id = RecurringActivityTable::Instance().AddEntry(name, 0xABCDEF);
    instance.StopActivity(instance.StartActivity(channel, id, Time(7)), Time(8));
    bool defined = false;
    std::optional<Bytes> record;
    while ((record = first->NextRecord(kTimeoutMillis)) && (*record)[2] != kRecurringStarted) {
        if ((*record)[2] == kRecurringAdded && ReadLittle(*record, 3, 4) == id) {
            EXPECT_EQ(*record, Little(11 + name.size(), 2) + Bytes{6} + Little(id, 4) + Little(0xABCDEF, 4) + Text(name));
            defined = true;
        }
    }
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(ReadLittle(*record, 18, 4), id);
    EXPECT_TRUE(defined);

    // 2. After a reconnect, all definitions come again.
    first.reset();
    test::StreamClient second(port);
    bool definedAgain = false;
    while (!definedAgain && (record = second.NextRecordOfType(kRecurringAdded, kTimeoutMillis)))
        definedAgain = ReadLittle(*record, 3, 4) == id;
    EXPECT_TRUE(definedAgain);
}

TEST_F(TCPHostTest, TwoHostsAnswerOneBroadcastRequest) {
    KESH_REQUIRE_PRIVATE_NETWORK();
    Instance instance;
    std::unique_ptr<TCPHostThread> one = TCPHostThread::Create(instance, "One");
    std::unique_ptr<TCPHostThread> two = TCPHostThread::Create(instance, "Two");
    ASSERT_TRUE(one && two);
    // Without a viewer, nothing is queued.
    EXPECT_FALSE(one->QueueForWrite(NetworkMessages::TCPCounterAdded{1, 1}, "x", false));

    test::DiscoverySocket requester(false);
    ASSERT_TRUE(requester.SendTo({1}, "127.255.255.255", 9960));
    std::optional<test::Hello> first = OwnHello(requester);
    std::optional<test::Hello> second = OwnHello(requester);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(std::set<uint16_t>({first->port, second->port}),
              std::set<uint16_t>({one->GetServerPort(), two->GetServerPort()}));
}


// The workers' own clock runs from here, far after any replay's time.
constexpr Time kLiveTimes = Time::FromSeconds(1'000'000);

// Checks one viewer's stream: on every channel, live starts come with consecutive sequence
// numbers (none lost), each stop ends the innermost open activity (the workers nest), and
// nothing starts twice. A replay shows only the open activities, so the first live start
// after it may skip those that started and stopped before it.
class ChannelStreamCheck {
public:
    void Add(Bytes const& record) {
        uint8_t const type = record[2];
        uint16_t const channel = static_cast<uint16_t>(ReadLittle(record, 3, 2));
        if (type == kChannelAdded) {
            channels[channel] = Channel{0, true, {}};
            return;
        }
        if (type != kActivityStarted && type != kActivityStopped)
            return;
        uint64_t const sequence = ReadLittle(record, 5, 6);
        Channel& state = channels[channel];
        if (type == kActivityStarted) {
            bool const replayed = Time(static_cast<int64_t>(ReadLittle(record, 11, 7))) < kLiveTimes;
            if (!replayed && state.lastStarted != 0 && !state.afterReplay) {
                EXPECT_EQ(sequence, state.lastStarted + 1) << "channel " << channel;
            }
            state.afterReplay = replayed;
            state.lastStarted = sequence;
            state.open.push_back(sequence);
        } else {
            ASSERT_FALSE(state.open.empty()) << "channel " << channel << " stopped " << sequence << " unseen";
            EXPECT_EQ(state.open.back(), sequence) << "channel " << channel;
            state.open.pop_back();
        }
    }

private:
    struct Channel {
        uint64_t lastStarted = 0;
        bool afterReplay = false;
        std::vector<uint64_t> open;
    };
    std::map<uint16_t, Channel> channels;
};

// One trace file: on every channel the activities come in the order they stopped, none
// missing between the first and the last. Workers name each activity by its place in their
// channel's order of stops.
void CheckTraceOrderPerChannel(char const* path) {
    std::string const text = test::ReadText(path);
    rapidjson::Document const trace = test::ParseTrace(text);
    ASSERT_TRUE(trace.IsObject() && trace.HasMember("traceEvents"));
    std::map<unsigned, long> lastStop;
    for (auto const& event : trace["traceEvents"].GetArray()) {
        if (std::string(event["ph"].GetString()) != "X")
            continue;
        unsigned const channel = event["tid"].GetUint();
        long const stop = std::stol(event["name"].GetString());
        auto const [last, first] = lastStop.emplace(channel, stop);
        if (!first) {
            EXPECT_EQ(stop, last->second + 1) << "channel " << channel;
            last->second = stop;
        }
    }
}

// What the test's viewer has read, for workers that wait for it after each burst: however
// the threads are scheduled, no more records are queued than the host's pool holds, so none
// is dropped for want of a buffer.
class ViewerProgress {
public:
    // The viewer read the first record of a new stream: the host queued it after its replay,
    // which began by giving back the buffers of every record queued before it.
    void StreamBegan() {
        std::lock_guard guard(lock);
        ++streams;
        changed.notify_all();
    }
    void Stopped(uint16_t channel, uint64_t sequence) {
        std::lock_guard guard(lock);
        lastStopped[channel] = sequence;
        changed.notify_all();
    }
    void Finish() {
        std::lock_guard guard(lock);
        finished = true;
        changed.notify_all();
    }
    // Returns once the viewer has read the stop of this activity, which its channel's lane
    // sends after every earlier record of the channel, or has begun a new stream.
    void WaitForStop(uint64_t activityID) {
        uint16_t const channel = static_cast<uint16_t>(activityID >> kActivityChannelShift);
        uint64_t const sequence = activityID & ((uint64_t{1} << kActivityChannelShift) - 1);
        std::unique_lock guard(lock);
        uint64_t const streamsBefore = streams;
        changed.wait(guard, [&] {
            auto const stopped = lastStopped.find(channel);
            return finished || streams != streamsBefore ||
                   (stopped != lastStopped.end() && stopped->second >= sequence);
        });
    }

private:
    std::mutex lock;
    std::condition_variable changed;
    std::map<uint16_t, uint64_t> lastStopped;
    uint64_t streams = 0;
    bool finished = false;
};

// Eight program threads start and stop nested activities on their own channels while the
// trace output starts and stops, the TCP output restarts and viewers come and go. Every file
// and every viewer's stream holds every record of each channel, in the channel's order.
TEST_F(TCPHostTest, EveryRecordInOrderPerChannelWhileOutputsAndViewersChange) {
    KESH_REQUIRE_PRIVATE_NETWORK();
    test::TemporaryTracePath tracePath;
    Instance instance;
    uint16_t const trace = instance.SetupGoogleTraceOutput(tracePath.Get());
    uint16_t tcp = instance.SetupTCPOutput("Churn");
    ASSERT_TRUE(instance.StartOutput(tcp));
    std::atomic<bool> done{false};
    ViewerProgress progress;

    // A worker waits for the viewer after each burst, so at most two bursts of each worker
    // are queued (the one the viewer is still reading and the next): their starts and stops,
    // the channel's record, and the worker's stock of buffers taken ahead of use.
    constexpr int kWorkers = 8;
    constexpr int kBurstActivities = 3 * 32;
    constexpr unsigned kThreadStock = 32;
    static_assert(kWorkers * (2 * 2 * kBurstActivities + 1 + kThreadStock) < TCPHostThread::kPoolCount);
    std::vector<std::thread> workers;
    for (int w = 0; w < kWorkers; ++w) {
        workers.emplace_back([&] {
            uint16_t const channel = instance.AddActivityChannelForCurrentThread("Worker", 0);
            // Each activity lasts microseconds of its own clock, so the trace writes it.
            Time time = kLiveTimes;
            auto const tick = [&] { return time += Time::FromMicros(2); };
            for (long n = 0; !done; n += 3) {
                // Stopped innermost first: names n, n + 1, n + 2 in the order of stopping.
                uint64_t const outer = instance.StartActivity(channel, std::to_string(n + 2), 0, tick());
                uint64_t const middle = instance.StartActivity(channel, std::to_string(n + 1), 0, tick());
                uint64_t const inner = instance.StartActivity(channel, std::to_string(n), 0, tick());
                instance.StopActivity(inner, tick());
                instance.StopActivity(middle, tick());
                instance.StopActivity(outer, tick());
                if ((n + 3) % kBurstActivities == 0)
                    progress.WaitForStop(outer);
            }
        });
    }

    std::thread viewers([&] {
        while (!done) {
            std::optional<uint16_t> const port = instance.GetTCPServerPort();
            if (!port) {
                std::this_thread::sleep_for(1ms);
                continue;
            }
            test::StreamClient stream(*port);
            ChannelStreamCheck check;
            for (int i = 0; i < 2000 && !done; ++i) {
                std::optional<Bytes> record = stream.NextRecord(kTimeoutMillis);
                if (!record)
                    break;  // the output restarted
                if (i == 0)
                    progress.StreamBegan();
                check.Add(*record);
                if ((*record)[2] == kActivityStopped)
                    progress.Stopped(static_cast<uint16_t>(ReadLittle(*record, 3, 2)), ReadLittle(*record, 5, 6));
            }
        }
    });

    for (int round = 0; round < 6; ++round) {
        ASSERT_TRUE(instance.StartOutput(trace));
        std::this_thread::sleep_for(20ms);
        ASSERT_TRUE(instance.StopOutput(trace));
        CheckTraceOrderPerChannel(tracePath.Get());
        if (round % 3 == 1) {
            tcp = instance.SetupTCPOutput("Churn");
            ASSERT_TRUE(instance.StartOutput(tcp));
        }
    }
    done = true;
    progress.Finish();
    for (std::thread& worker : workers)
        worker.join();
    // Ends the viewer's stream at once, rather than after its time-out.
    EXPECT_TRUE(instance.StopOutput(tcp));
    viewers.join();
    // A viewer that leaves loses what was still queued for it, and the program is told so;
    // nothing is dropped otherwise.
    for (test::TestHook::Line const& line : test::TestHook::Take()) {
        if (line.text.find("dropped") != std::string::npos) {
            EXPECT_NE(line.text.find(" records for its viewer, whose connection ended."), std::string::npos) << line.text;
        }
    }
}

TEST_F(TCPHostTest, StopSendsEverythingQueuedBeforeIt) {
    KESH_REQUIRE_PRIVATE_NETWORK();
    test::DiscoverySocket viewers(true);
    Instance instance;
    uint16_t const channel = instance.AddActivityChannel("work", 1);
    uint16_t const output = instance.SetupTCPOutput("Stopping");
    ASSERT_TRUE(instance.StartOutput(output));
    std::optional<test::Hello> hello = OwnHello(viewers);
    ASSERT_TRUE(hello.has_value());
    test::StreamClient stream(hello->port);
    ASSERT_TRUE(stream.NextRecordOfType(kChannelAdded, kTimeoutMillis).has_value());

    // 1. A viewer reads to the end of the stream while the program records and at once stops
    //    the output.
    std::map<uint8_t, size_t> received;
    std::thread reader([&stream, &received] {
        while (std::optional<Bytes> record = stream.NextRecord(kTimeoutMillis))
            ++received[(*record)[2]];
    });
    constexpr size_t kRounds = 2000;
    for (size_t i = 0; i < kRounds; ++i) {
        instance.StopActivity(instance.StartActivity(channel, "step", 2, Time::Now()), Time::Now());
        instance.AddMarker("mark");
    }
    ASSERT_TRUE(instance.StopOutput(output));
    reader.join();

    // 2. Every record arrived, and the byes after them.
    EXPECT_EQ(received[kActivityStarted], kRounds);
    EXPECT_EQ(received[kActivityStopped], kRounds);
    EXPECT_EQ(received[kMarkerAdded], kRounds);
    EXPECT_TRUE(viewers.ReceiveBye(hello->port, kTimeoutMillis));
    EXPECT_FALSE(Logged(test::TestHook::Take(), "dropped"));
}

TEST_F(TCPHostTest, StopWaitsForViewerThatPausesWhileReading) {
    KESH_REQUIRE_PRIVATE_NETWORK();
    Instance instance;
    uint16_t const channel = instance.AddActivityChannel("work", 1);
    uint16_t const output = instance.SetupTCPOutput("Paused at stop");
    ASSERT_TRUE(instance.StartOutput(output));
    std::optional<uint16_t> const port = instance.GetTCPServerPort();
    ASSERT_TRUE(port.has_value());
    test::StreamClient stream(*port);
    ASSERT_TRUE(stream.NextRecordOfType(kChannelAdded, kTimeoutMillis).has_value());

    // 1. The program records some megabytes in a few records (long names), more than the
    //    connection holds but well within the pool, while the viewer reads at its own pace;
    //    then it stops the output, with much of it still to send. At the stop the viewer takes
    //    a break of more than a second, as one does that the system doesn't run for a while or
    //    that stores what it took before it reads on.
    constexpr size_t kRounds = 10'000;
    std::atomic<bool> stopping{false};
    std::map<uint8_t, size_t> received;
    std::thread reader([&] {
        bool paused = false;
        while (std::optional<Bytes> record = stream.NextRecord(kTimeoutMillis)) {
            ++received[(*record)[2]];
            if (!paused && stopping.load()) {
                paused = true;
                std::this_thread::sleep_for(1500ms);
            }
        }
    });
    std::string const longName(1000, 'n');
    for (size_t i = 0; i < kRounds; ++i)
        instance.StopActivity(instance.StartActivity(channel, longName, 2, Time::Now()), Time::Now());
    stopping = true;
    EXPECT_TRUE(instance.StopOutput(output));

    // 2. The viewer reads on: the stop gives it up for nothing, and every record arrives
    //    before the end of the stream, but for any that a machine too busy to run the host
    //    in time made the program drop while it recorded, each counted.
    reader.join();
    std::vector<test::TestHook::Line> const lines = test::TestHook::Take();
    std::string told;
    for (test::TestHook::Line const& line : lines)
        told += "\n" + line.text;
    EXPECT_FALSE(Logged(lines, "its viewer,")) << told;
    EXPECT_EQ(received[kActivityStarted] + received[kActivityStopped] + DroppedRecordsLogged(lines), 2 * kRounds)
        << told;
}

// A viewer that takes nothing is given up, by the stop or by the stall limit, with records
// queued for it; then it reads what reached its connection. Every record the program gave
// arrives whole or is counted as dropped, exactly, those it found no room for among them.
TEST_F(TCPHostTest, RecordsCutOffFromAGivenUpViewerAreCounted) {
    KESH_REQUIRE_PRIVATE_NETWORK();
    struct Case {
        char const* what;
        unsigned stallLimitMillis;
        bool stopWhileStalled;
    };
    Case const cases[] = {
        {"the stop gives the viewer up", TCPHostThread::kDefaultWriteStallLimitMillis, true},
        // Long enough that the queueing below ends first, however slow the machine: after the
        // viewer is gone a record is not counted, as there is no viewer to lose it.
        {"the stall limit drops the viewer", 2000, false},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        test::TestHook::Take();
        Instance instance;
        uint16_t const counter = instance.AddCounter("c", 1);
        std::unique_ptr<TCPHostThread> host = TCPHostThread::Create(instance, "Cut off", c.stallLimitMillis);
        ASSERT_NE(host, nullptr);
        test::StreamClient stream(host->GetServerPort());
        ASSERT_TRUE(stream.NextRecordOfType(kCounterValueChanged, kTimeoutMillis).has_value());

        // 1. The viewer takes nothing while the program queues more than a connection holds,
        //    within the pools: long announcements and values, which go through both pools.
        std::string const name(1000, 'n');
        uint64_t given = 0;
        for (int i = 0; i < 12'000; ++i, given += 2) {
            host->QueueForWrite(NetworkMessages::TCPCounterAdded{counter, 1}, name, false);
            host->QueueForWrite(NetworkMessages::TCPCounterValueChanged{counter, Time(i), 1.0f}, std::string_view(),
                                false);
        }

        // 2. The host gives the viewer up: at the stop, or once the stall limit has passed.
        std::vector<test::TestHook::Line> lines;
        if (c.stopWhileStalled) {
            host.reset();
        } else {
            auto const until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kTimeoutMillis);
            while (!Logged(lines, "TCP output dropped its viewer") && std::chrono::steady_clock::now() < until) {
                std::this_thread::sleep_for(10ms);
                std::vector<test::TestHook::Line> const more = test::TestHook::Take();
                lines.insert(lines.end(), more.begin(), more.end());
            }
        }

        // 3. The viewer reads what reached it, to the end of the stream.
        uint64_t received = 0;
        while (std::optional<Bytes> record = stream.NextRecord(kTimeoutMillis))
            received += (*record)[2] == kCounterAdded || (*record)[2] == kCounterValueChanged;
        host.reset();
        std::vector<test::TestHook::Line> const more = test::TestHook::Take();
        lines.insert(lines.end(), more.begin(), more.end());
        uint64_t const dropped = DroppedRecordsLogged(lines);
        EXPECT_GT(dropped, 0u);
        EXPECT_EQ(received + dropped, given) << "received " << received << ", dropped " << dropped;
    }
}

// Four threads nest activities two deep as fast as they can while the viewer reads in bursts
// and pauses between them until the program is told of drops. The viewer gets each stop of a
// start it got, and no stop without its start: every activity it sees ends, nested as
// recorded. The program hears of the drops while they happen, at most once a second.
TEST_F(TCPHostTest, SlowViewerSeesEveryActivityItGetsEnd) {
    KESH_REQUIRE_PRIVATE_NETWORK();
    constexpr int kThreads = 4;
    constexpr uint64_t kBurstRecords = 100'000;
    // Below the stall limit, after which the viewer would be dropped.
    constexpr auto kLongestPause = 2s;
    auto const start = std::chrono::steady_clock::now();
    Instance instance;
    std::vector<uint16_t> channels;
    for (int t = 0; t < kThreads; ++t)
        channels.push_back(instance.AddActivityChannel("Worker", 1));
    uint16_t const output = instance.SetupTCPOutput("Slow viewer");
    ASSERT_TRUE(instance.StartOutput(output));
    std::optional<uint16_t> const port = instance.GetTCPServerPort();
    ASSERT_TRUE(port.has_value());
    test::StreamClient stream(*port);
    for (int t = 0; t < kThreads; ++t)
        ASSERT_TRUE(stream.NextRecordOfType(kChannelAdded, kTimeoutMillis).has_value());

    // 1. While the program records, the viewer reads a burst, then pauses until a line tells
    //    of drops.
    std::atomic<bool> recording{true};
    std::atomic<int> dropLinesWhileRecording{0};
    std::vector<test::TestHook::Line> lines;
    std::atomic<uint64_t> droppedSeenByViewer{0};
    std::map<uint16_t, std::vector<uint64_t>> open;
    std::atomic<uint64_t> received{0};
    size_t deepest = 0;
    std::vector<std::string> faults;
    std::thread viewer([&] {
        auto const pause = [&] {
            auto const until = std::chrono::steady_clock::now() + kLongestPause;
            while (recording && std::chrono::steady_clock::now() < until) {
                std::vector<test::TestHook::Line> const more = test::TestHook::Take();
                lines.insert(lines.end(), more.begin(), more.end());
                if (uint64_t const dropped = DroppedRecordsLogged(more)) {
                    droppedSeenByViewer += dropped;
                    ++dropLinesWhileRecording;
                    return;
                }
                std::this_thread::sleep_for(10ms);
            }
        };
        while (std::optional<Bytes> record = stream.NextRecord(kTimeoutMillis)) {
            uint8_t const type = (*record)[2];
            if (type != kActivityStarted && type != kActivityStopped)
                continue;
            ++received;
            std::vector<uint64_t>& stack = open[static_cast<uint16_t>(ReadLittle(*record, 3, 2))];
            uint64_t const sequence = ReadLittle(*record, 5, 6);
            if (type == kActivityStarted) {
                stack.push_back(sequence);
                deepest = std::max(deepest, stack.size());
            } else if (stack.empty() || stack.back() != sequence) {
                if (faults.size() < 5)
                    faults.push_back("stop of " + std::to_string(sequence) + " not innermost");
            } else {
                stack.pop_back();
            }
            if (received % kBurstRecords == 0 && recording)
                pause();
        }
    });
    std::atomic<uint64_t> recorded{0};
    std::vector<std::thread> workers;
    for (uint16_t channel : channels) {
        workers.emplace_back([&instance, &recorded, &recording, channel] {
            uint64_t activities = 0;
            while (recording) {
                for (int i = 0; i < 64; ++i, activities += 2) {
                    uint64_t const outer = instance.StartActivity(channel, "Outer", 1, Time::Now());
                    instance.StopActivity(instance.StartActivity(channel, "Inner", 2, Time::Now()), Time::Now());
                    instance.StopActivity(outer, Time::Now());
                }
            }
            recorded += 2 * activities;
        });
    }
    // A few seconds, and on a slow machine until the buffers have run out.
    for (auto const until = start + 30s; std::chrono::steady_clock::now() < until;) {
        std::this_thread::sleep_for(10ms);
        if (std::chrono::steady_clock::now() - start > 3s && dropLinesWhileRecording > 0)
            break;
    }
    recording = false;
    for (std::thread& worker : workers)
        worker.join();

    // 2. The viewer reads the rest; once it has everything that was not dropped (the last
    //    drops are told within a second), the output stops and the stream ends. A stop while
    //    the viewer is still behind would give it up if the system held it for a second.
    std::vector<test::TestHook::Line> later;
    for (auto const until = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < until;) {
        std::vector<test::TestHook::Line> const more = test::TestHook::Take();
        later.insert(later.end(), more.begin(), more.end());
        if (received + droppedSeenByViewer + DroppedRecordsLogged(later) >= recorded)
            break;
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(instance.StopOutput(output));
    viewer.join();
    auto const elapsed = std::chrono::steady_clock::now() - start;
    std::vector<test::TestHook::Line> const atStop = test::TestHook::Take();
    lines.insert(lines.end(), later.begin(), later.end());
    lines.insert(lines.end(), atStop.begin(), atStop.end());
    uint64_t const dropped = DroppedRecordsLogged(lines);
    std::string told;
    for (test::TestHook::Line const& line : lines) {
        if (line.text.find("its viewer") != std::string::npos)
            told += "\n" + line.text;
    }
    SCOPED_TRACE("recorded " + std::to_string(recorded.load()) + ", received " + std::to_string(received) +
                 ", dropped " + std::to_string(dropped) + told);
    EXPECT_TRUE(faults.empty()) << faults.front();
    EXPECT_LE(deepest, 2u);
    for (auto const& [channel, stack] : open)
        EXPECT_TRUE(stack.empty()) << "channel " << channel << " has " << stack.size() << " activities that never end";
    EXPECT_EQ(received + dropped, recorded.load());

    // 3. The drops were told while they happened, at most once a second (and once more at
    //    the end of the viewer).
    EXPECT_GT(dropLinesWhileRecording.load(), 0);
    auto const dropLines = std::count_if(lines.begin(), lines.end(), [](test::TestHook::Line const& line) {
        return DroppedRecordsLogged({line}) > 0;
    });
    EXPECT_LE(dropLines, std::chrono::duration_cast<std::chrono::seconds>(elapsed).count() + 2);
}

TEST_F(TCPHostTest, CounterAnnouncedBeforeValuesFromOtherThreads) {
    KESH_REQUIRE_PRIVATE_NETWORK();
    Instance instance;
    instance.AddActivityChannel("ready", 1);
    ASSERT_TRUE(instance.StartOutput(instance.SetupTCPOutput("Counters")));
    std::optional<uint16_t> const port = instance.GetTCPServerPort();
    ASSERT_TRUE(port.has_value());
    test::StreamClient stream(*port);
    ASSERT_TRUE(stream.NextRecordOfType(kChannelAdded, kTimeoutMillis).has_value());

    // 1. Each counter is added on this thread and set at once on a new one.
    constexpr int kCounters = 50;
    for (int i = 0; i < kCounters; ++i) {
        uint16_t const counter = instance.AddCounter("counter " + std::to_string(i), 1);
        std::thread([&instance, counter] { instance.SetCounterValue(counter, 1.0f, Time::Now()); }).join();
    }

    // 2. No value arrives ahead of its counter.
    std::set<uint64_t> announced;
    for (int i = 0; i < 2 * kCounters; ++i) {
        std::optional<Bytes> record = stream.NextRecord(kTimeoutMillis);
        ASSERT_TRUE(record.has_value()) << "record " << i << " lost";
        uint64_t const counter = ReadLittle(*record, 3, 2);
        if ((*record)[2] == kCounterAdded) {
            announced.insert(counter);
        } else if ((*record)[2] == kCounterValueChanged) {
            EXPECT_TRUE(announced.contains(counter)) << "a value of counter " << counter << " came first";
        }
    }
}

TEST_F(TCPHostTest, ObjectUsedWhileItIsBeingAddedIsAnnouncedFirst) {
    KESH_REQUIRE_PRIVATE_NETWORK();
    Instance instance;
    uint16_t const first = instance.AddActivityChannel("ready", 1);
    ASSERT_TRUE(instance.StartOutput(instance.SetupTCPOutput("Racing")));
    std::optional<uint16_t> const port = instance.GetTCPServerPort();
    ASSERT_TRUE(port.has_value());
    test::StreamClient stream(*port);
    ASSERT_TRUE(stream.NextRecordOfType(kChannelAdded, kTimeoutMillis).has_value());

    // 1. Identifiers are drawn in turn (the output took the one after the first channel): a
    //    thread that guesses the next one uses each counter and channel as soon as the
    //    instance lets it, while this thread is still adding it.
    constexpr int kRounds = 300;
    uint16_t const firstGuess = static_cast<uint16_t>(first + 2);
    LogHook::SetHook(nullptr);  // the user's calls fail until each addition
    std::thread user([&] {
        auto const deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kTimeoutMillis);
        for (uint16_t id = firstGuess; id < firstGuess + 2 * kRounds && std::chrono::steady_clock::now() < deadline;) {
            if (id % 2 == firstGuess % 2) {
                if (!instance.SetCounterValue(id, 1.0f, Time::Now()))
                    continue;
            } else {
                uint64_t const activity = instance.StartActivity(id, "early", 0, Time::Now());
                if (activity == kInvalidActivityID)
                    continue;
                instance.StopActivity(activity, Time::Now());
            }
            ++id;
        }
    });
    for (int i = 0; i < kRounds; ++i) {
        instance.AddCounter("counter", 1);
        instance.AddActivityChannel("channel", 1);
    }
    user.join();
    LogHook::SetHook(&test::TestHook::Receive);

    // 2. Every record of a counter or channel follows its announcement.
    std::set<uint64_t> announced;
    size_t values = 0;
    for (size_t records = 0; records < 5 * size_t{kRounds}; ++records) {
        std::optional<Bytes> record = stream.NextRecord(kTimeoutMillis);
        ASSERT_TRUE(record.has_value()) << "record " << records << " lost";
        uint8_t const type = (*record)[2];
        uint64_t const id = ReadLittle(*record, 3, 2);
        if (type == kCounterAdded || type == kChannelAdded) {
            announced.insert(id);
        } else {
            values += type == kCounterValueChanged;
            ASSERT_TRUE(announced.contains(id)) << "a record of type " << int(type) << " came before " << id;
        }
    }
    EXPECT_EQ(values, size_t{kRounds});
}

// A viewer that connects while many threads record flat out is served at once: the host holds
// new calls back while those under way leave, instead of waiting for a moment when none is
// under way, which never comes. From its replay on, every start and stop reaches the viewer or
// is reported to it. (How long the hand-over takes is measured in bench/ViewerHandOverBench.cpp.)
TEST_F(TCPHostTest, ViewerConnectingToABusyProgramIsServedAndHearsOfEverythingAfter) {
    KESH_REQUIRE_PRIVATE_NETWORK();
    constexpr int kThreads = 64;
    Instance instance;
    std::vector<uint16_t> channels;
    for (int t = 0; t < kThreads; ++t)
        channels.push_back(instance.AddActivityChannel("thread " + std::to_string(t), 1));
    uint16_t const output = instance.SetupTCPOutput("Busy program");
    ASSERT_TRUE(instance.StartOutput(output));
    std::optional<uint16_t> const port = instance.GetTCPServerPort();
    ASSERT_TRUE(port.has_value());

    // 1. Each thread keeps one activity of its channel open at all times: it starts the next
    //    before it stops the last. The newest activity open on a channel when the replay is
    //    taken is thus the last one started, and every one from the oldest open on is stopped
    //    after the replay, the last at the end.
    std::atomic<bool> recording{true};
    std::atomic<int> ready{0};
    std::vector<uint64_t> lastSequence(kThreads);
    std::vector<std::thread> producers;
    for (int t = 0; t < kThreads; ++t) {
        producers.emplace_back([&, t] {
            uint64_t previous = instance.StartActivity(channels[t], "work", 2, Time::Now());
            ++ready;
            while (recording.load(std::memory_order_relaxed)) {
                uint64_t const next = instance.StartActivity(channels[t], "work", 2, Time::Now());
                instance.StopActivity(previous, Time::Now());
                previous = next;
            }
            instance.StopActivity(previous, Time::Now());
            lastSequence[t] = previous & 0xFFFF'FFFF'FFFFu;
        });
    }
    while (ready.load() < kThreads)
        std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(200ms);

    // 2. A viewer connects mid-way and reads everything. The replay comes first: the channels
    //    and their open activities, which start at the replay's time.
    struct Replayed {
        uint64_t newest = 0;
        uint64_t oldest = UINT64_MAX;
    };
    std::map<uint16_t, Replayed> replayed;
    uint64_t startsAfter = 0;
    uint64_t stopsAfter = 0;
    uint64_t reported = 0;
    std::atomic<bool> served{false};
    test::StreamClient stream(*port);
    auto const connected = std::chrono::steady_clock::now();
    std::thread reader([&] {
        std::optional<uint64_t> replayTime;
        bool inReplay = true;
        while (std::optional<Bytes> record = stream.NextRecord(kTimeoutMillis)) {
            uint8_t const type = (*record)[2];
            if (type == kActivityStarted && !replayTime) {
                replayTime = ReadLittle(*record, 11, 7);
                served = true;
            }
            bool const replayStart = type == kActivityStarted && ReadLittle(*record, 11, 7) == replayTime;
            inReplay = inReplay && (replayStart || type == kChannelAdded || type == kRecurringAdded);
            NetworkMessages::DropReport report;
            if (inReplay && replayStart) {
                Replayed& open = replayed[static_cast<uint16_t>(ReadLittle(*record, 3, 2))];
                uint64_t const sequence = ReadLittle(*record, 5, 6);
                open.newest = std::max(open.newest, sequence);
                open.oldest = std::min(open.oldest, sequence);
            } else if (type == kActivityStarted) {
                ++startsAfter;
            } else if (type == kActivityStopped) {
                ++stopsAfter;
            } else if (type == kMarkerAdded &&
                       NetworkMessages::ReadDropReport(record->data() + 2, record->size() - 2, report)) {
                reported += report.count;
            }
        }
    });
    // Loosely: the hand-over's goal is a hundredth of this.
    while (!served && std::chrono::steady_clock::now() - connected < 10s)
        std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(served) << "no replay within 10 s of the connection";
    std::this_thread::sleep_for(300ms);
    recording = false;
    for (std::thread& producer : producers)
        producer.join();
    ASSERT_TRUE(instance.StopOutput(output));
    reader.join();

    // 3. Sent and reported make up what was recorded after the replay.
    ASSERT_EQ(replayed.size(), size_t{kThreads}) << "a channel's open activity wasn't replayed";
    uint64_t expected = 0;
    for (int t = 0; t < kThreads; ++t) {
        Replayed const& open = replayed[channels[t]];
        expected += (lastSequence[t] - open.newest) + (lastSequence[t] - open.oldest + 1);
    }
    EXPECT_EQ(startsAfter + stopsAfter + reported, expected)
        << "starts " << startsAfter << ", stops " << stopsAfter << ", reported " << reported;
}

}  // namespace
}  // namespace kesh
