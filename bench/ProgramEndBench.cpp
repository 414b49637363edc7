// How long a program takes to end once it calls exit() while many threads record through both
// outputs, the library's instrumented test program being the program. It announces itself by
// broadcast: run it only inside the private network namespace
// (scripts/in-private-network.sh build/release/bench/veapi-program-end-bench).
#include "tests/support/NetworkSandbox.h"
#include "tests/support/TestViewer.h"

#include <benchmark/benchmark.h>

#include <rapidjson/document.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace kesh {
namespace {

// A program that hasn't ended by then hangs, and is killed.
constexpr auto kHangLimit = std::chrono::seconds(120);

std::string ReadText(std::string const& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

struct EndMeasure {
    // From exit() to the program's end; negative when it hung or didn't get that far.
    double milliseconds = -1;
    bool traceWhole = false;
};

// Runs `instrumented-program many-threads` with that many threads; with a viewer that connects
// and reads nothing once the stream has begun, or with none.
EndMeasure RunOnce(int numThreads, bool stoppedViewer, test::DiscoverySocket& viewers) {
    std::string const folder = std::filesystem::temp_directory_path() / ("program-end-bench-" + std::to_string(getpid()));
    std::string const tracePath = folder + "-trace.json";
    std::string const logPath = folder + "-log.txt";
    std::string threads = std::to_string(numThreads);
    std::string program = KESH_INSTRUMENTED_PROGRAM;
    std::string mode = "many-threads";
    std::string trace = tracePath;
    char* argv[] = {program.data(), mode.data(), trace.data(), threads.data(), nullptr};
    int input[2] = {-1, -1};
    EndMeasure measure;
    if (pipe2(input, O_CLOEXEC) != 0)
        return measure;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
    pid_t child = -1;
    int const spawned = posix_spawn(&child, argv[0], &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(input[0]);
    if (spawned != 0) {
        close(input[1]);
        return measure;
    }
    std::unique_ptr<test::StreamClient> viewer;
    if (stoppedViewer) {
        std::optional<test::Hello> const hello = viewers.ReceiveHello(0, 30'000, static_cast<uint64_t>(child));
        if (hello) {
            viewer = std::make_unique<test::StreamClient>(hello->port);
            viewer->NextRecord(30'000);
        }
    }
    bool const told = write(input[1], "go\n", 3) == 3;
    close(input[1]);
    auto const hangAt = std::chrono::steady_clock::now() + kHangLimit;
    int status = 0;
    while (waitpid(child, &status, WNOHANG) != child) {
        if (std::chrono::steady_clock::now() >= hangAt) {
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
            return measure;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    auto const ended = std::chrono::steady_clock::now();
    std::string const log = ReadText(logPath);
    size_t const mark = log.find("exit at ");
    if (told && mark != std::string::npos) {
        std::chrono::nanoseconds const exitAt(std::stoll(log.substr(mark + 8)));
        measure.milliseconds = std::chrono::duration<double, std::milli>(ended.time_since_epoch() - exitAt).count();
    }
    std::string const text = ReadText(tracePath);
    rapidjson::Document document;
    document.Parse(text.c_str(), text.size());
    measure.traceWhole = !document.HasParseError() && text.ends_with("\n\t]\n}");
    std::filesystem::remove(tracePath);
    std::filesystem::remove(logPath);
    return measure;
}

// The time from exit() to the program's end, with 1,000 threads recording flat out (each
// thread a nested pair of activities on a channel of its own), without a viewer (argument 0)
// and with a viewer that stopped reading (1), which is given up once it has taken nothing for
// 5 s. The header's bounds: the trace file complete within 2 s, the stopped viewer given up
// within 5 s. "max end ms" is the longest of the runs, "whole traces" the share of runs whose
// trace file is complete JSON.
void BM_ExitWithAThousandThreadsRecording(benchmark::State& state) {
    if (!test::IsNetworkPrivate()) {
        state.SkipWithError("needs the private network namespace");
        return;
    }
    bool const stoppedViewer = state.range(0) == 1;
    test::DiscoverySocket viewers(true);
    double total = 0;
    double longest = 0;
    int whole = 0;
    int runs = 0;
    for (auto _ : state) {
        EndMeasure const measure = RunOnce(1000, stoppedViewer, viewers);
        if (measure.milliseconds < 0) {
            state.SkipWithError("the program hung or didn't reach exit()");
            break;
        }
        total += measure.milliseconds;
        longest = std::max(longest, measure.milliseconds);
        whole += measure.traceWhole;
        ++runs;
    }
    if (runs == 0)
        return;
    state.counters["end ms"] = total / runs;
    state.counters["max end ms"] = longest;
    state.counters["whole traces"] = static_cast<double>(whole) / runs;
}
BENCHMARK(BM_ExitWithAThousandThreadsRecording)->Arg(0)->Arg(1)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(4);

}  // namespace
}  // namespace kesh
