#include "viewer/data/Discovery/TCPServerDiscoveryService.h"

#include "viewer/data/Discovery/ObserverDiscoveredServers.h"
#include "viewer/data/Discovery/SocketTableLinux.h"
#include "kesh-network/Socket/SocketTCP.h"
#include "kesh-core/tests/LogCapture.h"
#include "kesh-core/tests/WaitUntil.h"
#include "tests/support/NetworkSandbox.h"
#include "tests/support/OtherUser.h"
#include "VeApi/VeApi.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <initializer_list>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kesh {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

class CountingObserver : public ObserverDiscoveredServers {
public:
    void DiscoveredServersChanged() override { ++changes; }
    std::atomic<int> changes{0};
};

// Only the loop-back entry: nothing is ever sent off the machine.
std::vector<NetworkAdapter> LoopbackOnly() {
    return {NetworkAdapter::MakeLoopbackAdapter()};
}

Bytes MakeHello(uint16_t port, uint64_t processID, std::string const& app, uint32_t version = 0x02000000) {
    Bytes bytes{2};
    for (int i = 0; i < 4; ++i)
        bytes.push_back(static_cast<uint8_t>(version >> (8 * i)));
    std::string const host = "test-host";
    bytes.insert(bytes.end(), host.begin(), host.end());
    bytes.push_back(0);
    bytes.insert(bytes.end(), app.begin(), app.end());
    bytes.push_back(0);
    bytes.push_back(static_cast<uint8_t>(port));
    bytes.push_back(static_cast<uint8_t>(port >> 8));
    for (int i = 0; i < 6; ++i)
        bytes.push_back(static_cast<uint8_t>(processID >> (8 * i)));
    return bytes;
}

Bytes MakeBye(uint16_t port) {
    return {11, 0, 0, 0, 2, static_cast<uint8_t>(port), static_cast<uint8_t>(port >> 8)};
}

