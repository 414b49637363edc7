#include "VeApi/Internal/Sampling/Native/Linux/SymbolReaderELF.h"

#include "kesh-core/Time.h"

#include <elfutils/libdwfl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cxxabi.h>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>

namespace kesh {

namespace {

constexpr Time kMapsRereadInterval = Time::FromMillis(100);
// Bound on the remembered addresses without a symbol; garbage from corrupt frame chains
// could otherwise grow the set without end.
constexpr size_t kMaxUnresolvedAddresses = 65536;

// Symbols come from the mapped files themselves: no search for separate debug files, and
// above all no debuginfod download, which would leave the machine.
int FindNoDebugInfo(Dwfl_Module*, void**, char const*, Dwarf_Addr, char const*, char const*, GElf_Word, char**) {
    return -1;
}

constexpr std::string_view kDeletedSuffix = " (deleted)";

// The process whose modules dwfl asks FindMappedElf about: a running one by its id, or one
// that has ended by a copy of its maps. dwfl hands the callback no context of ours, so each
// reader names its process on the calling thread while it calls into dwfl.
struct MappedProcess {
    pid_t pid = -1;
    std::string const* maps = nullptr;
};
thread_local MappedProcess findElfProcess;

class FindElfScope {
public:
    explicit FindElfScope(MappedProcess process) : previous(std::exchange(findElfProcess, process)) {}
    ~FindElfScope() { findElfProcess = previous; }
    FindElfScope(FindElfScope const&) = delete;
    FindElfScope& operator=(FindElfScope const&) = delete;

private:
    MappedProcess previous;
};

// The mapping that begins at a module's base address, from the process's maps.
struct Mapping {
    uint64_t start = 0;
    uint64_t end = 0;
    dev_t device = 0;
    ino_t inode = 0;
};

std::optional<Mapping> FindMappingAt(MappedProcess const& process, uint64_t base) {
    std::FILE* maps = nullptr;
    if (process.maps != nullptr) {
        maps = fmemopen(const_cast<char*>(process.maps->data()), process.maps->size(), "r");
    } else {
        std::string const path = "/proc/" + std::to_string(process.pid) + "/maps";
        maps = std::fopen(path.c_str(), "re");
    }
    if (maps == nullptr)
        return std::nullopt;
    std::optional<Mapping> found;
    char line[4096 + 128];
    while (!found && std::fgets(line, sizeof(line), maps) != nullptr) {
        Mapping mapping;
        unsigned major = 0;
        unsigned minor = 0;
        unsigned long inode = 0;
        if (std::sscanf(line, "%" SCNx64 "-%" SCNx64 " %*s %*x %x:%x %lu", &mapping.start, &mapping.end, &major,
                        &minor, &inode) == 5 &&
            mapping.start == base) {
            mapping.device = makedev(major, minor);
            mapping.inode = inode;
            found = mapping;
        }
    }
    std::fclose(maps);
    return found;
}

// An open descriptor of the regular file at path, else -1. Unless the path is the process's
// own link to the mapping, the file must also be the mapped one.
int OpenIfMappedFile(std::string const& path, Mapping const& mapping, bool isMappingLink) {
    int const fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    struct stat status {};
    if (fstat(fd, &status) == 0 && S_ISREG(status.st_mode) &&
        (isMappingLink || (status.st_dev == mapping.device && status.st_ino == mapping.inode)))
        return fd;
    close(fd);
    return -1;
}

// Opens a module's file as the process maps it, not as its path names a file here: through
// the process's own link to the mapping (which holds also for a file replaced or deleted
// since), then through the process's root (another mount namespace, a container), then by
// the path; these two must name the mapped file itself. What none of them yields, dwfl finds
// its own way: the vDSO, the image in the process's memory for a deleted file, else the path.
int FindMappedElf(Dwfl_Module* module, void** userData, char const* moduleName, Dwarf_Addr base, char** fileName,
                  Elf** elf) {
    MappedProcess const mapped = findElfProcess;
    pid_t const pid = mapped.pid;
    std::optional<Mapping> const mapping = moduleName[0] == '/' && (pid > 0 || mapped.maps != nullptr)
                                               ? FindMappingAt(mapped, base)
                                               : std::optional<Mapping>();
    // A process that has ended left only its files: one still there and still the mapped one
    // (a rebuilt library is another file), else none.
    if (mapped.maps != nullptr) {
        if (!mapping || std::string_view(moduleName).ends_with(kDeletedSuffix))
            return -1;
        int const fd = OpenIfMappedFile(moduleName, *mapping, false);
        if (fd >= 0 && (*fileName = strdup(moduleName)) == nullptr) {
            close(fd);
            return -1;
        }
        return fd;
    }
    if (mapping) {
        std::string const process = "/proc/" + std::to_string(pid);
        char range[48];
        std::snprintf(range, sizeof(range), "%" PRIx64 "-%" PRIx64, mapping->start, mapping->end);
        std::string_view path(moduleName);
        bool const deleted = path.ends_with(kDeletedSuffix);
        std::string candidates[] = {process + "/map_files/" + range, process + "/root" + std::string(path),
                                    std::string(path)};
        // A deleted file's path names another file now, or none.
        for (std::string const& candidate : deleted ? std::span(candidates, 1) : std::span(candidates)) {
            int const fd = OpenIfMappedFile(candidate, *mapping, &candidate == &candidates[0]);
            if (fd < 0)
                continue;
            *fileName = strdup(candidate.c_str());
            if (*fileName == nullptr) {
                close(fd);
                return -1;
            }
            return fd;
        }
    }
    return dwfl_linux_proc_find_elf(module, userData, moduleName, base, fileName, elf);
}

char* debugInfoPath = nullptr;
Dwfl_Callbacks const kCallbacks = {
    .find_elf = FindMappedElf,
    .find_debuginfo = FindNoDebugInfo,
    .section_address = nullptr,
    .debuginfo_path = &debugInfoPath,
};

String Demangle(char const* name) {
    if (std::strncmp(name, "_Z", 2) != 0)
        return String(name);
    int status = 0;
    char* demangled = abi::__cxa_demangle(name, nullptr, nullptr, &status);
    if (status != 0 || demangled == nullptr)
        return String(name);
    String result(demangled);
    std::free(demangled);
    return result;
}

// The file name of a module that dwfl names after the mapped path.
String ModuleFileName(Dwfl_Module* module) {
    char const* path = dwfl_module_info(module, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    if (path == nullptr || *path == '\0')
        return String();
    std::string_view name(path);
    if (name.ends_with(kDeletedSuffix))
        name.remove_suffix(kDeletedSuffix.size());
    return String(name.substr(name.rfind('/') + 1));
}

}  // namespace

struct SymbolReaderELF::Pimpl {
    ~Pimpl() {
        if (dwfl != nullptr)
            dwfl_end(dwfl);
    }

