// The discovery service runs for the viewer's whole life: the processor time of its thread
// while no program is there, and while 20 programs answer its probes. It sends and hears
// datagrams on fixed ports: run it only inside the private network namespace
// (scripts/in-private-network.sh build/release/bench/discovery-bench).
#include "viewer/data/Discovery/ObserverDiscoveredServers.h"
#include "viewer/data/Discovery/TCPServerDiscoveryService.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace kesh {
namespace {

using namespace std::chrono_literals;

class QuietObserver : public ObserverDiscoveredServers {
public:
    void DiscoveredServersChanged() override {}
};

// Nanoseconds on the processor of the thread whose name starts with `name`, from the
// scheduler's statistics; 0 when there is no such thread.
uint64_t GetThreadCPUNanos(std::string const& name) {
    DIR* const tasks = opendir("/proc/self/task");
    uint64_t nanos = 0;
    while (dirent* entry = readdir(tasks)) {
        std::string const folder = std::string("/proc/self/task/") + entry->d_name;
        std::string comm;
        std::getline(std::ifstream(folder + "/comm"), comm);
        if (!comm.empty() && name.starts_with(comm)) {
            std::ifstream(folder + "/schedstat") >> nanos;
            break;
        }
    }
    closedir(tasks);
    return nanos;
}

// Programs that answer every request with a hello, as the library's host does: each a
// socket on port 9960 shared with the others, and a TCP port of its own to announce.
class AnsweringPrograms {
public:
    explicit AnsweringPrograms(int count) {
        for (int i = 0; i < count; ++i) {
            int const handle = socket(AF_INET, SOCK_DGRAM, 0);
            int const on = 1;
            setsockopt(handle, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
            setsockopt(handle, SOL_SOCKET, SO_REUSEPORT, &on, sizeof(on));
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_port = htons(9960);
            bind(handle, reinterpret_cast<sockaddr*>(&address), sizeof(address));
            handles.push_back(handle);
        }
        thread = std::thread([this] { Answer(); });
    }
    ~AnsweringPrograms() {
        stop = true;
        thread.join();
        for (int handle : handles)
            close(handle);
    }

private:
    void Answer() {
        std::vector<pollfd> entries;
        for (int handle : handles)
            entries.push_back({handle, POLLIN, 0});
        while (!stop) {
            if (poll(entries.data(), entries.size(), 10) <= 0)
                continue;
            for (size_t i = 0; i < entries.size(); ++i) {
                if (entries[i].revents == 0)
                    continue;
                uint8_t request[4];
                sockaddr_in sender{};
                socklen_t length = sizeof(sender);
                while (recvfrom(entries[i].fd, request, sizeof(request), MSG_DONTWAIT,
                                reinterpret_cast<sockaddr*>(&sender), &length) == 1) {
                    std::vector<uint8_t> const hello = MakeHello(static_cast<uint16_t>(20000 + i));
                    sendto(entries[i].fd, hello.data(), hello.size(), 0, reinterpret_cast<sockaddr*>(&sender), length);
                }
            }
        }
    }
    static std::vector<uint8_t> MakeHello(uint16_t port) {
        std::vector<uint8_t> hello{2, 0, 0, 0, 2};
        for (char const* name : {"bench-host", "BenchProgram"}) {
            hello.insert(hello.end(), name, name + std::char_traits<char>::length(name));
            hello.push_back(0);
        }
        hello.push_back(static_cast<uint8_t>(port));
        hello.push_back(static_cast<uint8_t>(port >> 8));
        uint8_t const processID[6] = {1, 0, 0, 0, 0, 0};
        hello.insert(hello.end(), processID, processID + 6);
        return hello;
    }

    std::vector<int> handles;
    std::thread thread;
    std::atomic<bool> stop{false};
};

void BM_DiscoveryServiceCPU(benchmark::State& state) {
    int const programs = static_cast<int>(state.range(0));
    AnsweringPrograms answering(programs);
    QuietObserver observer;
    TCPServerDiscoveryService service(observer, [] { return std::vector{NetworkAdapter::MakeLoopbackAdapter()}; });
    if (!service.SetRunningState(true)) {
        state.SkipWithError("the discovery port could not be bound");
        return;
    }
    // Until every program is listed: the window measures the steady state.
    std::this_thread::sleep_for(1500ms);
    size_t listed = service.GetServers().size();
    constexpr auto kWindow = 5s;
    double cpuShare = 0;
    for (auto _ : state) {
        uint64_t const before = GetThreadCPUNanos("TCPServerDiscoveryService");
        std::this_thread::sleep_for(kWindow);
        uint64_t const after = GetThreadCPUNanos("TCPServerDiscoveryService");
        cpuShare = static_cast<double>(after - before) / std::chrono::nanoseconds(kWindow).count();
        listed = service.GetServers().size();
    }
    service.SetRunningState(false);
    state.counters["cpu_percent_of_one_core"] = 100.0 * cpuShare;
    state.counters["listed"] = static_cast<double>(listed);
}
BENCHMARK(BM_DiscoveryServiceCPU)->Arg(0)->Arg(20)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
}  // namespace kesh
