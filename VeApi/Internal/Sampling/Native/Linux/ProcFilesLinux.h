#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kesh {

// Readers of the text files under /proc. Each returns empty when the file can't be read,
// which is normal for a process or thread that has just ended.

// The whole file, for the small files of /proc.
std::optional<std::string> ReadProcFile(std::string const& path);

// The entries of a folder whose names are decimal numbers (processes in /proc, threads in
// /proc/<pid>/task), in ascending order.
std::vector<uint64_t> ListNumberedEntries(std::string const& folder);

// The fields of /proc/<pid>/stat and /proc/<pid>/task/<tid>/stat that the monitors use.
struct ProcStat {
    std::string name;       // the command name, without its parentheses
    char state = '?';       // 'R', 'S', 'Z', ...
    uint64_t flags = 0;     // the kernel's task flags
    uint64_t userTicks = 0;
    uint64_t systemTicks = 0;
};

// Parses the text of a stat file; empty when it is malformed. The name may hold spaces and
// parentheses, so the fields after it are found from its last ')'.
std::optional<ProcStat> ParseProcStat(std::string const& text);
std::optional<ProcStat> ReadProcStat(std::string const& path);

// The thread that traces a thread, from the "TracerPid" line of its status file
// (/proc/<pid>/task/<tid>/status): 0 when none; empty when the file can't be read.
std::optional<uint64_t> ReadTracerID(std::string const& statusPath);

// A file of a thread's folder, /proc/<pid>/task/<tid>/<name>, kept open and read from its
// start again and again: one system call a read, which neither allocates nor locks. A file of
// a thread that has ended reads nothing, even once its number names another thread. Movable,
// not copyable.
class ThreadProcFile {
public:
    // A file that reads nothing when it can't be opened (the thread has ended, no descriptor
    // is left).
    ThreadProcFile(uint64_t processID, uint64_t threadID, char const* name);
    ~ThreadProcFile();
    ThreadProcFile(ThreadProcFile&& other) noexcept;
    ThreadProcFile& operator=(ThreadProcFile&& other) noexcept;
    ThreadProcFile(ThreadProcFile const&) = delete;
    ThreadProcFile& operator=(ThreadProcFile const&) = delete;

    // The text the kernel writes anew at each read, up to `size` bytes into `text`: how many
    // were read, 0 when none could be.
    size_t Read(char* text, size_t size) const;

private:
    int fd = -1;
};

// Clock ticks of the stat files in microseconds.
uint64_t ClockTicksToMicros(uint64_t ticks);

// The monotonic clock in microseconds (never 0 on a running system).
uint64_t MonotonicMicros();

}  // namespace kesh
