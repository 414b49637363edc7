#include "VeApi/Internal/Sampling/Native/Linux/SymbolReaderELF.h"

#include "kesh-core/Time.h"

#include <elfutils/libdwfl.h>

#include <cstdlib>
#include <cstring>
#include <cxxabi.h>
#include <unordered_set>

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

char* debugInfoPath = nullptr;
Dwfl_Callbacks const kCallbacks = {
    .find_elf = dwfl_linux_proc_find_elf,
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
    char const* slash = std::strrchr(path, '/');
    return String(slash != nullptr ? slash + 1 : path);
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
        int const result = dwfl_linux_proc_report(dwfl, static_cast<pid_t>(pid));
        dwfl_report_end(dwfl, nullptr, nullptr);
        return result == 0;
    }

    // The module whose mappings span the address, or null.
    Dwfl_Module* FindModule(uint64_t address) {
        Dwfl_Module* module = FindReportedModule(address);
        if (module != nullptr || Time::Now() - lastReport < kMapsRereadInterval)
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

Symbol SymbolReaderELF::LookupSymbol(uint64_t address) {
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
