#include "viewer/app/RESTServer.h"

#include "VeApi/IVeApiBackend.h"
#include "VeApi/IVeApiSamplingServer.h"
#include "kesh-codec/Codecs/JSON/JSONNode.h"
#include "kesh-core/IO/File.h"
#include "kesh-core/Logging/Logger.h"
#include "kesh-core/ProductInfo.h"
#include "kesh-core/Threading/Thread.h"
#include "viewer/app/RESTConnectionGate.h"
#include "viewer/app/RESTRequestChecks.h"
#include "viewer/state/EventSink.h"

// The HTTP library stays in this one file: its header brings OpenSSL's.
#include <httplib.h>
#include <rapidjson/document.h>
#include <rapidjson/error/en.h>
#include <rapidjson/reader.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

namespace kesh {

namespace {

// The levels of the server's log callback, and the least of them that reaches the log.
enum class CrowLogLevel : uint8_t { Debug, Info, Warning, Error, Critical };
constexpr CrowLogLevel kCrowLogLevel = CrowLogLevel::Warning;

constexpr char const* kListenAddress = "127.0.0.1";
// Two for the page's polling and the talks with the sampling server, two to spare while a
// client that sends a body in chunks holds one until its deadline.
constexpr size_t kWorkerCount = 4;
// Connections whose requests are still arriving; each beyond closes the oldest of them. The
// page keeps a few open at a time. As many as fit a quarter of the process's descriptor
// table, within these bounds: the more there are, the longer a connection that is slow to
// send its request survives others that keep opening new ones, but the rest of the viewer
// needs its descriptors.
constexpr size_t kMinOpenConnections = 64;
constexpr size_t kMaxOpenConnections = 1024;
// Whole requests waiting for a worker; each beyond is answered 503.
constexpr size_t kMaxQueuedRequests = 256;
// The head and body of a request arrive within this time of the connection's start, or the
// connection is closed: a client that sends a line now and then can't keep a worker.
constexpr auto kRequestDeadline = std::chrono::seconds(2);
// Session requests are a process identifier and a list of thread identifiers.
constexpr size_t kMaxRequestBodyBytes = 1 << 20;
// The server's key: random bytes, sent as hexadecimal digits.
constexpr size_t kKeyBytes = 32;

// The sampling server's replies: a library that keeps asking for more gets nothing after
// this many attempts or beyond this size.
constexpr int kMaxExchangeAttempts = 8;
constexpr uint64_t kMaxReplyBytes = uint64_t{64} << 20;
// The session call gets at least this much room for its answer, the session's name.
constexpr size_t kMinSessionBufferBytes = 4096;
constexpr char const* kDefaultSessionName = "Sampling Session";

constexpr char const* kTextType = "text/plain";

// Bytes for the sampling server's replies: the first 32768 in place, more on the heap; grows
// with zero-filled bytes and never shrinks, so that polling allocates nothing once the
// largest reply fitted.
class ReplyBuffer {
public:
    static constexpr size_t kInlineBytes = 32768;

    char8_t* GetData() { return heapBytes.empty() ? inlineBytes.data() : heapBytes.data(); }
    size_t GetSize() const { return size; }

    void Grow(size_t newSize) {
        if (newSize <= size)
            return;
        if (heapBytes.empty() && newSize <= kInlineBytes) {
            std::fill(inlineBytes.begin() + static_cast<ptrdiff_t>(size),
                      inlineBytes.begin() + static_cast<ptrdiff_t>(newSize), char8_t{0});
        } else {
            if (heapBytes.empty())
                heapBytes.assign(inlineBytes.begin(), inlineBytes.begin() + static_cast<ptrdiff_t>(size));
            heapBytes.resize(newSize, char8_t{0});
        }
        size = newSize;
    }

private:
    std::array<char8_t, kInlineBytes> inlineBytes{};
    std::vector<char8_t> heapBytes;
    size_t size = 0;
};

// Checks a reply for well-formed JSON without building a document: the reader keeps its
// stack between replies, so a check allocates nothing once it has seen the deepest reply.
class JSONChecker : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, JSONChecker> {
public:
    bool Check(char const* text) {
        depth = 0;
        rapidjson::StringStream stream(text);
        rapidjson::ParseResult const result = reader.Parse(stream, *this);
        if (result)
            return true;
        Logger::Instance().Print(LogLevel::Error, KESH_LOCATION, ": The sampling server's reply is no JSON: ",
                                 DescribeJSONParseError(result.Code(), result.Offset(), text));
        return false;
    }