// A datagram socket on a loop-back address of our choice, standing in for a program's host:
// it sends to the viewers' port, or hears requests on the programs' port.
class FakeHost {
public:
    explicit FakeHost(char const* localAddress, uint16_t localPort = 0) {
        handle = socket(AF_INET, SOCK_DGRAM, 0);
        int const on = 1;
        setsockopt(handle, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
        setsockopt(handle, SOL_SOCKET, SO_REUSEPORT, &on, sizeof(on));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(localPort);
        inet_pton(AF_INET, localAddress, &address.sin_addr);
        bound = bind(handle, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    }
    ~FakeHost() { close(handle); }

    void Send(Bytes const& datagram) const {
        sockaddr_in viewers{};
        viewers.sin_family = AF_INET;
        viewers.sin_port = htons(9961);
        viewers.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sendto(handle, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&viewers), sizeof(viewers));
    }
    void Drain() const {
        uint8_t byte[4];
        while (recv(handle, byte, sizeof(byte), MSG_DONTWAIT) >= 0) {
        }
    }
    // True when a one-byte request arrives within the time-out.
    bool ReceiveRequest(std::chrono::milliseconds timeout) const {
        auto const end = Clock::now() + timeout;
        while (Clock::now() < end) {
            uint8_t byte[4];
            if (recv(handle, byte, sizeof(byte), MSG_DONTWAIT) == 1 && byte[0] == 1)
                return true;
            std::this_thread::sleep_for(1ms);
        }
        return false;
    }

    bool bound = false;

private:
    int handle = -1;
};

std::vector<std::string> Listed(TCPServerDiscoveryService const& service) {
    std::vector<std::string> texts;
    for (DiscoveredServer const& server : service.GetServers())
        texts.push_back(server.address.text.GetStdString() + " " + server.applicationName.GetStdString());
    return texts;
}

bool IsListed(TCPServerDiscoveryService const& service, std::string const& address) {
    for (DiscoveredServer const& server : service.GetServers()) {
        if (server.address.text.GetStdString() == address)
            return true;
    }
    return false;
}

TEST(DiscoveryProbeTest, DestinationsOfTheAdapters) {
    NetworkAdapter lan{"eth0", "eth0", {}};
    lan.addresses.push_back({IPv4Number("192.168.1.20"), IPv4Number("255.255.255.0")});
    lan.addresses.push_back({IPv4Number("10.4.0.9"), IPv4Number("255.255.0.0")});
    std::vector<std::string> texts;
    for (IPv4Number const& destination :
         TCPServerDiscoveryService::GetProbeDestinations({NetworkAdapter::MakeLoopbackAdapter(), lan}))
        texts.push_back(destination.text.GetStdString());
    EXPECT_EQ(texts, (std::vector<std::string>{"127.0.0.1", "127.255.255.255", "192.168.1.255", "10.4.255.255"}));
}

// Hosts made by hand on loop-back addresses: what is listed, what refreshes, what leaves,
// and that malformed or foreign datagrams change nothing.
TEST(TCPServerDiscoveryServiceTest, HellosByesAndMalformedDatagrams) {
    KESH_REQUIRE_PRIVATE_NETWORK();
    CountingObserver observer;
    // 127.0.0.2 stands for an address of this machine's own network adapter.
    TCPServerDiscoveryService service(observer, [] {
        std::vector<NetworkAdapter> adapters = LoopbackOnly();
        NetworkAdapter own{"eth9", "eth9", {}};
        own.addresses.push_back({IPv4Number("127.0.0.2"), IPv4Number("255.255.255.255")});
        adapters.push_back(own);
        return adapters;
    });
    ASSERT_TRUE(service.SetRunningState(true));
    EXPECT_TRUE(service.SetRunningState(true));
    FakeHost const local("127.0.0.1");
    FakeHost const ownAdapter("127.0.0.2");
    FakeHost const remote("127.0.0.3");
    ASSERT_TRUE(local.bound && ownAdapter.bound && remote.bound);
    // The first probe cycle, which learns the adapters, comes at once.
    std::this_thread::sleep_for(100ms);

    local.Send(MakeHello(5000, 1, "First"));
    ASSERT_TRUE(test::WaitUntil([&] { return observer.changes == 1; }));
    EXPECT_EQ(Listed(service), std::vector<std::string>{"127.0.0.1:5000 First"});

    // The same address again refreshes the entry and keeps its names; another port is
    // another program; versions below 2.0.0, this viewer's own process and this machine's
    // broadcast copies are not listed; a host on another address is.
    local.Send(MakeHello(5000, 2, "Restarted"));
    local.Send(MakeHello(5001, 1, "Second"));
    local.Send(MakeHello(5002, 1, "Old", 0x01FFFFFF));
    local.Send(MakeHello(5003, 1, "Newer", 0x03000000));
    local.Send(MakeHello(5004, static_cast<uint64_t>(getpid()), "Myself"));
    ownAdapter.Send(MakeHello(5005, 1, "Broadcast copy"));
    remote.Send(MakeHello(5000, 1, "Elsewhere"));
    ASSERT_TRUE(test::WaitUntil([&] { return observer.changes == 4; }));
    std::this_thread::sleep_for(50ms);
    std::vector<std::string> const expected{"127.0.0.1:5000 First", "127.0.0.1:5001 Second", "127.0.0.1:5003 Newer",
                                            "127.0.0.3:5000 Elsewhere"};
    EXPECT_EQ(Listed(service), expected);
    EXPECT_EQ(observer.changes, 4);

    Bytes cut = MakeHello(5006, 1, "Cut");
    cut.pop_back();
    Bytes longName = MakeHello(5007, 1, std::string(65, 'n'));
    Bytes withoutNUL = MakeHello(5008, 1, "x");
    withoutNUL.resize(7);
    Bytes const malformed[] = {
        {},                   {1},     {2},        cut,        longName,  withoutNUL,          Bytes(2400, 2),
        Bytes(3000, 2),       {11},    MakeBye(5001) /* from another host */, {11, 0, 0, 0, 2, 0x89, 0x13, 0},
        {0, 1, 2, 3},         {255},   {7, 0, 0, 0, 2, 0x89, 0x13},
    };
    for (Bytes const& datagram : malformed) {
        if (&datagram == &malformed[9])
            remote.Send(datagram);
        else
            local.Send(datagram);
    }
    local.Send(MakeBye(4999));  // nobody listens there
    // A marker datagram: once it is handled, so is everything sent before it.
    local.Send(MakeHello(5009, 1, "Marker"));
    ASSERT_TRUE(test::WaitUntil([&] { return observer.changes == 5; }));
    std::vector<std::string> withMarker = expected;
    withMarker.push_back("127.0.0.1:5009 Marker");
    EXPECT_EQ(Listed(service), withMarker);

    // A bye removes its program at once, the others keep their order.
    local.Send(MakeBye(5001));
    ASSERT_TRUE(test::WaitUntil([&] { return !IsListed(service, "127.0.0.1:5001"); }, 500ms));
    EXPECT_EQ(Listed(service).front(), "127.0.0.1:5000 First");

    // Stopping empties the list without a notification; starting again works.
    int const changes = observer.changes;
    EXPECT_TRUE(service.SetRunningState(false));
    EXPECT_TRUE(service.GetServers().empty());
    EXPECT_EQ(observer.changes, changes);
    EXPECT_TRUE(service.SetRunningState(false));
    ASSERT_TRUE(service.SetRunningState(true));
    local.Send(MakeHello(5000, 1, "Again"));
    EXPECT_TRUE(test::WaitUntil([&] { return IsListed(service, "127.0.0.1:5000"); }));
}

// Programs that do not answer the probes leave after 2.5 s of silence, not before and not
// much later (the check runs once a second).
TEST(TCPServerDiscoveryServiceTest, SilentProgramsExpire) {
    KESH_REQUIRE_PRIVATE_NETWORK();
    CountingObserver observer;
    TCPServerDiscoveryService service(observer, LoopbackOnly);
    ASSERT_TRUE(service.SetRunningState(true));
    FakeHost const host("127.0.0.1");
    host.Send(MakeHello(6000, 1, "Silent"));
    auto const lastHello = Clock::now();
    ASSERT_TRUE(test::WaitUntil([&] { return IsListed(service, "127.0.0.1:6000"); }));
    ASSERT_TRUE(test::WaitUntil([&] { return !IsListed(service, "127.0.0.1:6000"); }, 10s));
    auto const silence = Clock::now() - lastHello;
    EXPECT_GE(silence, 2500ms);
    EXPECT_LT(silence, 5s);
}

TEST(TCPServerDiscoveryServiceTest, ListHasACap) {
    KESH_REQUIRE_PRIVATE_NETWORK();
    CountingObserver observer;
    TCPServerDiscoveryService service(observer, LoopbackOnly);
    ASSERT_TRUE(service.SetRunningState(true));
    test::LogCapture log(2);
    FakeHost const host("127.0.0.1");
    // In bursts that the socket's receive buffer holds.
    size_t const sent = TCPServerDiscoveryService::kMaxServers + 50;
    for (size_t i = 0; i < sent; ++i) {
        host.Send(MakeHello(static_cast<uint16_t>(10000 + i), 1, "Flood"));
        if (i % 32 == 31)
            std::this_thread::sleep_for(5ms);
    }
    ASSERT_TRUE(test::WaitUntil([&] { return service.GetServers().size() == TCPServerDiscoveryService::kMaxServers; }));
    host.Send(MakeHello(9999, 1, "Marker"));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(service.GetServers().size(), TCPServerDiscoveryService::kMaxServers);
    EXPECT_EQ(log.texts.size(), 1u);
}

// A TCP socket of this process listening on 127.0.0.1, as a program's output does, on the
// port given or one that the system chooses.
class Listener {
public:
    explicit Listener(uint16_t wanted = 0) : handle(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(wanted);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        if (bind(handle, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 && listen(handle, 1) == 0 &&
            getsockname(handle, reinterpret_cast<sockaddr*>(&address), &length) == 0)
            port = ntohs(address.sin_port);
    }
    ~Listener() { close(handle); }
    uint16_t port = 0;

private:
    int handle = -1;
};

// Another user's flood fills the list with programs whose ports nobody here listens on: a
// program of the viewer's own user, which owns the port it announces, is listed all the
// same in place of one of theirs, and further hellos of theirs never push it out. The
// refused ones are counted for the start screen. Every program announces itself again while
// the test waits, the user's before the flood, as real ones answer each probe: on a loaded
// machine they would otherwise fall silent for longer than the silence limit, or lose
// datagrams to a full receive buffer, and leave room that the user's programs never had to
// win.
TEST(TCPServerDiscoveryServiceTest, OwnProgramsAreListedWhateverOthersAnnounce) {
    KESH_REQUIRE_PRIVATE_NETWORK();
    CountingObserver observer;
    TCPServerDiscoveryService service(observer, LoopbackOnly);
    ASSERT_TRUE(service.SetRunningState(true));
    test::LogCapture log(2);
    FakeHost const host("127.0.0.1");
    std::vector<uint16_t> floodsFirstPorts;
    std::vector<std::pair<uint16_t, std::string>> ownAnnounced;
    auto announceAgain = [&] {
        for (auto const& [port, name] : ownAnnounced)
            host.Send(MakeHello(port, 2, name));
        for (uint16_t const firstPort : floodsFirstPorts) {
            for (uint16_t i = 0; i < TCPServerDiscoveryService::kMaxServers + 20; ++i) {
                host.Send(MakeHello(static_cast<uint16_t>(firstPort + i), 1, "Flood"));
                if (i % 32 == 31)
                    std::this_thread::sleep_for(5ms);
            }
        }
    };
    auto const isFull = [&] {
        return service.GetServers().size() == TCPServerDiscoveryService::kMaxServers && service.GetRefusedCount() > 0;
    };
    floodsFirstPorts.push_back(20000);
    bool full = false;
    for (int i = 0; i < 50 && !full; ++i) {
        announceAgain();
        full = test::WaitUntil(isFull, 500ms);
    }
    ASSERT_TRUE(full);

    // A program answers each probe; the service reads the system's sockets a few times a
    // second at most, so a program's first hello may come before they show its port.
    auto announceUntilListed = [&](Listener const& program, std::string const& name) {
        std::string const address = "127.0.0.1:" + std::to_string(program.port);
        for (int i = 0; i < 100 && !IsListed(service, address); ++i) {
            announceAgain();
            host.Send(MakeHello(program.port, 2, name));
            test::WaitUntil([&] { return IsListed(service, address); }, 200ms);
        }
        ownAnnounced.emplace_back(program.port, name);
        return IsListed(service, address);
    };
    Listener const own;
    ASSERT_NE(own.port, 0);
    ASSERT_TRUE(announceUntilListed(own, "Own"));
    EXPECT_EQ(service.GetServers().size(), TCPServerDiscoveryService::kMaxServers);

    // More of theirs, then a second program of ours, heard after them all.
    floodsFirstPorts.push_back(30000);
    announceAgain();
    Listener const second;
    ASSERT_TRUE(announceUntilListed(second, "Own too"));
    EXPECT_TRUE(IsListed(service, "127.0.0.1:" + std::to_string(own.port)));
    EXPECT_EQ(service.GetServers().size(), TCPServerDiscoveryService::kMaxServers);
    EXPECT_GE(service.GetRefusedCount(), 20u);
    ASSERT_TRUE(service.SetRunningState(false));
    EXPECT_EQ(service.GetRefusedCount(), 0u);
}

TEST(TCPServerDiscoveryServiceTest, ProbesEveryAdapterButTheIgnored) {
    KESH_REQUIRE_PRIVATE_NETWORK();
    CountingObserver observer;
    TCPServerDiscoveryService service(observer, LoopbackOnly);
    FakeHost const program("0.0.0.0", 9960);
    ASSERT_TRUE(program.bound);
    ASSERT_TRUE(service.SetRunningState(true));
    EXPECT_TRUE(program.ReceiveRequest(1500ms));
    ASSERT_TRUE(service.SetRunningState(false));
    program.Drain();

    String const ignored[] = {"lo0"};
    service.SetIgnoredAdapters(ignored);
    ASSERT_TRUE(service.SetRunningState(true));
    EXPECT_FALSE(program.ReceiveRequest(1500ms));
}

TEST(TCPServerDiscoveryServiceTest, ResetNextProbeProbesAtOnce) {
    KESH_REQUIRE_PRIVATE_NETWORK();
    CountingObserver observer;
    TCPServerDiscoveryService service(observer, LoopbackOnly);
    FakeHost const program("0.0.0.0", 9960);
    ASSERT_TRUE(program.bound);
    ASSERT_TRUE(service.SetRunningState(true));
    ASSERT_TRUE(program.ReceiveRequest(1500ms));
    program.Drain();
    // The next cycle is a second away; the reset brings it to the thread's next pass.
    service.ResetNextProbe();
    EXPECT_TRUE(program.ReceiveRequest(400ms));
    ASSERT_TRUE(service.SetRunningState(false));
}

// The real library, in programs and in this process itself.
class ExampleProgram {
public:
    ExampleProgram() {
        // Close-on-exec, so that a program started later does not hold this one's input open.
        int ends[2];
        if (pipe2(ends, O_CLOEXEC) != 0)
            return;
        pid = fork();
        if (pid == 0) {
            dup2(ends[0], STDIN_FILENO);
            close(ends[0]);
            close(ends[1]);
            char* const arguments[] = {const_cast<char*>(VEAPI_EXAMPLE_PATH), nullptr};
            char* const environment[] = {nullptr};
            execve(VEAPI_EXAMPLE_PATH, arguments, environment);
            _exit(127);
        }
        close(ends[0]);
        input = ends[1];
    }
    ~ExampleProgram() {
        if (input >= 0)
            close(input);
        if (pid > 0 && !ended) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
    // Closing its input tells it to quit; it says bye as it stops.
    void AskToQuit() {
        close(input);
        input = -1;
    }
    bool Wait() {
        ended = waitpid(pid, nullptr, 0) == pid;
        return ended;
    }

    pid_t pid = -1;

private:
    int input = -1;
    bool ended = false;
};

std::vector<DiscoveredServer> ServersOf(TCPServerDiscoveryService const& service, pid_t pid) {
    std::vector<DiscoveredServer> found;
    for (DiscoveredServer const& server : service.GetServers()) {
        if (server.processID == static_cast<uint64_t>(pid))
            found.push_back(server);
    }
    return found;
}

// How a program left one viewer's list: when the viewer last heard it, as far as the test
// saw, and when it was no longer listed.
struct Departure {
    std::optional<Time> heard;
    std::optional<Time> goneBy;
    // Sooner than the silence limit after its last hello: only a bye removes it so.
    bool BeforeSilence() const {
        return heard && goneBy && *goneBy < *heard + TCPServerDiscoveryService::kSilenceLimit;
    }
};

enum class Ending { Quit, Kill };

// Ends the program and watches, until no viewer lists it, when each heard it last.
std::vector<Departure> End(ExampleProgram& program, Ending ending,
                           std::initializer_list<TCPServerDiscoveryService*> viewers) {
    std::vector<Departure> departures(viewers.size());
    if (ending == Ending::Quit)
        program.AskToQuit();
    else
        kill(program.pid, SIGKILL);
    auto const end = Clock::now() + 10s;
    for (bool listed = true; listed && Clock::now() < end; std::this_thread::sleep_for(1ms)) {
        listed = false;
        for (size_t i = 0; i < viewers.size(); ++i) {
            if (departures[i].goneBy)
                continue;
            std::vector<DiscoveredServer> const servers = ServersOf(*viewers.begin()[i], program.pid);
            if (servers.empty()) {
                departures[i].goneBy = Time::Now();
            } else {
                departures[i].heard = servers[0].lastSeen;
                listed = true;
            }
        }
    }
    EXPECT_TRUE(program.Wait());
    return departures;
}

TEST(TCPServerDiscoveryServiceTest, RealProgramsComeAndGo) {
    KESH_REQUIRE_PRIVATE_NETWORK();
    // This process's own library instance with a TCP output: it shares port 9960 with the
    // programs, and its hellos are never listed.
    void* const library = dlopen(VEAPI_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << dlerror();
    auto const initialize = reinterpret_cast<decltype(&veInitialize)>(dlsym(library, "veInitialize"));
    auto const setupTCPOutput = reinterpret_cast<decltype(&veSetupTCPOutput)>(dlsym(library, "veSetupTCPOutput"));
    auto const release = reinterpret_cast<decltype(&veRelease)>(dlsym(library, "veRelease"));
    ASSERT_TRUE(initialize && setupTCPOutput && release);
    ASSERT_NE(initialize(VEAPI_INTERFACE_VERSION, nullptr), nullptr);
    ASSERT_NE(setupTCPOutput("The viewer itself", true), 0xFFFF);

    CountingObserver observer;
    TCPServerDiscoveryService service(observer, LoopbackOnly);
    ASSERT_TRUE(service.SetRunningState(true));

    // A program that starts is listed once, under 127.0.0.1; a service that starts again
    // probes within about a second, and a program that is already running answers.
    ExampleProgram first;
    ASSERT_GT(first.pid, 0);
    ASSERT_TRUE(test::WaitUntil([&] { return !ServersOf(service, first.pid).empty(); }, 10s));
    // Beside the programs on their port, hearing the requests as they do.
    FakeHost const programsPort("0.0.0.0", 9960);
    ASSERT_TRUE(programsPort.bound);
    ASSERT_TRUE(service.SetRunningState(false));
    programsPort.Drain();
    ASSERT_TRUE(service.SetRunningState(true));
    EXPECT_TRUE(programsPort.ReceiveRequest(2s));
    ASSERT_TRUE(test::WaitUntil([&] { return !ServersOf(service, first.pid).empty(); }, 10s));
    std::vector<DiscoveredServer> const listed = ServersOf(service, first.pid);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].applicationName.GetView(), "VeApiExample");
    EXPECT_EQ(listed[0].address.ip.text.GetView(), "127.0.0.1");

