#pragma once

#include "kesh-core/String.h"

#include <cstdint>

namespace kesh {

struct DataVisibilityFilter;
class ProfilerDataReader;

// A source of profiling data: a live connection, a saved session or an imported trace file.
// It fills the session's ProfilerData on a thread of its own and builds read snapshots there.
// The state controller drives it, once a pass and in this order: SetVisibilityFilter,
// GetDataReader, GetState, GetDetailedServerState; these four may be called from any thread.
class ProfilerDataServer {
public:
    // The connection or loading state of a source; the values are shown by the status display
    // and shared by every kind of source.
    enum class State : int32_t {
        Connected = 0,               // a live connection, from its start
        ConnectionFailed = 1,        // known to the status display; no source enters it
        ApplicationUnavailable = 2,  // the instrumented program closed the connection
        NetworkError = 3,            // reading the connection failed
        DiskFull = 4,                // too little free space on the cache volume
        ProfilingStopped = 5,        // the user disconnected
        FileReading = 6,             // a file is being read
        FileReadingFailed = 7,       // the file could not be read
        FileLoaded = 8,              // the file was read and is unchanged
        FileChanged = 9,             // the file changed on disk after it was read
    };

    virtual ~ProfilerDataServer() = default;
    ProfilerDataServer(ProfilerDataServer const&) = delete;
    ProfilerDataServer& operator=(ProfilerDataServer const&) = delete;

    // What the views show; a filter that differs from the last one makes the source build a
    // new snapshot for it.
    virtual void SetVisibilityFilter(DataVisibilityFilter const& filter) = 0;
    // A copy of the newest read snapshot; an empty snapshot until the first one is built.
    virtual ProfilerDataReader GetDataReader() const = 0;
    virtual State GetState() const = 0;
    // A progress text for the status display; empty unless the source has one.
    virtual String GetDetailedServerState() const { return String(); }
    // A note on the data that stays with the session once loading is over (a file read only
    // in part); empty unless the source has one. Any thread.
    virtual String GetDataNotice() const { return String(); }

protected:
    ProfilerDataServer() = default;
};

}  // namespace kesh