    bool StartObject() { return ++depth <= kJSONMaxNestingDepth; }
    bool EndObject(rapidjson::SizeType) { return --depth, true; }
    bool StartArray() { return ++depth <= kJSONMaxNestingDepth; }
    bool EndArray(rapidjson::SizeType) { return --depth, true; }

private:
    rapidjson::Reader reader;
    size_t depth = 0;
};

// A JSON answer: the document and its text.
class JSONResult {
public:
    static constexpr char const* kContentType = "application/json";

    std::string Dump() const { return node.ToString().GetStdString(); }

    JSONNode node;
};

// The server's key, 64 hexadecimal digits from the kernel's random source; empty (after one
// error line) when that fails.
std::string MakeKey() {
    std::array<unsigned char, kKeyBytes> bytes{};
    size_t filled = 0;
    while (filled < bytes.size()) {
        ssize_t const n = getrandom(bytes.data() + filled, bytes.size() - filled, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            Logger::Instance().Print(LogLevel::Error, KESH_LOCATION, ": No random bytes for the sampler's key: ",
                                     std::strerror(errno));
            return {};
        }
        filled += static_cast<size_t>(n);
    }
    constexpr char kDigits[] = "0123456789abcdef";
    std::string key;
    key.reserve(bytes.size() * 2);
    for (unsigned char byte : bytes) {
        key += kDigits[byte >> 4];
        key += kDigits[byte & 0x0F];
    }
    return key;
}

// One connection of the server, its request's first bytes already read by the gate, read on
// under a deadline: until its request has arrived whole (`MarkArrived`), a read waits no
// longer than 2 s after the connection was accepted, and fails after that. Only a body in
// chunks, or one sent after leave, is still to come when a worker takes the connection.
// Lives on the worker thread that serves the connection.
class DeadlineStream : public httplib::Stream {
public:
    DeadlineStream(int connection, std::string prefetched, std::chrono::steady_clock::time_point accepted)
        : socketHandle(connection), deadline(accepted + kRequestDeadline), buffer(std::move(prefetched)) {
        current = this;
    }
    ~DeadlineStream() override { current = nullptr; }

    // Ends the deadline of the calling worker's connection: its request has arrived.
    static void MarkArrived() {
        if (current != nullptr)
            current->arrived = true;
    }

    bool is_readable() const override { return bufferedBegin < buffer.size() || WaitFor(POLLIN); }
    bool is_writable() const override { return WaitFor(POLLOUT); }

    ssize_t read(char* data, size_t size) override {
        if (bufferedBegin == buffer.size()) {
            // The request's head is read a byte at a time: a buffer saves a call for each.
            if (!WaitFor(POLLIN))
                return -1;
            buffer.resize(kRefillBytes);
            ssize_t const n = Retry([&] { return recv(socketHandle, buffer.data(), buffer.size(), 0); });
            buffer.resize(static_cast<size_t>(std::max<ssize_t>(n, 0)));
            bufferedBegin = 0;
            if (n <= 0)
                return n;
        }
        size_t const count = std::min(size, buffer.size() - bufferedBegin);
        std::memcpy(data, buffer.data() + bufferedBegin, count);
        bufferedBegin += count;
        return static_cast<ssize_t>(count);
    }

    ssize_t write(char const* data, size_t size) override {
        if (!WaitFor(POLLOUT))
            return -1;
        return Retry([&] { return send(socketHandle, data, size, MSG_NOSIGNAL); });
    }

    void get_remote_ip_and_port(std::string& ip, int& port) const override { Describe(getpeername, ip, port); }
    void get_local_ip_and_port(std::string& ip, int& port) const override { Describe(getsockname, ip, port); }
    socket_t socket() const override { return socketHandle; }

private:
    template <typename Call>
    static ssize_t Retry(Call const& call) {
        ssize_t n = 0;
        do {
            n = call();
        } while (n < 0 && errno == EINTR);
        return n;
    }

