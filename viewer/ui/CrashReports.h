#pragma once

#include "kesh-core/IO/File.h"
#include "kesh-core/String.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace kesh {

// The crash reports that the crash handler leaves on this machine, as the next start finds
// them. Each report is a folder "<UTC time>-<pid>/" (the time as 20261214T165503Z) holding
// "report.txt" (lines "version: ", "signal: <number> <name>", "code: ", "address: ",
// "thread: <id> <name>", one "frame: <address>" per return address from the crash down, and
// one "attachment: <file name> text/plain" per attached file), "maps.txt" (the process's
// mappings, to symbolise the frames with) and "attachments/" with each attached file's
// content at the crash. The handler writes it under ".partial-<UTC time>-<pid>/" and renames it
// when whole; "backtrace.txt" is added at the first start that sees it. Nothing is sent
// anywhere. Main thread.
class CrashReports {
public:
    static constexpr char const* kReportFileName = "report.txt";
    static constexpr char const* kMapsFileName = "maps.txt";
    static constexpr char const* kAttachmentsFolderName = "attachments";
    static constexpr char const* kBacktraceFileName = "backtrace.txt";
    static constexpr char const* kPartialPrefix = ".partial-";
    static constexpr char const* kAttachmentType = "text/plain";
    // Reports older than this are deleted at start.
    static constexpr int64_t kExpirationSeconds = 10800;

    // Names the addresses of a process that has ended, from its mappings' text: one text per
    // address, in order; empty when it cannot.
    using Symbolizer = std::function<std::vector<String>(String const& maps, std::vector<uint64_t> const& addresses)>;

    // Deletes the reports in `folder` older than the expiration interval (by the time in their
    // name) and the hidden folders of writers that have ended; leaves other names alone. Each
    // remaining report not seen by an earlier start gets "backtrace.txt" (one line per frame:
    // "#<index> <address> <symbol>", the symbol from `symbolizer` when given) and one log line
    // naming its folder. Returns those reports' folders, oldest first.
    static std::vector<File> ReviewAtStart(File const& folder, Symbolizer const& symbolizer, int64_t nowUnixSeconds);

    // The UTC time in seconds since 1970 and the process id in a report's folder name
    // (without the hidden prefix); empty for another name.
    struct NameParts {
        int64_t time = 0;
        int64_t pid = 0;
    };
    static std::optional<NameParts> ParseReportName(String const& name);
};

}  // namespace kesh
