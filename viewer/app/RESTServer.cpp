#include "viewer/app/RESTServer.h"

#include "VeApi/IVeApiBackend.h"
#include "VeApi/IVeApiSamplingServer.h"
#include "kesh-codec/Codecs/JSON/JSONNode.h"
#include "kesh-core/IO/File.h"
#include "kesh-core/Logging/Logger.h"
#include "kesh-core/ProductInfo.h"
#include "kesh-core/Threading/Thread.h"
#include "viewer/app/RESTRequestChecks.h"
#include "viewer/state/EventSink.h"

// The HTTP library stays in this one file: its header brings OpenSSL's.
#include <httplib.h>
#include <rapidjson/error/en.h>
#include <rapidjson/reader.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

namespace kesh {

namespace {

// The levels of the server's log callback, and the least of them that reaches the log.
enum class CrowLogLevel : uint8_t { Debug, Info, Warning, Error, Critical };
constexpr CrowLogLevel kCrowLogLevel = CrowLogLevel::Warning;

constexpr char const* kListenAddress = "127.0.0.1";
constexpr size_t kWorkerCount = 2;
constexpr auto kStartTimeout = std::chrono::seconds(5);
// Short, so that the two workers, each busy with one connection while it stays open, come
// back soon to the other connections of a page.
constexpr time_t kKeepAliveSeconds = 1;
// Session requests are a process identifier and a list of thread identifiers.
constexpr size_t kMaxRequestBodyBytes = 1 << 20;

// The sampling server's replies: a library that keeps asking for more gets nothing after
// this many attempts or beyond this size.
constexpr int kMaxExchangeAttempts = 8;
constexpr uint64_t kMaxReplyBytes = uint64_t{64} << 20;
// The session call gets at least this much room for its answer, the session's name.
constexpr size_t kMinSessionBufferBytes = 4096;
constexpr char const* kDefaultSessionName = "Sampling Session";

constexpr char const* kTextType = "text/plain";

// Bytes for the sampling server's replies: the first 32768 in place, more on the heap; grows
// with zero-filled bytes and never shrinks, so that polling allocates nothing once the
// largest reply fitted.
class ReplyBuffer {
public:
    static constexpr size_t kInlineBytes = 32768;

    char8_t* GetData() { return heapBytes.empty() ? inlineBytes.data() : heapBytes.data(); }
    size_t GetSize() const { return size; }

    void Grow(size_t newSize) {
        if (newSize <= size)
            return;
        if (heapBytes.empty() && newSize <= kInlineBytes) {
            std::fill(inlineBytes.begin() + static_cast<ptrdiff_t>(size),
                      inlineBytes.begin() + static_cast<ptrdiff_t>(newSize), char8_t{0});
        } else {
            if (heapBytes.empty())
                heapBytes.assign(inlineBytes.begin(), inlineBytes.begin() + static_cast<ptrdiff_t>(size));
            heapBytes.resize(newSize, char8_t{0});
        }
        size = newSize;
    }

private:
    std::array<char8_t, kInlineBytes> inlineBytes{};
    std::vector<char8_t> heapBytes;
    size_t size = 0;
};

// Checks a reply for well-formed JSON without building a document: the reader keeps its
// stack between replies, so a check allocates nothing once it has seen the deepest reply.
class JSONChecker : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, JSONChecker> {
public:
    bool Check(char const* text) {
        depth = 0;
        rapidjson::StringStream stream(text);
        rapidjson::ParseResult const result = reader.Parse(stream, *this);
        if (result)
            return true;
        Logger::Instance().Print(LogLevel::Error, KESH_LOCATION, ": The sampling server's reply is no JSON: ",
                                 DescribeJSONParseError(result.Code(), result.Offset(), text));
        return false;
    }

    bool StartObject() { return ++depth <= kJSONMaxNestingDepth; }
    bool EndObject(rapidjson::SizeType) { return --depth, true; }
    bool StartArray() { return ++depth <= kJSONMaxNestingDepth; }
    bool EndArray(rapidjson::SizeType) { return --depth, true; }

private:
    rapidjson::Reader reader;
    size_t depth = 0;
};

// A JSON answer: the document and its text.
class JSONResult {
public:
    static constexpr char const* kContentType = "application/json";

    std::string Dump() const { return node.ToString().GetStdString(); }