    // Waits until the socket is ready for `events`, at most for the read or write timeout,
    // and before the request has arrived not beyond the deadline.
    bool WaitFor(short events) const {
        auto const now = std::chrono::steady_clock::now();
        auto limit = now + (events == POLLIN ? kReadTimeout : kWriteTimeout);
        if (!arrived) {
            if (now >= deadline) {
                ReportDeadline();
                return false;
            }
            limit = std::min(limit, deadline);
        }
        for (;;) {
            auto const left = std::chrono::ceil<std::chrono::milliseconds>(limit - std::chrono::steady_clock::now());
            pollfd entry{socketHandle, events, 0};
            int const ready = poll(&entry, 1, static_cast<int>(std::max<int64_t>(0, left.count())));
            if (ready > 0)
                return true;
            if (ready < 0 && errno == EINTR)
                continue;
            if (ready == 0 && !arrived && std::chrono::steady_clock::now() >= deadline)
                ReportDeadline();
            return false;
        }
    }

    void ReportDeadline() const {
        if (std::exchange(deadlineReported, true))
            return;
        Logger::Instance().Print(LogLevel::Warning, KESH_LOCATION,
                                 ": A request did not arrive within 2 s; its connection was closed.");
    }

    void Describe(int (*name)(int, sockaddr*, socklen_t*), std::string& ip, int& port) const {
        sockaddr_storage address{};
        socklen_t length = sizeof(address);
        ip.clear();
        port = 0;
        if (name(socketHandle, reinterpret_cast<sockaddr*>(&address), &length) != 0 || address.ss_family != AF_INET)
            return;
        auto const& inet = reinterpret_cast<sockaddr_in const&>(address);
        std::array<char, INET_ADDRSTRLEN> text{};
        if (inet_ntop(AF_INET, &inet.sin_addr, text.data(), text.size()) != nullptr)
            ip = text.data();
        port = ntohs(inet.sin_port);
    }

    static constexpr auto kReadTimeout = std::chrono::seconds(2);
    static constexpr auto kWriteTimeout = std::chrono::seconds(5);
    static constexpr size_t kRefillBytes = 4096;

    int const socketHandle;
    std::chrono::steady_clock::time_point const deadline;
    bool arrived = false;
    mutable bool deadlineReported = false;
    // The bytes read and not yet taken, from bufferedBegin on.
    std::string buffer;
    size_t bufferedBegin = 0;
    // The connection that the calling worker serves.
    static thread_local DeadlineStream* current;
};

thread_local DeadlineStream* DeadlineStream::current = nullptr;

// The HTTP server's routing and handlers, serving each connection that the gate hands on as
// one request. One request a connection: a worker is never held by a client that keeps its
// connection open, and the unread rest of a refused body is never taken for a next request.
class DeadlineServer : public httplib::Server {
public:
    // Answers the request and closes its connection. On a worker thread.
    void Serve(RESTConnectionGate::Arrival arrival) {
        int const socketHandle = arrival.socket;
        // An answer goes out as head and body in two writes: without this the body waits for
        // the client's delayed acknowledgement of the head (40 ms on Linux).
        int const noDelay = 1;
        setsockopt(socketHandle, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof(noDelay));
        {
            DeadlineStream stream(socketHandle, std::move(arrival.bytes), arrival.accepted);
            bool closed = false;
            process_request(stream, true, closed, nullptr);
        }
        shutdown(socketHandle, SHUT_RDWR);
        close(socketHandle);
    }
};

// The thread that runs the server's gate ("Crow Server"), its worker threads, which answer
// the requests that the gate hands on, and the log bridge of the server.
class CrowServer : public Thread {
public:
    CrowServer() : Thread("Crow Server") {
        app.set_payload_max_length(kMaxRequestBodyBytes);
        app.set_exception_handler([](httplib::Request const& request, httplib::Response& response,
                                     std::exception_ptr const& exception) {
            std::string what = "unknown exception";
            try {
                std::rethrow_exception(exception);
            } catch (std::exception const& e) {
                what = e.what();
            } catch (...) {
            }
            Log("Handler of '" + request.path + "' failed: " + what, CrowLogLevel::Error);
            response.status = 500;
            response.set_content("Internal error", kTextType);
        });
        app.set_logger([](httplib::Request const& request, httplib::Response const& response) {
            if (kCrowLogLevel <= CrowLogLevel::Debug)
                Log(request.method + " " + request.path + " " + std::to_string(response.status), CrowLogLevel::Debug);
        });
    }

