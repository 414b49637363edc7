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

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace kesh {
namespace {

using test::Get;
using test::HttpReply;
using test::SendRequest;
using namespace std::chrono_literals;

// A loop-back connection to the server that the test writes to piece by piece.
class RawConnection {
public:
    explicit RawConnection(uint16_t port) : handle(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected = handle >= 0 && connect(handle, reinterpret_cast<sockaddr const*>(&address), sizeof(address)) == 0;
    }
    ~RawConnection() {
        if (handle >= 0)
            close(handle);
    }

    bool IsConnected() const { return connected; }
    // False once the server has closed the connection.
    bool Send(std::string_view bytes) {
        for (size_t sent = 0; sent < bytes.size();) {
            ssize_t const n = send(handle, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            sent += static_cast<size_t>(n);
        }
        return true;
    }
    // Whether the server closed the connection (or answered) within `timeout`.
    bool ServerSpokeOrClosed(std::chrono::milliseconds timeout) {
        pollfd entry{handle, POLLIN, 0};
        return poll(&entry, 1, static_cast<int>(timeout.count())) > 0;
    }
    // The status of the answer read to the connection's end; 0 for none.
    int ReadStatus() {
        std::string answer;
        char chunk[4096];
        for (ssize_t n; (n = recv(handle, chunk, sizeof(chunk), 0)) > 0;)
            answer.append(chunk, static_cast<size_t>(n));
        return answer.compare(0, 9, "HTTP/1.1 ") == 0 ? std::atoi(answer.c_str() + 9) : 0;
    }

private:
    int handle = -1;
    bool connected = false;
};

// The process's resident memory in bytes.
size_t ResidentBytes() {
    std::ifstream statm("/proc/self/statm");
    size_t pages = 0;
    size_t resident = 0;
    statm >> pages >> resident;
    return resident * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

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
        std::string const address = server->GetPageAddress().GetStdString();
        key = address.substr(address.find("#key=") + 5);
        keyHeader = std::string(RESTServer::kKeyHeader) + ": " + key + "\r\n";
    }
    void TearDown() override { server.reset(); }

    // A request of the page: with the server's key.
    HttpReply GetAsPage(std::string_view target) { return Get(port, target, keyHeader); }
    HttpReply PostAsPage(std::string_view target, std::string_view body, std::string const& headers = {}) {
        return SendRequest(port, "POST", target, keyHeader + headers, body);
    }

    LogLines log;
    test::FakeSamplingServer sampling;
    test::RecordingEventSink sink;
    std::unique_ptr<RESTServer> server;
    uint16_t port = 0;
    std::string key;
    std::string keyHeader;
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
    // The page's address carries this start's key in its fragment, and the key is not logged.
    EXPECT_EQ(server->GetPageAddress(),
              String("http://127.0.0.1:" + std::to_string(port) + "/gui/index.html#key=" + key));
    EXPECT_EQ(key.size(), 64u);
    EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos) << key;
    EXPECT_FALSE(log.Contains(key));
    // The page shows a process's share of the machine as percent of one core.
    std::optional<int64_t> const hardwareThreads = node.GetChild("hardwareThreads").GetInt64();
    ASSERT_TRUE(hardwareThreads.has_value());
    EXPECT_EQ(*hardwareThreads, static_cast<int64_t>(std::max(1u, std::thread::hardware_concurrency())));
}

TEST_F(RESTServerTest, BufferExchangesAskAgainOnlyWhenTheReplyGrows) {
    // 1. The first request offers an empty buffer, then the size asked for.
    sampling.processes = R"([{"pid":1,"inapt":false,"name":"init","cpu":0.5}])";
    HttpReply reply = GetAsPage("/processes");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.contentType, "application/json");
    EXPECT_EQ(reply.body, sampling.processes);
    std::vector<test::FakeSamplingServer::Call> calls = sampling.TakeCalls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].offered, 0u);
    EXPECT_EQ(calls[1].offered, sampling.processes.size() + 1);

    // 2. A reply that fits is asked for once.
    EXPECT_EQ(GetAsPage("/session").body, sampling.stats);
    EXPECT_EQ(sampling.TakeCalls().size(), 1u);

    // 3. 40 KiB, beyond the buffer's place inside the server, arrives whole.
    std::string big = "[";
    while (big.size() < 40 * 1024)
        big += R"({"pid":12345,"inapt":false,"name":"some process name","cpu":1.25},)";
    big.back() = ']';
    sampling.processes = big;
    reply = GetAsPage("/processes");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, big);
    EXPECT_EQ(sampling.TakeCalls().size(), 2u);
    EXPECT_EQ(GetAsPage("/processes").body, big);
    EXPECT_EQ(sampling.TakeCalls().size(), 1u);
}