    // A second program beside it: both answer every probe cycle, though three instances
    // of the library share port 9960, so neither expires.
    ExampleProgram second;
    ASSERT_TRUE(test::WaitUntil([&] { return !ServersOf(service, second.pid).empty(); }, 10s));
    std::this_thread::sleep_for(4s);
    EXPECT_EQ(ServersOf(service, first.pid).size(), 1u);
    EXPECT_EQ(ServersOf(service, second.pid).size(), 1u);
    EXPECT_EQ(ServersOf(service, getpid()).size(), 0u);
    EXPECT_EQ(service.GetServers().size(), 2u);

    // Quitting says bye: gone before its silence could have removed it. Killed: gone after
    // the silence limit.
    EXPECT_TRUE(End(first, Ending::Quit, {&service})[0].BeforeSilence());
    Departure const killed = End(second, Ending::Kill, {&service})[0];
    ASSERT_TRUE(killed.heard && killed.goneBy);
    EXPECT_FALSE(killed.BeforeSilence());
    EXPECT_TRUE(service.GetServers().empty());

    ASSERT_TRUE(service.SetRunningState(false));
    release();
}

std::vector<DiscoveredServer> ServersAt(TCPServerDiscoveryService const& service, uint16_t port) {
    std::vector<DiscoveredServer> found;
    for (DiscoveredServer const& server : service.GetServers()) {
        if (server.address.port == port && server.address.ip.text.GetView() == "127.0.0.1")
            found.push_back(server);
    }
    return found;
}

// Another user holds the viewers' port beside two viewers of this user, on 127.0.0.1 (which
// the system hands every datagram sent to that address) and on every address (bound last,
// as a viewer started later binds it), shares the programs' port as their own programs do,
// and announces a program of theirs under the name of this user's program. Every viewer,
// theirs too, hears this user's program come and go, and the program posing under its name
// is listed apart, as the other user's.
TEST(TCPServerDiscoveryServiceTest, AnotherUsersSocketsOnThePortTakeNoAnnouncement) {
    KESH_REQUIRE_PRIVATE_NETWORK();
    CountingObserver observer;
    TCPServerDiscoveryService first(observer, LoopbackOnly);
    TCPServerDiscoveryService second(observer, LoopbackOnly);
    ASSERT_TRUE(first.SetRunningState(true));
    ASSERT_TRUE(second.SetRunningState(true));
    test::OtherUserProcess nobody(
        {.onLoopback = true, .onWildcard = true, .onProgramsPort = true, .announcedName = "VeApiExample"});
    ASSERT_TRUE(nobody.IsReady());

    ExampleProgram example;
    ASSERT_GT(example.pid, 0);
    for (TCPServerDiscoveryService* viewer : {&first, &second}) {
        SCOPED_TRACE(viewer == &first ? "first viewer" : "second viewer");
        ASSERT_TRUE(test::WaitUntil(
            [&] {
                std::vector<DiscoveredServer> const own = ServersOf(*viewer, example.pid);
                return own.size() == 1 && own[0].ownerID == getuid();
            },
            10s));
        ASSERT_TRUE(test::WaitUntil(
            [&] {
                std::vector<DiscoveredServer> const posing = ServersAt(*viewer, nobody.GetAnnouncedPort());
                return posing.size() == 1 && posing[0].ownerID == test::OtherUserProcess::kNobody;
            },
            10s));
        EXPECT_EQ(ServersAt(*viewer, nobody.GetAnnouncedPort())[0].applicationName.GetView(), "VeApiExample");
        EXPECT_EQ(ServersOf(*viewer, example.pid)[0].applicationName.GetView(), "VeApiExample");
    }
    EXPECT_TRUE(test::WaitUntil([&] { return nobody.HeardHelloOf(static_cast<uint64_t>(example.pid)); }, 5s));

    // Its bye reaches every viewer: gone before its silence could have removed it.
    for (Departure const& departure : End(example, Ending::Quit, {&first, &second}))
        EXPECT_TRUE(departure.BeforeSilence());
    EXPECT_EQ(ServersAt(first, nobody.GetAnnouncedPort()).size(), 1u);
}

// Every address of this machine is the machine: another user's program that listens and
// announces itself on 127.0.0.2 is marked as theirs, as one on 127.0.0.1 is.
TEST(TCPServerDiscoveryServiceTest, ProgramsOnEveryLoopbackAddressAreMarkedWithTheirOwner) {
    KESH_REQUIRE_PRIVATE_NETWORK();
    CountingObserver observer;
    TCPServerDiscoveryService service(observer, LoopbackOnly);
    ASSERT_TRUE(service.SetRunningState(true));
    test::OtherUserProcess nobody({.announcedName = "VeApiExample", .listenAddress = "127.0.0.2"});
    ASSERT_TRUE(nobody.IsReady());
    std::string const address = "127.0.0.2:" + std::to_string(nobody.GetAnnouncedPort());
    EXPECT_TRUE(test::WaitUntil(
        [&] {
            for (DiscoveredServer const& server : service.GetServers()) {
                if (server.address.text.GetStdString() == address)
                    return server.ownerID == test::OtherUserProcess::kNobody;
            }
            return false;
        },
        10s))
        << testing::PrintToString(Listed(service));
}

// Another user takes aim at this user's program: listens on its port on every IPv6 address
// only, and ten times a second forges a bye for it and a hello under another name, from a
// socket of theirs and from the programs' port, which they share. The program stays listed,
// as this user's, under its own name.
TEST(TCPServerDiscoveryServiceTest, AnotherUserCanNeitherRenameNorUnmarkAProgram) {
    KESH_REQUIRE_PRIVATE_NETWORK();
    CountingObserver observer;
    TCPServerDiscoveryService service(observer, LoopbackOnly);
    ASSERT_TRUE(service.SetRunningState(true));
    ExampleProgram example;
    ASSERT_GT(example.pid, 0);
    ASSERT_TRUE(test::WaitUntil(
        [&] {
            std::vector<DiscoveredServer> const own = ServersOf(service, example.pid);
            return own.size() == 1 && own[0].ownerID == getuid();
        },
        10s));
    uint16_t const port = ServersOf(service, example.pid)[0].address.port;
    test::OtherUserProcess nobody(
        {.announcedName = "Renamed-by-nobody", .listenPort = port, .ipv6Only = true, .posedPort = port});
    test::OtherUserProcess fromProgramsPort(
        {.onProgramsPort = true, .announcedName = "Renamed-by-nobody", .posedPort = port});
    ASSERT_TRUE(nobody.IsReady() && fromProgramsPort.IsReady());
    // Thirty of its rounds against three answers of the program.
    for (auto const end = Clock::now() + 3s; Clock::now() < end;) {
        std::vector<DiscoveredServer> const listed = ServersAt(service, port);
        ASSERT_EQ(listed.size(), 1u);
        ASSERT_EQ(listed[0].applicationName.GetView(), "VeApiExample");
        ASSERT_EQ(listed[0].ownerID, getuid());
        std::this_thread::sleep_for(20ms);
    }
}

// Names stay as first heard, but the owner of a program's port speaks for it: once a socket
// of this user listens on the port, this user's hello renames the program there.
TEST(TCPServerDiscoveryServiceTest, TheOwnerOfItsPortRenamesAProgram) {
    KESH_REQUIRE_PRIVATE_NETWORK();
    CountingObserver observer;
    TCPServerDiscoveryService service(observer, LoopbackOnly);
    ASSERT_TRUE(service.SetRunningState(true));
    FakeHost const host("127.0.0.1");
    uint16_t port = 0;
    {
        Listener const gone;
        port = gone.port;
    }
    ASSERT_NE(port, 0);
    std::string const address = "127.0.0.1:" + std::to_string(port);
    host.Send(MakeHello(port, 1, "Old"));
    ASSERT_TRUE(test::WaitUntil([&] { return IsListed(service, address); }));

    Listener const program(port);
    ASSERT_EQ(program.port, port);
    // The service reads the system's sockets a few times a second at most.
    bool renamed = false;
    for (int i = 0; i < 100 && !renamed; ++i) {
        host.Send(MakeHello(port, 2, "New"));
        renamed = test::WaitUntil([&] { return Listed(service) == std::vector<std::string>{address + " New"}; }, 100ms);
    }
    EXPECT_TRUE(renamed) << testing::PrintToString(Listed(service));
}

// A program elsewhere, killed and restarted on the same port by another program or process,
// is listed under the new one's names at its first hello; its hellos alone only refresh it.
// No owner can be read there, so any hello from the address and port counts.
TEST(TCPServerDiscoveryServiceTest, AProgramElsewhereRestartedOnItsPortIsListedUnderItsNewNames) {
    KESH_REQUIRE_PRIVATE_NETWORK();
    // In a network of the test's own, made inside the private one, for this thread and the
    // service's: an address of no adapter the service knows of, another machine's as far as it
    // can tell.
    ASSERT_EQ(unshare(CLONE_NEWNET), 0);
    ASSERT_EQ(std::system("ip link set lo up && ip address add 10.77.0.2/32 dev lo"), 0);
    CountingObserver observer;
    TCPServerDiscoveryService service(observer, LoopbackOnly);
    ASSERT_TRUE(service.SetRunningState(true));
    FakeHost const elsewhere("10.77.0.2");
    ASSERT_TRUE(elsewhere.bound);
    std::string const address = "10.77.0.2:40000";
    elsewhere.Send(MakeHello(40000, 1, "SameOne"));
    ASSERT_TRUE(test::WaitUntil([&] { return IsListed(service, address); }));

    struct Restart {
        uint64_t processID;
        char const* name;
    };
    for (Restart const restart : {Restart{2, "SameTwo"}, Restart{3, "SameTwo"}}) {
        int const changes = observer.changes;
        elsewhere.Send(MakeHello(40000, restart.processID, restart.name));
        EXPECT_TRUE(test::WaitUntil([&] {
            std::vector<DiscoveredServer> const listed = service.GetServers();
            return listed.size() == 1 && listed[0].processID == restart.processID;
        })) << restart.processID;
        EXPECT_EQ(Listed(service), std::vector<std::string>{address + " " + restart.name});
        EXPECT_GT(observer.changes, changes);
    }
    // The same program again changes nothing.
    int const changes = observer.changes;
    elsewhere.Send(MakeHello(40000, 3, "SameTwo"));
    elsewhere.Send(MakeHello(40001, 3, "Marker"));
    ASSERT_TRUE(test::WaitUntil([&] { return IsListed(service, "10.77.0.2:40001"); }));
    EXPECT_EQ(observer.changes, changes + 1);
    EXPECT_EQ(Listed(service), (std::vector<std::string>{address + " SameTwo", "10.77.0.2:40001 Marker"}));
}

// Another user holds port 9961 alone: the service does not start and says so once, however
// often it is asked; once the port is free it starts.
TEST(TCPServerDiscoveryServiceTest, APortHeldByAnotherUserWaitsUntilFree) {
    KESH_REQUIRE_PRIVATE_NETWORK();
    CountingObserver observer;
    TCPServerDiscoveryService service(observer, LoopbackOnly);
    {
        test::OtherUserProcess holder({.holdExclusively = true, .announcedName = {}});
        ASSERT_TRUE(holder.IsReady());
        test::LogCapture log(6);
        EXPECT_FALSE(service.SetRunningState(true));
        EXPECT_TRUE(service.IsPortHeld());
        EXPECT_FALSE(service.SetRunningState(true));
        ASSERT_EQ(log.texts.size(), 1u);
        EXPECT_NE(log.texts[0].find("UDP port 9961 is held by another program"), std::string::npos) << log.texts[0];
    }
    EXPECT_TRUE(service.SetRunningState(true));
    EXPECT_FALSE(service.IsPortHeld());
    FakeHost const host("127.0.0.1");
    host.Send(MakeHello(5000, 1, "After"));
    EXPECT_TRUE(test::WaitUntil([&] { return IsListed(service, "127.0.0.1:5000"); }));
}

// The system's own tables as read: the program's end of a connection has the owner of the
// program's listener, another user's or this one's, also through an IPv6 listener's mapped
// address.
TEST(SocketTableLinuxTest, TheSystemsConnectionsHaveTheirOwners) {
    KESH_REQUIRE_PRIVATE_NETWORK();
    test::OtherUserProcess nobody({.announcedName = "Connected to"});
    ASSERT_TRUE(nobody.IsReady());
    Listener const own;
    int const dualStack = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 any{};
    any.sin6_family = AF_INET6;
    any.sin6_addr = in6addr_any;
    socklen_t length = sizeof(any);
    ASSERT_EQ(bind(dualStack, reinterpret_cast<sockaddr*>(&any), sizeof(any)), 0);
    ASSERT_EQ(listen(dualStack, 1), 0);
    ASSERT_EQ(getsockname(dualStack, reinterpret_cast<sockaddr*>(&any), &length), 0);

    struct Case {
        uint16_t port;
        uid_t owner;
    };
    Case const cases[] = {{nobody.GetAnnouncedPort(), test::OtherUserProcess::kNobody},
                          {own.port, getuid()},
                          {ntohs(any.sin6_port), getuid()}};
    for (Case const& c : cases) {
        SCOPED_TRACE(c.port);
        HostAddress const program(IPv4Number("127.0.0.1"), c.port);
        std::unique_ptr<SocketTCP> const connection = SocketTCP::CreateClientSocket(program);
        ASSERT_NE(connection, nullptr);
        std::optional<HostAddress> const local = connection->GetLocalAddress();
        std::optional<HostAddress> const peer = connection->GetPeerAddress();
        ASSERT_TRUE(local && peer);
        EXPECT_EQ(peer->text.GetView(), program.text.GetView());
        SocketTableLinux const table = SocketTableLinux::Read(SocketTableLinux::Protocol::TCP);
        EXPECT_EQ(table.FindListenerOwner(program.ip.number, program.port), c.owner);
        EXPECT_EQ(table.FindConnectionOwner(*peer, *local), c.owner);
        // This process's own end is a connection too, whoever the program is.
        EXPECT_EQ(table.FindConnectionOwner(*local, *peer), getuid());
    }
    close(dualStack);
}

}  // namespace
}  // namespace kesh
