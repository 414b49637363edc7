#pragma once

#include "kesh-core/CompareHelper.h"
#include "kesh-core/IO/File.h"
#include "kesh-core/String.h"
#include "kesh-network/HostAddress.h"

#include <cstdint>
#include <vector>

namespace kesh {

// One thing the viewer can open: a saved trace, an imported trace-event JSON file, an
// instrumented program found by discovery (here or on another host), or the output of a
// sampling session. The application builds the records, the start screen shows and sorts
// them, and the chosen one comes back to the application inside a UI event. A plain value.
struct AvailableDataSource {
    enum class Kind : int32_t {
        SavedTrace = 0,         // `file`: a ".vtr" archive or a session folder in the traces folder
        ImportedTrace = 1,      // `file`: the JSON file
        LocalApplication = 2,   // `name`, `processID`, `address`, `userName`
        RemoteApplication = 3,  // `name`, `hostName`, `processID`, `address`, `userName`
        SamplingSession = 4,    // `name`, `address`
    };

    AvailableDataSource() = default;
    AvailableDataSource(Kind sourceKind, File sourceFile, String sourceName = String(), String sourceHostName = String(),
                        uint64_t sourceProcessID = 0)
        : kind(sourceKind), file(std::move(sourceFile)), name(std::move(sourceName)),
          hostName(std::move(sourceHostName)), processID(sourceProcessID) {}
    // A sampling session's output.
    AvailableDataSource(HostAddress const& sessionAddress, String sessionName)
        : kind(Kind::SamplingSession), name(std::move(sessionName)), address(sessionAddress) {}

    // Whether the two name the same source: kind, file, name, host name, process, the
    // address's text and the user name all equal.
    bool IsSameSource(AvailableDataSource const& other) const;

    Kind kind = Kind::SavedTrace;
    File file;
    String name;
    String hostName;
    uint64_t processID = 0;
    // Where a program or a sampling session takes connections; the unset address for traces.
    HostAddress address;
    // For a program on this machine that is not the viewer's user's: the name of the user it
    // belongs to, "unknown" when that cannot be told. Empty for the user's own and for traces.
    String userName;
};

// The start screen's order: local applications by name, then saved traces by path, then
// remote applications and sampling sessions by host name and name (texts byte by byte).
// Imported traces have no place in it: Compare answers 2 ("neither first") for them.
class SourceSorter : public CompareHelper<AvailableDataSource> {
public:
    int Compare(AvailableDataSource const& a, AvailableDataSource const& b) const override;
};

// Sorts the sources in the sorter's order, with the imported traces after all the others
// in the order they came: the sorter alone leaves them unordered, which no sort may be given.
void SortSources(std::vector<AvailableDataSource>& sources);

}  // namespace kesh
