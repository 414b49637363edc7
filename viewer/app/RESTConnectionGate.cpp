#include "viewer/app/RESTConnectionGate.h"

#include "viewer/app/RESTRequestChecks.h"

#include "kesh-core/Logging/Logger.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <list>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace kesh {

namespace {

// Connections accepted at one wake-up, so that reading the requests of those already open
// goes on while many arrive.
constexpr int kAcceptBatch = 32;
constexpr int kEventBatch = 64;
// How long accepting pauses when no descriptor is left even after giving up the spare.
constexpr auto kAcceptPause = std::chrono::milliseconds(100);
// A deadline that passed is reported at once, and then at most once in this time.
constexpr auto kDeadlineReportInterval = std::chrono::seconds(60);

constexpr std::string_view kHeadTooLarge =
    "HTTP/1.1 431 Request Header Fields Too Large\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";

// Where a request's head ends (the first byte after its empty line), if it has arrived.
std::optional<size_t> FindHeadEnd(std::string_view bytes, size_t from) {
    for (size_t i = from; i < bytes.size(); ++i) {
        if (bytes[i] != '\n')
            continue;
        if (i + 1 < bytes.size() && bytes[i + 1] == '\n')
            return i + 2;
        if (i + 2 < bytes.size() && bytes[i + 1] == '\r' && bytes[i + 2] == '\n')
            return i + 3;
    }
    return std::nullopt;
}

constexpr std::string_view kBadFraming =
    "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";

}  // namespace

struct RESTConnectionGate::Pimpl {
    struct Connection {
        int socket = -1;
        Clock::time_point accepted;
        std::string bytes;
        // Where the head ends once it has arrived, and the bytes the request needs then.
        std::optional<size_t> headEnd;
        size_t needed = 0;
    };
    using Connections = std::list<Connection>;

    ~Pimpl() {
        for (Connection const& connection : connections)
            close(connection.socket);
        for (int handle : {listener, epoll, wake, spare}) {
            if (handle >= 0)
                close(handle);
        }
    }

    bool Watch(int handle, uint32_t events) {
        epoll_event event{};
        event.events = events;
        event.data.fd = handle;
        return epoll_ctl(epoll, EPOLL_CTL_ADD, handle, &event) == 0;
    }

    void AcceptSome(Clock::time_point now);
    // Gives up the spare descriptor to take the newest connection and close it; pauses
    // accepting when even that fails.
    void ShedWithSpare(Clock::time_point now);
    void PauseAccepting(Clock::time_point now);
    void ReadFrom(Connections::iterator it);
    void Close(Connections::iterator it);
    void CloseExpired(Clock::time_point now);
    // Logs that connections were closed at their deadline: at once, then at most once a minute.
    void ReportDeadlines(size_t expired, Clock::time_point now);
    int MillisecondsToNextEvent(Clock::time_point now) const;

    Limits limits;
    int listener = -1;
    int epoll = -1;
    int wake = -1;
    // Kept open to be given up when the descriptor table is full.
    int spare = -1;
    uint16_t port = 0;

    // In order of acceptance, which is the order of their deadlines.
    Connections connections;
    std::unordered_map<int, Connections::iterator> bySocket;
    Handler const* handler = nullptr;

    std::optional<Clock::time_point> acceptResumes;
    bool descriptorsReported = false;
    std::optional<Clock::time_point> deadlineReported;
    size_t unreportedDeadlines = 0;
};

std::unique_ptr<RESTConnectionGate> RESTConnectionGate::Create(char const* address, Limits const& limits) {
    auto pimpl = std::make_unique<Pimpl>();
    pimpl->limits = limits;
    auto fail = [&] {
        Logger::Instance().Print(LogLevel::Error, "Crow Server could not listen on ", address, ".");
        return nullptr;
    };
    sockaddr_in bound{};
    bound.sin_family = AF_INET;
    if (inet_pton(AF_INET, address, &bound.sin_addr) != 1)
        return fail();
    pimpl->listener = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (pimpl->listener < 0 || bind(pimpl->listener, reinterpret_cast<sockaddr const*>(&bound), sizeof(bound)) != 0 ||
        listen(pimpl->listener, SOMAXCONN) != 0)
        return fail();
    socklen_t length = sizeof(bound);
    if (getsockname(pimpl->listener, reinterpret_cast<sockaddr*>(&bound), &length) != 0)
        return fail();
    pimpl->port = ntohs(bound.sin_port);

    pimpl->epoll = epoll_create1(EPOLL_CLOEXEC);
    pimpl->wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    pimpl->spare = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (pimpl->epoll < 0 || pimpl->wake < 0 || !pimpl->Watch(pimpl->listener, EPOLLIN) ||
        !pimpl->Watch(pimpl->wake, EPOLLIN)) {
        Logger::Instance().Print(LogLevel::Error, KESH_LOCATION, "The server's event loop cannot start: ",
                                 std::strerror(errno));
        return nullptr;
    }
    return std::unique_ptr<RESTConnectionGate>(new RESTConnectionGate(std::move(pimpl)));
}

