#include "VeApi/Internal/Sampling/Native/Linux/JITMapLinux.h"

#include <algorithm>
#include <charconv>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <iterator>
#include <string_view>
#include <vector>

namespace kesh {

namespace {

constexpr Time kRereadInterval = Time::FromMillis(100);
// Bound on one read of the file, so that a huge file is taken in steps; a line longer than
// this is no line a runtime writes, and is skipped.
constexpr size_t kMaxReadBytes = 4 * 1024 * 1024;
// Bound on what one look reads, so that a map of millions of lines doesn't hold up a pass:
// the rest is read at the next looks.
constexpr off_t kMaxBytesPerLook = 8 * 1024 * 1024;

// A hexadecimal number with or without "0x", then the spaces after it.
bool ParseHex(std::string_view& text, uint64_t& value) {
    if (text.starts_with("0x") || text.starts_with("0X"))
        text.remove_prefix(2);
    auto const [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
    if (error != std::errc() || end == text.data() || end == text.data() + text.size() || *end != ' ')
        return false;
    text.remove_prefix(static_cast<size_t>(end - text.data()));
    while (!text.empty() && text.front() == ' ')
        text.remove_prefix(1);
    return true;
}

}  // namespace

JITMapLinux::JITMapLinux(uint64_t processID) : pid(processID) {}

std::optional<Symbol> JITMapLinux::Find(uint64_t address) {
    if (std::optional<Symbol> found = FindRead(address))
        return found;
    Time const now = Time::Now();
    if (lastRead && now - *lastRead < kRereadInterval && caughtUp)
        return std::nullopt;
    lastRead = now;
    ReadAppended();
    return FindRead(address);
}

std::optional<Symbol> JITMapLinux::FindRead(uint64_t address) const {
    auto const after = entries.upper_bound(address);
    if (after == entries.begin())
        return std::nullopt;
    auto const entry = std::prev(after);
    if (address >= entry->second.end)
        return std::nullopt;
    return Symbol{entry->first, entry->second.end, String(entry->second.name), String("[anonymous]")};
}

void JITMapLinux::ReadAppended() {
    struct stat process {};
    std::string const processFolder = "/proc/" + std::to_string(pid);
    if (stat(processFolder.c_str(), &process) != 0)
        return;
    std::string const path = "/tmp/perf-" + std::to_string(pid) + ".map";
    // O_NOFOLLOW refuses a symbolic link; O_NONBLOCK keeps a FIFO put there from blocking us.
    int const fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0)
        return;
    struct stat file {};
    if (fstat(fd, &file) != 0 || !S_ISREG(file.st_mode) || file.st_uid != process.st_uid) {
        close(fd);
        return;
    }
    // Written anew in place: as long as before, or shorter, but changed since.
    bool const rewritten = file.st_size < readBytes || (file.st_size == readBytes &&
                                                       (file.st_mtim.tv_sec != modified.tv_sec ||
                                                        file.st_mtim.tv_nsec != modified.tv_nsec));
    if (file.st_dev != device || file.st_ino != inode || rewritten) {
        entries.clear();
        readBytes = 0;
        skippingLine = false;
        device = file.st_dev;
        inode = file.st_ino;
    }
    modified = file.st_mtim;
    std::vector<char> buffer;
    off_t const stopAt = readBytes + kMaxBytesPerLook;
    while (readBytes < file.st_size && readBytes < stopAt) {
        size_t const wanted = std::min(kMaxReadBytes, static_cast<size_t>(file.st_size - readBytes));
        buffer.resize(wanted);
        ssize_t const count = pread(fd, buffer.data(), wanted, readBytes);
        if (count <= 0)
            break;
        std::string_view const text(buffer.data(), static_cast<size_t>(count));
        if (skippingLine) {
            size_t const lineEnd = text.find('\n');
            readBytes += static_cast<off_t>(lineEnd == std::string_view::npos ? text.size() : lineEnd + 1);
            skippingLine = lineEnd == std::string_view::npos;
            continue;
        }
        size_t const lastLineEnd = text.rfind('\n');
        if (lastLineEnd == std::string_view::npos) {
            if (text.size() < kMaxReadBytes)
                break;  // a line still being written
            // No line is this long: skipped up to its end, and the lines after it are read.
            skippingLine = true;
            readBytes += static_cast<off_t>(text.size());
            continue;
        }
        ParseLines(std::string(text.substr(0, lastLineEnd + 1)));
        readBytes += static_cast<off_t>(lastLineEnd + 1);
    }
    caughtUp = readBytes >= file.st_size;
    close(fd);
}

void JITMapLinux::ParseLines(std::string const& text) {
    std::string_view rest(text);
    while (!rest.empty()) {
        size_t const lineEnd = rest.find('\n');
        std::string_view line = rest.substr(0, lineEnd);
        rest.remove_prefix(lineEnd == std::string_view::npos ? rest.size() : lineEnd + 1);
        uint64_t start = 0;
        uint64_t size = 0;
        if (!ParseHex(line, start) || !ParseHex(line, size) || size == 0 || start + size < start || line.empty())
            continue;
        entries[start] = Entry{start + size, std::string(line)};
    }
}

}  // namespace kesh
