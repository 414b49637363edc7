#include "viewer/app/RESTServer.h"

#include "kesh-codec/Codecs/JSON/JSONNode.h"
#include "kesh-core/IO/File.h"
#include "kesh-core/Logging/Logger.h"
#include "kesh-core/Logging/TextWriter.h"
#include "kesh-core/ProductInfo.h"
#include "tests/support/RecordingEventSink.h"
#include "viewer/app/tests/FakeSamplingServer.h"
#include "viewer/app/tests/HttpTestClient.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <mutex>
#include <thread>

namespace kesh {
namespace {

using test::Get;
using test::HttpReply;
using test::SendRequest;

class LogLines : public TextWriter {
public:
    LogLines() { Logger::Instance().AddTextWriter(*this); }
    ~LogLines() override { Logger::Instance().RemoveTextWriter(*this); }
    void SetColor(TextWriterColor) override {}
    void Write(String const& text) override {
        std::lock_guard lock(mutex);
        current += text.GetStdString();
    }
    void WriteLine(String const& text) override {
        std::lock_guard lock(mutex);
        lines.push_back(current + text.GetStdString());
        current.clear();
    }
    bool Contains(std::string_view text) {
        std::lock_guard lock(mutex);
        for (std::string const& line : lines) {
            if (line.find(text) != std::string::npos)
                return true;
        }
        return false;
    }

private:
    std::mutex mutex;
    std::string current;
    std::vector<std::string> lines;
};

class RESTServerTest : public testing::Test {
protected:
    void SetUp() override {
        ProductInfo::SetCurrent(ProductInfo::GetViewer());
        Logger::Instance().SetEnabledMask(0x0F);
        server = RESTServer::Create(sampling, sink);
        ASSERT_NE(server, nullptr);
        port = server->GetPort();
    }
    void TearDown() override { server.reset(); }

    LogLines log;
    test::FakeSamplingServer sampling;
    test::RecordingEventSink sink;
    std::unique_ptr<RESTServer> server;
    uint16_t port = 0;
};

TEST_F(RESTServerTest, AppInfoNamesTheViewerAndTheServerLogsItsStart) {
    HttpReply const reply = Get(port, "/appinfo");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.contentType, "application/json");
    JSONNode node;
    ASSERT_TRUE(node.LoadFromString(reply.body.c_str()));
    String name, version;
    ReadFrom(node, "name", name, "");
    ReadFrom(node, "version", version, "");
    EXPECT_EQ(name, "Vespane");
    EXPECT_EQ(version, "2.0.0");
    EXPECT_TRUE(log.Contains("Crow Server started."));
    EXPECT_EQ(server->GetPageAddress(), String("http://127.0.0.1:" + std::to_string(port) + "/gui/index.html"));
}

TEST_F(RESTServerTest, BufferExchangesAskAgainOnlyWhenTheReplyGrows) {
    // 1. The first request offers an empty buffer, then the size asked for.
    sampling.processes = R"([{"pid":1,"inapt":false,"name":"init","cpu":0.5}])";
    HttpReply reply = Get(port, "/processes");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.contentType, "application/json");
    EXPECT_EQ(reply.body, sampling.processes);
    std::vector<test::FakeSamplingServer::Call> calls = sampling.TakeCalls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].offered, 0u);
    EXPECT_EQ(calls[1].offered, sampling.processes.size() + 1);

    // 2. A reply that fits is asked for once.
    EXPECT_EQ(Get(port, "/session").body, sampling.stats);
    EXPECT_EQ(sampling.TakeCalls().size(), 1u);

    // 3. 40 KiB, beyond the buffer's place inside the server, arrives whole.
    std::string big = "[";
    while (big.size() < 40 * 1024)
        big += R"({"pid":12345,"inapt":false,"name":"some process name","cpu":1.25},)";
    big.back() = ']';
    sampling.processes = big;
    reply = Get(port, "/processes");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, big);
    EXPECT_EQ(sampling.TakeCalls().size(), 2u);
    EXPECT_EQ(Get(port, "/processes").body, big);
    EXPECT_EQ(sampling.TakeCalls().size(), 1u);
}

