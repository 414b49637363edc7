#include "VeApi/Internal/Sampling/Native/Linux/ProcessModulesLinux.h"

#include "VeApi/Internal/Sampling/Native/Linux/ProcFilesLinux.h"

#include <elfutils/libdwelf.h>
#include <elfutils/libdwfl.h>
#include <fcntl.h>
#include <libelf.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

namespace kesh {

namespace {

constexpr std::string_view kDeletedSuffix = " (deleted)";
// Where Debian installs the separate debug files of its packages (the -dbg and -dbgsym
// packages), named by build ID.
constexpr char const* kDebugFileFolder = "/usr/lib/debug/.build-id/";

// The process whose modules elfutils asks the callbacks about: a running one by its id, or
// one that has ended by a copy of its maps. elfutils hands the callbacks no context of ours,
// so each owner names its process on the calling thread while it calls into elfutils.
struct MappedProcess {
    pid_t pid = -1;
    std::string const* maps = nullptr;
};
thread_local MappedProcess scopeProcess;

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
// the path; these two must name the mapped file itself. What none of them yields, elfutils
// finds its own way: the vDSO, the image in the process's memory for a deleted file, else
// the path.
int FindMappedElf(Dwfl_Module* module, void** userData, char const* moduleName, Dwarf_Addr base, char** fileName,
                  Elf** elf) {
    MappedProcess const mapped = scopeProcess;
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

// Whether the ELF file open at fd carries the build ID.
bool HasBuildID(int fd, std::span<unsigned char const> buildID) {
    Elf* elf = elf_begin(fd, ELF_C_READ_MMAP, nullptr);
    if (elf == nullptr)
        return false;
    void const* bits = nullptr;
    ssize_t const length = dwelf_elf_gnu_build_id(elf, &bits);
    bool const matches = length == static_cast<ssize_t>(buildID.size()) &&
                         std::memcmp(bits, buildID.data(), buildID.size()) == 0;
    elf_end(elf);
    return matches;
}

// The module's separate debug file, by its build ID in the distribution's folder, and only
// if the file carries the same build ID. Only installed files: no search by the file's debug
// link, and above all no debuginfod download, which would leave the machine.
int FindDebugFile(Dwfl_Module* module, void**, char const*, Dwarf_Addr, char const*, char const*, GElf_Word,
                  char** debugFileName) {
    unsigned char const* bits = nullptr;
    GElf_Addr address = 0;
    int const length = dwfl_module_build_id(module, &bits, &address);
    if (length < 2)
        return -1;
    std::string path = kDebugFileFolder;
    char digits[3];
    for (int i = 0; i < length; ++i) {
        std::snprintf(digits, sizeof(digits), "%02x", bits[i]);
        path += digits;
        if (i == 0)
            path += '/';
    }
    path += ".debug";
    int const fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    if (!HasBuildID(fd, {bits, static_cast<size_t>(length)})) {
        close(fd);
        return -1;
    }
    *debugFileName = strdup(path.c_str());
    return fd;
}

char* debugInfoPath = nullptr;
Dwfl_Callbacks const kCallbacks = {
    .find_elf = FindMappedElf,
    .find_debuginfo = FindDebugFile,
    .section_address = nullptr,
    .debuginfo_path = &debugInfoPath,
};

// The lines of a maps text, in address order (as the kernel writes them); malformed lines
// are left out.
std::vector<ProcessModulesLinux::MappedRange> ParseMappings(std::string const& text) {
    std::vector<ProcessModulesLinux::MappedRange> ranges;
    size_t lineStart = 0;
    while (lineStart < text.size()) {
        size_t lineEnd = text.find('\n', lineStart);
        if (lineEnd == std::string::npos)
            lineEnd = text.size();
        std::string const line = text.substr(lineStart, lineEnd - lineStart);
        lineStart = lineEnd + 1;
        ProcessModulesLinux::MappedRange range;
        char permissions[8] = {};
        unsigned major = 0;
        unsigned minor = 0;
        int pathOffset = 0;
        if (std::sscanf(line.c_str(), "%" SCNx64 "-%" SCNx64 " %7s %" SCNx64 " %x:%x %" SCNu64 " %n", &range.start,
                        &range.end, permissions, &range.fileOffset, &major, &minor, &range.inode,
                        &pathOffset) < 7 ||
            pathOffset == 0 || range.end <= range.start)
            continue;
        range.device = makedev(major, minor);
        range.executable = permissions[2] == 'x';
        range.path = line.substr(static_cast<size_t>(pathOffset));
        ranges.push_back(std::move(range));
    }
    std::sort(ranges.begin(), ranges.end(), [](auto const& a, auto const& b) { return a.start < b.start; });
    return ranges;
}

// A module's name without what the kernel adds to the path of a deleted file.
std::string_view WithoutDeletedSuffix(std::string_view path) {
    if (path.ends_with(kDeletedSuffix))
        path.remove_suffix(kDeletedSuffix.size());
    return path;
}

int CountRemoved(Dwfl_Module*, void*, char const*, Dwarf_Addr, void* count) {
    ++*static_cast<uint64_t*>(count);
    return DWARF_CB_OK;
}

}  // namespace

std::unique_ptr<ProcessModulesLinux> ProcessModulesLinux::Create(uint64_t pid) {
    return Open(pid, std::string());
}

std::unique_ptr<ProcessModulesLinux> ProcessModulesLinux::CreateFromMaps(std::string maps) {
    if (maps.empty())
        return nullptr;
    return Open(0, std::move(maps));
}

std::unique_ptr<ProcessModulesLinux> ProcessModulesLinux::Open(uint64_t pid, std::string maps) {
    elf_version(EV_CURRENT);
    Dwfl* dwfl = dwfl_begin(&kCallbacks);
    if (dwfl == nullptr)
        return nullptr;
    std::unique_ptr<ProcessModulesLinux> modules(new ProcessModulesLinux(pid, std::move(maps), dwfl));
    if (!modules->Report())
        return nullptr;
    return modules;
}

ProcessModulesLinux::~ProcessModulesLinux() {
    dwfl_end(dwfl);
}

bool ProcessModulesLinux::Report(std::optional<std::string> text) {
    Scope const scope(*this);
    lastReport = Time::Now();
    std::vector<MappedRange> const before = std::move(mappings);
    if (IsEnded()) {
        mappings = ParseMappings(maps);
    } else if (text || (text = ReadProcFile("/proc/" + std::to_string(pid) + "/maps"))) {
        mappings = ParseMappings(*text);
    }
    // A mapping that is gone or holds something else now. elfutils keeps a module reported
    // again under the same name at the same place, with what it read of the old file, so a
    // file mapped anew under its old path starts a fresh session.
    bool renewed = false;
    for (MappedRange const& old : before) {
        if (std::binary_search(mappings.begin(), mappings.end(), old,
                               [](MappedRange const& a, MappedRange const& b) {
                                   return std::tie(a.start, a.end, a.fileOffset, a.device, a.inode, a.path) <
                                          std::tie(b.start, b.end, b.fileOffset, b.device, b.inode, b.path);
                               }))
            continue;
        changedRanges.emplace_back(old.start, old.end);
        MappedRange const* now = FindMapping(old.start);
        renewed |= now != nullptr && !old.path.empty() && now->path == old.path;
    }
    if (renewed) {
        if (Dwfl* fresh = dwfl_begin(&kCallbacks)) {
            dwfl_end(dwfl);
            dwfl = fresh;
            ++numRemoved;  // every module went, and what was loaded of them
        }
    }
    dwfl_report_begin(dwfl);
    int result = -1;
    if (IsEnded()) {
        if (std::FILE* file = fmemopen(maps.data(), maps.size(), "r")) {
            result = dwfl_linux_proc_maps_report(dwfl, file);
            std::fclose(file);
        }
    } else {
        result = dwfl_linux_proc_report(dwfl, static_cast<pid_t>(pid));
    }
    dwfl_report_end(dwfl, CountRemoved, &numRemoved);
    return result == 0;
}

// dwfl_addrmodule also answers for an address in the gap after a module (where a library
// loaded later may lie), and a module's range runs from its first mapping to its last, over
// whatever lies between (a runtime's generated code, in anonymous memory): the address must
// lie in one of the module's own mappings.
Dwfl_Module* ProcessModulesLinux::FindModule(uint64_t address) const {
    Dwfl_Module* module = dwfl_addrmodule(dwfl, address);
    Dwarf_Addr low = 0;
    Dwarf_Addr high = 0;
    char const* name = module != nullptr
                           ? dwfl_module_info(module, nullptr, &low, &high, nullptr, nullptr, nullptr, nullptr)
                           : nullptr;
    if (name == nullptr || address < low || address >= high)
        return nullptr;
    MappedRange const* mapping = FindMapping(address);
    if (mapping == nullptr)
        return nullptr;
    // elfutils names the vDSO "[vdso: <pid>]"; the maps name it "[vdso]".
    std::string_view const moduleName(name);
    bool const own = moduleName.starts_with("[vdso")
                         ? mapping->path == "[vdso]"
                         : WithoutDeletedSuffix(mapping->path) == WithoutDeletedSuffix(moduleName);
    return own ? module : nullptr;
}

bool ProcessModulesLinux::MayBeNewModule(uint64_t address) const {
    MappedRange const* mapping = FindMapping(address);
    return mapping == nullptr || mapping->path.starts_with('/');
}

ProcessModulesLinux::MappedRange const* ProcessModulesLinux::FindMapping(uint64_t address) const {
    auto const after = std::upper_bound(mappings.begin(), mappings.end(), address,
                                        [](uint64_t value, MappedRange const& range) { return value < range.start; });
    if (after == mappings.begin())
        return nullptr;
    MappedRange const& range = *std::prev(after);
    return address < range.end ? &range : nullptr;
}

String ProcessModulesLinux::GetFileName(Dwfl_Module* module) {
    char const* path = dwfl_module_info(module, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    if (path == nullptr || *path == '\0')
        return String();
    std::string_view const name = WithoutDeletedSuffix(path);
    // One name for the vDSO in every process, as the maps give it, not elfutils' "[vdso: <pid>]".
    if (name.starts_with("[vdso"))
        return String("[vdso]");
    return String(name.substr(name.rfind('/') + 1));
}

ProcessModulesLinux::Scope::Scope(ProcessModulesLinux const& modules)
    : previousPID(scopeProcess.pid), previousMaps(scopeProcess.maps) {
    scopeProcess = modules.IsEnded() ? MappedProcess{-1, &modules.maps}
                                     : MappedProcess{static_cast<pid_t>(modules.pid), nullptr};
}

ProcessModulesLinux::Scope::~Scope() {
    scopeProcess = {previousPID, previousMaps};
}

}  // namespace kesh
