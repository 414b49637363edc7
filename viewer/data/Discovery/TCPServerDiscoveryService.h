#pragma once

#include "viewer/data/Discovery/SocketTableLinux.h"

#include "kesh-network/HostAddress.h"
#include "kesh-network/NetworkAdapter.h"
#include "kesh-core/ArrayProxy.h"
#include "kesh-core/String.h"
#include "kesh-core/Threading/CriticalSection.h"
#include "kesh-core/Threading/Thread.h"
#include "kesh-core/Time.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

namespace kesh {

class ObserverDiscoveredServers;
class SocketUDP;

// One instrumented program that announced its TCP output.
struct DiscoveredServer {
    String hostName;
    String applicationName;
    // The address the hello came from, with the TCP port it announced.
    HostAddress address;
    // The low 48 bits of the program's process identifier.
    uint64_t processID = 0;
    // When its latest hello arrived.
    Time lastSeen;
    // Heard from an address of this machine: the loop-back addresses (127.0.0.0/8) or an
    // address of one of its network adapters.
    bool local = false;
    // For a program on this machine: the user whose socket takes connections on the port it
    // announced, whatever it claims. Empty for programs elsewhere, and while no socket, or
    // sockets of several users, listen there.
    std::optional<uint32_t> ownerID;
};

// Finds the programs on this machine and the local network that offer a TCP output. While
// running, it listens on UDP port 9961 (shared with the other viewers on the machine, which
// all hear the hellos and byes that programs broadcast when they start and stop) and once a
// second sends a one-byte request to port 9960 on the broadcast address of every network
// adapter that is not ignored. The requests go out from a socket of its own on a port the
// system chooses, so that the hellos that answer them come back to this viewer alone.
// A program stays listed until its bye or 2.5 s of silence. Every change of the list is
// told to the observer. SetRunningState, GetServers, SetIgnoredAdapters, IsPortHeld, SetOwner
// and the destructor are called from the main thread; the service's own thread does the rest.
//
// Any user of this machine can send datagrams from its addresses, so for a program on this
// machine the service believes the owner of the socket that takes connections on its port.
// A hello about the port from another user's socket is dropped; one whose sender is unknown
// (the programs' discovery port 9960, which every user's programs share, counts as unknown)
// may list a program but never renames one; the owner's hellos set the names, so that what
// another user announced in the program's place gives way at its next answer. While the port
// is held, only the owner's bye counts. Programs announce themselves from a port of their own
// for this. A program elsewhere has no owner to read: a hello from its address and port that
// names another program or process replaces its row, as a program restarted on that port.
class TCPServerDiscoveryService : public Thread {
public:
    using AdapterEnumerator = std::function<std::vector<NetworkAdapter>()>;

    static constexpr char const* kListenPort = "9961";
    static constexpr Time kProbeInterval = Time::FromSeconds(1);
    static constexpr Time kSilenceLimit = Time::FromMillis(2500);
    static constexpr uint32_t kOldestVersion = 0x02000000;
    // More programs than anyone can pick from: hellos of further ones are refused until some
    // leave, so a flood of forged hellos cannot grow the list without end. A program of the
    // viewer's own user on this machine (the owner of the port it announces) is
    // never refused while the list holds others: it takes the place of the one heard from
    // least recently among them, so that other users' programs never hide the user's own.
    static constexpr size_t kMaxServers = 256;
    // Refused programs are counted apart while they go on announcing, up to this many.
    static constexpr size_t kMaxRefusedCounted = 4096;
    static constexpr Time kSocketsRefresh = Time::FromMillis(100);

    // Not running. `enumerateAdapters` lists the adapters to probe, the loop-back entry
    // first; by default NetworkAdapter::EnumerateAdapters(true).
    explicit TCPServerDiscoveryService(ObserverDiscoveredServers& observer, AdapterEnumerator enumerateAdapters = {});
    // Stops the service first.
    ~TCPServerDiscoveryService() override;

    // Starts or stops the service; true when it is in the asked state afterwards. Stopping
    // empties the list without telling the observer.
    bool SetRunningState(bool shouldRun);
    // Opens the sockets and starts the thread; true when running. False when a socket
    // cannot be made (the reason logged where the socket layer knows it) or the thread
    // cannot be started, and when another program holds port 9961 so that it cannot be
    // shared: IsPortHeld then tells so, and a later start may find the port free (one line
    // is logged when the port is first found held, none on the attempts after it).
    bool Start();
    // Whether the latest start failed because another program holds port 9961.
    bool IsPortHeld() const { return portHeld; }
    // Adapter names never probed, from the next probe cycle on. Any state.
    void SetIgnoredAdapters(ArrayProxy<String const> names);
    // A copy of the list, in the order in which the programs were first heard.
    std::vector<DiscoveredServer> GetServers() const;
    // The programs whose hellos were refused for want of room, and which have announced
    // themselves within the silence limit.
    size_t GetRefusedCount() const;
    // Marks the listed program on this machine at that address with the owner of its port
    // found since (when connecting to it), until its next hello; tells the observer when
    // that changes the mark. Nothing for an address not listed or not on this machine.
    void SetOwner(HostAddress const& address, std::optional<uint32_t> owner);
    // Makes the thread probe on its next pass instead of when the current cycle is due, so
    // that changed settings show at once. Any thread.
    void ResetNextProbe() { probeRequested.store(true, std::memory_order_release); }

