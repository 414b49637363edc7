// The viewer's socket reading while its decoding is behind: how long a program sending flat
// out waits at most for the viewer to take its next bytes. The library gives a viewer up that
// takes nothing for 5 s; pin the bench with taskset and run busy loops beside it to see a
// loaded machine stretch the longest wait.
#include "viewer/data/TCP/TCPReadThread.h"

#include "kesh-network/HostAddress.h"
#include "kesh-network/Socket/SocketTCP.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace kesh {
namespace {

using Clock = std::chrono::steady_clock;

// Whole marker records of 64 bytes, 64 KiB of them.
std::vector<uint8_t> MarkerBlock() {
    std::vector<uint8_t> block;
    while (block.size() < 64 * 1024) {
        uint8_t record[64] = {64, 0, 10};
        std::fill(record + 10, record + 63, uint8_t{'m'});
        record[63] = 0;
        block.insert(block.end(), record, record + sizeof(record));
    }
    return block;
}

// A program sends range(0) MiB to a viewer whose decoding takes nothing meanwhile (it is
// behind, as on a busy machine): the longest time one send waited for the viewer to read.
void BM_LongestSendWaitWhileDecodingIsBehind(benchmark::State& state) {
    size_t const total = static_cast<size_t>(state.range(0)) << 20;
    std::vector<uint8_t> const block = MarkerBlock();
    double longest = 0;
    for (auto _ : state) {
        int const listening = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        bind(listening, reinterpret_cast<sockaddr*>(&address), length);
        listen(listening, 1);
        getsockname(listening, reinterpret_cast<sockaddr*>(&address), &length);
        std::unique_ptr<SocketTCP> client =
            SocketTCP::CreateClientSocket(HostAddress(IPv4Number("127.0.0.1"), ntohs(address.sin_port)));
        int const connection = accept(listening, nullptr, nullptr);
        {
            TCPReadThread reader(*client);
            Clock::time_point last = Clock::now();
            for (size_t sent = 0; sent < total;) {
                ssize_t const count = send(connection, block.data(), block.size(), MSG_NOSIGNAL);
                if (count <= 0)
                    break;
                sent += static_cast<size_t>(count);
                Clock::time_point const now = Clock::now();
                longest = std::max(longest, std::chrono::duration<double, std::milli>(now - last).count());
                last = now;
            }
            close(connection);
            std::vector<uint8_t> taken = reader.GetAvailableData({});
            benchmark::DoNotOptimize(taken.data());
        }
        close(listening);
    }
    state.counters["longest_wait_ms"] = longest;
}
BENCHMARK(BM_LongestSendWaitWhileDecodingIsBehind)->Arg(240)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace kesh

BENCHMARK_MAIN();
