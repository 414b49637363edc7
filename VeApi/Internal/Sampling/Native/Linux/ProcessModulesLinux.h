#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kesh-core/String.h"
#include "kesh-core/Time.h"

struct Dwfl;
struct Dwfl_Module;

namespace kesh {

// The files mapped into another process (executable, libraries, the vDSO) as elfutils reads
// them, from /proc/<pid>/maps. A module's file is opened as the process maps it, not as its
// path names a file here; its symbols and call-frame information come from it and from the
// separate debug file the distribution installed for it, found by build ID under
// /usr/lib/debug/.build-id. Nothing is ever downloaded. One thread at a time.
class ProcessModulesLinux {
public:
    // Empty when the process's mappings can't be read (it has gone, or we may not look).
    static std::unique_ptr<ProcessModulesLinux> Create(uint64_t pid);
    // The modules of a process that has ended, from a copy of its /proc/<pid>/maps: a
    // module's file is read from its path only while that is still the mapped file (same
    // device and inode). Empty for an empty or unreadable text.
    static std::unique_ptr<ProcessModulesLinux> CreateFromMaps(std::string maps);
    ~ProcessModulesLinux();
    ProcessModulesLinux(ProcessModulesLinux const&) = delete;
    ProcessModulesLinux& operator=(ProcessModulesLinux const&) = delete;

    // Reads the mappings again (of an ended process: its copy of them); modules still mapped
    // keep what was loaded of them, a module whose file was replaced at the same place (a
    // program run again by exec, a library rebuilt and loaded again) is read anew. False
    // when they can't be read. `maps` is the text of the maps when the caller has just read
    // it.
    bool Report(std::optional<std::string> maps = std::nullopt);
    Time GetLastReport() const { return lastReport; }
    // How many modules the reports so far found unmapped. What was loaded of a module (its
    // call-frame information above all) is freed when it goes.
    uint64_t GetNumRemovedModules() const { return numRemoved; }

    // One line of the process's maps as of the last report.
    struct MappedRange {
        uint64_t start = 0;
        uint64_t end = 0;
        uint64_t fileOffset = 0;  // where `start` lies in the file
        uint64_t device = 0;
        uint64_t inode = 0;
        bool executable = false;
        std::string path;  // empty for anonymous memory

        bool operator==(MappedRange const&) const = default;
    };

    // An address range [start, end).
    using AddressRange = std::pair<uint64_t, uint64_t>;
    // The ranges of the mappings that the reports since the last call found unmapped or
    // mapped anew (another file, inode or offset at the same place): what was known of the
    // code there no longer holds.
    std::vector<AddressRange> TakeChangedRanges() { return std::exchange(changedRanges, {}); }

    // The module one of whose own mappings holds the address, or null: a module's range
    // spans the gaps between its mappings too, where a runtime may place code of its own.
    Dwfl_Module* FindModule(uint64_t address) const;
    // The mapping that holds the address as of the last report, or null.
    MappedRange const* FindMapping(uint64_t address) const;
    // Whether an address that no module holds may lie in a module the last report missed: it
    // lies in no mapping known, or in a mapped file. The maps and the modules are read one
    // after the other, so a library mapped or unmapped meanwhile is in one and not the other.
    bool MayBeNewModule(uint64_t address) const;
    // The file name of a module ("libc.so.6", "[vdso]"), without " (deleted)".
    static String GetFileName(Dwfl_Module* module);

    // Each call into elfutils that may load a module's files must be made while a Scope of
    // its process lives on the calling thread: the loading callbacks learn the process from it.
    class Scope {
    public:
        explicit Scope(ProcessModulesLinux const& modules);
        ~Scope();
        Scope(Scope const&) = delete;
        Scope& operator=(Scope const&) = delete;

    private:
        int previousPID;
        std::string const* previousMaps;
    };

    Dwfl* GetDwfl() const { return dwfl; }
    uint64_t GetPID() const { return pid; }
    // Whether these are the modules of an ended process, from a copy of its maps: they
    // never change.
    bool IsEnded() const { return !maps.empty(); }

private:
    static std::unique_ptr<ProcessModulesLinux> Open(uint64_t pid, std::string maps);
    ProcessModulesLinux(uint64_t processID, std::string mapsCopy, Dwfl* session)
        : pid(processID), maps(std::move(mapsCopy)), dwfl(session) {}

    uint64_t pid;
    std::string maps;  // of an ended process
    Dwfl* dwfl;
    Time lastReport;
    uint64_t numRemoved = 0;
    std::vector<MappedRange> mappings;  // in address order
    std::vector<AddressRange> changedRanges;
};

}  // namespace kesh