TEST_F(RESTServerTest, ThreadsAreRoutedOnlyForAnUnsignedProcessNumber) {
    sampling.threads = R"([{"tid":7,"name":"main","cpu":0,"location":"main"}])";
    HttpReply const reply = Get(port, "/processes/4242/threads");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, sampling.threads);
    std::vector<test::FakeSamplingServer::Call> const calls = sampling.TakeCalls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back().processID, 4242u);

    for (char const* target : {"/processes/abc/threads", "/processes/-1/threads", "/processes//threads",
                               "/processes/99999999999999999999999/threads", "/nothing"}) {
        SCOPED_TRACE(target);
        EXPECT_EQ(Get(port, target).status, 404);
    }
    EXPECT_TRUE(sampling.TakeCalls().empty());
}

TEST_F(RESTServerTest, SessionPostStartsOnceAndPassesRefusalsOn) {
    sampling.sessionAnswers = {{200, "Sampling 'target' (4242)", 45678},
                               {403, "Session already in progress", 0},
                               {400, "Requested process doesn't exist (anymore?)", 0}};
    std::string const request = R"({"pid":4242,"threadIDs":[4242]})";

    HttpReply reply = SendRequest(port, "POST", "/session", "Content-Type: application/json\r\n", request);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "");
    auto started = sink.EventsOfType<RESTServer::SamplingStarted>();
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0]->address.text, "127.0.0.1:45678");
    EXPECT_EQ(started[0]->text, "Sampling 'target' (4242)");
    std::vector<test::FakeSamplingServer::Call> calls = sampling.TakeCalls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].request, request);
    EXPECT_GE(calls[0].offered, 4096u);

    reply = SendRequest(port, "POST", "/session", {}, request);
    EXPECT_EQ(reply.status, 403);
    EXPECT_EQ(reply.body, "Session already in progress");
    reply = SendRequest(port, "POST", "/session", {}, R"({"pid":999999,"threadIDs":[]})");
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(reply.body, "Requested process doesn't exist (anymore?)");
    EXPECT_EQ(sink.EventsOfType<RESTServer::SamplingStarted>().size(), 1u);
}

TEST_F(RESTServerTest, SessionNameThatDidNotFitIsNeverTheEchoedRequest) {
    // Longer than the whole buffer handed over: the library writes nothing, and the buffer
    // still holds the request.
    sampling.sessionAnswers = {{200, std::string(8000, 'n'), 40000}};
    HttpReply const reply = SendRequest(port, "POST", "/session", {}, R"({"pid":1,"threadIDs":[1]})");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "");
    auto const started = sink.EventsOfType<RESTServer::SamplingStarted>();
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0]->text, "Sampling Session");
}

TEST_F(RESTServerTest, ExchangesGiveUpOnALibraryThatKeepsAskingOrAsksTooMuch) {
    sampling.askBeyondOffer = 1;
    HttpReply reply = Get(port, "/processes");
    EXPECT_EQ(reply.status, 500);
    EXPECT_EQ(sampling.TakeCalls().size(), 8u);

    sampling.askBeyondOffer = uint64_t{1} << 40;
    reply = Get(port, "/session");
    EXPECT_EQ(reply.status, 500);
    EXPECT_EQ(sampling.TakeCalls().size(), 1u);

    // A reply that is no JSON is not passed on as if it were.
    sampling.askBeyondOffer = 0;
    sampling.stats = "{\"active\":";
    EXPECT_EQ(Get(port, "/session").status, 500);
    sampling.stats = R"({"active":true,"uptime":1.5,"numSamples":10,"numThreads":1})";
    EXPECT_EQ(Get(port, "/session").status, 200);
}

