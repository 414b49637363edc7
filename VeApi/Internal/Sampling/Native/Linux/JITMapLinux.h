#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <ctime>
#include <sys/types.h>

#include "VeApi/Internal/Sampling/Sampler/Symbol.h"
#include "kesh-core/Time.h"

namespace kesh {

// The names a runtime gives the code it generates, from the map it writes for profilers:
// "/tmp/perf-<pid>.map", one "start size name" line per function (start and size in hex), as
// JIT compilers write it when asked to (a JavaScript engine's perf option, the agents of
// Java and .NET). The file is read only when it is a regular file owned by the process's
// user, never through a symbolic link: anyone may create a file of that name in /tmp. It
// grows while the runtime compiles; what was appended is read on a miss, at most every
// 100 ms, and a file written anew (replaced, cut, or changed at the same size) is read
// whole again. A look reads at most some megabytes (a huge map is taken over several
// looks), and skips a line longer than any a runtime writes. A later line for the same start replaces the earlier one. One thread at a
// time.
class JITMapLinux {
public:
    explicit JITMapLinux(uint64_t pid);

    // The function whose range holds the address, with the module "[anonymous]"; empty when
    // the map has none there, or there is no map we may read.
    std::optional<Symbol> Find(uint64_t address);

private:
    struct Entry {
        uint64_t end;
        std::string name;
    };

    std::optional<Symbol> FindRead(uint64_t address) const;
    // Reads the lines appended since the last read; starts over when the file was replaced
    // or cut.
    void ReadAppended();
    void ParseLines(std::string const& text);

    uint64_t pid;
    std::map<uint64_t, Entry> entries;
    std::optional<Time> lastRead;
    dev_t device = 0;
    ino_t inode = 0;
    off_t readBytes = 0;  // up to the end of the last whole line
    timespec modified{};  // the file's time of change at the last read
    bool skippingLine = false;  // in a line too long to be one
    bool caughtUp = true;       // whether the last look read up to the file's end
};

}  // namespace kesh
