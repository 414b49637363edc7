// A sampling session as the viewer runs it: through the sampling server of the instance
// that veInitialize returns, with a TCP client on the port the session streams on.
#include "VeApi/IVeApiBackend.h"
#include "VeApi/IVeApiSamplingServer.h"
#include "VeApi/Internal/Output/Internal/NetworkMessages.h"
#include "VeApi/VeApi.h"
#include "ChildProcess.h"
#include "SamplingServerCalls.h"
#include "SamplingTargetProcess.h"
#include "tests/support/NetworkSandbox.h"
#include "tests/support/TestViewer.h"

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <thread>
#include <set>
#include <utility>
#include <string>

namespace kesh {
namespace {

// The activities a viewer of a session's stream has seen start and not yet stop, by channel
// and sequence number.
class OpenActivities {
public:
    void Follow(test::Bytes const& record) {
        auto const type = static_cast<NetworkMessageType>(record[2]);
        std::pair<uint64_t, uint64_t> const activity = {test::ReadLittle(record, 3, 2), test::ReadLittle(record, 5, 6)};
        if (type == NetworkMessageType::TCPRecurringActivityStarted || type == NetworkMessageType::TCPActivityStarted)
            open.insert(activity);
        else if (type == NetworkMessageType::TCPActivityStopped)
            open.erase(activity);
    }
    size_t size() const { return open.size(); }
    bool empty() const { return open.empty(); }

private:
    std::set<std::pair<uint64_t, uint64_t>> open;
};

using test::PostSession;
using test::ReadText;
using test::SessionBody;

// The name at the end of a record, after its fixed fields.
std::string TailOf(test::Bytes const& record, size_t fixedSize) {
    return std::string(record.begin() + static_cast<std::ptrdiff_t>(fixedSize), record.end());
}

TEST(SamplingSessionTest, StreamsTheTargetsFunctionsAndCPUUseToAViewer) {
    KESH_REQUIRE_PRIVATE_NETWORK();
    test::SamplingTargetProcess target;
    ASSERT_TRUE(target.IsRunning());
    IVeApiBackend* backend = veInitialize(VEAPI_INTERFACE_VERSION, nullptr);
    ASSERT_NE(backend, nullptr);
    IVeApiSamplingServer* server = backend->GetSamplingServer();
    ASSERT_NE(server, nullptr);

    // 1. The target is listed.
    rapidjson::Document processes;
    processes.Parse(ReadText([&](char8_t* buffer, uint64_t& size) { return server->GetProcesses(buffer, size); }).c_str());
    ASSERT_TRUE(processes.IsArray());
    bool listed = false;
    for (auto const& process : processes.GetArray())
        listed |= process["pid"].GetUint64() == target.GetPID();
    EXPECT_TRUE(listed);

    // 2. A session of every thread starts and tells its port.
    test::SessionAnswer const session = PostSession(*server, SessionBody(target.GetPID()));
    ASSERT_EQ(session.status, 200);
    EXPECT_EQ(session.text, "sampling-target Sampler");
    ASSERT_NE(session.port, 0);
    // The stream of another process's stacks is for this machine's viewer only: another
    // address of the machine (127.0.0.2 stands for one) is refused.
    EXPECT_FALSE(test::Connects("127.0.0.2", session.port));

    // 3. A viewer on that port sees the target's functions as recurring activities, started
    //    on its threads' channels, and a CPU counter per thread.
    test::StreamClient client(session.port);
    ASSERT_TRUE(client.IsConnected());
    std::set<std::string> functions;
    std::set<std::string> counters;
    bool started = false;
    // The activities open on the viewer's side.
    OpenActivities open;
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline &&
           !(functions.count("samplingtarget::RecurseDown(int)") && functions.count("samplingtarget::WaitAtBottom()") &&
             counters.count("%CPU Recursion") && started)) {
        std::optional<test::Bytes> record = client.NextRecord(1000);
        if (!record)
            continue;
        open.Follow(*record);
        auto const type = static_cast<NetworkMessageType>((*record)[2]);
        if (type == NetworkMessageType::TCPRecurringActivityAdded)
            functions.insert(TailOf(*record, 3 + 4 + 4));
        else if (type == NetworkMessageType::TCPCounterAdded)
            counters.insert(TailOf(*record, 3 + 2 + 4));
        else if (type == NetworkMessageType::TCPRecurringActivityStarted)
            started = true;
    }
    EXPECT_TRUE(functions.count("samplingtarget::RecurseDown(int)"));
    EXPECT_TRUE(functions.count("samplingtarget::WaitAtBottom()"));
    EXPECT_TRUE(counters.count("%CPU Recursion"));
    EXPECT_TRUE(started);

