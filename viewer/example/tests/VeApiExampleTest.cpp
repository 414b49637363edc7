/*
 * Runs the example program as a child process and checks the two ways it can be told to end: a
 * quit command on its standard input, and the closing of that input. The constructor forks and
 * executes the program, and the tests then drive it through the write end of a pipe and poll for
 * its exit. The streaming test also plays the viewer's side: it waits for the program's
 * announcement, connects to the announced port and reads records until each wanted kind has been
 * seen. The destructor kills a child that no wait has collected, so a failed assertion leaves no
 * process behind.
 */
#include "tests/support/NetworkSandbox.h"
#include "tests/support/TestViewer.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <set>
#include <thread>

namespace kesh {
namespace {

using test::Bytes;

// The example program as the viewer starts it: its standard input is a pipe that we hold.
class ExampleProcess {
public:
    ExampleProcess() {
        int ends[2];
        if (pipe(ends) != 0)
            return;
        pid = fork();
        if (pid == 0) {
            dup2(ends[0], STDIN_FILENO);
            close(ends[0]);
            // The child must drop its copy of the write end: while it held one, closing the
            // parent's end would not give it end of file.
            close(ends[1]);
            char* const arguments[] = {const_cast<char*>(VEAPI_EXAMPLE_PATH), nullptr};
            char* const environment[] = {nullptr};
            execve(VEAPI_EXAMPLE_PATH, arguments, environment);
            // Reached only when execve fails. _exit keeps the forked copy of the test runner from
            // running on or flushing inherited output buffers; 127 then fails the checks for exit
            // status 0.
            _exit(127);
        }
        close(ends[0]);
        input = ends[1];
    }
    ~ExampleProcess() {
        CloseInput();
        // Once waitpid has collected the child, the system may give its ID to another process, so
        // a known exit status rules out the kill.
        if (pid > 0 && !exitStatus) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }

    bool Send(char const* text) { return write(input, text, std::strlen(text)) == static_cast<ssize_t>(std::strlen(text)); }
    void CloseInput() {
        if (input >= 0)
            close(input);
        input = -1;
    }
    // The exit status once the program has ended within the time-out.
    std::optional<int> WaitForExit(std::chrono::seconds timeout) {
        auto const deadline = std::chrono::steady_clock::now() + timeout;
        while (!exitStatus && std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            // With WNOHANG, waitpid returns 0 while the child runs. The raw status is stored, so
            // callers decode it with WIFEXITED and WEXITSTATUS.
            if (waitpid(pid, &status, WNOHANG) == pid)
                exitStatus = status;
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return exitStatus;
    }

    pid_t pid = -1;

private:
    int input = -1;
    std::optional<int> exitStatus;
};

TEST(VeApiExampleTest, StreamsUntilToldToQuit) {
    KESH_REQUIRE_PRIVATE_NETWORK();
    // Opened before the program starts, so that its first announcement finds a listener.
    test::DiscoverySocket viewers(true);
    ASSERT_TRUE(viewers.IsOpen());
    ExampleProcess example;
    ASSERT_GT(example.pid, 0);

    std::optional<test::Hello> hello = viewers.ReceiveHello(0, 30'000, static_cast<uint64_t>(example.pid));
    ASSERT_TRUE(hello.has_value());
    EXPECT_EQ(hello->appName, "VeApiExample");

    // Every kind of record arrives: definitions, counters, channels, activities of both
    // kinds, flows and markers (one a second).
    test::StreamClient stream(hello->port);
    ASSERT_TRUE(stream.IsConnected());
    std::set<int> const wanted = {3, 4, 5, 6, 7, 8, 9, 10, 12};
    std::set<int> seen;
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (seen != wanted && std::chrono::steady_clock::now() < deadline) {
        std::optional<Bytes> record = stream.NextRecord(5000);
        ASSERT_TRUE(record.has_value()) << "the stream stalled or ended";
        // The byte at index 2 is taken as the record's kind. A kind outside the wanted set would
        // keep the two sets unequal until the deadline and fail the comparison below.
        seen.insert((*record)[2]);
    }
    EXPECT_EQ(seen, wanted);

    ASSERT_TRUE(example.Send("o/"));
    std::optional<int> status = example.WaitForExit(std::chrono::seconds(60));
    ASSERT_TRUE(status.has_value()) << "no exit after the quit command";
    EXPECT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 0);
    EXPECT_TRUE(viewers.ReceiveBye(hello->port, 5000));
}

TEST(VeApiExampleTest, EndsWhenItsInputCloses) {
    KESH_REQUIRE_PRIVATE_NETWORK();
    ExampleProcess example;
    ASSERT_GT(example.pid, 0);
    ASSERT_TRUE(example.Send("hello o"));  // not yet the command
    example.CloseInput();
    std::optional<int> status = example.WaitForExit(std::chrono::seconds(60));
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 0);
}

}  // namespace
}  // namespace kesh