TEST_F(RESTServerTest, ThreadsAreRoutedOnlyForAnUnsignedProcessNumber) {
    sampling.threads = R"([{"tid":7,"name":"main","cpu":0,"location":"main"}])";
    HttpReply const reply = GetAsPage("/processes/4242/threads");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, sampling.threads);
    std::vector<test::FakeSamplingServer::Call> const calls = sampling.TakeCalls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back().processID, 4242u);

    for (char const* target : {"/processes/abc/threads", "/processes/-1/threads", "/processes//threads",
                               "/processes/99999999999999999999999/threads", "/nothing"}) {
        SCOPED_TRACE(target);
        EXPECT_EQ(GetAsPage(target).status, 404);
    }
    EXPECT_TRUE(sampling.TakeCalls().empty());
}

TEST_F(RESTServerTest, SessionPostStartsOnceAndPassesRefusalsOn) {
    sampling.sessionAnswers = {{200, "Sampling 'target' (4242)", 45678},
                               {403, "Session already in progress", 0},
                               {400, "Requested process doesn't exist (anymore?)", 0}};
    std::string const request = R"({"pid":4242,"threadIDs":[4242]})";

    HttpReply reply = PostAsPage("/session", request, "Content-Type: application/json\r\n");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "");
    auto started = sink.EventsOfType<RESTServer::SamplingStarted>();
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0]->address.text, "127.0.0.1:45678");
    EXPECT_EQ(started[0]->text, "Sampling 'target' (4242)");
    EXPECT_EQ(started[0]->processID, 4242u);
    std::vector<test::FakeSamplingServer::Call> calls = sampling.TakeCalls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].request, request);
    EXPECT_GE(calls[0].offered, 4096u);

    reply = PostAsPage("/session", request);
    EXPECT_EQ(reply.status, 403);
    EXPECT_EQ(reply.body, "Session already in progress");
    reply = PostAsPage("/session", R"({"pid":999999,"threadIDs":[]})");
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(reply.body, "Requested process doesn't exist (anymore?)");
    EXPECT_EQ(sink.EventsOfType<RESTServer::SamplingStarted>().size(), 1u);
}

// The window ends a session through the server: it never waits for the library (a pass of
// the sampler under way held the window for seconds), and a session the page starts after
// the end was asked for is not the one ended.
TEST_F(RESTServerTest, EndingTheSessionNeverWaitsAndComesBeforeTheNextSession) {
    sampling.deleteMillis = 300;
    auto const start = std::chrono::steady_clock::now();
    server->EndSession();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));
    EXPECT_EQ(PostAsPage("/session", R"({"pid":4242,"threadIDs":[]})").status, 200);
    server->EndSession();
    server.reset();
    std::vector<std::string> operations;
    for (test::FakeSamplingServer::Call const& call : sampling.TakeCalls())
        operations.push_back(call.operation);
    EXPECT_EQ(operations, (std::vector<std::string>{"DeleteSession", "PostSession", "DeleteSession"}));
    EXPECT_FALSE(sampling.overlapped);
}

TEST_F(RESTServerTest, SessionNameThatDidNotFitIsNeverTheEchoedRequest) {
    // Longer than the whole buffer handed over: the library writes nothing, and the buffer
    // still holds the request.
    sampling.sessionAnswers = {{200, std::string(8000, 'n'), 40000}};
    HttpReply const reply = PostAsPage("/session", R"({"pid":1,"threadIDs":[1]})");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "");
    auto const started = sink.EventsOfType<RESTServer::SamplingStarted>();
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0]->text, "Sampling Session");
}

TEST_F(RESTServerTest, ExchangesGiveUpOnALibraryThatKeepsAskingOrAsksTooMuch) {
    sampling.askBeyondOffer = 1;
    HttpReply reply = GetAsPage("/processes");
    EXPECT_EQ(reply.status, 500);
    EXPECT_EQ(sampling.TakeCalls().size(), 8u);

    sampling.askBeyondOffer = uint64_t{1} << 40;
    reply = GetAsPage("/session");
    EXPECT_EQ(reply.status, 500);
    EXPECT_EQ(sampling.TakeCalls().size(), 1u);

    // A reply that is no JSON is not passed on as if it were.
    sampling.askBeyondOffer = 0;
    sampling.stats = "{\"active\":";
    EXPECT_EQ(GetAsPage("/session").status, 500);
    sampling.stats = R"({"active":true,"uptime":1.5,"numSamples":10,"numThreads":1})";
    EXPECT_EQ(GetAsPage("/session").status, 200);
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
    ASSERT_EQ(GetAsPage("/processes").status, 200);
    std::vector<std::thread> clients;
    std::atomic<int> failures{0};
    for (int client = 0; client < 4; ++client) {
        clients.emplace_back([&, client] {
            for (int i = 0; i < 10; ++i) {
                char const* target = (client + i) % 2 == 0 ? "/processes" : "/session";
                if (GetAsPage(target).status != 200)
                    ++failures;
            }
        });
    }
    for (std::thread& client : clients)
        client.join();
    EXPECT_EQ(failures, 0);
    EXPECT_FALSE(sampling.overlapped);
}

