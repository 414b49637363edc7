#include "viewer/app/ExampleProcess.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

namespace kesh {
namespace {

class ExampleProcessTest : public testing::Test {
protected:
    void SetUp() override {
        // As the crash layer does for the viewer, once.
        signal(SIGPIPE, SIG_IGN);
        folder = std::filesystem::temp_directory_path() / ("example-test-" + std::to_string(getpid()));
        std::filesystem::create_directories(folder);
    }
    void TearDown() override { std::filesystem::remove_all(folder); }

    // A program that never reads its input.
    File WriteScript(char const* name, char const* body) {
        std::filesystem::path const path = folder / name;
        std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
        chmod(path.c_str(), 0755);
        return File(String(path.string()));
    }

    static bool IsReaped(pid_t child) { return waitpid(child, nullptr, WNOHANG) < 0 && errno == ECHILD; }

    std::filesystem::path folder;
};

TEST_F(ExampleProcessTest, TheExampleQuitsOnTheCommandAndIsReaped) {
    // Time enough for a sanitizer build on a busy machine: the child must quit by itself.
    ExampleProcess example(File(VEAPI_EXAMPLE_PATH), std::chrono::seconds(30));
    EXPECT_EQ(example.Stop(), -1);  // nothing runs yet

    ASSERT_TRUE(example.Start());
    pid_t const child = example.GetProcessID();
    ASSERT_NE(child, 0);
    // A second start starts nothing.
    EXPECT_TRUE(example.Start());
    EXPECT_EQ(example.GetProcessID(), child);

    int const status = example.Stop();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_FALSE(example.IsRunning());
    EXPECT_TRUE(IsReaped(child));
}

TEST_F(ExampleProcessTest, AChildThatIgnoresTheCommandIsEndedBySignal) {
    struct Case {
        char const* script;
        int signal;
    };
    Case const cases[] = {
        {"exec /bin/sleep 60", SIGTERM},
        {"trap '' TERM\nexec /bin/sleep 60", SIGKILL},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.script);
        ExampleProcess example(WriteScript("stubborn", c.script));
        ASSERT_TRUE(example.Start());
        pid_t const child = example.GetProcessID();
        int const status = example.Stop();
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.signal) << status;
        EXPECT_TRUE(IsReaped(child));
    }
}

// A child that ends by itself (it crashed, or the user closed it) is collected by the next
// look, without the quit command; one that runs is left alone.
TEST_F(ExampleProcessTest, AChildThatEndsByItselfIsCollected) {
    ExampleProcess waiting(WriteScript("waiting", "read line"));
    ASSERT_TRUE(waiting.Start());
    EXPECT_EQ(waiting.ReapIfEnded(), std::nullopt);
    EXPECT_TRUE(waiting.IsRunning());
    EXPECT_TRUE(WIFEXITED(waiting.Stop()));
    EXPECT_EQ(waiting.ReapIfEnded(), std::nullopt);

    ExampleProcess ending(WriteScript("ending", "exit 3"));
    ASSERT_TRUE(ending.Start());
    pid_t const child = ending.GetProcessID();
    std::optional<int> status;
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         !status && std::chrono::steady_clock::now() < until;) {
        status = ending.ReapIfEnded();
        if (!status)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 3) << *status;
    EXPECT_FALSE(ending.IsRunning());
    EXPECT_TRUE(IsReaped(child));
    // Nothing is left to stop or collect.
    EXPECT_EQ(ending.Stop(), -1);
    EXPECT_EQ(ending.ReapIfEnded(), std::nullopt);
}

TEST_F(ExampleProcessTest, AProgramThatCannotRunIsAFailedStart) {
    std::filesystem::path const notExecutable = folder / "plain";
    std::ofstream(notExecutable) << "text";
    for (File const& program : {File(String((folder / "missing").string())), File(String(notExecutable.string()))}) {
        SCOPED_TRACE(program.GetPath().GetStdString());
        ExampleProcess example(program);
        EXPECT_FALSE(example.Start());
        EXPECT_FALSE(example.IsRunning());
        EXPECT_EQ(example.Stop(), -1);
    }
}

TEST_F(ExampleProcessTest, TheChildGetsAnEmptyEnvironmentAndOnlyTheStandardDescriptors) {
    // Leaves what it sees in a file: its environment and its open descriptors.
    std::filesystem::path const report = folder / "report";
    int const inherited = open("/dev/null", O_RDONLY);  // not close-on-exec
    ASSERT_GE(inherited, 0);
    std::string const script = "exec > " + report.string() + "\n/usr/bin/env | /bin/grep -v ^PWD=\n/bin/ls /proc/self/fd\nread line";
    ExampleProcess example(WriteScript("report", script.c_str()));
    ASSERT_TRUE(example.Start());
    int const status = example.Stop();
    close(inherited);
    EXPECT_TRUE(WIFEXITED(status)) << status;
    std::ifstream stream(report);
    std::string text((std::istreambuf_iterator<char>(stream)), std::istreambuf_iterator<char>());
    // "ls" lists 0, 1, 2 and its own directory handle (3); nothing of ours.
    EXPECT_EQ(text, "0\n1\n2\n3\n");
}

}  // namespace
}  // namespace kesh
