// An instrumented program linked against libVeApi.so, for the tests of how the library meets
// a program's end: `instrumented-program <how> <trace path>` records through both outputs on
// four threads flat out and ends the way named:
//   exit-from-worker   one worker calls exit(0) while the others record;
//   return-from-main   main returns while the detached workers record;
//   signal-exit        a SIGTERM handler that calls exit(0).
// `instrumented-program many-threads <trace path> <threads>` adds a counter, waits for a line
// on its standard input (a viewer connects meanwhile), then records through both outputs on
// that many threads flat out (nested activities, one pair in 64 long enough for the trace
// file), and after a second of it main calls exit(0); its last line on standard error before
// that is "exit at <ns>", the monotonic clock's time.
// Every library message goes to standard error; with "VeApi Instance destroyed." at the
// program's end, also whether the trace file was whole by then. Exits with 0, or 2 for a bad
// argument.
// `instrumented-program list-descriptors` records nothing: it prints what each descriptor it
// was started with, but the standard three, refers to, one a line.
// `instrumented-program sample-then-return <pid> [again]` starts a sampling session of every
// thread of the process, prints the port it streams on, and once a line comes on its standard
// input deletes the session and returns from main at once; with "again", it starts a second
// session after the deletion, prints its port, and returns once another line comes, the
// session still running.
#include "VeApi/IVeApiBackend.h"
#include "VeApi/IVeApiSamplingServer.h"
#include "VeApi/VeApi.h"

#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

// One of the ends tried is a SIGTERM handler that calls exit(), as many servers do, though
// exit() is not safe in a signal handler: that is the end under test, so ThreadSanitizer is
// told not to report it. Other builds never call this.
extern "C" char const* __tsan_default_options() {
    return "report_signal_unsafe=0";
}