    // Where the requests of one probe cycle go: for each address of each adapter in order,
    // its subnet's broadcast address; for the loop-back address, itself and the loop-back
    // broadcast address 127.255.255.255. Programs on one machine share port 9960, and the
    // system hands a datagram sent to 127.0.0.1 to one of them only; the loop-back
    // broadcast reaches them all and never leaves the machine.
    static std::vector<IPv4Number> GetProbeDestinations(std::vector<NetworkAdapter> const& probed);

private:
    void Run() override;
    // Waits at most that long for datagrams, and handles those that came.
    void TakeDatagrams(int timeoutMillis);
    // Waits at most that long for a datagram on either socket; true when one may wait.
    bool WaitForDatagrams(int timeoutMillis) const;
    // Takes what waits on the socket into `received`.
    void ReceiveDatagrams(SocketUDP& from);
    // Handles the datagrams received, all of which had come by `now`.
    void HandleDatagrams(Time now);
    void HandleBye(std::span<uint8_t const> datagram, HostAddress const& sender, Time now);
    void HandleHello(std::span<uint8_t const> datagram, HostAddress const& sender, Time now);
    // Who speaks in a datagram from `sender`, received by `now`, about the program at
    // `address` on this machine: the owner of the program's port and the owner of the socket
    // that sent it (empty when unknown).
    struct Speakers {
        std::optional<uid_t> portOwner;
        std::optional<uid_t> sender;
        bool SenderIsOwner() const { return portOwner && portOwner == sender; }
    };
    Speakers FindSpeakers(HostAddress const& address, HostAddress const& sender, Time now);
    void ProbeAdapters();
    // 127.0.0.0/8 or an address of an adapter of the latest enumeration, ignored ones too.
    bool IsThisMachine(IPv4Number const& address) const;
    // Reads this machine's sockets again when the latest read is older than kSocketsRefresh,
    // so that a flood of announcements costs a few reads a second.
    void RefreshSockets(Time now);
    void ReadSockets();
    void ExpireServers(Time now);
    // Under `lock`, with the list full: makes room for a program of the viewer's user on
    // this machine by dropping another user's; false when the program is not the user's or
    // no other one is listed.
    bool MakeRoomForOwnProgram(HostAddress const& address, Time now);
    void NoteRefused(HostAddress const& address, Time now);

    ObserverDiscoveredServers& observer;
    AdapterEnumerator const enumerateAdapters;
    // Made and destroyed only while the thread does not run; the thread's own meanwhile.
    // `socket` hears on port 9961 what programs broadcast to every viewer; `probeSocket`
    // sends the requests and hears the answers to them.
    std::unique_ptr<SocketUDP> socket;
    std::unique_ptr<SocketUDP> probeSocket;
    bool portHeld = false;
    // Set by SetRunningState before it shuts the socket down to end the thread.
    std::atomic<bool> stopping{false};
    std::atomic<bool> probeRequested{false};
    // Guards ignoredAdapters and servers.
    CriticalSection lock;
    std::vector<String> ignoredAdapters;
    std::vector<DiscoveredServer> servers;
    // The refused programs by address, with their latest hello.
    std::unordered_map<std::string, Time> refused;
    // The service's thread only: when the next probe cycle is due, and the adapters of the
    // latest cycle (less the ignored ones).
    Time nextEnumeration;
    // When the latest probe cycle ran.
    std::optional<Time> lastProbe;
    std::vector<NetworkAdapter> adapters;
    std::vector<uint32_t> ownAddresses;
    // The datagrams of one pass, one after the other, and where each lies.
    struct ReceivedDatagram {
        size_t offset = 0;
        size_t size = 0;
        HostAddress sender;
    };
    std::vector<uint8_t> receivedBytes;
    std::vector<ReceivedDatagram> received;
    bool warnedListFull = false;
    SocketTableLinux tcpSockets;
    SocketTableLinux udpSockets;
    // When the latest read of the sockets began.
    std::optional<Time> socketsReadAt;
};

}  // namespace kesh