RESTConnectionGate::RESTConnectionGate(std::unique_ptr<Pimpl> gatePimpl) : pimpl(std::move(gatePimpl)) {}

RESTConnectionGate::~RESTConnectionGate() = default;

uint16_t RESTConnectionGate::GetPort() const {
    return pimpl->port;
}

void RESTConnectionGate::Stop() {
    uint64_t const one = 1;
    // The counter only grows; a full one has woken the loop already.
    [[maybe_unused]] ssize_t const written = write(pimpl->wake, &one, sizeof(one));
}

void RESTConnectionGate::Run(Handler const& handler) {
    pimpl->handler = &handler;
    std::array<epoll_event, kEventBatch> events{};
    for (;;) {
        int const ready = epoll_wait(pimpl->epoll, events.data(), kEventBatch,
                                     pimpl->MillisecondsToNextEvent(Clock::now()));
        if (ready < 0 && errno != EINTR) {
            Logger::Instance().Print(LogLevel::Error, KESH_LOCATION, "The server's event loop failed: ",
                                     std::strerror(errno));
            break;
        }
        Clock::time_point const now = Clock::now();
        for (int i = 0; i < ready; ++i) {
            int const handle = events[static_cast<size_t>(i)].data.fd;
            if (handle == pimpl->wake) {
                pimpl->handler = nullptr;
                return;
            }
            if (handle == pimpl->listener) {
                pimpl->AcceptSome(now);
                continue;
            }
            // A connection closed earlier in this batch (to make room) has no entry.
            if (auto const found = pimpl->bySocket.find(handle); found != pimpl->bySocket.end())
                pimpl->ReadFrom(found->second);
        }
        if (pimpl->acceptResumes && now >= *pimpl->acceptResumes) {
            pimpl->acceptResumes.reset();
            pimpl->Watch(pimpl->listener, EPOLLIN);
        }
        pimpl->CloseExpired(now);
    }
    pimpl->handler = nullptr;
}