    JSONNode node;
};

// The thread that runs the HTTP server ("Crow Server"), with the log bridge of the server.
// The server's own two worker threads run the handlers.
class CrowServer : public Thread {
public:
    CrowServer() : Thread("Crow Server") {
        app.new_task_queue = [] { return new httplib::ThreadPool(kWorkerCount); };
        app.set_keep_alive_timeout(kKeepAliveSeconds);
        // An answer goes out as head and body in two writes: without this the body waits for
        // the client's delayed acknowledgement of the head (40 ms on Linux).
        app.set_tcp_nodelay(true);
        app.set_payload_max_length(kMaxRequestBodyBytes);
        app.set_exception_handler([](httplib::Request const& request, httplib::Response& response,
                                     std::exception_ptr const& exception) {
            std::string what = "unknown exception";
            try {
                std::rethrow_exception(exception);
            } catch (std::exception const& e) {
                what = e.what();
            } catch (...) {
            }
            Log("Handler of '" + request.path + "' failed: " + what, CrowLogLevel::Error);
            response.status = 500;
            response.set_content("Internal error", kTextType);
        });
        app.set_logger([](httplib::Request const& request, httplib::Response const& response) {
            if (kCrowLogLevel <= CrowLogLevel::Debug)
                Log(request.method + " " + request.path + " " + std::to_string(response.status), CrowLogLevel::Debug);
        });
    }

    ~CrowServer() override { Shutdown(); }

    // Binds to a port that the system chooses and starts the thread; returns once the server
    // accepts connections. False (after one error line) when it can't bind or doesn't run
    // within 5 seconds.
    bool Start() {
        int const bound = app.bind_to_any_port(kListenAddress);
        if (bound <= 0) {
            Log(std::string("Crow Server could not listen on ") + kListenAddress + ".", CrowLogLevel::Error);
            return false;
        }
        port = static_cast<uint16_t>(bound);
        Thread::Start();
        auto const deadline = std::chrono::steady_clock::now() + kStartTimeout;
        while (!app.is_running()) {
            if (std::chrono::steady_clock::now() >= deadline) {
                Log("Crow Server did not start in time.", CrowLogLevel::Error);
                Shutdown();
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }

    // Stops accepting, waits for the handlers that run, and joins the thread.
    void Shutdown() {
        // A stop that comes before the server's loop has begun is lost: ask until it ends.
        while (IsRunning()) {
            app.stop();
            TryStop(50);
        }
    }

    uint16_t GetPort() const { return port; }

    // The server's log callback: texts at the configured level or above go to the log.
    static void Log(std::string const& text, CrowLogLevel level) {
        if (level < kCrowLogLevel)
            return;
        LogLevel severity = LogLevel::Error;
        switch (level) {
        case CrowLogLevel::Debug: severity = LogLevel::Debug; break;
        case CrowLogLevel::Info: severity = LogLevel::Info; break;
        case CrowLogLevel::Warning: severity = LogLevel::Warning; break;
        case CrowLogLevel::Error:
        case CrowLogLevel::Critical: severity = LogLevel::Error; break;
        }
        Logger::Instance().Print(severity, text);
    }

    httplib::Server app;

protected:
    void Run() override {
        Logger::Instance().Print(LogLevel::Info, "Crow Server started.");
        app.listen_after_bind();
    }

private:
    uint16_t port = 0;
};

void SetText(httplib::Response& response, int status, std::string_view text) {
    response.status = status;
    response.set_content(text.data(), text.size(), kTextType);
}

}  // namespace

struct RESTServer::Pimpl {
    Pimpl(IVeApiBackend& veBackend, EventSink& eventSink) : backend(veBackend), sink(eventSink) {}

    void SetupRoutes();
    bool IsFromOwnPage(httplib::Request const& request) const;
    // Asks the sampling server until its reply fits the buffer, and answers with it.
    template <typename Call>
    void Exchange(httplib::Response& response, Call const& call);
    void PostSession(httplib::Request const& request, httplib::Response& response);
    void ServePageFile(httplib::Request const& request, httplib::Response& response) const;

    IVeApiBackend& backend;
    EventSink& sink;
    std::string appInfo;
    std::filesystem::path guiFolder;

    // One talk with the sampling server at a time: it takes one thread, and the buffer is
    // shared by all its routes.
    std::mutex exchangeMutex;
    ReplyBuffer buffer;
    JSONChecker checker;

