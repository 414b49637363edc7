#pragma once

#include "viewer/data/ProfilerDataServerFile.h"
#include "viewer/data/ProgressText.h"

#include <mutex>

namespace kesh {

// The data source of an imported trace-event JSON file: its thread imports the file into a
// new store once (ImportTraceEvents, which reads it by events and frees everything but the
// store when done); from then on it behaves as every file source. It shows "Starting file
// server..." from its construction, then each step of the import; GetDetailedServerState
// returns the newest text and keeps returning the last one after the import, which says so
// when the import is partial; GetDataNotice then says how many events were read and why the
// rest were not, for as long as the source lives. Interface operations from any thread;
// GetDetailedServerState from one thread only.
class ProfilerOutputCTraceClient final : public ProfilerDataServerFile {
public:
    // Starts importing at once; `data`, a store made with ProfilerData::Create, outlives the
    // source.
    ProfilerOutputCTraceClient(ITransferManager& transferManager, ProfilerData& data, File file);
    ~ProfilerOutputCTraceClient() override;

    // A failed load's cause in place of the progress.
    String GetDetailedServerState() const override {
        String failure = GetLoadFailure();
        return failure.IsEmpty() ? progress.Take() : failure;
    }
    String GetDataNotice() const override;

private:
    bool ServeData(ProfilerData& data, File const& file) override;

    ProgressText progress;
    mutable std::mutex noticeMutex;
    String notice;  // under noticeMutex
};

}  // namespace kesh