namespace {

constexpr int kNumWorkers = 4;
// How long the workers record before the program ends.
constexpr auto kRecordingTime = std::chrono::milliseconds(150);

char const* checkedTracePath = nullptr;

// Whether the trace file ends with its footer.
bool IsTraceWhole() {
    std::FILE* const file = std::fopen(checkedTracePath, "rb");
    if (file == nullptr)
        return false;
    char end[5] = {};
    bool const whole = std::fseek(file, -5, SEEK_END) == 0 && std::fread(end, 1, 5, file) == 5 &&
                       std::memcmp(end, "\n\t]\n}", 5) == 0;
    std::fclose(file);
    return whole;
}

void PrintLine(char severity, char const* text) {
    std::fprintf(stderr, "%d %s\n", severity, text);
    if (std::strstr(text, "VeApi Instance destroyed.") != nullptr && checkedTracePath != nullptr)
        std::fprintf(stderr, "trace %s when the instance's end was logged\n", IsTraceWhole() ? "whole" : "cut");
}

// Long enough to be written to the trace file.
void SpinFor(std::chrono::nanoseconds duration) {
    auto const end = std::chrono::steady_clock::now() + duration;
    while (std::chrono::steady_clock::now() < end) {
    }
}

std::atomic<bool> started[kNumWorkers];

// Nested activities, flat out, until the process ends.
[[noreturn]] void Record(int worker, bool exitLater) {
    uint16_t const channel = veAddActivityChannelForCurrentThread(("Worker " + std::to_string(worker)).c_str(), 0);
    uint16_t const counter = veAddCounter(("Count " + std::to_string(worker)).c_str(), 0);
    started[worker] = true;
    auto const end = std::chrono::steady_clock::now() + kRecordingTime;
    for (float i = 0;; ++i) {
        uint64_t const outer = veStartActivity(channel, "outer", 0);
        uint64_t const inner = veStartActivity(channel, "inner", 0);
        SpinFor(std::chrono::microseconds(2));
        veStopActivity(inner);
        veSetCounterValue(counter, i);
        veStopActivity(outer);
        if (exitLater && std::chrono::steady_clock::now() >= end)
            std::exit(0);
    }
}

void WaitUntilAllRecord() {
    for (auto& flag : started) {
        while (!flag)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// Many threads, each on a channel of its own, record until main ends the process.
int RecordOnManyThreadsThenExit(char const* tracePath, int numThreads) {
    if (veInitialize(VEAPI_INTERFACE_VERSION, &PrintLine) == nullptr || veSetupGoogleTraceOutput(tracePath, true) == 0xFFFF ||
        veSetupTCPOutput("instrumented-program", true) == 0xFFFF)
        return 1;
    veAddCounter("Threads", 0);
    char line[16];
    if (std::fgets(line, sizeof(line), stdin) == nullptr)
        return 1;
    // Every thread has its channel before any records: adding one waits for the calls in
    // progress.
    static std::atomic<int> numStarted{0};
    static std::atomic<bool> record{false};
    for (int i = 0; i < numThreads; ++i) {
        std::thread([i] {
            uint16_t const channel = veAddActivityChannelForCurrentThread(("Thread " + std::to_string(i)).c_str(), 0);
            ++numStarted;
            record.wait(false);
            // One round in 64 lasts long enough to be written to the trace file: a thousand
            // threads would otherwise write hundreds of megabytes a second.
            for (unsigned round = 0;; ++round) {
                uint64_t const outer = veStartActivity(channel, "outer", 0);
                uint64_t const inner = veStartActivity(channel, "inner", 0);
                if (round % 64 == 0)
                    SpinFor(std::chrono::microseconds(2));
                veStopActivity(inner);
                veStopActivity(outer);
            }
        }).detach();
    }
    while (numStarted < numThreads)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    record = true;
    record.notify_all();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    std::fprintf(stderr, "exit at %lld\n", static_cast<long long>(now.tv_sec) * 1'000'000'000 + now.tv_nsec);
    std::exit(0);
}

}  // namespace

// What each descriptor but the standard three refers to, one a line.
void ListDescriptors() {
    std::filesystem::path const folder = "/proc/self/fd";
    std::vector<int> descriptors;
    for (auto const& entry : std::filesystem::directory_iterator(folder))
        descriptors.push_back(std::stoi(entry.path().filename().string()));
    for (int descriptor : descriptors) {
        std::error_code error;
        std::filesystem::path const target = std::filesystem::read_symlink(folder / std::to_string(descriptor), error);
        // The listing's own descriptor is gone by now.
        if (descriptor > STDERR_FILENO && !error)
            std::printf("%s\n", target.c_str());
    }
}

// Samples the process until told to stop, then deletes the session and returns, leaving the
// library's end to the program's. 1 when the session didn't start.
int SampleThenReturn(char const* pid, bool again) {
    VeApiBackend* const backend = veInitialize(VEAPI_INTERFACE_VERSION, &PrintLine);
    kesh::IVeApiSamplingServer* const server = backend != nullptr ? backend->GetSamplingServer() : nullptr;
    if (server == nullptr)
        return 1;
    uint64_t size = 0;
    server->GetProcesses(nullptr, size);
    std::vector<char> list(size);
    server->GetProcesses(reinterpret_cast<char8_t*>(list.data()), size);
    auto const postAndWaitForALine = [&] {
        std::string body = std::string(R"({"pid":)") + pid + R"(,"threadIDs":[],"foldRecursions":true})";
        body.resize(256, '\0');
        uint64_t bodySize = body.size();
        uint16_t port = 0;
        if (server->PostSession(reinterpret_cast<char8_t*>(body.data()), bodySize, &port) != 200)
            return false;
        std::printf("%u\n", static_cast<unsigned>(port));
        std::fflush(stdout);
        char line[16];
        return std::fgets(line, sizeof(line), stdin) != nullptr;
    };
    if (!postAndWaitForALine())
        return 1;
    server->DeleteSession();
    if (again && !postAndWaitForALine())
        return 1;
    return 0;
}

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], "list-descriptors") == 0) {
        ListDescriptors();
        return 0;
    }
    if ((argc == 3 || argc == 4) && std::strcmp(argv[1], "sample-then-return") == 0)
        return SampleThenReturn(argv[2], argc == 4 && std::strcmp(argv[3], "again") == 0);
    if (argc == 4 && std::strcmp(argv[1], "many-threads") == 0)
        return RecordOnManyThreadsThenExit(argv[2], std::atoi(argv[3]));
    if (argc != 3)
        return 2;
    std::string const how = argv[1];
    checkedTracePath = argv[2];
    if (veInitialize(VEAPI_INTERFACE_VERSION, &PrintLine) == nullptr || veSetupGoogleTraceOutput(argv[2], true) == 0xFFFF ||
        veSetupTCPOutput("instrumented-program", true) == 0xFFFF)
        return 1;

    if (how == "signal-exit")
        signal(SIGTERM, [](int) { std::exit(0); });
    std::vector<std::thread> workers;
    for (int i = 0; i < kNumWorkers; ++i)
        workers.emplace_back(Record, i, how == "exit-from-worker" && i == 0);
    WaitUntilAllRecord();

    if (how == "exit-from-worker") {
        for (std::thread& worker : workers)
            worker.join();  // never returns: a worker exits
    } else if (how == "return-from-main") {
        for (std::thread& worker : workers)
            worker.detach();
        std::this_thread::sleep_for(kRecordingTime);
        return 0;
    } else if (how == "signal-exit") {
        std::this_thread::sleep_for(kRecordingTime);
        kill(getpid(), SIGTERM);
        for (std::thread& worker : workers)
            worker.join();
    }
    return 2;
}