    ~CrowServer() override { Shutdown(); }

    // Binds to a port that the system chooses and starts the threads; the server accepts
    // connections when this returns. False (after one error line) when it can't bind or its
    // threads can't start.
    bool Start() {
        RESTConnectionGate::Limits limits;
        rlimit descriptors{};
        rlim_t const table = getrlimit(RLIMIT_NOFILE, &descriptors) == 0 ? descriptors.rlim_cur : 0;
        limits.maxConnections = static_cast<size_t>(
            std::clamp<rlim_t>(table / 4, kMinOpenConnections, kMaxOpenConnections));
        limits.deadline = kRequestDeadline;
        limits.maxBodyBytes = kMaxRequestBodyBytes;
        gate = RESTConnectionGate::Create(kListenAddress, limits);
        if (!gate)
            return false;
        port = gate->GetPort();
        try {
            for (size_t i = 0; i < kWorkerCount; ++i)
                workers.emplace_back([this] { Work(); });
            Thread::Start();
        } catch (std::system_error const& error) {
            Log(std::string("Crow Server could not start its threads: ") + error.what(), CrowLogLevel::Error);
            Shutdown();
            return false;
        }
        return true;
    }

    // Stops accepting, waits for the handlers that run, and joins the threads; closes the
    // connections that wait.
    void Shutdown() {
        if (gate) {
            gate->Stop();
            Stop(kWaitForever);
        }
        {
            std::lock_guard lock(queueMutex);
            stopping = true;
        }
        queueChanged.notify_all();
        for (std::thread& worker : workers)
            worker.join();
        workers.clear();
        for (RESTConnectionGate::Arrival const& arrival : queue)
            close(arrival.socket);
        queue.clear();
        gate.reset();
    }

    uint16_t GetPort() const { return port; }

    // The server's log callback: texts at the configured level or above go to the log.
    static void Log(std::string const& text, CrowLogLevel level) {
        if (level < kCrowLogLevel)
            return;
        LogLevel severity = LogLevel::Error;
        switch (level) {
        case CrowLogLevel::Debug: severity = LogLevel::Debug; break;
        case CrowLogLevel::Info: severity = LogLevel::Info; break;
        case CrowLogLevel::Warning: severity = LogLevel::Warning; break;
        case CrowLogLevel::Error:
        case CrowLogLevel::Critical: severity = LogLevel::Error; break;
        }
        Logger::Instance().Print(severity, text);
    }

    DeadlineServer app;

protected:
    void Run() override {
        Logger::Instance().Print(LogLevel::Info, "Crow Server started.");
        gate->Run([this](RESTConnectionGate::Arrival arrival) { Queue(std::move(arrival)); });
    }

private:
    // On the gate's thread: a request for the workers, or, when too many wait already, a
    // refusal that costs no worker.
    void Queue(RESTConnectionGate::Arrival arrival) {
        {
            std::lock_guard lock(queueMutex);
            if (queue.size() < kMaxQueuedRequests) {
                queue.push_back(std::move(arrival));
                queueChanged.notify_one();
                return;
            }
        }
        constexpr std::string_view kBusy =
            "HTTP/1.1 503 Service Unavailable\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
        [[maybe_unused]] ssize_t const sent = send(arrival.socket, kBusy.data(), kBusy.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        close(arrival.socket);
    }

    void Work() {
        for (;;) {
            RESTConnectionGate::Arrival arrival;
            {
                std::unique_lock lock(queueMutex);
                queueChanged.wait(lock, [&] { return stopping || !queue.empty(); });
                if (stopping)
                    return;
                arrival = std::move(queue.front());
                queue.pop_front();
            }
            app.Serve(std::move(arrival));
        }
    }

    std::unique_ptr<RESTConnectionGate> gate;
    uint16_t port = 0;
    std::vector<std::thread> workers;
    std::mutex queueMutex;
    std::condition_variable queueChanged;
    std::deque<RESTConnectionGate::Arrival> queue;
    bool stopping = false;
};

void SetText(httplib::Response& response, int status, std::string_view text) {
    response.status = status;
    response.set_content(text.data(), text.size(), kTextType);
}

}  // namespace

struct RESTServer::Pimpl {
    Pimpl(IVeApiBackend& veBackend, EventSink& eventSink) : backend(veBackend), sink(eventSink) {}

