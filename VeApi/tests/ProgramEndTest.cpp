// How the library meets the end of the program that uses it: an instrumented program, linked
// against libVeApi.so as programs are, ends while its threads record through both outputs.
#include "VeApi/tests/TraceFile.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace kesh {
namespace {

// A child that hasn't ended by then hangs.
constexpr auto kTimeOut = std::chrono::seconds(60);

struct ProgramRun {
    // As the shell reports it: the exit code, 128 + the signal, or -1 for a hang (killed).
    int status = -1;
    std::string log;
};

ProgramRun RunInstrumentedProgram(std::vector<std::string> arguments, char const* logPath) {
    arguments.insert(arguments.begin(), KESH_INSTRUMENTED_PROGRAM);
    std::vector<char*> argv;
    for (std::string& argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, logPath, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t child = -1;
    ProgramRun run;
    int const spawned = posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        ADD_FAILURE() << "cannot start " << argv[0];
        return run;
    }
    auto const deadline = std::chrono::steady_clock::now() + kTimeOut;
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
    return run;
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
    for (char const* how : hows) {
        for (int run = 0; run < kRuns; ++run) {
            SCOPED_TRACE(std::string(how) + ", run " + std::to_string(run));
            ProgramRun const result = RunInstrumentedProgram({how, tracePath.Get()}, logPath.Get());
            ASSERT_EQ(result.status, 0) << result.log;
            std::string const text = test::ReadText(tracePath.Get());
            ASSERT_TRUE(text.ends_with("\n\t]\n}")) << text.substr(text.size() - std::min<size_t>(text.size(), 500));
            rapidjson::Document document;
            document.Parse<rapidjson::kParseValidateEncodingFlag>(text.c_str(), text.size());
            ASSERT_FALSE(document.HasParseError()) << rapidjson::GetParseError_En(document.GetParseError())
                                                   << " at " << document.GetErrorOffset() << " of " << text.size();
            size_t activities = 0;
            for (auto const& event : document["traceEvents"].GetArray())
                activities += event["ph"] == "X";
            EXPECT_GT(activities, 0u);
            EXPECT_EQ(result.log.find("2 VeApi:"), std::string::npos) << result.log;
        }
    }
}

}  // namespace
}  // namespace kesh
