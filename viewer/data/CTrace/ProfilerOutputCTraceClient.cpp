#include "viewer/data/CTrace/ProfilerOutputCTraceClient.h"

#include "viewer/data/CTrace/TraceEventImport.h"

namespace kesh {

ProfilerOutputCTraceClient::ProfilerOutputCTraceClient(ITransferManager& transferManager, ProfilerData& data,
                                                       File file)
    : ProfilerDataServerFile(transferManager, data, std::move(file)) {
    progress.Publish("Starting file server...");
    // Last: the thread reaches ServeData and the progress slot only once both exist.
    StartServing();
}

ProfilerOutputCTraceClient::~ProfilerOutputCTraceClient() {
    // Before the progress slot goes: an import in progress still publishes into it.
    StopServing();
}

String ProfilerOutputCTraceClient::GetDataNotice() const {
    std::lock_guard<std::mutex> const lock(noticeMutex);
    return notice;
}

bool ProfilerOutputCTraceClient::ServeData(ProfilerData& data, File const& file) {
    String partialNotice;
    bool const imported = ImportTraceEvents(
        data, file, [this](String const& text) { progress.Publish(text); }, [this] { return IsStopRequested(); },
        true, &partialNotice);
    std::lock_guard<std::mutex> const lock(noticeMutex);
    notice = partialNotice;
    return imported;
}

}  // namespace kesh
