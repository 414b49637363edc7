#pragma once

#include "kesh-core/String.h"

#include <cstdint>

namespace kesh {

struct DataVisibilityFilter;
class ProfilerDataReader;

// A source of profiling data for one session: a live connection, a saved session or an
// imported trace file. It fills the session's store on a thread of its own; the state
// controller tells it what is visible and takes its newest read snapshot, its state and a
// progress text, once per pass and in that order.
class ProfilerDataServer {
public:
    enum class State : int32_t {
        Connected = 0,
        ConnectionFailed = 1,
        ApplicationUnavailable = 2,
        NetworkError = 3,
        DiskFull = 4,
        ProfilingStopped = 5,
        FileReading = 6,
        FileReadingFailed = 7,
        FileLoaded = 8,
        FileChanged = 9,
    };

    virtual void SetVisibilityFilter(DataVisibilityFilter const& filter) = 0;
    // A copy of the newest read snapshot.
    virtual ProfilerDataReader GetDataReader() const = 0;
    virtual State GetState() const = 0;
    // What the source is doing, for the status display; empty unless the source says more.
    virtual String GetDetailedServerState() const { return String(); }
    virtual ~ProfilerDataServer() = default;
};

}  // namespace kesh
