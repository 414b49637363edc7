#pragma once

#include "kesh-core/String.h"
#include "kesh-network/HostAddress.h"
#include "viewer/state/UIEvent.h"

#include <cstdint>
#include <memory>

namespace kesh {

class EventSink;
class IVeApiBackend;

// The viewer's small HTTP server for the sampler page: the sampling service of the loaded
// instrumentation library as JSON routes, and the page's own files from the "GUI" folder of
// the application's resources. It listens on 127.0.0.1 only, on a port that the system
// chooses, and answers only requests whose "Host" (and "Origin", when sent) name that
// address or localhost with that port.
//
// Other local processes and users reach that port too, so the routes that read processes or
// start or read a session also need the server's key: 32 random bytes made at each start,
// which only the page's address carries, in its fragment ("#key=<64 hex digits>"; a browser
// never sends the fragment), and which the page sends back in the "X-Sampler-Key" header.
// Without it (or with another) they answer 403 and change nothing. The key is never logged.
//
// A request's head and body must arrive within 2 s, or its connection is closed; a body
// (of POST /session; no other route takes one, else 413) is at most 1 MiB, with a length or in
// chunks, else 413 and reading stops there. Every connection carries one request. Requests
// are read in one event loop (RESTConnectionGate), which holds at most a quarter of the
// descriptor table (64 to 1024) of connections whose requests are still arriving, closing the
// oldest for each new one beyond: connections that other local users hold open, or feed
// slowly, neither hold a worker nor delay the page.
//
//   GET  /appinfo                    {"name": product, "version": version}
//   GET  /processes                  the sampling server's process list
//   GET  /processes/<uint>/threads   the threads of one process
//   POST /session                    starts a sampling session: 200 with an empty body and a
//                                    SamplingStarted event, else the library's status and text
//   GET  /session                    the running session's statistics
//   GET  /gui/<path>                 a page file
//
// Whole requests are handled on the server's four worker threads, one talk with the sampling
// server at a time. Create and destroy on the main thread, which calls EndSession too.
class RESTServer {
public:
    // Posted from a worker thread when the page started a sampling session.
    class SamplingStarted : public UIEvent {
    public:
        SamplingStarted(HostAddress sessionAddress, String sessionName, uint64_t sampledProcessID = 0)
            : address(std::move(sessionAddress)), text(std::move(sessionName)), processID(sampledProcessID) {}

        // 127.0.0.1 with the port on which the library streams the session.
        HostAddress address;
        // The session's name.
        String text;
        // The sampled process, as the page asked for it; 0 when not known.
        uint64_t processID = 0;
    };

    // The request header that carries the server's key.
    static constexpr char const* kKeyHeader = "X-Sampler-Key";

    // Binds and starts serving before it returns; empty (after one error line) when the
    // server cannot start. The backend and the sink must outlive the server.
    static std::unique_ptr<RESTServer> Create(IVeApiBackend& backend, EventSink& sink);
    // Stops listening, lets the handlers that run finish, and joins the server's threads.
    ~RESTServer();
    RESTServer(RESTServer const&) = delete;
    RESTServer& operator=(RESTServer const&) = delete;

    // Ends the library's sampling session on a thread of the server's, after the talks with
    // the sampling server under way, or at the next talk; never waits. A session the page
    // starts after this call is not ended by it.
    void EndSession();

    uint16_t GetPort() const;
    // "http://127.0.0.1:<port>/gui/index.html#key=<key>": the page with this start's key.
    String GetPageAddress() const;

private:
    struct Pimpl;
    explicit RESTServer(std::unique_ptr<Pimpl> pimpl);
    std::unique_ptr<Pimpl> pimpl;
};

}  // namespace kesh