TEST_F(RESTServerTest, RoutesOfProcessesAndSessionsNeedTheKey) {
    sampling.processes = R"([{"pid":1,"inapt":false,"name":"init","cpu":0}])";
    std::string const wrong = std::string(key.size(), key[0] == 'a' ? 'b' : 'a');
    std::string const header = std::string(RESTServer::kKeyHeader) + ": ";
    std::string const refusedHeaders[] = {
        "",
        header + wrong + "\r\n",
        header + key.substr(0, key.size() - 1) + "\r\n",
        header + key + "0\r\n",
        header + "\r\n",
        header + key + "\r\n" + header + key + "\r\n",
        "Authorization: Bearer " + key + "\r\n",
    };
    struct Route {
        char const* method;
        char const* target;
    };
    Route const routes[] = {{"GET", "/processes"}, {"GET", "/processes/1/threads"}, {"GET", "/session"},
                            {"POST", "/session"}, {"GET", "/proc%65sses"}, {"DELETE", "/session"}};
    for (Route const& route : routes) {
        for (std::string const& headers : refusedHeaders) {
            SCOPED_TRACE(std::string(route.method) + " " + route.target + " with '" + headers + "'");
            HttpReply const reply = SendRequest(port, route.method, route.target, headers,
                                                R"({"pid":1,"threadIDs":[],"foldRecursions":true})");
            EXPECT_EQ(reply.status, 403);
            EXPECT_EQ(reply.body, "Forbidden: the sampler's key is missing or wrong.");
        }
    }
    // Nothing reached the library, and no session started.
    EXPECT_TRUE(sampling.TakeCalls().empty());
    EXPECT_TRUE(sink.EventsOfType<RESTServer::SamplingStarted>().empty());

    // The page's files and its title need no key; with the key every route answers.
    EXPECT_EQ(Get(port, "/gui/index.html").status, 200);
    EXPECT_EQ(Get(port, "/appinfo").status, 200);
    EXPECT_EQ(GetAsPage("/processes").status, 200);
    EXPECT_EQ(GetAsPage("/processes/1/threads").status, 200);
    EXPECT_EQ(GetAsPage("/session").status, 200);
    EXPECT_EQ(PostAsPage("/session", R"({"pid":1,"threadIDs":[],"foldRecursions":true})").status, 200);
    EXPECT_EQ(sink.EventsOfType<RESTServer::SamplingStarted>().size(), 1u);

    // Each start makes a key of its own.
    std::unique_ptr<RESTServer> other = RESTServer::Create(sampling, sink);
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(other->GetPageAddress().GetStdString().find(key), std::string::npos);
    EXPECT_FALSE(log.Contains(key));
}

TEST_F(RESTServerTest, SlowClientsAreCutOffAndOthersAreStillAnswered) {
    // One whole request first, as in the test of concurrent requests: the HTTP library sets up
    // its request-line pattern on its first request, where ThreadSanitizer can't see the guard.
    ASSERT_EQ(Get(port, "/appinfo").status, 200);
    // Two clients that send a line of their heads every half second, and one whose body never
    // comes: each is closed by the server, well before it would have finished.
    auto dribble = [&](std::string const& head, std::string const& line, std::atomic<int>& linesSent) {
        RawConnection connection(port);
        ASSERT_TRUE(connection.IsConnected());
        ASSERT_TRUE(connection.Send(head));
        for (int i = 0; i < 24; ++i) {
            if (connection.ServerSpokeOrClosed(500ms))
                break;
            if (!connection.Send(line))
                break;
            ++linesSent;
        }
        EXPECT_NE(connection.ReadStatus(), 200);
    };
    std::atomic<int> first{0};
    std::atomic<int> second{0};
    std::atomic<int> third{0};
    std::string const get = "GET /appinfo HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
    std::string const put = "PUT /session HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" +
                            keyHeader + "Content-Length: 10\r\n\r\n";
    std::thread a(dribble, get, "X-Slow: 1\r\n", std::ref(first));
    std::thread b(dribble, get, "X-Slow: 2\r\n", std::ref(second));
    std::thread c(dribble, put, "", std::ref(third));
    std::this_thread::sleep_for(300ms);

    auto const asked = std::chrono::steady_clock::now();
    HttpReply const reply = Get(port, "/appinfo");
    auto const waited = std::chrono::steady_clock::now() - asked;
    EXPECT_EQ(reply.status, 200);
    EXPECT_LT(waited, 3s);
    a.join();
    b.join();
    c.join();
    // Closed after about 2 s, when about 4 lines were sent; 24 would have taken 12 s.
    EXPECT_LT(first.load(), 20);
    EXPECT_LT(second.load(), 20);
    EXPECT_LT(third.load(), 20);
    EXPECT_TRUE(log.Contains("A request did not arrive within 2 s; its connection was closed."));
    EXPECT_EQ(GetAsPage("/session").status, 200);
}

