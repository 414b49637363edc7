#pragma once

#include "VeApi/Internal/Allocators/LargeBlocks.h"
#include "VeApi/Internal/Output/ProfilerOutput.h"

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace kesh {

class Instance;

// Writes a Chrome trace-event JSON file through a writer thread of its own, "DOrido
// IOThread". Events are queued on the reporting thread; activities are written when they
// stop. The file becomes complete JSON when the output stops: the channel names and the
// closing brackets come last. The instance serialises Start and Stop against the events.
class ProfilerOutputGoogleTrace final : public ProfilerOutput {
public:
    static constexpr size_t kMaxPathBytes = 260;
    // Marker texts keep at most this many bytes, cut at a character boundary.
    static constexpr size_t kMaxMarkerBytes = 63;

    // filePath holds at most kMaxPathBytes bytes; the instance refuses longer ones.
    ProfilerOutputGoogleTrace(Instance& owner, uint16_t outputID, char const* filePath);
    ~ProfilerOutputGoogleTrace() override;

    // Opens the file, writes the header and takes a replay of the instance. False, with a log
    // line, when it already runs or the file can't be opened.
    bool Start() override;
    // Writes what is queued, the channel names and the footer, and closes the file.
    void Stop() override;
    // In a child made by fork(): drops the parent's pending text unwritten and closes this
    // process's descriptor of the file. The output is never destroyed after this (the
    // writer thread it would wait for is the parent's).
    void ForgetInForkedChild();
    // At the process's exit: the file is to be complete by `deadline`. From a little before it
    // no record is written any more, and a call that finds no room waits no longer; a log line
    // counts those records.
    void CompleteBy(std::chrono::steady_clock::time_point deadline);
    // At the process's exit, calls possibly still in progress: writes what is queued, the
    // channel names and the footer, closes the file, and logs how many records came too late.
    // The output stays alive and running for those calls, which queue records nobody writes.
    // Waits for the writer until `deadline` at most: false, with a log line, when it is blocked
    // and the file is left as it is; the output must then never be destroyed.
    bool CompleteAtExit(std::chrono::steady_clock::time_point deadline);

    // How many threads' queues the running writer holds; 0 while stopped. A thread's queue
    // goes back once the thread has ended and its records are written.
    size_t CountThreadQueues() const;

    void CounterAdded(Counter const& counter) override;
    void CounterValueChanged(Counter const& counter, float value, Time const& time) override;
    void ActivityChannelAdded(ActivityChannel const& channel) override;
    void ActivityStarted(ActivityChannel const& channel, Activity const& activity) override;
    void ActivityStopped(ActivityChannel const& channel, Activity const& activity) override;
    void FlowAdded(Flow const& flow) override;
    void MarkerAdded(char const* text, Time const& time) override;

    class IOThread;

private:
    Instance& instance;
    std::string path;
    std::unique_ptr<IOThread> writer;
};

// Appends bytes as the inside of a JSON string: tab, line feed, carriage return, double quote
// and backslash as their two-character escapes, other control bytes as \u00XX, everything
// else (multi-byte characters included) unchanged.
void WriteEscaped(LargeString& out, std::string_view bytes);

}  // namespace kesh
