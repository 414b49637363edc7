#include "viewer/data/Discovery/TCPServerDiscoveryService.h"

#include "viewer/data/Discovery/DiscoveryDatagrams.h"
#include "viewer/data/Discovery/ObserverDiscoveredServers.h"
#include "kesh-network/Socket/SocketUDP.h"
#include "kesh-core/Logging/Logger.h"
#include "kesh-core/Threading/ScopedLock.h"
#include "VeApi/NetworkMessageLayout.h"

#include <arpa/inet.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <algorithm>
#include <system_error>

namespace kesh {

namespace {

// The longest wait for datagrams in one pass. SetRunningState wakes the thread at once; a
// stop through the plain Thread interface is seen within this time.
constexpr int64_t kMaxWaitMillis = 100;
// Datagrams handled in one pass at most, so that a flood cannot hold off the probe cycle
// or a stop request.
constexpr int kMaxDatagramsPerPass = 256;
// Larger than any datagram of the protocol; a longer one arrives cut and is dropped.
constexpr size_t kReceiveBufferSize = 2400;
constexpr char const* kLoopbackBroadcast = "127.255.255.255";

}  // namespace

TCPServerDiscoveryService::TCPServerDiscoveryService(ObserverDiscoveredServers& serversObserver,
                                                     AdapterEnumerator enumerator)
    : Thread("TCPServerDiscoveryService"),
      observer(serversObserver),
      enumerateAdapters(enumerator ? std::move(enumerator)
                                   : AdapterEnumerator([] { return NetworkAdapter::EnumerateAdapters(true); })) {}

TCPServerDiscoveryService::~TCPServerDiscoveryService() {
    SetRunningState(false);
}

bool TCPServerDiscoveryService::Start() {
    if (IsRunning())
        return true;
    // Replaces, and so closes, the sockets of an earlier failed start.
    probeSocket.reset();
    int bindError = 0;
    socket = SocketUDP::Create(kListenPort, false, &bindError);
    if (!socket) {
        bool const held = bindError == EADDRINUSE;
        if (held && !portHeld)
            Logger::Instance().Print(LogLevel::Warning, KESH_LOCATION, "UDP port ", kListenPort,
                                     " is held by another program; discovery waits for it.");
        else if (!held && bindError != 0)
            Logger::Instance().Print(LogLevel::Error, KESH_LOCATION, "Could not bind server's socket, error: ",
                                     std::strerror(bindError), ".");
        portHeld = held;
        return false;
    }
    portHeld = false;
    // Not shared: the answers to this viewer's requests come back to it alone.
    probeSocket = SocketUDP::Create(nullptr, true);
    if (!socket->SetBroadcast(true) || !probeSocket || !probeSocket->SetBroadcast(true))
        return false;
    stopping.store(false, std::memory_order_release);
    try {
        Thread::Start();
    } catch (std::system_error const& error) {
        Logger::Instance().Print(LogLevel::Error, KESH_LOCATION, "Could not start the discovery thread: ",
                                 error.what());
        return false;
    }
    return true;
}

bool TCPServerDiscoveryService::SetRunningState(bool shouldRun) {
    if (shouldRun == IsRunning())
        return true;
    if (shouldRun)
        return Start();
    // Shutting the socket down wakes the thread from its wait for datagrams.
    stopping.store(true, std::memory_order_release);
    socket->Shutdown();
    Stop(kWaitForever);
    socket.reset();
    probeSocket.reset();
    adapters.clear();
    ScopedLock guard(lock);
    servers.clear();
    refused.clear();
    return true;
}

void TCPServerDiscoveryService::SetIgnoredAdapters(ArrayProxy<String const> names) {
    ScopedLock guard(lock);
    ignoredAdapters.assign(names.begin(), names.end());
}

std::vector<DiscoveredServer> TCPServerDiscoveryService::GetServers() const {
    ScopedLock guard(lock);
    return servers;
}

size_t TCPServerDiscoveryService::GetRefusedCount() const {
    ScopedLock guard(lock);
    return refused.size();
}

std::vector<IPv4Number> TCPServerDiscoveryService::GetProbeDestinations(std::vector<NetworkAdapter> const& probed) {
    uint32_t const loopback = IPv4Number(NetworkAdapter::kLoopbackAddress).number;
    std::vector<IPv4Number> destinations;
    for (NetworkAdapter const& adapter : probed) {
        for (AdapterAddress const& entry : adapter.addresses) {
            if (entry.address.number == loopback) {
                destinations.push_back(entry.address);
                destinations.emplace_back(kLoopbackBroadcast);
            } else {
                destinations.push_back(GetSubnetBroadcastAddress(entry.address, entry.subnetMask));
            }
        }
    }
    return destinations;
}

void TCPServerDiscoveryService::Run() {
    while (!IsStopRequested() && !stopping.load(std::memory_order_acquire)) {
        Time const now = Time::Now();
        if (probeRequested.exchange(false, std::memory_order_acq_rel))
            nextEnumeration = Time();
        if (now > nextEnumeration) {
            // A program is silent when it leaves probes unanswered. A pass that comes late, as
            // one of a thread kept from a processor does, counts the silence up to when the
            // cycle was due only: the probes not sent meanwhile leave nobody out. What came
            // meanwhile counts before the expiry: a program whose hellos wait unread has not
            // been silent.
            Time const due = lastProbe ? std::min(now, *lastProbe + kProbeInterval) : now;
            lastProbe = now;
            nextEnumeration = now + kProbeInterval;
            TakeDatagrams(0);
            ProbeAdapters();
            ExpireServers(due);
        }
        // Asleep until a datagram comes, the next probe cycle is due (a millisecond late, so
        // that it is due then) or SetRunningState shuts the socket down to stop the thread.
        Time const untilProbe = nextEnumeration - now;
        TakeDatagrams(static_cast<int>(std::min<int64_t>(untilProbe.GetNanos() / 1'000'000 + 1, kMaxWaitMillis)));
    }
    adapters.clear();
}

void TCPServerDiscoveryService::TakeDatagrams(int timeoutMillis) {
    if (!WaitForDatagrams(timeoutMillis))
        return;
    ReceiveDatagrams(*probeSocket);
    ReceiveDatagrams(*socket);
    HandleDatagrams(Time::Now());
}

bool TCPServerDiscoveryService::WaitForDatagrams(int timeoutMillis) const {
    // poll, not select: descriptors above 1023 are fine. A shut-down socket reads as ready.
    pollfd entries[] = {{socket->GetDescriptor(), POLLIN, 0}, {probeSocket->GetDescriptor(), POLLIN, 0}};
    return poll(entries, 2, timeoutMillis) > 0;
}

void TCPServerDiscoveryService::ReceiveDatagrams(SocketUDP& from) {
    uint8_t buffer[kReceiveBufferSize];
    size_t size = 0;
    HostAddress sender;
    for (int count = 0; count < kMaxDatagramsPerPass; ++count) {
        if (!from.ReadFrom(buffer, sizeof(buffer), size, sender) || size == 0)
            return;
        received.push_back({receivedBytes.size(), size, sender});
        receivedBytes.insert(receivedBytes.end(), buffer, buffer + size);
    }
}

void TCPServerDiscoveryService::HandleDatagrams(Time now) {
    for (ReceivedDatagram const& entry : received) {
        std::span<uint8_t const> const datagram(receivedBytes.data() + entry.offset, entry.size);
        switch (static_cast<NetworkMessageType>(datagram[0])) {
            case NetworkMessageType::DiscoveryBye: HandleBye(datagram, entry.sender, now); break;
            case NetworkMessageType::DiscoveryHello: HandleHello(datagram, entry.sender, now); break;
            // Requests of other viewers and everything else.
            default: break;
        }
    }
    received.clear();
    receivedBytes.clear();
}

void TCPServerDiscoveryService::HandleBye(std::span<uint8_t const> datagram, HostAddress const& sender, Time now) {
    std::optional<uint16_t> const port = DiscoveryDatagrams::ParseBye(datagram);
    if (!port)
        return;
    HostAddress const address(sender.ip, *port);
    if (IsThisMachine(sender.ip)) {
        // While the program's port is held, only its owner can say that it has gone.
        Speakers const speakers = FindSpeakers(address, sender, now);
        if (speakers.portOwner && !speakers.SenderIsOwner())
            return;
    }
    ScopedLock guard(lock);
    auto const server = std::find_if(servers.begin(), servers.end(),
                                     [&](DiscoveredServer const& known) { return known.address == address; });
    if (server == servers.end())
        return;
    servers.erase(server);
    observer.DiscoveredServersChanged();
}

void TCPServerDiscoveryService::HandleHello(std::span<uint8_t const> datagram, HostAddress const& sender, Time now) {
    std::optional<DiscoveryHello> hello = DiscoveryDatagrams::ParseHello(datagram);
    if (!hello || hello->version < kOldestVersion)
        return;
    if (sender.ip.text.GetView() == NetworkAdapter::kLoopbackAddress) {
        // The library that this viewer itself has loaded.
        if (hello->processID == static_cast<uint64_t>(getpid()))
            return;
    } else {
        // This machine's own broadcast copy of a hello that also arrives through 127.0.0.1.
        for (NetworkAdapter const& adapter : adapters) {
            for (AdapterAddress const& entry : adapter.addresses) {
                if (entry.address.number == sender.ip.number)
                    return;
            }
        }
    }
    HostAddress address(sender.ip, hello->port);
    bool const local = IsThisMachine(sender.ip);
    // Whose program it is on this machine: the owner of the port, whatever the hello says.
    std::optional<uint32_t> owner;
    // The hello comes from a socket of that owner: the program's own word, or one of the
    // same user's.
    bool ownWord = false;
    if (local) {
        Speakers const speakers = FindSpeakers(address, sender, now);
        // Another user speaking for the program: neither listed nor kept alive.
        if (speakers.portOwner && speakers.sender && !speakers.SenderIsOwner())
            return;
        owner = speakers.portOwner;
        ownWord = speakers.SenderIsOwner();
    }
    ScopedLock guard(lock);
    bool changed = false;
    if (!local) {
        // No owner can be read for a program elsewhere: a hello from its address and port
        // naming another program or process is a new program there (one restarted on the same
        // port), listed afresh under its own name.
        changed = std::erase_if(servers, [&](DiscoveredServer const& server) {
                      return server.address == address &&
                             (server.hostName != hello->hostName || server.applicationName != hello->applicationName ||
                              server.processID != hello->processID);
                  }) > 0;
    }
    bool known = false;
    for (DiscoveredServer& server : servers) {
        if (!(server.address == address))
            continue;
        // The owner follows the port. On this machine the names stay as first heard, even when
        // a new program took the port, but for the program's own word.
        server.lastSeen = now;
        changed = changed || server.ownerID != owner;
        server.ownerID = owner;
        if (ownWord && (server.hostName != hello->hostName || server.applicationName != hello->applicationName ||
                        server.processID != hello->processID)) {
            server.hostName = hello->hostName;
            server.applicationName = hello->applicationName;
            server.processID = hello->processID;
            changed = true;
        }
        known = true;
    }
    if (changed)
        observer.DiscoveredServersChanged();
    if (known)
        return;
    if (servers.size() >= kMaxServers && !MakeRoomForOwnProgram(address, now)) {
        if (!warnedListFull)
            Logger::Instance().Print(LogLevel::Warning, KESH_LOCATION, "Discovery list full at ", kMaxServers,
                                     " programs; ignoring hellos of further ones.");
        warnedListFull = true;
        NoteRefused(address, now);
        return;
    }
    warnedListFull = false;
    refused.erase(address.text.GetStdString());
    servers.push_back({std::move(hello->hostName), std::move(hello->applicationName), std::move(address),
                       hello->processID, now, local, owner});
    observer.DiscoveredServersChanged();
}

void TCPServerDiscoveryService::ProbeAdapters() {
    adapters = enumerateAdapters();
    ownAddresses.clear();
    for (NetworkAdapter const& adapter : adapters) {
        for (AdapterAddress const& entry : adapter.addresses)
            ownAddresses.push_back(entry.address.number);
    }
    {
        ScopedLock guard(lock);
        std::erase_if(adapters, [&](NetworkAdapter const& adapter) {
            return std::any_of(ignoredAdapters.begin(), ignoredAdapters.end(),
                               [&](String const& ignored) { return ignored.GetView() == adapter.name.GetView(); });
        });
    }
    uint8_t const request = static_cast<uint8_t>(NetworkMessageType::DiscoveryRequest);
    for (IPv4Number& destination : GetProbeDestinations(adapters)) {
        // A failed send is logged by the socket; the next cycle tries again.
        probeSocket->WriteTo(&request, sizeof(request),
                             HostAddress(std::move(destination), NetworkMessages::kLibraryDiscoveryPort));
    }
}

bool TCPServerDiscoveryService::IsThisMachine(IPv4Number const& address) const {
    // The number is in network byte order: its first byte is the address's first.
    if ((ntohl(address.number) >> 24) == 127)
        return true;
    return std::find(ownAddresses.begin(), ownAddresses.end(), address.number) != ownAddresses.end();
}

void TCPServerDiscoveryService::RefreshSockets(Time now) {
    if (!socketsReadAt || now - *socketsReadAt >= kSocketsRefresh)
        ReadSockets();
}

void TCPServerDiscoveryService::ReadSockets() {
    socketsReadAt = Time::Now();
    // The senders before and after the listeners. A program makes the socket it announces
    // itself from before its listener and closes it after (the library does): a read that
    // meets the program starting or stopping finds its sender whenever it finds its listener.
    // Else a bye could meet a listener whose sender had gone, or not come yet, and not be
    // believed while the port seemed held.
    udpSockets = SocketTableLinux::Read(SocketTableLinux::Protocol::UDP);
    tcpSockets = SocketTableLinux::Read(SocketTableLinux::Protocol::TCP);
    udpSockets.Add(SocketTableLinux::Read(SocketTableLinux::Protocol::UDP));
}

TCPServerDiscoveryService::Speakers TCPServerDiscoveryService::FindSpeakers(HostAddress const& address,
                                                                             HostAddress const& sender, Time now) {
    RefreshSockets(now);
    auto const find = [&] {
        // The programs' discovery port is shared by design: any user may have sent from it.
        bool const shared = sender.port == NetworkMessages::kLibraryDiscoveryPort;
        return Speakers{tcpSockets.FindListenerOwner(address.ip.number, address.port),
                        shared ? std::nullopt : udpSockets.FindSenderOwner(sender.ip.number, sender.port)};
    };
    Speakers speakers = find();
    // The owner's word counts only by a read made after the datagram came: a socket that sent
    // it and closed since leaves no row, and the owner's may then seem the only one there.
    if (speakers.SenderIsOwner() && !(*socketsReadAt > now)) {
        ReadSockets();
        speakers = find();
    }
    return speakers;
}

void TCPServerDiscoveryService::SetOwner(HostAddress const& address, std::optional<uint32_t> owner) {
    ScopedLock guard(lock);
    for (DiscoveredServer& server : servers) {
        if (server.local && server.address == address && server.ownerID != owner) {
            server.ownerID = owner;
            observer.DiscoveredServersChanged();
        }
    }
}

bool TCPServerDiscoveryService::MakeRoomForOwnProgram(HostAddress const& address, Time now) {
    if (!IsThisMachine(address.ip))
        return false;
    uid_t const user = getuid();
    RefreshSockets(now);
    auto const ownedByUser = [&](HostAddress const& program) {
        return tcpSockets.FindListenerOwner(program.ip.number, program.port) == user;
    };
    if (!ownedByUser(address))
        return false;
    auto isOthers = [&](DiscoveredServer const& server) { return !server.local || !ownedByUser(server.address); };
    auto victim = servers.end();
    for (auto it = servers.begin(); it != servers.end(); ++it) {
        if (isOthers(*it) && (victim == servers.end() || it->lastSeen < victim->lastSeen))
            victim = it;
    }
    if (victim == servers.end())
        return false;
    // Refused from now on like any other that finds the list full.
    NoteRefused(victim->address, victim->lastSeen);
    servers.erase(victim);
    return true;
}

void TCPServerDiscoveryService::NoteRefused(HostAddress const& address, Time now) {
    std::string key = address.text.GetStdString();
    if (auto const found = refused.find(key); found != refused.end())
        found->second = now;
    else if (refused.size() < kMaxRefusedCounted)
        refused.emplace(std::move(key), now);
}

void TCPServerDiscoveryService::ExpireServers(Time now) {
    Time const oldest = now - kSilenceLimit;
    ScopedLock guard(lock);
    std::erase_if(refused, [&](auto const& entry) { return entry.second < oldest; });
    for (size_t i = servers.size(); i-- > 0;) {
        // Exactly 2.5 s of silence keeps a server.
        if (servers[i].lastSeen < oldest) {
            servers.erase(servers.begin() + static_cast<std::ptrdiff_t>(i));
            observer.DiscoveredServersChanged();
        }
    }
}

}  // namespace kesh