    // Reports the current mappings; modules still mapped keep what was loaded of them.
    bool ReportMappings() {
        lastReport = Time::Now();
        unresolvedAddresses.clear();
        dwfl_report_begin(dwfl);
        int result = -1;
        if (IsEnded()) {
            if (std::FILE* file = fmemopen(maps.data(), maps.size(), "r")) {
                FindElfScope const scope(GetProcess());
                result = dwfl_linux_proc_maps_report(dwfl, file);
                std::fclose(file);
            }
        } else {
            result = dwfl_linux_proc_report(dwfl, static_cast<pid_t>(pid));
        }
        dwfl_report_end(dwfl, nullptr, nullptr);
        return result == 0;
    }

    bool IsEnded() const { return !maps.empty(); }
    MappedProcess GetProcess() const {
        return IsEnded() ? MappedProcess{-1, &maps} : MappedProcess{static_cast<pid_t>(pid), nullptr};
    }

    // The module whose mappings span the address, or null.
    Dwfl_Module* FindModule(uint64_t address) {
        Dwfl_Module* module = FindReportedModule(address);
        // The maps of a process that has ended never change.
        if (module != nullptr || IsEnded() || Time::Now() - lastReport < kMapsRereadInterval)
            return module;
        ReportMappings();
        return FindReportedModule(address);
    }

