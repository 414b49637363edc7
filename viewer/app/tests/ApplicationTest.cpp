// The viewer started as a user starts it: the real program, its library beside it, under the
// test X server, with a home of its own.
#include "viewer/app/SessionCache.h"

#include "kesh-core/tests/TemporaryFolder.h"

#include <gtest/gtest.h>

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

extern char** environ;

namespace kesh {
namespace {

namespace fs = std::filesystem;

std::string ReadWhole(fs::path const& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// One run of the viewer with HOME and the XDG folders in a temporary folder; its standard
// output (the console log) goes to a file the test reads.
class ViewerRun {
public:
    ViewerRun(fs::path const& home, fs::path const& program, std::vector<std::string> const& arguments)
        : output(home / "stdout.txt") {
        std::vector<std::string> environment = {
            "HOME=" + home.string(),
            "XDG_DATA_HOME=" + (home / "data").string(),
            "XDG_CACHE_HOME=" + (home / "cache").string(),
        };
        for (char const* name : {"DISPLAY", "VK_DRIVER_FILES", "XDG_RUNTIME_DIR", "PATH", "ASAN_OPTIONS",
                                 "LSAN_OPTIONS", "UBSAN_OPTIONS"}) {
            if (char const* value = std::getenv(name))
                environment.push_back(std::string(name) + "=" + value);
        }
        std::vector<char*> envp;
        for (std::string& entry : environment)
            envp.push_back(entry.data());
        envp.push_back(nullptr);
        std::vector<std::string> args = {program.string()};
        args.insert(args.end(), arguments.begin(), arguments.end());
        std::vector<char*> argv;
        for (std::string& arg : args)
            argv.push_back(arg.data());
        argv.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0)
            pid = 0;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~ViewerRun() {
        if (pid != 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }

    std::string Log() const { return ReadWhole(output); }
    bool WaitForLine(std::string const& text, std::chrono::seconds limit = std::chrono::seconds(60)) const {
        auto const end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            if (Log().find(text) != std::string::npos)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }
    // The exit status, or -1 after a signal or when it did not end in time.
    int WaitForExit(std::chrono::seconds limit = std::chrono::seconds(30)) {
        auto const end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            int status = 0;
            if (waitpid(pid, &status, WNOHANG) == pid) {
                pid = 0;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return -1;
    }
    pid_t GetProcessID() const { return pid; }

private:
    fs::path output;
    pid_t pid = 0;
};

fs::path HomeOf(test::TemporaryFolder const& folder) {
    return fs::path(folder.GetFolder().GetSTDPath());
}

// Each line in order, one after the other.
void ExpectInOrder(std::string const& log, std::vector<std::string> const& lines) {
    size_t at = 0;
    for (std::string const& line : lines) {
        size_t const found = log.find(line, at);
        ASSERT_NE(found, std::string::npos) << "'" << line << "' missing or out of order in:\n" << log;
        at = found + line.size();
    }
}

TEST(ApplicationTest, StartsLogsInOrderAndQuitsCleanlyOnTerm) {
    test::TemporaryFolder folder;
    fs::path const home = HomeOf(folder);
    fs::path const cache = home / "cache" / "keshsoft" / "Vespane";
    fs::create_directories(cache);
    std::ofstream(cache / "unrelated.txt") << "mine";
    fs::create_directories(cache / "notes");
    File const session = SessionCache::MakeSessionFolder(File(String(cache.string().c_str())) , "Session 1");
    ASSERT_FALSE(session.IsEmpty());

    ViewerRun run(home, VESPANE_PATH, {"--bogus"});
    ASSERT_NE(run.GetProcessID(), 0);
    ASSERT_TRUE(run.WaitForLine("Ignoring malformed commandline arguments.")) << run.Log();
    std::string const log = run.Log();
    ExpectInOrder(log, {"Logging started for Vespane v2.0.0", "Initializing Application", "Running deployment build.",
                        "Enumerating system fonts", "Crow Server started.", "Application initialization succeeded.",
                        "Applying command line arguments: ", "--bogus", "Ignoring malformed commandline arguments."});
    // The closing line of the start-up scope is not indented.
    EXPECT_NE(log.find("INFO: Application initialization succeeded."), std::string::npos);

    kill(run.GetProcessID(), SIGTERM);
    EXPECT_EQ(run.WaitForExit(), 0) << run.Log();
    // Nothing of JUCE's outlives its shutdown (its leak check reports it).
    EXPECT_EQ(run.Log().find("Leaked objects detected"), std::string::npos) << run.Log();
    fs::path const config = home / "data" / "keshsoft" / "Vespane" / "AppConfig.xml";
    EXPECT_TRUE(fs::exists(config));
    EXPECT_NE(ReadWhole(config).find("<AppConfig"), std::string::npos);
    EXPECT_EQ(ReadWhole(cache / "unrelated.txt"), "mine");
    EXPECT_TRUE(fs::is_directory(cache / "notes"));
    EXPECT_FALSE(fs::exists(session.GetSTDPath()));
    EXPECT_NE(ReadWhole(home / "data" / "keshsoft" / "Vespane" / "log.log").find("Logging started for Vespane v2.0.0"),
              std::string::npos);
}

TEST(ApplicationTest, WithoutTheLibraryShowsTheFailureBoxAndQuits) {
    test::TemporaryFolder folder;
    fs::path const home = HomeOf(folder);
    fs::path const program = home / "bin" / "Vespane";
    fs::create_directories(program.parent_path());
    fs::copy_file(VESPANE_PATH, program);
    fs::permissions(program, fs::perms::owner_all);

    ViewerRun run(home, program, {});
    ASSERT_TRUE(run.WaitForLine("Initialization failed, VeApi initialization failed.")) << run.Log();
    // The box is modal and synchronous: Return presses its one button, "Quit".
    bool ended = false;
    for (int attempt = 0; attempt < 100 && !ended; ++attempt) {
        std::system("timeout 5 xdotool search --limit 1 --name 'Vespane Startup Failed' windowfocus --sync key Return "
                    ">/dev/null 2>&1");
        int status = 0;
        ended = waitpid(run.GetProcessID(), &status, WNOHANG) == run.GetProcessID();
        if (!ended)
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    EXPECT_TRUE(ended) << run.Log();
    EXPECT_EQ(run.Log().find("Application initialization succeeded."), std::string::npos);
}

TEST(ApplicationTest, SessionCacheDeletesOnlyMarkedFoldersAndNeverThroughLinks) {
    test::TemporaryFolder folder;
    fs::path const root = HomeOf(folder);
    fs::path const cache = root / "cache";
    fs::path const elsewhere = root / "elsewhere";
    fs::create_directories(elsewhere);
    std::ofstream(elsewhere / SessionCache::kMarkerName) << "";
    std::ofstream(elsewhere / "keep.txt") << "keep";
    File const cacheFolder(String((cache.string() + "/").c_str()));
    File const marked = SessionCache::MakeSessionFolder(cacheFolder, "a");
    ASSERT_FALSE(marked.IsEmpty());
    EXPECT_TRUE(SessionCache::MakeSessionFolder(cacheFolder, "a").IsEmpty());
    fs::create_directories(cache / "plain");
    fs::create_directory_symlink(elsewhere, cache / "link");

    EXPECT_EQ(SessionCache::DeleteSessionFolders(cacheFolder), 1);
    EXPECT_FALSE(fs::exists(marked.GetSTDPath()));
    EXPECT_TRUE(fs::is_directory(cache / "plain"));
    EXPECT_EQ(ReadWhole(elsewhere / "keep.txt"), "keep");
    // A link as the cache folder itself: nothing is followed.
    EXPECT_EQ(SessionCache::DeleteSessionFolders(File(String((cache / "link").string().c_str()))), 0);
    EXPECT_TRUE(fs::exists(elsewhere / "keep.txt"));
}

}  // namespace
}  // namespace kesh
