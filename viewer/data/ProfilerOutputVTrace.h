#pragma once

#include "viewer/data/ProfilerDataServerFile.h"
#include "viewer/data/ProgressText.h"

namespace kesh {

// The data source of a saved session: a ".vtr" zip archive, or a folder when the path ends
// with "/" or is empty. Its thread copies the session's table files into the cache folder of
// a store made for loading (ProfilerData::CreateForLoading) and loads them there
// (LoadSavedSession, which refuses hostile containers); from then on it behaves as every file
// source. While loading it publishes "Opening trace file", "Reading trace data: N%" and
// "Importing performance data"; GetDetailedServerState returns the newest of them, and keeps
// returning the last one after the load. Interface operations from any thread;
// GetDetailedServerState from one thread only.
class ProfilerOutputVTrace final : public ProfilerDataServerFile {
public:
    // Starts loading at once; `data` outlives the source.
    ProfilerOutputVTrace(ITransferManager& transferManager, ProfilerData& data, File file);
    ~ProfilerOutputVTrace() override;

    // Empty until the thread has published its first text.
    // A failed load's cause in place of the progress.
    String GetDetailedServerState() const override {
        String failure = GetLoadFailure();
        return failure.IsEmpty() ? progress.Take() : failure;
    }

private:
    bool ServeData(ProfilerData& data, File const& file) override;

    ProgressText progress;
};

}  // namespace kesh
