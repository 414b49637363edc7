#include "VeApi/Internal/Sampling/Native/Linux/SymbolReaderELF.h"

#include "VeApi/Internal/Sampling/Native/Linux/JITMapLinux.h"
#include "VeApi/Internal/Sampling/Native/Linux/ProcFilesLinux.h"
#include "VeApi/Internal/Sampling/Native/Linux/ProcessModulesLinux.h"
#include "kesh-core/Time.h"

#include <dwarf.h>
#include <elfutils/libdw.h>
#include <elfutils/libdwfl.h>
#include <gelf.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cxxabi.h>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>
#include <utility>

namespace kesh {

namespace {

constexpr Time kMapsRereadInterval = Time::FromMillis(100);
// The maps are looked at for changes no more often than every this many times the last
// look took: a process of a million mappings is not read over and over.
constexpr int64_t kMapsCheckCostFactor = 50;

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

// The bytes of the size an encoded pointer of .eh_frame_hdr takes; 0 for one we don't read.
size_t EncodedSize(uint8_t encoding) {
    switch (encoding & 0x0F) {
    case DW_EH_PE_absptr:
    case DW_EH_PE_udata8:
    case DW_EH_PE_sdata8:
        return 8;
    case DW_EH_PE_udata4:
    case DW_EH_PE_sdata4:
        return 4;
    case DW_EH_PE_udata2:
    case DW_EH_PE_sdata2:
        return 2;
    default:
        return 0;
    }
}

// The start of the call-frame description whose first address is the last one at or below
// `address` (a file address), from the sorted table of .eh_frame_hdr, with the start of the
// next one (or 0 for the last); empty when the module has no such table or one in a form
// other than the one linkers write (4-byte entries relative to the table's header).
std::optional<std::pair<uint64_t, uint64_t>> FindDescriptionStart(Elf* elf, uint64_t address) {
    size_t numHeaders = 0;
    if (elf_getphdrnum(elf, &numHeaders) != 0)
        return std::nullopt;
    for (size_t i = 0; i < numHeaders; ++i) {
        GElf_Phdr header;
        if (gelf_getphdr(elf, static_cast<int>(i), &header) == nullptr || header.p_type != PT_GNU_EH_FRAME)
            continue;
        Elf_Data* data = elf_getdata_rawchunk(elf, static_cast<int64_t>(header.p_offset), header.p_filesz, ELF_T_BYTE);
        if (data == nullptr || data->d_size < 4)
            return std::nullopt;
        auto const* bytes = static_cast<unsigned char const*>(data->d_buf);
        size_t const pointerSize = EncodedSize(bytes[1]);
        if (bytes[0] != 1 || pointerSize == 0 || bytes[2] != DW_EH_PE_udata4 ||
            bytes[3] != (DW_EH_PE_datarel | DW_EH_PE_sdata4) || data->d_size < 4 + pointerSize + 4)
            return std::nullopt;
        uint32_t count = 0;
        std::memcpy(&count, bytes + 4 + pointerSize, sizeof(count));
        size_t const tableOffset = 4 + pointerSize + 4;
        if ((data->d_size - tableOffset) / 8 < count || count == 0)
            return std::nullopt;
        auto const startAt = [&](size_t index) {
            int32_t relative = 0;
            std::memcpy(&relative, bytes + tableOffset + 8 * index, sizeof(relative));
            return header.p_vaddr + static_cast<uint64_t>(static_cast<int64_t>(relative));
        };
        // The first entry that starts above the address, by binary search.
        size_t low = 0;
        size_t high = count;
        while (low < high) {
            size_t const middle = low + (high - low) / 2;
            if (startAt(middle) <= address)
                low = middle + 1;
            else
                high = middle;
        }
        if (low == 0)
            return std::nullopt;
        return std::make_pair(startAt(low - 1), low < count ? startAt(low) : 0);
    }
    return std::nullopt;
}

// The range of the function whose call-frame rules cover the address, as absolute
// addresses; empty when no rule covers it. The rules found for an address hold only for a
// stretch of its function, so the function's start comes from the table of descriptions.
std::optional<std::pair<uint64_t, uint64_t>> FindFunctionByCallFrames(Dwfl_Module* module, uint64_t address) {
    Dwarf_Addr bias = 0;
    Dwarf_CFI* cfi = dwfl_module_eh_cfi(module, &bias);
    Dwarf_Frame* frame = nullptr;
    if (cfi == nullptr || dwarf_cfi_addrframe(cfi, address - bias, &frame) != 0)
        return std::nullopt;
    Dwarf_Addr low = 0;
    Dwarf_Addr high = 0;
    bool signal = false;
    dwarf_frame_info(frame, &low, &high, &signal);
    std::free(frame);
    Dwarf_Addr elfBias = 0;
    Elf* elf = dwfl_module_getelf(module, &elfBias);
    std::optional<std::pair<uint64_t, uint64_t>> description =
        elf != nullptr && elfBias == bias ? FindDescriptionStart(elf, low) : std::nullopt;
    // A description ends where the next begins, or with the last stretch of its rules.
    if (description) {
        low = description->first;
        if (description->second > high)
            high = description->second;
    }
    return std::make_pair(low + bias, high + bias);
}

}  // namespace

// The function symbols of one module by their start, found by a binary search: libdw's own
// search goes through every symbol of the module for each address, which takes a
// millisecond in a library of a hundred thousand symbols, for every function a large program
// runs through.
class FunctionTable {
public:
    struct Function {
        uint64_t start;
        uint64_t end;
        char const* name;  // the module's own, as long as it is reported
    };

