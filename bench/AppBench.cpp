// The viewer as a user runs it: the real program with its library beside it, each run with a
// home of its own. Start-up to "Application initialization succeeded.", shutdown from SIGTERM
// to the end of the process, and the processor time of all its threads while it idles. It
// needs an X display and its discovery broadcasts: run it only inside the private network
// namespace with a virtual X server
// (scripts/in-private-network.sh bash scripts/with-xvfb.sh build/release/bench/app-bench).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// One run of the viewer with HOME and the XDG folders in a fresh folder, its console log in
// a file there.
class ViewerProcess {
public:
    explicit ViewerProcess(std::vector<std::string> const& arguments = {}) {
        char pattern[] = "/tmp/app-bench.XXXXXX";
        home = mkdtemp(pattern);
        output = home / "stdout.txt";
        std::vector<std::string> environment = {"HOME=" + home.string(), "XDG_DATA_HOME=" + (home / "data").string(),
                                                "XDG_CACHE_HOME=" + (home / "cache").string()};
        for (char const* name : {"DISPLAY", "VK_DRIVER_FILES", "XDG_RUNTIME_DIR", "PATH"}) {
            if (char const* value = std::getenv(name))
                environment.push_back(std::string(name) + "=" + value);
        }
        std::vector<std::string> args = {VESPANE_PATH};
        args.insert(args.end(), arguments.begin(), arguments.end());
        std::vector<char*> envp;
        for (std::string& entry : environment)
            envp.push_back(entry.data());
        envp.push_back(nullptr);
        std::vector<char*> argv;
        for (std::string& arg : args)
            argv.push_back(arg.data());
        argv.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        started = Clock::now();
        if (posix_spawn(&pid, VESPANE_PATH, &actions, nullptr, argv.data(), envp.data()) != 0)
            pid = 0;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~ViewerProcess() {
        if (pid != 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        std::error_code ignored;
        fs::remove_all(home, ignored);
    }

    std::string Log() const {
        std::ifstream in(output);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    // Polls the log every millisecond; false after the limit.
    bool WaitForLine(std::string const& line, std::chrono::seconds limit = std::chrono::seconds(60)) const {
        for (auto const end = Clock::now() + limit; Clock::now() < end;) {
            if (Log().find(line) != std::string::npos)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    }
    // SIGTERM, then the wait for the process's end; false when it did not end in time.
    bool Terminate(std::chrono::seconds limit = std::chrono::seconds(30)) {
        kill(pid, SIGTERM);
        for (auto const end = Clock::now() + limit; Clock::now() < end;) {
            if (waitpid(pid, nullptr, WNOHANG) == pid) {
                pid = 0;
                return true;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        return false;
    }
    // User and system time of every thread of the process so far, in seconds.
    double ProcessorSeconds() const {
        std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // The fields after the command name, which ends at the last ')': state is field 3,
        // utime 14 and stime 15.
        std::istringstream fields(text.substr(text.rfind(')') + 2));
        std::string field;
        double ticks = 0;
        for (int index = 3; index <= 15 && fields >> field; ++index) {
            if (index >= 14)
                ticks += std::stod(field);
        }
        return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
    }

    Clock::time_point started;
    pid_t pid = 0;

private:
    fs::path home;
    fs::path output;
};

constexpr char kInitialized[] = "Application initialization succeeded.";

double Seconds(Clock::duration duration) { return std::chrono::duration<double>(duration).count(); }

// From the process's start to its start-up's last log line.
void ViewerStartToInitialized(benchmark::State& state) {
    for (auto _ : state) {
        ViewerProcess viewer;
        if (viewer.pid == 0 || !viewer.WaitForLine(kInitialized)) {
            state.SkipWithError("the viewer did not start");
            return;
        }
        state.SetIterationTime(Seconds(Clock::now() - viewer.started));
        viewer.Terminate();
    }
}
BENCHMARK(ViewerStartToInitialized)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

// From SIGTERM to the process's end, on the start screen.
void ViewerShutdown(benchmark::State& state) {
    for (auto _ : state) {
        ViewerProcess viewer;
        if (viewer.pid == 0 || !viewer.WaitForLine(kInitialized)) {
            state.SkipWithError("the viewer did not start");
            return;
        }
        // Past the start-up's queued work: the start screen idles.
        std::this_thread::sleep_for(std::chrono::seconds(1));
        auto const start = Clock::now();
        if (!viewer.Terminate()) {
            state.SkipWithError("the viewer did not end");
            return;
        }
        state.SetIterationTime(Seconds(Clock::now() - start));
    }
}
BENCHMARK(ViewerShutdown)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

// Processor time of all threads over 5 s on the idle start screen, as a share of one core.
void ViewerIdleStartScreen(benchmark::State& state) {
    for (auto _ : state) {
        ViewerProcess viewer;
        if (viewer.pid == 0 || !viewer.WaitForLine(kInitialized)) {
            state.SkipWithError("the viewer did not start");
            return;
        }
        std::this_thread::sleep_for(std::chrono::seconds(2));
        double const before = viewer.ProcessorSeconds();
        auto const start = Clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(5));
        double const used = viewer.ProcessorSeconds() - before;
        state.counters["core_share_percent"] = 100.0 * used / Seconds(Clock::now() - start);
        viewer.Terminate();
    }
}
BENCHMARK(ViewerIdleStartScreen)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