    void SetupRoutes();
    bool IsFromOwnPage(httplib::Request const& request) const;
    bool HasKey(httplib::Request const& request) const;
    // Answers a request that may not go on (another site, no key, too large a body) with its
    // refusal, and returns true then. Runs on the head alone, before any body is read.
    bool Refuse(httplib::Request const& request, httplib::Response& response) const;
    // Whether the request's body may be read: only for the one route that takes a body, at
    // most 1 MiB by its length, or in chunks, whose reader keeps to the same limit.
    static bool IsBodyAllowed(httplib::Request const& request);
    // Asks the sampling server until its reply fits the buffer, and answers with it.
    template <typename Call>
    void Exchange(httplib::Response& response, Call const& call);
    void PostSession(std::string const& body, httplib::Response& response);
    // With the exchange lock held: ends the library's session where EndSession asked.
    void EndSessionIfAsked();
    // The ender's thread: ends the session, after the talks under way, each time it is asked.
    void RunEnder();
    void ServePageFile(httplib::Request const& request, httplib::Response& response) const;

    IVeApiBackend& backend;
    EventSink& sink;
    std::string appInfo;
    std::filesystem::path guiFolder;
    // This start's key; only the page's address holds it besides.
    std::string key;

    // One talk with the sampling server at a time: it takes one thread, and the buffer is
    // shared by all its routes.
    std::mutex exchangeMutex;
    ReplyBuffer buffer;
    JSONChecker checker;

    // Asked by EndSession on the main thread, done by the ender or by the next talk, whichever
    // takes the exchange lock first: a session the page starts after the ask is never ended.
    std::atomic<bool> endAsked{false};
    std::mutex enderMutex;
    std::condition_variable enderWake;
    bool enderStopping = false;
    std::thread ender;

