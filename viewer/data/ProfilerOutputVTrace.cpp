#include "viewer/data/ProfilerOutputVTrace.h"

#include "viewer/data/SavedSession.h"

namespace kesh {

ProfilerOutputVTrace::ProfilerOutputVTrace(ITransferManager& transferManager, ProfilerData& data, File file)
    : ProfilerDataServerFile(transferManager, data, std::move(file)) {
    // Last: the thread reaches ServeData and the progress slot only once both exist.
    StartServing();
}

ProfilerOutputVTrace::~ProfilerOutputVTrace() {
    // Before the progress slot goes: a load in progress still publishes into it.
    StopServing();
}

bool ProfilerOutputVTrace::ServeData(ProfilerData& data, File const& file) {
    return LoadSavedSession(
        data, file, [this](String const& text) { progress.Publish(text); }, [this] { return IsStopRequested(); });
}

}  // namespace kesh
