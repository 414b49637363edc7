/*
 * Goes through the crash report folders at a start: it deletes the expired and the abandoned ones
 * and adds a readable backtrace to those not handled yet. ParseReportName takes time and process
 * id from a folder's name, and both decide whether it stays. For a kept report the frame addresses
 * are read from its text, turned into symbols where possible and written beside it. The presence
 * of the backtrace file marks a report as handled, so later starts pass over it.
 */
#include "viewer/ui/CrashReports.h"

#include "kesh-core/Logging/Logger.h"

#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cinttypes>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <string>
#include <string_view>

namespace kesh {
namespace {

// The decimal number of exactly `digits` digits at `text`'s start, or -1.
int64_t ReadDigits(std::string_view text, size_t digits) {
    if (text.size() < digits)
        return -1;
    int64_t value = 0;
    for (size_t index = 0; index < digits; ++index) {
        if (text[index] < '0' || text[index] > '9')
            return -1;
        value = value * 10 + (text[index] - '0');
    }
    return value;
}

// A process with this id runs (or may: one we may not signal counts as running).
bool ProcessRuns(int64_t pid) {
    // Signal 0 sends nothing and only checks the target. errno is read only after kill has failed;
    // a refusal for lack of rights still proves that the process exists. Ids of 0 and below are
    // kept out because kill takes them for groups of processes.
    return pid > 0 && (kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH);
}

// The frames' addresses of a report's text, in order.
std::vector<uint64_t> ReadFrames(std::string const& report) {
    std::vector<uint64_t> frames;
    constexpr std::string_view kFramePrefix = "frame: 0x";
    size_t lineStart = 0;
    while (lineStart < report.size()) {
        size_t lineEnd = report.find('\n', lineStart);
        // The last line may lack its newline.
        if (lineEnd == std::string::npos)
            lineEnd = report.size();
        std::string_view const line(report.data() + lineStart, lineEnd - lineStart);
        if (line.starts_with(kFramePrefix)) {
            uint64_t address = 0;
            std::string_view const digits = line.substr(kFramePrefix.size());
            auto const [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), address, 16);
            // The whole rest of the line must be a number; a damaged line is skipped and the
            // others still count.
            if (error == std::errc() && end == digits.data() + digits.size())
                frames.push_back(address);
        }
        lineStart = lineEnd + 1;
    }
    return frames;
}

// Writes "backtrace.txt" under another name first, so a start that ends midway leaves none.
bool WriteBacktrace(File const& report, std::vector<uint64_t> const& frames, std::vector<String> const& symbols) {
    std::string text;
    for (size_t index = 0; index < frames.size(); ++index) {
        char line[64];
        std::snprintf(line, sizeof(line), "#%zu 0x%016" PRIx64, index, frames[index]);
        text += line;
        // Symbols belong to frames by index. A frame without one keeps its bare address, as in "#0
        // 0x000000000000002a".
        if (index < symbols.size() && !symbols[index].IsEmpty())
            text += " " + symbols[index].GetStdString();
        text += '\n';
    }
    File const partial = report.GetChildFile(String(".") + CrashReports::kBacktraceFileName);
    File const whole = report.GetChildFile(CrashReports::kBacktraceFileName);
    if (!partial.ReplaceContents(text.data(), text.size()))
        return false;
    std::error_code error;
    // The final name must appear only with the whole content, because ReviewAtStart takes it as
    // the sign that this report is done.
    std::filesystem::rename(partial.GetSTDPath(), whole.GetSTDPath(), error);
    return !error;
}

}  // namespace

