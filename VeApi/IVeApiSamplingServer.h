#pragma once

#include <cstdint>

namespace kesh {

// The library's sampling service as its host sees it: lists of local processes and threads,
// one sampling session at a time, and the session's statistics. Everything crosses as
// zero-terminated UTF-8 text in buffers that the caller owns.
//
// The list and statistics calls build their whole JSON text and copy it with its terminating
// zero only when `size` (the capacity on entry) holds it; `size` always comes back as the
// bytes needed, and the result says whether the text was copied. A caller that gets false
// grows its buffer to at least that size and calls again.
//
// The library owns the object and the host never deletes it, hence no virtual destructor.
// The host must not call it from two threads at once.
class IVeApiSamplingServer {
public:
    // A JSON list of the local processes: "pid", "inapt", "name", "cpu".
    virtual bool GetProcesses(char8_t* buffer, uint64_t& size) = 0;
    // A JSON list of the threads of a process of the last process list: "tid", "name", "cpu",
    // "location"; "[]" for an unknown process or one that can't be inspected.
    virtual bool GetThreads(uint64_t processID, char8_t* buffer, uint64_t& size) = 0;
    // Starts a session from the JSON request in `buffer`, which ends at its first zero byte or
    // at `size`, the buffer's size, whichever comes first. Answers 200 with the session name,
    // or 400, 403 or 500 with a fixed text. The answer text is written over the request only
    // when `size` holds it; on success `size` comes back as the name's size
    // either way, on refusal as the text's size when written and 0 otherwise. On success
    // `port`, when not null, receives the port on which the session streams.
    virtual uint16_t PostSession(char8_t* buffer, uint64_t& size, uint16_t* port) = 0;
    // A JSON object: "active", and while a session runs "uptime", "numSamples", "numThreads".
    virtual bool GetSessionStats(char8_t* buffer, uint64_t& size) = 0;
    // Ends the session; false when there was none.
    virtual bool DeleteSession() = 0;
    // Names code addresses of a process that has ended (a crash report's) from the JSON request
    // of `requestSize` bytes at `request`: {"maps": the text of its /proc/<pid>/maps,
    // "addresses": ["<hexadecimal>", ...]}. The answer is a JSON list with one text per
    // address, "<function> (<file name>)", or "" for an address no file still there names;
    // it is copied like the lists' texts. A malformed request answers false with `size` 0.
    virtual bool GetSymbols(char8_t const* request, uint64_t requestSize, char8_t* buffer, uint64_t& size) = 0;

protected:
    ~IVeApiSamplingServer() = default;
};

}  // namespace kesh
