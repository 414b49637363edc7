// The sampler page's server over loop-back: a small JSON answer on a kept-alive connection
// (with its 50th and 99th percentiles), a 64 KiB process list with the heap allocations of a
// request, a 100 KB page file, and the page's request on a new connection while other
// clients hold 500 connections idle or 100 that send a byte a second (reopening each that
// the server closes).
#include "bench/HeapAllocations.h"
#include "kesh-core/IO/File.h"
#include "kesh-core/ProductInfo.h"
#include "tests/support/RecordingEventSink.h"
#include "viewer/app/RESTServer.h"
#include "viewer/app/tests/FakeSamplingServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace kesh {
namespace {

// A client that keeps its connection and opens a new one when the server closes it.
class KeepAliveClient {
public:
    explicit KeepAliveClient(uint16_t serverPort) : port(serverPort) {}
    ~KeepAliveClient() { Disconnect(); }

    // The body's size, or 0 on failure.
    size_t Get(std::string const& target) {
        std::string const request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
        if (handle < 0 && !Connect())
            return 0;
        if (send(handle, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
            return 0;
        answer.clear();
        size_t headEnd = std::string::npos;
        size_t length = 0;
        char chunk[65536];
        for (;;) {
            ssize_t const n = recv(handle, chunk, sizeof(chunk), 0);
            if (n <= 0)
                return 0;
            answer.append(chunk, static_cast<size_t>(n));
            if (headEnd == std::string::npos) {
                headEnd = answer.find("\r\n\r\n");
                if (headEnd == std::string::npos)
                    continue;
                size_t const field = answer.find("Content-Length: ");
                length = field < headEnd ? std::stoul(answer.substr(field + 16)) : 0;
            }
            if (answer.size() >= headEnd + 4 + length)
                break;
        }
        if (answer.find("Connection: close") < headEnd)
            Disconnect();
        return length;
    }

private:
    bool Connect() {
        handle = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int const on = 1;
        setsockopt(handle, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return connect(handle, reinterpret_cast<sockaddr const*>(&address), sizeof(address)) == 0;
    }
    void Disconnect() {
        if (handle >= 0)
            close(handle);
        handle = -1;
    }

    uint16_t port;
    int handle = -1;
    std::string answer;
};

struct ServerFixture {
    ServerFixture() {
        ProductInfo::SetCurrent(ProductInfo::GetViewer());
        server = RESTServer::Create(sampling, sink);
    }
    test::FakeSamplingServer sampling;
    test::RecordingEventSink sink;
    std::unique_ptr<RESTServer> server;
};

void ReportPercentiles(benchmark::State& state, std::vector<double>& microseconds) {
    if (microseconds.empty())
        return;
    std::sort(microseconds.begin(), microseconds.end());
    state.counters["p50_us"] = microseconds[microseconds.size() / 2];
    state.counters["p99_us"] = microseconds[microseconds.size() * 99 / 100];
}

void AppInfoKeptAlive(benchmark::State& state) {
    ServerFixture fixture;
    KeepAliveClient client(fixture.server->GetPort());
    std::vector<double> times;
    times.reserve(1 << 20);
    for (auto _ : state) {
        auto const start = std::chrono::steady_clock::now();
        if (client.Get("/appinfo") == 0)
            state.SkipWithError("no answer");
        times.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    }
    ReportPercentiles(state, times);
}
BENCHMARK(AppInfoKeptAlive)->Unit(benchmark::kMicrosecond);

void Processes64KiB(benchmark::State& state) {
    ServerFixture fixture;
    std::string list = "[";
    while (list.size() < 64 * 1024 - 80)
        list += R"({"pid":12345,"inapt":false,"name":"some process name","cpu":1.25},)";
    list.back() = ']';
    fixture.sampling.processes = list;
    KeepAliveClient client(fixture.server->GetPort());
    client.Get("/processes");  // the reply buffer grows once
    std::vector<double> times;
    times.reserve(1 << 20);
    bench::AllocationCounter allocations(state);
    for (auto _ : state) {
        auto const start = std::chrono::steady_clock::now();
        if (client.Get("/processes") != list.size())
            state.SkipWithError("wrong answer");
        times.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    }
    ReportPercentiles(state, times);
    fixture.sampling.TakeCalls();
}
BENCHMARK(Processes64KiB)->Unit(benchmark::kMicrosecond);

void PageFile100KB(benchmark::State& state) {
    ServerFixture fixture;
    std::filesystem::path const file =
        std::filesystem::path(File::GetSpecialLocation(SpecialFileLocation::BundleResources).GetPath().GetStdString()) /
        "GUI" / "bench-100k.js";
    std::ofstream(file) << std::string(100 * 1000, 'x');
    KeepAliveClient client(fixture.server->GetPort());
    std::vector<double> times;
    times.reserve(1 << 20);
    for (auto _ : state) {
        auto const start = std::chrono::steady_clock::now();
        if (client.Get("/gui/bench-100k.js") != 100 * 1000)
            state.SkipWithError("wrong answer");
        times.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    }
    ReportPercentiles(state, times);
    std::filesystem::remove(file);
}
BENCHMARK(PageFile100KB)->Unit(benchmark::kMicrosecond);

int ConnectTo(uint16_t port) {
    int const handle = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (handle >= 0 && connect(handle, reinterpret_cast<sockaddr const*>(&address), sizeof(address)) != 0) {
        close(handle);
        return -1;
    }
    return handle;
}

// Connections that a thread holds open to the server, each reopened when the server closes
// it; with `byteEverySecond`, each sends one byte of a head a second.
class HeldConnections {
public:
    HeldConnections(uint16_t serverPort, size_t count, bool byteEverySecond)
        : port(serverPort), handles(count, -1), slow(byteEverySecond) {
        for (int& handle : handles)
            handle = ConnectTo(port);
        thread = std::thread([this] { Hold(); });
    }
    ~HeldConnections() {
        running = false;
        thread.join();
        for (int handle : handles) {
            if (handle >= 0)
                close(handle);
        }
    }

private:
    void Hold() {
        std::string const head = "GET /appinfo HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
        size_t sent = 0;
        auto nextByte = std::chrono::steady_clock::now();
        while (running) {
            std::vector<pollfd> entries;
            for (int handle : handles)
                entries.push_back(pollfd{handle, POLLIN, 0});
            poll(entries.data(), entries.size(), 100);
            for (size_t i = 0; i < handles.size(); ++i) {
                if (handles[i] >= 0 && entries[i].revents == 0)
                    continue;
                if (handles[i] >= 0)
                    close(handles[i]);
                handles[i] = ConnectTo(port);
            }
            if (slow && std::chrono::steady_clock::now() >= nextByte) {
                for (int handle : handles)
                    send(handle, head.data() + sent % head.size(), 1, MSG_NOSIGNAL);
                ++sent;
                nextByte += std::chrono::seconds(1);
            }
        }
    }

    uint16_t port;
    std::vector<int> handles;
    bool slow;
    std::atomic<bool> running{true};
    std::thread thread;
};

// The page's request on a new connection, as the page makes it, while others hold
// connections: range(0) held, range(1) 1 when each sends a byte a second.
void AppInfoWhileOthersHoldConnections(benchmark::State& state) {
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
    ServerFixture fixture;
    uint16_t const port = fixture.server->GetPort();
    HeldConnections held(port, static_cast<size_t>(state.range(0)), state.range(1) != 0);
    // The held connections meet their first deadline.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    std::vector<double> times;
    size_t unanswered = 0;
    for (auto _ : state) {
        auto const start = std::chrono::steady_clock::now();
        KeepAliveClient client(port);
        // A connection closed before its request was read (the oldest when the cap is
        // reached) is counted; the page would ask again at its next refresh.
        if (client.Get("/appinfo") == 0)
            ++unanswered;
        times.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    }
    ReportPercentiles(state, times);
    state.counters["max_us"] = times.empty() ? 0.0 : times.back();
    state.counters["unanswered"] = static_cast<double>(unanswered);
}
BENCHMARK(AppInfoWhileOthersHoldConnections)
    ->Args({500, 0})
    ->Args({100, 1})
    ->Unit(benchmark::kMicrosecond)
    ->MinTime(10.0)
    ->UseRealTime();

}  // namespace
}  // namespace kesh