TEST_F(RESTServerTest, OnlyTheOwnPageIsAnswered) {
    std::string const own = "127.0.0.1:" + std::to_string(port);
    struct Case {
        std::string headers;
        int status;
    };
    Case const cases[] = {
        {"Host: " + own + "\r\n", 200},
        {"Host: localhost:" + std::to_string(port) + "\r\n", 200},
        {"Host: " + own + "\r\nOrigin: http://localhost:" + std::to_string(port) + "\r\n", 200},
        {"Host: " + own + "\r\nOrigin: http://evil.example\r\n", 403},
        {"Host: " + own + "\r\nOrigin: null\r\n", 403},
        {"Host: " + own + "\r\nOrigin: http://127.0.0.1:" + std::to_string(port + 1) + "\r\n", 403},
        {"Host: evil.example:" + std::to_string(port) + "\r\n", 403},
        {"Host: 127.0.0.1\r\n", 403},
        {"Host: " + own + "\r\nHost: evil.example\r\n", 403},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.headers);
        HttpReply const reply = Get(port, "/appinfo", c.headers);
        EXPECT_EQ(reply.status, c.status);
    }
    // No cross-origin sharing is offered either.
    HttpReply const preflight = SendRequest(port, "OPTIONS", "/session",
                                            "Origin: http://evil.example\r\nAccess-Control-Request-Method: POST\r\n");
    EXPECT_EQ(preflight.status, 403);
}

TEST_F(RESTServerTest, PageFilesAreServedOnlyFromTheGUIFolder) {
    HttpReply const page = Get(port, "/gui/index.html");
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.contentType, "text/html");
    EXPECT_NE(page.body.find("<html"), std::string::npos);
    EXPECT_EQ(Get(port, "/gui/sampler.js").contentType, "text/javascript");

    // A file beside the GUI folder, where a path that climbs out would find it.
    File const resources = File::GetSpecialLocation(SpecialFileLocation::BundleResources);
    std::string const outside = resources.GetPath().GetStdString() + "outside.txt";
    std::ofstream(outside) << "secret";
    std::string const targets[] = {"/gui/../outside.txt", "/gui/%2e%2e/outside.txt", "/gui/..%2foutside.txt",
                               "/gui/a/../../outside.txt", "/gui/%2E%2E%2Foutside.txt", "/gui/index.html%00.png",
                               "/gui/%00", "/gui//" + outside, "/gui/%2f" + outside, "/gui/" + std::string(300, 'a'),
                                   "/gui/", "/gui/..", "/gui/CON", "/gui/index.html/"};
    for (std::string const& target : targets) {
        SCOPED_TRACE(target);
        HttpReply const reply = Get(port, target);
        EXPECT_EQ(reply.status, 404);
        EXPECT_EQ(reply.body.find("secret"), std::string::npos);
    }
    std::remove(outside.c_str());
}

TEST_F(RESTServerTest, ListensOnTheLoopBackAddressOnly) {
    FILE* pipe = popen(("ss -ltnH 'sport = :" + std::to_string(port) + "'").c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string listing;
    char line[512];
    while (std::fgets(line, sizeof(line), pipe) != nullptr)
        listing += line;
    pclose(pipe);
    std::string const local = "127.0.0.1:" + std::to_string(port);
    ASSERT_NE(listing.find(local), std::string::npos) << listing;
    // One listening socket: the line that names the loop-back address.
    EXPECT_EQ(listing.find('\n'), listing.size() - 1) << listing;
}

TEST_F(RESTServerTest, ConcurrentRequestsTalkToTheLibraryOneAtATime) {
    sampling.processes = R"([{"pid":1,"inapt":false,"name":"init","cpu":0}])";
    // One request before the burst: the HTTP library builds its request-line pattern on the
    // first request it reads, behind a guard in its own uninstrumented code, and
    // ThreadSanitizer would take the other workers' first reads of it for a race.
    ASSERT_EQ(Get(port, "/processes").status, 200);
    std::vector<std::thread> clients;
    std::atomic<int> failures{0};
    for (int client = 0; client < 4; ++client) {
        clients.emplace_back([&, client] {
            for (int i = 0; i < 10; ++i) {
                char const* target = (client + i) % 2 == 0 ? "/processes" : "/session";
                if (Get(port, target).status != 200)
                    ++failures;
            }
        });
    }
    for (std::thread& client : clients)
        client.join();
    EXPECT_EQ(failures, 0);
    EXPECT_FALSE(sampling.overlapped);
}

}  // namespace
}  // namespace kesh
