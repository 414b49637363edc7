#pragma once

#include "viewer/data/ProfilerDataReader.h"
#include "viewer/data/ProfilerDataServer.h"

#include "kesh-core/IO/File.h"
#include "kesh-core/Threading/Thread.h"

#include <memory>

namespace kesh {

class ITransferManager;
class ProfilerData;

// The common base of the sources that read one file (a saved session, an imported trace).
// Its thread ("File data server") calls the subclass's ServeData once to fill the store,
// records the file's modification time, then builds a new read snapshot whenever the
// visibility filter changes, and at once again after an incomplete one.
//
// States: FileReading until ServeData returns; FileReadingFailed for good when it returned
// false, DiskFull for good when it failed for want of disk (DiskFloor), what it stored shown
// all the same; then FileLoaded while the file's modification time stays the one recorded (within a
// millisecond), FileChanged once it differs or can no longer be read. A file whose time could
// not be read at load time either stays FileLoaded while it still can't be read.
//
// A subclass starts the thread with StartServing once it is complete (at the end of the
// constructor of a final class, or in its factory), and its destructor calls StopServing
// first, so that ServeData never runs on a partly built or partly destroyed source.
// ServeData polls IsStopRequested and returns false when it is set. The interface operations
// may be called from any thread.
class ProfilerDataServerFile : public ProfilerDataServer, protected Thread {
public:
    ~ProfilerDataServerFile() override;

    // Stores a copy and wakes the thread when the filter differs from the last one; an equal
    // filter has no effect.
    void SetVisibilityFilter(DataVisibilityFilter const& filter) override;
    // The empty snapshot until the first filter that differs from the empty one was built.
    ProfilerDataReader GetDataReader() const override;
    // Computed afresh on every call (the file's modification time is read each time).
    State GetState() const override;
    // Once the load has failed (DiskFull included), the first error line its thread logged, so
    // the user sees why without opening the log; empty otherwise.
    String GetLoadFailure() const;

protected:
    // The thread is not started here: see StartServing.
    ProfilerDataServerFile(ITransferManager& transferManager, ProfilerData& data, File file);

    // Fills the store from the file; false on failure (logged by the subclass). Runs once, on
    // the source's thread.
    virtual bool ServeData(ProfilerData& data, File const& file) = 0;

    void StartServing() { Start(); }
    // Waits for the thread to end; nothing runs on it afterwards. Repeatable.
    void StopServing() { Stop(kWaitForever); }

private:
    void Run() final;

    struct Pimpl;
    std::unique_ptr<Pimpl> pimpl;
};

}  // namespace kesh