std::optional<CrashReports::NameParts> CrashReports::ParseReportName(String const& name) {
    // 20261214T165503Z-<pid>
    std::string const text = name.GetStdString();
    std::string_view view(text);
    // Date, time and separators take 17 characters, so 18 leaves at least one digit for the
    // process id.
    if (view.size() < 18 || view[8] != 'T' || view[15] != 'Z' || view[16] != '-')
        return std::nullopt;
    std::tm fields{};
    // ReadDigits gives -1 for anything but digits, which the lower bounds below refuse.
    int64_t const year = ReadDigits(view, 4);
    int64_t const month = ReadDigits(view.substr(4), 2);
    int64_t const day = ReadDigits(view.substr(6), 2);
    int64_t const hour = ReadDigits(view.substr(9), 2);
    int64_t const minute = ReadDigits(view.substr(11), 2);
    int64_t const second = ReadDigits(view.substr(13), 2);
    // Second 60 allows for a leap second. The day is not checked against its month: timegm turns
    // 31 February 2026 into 3 March.
    if (year < 1970 || month < 1 || month > 12 || day < 1 || day > 31 || hour < 0 || hour > 23 || minute < 0 ||
        minute > 59 || second < 0 || second > 60)
        return std::nullopt;
    std::string_view const pidText = view.substr(17);
    int64_t pid = 0;
    auto const [end, error] = std::from_chars(pidText.data(), pidText.data() + pidText.size(), pid);
    // from_chars accepts a minus sign, so the sign needs its own test.
    if (error != std::errc() || end != pidText.data() + pidText.size() || pid <= 0)
        return std::nullopt;
    fields.tm_year = static_cast<int>(year - 1900);
    fields.tm_mon = static_cast<int>(month - 1);
    fields.tm_mday = static_cast<int>(day);
    fields.tm_hour = static_cast<int>(hour);
    fields.tm_min = static_cast<int>(minute);
    fields.tm_sec = static_cast<int>(second);
    // timegm reads the fields as UTC, the zone in which the name was written; mktime would shift
    // the result by the local offset.
    return NameParts{static_cast<int64_t>(timegm(&fields)), pid};
}

std::vector<File> CrashReports::ReviewAtStart(File const& folder, Symbolizer const& symbolizer,
                                              int64_t nowUnixSeconds) {
    std::vector<File> found;
    if (!folder.Exists())
        return found;
    std::optional<std::vector<File>> const children = folder.ScanForChildren(String(), false);
    if (!children)
        return found;
    std::vector<std::pair<int64_t, File>> kept;
    for (File const& child : *children) {
        std::string name = child.GetFolderName().GetStdString();
        bool const partial = name.starts_with(kPartialPrefix);
        // Without the prefix, hidden and finished reports parse alike.
        if (partial)
            name.erase(0, std::string_view(kPartialPrefix).size());
        std::optional<NameParts> const parts = ParseReportName(String(name));
        // Anything with another kind of name is left alone and never deleted.
        if (!parts)
            continue;
        // A report exactly at the limit stays, and so does one dated in the future. Expiry also
        // removes a hidden folder whose process id has since been taken by another running
        // process.
        bool const expired = nowUnixSeconds - parts->time > kExpirationSeconds;
        // A hidden folder is a report being written: it goes once its writer has ended.
        if (expired || (partial && !ProcessRuns(parts->pid))) {
            child.DeleteFile();
            continue;
        }
        if (!partial && !child.GetChildFile(kBacktraceFileName).Exists())
            kept.emplace_back(parts->time, child);
    }
    // Oldest first; reports of the same second come in no fixed order.
    std::sort(kept.begin(), kept.end(),
              [](auto const& left, auto const& right) { return left.first < right.first; });

    for (auto const& [time, report] : kept) {
        std::optional<String> const text = report.GetChildFile(kReportFileName).ReadAsString();
        if (!text) {
            Logger::Instance().Print(LogLevel::Warning, KESH_LOCATION, ": Crash report '", report,
                                     "' has no readable '", kReportFileName, "'.");
            // It gets no backtrace file, so the next start tries and logs it again.
            continue;
        }
        std::vector<uint64_t> const frames = ReadFrames(text->GetStdString());
        std::vector<String> symbols;
        // The memory map has to be the one saved with the report, since load addresses change from
        // run to run. Without it or a symbolizer the backtrace is still written, with addresses
        // only.
        if (symbolizer && !frames.empty()) {
            std::optional<String> const maps = report.GetChildFile(kMapsFileName).ReadAsString();
            if (maps)
                symbols = symbolizer(*maps, frames);
        }
        // The report is returned even if this fails; lacking its backtrace, it is taken up again
        // at the next start.
        WriteBacktrace(report, frames, symbols);
        Logger::Instance().Print(LogLevel::Warning, "A crash report of the last run is kept in '", report, "'.");
        found.push_back(report);
    }
    return found;
}

}  // namespace kesh
