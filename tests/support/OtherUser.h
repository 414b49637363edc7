#pragma once

#include <sys/types.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// Another user on the same machine, for tests of what one user's programs and viewers are
// safe from: a child process that runs as user nobody and holds UDP sockets on the viewers'
// discovery port 9961, as a neighbour who wants their hellos does. Needs root to become
// nobody; plain POSIX calls on loopback.
namespace kesh::test {

class OtherUserProcess {
public:
    static constexpr uid_t kNobody = 65534;

    struct Options {
        // 127.0.0.1:9961, shared: the most specific socket, which the system hands every
        // datagram sent to 127.0.0.1.
        bool onLoopback = false;
        // 0.0.0.0:9961, shared, as another user's viewer binds it: it reports the process
        // identifiers of the hellos it hears.
        bool onWildcard = false;
        // 0.0.0.0:9961 held alone, so that nobody else can bind the port.
        bool holdExclusively = false;
        // 0.0.0.0:9960, shared, as another user's instrumented program binds it; its hellos
        // and byes then go out from there.
        bool onProgramsPort = false;
        // When not empty: a TCP port of nobody's, announced under this name to the viewers
        // every 100 ms, as a program that poses as another's does.
        std::string announcedName;
        // Where its TCP port listens and its hellos come from.
        std::string listenAddress = "127.0.0.1";
        // The TCP port to take, tried again while another program still holds it (for up to
        // 30 s); 0 for one the system chooses. Taken also without announcing it.
        uint16_t listenPort = 0;
        // Its TCP port listens on every IPv6 address only (IPV6_V6ONLY), not on listenAddress.
        bool ipv6Only = false;
        // When not 0: the hellos announce this port (another program's) in place of its own,
        // each after a bye for it.
        uint16_t posedPort = 0;
    };

    explicit OtherUserProcess(Options const& options);
    // Ends the process and waits for it.
    ~OtherUserProcess();
    OtherUserProcess(OtherUserProcess const&) = delete;
    OtherUserProcess& operator=(OtherUserProcess const&) = delete;

    // Whether the process runs as nobody with every socket asked for.
    bool IsReady() const { return ready; }
    // Its own TCP port, 0 without one.
    uint16_t GetAnnouncedPort() const { return announcedPort; }
    // Whether its wildcard socket has heard a hello of that process.
    bool HeardHelloOf(uint64_t processID);
    void Stop();

private:
    void ReadReports();

    pid_t pid = -1;
    int control = -1;
    int reports = -1;
    bool ready = false;
    uint16_t announcedPort = 0;
    std::thread reader;
    std::mutex lock;
    std::vector<uint64_t> heard;
};

}  // namespace kesh::test
