/*
 * Runs the server end to end over the real library: a child process is started, the library loaded
 * and initialized, and the child then looked up through HTTP in the process list and by its
 * threads. The server is given a reference to the library's backend, so it lives in an inner scope
 * that ends before the library is released.
 */
#include "viewer/app/RESTServer.h"

#include "VeApi/IVeApiBackend.h"
#include "kesh-codec/Codecs/JSON/JSONNode.h"
#include "kesh-core/ProductInfo.h"
#include "tests/support/RecordingEventSink.h"
#include "viewer/app/tests/HttpTestClient.h"
#include "viewer/data/TCP/tests/VeApiLibrary.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kesh {
namespace {

// The server over the instrumentation library that a viewer loads: its process list holds
// a process that the test started (the library leaves out its own).
TEST(RESTServerLibraryTest, ProcessesListTheTestProcess) {
    pid_t sleeper = 0;
    char sleepPath[] = "/bin/sleep";
    // A failed ASSERT returns before the kill at the end; the child then still exits by itself
    // after 30 seconds.
    char seconds[] = "30";
    char* const arguments[] = {sleepPath, seconds, nullptr};
    ASSERT_EQ(posix_spawn(&sleeper, sleepPath, nullptr, nullptr, arguments, environ), 0);

    ProductInfo::SetCurrent(ProductInfo::GetViewer());
    test::VeApiLibrary library;
    ASSERT_TRUE(library.handle != nullptr && library.complete);
    IVeApiBackend* backend = library.initialize(VEAPI_INTERFACE_VERSION, nullptr);
    ASSERT_NE(backend, nullptr);
    test::RecordingEventSink sink;
    {
        std::unique_ptr<RESTServer> server = RESTServer::Create(*backend, sink);
        ASSERT_NE(server, nullptr);
        std::string const key = test::KeyHeaderOf(server->GetPageAddress().GetStdString());
        test::HttpReply const reply = test::Get(server->GetPort(), "/processes", key);
        ASSERT_EQ(reply.status, 200);
        JSONNode list;
        ASSERT_TRUE(list.LoadFromString(reply.body.c_str()));
        bool found = false;
        for (JSONNode const& process : list.GetArrayValues())
            found = found || process.GetChild("pid").GetInt64() == static_cast<int64_t>(sleeper);
        // The list covers a whole machine, so a failure prints only its first 2000 characters.
        EXPECT_TRUE(found) << reply.body.substr(0, 2000);

        test::HttpReply const threads =
            test::Get(server->GetPort(), "/processes/" + std::to_string(sleeper) + "/threads", key);
        EXPECT_EQ(threads.status, 200);
        EXPECT_NE(threads.body.find("\"tid\""), std::string::npos);
    }
    library.release();
    kill(sleeper, SIGKILL);
    // Reaps the killed child, which would otherwise stay a zombie until the test process ends.
    waitpid(sleeper, nullptr, 0);
}

}  // namespace
}  // namespace kesh