    // 4. The statistics show the running session.
    rapidjson::Document stats;
    stats.Parse(ReadText([&](char8_t* buffer, uint64_t& size) { return server->GetSessionStats(buffer, size); }).c_str());
    ASSERT_TRUE(stats.IsObject());
    EXPECT_TRUE(stats["active"].GetBool());
    EXPECT_GT(stats["numSamples"].GetUint64(), 0u);

    // 5. One session at a time; deleting it ends it once.
    test::SessionAnswer const second = PostSession(*server, SessionBody(target.GetPID()));
    EXPECT_EQ(second.status, 403);
    EXPECT_EQ(second.text, "Session already in progress");
    //    The frames still open when it ends reach the viewer stopped, the waiting thread's
    //    whole stack among them.
    EXPECT_TRUE(server->DeleteSession());
    EXPECT_FALSE(server->DeleteSession());
    while (std::optional<test::Bytes> record = client.NextRecord(5000))
        open.Follow(*record);
    EXPECT_TRUE(open.empty()) << open.size() << " activities never stopped";
    EXPECT_TRUE(client.WaitForClose(5000));

    veRelease();
    EXPECT_FALSE(target.HasStoppedOrTracedThread());
}

// A program that deletes its session and ends at once: the session's last records still reach
// the viewer, its stream ends with the program, and the program's end leaves nothing running
// that would crash it or leak (a leak check at its end fails its exit status).
TEST(SamplingSessionTest, AProgramThatEndsRightAfterDeletingItsSessionSendsTheViewerEverything) {
    KESH_REQUIRE_PRIVATE_NETWORK();
    test::SamplingTargetProcess target;
    ASSERT_TRUE(target.IsRunning());
    test::ChildProcess program({KESH_INSTRUMENTED_PROGRAM, "sample-then-return", std::to_string(target.GetPID())});
    std::string const port = program.ReadLine();
    ASSERT_FALSE(port.empty()) << "the session didn't start";
    test::StreamClient client(static_cast<uint16_t>(std::stoul(port)));
    ASSERT_TRUE(client.IsConnected());

    // The activities open on the viewer's side, once the threads' stacks show.
    OpenActivities open;
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (open.size() < 4 && std::chrono::steady_clock::now() < deadline) {
        if (std::optional<test::Bytes> record = client.NextRecord(1000))
            open.Follow(*record);
    }
    ASSERT_GE(open.size(), 4u);

    ASSERT_TRUE(program.WriteLine("delete"));
    while (std::optional<test::Bytes> record = client.NextRecord(5000))
        open.Follow(*record);
    EXPECT_TRUE(open.empty()) << open.size() << " activities never stopped";
    EXPECT_TRUE(client.WaitForClose(5000));
    std::optional<int> const status = program.WaitForEnd(30'000);
    ASSERT_TRUE(status) << "the program didn't end";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "wait status " << *status;
    EXPECT_FALSE(target.HasStoppedOrTracedThread());
}

// A program that deleted one session and returns from main while a second one runs: the
// library's end at exit ends the second session after the process's static objects are gone,
// the one that closes deleted sessions' events among them; it must end clean all the same
// (a sanitizer's report fails its exit status).
TEST(SamplingSessionTest, AProgramThatReturnsWhileASecondSessionRunsEndsClean) {
    KESH_REQUIRE_PRIVATE_NETWORK();
    test::SamplingTargetProcess target;
    ASSERT_TRUE(target.IsRunning());
    test::ChildProcess program(
        {KESH_INSTRUMENTED_PROGRAM, "sample-then-return", std::to_string(target.GetPID()), "again"});
    ASSERT_FALSE(program.ReadLine().empty()) << "the first session didn't start";
    ASSERT_TRUE(program.WriteLine("delete"));
    std::string const port = program.ReadLine();
    ASSERT_FALSE(port.empty()) << "the second session didn't start";
    test::StreamClient client(static_cast<uint16_t>(std::stoul(port)));
    ASSERT_TRUE(client.IsConnected());
    // Once the threads' stacks stream, the session has events to close.
    ASSERT_TRUE(client.NextRecordOfType(static_cast<uint8_t>(NetworkMessageType::TCPRecurringActivityStarted), 20'000));
    ASSERT_TRUE(program.WriteLine("end"));
    std::optional<int> const status = program.WaitForEnd(30'000);
    ASSERT_TRUE(status) << "the program didn't end";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "wait status " << *status;
    EXPECT_FALSE(target.HasStoppedOrTracedThread());
}

// Forks; the child, which has none of this process's threads, looks at the server, sets up
// outputs of its own where `startsThreads`, and ends its instance with its own final release.
// True when it did so within 30 s, shown no session.
bool ForkedChildReleasesWithoutASession(IVeApiSamplingServer& server, bool startsThreads) {
    pid_t const child = fork();
    if (child == 0) {
        rapidjson::Document stats;
        stats.Parse(
            ReadText([&](char8_t* buffer, uint64_t& size) { return server.GetSessionStats(buffer, size); }).c_str());
        bool const shown = !stats.IsObject() || stats["active"].GetBool();
#if !defined(KESH_THREAD_SANITIZER)  // which ends a forked child that starts a thread
        // The child's own threads may get the stacks, and so the handles, of the parent's.
        for (int i = 0; startsThreads && i < 4; ++i) {
            if (veSetupGoogleTraceOutput("/dev/null", true) == 0xFFFF)
                _exit(3);
        }
#else
        static_cast<void>(startsThreads);
#endif
        veRelease();
        _exit(shown ? 2 : 0);
    }
    EXPECT_GT(child, 0);
    if (child <= 0)
        return false;
    int status = 0;
    pid_t reaped = 0;
    auto const childDeadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while ((reaped = waitpid(child, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < childDeadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (reaped != child) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
    }
    EXPECT_EQ(reaped, child) << "the child hung and was killed";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "2: the child was shown the parent's session";
    return reaped == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A child made by fork() while a session runs, while a deleted one's output still says bye, or
// while a new one waits for the deleted one to go, has no session thread nor the thread that
// ends the deleted one: its own final release must not wait for either. The parent's session
// goes on.
TEST(SamplingSessionTest, AChildForkedDuringASessionReleasesWithoutWaitingForIt) {
    KESH_REQUIRE_PRIVATE_NETWORK();
    test::SamplingTargetProcess target;
    ASSERT_TRUE(target.IsRunning());
    IVeApiBackend* backend = veInitialize(VEAPI_INTERFACE_VERSION, nullptr);
    ASSERT_NE(backend, nullptr);
    IVeApiSamplingServer* server = backend->GetSamplingServer();
    ASSERT_NE(server, nullptr);
    ReadText([&](char8_t* buffer, uint64_t& size) { return server->GetProcesses(buffer, size); });
    auto const numSamples = [&] {
        rapidjson::Document stats;
        stats.Parse(
            ReadText([&](char8_t* buffer, uint64_t& size) { return server->GetSessionStats(buffer, size); }).c_str());
        return stats.IsObject() && stats["active"].GetBool() ? stats["numSamples"].GetUint64() : 0;
    };
    auto const startSession = [&] {
        test::SessionAnswer const session = PostSession(*server, SessionBody(target.GetPID()));
        EXPECT_EQ(session.status, 200);
        auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (numSamples() == 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    };

    startSession();
    EXPECT_TRUE(ForkedChildReleasesWithoutASession(*server, true));
    uint64_t const samplesAfterFork = numSamples();
    auto const samplesDeadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (numSamples() <= samplesAfterFork && std::chrono::steady_clock::now() < samplesDeadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_GT(numSamples(), samplesAfterFork) << "the parent's session stopped";

    // Right after a deletion, while the deleted session's output says bye. The fork lands as
    // this process's threads that end the session free their memory, which AddressSanitizer's
    // allocator may then hold locked in the child: a thread the child started would wait for
    // it for ever.
    EXPECT_TRUE(server->DeleteSession());
    EXPECT_TRUE(ForkedChildReleasesWithoutASession(*server, false));
    // The parent samples on.
    startSession();
    EXPECT_GT(numSamples(), 0u);

    // Deleted and posted again at once: the new session most often still waits for the deleted
    // one to go when the child is made, its port open, and its viewer connected meanwhile.
    EXPECT_TRUE(server->DeleteSession());
    test::SessionAnswer const next = PostSession(*server, SessionBody(target.GetPID()));
    EXPECT_EQ(next.status, 200);
    test::StreamClient viewer(next.port);
    EXPECT_TRUE(viewer.IsConnected());
    EXPECT_TRUE(ForkedChildReleasesWithoutASession(*server, false));
    EXPECT_TRUE(viewer.NextRecord(20'000).has_value()) << "the new session's stream never began";
    auto const sampleDeadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (numSamples() == 0 && std::chrono::steady_clock::now() < sampleDeadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_GT(numSamples(), 0u);
    EXPECT_TRUE(server->DeleteSession());
    veRelease();
    EXPECT_FALSE(target.HasStoppedOrTracedThread());
}

}  // namespace
}  // namespace kesh
