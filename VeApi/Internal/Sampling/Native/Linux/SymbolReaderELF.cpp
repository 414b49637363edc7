#include "VeApi/Internal/Sampling/Native/Linux/SymbolReaderELF.h"

#include "VeApi/Internal/Sampling/Native/Linux/JITMapLinux.h"
#include "VeApi/Internal/Sampling/Native/Linux/ProcessModulesLinux.h"
#include "kesh-core/Time.h"

#include <elfutils/libdwfl.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cxxabi.h>
#include <optional>
#include <string>
#include <unordered_set>

namespace kesh {

namespace {

constexpr Time kMapsRereadInterval = Time::FromMillis(100);
// Bound on the remembered addresses without a symbol; garbage from corrupt frame chains
// could otherwise grow the set without end.
constexpr size_t kMaxUnresolvedAddresses = 65536;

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

}  // namespace

struct SymbolReaderELF::Pimpl {
    // Forgets the addresses found in no symbol when the mappings change.
    void ReportMappings() {
        unresolvedAddresses.clear();
        modules->Report();
    }

    // The module one of whose mappings holds the address, or null.
    Dwfl_Module* FindModule(uint64_t address) {
        Dwfl_Module* module = modules->FindModule(address);
        // The maps of a process that has ended never change; an address in anonymous memory
        // needs no new look at them.
        if (module != nullptr || modules->IsEnded() || !modules->MayBeNewModule(address) ||
            Time::Now() - modules->GetLastReport() < kMapsRereadInterval)
            return module;
        ReportMappings();
        return modules->FindModule(address);
    }

    // The function symbol that spans the address, or null when its module has none there:
    // a data object, or a symbol whose size doesn't reach the address (the nearest exported
    // function of a stripped library is mostly not the local function the address lies in).
    // The search of a module without .symtab (most system libraries) is linear in its
    // .dynsym, and the addresses found in no symbol come back in every sample, so they are
    // remembered until the mappings change.
    char const* FindFunction(Dwfl_Module* module, uint64_t address, GElf_Off& offset, GElf_Sym& elfSymbol) {
        if (unresolvedAddresses.contains(address))
            return nullptr;
        char const* name = dwfl_module_addrinfo(module, address, &offset, &elfSymbol, nullptr, nullptr, nullptr);
        int const type = GELF_ST_TYPE(elfSymbol.st_info);
        if (name != nullptr && (type == STT_FUNC || type == STT_GNU_IFUNC) && offset < elfSymbol.st_size)
            return name;
        if (unresolvedAddresses.size() >= kMaxUnresolvedAddresses)
            unresolvedAddresses.clear();
        unresolvedAddresses.insert(address);
        return nullptr;
    }

    // The symbol of an address in a mapping that is no module's: a runtime's generated code
    // as its map names it, else "[anonymous]" for anonymous memory. Empty for an address in
    // no mapping, or in a file that is no module.
    std::optional<Symbol> FindGeneratedCode(uint64_t address) {
        ProcessModulesLinux::MappedRange const* mapping = modules->FindMapping(address);
        if (mapping == nullptr)
            return std::nullopt;
        if (jitMap) {
            if (std::optional<Symbol> generated = jitMap->Find(address))
                return generated;
        }
        if (!IsAnonymous(mapping->path))
            return std::nullopt;
        // Per address: the runtime's map may name the code later.
        return Symbol{address, address + 1, String("[anonymous]"), String("[anonymous]")};
    }

    // Anonymous memory: no path, or a name the kernel gives, as "[heap]" and "[anon:...]",
    // but for the kernel's own code pages.
    static bool IsAnonymous(std::string const& path) {
        return path.empty() || (path.front() == '[' && path != "[vdso]" && path != "[vsyscall]" && path != "[vvar]");
    }

    std::unique_ptr<ProcessModulesLinux> modules;
    // Of a running process only.
    std::unique_ptr<JITMapLinux> jitMap;
    std::unordered_set<uint64_t> unresolvedAddresses;
};

SymbolReaderELF::SymbolReaderELF(std::unique_ptr<Pimpl> state) : pimpl(std::move(state)) {}

SymbolReaderELF::~SymbolReaderELF() = default;

std::unique_ptr<SymbolReaderELF> SymbolReaderELF::Create(uint64_t pid) {
    auto state = std::make_unique<Pimpl>();
    state->modules = ProcessModulesLinux::Create(pid);
    if (state->modules == nullptr)
        return nullptr;
    state->jitMap = std::make_unique<JITMapLinux>(pid);
    return std::unique_ptr<SymbolReaderELF>(new SymbolReaderELF(std::move(state)));
}

std::unique_ptr<SymbolReaderELF> SymbolReaderELF::CreateFromMaps(std::string maps) {
    auto state = std::make_unique<Pimpl>();
    state->modules = ProcessModulesLinux::CreateFromMaps(std::move(maps));
    if (state->modules == nullptr)
        return nullptr;
    return std::unique_ptr<SymbolReaderELF>(new SymbolReaderELF(std::move(state)));
}

Symbol SymbolReaderELF::LookupSymbol(uint64_t address) {
    ProcessModulesLinux::Scope const scope(*pimpl->modules);
    Symbol symbol;
    Dwfl_Module* module = pimpl->FindModule(address);
    Dwarf_Addr bias = 0;
    // A module whose file can't be read (an ended process's library rebuilt since) tells
    // nothing about the address.
    if (module == nullptr) {
        if (std::optional<Symbol> generated = pimpl->FindGeneratedCode(address))
            return *generated;
    }
    if (module == nullptr || dwfl_module_getelf(module, &bias) == nullptr) {
        symbol.name = FormatUnresolvedName(address);
        symbol.end = 1;
        return symbol;
    }
    String const file = ProcessModulesLinux::GetFileName(module);
    if (!file.IsEmpty())
        symbol.module = file;
    GElf_Off offset = 0;
    GElf_Sym elfSymbol{};
    if (char const* name = pimpl->FindFunction(module, address, offset, elfSymbol)) {
        symbol.start = address - offset;
        symbol.end = symbol.start + elfSymbol.st_size;
        symbol.name = Demangle(name);
        return symbol;
    }
    // No function covers it: the module and the address as its file gives it.
    char text[32];
    std::snprintf(text, sizeof(text), "+0x%" PRIx64, address - bias);
    symbol.name = String(symbol.module.GetStdString() + text);
    symbol.start = address;
    symbol.end = address + 1;
    return symbol;
}

}  // namespace kesh
