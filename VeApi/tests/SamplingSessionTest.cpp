// A sampling session as the viewer runs it: through the sampling server of the instance
// that veInitialize returns, with a TCP client on the port the session streams on.
#include "VeApi/IVeApiBackend.h"
#include "VeApi/IVeApiSamplingServer.h"
#include "VeApi/Internal/Output/Internal/NetworkMessages.h"
#include "VeApi/VeApi.h"
#include "SamplingServerCalls.h"
#include "SamplingTargetProcess.h"
#include "tests/support/NetworkSandbox.h"
#include "tests/support/TestViewer.h"

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <chrono>
#include <set>
#include <utility>
#include <string>

namespace kesh {
namespace {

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

    // 3. A viewer on that port sees the target's functions as recurring activities, started
    //    on its threads' channels, and a CPU counter per thread.
    test::StreamClient client(session.port);
    ASSERT_TRUE(client.IsConnected());
    std::set<std::string> functions;
    std::set<std::string> counters;
    bool started = false;
    // The activities open on the viewer's side, by channel and sequence number.
    std::set<std::pair<uint64_t, uint64_t>> open;
    auto const follow = [&](test::Bytes const& record) {
        auto const type = static_cast<NetworkMessageType>(record[2]);
        std::pair<uint64_t, uint64_t> const activity = {test::ReadLittle(record, 3, 2), test::ReadLittle(record, 5, 6)};
        if (type == NetworkMessageType::TCPRecurringActivityStarted || type == NetworkMessageType::TCPActivityStarted)
            open.insert(activity);
        else if (type == NetworkMessageType::TCPActivityStopped)
            open.erase(activity);
    };
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline &&
           !(functions.count("samplingtarget::RecurseDown(int)") && functions.count("samplingtarget::WaitAtBottom()") &&
             counters.count("%CPU Recursion") && started)) {
        std::optional<test::Bytes> record = client.NextRecord(1000);
        if (!record)
            continue;
        follow(*record);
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
        follow(*record);
    EXPECT_TRUE(open.empty()) << open.size() << " activities never stopped";
    EXPECT_TRUE(client.WaitForClose(5000));

    veRelease();
    EXPECT_FALSE(target.HasStoppedOrTracedThread());
}

}  // namespace
}  // namespace kesh
