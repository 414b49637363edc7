/*
 * Runs a child process as the user nobody that holds ports, listens, and sends and hears hellos,
 * so that tests can meet another user's program. The constructor prepares the hello, forks, and
 * waits for a three-byte report before it starts the reader thread. Two pipes join the processes:
 * the child ends when the control pipe closes, and the report pipe carries first that report and
 * then eight bytes for each hello heard. The reader thread collects those identifiers under a lock
 * for HeardHelloOf.
 */
#include "tests/support/OtherUser.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kesh::test {
namespace {

constexpr uint16_t kViewerPort = 9961;
constexpr uint16_t kProgramsPort = 9960;
constexpr size_t kMaxHello = 160;

sockaddr_in Address(char const* host, uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    inet_pton(AF_INET, host, &address.sin_addr);
    return address;
}

int BindDatagramSocket(char const* host, bool shared, uint16_t port = kViewerPort) {
    int const handle = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int const on = 1;
    // Sharing a UDP port needs this option on each socket bound to it. A socket without it can't
    // join a held port, and keeps later ones out.
    if (shared)
        setsockopt(handle, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    sockaddr_in const address = Address(host, port);
    if (handle < 0 || bind(handle, reinterpret_cast<sockaddr const*>(&address), sizeof(address)) != 0)
        return -1;
    return handle;
}

int64_t NowMillis() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t{now.tv_sec} * 1000 + now.tv_nsec / 1'000'000;
}

// The listening socket of the options, with its port; -1 when it can't be made in time.
int Listen(OtherUserProcess::Options const& options, uint16_t& port) {
    // A port still held by another socket is tried again every 10 ms for up to 30 s; any other
    // error ends the attempt at once.
    int64_t const end = NowMillis() + 30'000;
    for (;;) {
        sockaddr_storage address{};
        socklen_t length = sizeof(sockaddr_in);
        int const listener = socket(options.ipv6Only ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (options.ipv6Only) {
            auto& ipv6 = reinterpret_cast<sockaddr_in6&>(address);
            ipv6.sin6_family = AF_INET6;
            ipv6.sin6_port = htons(options.listenPort);
            ipv6.sin6_addr = in6addr_any;
            length = sizeof(ipv6);
            int const on = 1;
            // Keeps the socket to IPv6 alone, so a connection to an IPv4 address does not reach it
            // through the wildcard.
            setsockopt(listener, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof(on));
        } else {
            reinterpret_cast<sockaddr_in&>(address) = Address(options.listenAddress.c_str(), options.listenPort);
        }
        auto* const generic = reinterpret_cast<sockaddr*>(&address);
        if (listener >= 0 && bind(listener, generic, length) == 0 && listen(listener, 4) == 0 &&
            getsockname(listener, generic, &length) == 0) {
            // The port lies at the same place in both families' addresses.
            port = ntohs(reinterpret_cast<sockaddr_in const&>(address).sin_port);
            return listener;
        }
        // Read before close, which may overwrite errno.
        bool const held = errno == EADDRINUSE;
        close(listener);
        if (!held || NowMillis() > end)
            return -1;
        timespec const pause{0, 10'000'000};
        nanosleep(&pause, nullptr);
    }
}

// The process identifier of a hello, or 0 for anything else.
uint64_t HelloProcessID(uint8_t const* datagram, size_t size) {
    if (size < 5 || datagram[0] != 2)
        return 0;
    // Five bytes come first, then two zero-terminated texts, two bytes of port and six of process
    // identifier. With the texts "pc" and "Bob" the position ends at 5 + 3 + 4 = 12, the size must
    // be 20, and the identifier lies in bytes 14 to 19.
    size_t position = 5;
    for (int text = 0; text < 2; ++text) {
        while (position < size && datagram[position] != 0)
            ++position;
        ++position;
    }
    // A text without its zero pushes the position past the size, so it is refused here before any
    // byte is read there.
    if (position + 8 != size)
        return 0;
    uint64_t processID = 0;
    // Lowest byte first: 0x39, 0x30 and four zeros give 0x3039, which is 12345.
    for (size_t i = 0; i < 6; ++i)
        processID |= uint64_t{datagram[position + 2 + i]} << (8 * i);
    return processID;
}

// The child, as nobody. Only system calls from here on: the parent's other threads may have
// held locks at the fork.
[[noreturn]] void RunChild(OtherUserProcess::Options const& options, uint8_t* hello, size_t helloSize,
                           size_t portOffset, int control, int reports) {
    // A first byte of 0 makes the constructor return without setting `ready`. _exit skips the exit
    // handlers copied from the parent.
    auto fail = [&] {
        uint8_t const report[3] = {0, 0, 0};
        (void)!write(reports, report, sizeof(report));
        _exit(1);
    };
    // The user goes last: once it is nobody, the process may no longer change its groups.
    if (setgroups(0, nullptr) != 0 || setgid(OtherUserProcess::kNobody) != 0 ||
        setuid(OtherUserProcess::kNobody) != 0)
        fail();
    // The descriptor is not kept, yet the socket stays open and holds its port until the process
    // ends.
    if (options.onLoopback && BindDatagramSocket("127.0.0.1", true) < 0)
        fail();
    int wildcard = -1;
    if (options.onWildcard && (wildcard = BindDatagramSocket("0.0.0.0", true)) < 0)
        fail();
    if (options.holdExclusively && BindDatagramSocket("0.0.0.0", false) < 0)
        fail();
    int programsPort = -1;
    if (options.onProgramsPort && (programsPort = BindDatagramSocket("0.0.0.0", true, kProgramsPort)) < 0)
        fail();
    uint16_t port = 0;
    // A listener is made when a port was asked for, or when a hello must announce one of its own.
    // With a posed port the hello carries that number and needs no listener.
    if ((options.listenPort != 0 || (helloSize > 0 && options.posedPort == 0)) && Listen(options, port) < 0)
        fail();
    uint16_t const announced = options.posedPort != 0 ? options.posedPort : port;
    // The port ends the message, low byte first: 9961 is 0x26E9 and becomes 0xE9, 0x26.
    uint8_t const bye[7] = {11, 0, 0, 0, 2, static_cast<uint8_t>(announced), static_cast<uint8_t>(announced >> 8)};
    int sender = -1;
    if (helloSize > 0) {
        hello[portOffset] = static_cast<uint8_t>(announced);
        hello[portOffset + 1] = static_cast<uint8_t>(announced >> 8);
        uint64_t const self = static_cast<uint64_t>(getpid());
        for (size_t i = 0; i < 6; ++i)
            hello[portOffset + 2 + i] = static_cast<uint8_t>(self >> (8 * i));
        // From the programs' port when it holds it, as another user's program would.
        sender = programsPort >= 0 ? programsPort : socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        int const on = 1;
        setsockopt(sender, SOL_SOCKET, SO_BROADCAST, &on, sizeof(on));
        // Binding to the listening address with port 0 makes the hellos come from that address,
        // from a port the system picks.
        sockaddr_in const from = Address(options.listenAddress.c_str(), 0);
        if (programsPort < 0 && bind(sender, reinterpret_cast<sockaddr const*>(&from), sizeof(from)) != 0)
            fail();
    }
    // Sent only after every requested socket is bound, so a ready parent can rely on the ports
    // being held. It carries the real listening port, not the posed one, and 0 without a listener.
    uint8_t const report[3] = {1, static_cast<uint8_t>(port), static_cast<uint8_t>(port >> 8)};
    if (write(reports, report, sizeof(report)) != sizeof(report))
        _exit(1);
    int64_t lastSent = 0;
    for (;;) {
        // poll skips an entry whose descriptor is -1, so a child without the wildcard socket just
        // waits on the control pipe. The 20 ms limit lets the sending below come round.
        pollfd entries[2] = {{control, POLLIN, 0}, {wildcard, POLLIN, 0}};
        if (poll(entries, 2, 20) > 0) {
            // The parent closed its end, or went.
            if (entries[0].revents != 0)
                _exit(0);
            uint8_t datagram[2400];
            ssize_t const size = recv(wildcard, datagram, sizeof(datagram), MSG_DONTWAIT);
            uint64_t const heard = size > 0 ? HelloProcessID(datagram, static_cast<size_t>(size)) : 0;
            if (heard != 0 && write(reports, &heard, sizeof(heard)) != sizeof(heard))
                _exit(1);
        }
        // Starting from 0 lets the first hello go out at once; later ones follow at least 100 ms
        // apart.
        if (sender >= 0 && NowMillis() - lastSent >= 100) {
            lastSent = NowMillis();
            for (char const* viewers : {"127.0.0.1", "127.255.255.255"}) {
                sockaddr_in const to = Address(viewers, kViewerPort);
                if (options.posedPort != 0)
                    sendto(sender, bye, sizeof(bye), 0, reinterpret_cast<sockaddr const*>(&to), sizeof(to));
                sendto(sender, hello, helloSize, 0, reinterpret_cast<sockaddr const*>(&to), sizeof(to));
            }
        }
    }
}

}  // namespace

OtherUserProcess::OtherUserProcess(Options const& options) {
    // The hello is made before the fork; the child fills in its port and process.
    uint8_t hello[kMaxHello] = {};
    size_t helloSize = 0;
    size_t portOffset = 0;
    if (!options.announcedName.empty()) {
        char host[65] = {};
        gethostname(host, sizeof(host) - 1);
        hello[0] = 2;
        hello[4] = 2;  // version 2.0.0, little-endian
        helloSize = 5;
        // The array is zeroed, so stepping one past each text leaves its terminator. Both texts
        // are at most 64 bytes, which makes 5 + 65 + 65 + 8 = 143 at most, within kMaxHello.
        for (std::string const& text : {std::string(host), options.announcedName.substr(0, 64)}) {
            std::memcpy(hello + helloSize, text.data(), text.size());
            helloSize += text.size() + 1;
        }
        portOffset = helloSize;
        helloSize += 8;
    }
    int controlEnds[2];
    int reportEnds[2];
    if (pipe2(controlEnds, O_CLOEXEC) != 0)
        return;
    if (pipe2(reportEnds, O_CLOEXEC) != 0) {
        close(controlEnds[0]);
        close(controlEnds[1]);
        return;
    }
    pid = fork();
    if (pid == 0) {
        // Were the child to keep its copy of the control pipe's writing end, it would never notice
        // the parent closing it.
        close(controlEnds[1]);
        close(reportEnds[0]);
        RunChild(options, hello, helloSize, portOffset, controlEnds[0], reportEnds[1]);
    }
    close(controlEnds[0]);
    // With this copy open, a read would not end when the child dies, and both the constructor and
    // the reader thread could wait forever.
    close(reportEnds[1]);
    control = controlEnds[1];
    reports = reportEnds[0];
    uint8_t report[3] = {};
    // Waits until the child reports or ends. After a failure the pipe ends and the process are
    // still held, and Stop releases them.
    if (pid < 0 || read(reports, report, sizeof(report)) != sizeof(report) || report[0] != 1)
        return;
    ready = true;
    announcedPort = static_cast<uint16_t>(report[1] | report[2] << 8);
    // Started after the three-byte report has been taken, so its reads of eight bytes line up with
    // the identifiers.
    reader = std::thread([this] { ReadReports(); });
}

OtherUserProcess::~OtherUserProcess() {
    Stop();
}

// The order matters: closing the control pipe ends the child, the child's end closes the report
// pipe, and that ends the reader. Only then is the descriptor it reads from closed. Each step
// checks its own state, so a second call, such as the destructor's, does nothing.
void OtherUserProcess::Stop() {
    if (control >= 0)
        close(control);
    control = -1;
    if (pid > 0) {
        waitpid(pid, nullptr, 0);
        pid = -1;
    }
    if (reader.joinable())
        reader.join();
    if (reports >= 0)
        close(reports);
    reports = -1;
}

bool OtherUserProcess::HeardHelloOf(uint64_t processID) {
    // The reader thread may be adding to the list at this moment. A false answer means not heard
    // so far.
    std::lock_guard const hold(lock);
    for (uint64_t const heardID : heard) {
        if (heardID == processID)
            return true;
    }
    return false;
}

void OtherUserProcess::ReadReports() {
    uint64_t processID = 0;
    // Ends when the child has ended and so closed its end.
    while (read(reports, &processID, sizeof(processID)) == sizeof(processID)) {
        std::lock_guard const hold(lock);
        heard.push_back(processID);
    }
}

}  // namespace kesh::test