    explicit FunctionTable(Dwfl_Module* module) {
        int const count = dwfl_module_getsymtab(module);
        for (int index = 0; index < count; ++index) {
            GElf_Sym symbol{};
            GElf_Addr address = 0;
            char const* name = dwfl_module_getsym_info(module, index, &symbol, &address, nullptr, nullptr, nullptr);
            int const type = GELF_ST_TYPE(symbol.st_info);
            if (name == nullptr || (type != STT_FUNC && type != STT_GNU_IFUNC) || symbol.st_size == 0 ||
                symbol.st_shndx == SHN_UNDEF)
                continue;
            functions.push_back({{address, address + symbol.st_size, name}, BindingRank(symbol)});
        }
        // Of the symbols that start at one place (aliases), the global one comes last, so that
        // it is the one found.
        std::sort(functions.begin(), functions.end(), [](Entry const& a, Entry const& b) {
            return a.function.start != b.function.start ? a.function.start < b.function.start : a.rank < b.rank;
        });
    }

    // The function whose range holds the address; of nested ones, the innermost.
    std::optional<Function> Find(uint64_t address) const {
        auto above = std::upper_bound(functions.begin(), functions.end(), address,
                                      [](uint64_t value, Entry const& entry) { return value < entry.function.start; });
        // A function that starts before the one found may enclose it (a few look back).
        for (int look = 0; look < kMaxLookBack && above != functions.begin(); ++look) {
            --above;
            if (address < above->function.end)
                return above->function;
        }
        return std::nullopt;
    }

private:
    static constexpr int kMaxLookBack = 8;

    struct Entry {
        Function function;
        int rank;
    };

    static int BindingRank(GElf_Sym const& symbol) {
        switch (GELF_ST_BIND(symbol.st_info)) {
        case STB_GLOBAL: return 2;
        case STB_WEAK: return 1;
        default: return 0;
        }
    }

    std::vector<Entry> functions;
};

struct SymbolReaderELF::Pimpl {
    void ReportMappings() {
        modules->Report();
        ForgetRemovedModules();
    }

