#pragma once

#include "kesh-core/String.h"

#include <functional>

namespace kesh {

class File;
class ProfilerData;

// Imports a trace-event JSON file (a root object whose "traceEvents" is an array of events)
// into a new session store, on the calling thread: reads the events, pairs "B" with "E",
// rebases the times on the earliest event that is not metadata, orders the events, and
// replays them into the store (TraceEventReplay). Publishes the progress texts of each step;
// asks `stopRequested` after every item of the steps that count their items.
//
// Returns true when every step ran, also when reading stopped at a bad event: the events
// read before it are imported, its line is logged and the last progress text says that the
// import is partial. Returns false, after one error line, when the file gives no text, is
// not a trace file, or the store could not be written; and without a line when a stop was
// asked before the activities were being constructed. Everything the import holds besides
// the store is freed when it returns. `writeInBulk` false stores every activity through the
// store's own operations (TraceEventReplay::writeInBulk). `partialNotice`, when given, is set
// to the lasting note of a partial import (how many events were read, and the reasons the rest
// were left out) and emptied otherwise.
bool ImportTraceEvents(ProfilerData& data, File const& file, std::function<void(String const&)> const& publishProgress,
                       std::function<bool()> const& stopRequested, bool writeInBulk = true,
                       String* partialNotice = nullptr);

}  // namespace kesh