    // Last: its threads stop before the members above go.
    CrowServer server;
};

bool RESTServer::Pimpl::IsFromOwnPage(httplib::Request const& request) const {
    // Two of each are enough to see that there is more than one.
    auto collect = [&](char const* name, std::array<std::string_view, 2>& values) {
        size_t count = 0;
        auto const [first, last] = request.headers.equal_range(name);
        for (auto it = first; it != last && count < values.size(); ++it)
            values[count++] = it->second;
        return count;
    };
    std::array<std::string_view, 2> hosts;
    std::array<std::string_view, 2> origins;
    size_t const hostCount = collect("Host", hosts);
    size_t const originCount = collect("Origin", origins);
    return IsAllowedRequest(std::span(hosts.data(), hostCount), std::span(origins.data(), originCount),
                            server.GetPort());
}

template <typename Call>
void RESTServer::Pimpl::Exchange(httplib::Response& response, Call const& call) {
    std::lock_guard lock(exchangeMutex);
    for (int attempt = 0; attempt < kMaxExchangeAttempts; ++attempt) {
        IVeApiSamplingServer* sampling = backend.GetSamplingServer();
        if (sampling == nullptr)
            return SetText(response, 500, "The sampling server is not available.");
        uint64_t size = buffer.GetSize();
        if (call(*sampling, buffer.GetData(), size)) {
            auto const* text = reinterpret_cast<char const*>(buffer.GetData());
            size_t const length = strnlen(text, buffer.GetSize());
            // The reader stops at the end of the buffer's text, which the zero marks.
            if (length == buffer.GetSize() || !checker.Check(text))
                return SetText(response, 500, "The sampling server's reply is no JSON.");
            response.status = 200;
            response.set_content(text, length, JSONResult::kContentType);
            return;
        }
        if (size > kMaxReplyBytes) {
            Logger::Instance().Print(LogLevel::Error, KESH_LOCATION, ": The sampling server asked for ", size,
                                     " bytes for its reply; at most ", kMaxReplyBytes, " are given.");
            return SetText(response, 500, "The sampling server's reply is too large.");
        }
        buffer.Grow(size);
    }
    Logger::Instance().Print(LogLevel::Error, KESH_LOCATION, ": The sampling server's reply did not fit after ",
                             kMaxExchangeAttempts, " attempts.");
    SetText(response, 500, "The sampling server's reply did not fit.");
}

void RESTServer::Pimpl::PostSession(httplib::Request const& request, httplib::Response& response) {
    std::lock_guard lock(exchangeMutex);
    IVeApiSamplingServer* sampling = backend.GetSamplingServer();
    if (sampling == nullptr)
        return SetText(response, 500, "The sampling server is not available.");

    // The whole buffer goes to the call: the request, its zero, and room for the answer,
    // which is written over the request.
    buffer.Grow(std::max(request.body.size() + 1, kMinSessionBufferBytes));
    std::memcpy(buffer.GetData(), request.body.data(), request.body.size());
    buffer.GetData()[request.body.size()] = 0;
    uint64_t const capacity = buffer.GetSize();
    uint64_t size = capacity;
    uint16_t port = 0;
    uint16_t const status = sampling->PostSession(buffer.GetData(), size, &port);

    // An answer that did not fit was not written, and the buffer still holds the request.
    bool const written = size != 0 && size <= capacity;
    auto const* text = reinterpret_cast<char const*>(buffer.GetData());
    std::string_view const answer = written ? std::string_view(text, strnlen(text, capacity)) : std::string_view();
    if (status != 200)
        return SetText(response, status, answer);

    String name = answer.empty() ? String(kDefaultSessionName) : String(answer);
    sink.EventProduced(
        std::make_unique<RESTServer::SamplingStarted>(HostAddress(IPv4Number("127.0.0.1"), port), std::move(name)));
    response.status = 200;
}

void RESTServer::Pimpl::ServePageFile(httplib::Request const& request, httplib::Response& response) const {
    response.status = 404;
    std::optional<std::string> const path = SanitiseGUIPath(request.matches[1].str());
    if (!path || guiFolder.empty())
        return;
    std::optional<std::filesystem::path> const file = ResolveGUIFile(guiFolder, *path);
    if (!file)
        return;
    std::ifstream stream(*file, std::ios::binary);
    std::error_code error;
    uintmax_t const size = std::filesystem::file_size(*file, error);
    if (!stream || error)
        return;
    response.body.resize(size);
    if (!stream.read(response.body.data(), static_cast<std::streamsize>(size))) {
        response.body.clear();
        return;
    }
    response.status = 200;
    response.set_header("Content-Type", FindGUIContentType(*path));
}

void RESTServer::Pimpl::SetupRoutes() {
    httplib::Server& app = server.app;
    // Anything but the own page (another site in the user's browser, a name of another site
    // that resolves to this machine) is refused before it is routed.
    app.set_pre_routing_handler([this](httplib::Request const& request, httplib::Response& response) {
        if (IsFromOwnPage(request))
            return httplib::Server::HandlerResponse::Unhandled;
        SetText(response, 403, "Forbidden");
        return httplib::Server::HandlerResponse::Handled;
    });
    app.Get("/appinfo", [this](httplib::Request const&, httplib::Response& response) {
        response.set_content(appInfo, JSONResult::kContentType);
    });
    app.Get("/processes", [this](httplib::Request const&, httplib::Response& response) {
        Exchange(response, [](IVeApiSamplingServer& sampling, char8_t* data, uint64_t& size) {
            return sampling.GetProcesses(data, size);
        });
    });
    app.Get(R"(/processes/(\d+)/threads)", [this](httplib::Request const& request, httplib::Response& response) {
        std::string const digits = request.matches[1].str();
        uint64_t processID = 0;
        auto const parsed = std::from_chars(digits.data(), digits.data() + digits.size(), processID);
        if (parsed.ec != std::errc() || parsed.ptr != digits.data() + digits.size()) {
            response.status = 404;
            return;
        }
        Exchange(response, [processID](IVeApiSamplingServer& sampling, char8_t* data, uint64_t& size) {
            return sampling.GetThreads(processID, data, size);
        });
    });
    app.Post("/session", [this](httplib::Request const& request, httplib::Response& response) {
        PostSession(request, response);
    });
    app.Get("/session", [this](httplib::Request const&, httplib::Response& response) {
        Exchange(response, [](IVeApiSamplingServer& sampling, char8_t* data, uint64_t& size) {
            return sampling.GetSessionStats(data, size);
        });
    });
    app.Get(R"(/gui/(.*))", [this](httplib::Request const& request, httplib::Response& response) {
        ServePageFile(request, response);
    });
}

std::unique_ptr<RESTServer> RESTServer::Create(IVeApiBackend& backend, EventSink& sink) {
    auto pimpl = std::make_unique<Pimpl>(backend, sink);

    ProductInfo const& product = ProductInfo::HasCurrent() ? ProductInfo::GetCurrent() : ProductInfo::GetViewer();
    JSONResult info;
    WriteTo(info.node, "name", product.productName, false, String());
    WriteTo(info.node, "version", product.version.ToString(), false, String());
    pimpl->appInfo = info.Dump();

    File const gui = File::GetSpecialLocation(SpecialFileLocation::BundleResources).GetChildFile("GUI/");
    std::error_code error;
    pimpl->guiFolder = std::filesystem::canonical(gui.GetPath().GetStdString(), error);
    if (error) {
        pimpl->guiFolder.clear();
        Logger::Instance().Print(LogLevel::Warning, KESH_LOCATION, ": The sampler page's folder '", gui,
                                 "' is missing.");
    }

    pimpl->SetupRoutes();
    if (!pimpl->server.Start())
        return nullptr;
    return std::unique_ptr<RESTServer>(new RESTServer(std::move(pimpl)));
}

RESTServer::RESTServer(std::unique_ptr<Pimpl> serverPimpl) : pimpl(std::move(serverPimpl)) {}

RESTServer::~RESTServer() {
    pimpl->server.Shutdown();
}

uint16_t RESTServer::GetPort() const {
    return pimpl->server.GetPort();
}

String RESTServer::GetPageAddress() const {
    // The address, not the name: the server listens on IPv4's loop-back only, and a name
    // that resolves to IPv6's first would cost the browser a failed connection.
    return String("http://127.0.0.1:") + String(static_cast<unsigned int>(GetPort())) + "/gui/index.html";
}

}  // namespace kesh