    // The tables of modules that went go with them: another may come at the same place.
    void ForgetRemovedModules() {
        if (modules->GetNumRemovedModules() == numRemovedModules)
            return;
        numRemovedModules = modules->GetNumRemovedModules();
        functionTables.clear();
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

    // The function symbol that spans the address, or none when its module has none there:
    // a data object, or no symbol whose size reaches the address (the nearest exported
    // function of a stripped library is mostly not the local function the address lies in).
    // Each module's table is made the first time one of its addresses is looked up.
    std::optional<FunctionTable::Function> FindFunction(Dwfl_Module* module, uint64_t address) {
        auto table = functionTables.find(module);
        if (table == functionTables.end())
            table = functionTables.emplace(module, FunctionTable(module)).first;
        return table->second.Find(address);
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
        // An empty range, never cached: the runtime's map may name the code later.
        return Symbol{address, address, String("[anonymous]"), String("[anonymous]")};
    }

    // Where the module's own layout places the byte of its file that the address maps: the
    // address itself, but for a part of the file mapped a second time elsewhere, as node
    // does with its built-in functions, whose symbols are found at the first place.
    uint64_t ToModuleAddress(Dwfl_Module* module, uint64_t address) {
        ProcessModulesLinux::MappedRange const* mapping = modules->FindMapping(address);
        Dwarf_Addr bias = 0;
        Elf* elf = dwfl_module_getelf(module, &bias);
        size_t numHeaders = 0;
        if (mapping == nullptr || !mapping->path.starts_with('/') || elf == nullptr ||
            elf_getphdrnum(elf, &numHeaders) != 0)
            return address;
        uint64_t const fileOffset = mapping->fileOffset + (address - mapping->start);
        std::optional<uint64_t> elsewhere;
        for (size_t i = 0; i < numHeaders; ++i) {
            GElf_Phdr header{};
            if (gelf_getphdr(elf, static_cast<int>(i), &header) == nullptr || header.p_type != PT_LOAD ||
                fileOffset < header.p_offset || fileOffset - header.p_offset >= header.p_filesz)
                continue;
            uint64_t const placed = bias + header.p_vaddr + (fileOffset - header.p_offset);
            // Segments may share a page of the file; the one that places it here wins.
            if (placed == address)
                return address;
            if (!elsewhere)
                elsewhere = placed;
        }
        return elsewhere.value_or(address);
    }

    // Anonymous memory: no path, or a name the kernel gives, as "[heap]" and "[anon:...]",
    // but for the kernel's own code pages.
    static bool IsAnonymous(std::string const& path) {
        return path.empty() || (path.front() == '[' && path != "[vdso]" && path != "[vsyscall]" && path != "[vvar]");
    }

    std::unique_ptr<ProcessModulesLinux> modules;
    // The text of the maps at the last look for changes, when it was, and the wait until
    // the next.
    std::string lastMaps;
    std::optional<Time> lastMapsCheck;
    Time mapsCheckInterval = kMapsRereadInterval;
    // Of a running process only.
    std::unique_ptr<JITMapLinux> jitMap;
    std::unordered_map<Dwfl_Module*, FunctionTable> functionTables;
    uint64_t numRemovedModules = 0;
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

std::vector<std::pair<uint64_t, uint64_t>> SymbolReaderELF::TakeChangedRanges() {
    ProcessModulesLinux& modules = *pimpl->modules;
    Time const now = Time::Now();
    if (!modules.IsEnded() && (!pimpl->lastMapsCheck || now - *pimpl->lastMapsCheck >= pimpl->mapsCheckInterval)) {
        std::optional<std::string> text = ReadProcFile("/proc/" + std::to_string(modules.GetPID()) + "/maps");
        Time const done = Time::Now();
        pimpl->lastMapsCheck = done;
        pimpl->mapsCheckInterval =
            std::max(kMapsRereadInterval, Time((done - now).GetNanos() * kMapsCheckCostFactor));
        if (text && *text != pimpl->lastMaps) {
            pimpl->lastMaps = *text;
            ProcessModulesLinux::Scope const scope(modules);
            modules.Report(std::move(text));
            pimpl->ForgetRemovedModules();
        }
    }
    return modules.TakeChangedRanges();
}

void SymbolReaderELF::NoteMappingsChanged() {
    pimpl->lastMapsCheck.reset();
}

Symbol SymbolReaderELF::LookupSymbol(uint64_t address) {
    ProcessModulesLinux::Scope const scope(*pimpl->modules);
    Symbol symbol;
    Dwfl_Module* module = pimpl->FindModule(address);
    if (module == nullptr) {
        if (std::optional<Symbol> generated = pimpl->FindGeneratedCode(address))
            return *generated;
    }
    Dwarf_Addr bias = 0;
    // A module whose file can't be read (an ended process's library rebuilt since) tells
    // nothing about the address.
    if (module == nullptr || dwfl_module_getelf(module, &bias) == nullptr) {
        symbol.name = FormatUnresolvedName(address);
        symbol.end = 1;
        return symbol;
    }
    String const file = ProcessModulesLinux::GetFileName(module);
    if (!file.IsEmpty())
        symbol.module = file;
    // The symbols are looked up where the module's layout has the address; the symbol is
    // given where the address lies.
    uint64_t const inModule = pimpl->ToModuleAddress(module, address);
    uint64_t const shift = address - inModule;
    if (std::optional<FunctionTable::Function> function = pimpl->FindFunction(module, inModule)) {
        symbol.start = function->start + shift;
        symbol.end = function->end + shift;
        symbol.name = Demangle(function->name);
        return symbol;
    }
    // No symbol covers it (a stripped program, a library's local function, a helper of the
    // vDSO): the function its call-frame rules cover, named after the module and the
    // function's start in the file, so that every address of one function is one row; else
    // the address alone.
    symbol.start = address;
    symbol.end = address + 1;
    if (std::optional<std::pair<uint64_t, uint64_t>> function = FindFunctionByCallFrames(module, inModule)) {
        symbol.start = function->first + shift;
        symbol.end = function->second + shift;
    }
    char text[32];
    std::snprintf(text, sizeof(text), "+0x%" PRIx64, symbol.start - shift - bias);
    symbol.name = String(symbol.module.GetStdString() + text);
    return symbol;
}

}  // namespace kesh