    // Last: its threads stop before the members above go.
    CrowServer server;
};

bool RESTServer::Pimpl::IsFromOwnPage(httplib::Request const& request) const {
    // Two of each are enough to see that there is more than one.
    auto collect = [&](char const* name, std::array<std::string_view, 2>& values) {
        size_t count = 0;
        auto const [first, last] = request.headers.equal_range(name);
        for (auto it = first; it != last && count < values.size(); ++it)
            values[count++] = it->second;
        return count;
    };
    std::array<std::string_view, 2> hosts;
    std::array<std::string_view, 2> origins;
    size_t const hostCount = collect("Host", hosts);
    size_t const originCount = collect("Origin", origins);
    return IsAllowedRequest(std::span(hosts.data(), hostCount), std::span(origins.data(), originCount),
                            server.GetPort());
}

bool RESTServer::Pimpl::Refuse(httplib::Request const& request, httplib::Response& response) const {
    if (!IsFromOwnPage(request))
        SetText(response, 403, "Forbidden");
    else if (NeedsSamplerKey(request.path) && !HasKey(request))
        SetText(response, 403, "Forbidden: the sampler's key is missing or wrong.");
    else if (!IsBodyAllowed(request))
        SetText(response, 413, "Request body too large");
    else
        return false;
    return true;
}

bool RESTServer::Pimpl::HasKey(httplib::Request const& request) const {
    std::array<std::string_view, 2> values;
    size_t count = 0;
    auto const [first, last] = request.headers.equal_range(kKeyHeader);
    for (auto it = first; it != last && count < values.size(); ++it)
        values[count++] = it->second;
    return HasSamplerKey(std::span(values.data(), count), key);
}

bool RESTServer::Pimpl::IsBodyAllowed(httplib::Request const& request) {
    bool const takesBody = request.method == "POST" && request.path == "/session";
    auto const [first, last] = request.headers.equal_range("Content-Length");
    for (auto it = first; it != last; ++it) {
        std::string_view const value = it->second;
        uint64_t length = 0;
        auto const parsed = std::from_chars(value.data(), value.data() + value.size(), length);
        if (parsed.ec == std::errc::result_out_of_range || (parsed.ec == std::errc() && length > kMaxRequestBodyBytes))
            return false;
        // A body where none is taken would only hold a worker while it is read.
        if (parsed.ec == std::errc() && length > 0 && !takesBody)
            return false;
    }
    // Any transfer coding counts as a body without a length.
    bool const chunked = request.headers.find("Transfer-Encoding") != request.headers.end();
    return !chunked || takesBody;
}

template <typename Call>
void RESTServer::Pimpl::Exchange(httplib::Response& response, Call const& call) {
    std::lock_guard lock(exchangeMutex);
    EndSessionIfAsked();
    for (int attempt = 0; attempt < kMaxExchangeAttempts; ++attempt) {
        IVeApiSamplingServer* sampling = backend.GetSamplingServer();
        if (sampling == nullptr)
            return SetText(response, 500, "The sampling server is not available.");
        uint64_t size = buffer.GetSize();
        if (call(*sampling, buffer.GetData(), size)) {
            auto const* text = reinterpret_cast<char const*>(buffer.GetData());
            size_t const length = strnlen(text, buffer.GetSize());
            // The reader stops at the end of the buffer's text, which the zero marks.
            if (length == buffer.GetSize() || !checker.Check(text))
                return SetText(response, 500, "The sampling server's reply is no JSON.");
            response.status = 200;
            response.set_content(text, length, JSONResult::kContentType);
            return;
        }
        if (size > kMaxReplyBytes) {
            Logger::Instance().Print(LogLevel::Error, KESH_LOCATION, ": The sampling server asked for ", size,
                                     " bytes for its reply; at most ", kMaxReplyBytes, " are given.");
            return SetText(response, 500, "The sampling server's reply is too large.");
        }
        buffer.Grow(size);
    }
    Logger::Instance().Print(LogLevel::Error, KESH_LOCATION, ": The sampling server's reply did not fit after ",
                             kMaxExchangeAttempts, " attempts.");
    SetText(response, 500, "The sampling server's reply did not fit.");
}

void RESTServer::Pimpl::EndSessionIfAsked() {
    if (!endAsked.exchange(false))
        return;
    if (IVeApiSamplingServer* sampling = backend.GetSamplingServer())
        sampling->DeleteSession();
}

void RESTServer::Pimpl::RunEnder() {
    std::unique_lock lock(enderMutex);
    for (;;) {
        enderWake.wait(lock, [this] { return enderStopping || endAsked.load(); });
        if (enderStopping)
            return;
        lock.unlock();
        {
            std::lock_guard const exchange(exchangeMutex);
            EndSessionIfAsked();
        }
        lock.lock();
    }
}

void RESTServer::Pimpl::PostSession(std::string const& body, httplib::Response& response) {
    std::lock_guard lock(exchangeMutex);
    EndSessionIfAsked();
    IVeApiSamplingServer* sampling = backend.GetSamplingServer();
    if (sampling == nullptr)
        return SetText(response, 500, "The sampling server is not available.");

    // The whole buffer goes to the call: the request, its zero, and room for the answer,
    // which is written over the request.
    buffer.Grow(std::max(body.size() + 1, kMinSessionBufferBytes));
    std::memcpy(buffer.GetData(), body.data(), body.size());
    buffer.GetData()[body.size()] = 0;
    uint64_t const capacity = buffer.GetSize();
    uint64_t size = capacity;
    uint16_t port = 0;
    uint16_t const status = sampling->PostSession(buffer.GetData(), size, &port);

    // An answer that did not fit was not written, and the buffer still holds the request.
    bool const written = size != 0 && size <= capacity;
    auto const* text = reinterpret_cast<char const*>(buffer.GetData());
    std::string_view const answer = written ? std::string_view(text, strnlen(text, capacity)) : std::string_view();
    if (status != 200)
        return SetText(response, status, answer);

    String name = answer.empty() ? String(kDefaultSessionName) : String(answer);
    // The library took the body, so it is JSON with a numeric "pid"; the application watches
    // that process to end the session when it ends.
    uint64_t processID = 0;
    rapidjson::Document request;
    request.Parse(body.c_str(), body.size());
    if (!request.HasParseError() && request.IsObject()) {
        auto const pid = request.FindMember("pid");
        if (pid != request.MemberEnd() && pid->value.IsInt64() && pid->value.GetInt64() > 0)
            processID = static_cast<uint64_t>(pid->value.GetInt64());
    }
    sink.EventProduced(std::make_unique<RESTServer::SamplingStarted>(HostAddress(IPv4Number("127.0.0.1"), port),
                                                                     std::move(name), processID));
    response.status = 200;
}

void RESTServer::Pimpl::ServePageFile(httplib::Request const& request, httplib::Response& response) const {
    response.status = 404;
    std::optional<std::string> const path = SanitiseGUIPath(request.matches[1].str());
    if (!path || guiFolder.empty())
        return;
    std::optional<std::filesystem::path> const file = ResolveGUIFile(guiFolder, *path);
    if (!file)
        return;
    std::ifstream stream(*file, std::ios::binary);
    std::error_code error;
    uintmax_t const size = std::filesystem::file_size(*file, error);
    if (!stream || error)
        return;
    response.body.resize(size);
    if (!stream.read(response.body.data(), static_cast<std::streamsize>(size))) {
        response.body.clear();
        return;
    }
    response.status = 200;
    response.set_header("Content-Type", FindGUIContentType(*path));
}

void RESTServer::Pimpl::SetupRoutes() {
    httplib::Server& app = server.app;
    // Anything but the own page (another site in the user's browser, a name of another site
    // that resolves to this machine) is refused before it is routed.
    // The head has arrived when this runs, the body not yet: a refused request's body is never
    // read, and its connection ends with the answer.
    app.set_pre_routing_handler([this](httplib::Request const& request, httplib::Response& response) {
        if (!Refuse(request, response))
            return httplib::Server::HandlerResponse::Unhandled;
        DeadlineStream::MarkArrived();
        return httplib::Server::HandlerResponse::Handled;
    });
    // A client that waits for leave to send its body gets the refusal instead.
    app.set_expect_100_continue_handler([this](httplib::Request const& request, httplib::Response& response) {
        return Refuse(request, response) ? response.status : 100;
    });
    app.Get("/appinfo", [this](httplib::Request const&, httplib::Response& response) {
        DeadlineStream::MarkArrived();
        response.set_content(appInfo, JSONResult::kContentType);
    });
    app.Get("/processes", [this](httplib::Request const&, httplib::Response& response) {
        DeadlineStream::MarkArrived();
        Exchange(response, [](IVeApiSamplingServer& sampling, char8_t* data, uint64_t& size) {
            return sampling.GetProcesses(data, size);
        });
    });
    app.Get(R"(/processes/(\d+)/threads)", [this](httplib::Request const& request, httplib::Response& response) {
        DeadlineStream::MarkArrived();
        std::string const digits = request.matches[1].str();
        uint64_t processID = 0;
        auto const parsed = std::from_chars(digits.data(), digits.data() + digits.size(), processID);
        if (parsed.ec != std::errc() || parsed.ptr != digits.data() + digits.size()) {
            response.status = 404;
            return;
        }
        Exchange(response, [processID](IVeApiSamplingServer& sampling, char8_t* data, uint64_t& size) {
            return sampling.GetThreads(processID, data, size);
        });
    });
    app.Post("/session", [this](httplib::Request const&, httplib::Response& response,
                                httplib::ContentReader const& reader) {
        // Read here rather than by the HTTP library, which takes a body in chunks whole.
        std::string body;
        bool tooLarge = false;
        bool const read = reader([&](char const* data, size_t length) {
            if (length > kMaxRequestBodyBytes - body.size()) {
                tooLarge = true;
                return false;
            }
            body.append(data, length);
            return true;
        });
        DeadlineStream::MarkArrived();
        if (tooLarge)
            return SetText(response, 413, "Request body too large");
        if (!read)
            return SetText(response, 400, "Incomplete request body");
        PostSession(body, response);
    });
    app.Get("/session", [this](httplib::Request const&, httplib::Response& response) {
        DeadlineStream::MarkArrived();
        Exchange(response, [](IVeApiSamplingServer& sampling, char8_t* data, uint64_t& size) {
            return sampling.GetSessionStats(data, size);
        });
    });
    app.Get(R"(/gui/(.*))", [this](httplib::Request const& request, httplib::Response& response) {
        DeadlineStream::MarkArrived();
        ServePageFile(request, response);
    });
}

std::unique_ptr<RESTServer> RESTServer::Create(IVeApiBackend& backend, EventSink& sink) {
    auto pimpl = std::make_unique<Pimpl>(backend, sink);

    ProductInfo const& product = ProductInfo::HasCurrent() ? ProductInfo::GetCurrent() : ProductInfo::GetViewer();
    JSONResult info;
    WriteTo(info.node, "name", product.productName, false, String());
    WriteTo(info.node, "version", product.version.ToString(), false, String());
    pimpl->appInfo = info.Dump();
    // The number the library divides a process's CPU time by: the page shows percent of one core.
    if (!pimpl->appInfo.empty() && pimpl->appInfo.back() == '}') {
        pimpl->appInfo.pop_back();
        pimpl->appInfo += ",\"hardwareThreads\":" + std::to_string(std::max(1u, std::thread::hardware_concurrency())) + "}";
    }

    File const gui = File::GetSpecialLocation(SpecialFileLocation::BundleResources).GetChildFile("GUI/");
    std::error_code error;
    pimpl->guiFolder = std::filesystem::canonical(gui.GetPath().GetStdString(), error);
    if (error) {
        pimpl->guiFolder.clear();
        Logger::Instance().Print(LogLevel::Warning, KESH_LOCATION, ": The sampler page's folder '", gui,
                                 "' is missing.");
    }

    pimpl->key = MakeKey();
    if (pimpl->key.empty())
        return nullptr;
    pimpl->SetupRoutes();
    if (!pimpl->server.Start())
        return nullptr;
    return std::unique_ptr<RESTServer>(new RESTServer(std::move(pimpl)));
}

RESTServer::RESTServer(std::unique_ptr<Pimpl> serverPimpl) : pimpl(std::move(serverPimpl)) {}

RESTServer::~RESTServer() {
    pimpl->server.Shutdown();
    {
        std::lock_guard const lock(pimpl->enderMutex);
        pimpl->enderStopping = true;
    }
    pimpl->enderWake.notify_one();
    if (pimpl->ender.joinable())
        pimpl->ender.join();
    std::lock_guard const exchange(pimpl->exchangeMutex);
    pimpl->EndSessionIfAsked();
}

void RESTServer::EndSession() {
    std::lock_guard const lock(pimpl->enderMutex);
    pimpl->endAsked.store(true);
    if (!pimpl->ender.joinable()) {
        try {
            pimpl->ender = std::thread([pimpl = pimpl.get()] { pimpl->RunEnder(); });
        } catch (std::system_error const&) {
            return;  // the next talk, or the server's end, ends it
        }
    }
    pimpl->enderWake.notify_one();
}

uint16_t RESTServer::GetPort() const {
    return pimpl->server.GetPort();
}

String RESTServer::GetPageAddress() const {
    // The address, not the name: the server listens on IPv4's loop-back only, and a name
    // that resolves to IPv6's first would cost the browser a failed connection.
    return String("http://127.0.0.1:") + String(static_cast<unsigned int>(GetPort())) + "/gui/index.html#key=" +
           String(pimpl->key.c_str());
}

}  // namespace kesh
