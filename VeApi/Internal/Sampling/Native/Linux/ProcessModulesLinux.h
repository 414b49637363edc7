#pragma once

#include <cstdint>
#include <memory>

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
    ~ProcessModulesLinux();
    ProcessModulesLinux(ProcessModulesLinux const&) = delete;
    ProcessModulesLinux& operator=(ProcessModulesLinux const&) = delete;

    // Reads the mappings again; modules still mapped keep what was loaded of them. False
    // when they can't be read.
    bool Report();
    Time GetLastReport() const { return lastReport; }
    // How many modules the reports so far found unmapped. What was loaded of a module (its
    // call-frame information above all) is freed when it goes.
    uint64_t GetNumRemovedModules() const { return numRemoved; }

    // The module whose mappings span the address, or null.
    Dwfl_Module* FindModule(uint64_t address) const;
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
        int previous;
    };

    Dwfl* GetDwfl() const { return dwfl; }
    uint64_t GetPID() const { return pid; }

private:
    ProcessModulesLinux(uint64_t processID, Dwfl* session) : pid(processID), dwfl(session) {}

    uint64_t pid;
    Dwfl* dwfl;
    Time lastReport;
    uint64_t numRemoved = 0;
};

}  // namespace kesh
