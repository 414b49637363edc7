#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "VeApi/Internal/Sampling/Sampler/SymbolReader.h"

namespace kesh {

// Resolves addresses of another process from the ELF symbol tables (.symtab, else .dynsym)
// of the files mapped executable into it, as /proc/<pid>/maps lists them, or of their
// installed separate debug files (see ProcessModulesLinux). Only a function symbol whose
// size spans the address names it; an address in a module that no such symbol spans is
// named after the module and the start in its file of the function whose call-frame rules
// cover it, as "libc.so.6+0x8a1f0" (a stripped program, a local function, a helper of the
// vDSO), so that one function is one name; else after the address itself. Names are
// demangled; the module is the mapped file's name, "[vdso]" for the vDSO. An address belongs to a module only when
// it lies in one of the module's own mappings: one in anonymous memory (a runtime's
// generated code) is named from the runtime's map of it (JITMapLinux), else "[anonymous]".
// An address outside every known mapping makes it read the maps again (libraries loaded
// later), at most every 100 ms; and the maps are looked at every 100 ms (longer for a
// process whose maps take long to read), so that the names of code unmapped or replaced
// since (a library unloaded and another loaded at its place, a program run by exec) are
// looked up anew.
class SymbolReaderELF : public SymbolReader {
public:
    // Empty when the process's mappings can't be read (it has gone, or we may not look).
    static std::unique_ptr<SymbolReaderELF> Create(uint64_t pid);
    // A reader of a process that has ended, from a copy of its /proc/<pid>/maps: a module's
    // symbols come from the file at its path only while that is still the mapped file (same
    // device and inode). Empty for an empty or unreadable text.
    static std::unique_ptr<SymbolReaderELF> CreateFromMaps(std::string maps);
    ~SymbolReaderELF() override;

    Symbol LookupSymbol(uint64_t address) override;
    // Makes the next lookup look at the maps first: the process mapped code since.
    void NoteMappingsChanged();

protected:
    std::vector<std::pair<uint64_t, uint64_t>> TakeChangedRanges() override;

private:
    struct Pimpl;
    explicit SymbolReaderELF(std::unique_ptr<Pimpl> state);
    std::unique_ptr<Pimpl> pimpl;
};

}  // namespace kesh
