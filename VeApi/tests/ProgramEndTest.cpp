// How the library meets the end of the program that uses it: an instrumented program, linked
// against libVeApi.so as programs are, ends while its threads record through both outputs.
#include "VeApi/tests/TraceFile.h"
#include "tests/support/NetworkSandbox.h"
#include "tests/support/TestViewer.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace kesh {
namespace {

// A child that hasn't ended by then hangs.
constexpr auto kTimeOut = std::chrono::seconds(60);
// The same for a child that starts a thousand threads first, on two loaded cores.
constexpr auto kManyThreadsTimeOut = std::chrono::seconds(180);

struct ProgramRun {
    // As the shell reports it: the exit code, 128 + the signal, or -1 for a hang (killed).
    int status = -1;
    std::string log;
    std::chrono::steady_clock::time_point endedAt;
};

// Runs the program (the first argument) until it ends, its standard error into the log.
// `meanwhile`, when given, is called with the program's id and the end of a pipe to its
// standard input once it runs.
ProgramRun RunProgram(std::vector<std::string> arguments, char const* logPath,
                      std::function<void(pid_t, int)> const& meanwhile = {}, std::chrono::seconds timeOut = kTimeOut) {
    std::vector<char*> argv;
    for (std::string& argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    int input[2] = {-1, -1};
    if (meanwhile && pipe2(input, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "cannot make a pipe";
        return {};
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, logPath, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (meanwhile)
        posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
    pid_t child = -1;
    ProgramRun run;
    int const spawned = posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (meanwhile)
        close(input[0]);
    if (spawned != 0) {
        ADD_FAILURE() << "cannot start " << argv[0];
        if (meanwhile)
            close(input[1]);
        return run;
    }
    if (meanwhile) {
        meanwhile(child, input[1]);
        close(input[1]);
    }
    auto const deadline = std::chrono::steady_clock::now() + timeOut;
    int status = 0;
    for (;;) {
        if (waitpid(child, &status, WNOHANG) == child) {
            run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            break;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    run.log = test::ReadText(logPath);
    run.endedAt = std::chrono::steady_clock::now();
    return run;
}

ProgramRun RunInstrumentedProgram(std::vector<std::string> arguments, char const* logPath,
                                  std::function<void(pid_t, int)> const& meanwhile = {},
                                  std::chrono::seconds timeOut = kTimeOut) {
    arguments.insert(arguments.begin(), KESH_INSTRUMENTED_PROGRAM);
    return RunProgram(std::move(arguments), logPath, meanwhile, timeOut);
}

// How long the program took from the "exit at <ns>" line it wrote before it called exit() to
// its end; negative when it wrote none.
std::chrono::milliseconds TimeFromExitToEnd(ProgramRun const& run) {
    std::string const mark = "exit at ";
    size_t const found = run.log.find(mark);
    if (found == std::string::npos)
        return std::chrono::milliseconds(-1);
    std::chrono::nanoseconds const exitAt(std::stoll(run.log.substr(found + mark.size())));
    return std::chrono::duration_cast<std::chrono::milliseconds>(run.endedAt.time_since_epoch() - exitAt);
}

// Whether the text is a whole trace file: strict JSON, closed.
void ExpectWholeTrace(std::string const& text) {
    ASSERT_TRUE(text.ends_with("\n\t]\n}")) << text.substr(text.size() - std::min<size_t>(text.size(), 500));
    rapidjson::Document document;
    document.Parse<rapidjson::kParseValidateEncodingFlag>(text.c_str(), text.size());
    ASSERT_FALSE(document.HasParseError()) << rapidjson::GetParseError_En(document.GetParseError()) << " at "
                                           << document.GetErrorOffset() << " of " << text.size();
    size_t activities = 0;
    for (auto const& event : document["traceEvents"].GetArray())
        activities += event["ph"] == "X";
    EXPECT_GT(activities, 0u);
}

// One spinning thread per core, as long as the object lives.
class BusyLoops {
public:
    BusyLoops() {
        for (unsigned i = 0; i < std::max(1u, std::thread::hardware_concurrency()); ++i)
            threads.emplace_back([this] {
                while (!stop.load(std::memory_order_relaxed)) {
                }
            });
    }
    ~BusyLoops() {
        stop = true;
        for (std::thread& thread : threads)
            thread.join();
    }

private:
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
};

// Every way a program ends while four threads record flat out: no crash, no hang, and a trace
// file that a strict JSON reader takes, whole records and the closing brackets.
TEST(ProgramEndTest, EndingWhileThreadsRecordLeavesAValidTrace) {
    char const* const hows[] = {"exit-from-worker", "return-from-main", "signal-exit"};
    constexpr int kRuns = 10;
    BusyLoops const load;
    test::TemporaryTracePath tracePath;
    test::TemporaryTracePath logPath;
    int endsHeard = 0;
    for (char const* how : hows) {
        for (int run = 0; run < kRuns; ++run) {
            SCOPED_TRACE(std::string(how) + ", run " + std::to_string(run));
            ProgramRun const result = RunInstrumentedProgram({how, tracePath.Get()}, logPath.Get());
            ASSERT_EQ(result.status, 0) << result.log;
            ASSERT_NO_FATAL_FAILURE(ExpectWholeTrace(test::ReadText(tracePath.Get()))) << result.log;
            EXPECT_EQ(result.log.find("2 VeApi:"), std::string::npos) << result.log;
            // The hook, compiled into the program, hears the instance's end (unless a call
            // kept the instance alive past the end's time); by then the file is whole.
            EXPECT_EQ(result.log.find("trace cut when the instance's end was logged"), std::string::npos)
                << result.log;
            endsHeard += result.log.find("trace whole when the instance's end was logged") != std::string::npos;
        }
    }
    EXPECT_GT(endsHeard, 0);
}

// A Python program through ctypes with a log hook, which ends without releasing the library:
// the interpreter is gone before the library's end runs at exit, and with it the code behind
// the hook. The program ends with its own status and a whole trace file; released from an
// atexit handler, while the interpreter still runs, its hook hears the instance's end.
TEST(ProgramEndTest, PythonHostEndsWithItsStatusAndAWholeTrace) {
#if defined(KESH_THREAD_SANITIZER)
    GTEST_SKIP() << "an interpreter built without ThreadSanitizer cannot load the library built with it";
#endif
    struct Case {
        std::vector<std::string> how;
        int status;
        bool hearsTheEnd;
    };
    Case const cases[] = {
        {{"exit", "0"}, 0, false},
        {{"exit", "5"}, 5, false},
        {{"raise"}, 1, false},
        {{"release-at-exit"}, 0, true},
    };
    test::TemporaryTracePath tracePath;
    test::TemporaryTracePath logPath;
    // The address sanitizer's runtime has to come first in a program built without it; a
    // crash shows as its signal. The interpreter's own allocations are no leaks of ours.
    std::string const sanitizerOptions = getenv("ASAN_OPTIONS") != nullptr ? getenv("ASAN_OPTIONS") : "";
    if (!std::string_view(KESH_ASAN_RUNTIME).empty()) {
        setenv("LD_PRELOAD", KESH_ASAN_RUNTIME, 1);
        setenv("ASAN_OPTIONS", (sanitizerOptions + ":detect_leaks=0:handle_segv=0").c_str(), 1);
    }
    for (Case const& c : cases) {
        SCOPED_TRACE(c.how[0]);
        std::vector<std::string> arguments = {"/usr/bin/python3", KESH_PYTHON_HOST, KESH_VEAPI_LIBRARY, tracePath.Get()};
        arguments.insert(arguments.end(), c.how.begin(), c.how.end());
        ProgramRun const result = RunProgram(arguments, logPath.Get());
        EXPECT_EQ(result.status, c.status) << result.log;
        EXPECT_NO_FATAL_FAILURE(ExpectWholeTrace(test::ReadText(tracePath.Get()))) << result.log;
        EXPECT_NE(result.log.find("0 VeApi: VeApi Instance created."), std::string::npos) << result.log;
        EXPECT_EQ(result.log.find("0 VeApi: VeApi Instance destroyed.") != std::string::npos, c.hearsTheEnd)
            << result.log;
    }
    unsetenv("LD_PRELOAD");
    setenv("ASAN_OPTIONS", sanitizerOptions.c_str(), 1);
}

// A program that calls exit() while a thousand threads record, its viewer connected but
// reading nothing: the program ends (the viewer is given up once it has taken nothing for
// 5 s; the trace file is completed within 2 s of the end's start) with a whole trace file.
TEST(ProgramEndTest, ExitWithAThousandThreadsAndAStoppedViewerLeavesAWholeTrace) {
    KESH_REQUIRE_PRIVATE_NETWORK();
    test::DiscoverySocket viewers(true);
    ASSERT_TRUE(viewers.IsOpen());
    // In memory: a disk that holds the writer in a write past the end's time (the system
    // throttles writers of much) leaves the file as far as it got.
    test::TemporaryTracePath tracePath(std::filesystem::exists("/dev/shm") ? "/dev/shm" : "/tmp");
    test::TemporaryTracePath logPath;
    // Connected until the program has ended.
    std::unique_ptr<test::StreamClient> viewer;
    auto const connectThenStopReading = [&](pid_t program, int input) {
        std::optional<test::Hello> const hello = viewers.ReceiveHello(0, 30'000, static_cast<uint64_t>(program));
        ASSERT_TRUE(hello.has_value());
        viewer = std::make_unique<test::StreamClient>(hello->port);
        // The counter's announcement: the stream has begun. From here on nothing is read.
        ASSERT_TRUE(viewer->NextRecord(30'000).has_value());
        ASSERT_EQ(write(input, "go\n", 3), 3);
    };
    // LeakSanitizer stops the program's thousand threads one by one once it has ended: minutes
    // on two loaded cores, after the library's end that is under test.
    std::string const sanitizerOptions = getenv("ASAN_OPTIONS") != nullptr ? getenv("ASAN_OPTIONS") : "";
    setenv("ASAN_OPTIONS", (sanitizerOptions + ":detect_leaks=0").c_str(), 1);
#if defined(KESH_THREAD_SANITIZER)
    // Beyond a hundred or so threads, ThreadSanitizer takes minutes to start them.
    char const* const numThreads = "100";
#else
    char const* const numThreads = "1000";
#endif
    ProgramRun const result =
        RunInstrumentedProgram({"many-threads", tracePath.Get(), numThreads}, logPath.Get(), connectThenStopReading,
                               kManyThreadsTimeOut);
    setenv("ASAN_OPTIONS", sanitizerOptions.c_str(), 1);
    ASSERT_EQ(result.status, 0) << result.log.substr(0, 4000);
    std::printf("The program ended %lld ms after it called exit().\n",
                static_cast<long long>(TimeFromExitToEnd(result).count()));
    ASSERT_NO_FATAL_FAILURE(ExpectWholeTrace(test::ReadText(tracePath.Get()))) << result.log.substr(0, 4000);
    EXPECT_EQ(result.log.find("2 VeApi:"), std::string::npos) << result.log.substr(0, 4000);
}

}  // namespace
}  // namespace kesh
