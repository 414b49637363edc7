// The sampler page's server over loop-back: a small JSON answer on a kept-alive connection
// (with its 50th and 99th percentiles), a 64 KiB process list with the heap allocations of a
// request, and a 100 KB page file.
#include "bench/HeapAllocations.h"
#include "kesh-core/IO/File.h"
#include "kesh-core/ProductInfo.h"
#include "tests/support/RecordingEventSink.h"
#include "viewer/app/RESTServer.h"
#include "viewer/app/tests/FakeSamplingServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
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

}  // namespace
}  // namespace kesh