int RESTConnectionGate::Pimpl::MillisecondsToNextEvent(Clock::time_point now) const {
    std::optional<Clock::time_point> next = acceptResumes;
    if (!connections.empty()) {
        Clock::time_point const deadline = connections.front().accepted + limits.deadline;
        next = next ? std::min(*next, deadline) : deadline;
    }
    if (!next)
        return -1;
    auto const left = std::chrono::ceil<std::chrono::milliseconds>(*next - now).count();
    return static_cast<int>(std::clamp<int64_t>(left, 0, 60'000));
}

void RESTConnectionGate::Pimpl::AcceptSome(Clock::time_point now) {
    for (int i = 0; i < kAcceptBatch; ++i) {
        int const handle = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (handle < 0) {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
                ShedWithSpare(now);
            // EAGAIN: none waits any more; anything else waits for the next wake-up.
            return;
        }
        if (connections.size() >= limits.maxConnections)
            Close(connections.begin());
        if (!Watch(handle, EPOLLIN | EPOLLRDHUP)) {
            close(handle);
            continue;
        }
        connections.push_back(Connection{handle, now, {}, std::nullopt, 0});
        auto const it = std::prev(connections.end());
        bySocket.emplace(handle, it);
        // The request usually came with the connection.
        ReadFrom(it);
    }
}

void RESTConnectionGate::Pimpl::ShedWithSpare(Clock::time_point now) {
    if (!std::exchange(descriptorsReported, true)) {
        Logger::Instance().Print(LogLevel::Warning, KESH_LOCATION,
                                 "The viewer has no file descriptor left; new connections to the sampler's server "
                                 "are closed until there are.");
    }
    if (spare >= 0) {
        close(spare);
        int const newest = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (newest >= 0)
            close(newest);
        spare = open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (newest >= 0 && spare >= 0)
            return;
    } else {
        spare = open("/dev/null", O_RDONLY | O_CLOEXEC);
    }
    PauseAccepting(now);
}

void RESTConnectionGate::Pimpl::PauseAccepting(Clock::time_point now) {
    // Waiting connections keep the listener ready: without this pause the loop would wake at
    // once again and fail again.
    epoll_ctl(epoll, EPOLL_CTL_DEL, listener, nullptr);
    acceptResumes = now + kAcceptPause;
}

void RESTConnectionGate::Pimpl::ReadFrom(Connections::iterator it) {
    Connection& connection = *it;
    for (;;) {
        size_t const limit = connection.headEnd ? connection.needed : limits.maxHeadBytes;
        size_t const room = std::max<size_t>(limit > connection.bytes.size() ? limit - connection.bytes.size() : 0, 1);
        size_t const before = connection.bytes.size();
        connection.bytes.resize(before + std::min<size_t>(room, 65536));
        ssize_t const n = recv(connection.socket, connection.bytes.data() + before, connection.bytes.size() - before, 0);
        connection.bytes.resize(before + static_cast<size_t>(std::max<ssize_t>(n, 0)));
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return;
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return Close(it);

        if (!connection.headEnd) {
            connection.headEnd = FindHeadEnd(connection.bytes, before >= 2 ? before - 2 : 0);
            if (!connection.headEnd) {
                if (connection.bytes.size() < limits.maxHeadBytes)
                    continue;
                [[maybe_unused]] ssize_t const sent =
                    send(connection.socket, kHeadTooLarge.data(), kHeadTooLarge.size(), MSG_NOSIGNAL);
                return Close(it);
            }
            std::string_view const head(connection.bytes.data(), *connection.headEnd);
            RequestFraming const framing = ReadRequestFraming(head);
            // Answered here: a framing that the HTTP library reads otherwise would have a
            // worker wait for a body that never comes.
            if (framing.kind == RequestFraming::Kind::Refused) {
                [[maybe_unused]] ssize_t const sent =
                    send(connection.socket, kBadFraming.data(), kBadFraming.size(), MSG_NOSIGNAL);
                return Close(it);
            }
            // The one stated length is read when it is within the limit. A body in chunks,
            // one that waits for leave to be sent, and one whose length is refused anyway are
            // left to the handler.
            bool const readsBody = framing.kind == RequestFraming::Kind::Length && !framing.waitsForLeave &&
                                   framing.length <= limits.maxBodyBytes;
            connection.needed = *connection.headEnd + (readsBody ? static_cast<size_t>(framing.length) : 0);
        }
        if (connection.bytes.size() < connection.needed)
            continue;

        // Whole: the handler owns the connection from here.
        epoll_ctl(epoll, EPOLL_CTL_DEL, connection.socket, nullptr);
        Arrival arrival{connection.socket, std::move(connection.bytes), connection.accepted};
        bySocket.erase(connection.socket);
        connections.erase(it);
        (*handler)(std::move(arrival));
        return;
    }
}

void RESTConnectionGate::Pimpl::Close(Connections::iterator it) {
    bySocket.erase(it->socket);
    // Closing removes the socket from the epoll set.
    close(it->socket);
    connections.erase(it);
}

void RESTConnectionGate::Pimpl::CloseExpired(Clock::time_point now) {
    size_t expired = 0;
    for (auto it = connections.begin(); it != connections.end() && it->accepted + limits.deadline <= now; ++it)
        ++expired;
    if (expired == 0)
        return;
    // Said before the connections go, so that the line is there for whoever sees one close.
    ReportDeadlines(expired, now);
    for (; expired > 0; --expired)
        Close(connections.begin());
}

void RESTConnectionGate::Pimpl::ReportDeadlines(size_t expired, Clock::time_point now) {
    unreportedDeadlines += expired;
    if (deadlineReported && now - *deadlineReported < kDeadlineReportInterval)
        return;
    auto const seconds = std::chrono::duration_cast<std::chrono::seconds>(limits.deadline).count();
    if (unreportedDeadlines == 1) {
        Logger::Instance().Print(LogLevel::Warning, KESH_LOCATION, "A request did not arrive within ", seconds,
                                 " s; its connection was closed.");
    } else {
        Logger::Instance().Print(LogLevel::Warning, KESH_LOCATION, "A request did not arrive within ", seconds,
                                 " s; its connection was closed. So were ", unreportedDeadlines - 1,
                                 " others since the last such line.");
    }
    deadlineReported = now;
    unreportedDeadlines = 0;
}

}  // namespace kesh