    // dwfl_addrmodule also answers for an address in the gap after a module (where a
    // library loaded later may lie), so the module's own range is checked.
    Dwfl_Module* FindReportedModule(uint64_t address) {
        Dwfl_Module* module = dwfl_addrmodule(dwfl, address);
        Dwarf_Addr low = 0;
        Dwarf_Addr high = 0;
        if (module == nullptr || dwfl_module_info(module, nullptr, &low, &high, nullptr, nullptr, nullptr, nullptr) == nullptr)
            return nullptr;
        return address >= low && address < high ? module : nullptr;
    }

    // The symbol of an address, or null when its module has none there. The search of a
    // module without .symtab (most system libraries) is linear in its .dynsym, and the
    // addresses found in no symbol come back in every sample, so they are remembered until
    // the mappings change.
    char const* FindSymbol(Dwfl_Module* module, uint64_t address, GElf_Off& offset, GElf_Sym& elfSymbol) {
        if (unresolvedAddresses.contains(address))
            return nullptr;
        char const* name = dwfl_module_addrinfo(module, address, &offset, &elfSymbol, nullptr, nullptr, nullptr);
        if (name == nullptr) {
            if (unresolvedAddresses.size() >= kMaxUnresolvedAddresses)
                unresolvedAddresses.clear();
            unresolvedAddresses.insert(address);
        }
        return name;
    }

    uint64_t pid = 0;
    // The maps' text of a process that has ended; empty for a running one.
    std::string maps;
    Dwfl* dwfl = nullptr;
    Time lastReport;
    std::unordered_set<uint64_t> unresolvedAddresses;
};

SymbolReaderELF::SymbolReaderELF(std::unique_ptr<Pimpl> state) : pimpl(std::move(state)) {}

SymbolReaderELF::~SymbolReaderELF() = default;

std::unique_ptr<SymbolReaderELF> SymbolReaderELF::Create(uint64_t pid) {
    auto state = std::make_unique<Pimpl>();
    state->pid = pid;
    state->dwfl = dwfl_begin(&kCallbacks);
    if (state->dwfl == nullptr || !state->ReportMappings())
        return nullptr;
    return std::unique_ptr<SymbolReaderELF>(new SymbolReaderELF(std::move(state)));
}

std::unique_ptr<SymbolReaderELF> SymbolReaderELF::CreateFromMaps(std::string maps) {
    if (maps.empty())
        return nullptr;
    auto state = std::make_unique<Pimpl>();
    state->maps = std::move(maps);
    state->dwfl = dwfl_begin(&kCallbacks);
    if (state->dwfl == nullptr || !state->ReportMappings())
        return nullptr;
    return std::unique_ptr<SymbolReaderELF>(new SymbolReaderELF(std::move(state)));
}

Symbol SymbolReaderELF::LookupSymbol(uint64_t address) {
    FindElfScope const scope(pimpl->GetProcess());
    Symbol symbol;
    if (Dwfl_Module* module = pimpl->FindModule(address)) {
        GElf_Off offset = 0;
        GElf_Sym elfSymbol{};
        if (char const* name = pimpl->FindSymbol(module, address, offset, elfSymbol)) {
            symbol.start = address - offset;
            symbol.end = symbol.start + elfSymbol.st_size;
            symbol.name = Demangle(name);
            if (String file = ModuleFileName(module); !file.IsEmpty())
                symbol.module = file;
        }
    }
    if (symbol.name.IsEmpty())
        symbol.name = FormatUnresolvedName(address);
    if (symbol.end == 0)
        symbol.end = symbol.start + 1;
    return symbol;
}

}  // namespace kesh