// The descriptors this process has open.
size_t CountDescriptors() {
    return static_cast<size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                             std::filesystem::directory_iterator()));
}

// Connections that other local users open and hold without a request, or feed a line at a
// time, hold no worker and don't fill the descriptor table: the server keeps at most a quarter
// of the table whose requests are still arriving, closing the oldest for each new one, and
// the page's request is answered while the rest are held.
TEST_F(RESTServerTest, HeldConnectionsNeitherDelayThePageNorFillTheDescriptorTable) {
    // A table of 2048 (the server made for it), so that the server keeps at most 512.
    constexpr size_t kHeld = 600;
    constexpr size_t kCap = 512;
    rlimit limit{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    rlimit const saved = limit;
    ASSERT_GE(limit.rlim_max, 2048u);
    limit.rlim_cur = 2048;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
    server.reset();
    server = RESTServer::Create(sampling, sink);
    ASSERT_NE(server, nullptr);
    port = server->GetPort();
    std::string const address = server->GetPageAddress().GetStdString();
    keyHeader = std::string(RESTServer::kKeyHeader) + ": " + address.substr(address.find("#key=") + 5) + "\r\n";

    size_t const before = CountDescriptors();
    std::vector<std::unique_ptr<RawConnection>> held;
    std::string const partial = "GET /appinfo HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
    for (size_t i = 0; i < kHeld; ++i) {
        held.push_back(std::make_unique<RawConnection>(port));
        ASSERT_TRUE(held.back()->IsConnected());
        // Every other one sends the start of a head.
        if (i % 2 == 1) {
            ASSERT_TRUE(held.back()->Send(partial));
        }
    }
    // The oldest is closed by the server: at once by the cap, at the latest by its deadline.
    ASSERT_TRUE(held.front()->ServerSpokeOrClosed(30s));
    // The test's own ends, at most the capped number of the server's, and a few that the
    // process may have opened meanwhile.
    EXPECT_LE(CountDescriptors(), before + kHeld + kCap + 8) << "the server keeps held connections open beyond its cap";

    RawConnection page(port);
    ASSERT_TRUE(page.Send("GET /processes HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" + keyHeader +
                          "\r\n"));
    // Far beyond what the answer takes; a server whose workers wait for held connections
    // in turn would answer after minutes.
    ASSERT_TRUE(page.ServerSpokeOrClosed(30s));
    EXPECT_EQ(page.ReadStatus(), 200);
    held.clear();
    EXPECT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
}

// With its descriptor table full, the server closes each new connection (by giving up a
// spare descriptor to accept it) and says so once, instead of leaving connections waiting
// unseen; once descriptors are free again it answers as before.
TEST_F(RESTServerTest, AFullDescriptorTableClosesNewConnectionsAndSaysSoOnce) {
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    // The gaps below the highest descriptor in use filled, the test's sockets above, and a
    // limit that leaves the server three more descriptors.
    int highest = 0;
    for (auto const& entry : std::filesystem::directory_iterator("/proc/self/fd"))
        highest = std::max(highest, std::atoi(entry.path().filename().c_str()));
    std::vector<int> fillers;
    for (int filler; (filler = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0 && filler < highest;)
        fillers.push_back(filler);
    std::vector<int> handles;
    for (int i = 0; i < 40; ++i)
        handles.push_back(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    rlimit low = saved;
    low.rlim_cur = static_cast<rlim_t>(*std::max_element(handles.begin(), handles.end())) + 4;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);

    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int handle : handles)
        ASSERT_EQ(connect(handle, reinterpret_cast<sockaddr const*>(&address), sizeof(address)), 0);
    // The last one was closed by the server, long before its deadline would have come.
    pollfd last{handles.back(), POLLIN, 0};
    EXPECT_EQ(poll(&last, 1, 30'000), 1);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
    for (int handle : handles)
        close(handle);
    for (int filler : fillers)
        close(filler);

    EXPECT_EQ(Get(port, "/appinfo").status, 200);
    EXPECT_TRUE(log.Contains("The viewer has no file descriptor left; new connections to the sampler's server are "
                             "closed until there are."));
}

TEST_F(RESTServerTest, BodiesInChunksKeepToTheLimitAndLeaveNoMemoryBehind) {
    std::string const head = "POST /session HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" +
                             keyHeader + "Transfer-Encoding: chunked\r\n\r\n";
    // 1. A small body in chunks is read as before.
    {
        RawConnection connection(port);
        std::string const body = R"({"pid":7,"threadIDs":[],"foldRecursions":true})";
        char rest[16];
        std::snprintf(rest, sizeof(rest), "%zx", body.size() - 8);
        ASSERT_TRUE(connection.Send(head + "8\r\n" + body.substr(0, 8) + "\r\n" + rest + "\r\n" + body.substr(8) +
                                    "\r\n0\r\n\r\n"));
        EXPECT_EQ(connection.ReadStatus(), 200);
        std::vector<test::FakeSamplingServer::Call> const calls = sampling.TakeCalls();
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].request, body);
    }

    // 2. 50 MB in chunks: refused once 1 MiB has passed, and the rest is not read.
    size_t const before = ResidentBytes();
    {
        RawConnection connection(port);
        ASSERT_TRUE(connection.Send(head));
        std::string const chunk = "10000\r\n" + std::string(0x10000, 'x') + "\r\n";
        size_t sent = 0;
        while (sent < 50'000'000 && connection.Send(chunk))
            sent += 0x10000;
        if (sent >= 50'000'000)
            connection.Send("0\r\n\r\n");
        EXPECT_LT(sent, 50'000'000u);
        EXPECT_EQ(connection.ReadStatus(), 413);
    }
    size_t const after = ResidentBytes();
    EXPECT_LT(after, before + (10u << 20)) << before << " -> " << after;
    EXPECT_TRUE(sampling.TakeCalls().empty());

    // 3. Too long a length, and chunks where no body is taken, are refused before reading.
    HttpReply reply = SendRequest(port, "GET", "/session", keyHeader + "Content-Length: 10485760\r\n");
    EXPECT_EQ(reply.status, 413);
    reply = SendRequest(port, "GET", "/appinfo", "Transfer-Encoding: chunked\r\n");
    EXPECT_EQ(reply.status, 413);
    reply = SendRequest(port, "PUT", "/nothing", "Transfer-Encoding: chunked\r\n");
    EXPECT_EQ(reply.status, 413);
    EXPECT_EQ(sink.EventsOfType<RESTServer::SamplingStarted>().size(), 1u);
}

// A body framed in a way the gate does not take as plain is refused at once, without the
// key too, instead of having a worker wait to its deadline for a body that the HTTP library
// reckons otherwise; a plain length beyond the limit is refused at once as before.
TEST_F(RESTServerTest, FramingsThatAreNotPlainAreRefusedWithoutWaitingForABody) {
    auto statusOf = [&](std::string const& framing) {
        RawConnection connection(port);
        std::string head = "POST /appinfo HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" + framing;
        if (!head.ends_with("\n\n"))
            head += "\r\n";
        EXPECT_TRUE(connection.Send(head));
        return connection.ReadStatus();
    };
    for (char const* framing : {"Content-Length: +1000000\r\n", "Content-Length: 1000000 \r\nContent-Length: 1\r\n",
                                "Content-Length : 1000000\r\n", "Transfer-Encoding: identity\r\n",
                                "Transfer-Encoding: chunked\r\nContent-Length: 1000000\r\n",
                                "X-Head-Ends-In-A-Bare-LF: 1\r\n\n"}) {
        SCOPED_TRACE(framing);
        EXPECT_EQ(statusOf(framing), 400);
    }
    EXPECT_EQ(statusOf("Content-Length: 10000000\r\n"), 413);
    EXPECT_FALSE(log.Contains("did not arrive")) << "a worker waited for a body";
    EXPECT_EQ(Get(port, "/appinfo").status, 200);
}

}  // namespace
}  // namespace kesh
