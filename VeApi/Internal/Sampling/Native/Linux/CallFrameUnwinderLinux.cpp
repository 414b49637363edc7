#include "VeApi/Internal/Sampling/Native/Linux/CallFrameUnwinderLinux.h"

#include "VeApi/Internal/LogHook.h"
#include "VeApi/Internal/Sampling/Native/Linux/CallFrameCheckLinux.h"
#include "VeApi/Internal/Sampling/Native/Linux/CallFrameWalkLinux.h"
#include "VeApi/Internal/Sampling/Native/Linux/ProcessModulesLinux.h"
#include "kesh-core/Time.h"

#include <elf.h>
#include <elfutils/libdw.h>
#include <elfutils/libdwfl.h>
#include <gelf.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>
#include <unordered_set>

namespace kesh {

namespace {

constexpr Time kMissReportInterval = Time::FromMillis(100);
constexpr Time kReportInterval = Time::OneSecond();
// Bound on the remembered code addresses (a frame's rules take about 400 bytes): garbage
// addresses could otherwise grow the map without end.
constexpr size_t kMaxCachedFrames = 16384;

}  // namespace

struct CallFrameUnwinderLinux::Pimpl : ICallFrameSource {
    // What is known of one module's call-frame information.
    struct ModuleRules {
        bool checked = false;  // the checks below were made, and logged what they found
        bool usable = false;   // an x86_64 module with call-frame information
        bool debugChecked = false;
        bool debugUsable = false;  // the .debug_frame of the file libdw reads debug information from
        bool debugDamaged = false;
    };

    // One line per module file and fault for the life of the unwinder, also when the module
    // is unmapped and mapped again.
    template <typename... Args>
    void LogOnce(String const& name, char const* fault, Args const&... text) {
        if (loggedFaults.insert(name.GetStdString() + '\n' + fault).second)
            LogHook::Print(LogSeverity::Warning, "Module '", name, "' ", text...);
    }

    ~Pimpl() override { ClearFrames(); }

    void ClearFrames() {
        for (auto& [pc, frame] : frames)
            std::free(frame);
        frames.clear();
    }

    void ReportIfDue() {
        Time const sinceReport = Time::Now() - modules->GetLastReport();
        if (sinceReport < kReportInterval && !(missedModule && sinceReport >= kMissReportInterval) &&
            !mappingsChanged)
            return;
        missedModule = false;
        mappingsChanged = false;
        uint64_t const removedBefore = modules->GetNumRemovedModules();
        modules->Report();
        ++numReports;
        // The rules of an unmapped module went with it; those of a library mapped at its
        // place are other rules.
        if (modules->GetNumRemovedModules() != removedBefore) {
            ClearFrames();
            moduleRules.clear();
        }
    }

    Dwarf_Frame_s* FindFrame(uint64_t pc) override {
        if (auto found = frames.find(pc); found != frames.end())
            return found->second;
        Dwfl_Module* module = modules->FindModule(pc);
        if (module == nullptr) {
            // Code in anonymous memory (a runtime's generated code) has no rules; other code
            // may be a library loaded since.
            missedModule |= modules->MayBeNewModule(pc);
            return nullptr;
        }
        Dwarf_Frame* frame = LookUpFrame(module, pc);
        if (frames.size() >= kMaxCachedFrames)
            ClearFrames();
        frames.emplace(pc, frame);
        return frame;
    }

    bool IsCode(uint64_t address) override {
        ProcessModulesLinux::MappedRange const* mapping = modules->FindMapping(address);
        return mapping != nullptr && mapping->executable;
    }

    // The rules from .eh_frame, else from .debug_frame (in the module's file or its
    // separate debug file), or null.
    Dwarf_Frame* LookUpFrame(Dwfl_Module* module, uint64_t pc) {
        ModuleRules& rules = moduleRules[module];
        if (!rules.checked)
            CheckModule(module, rules);
        if (!rules.usable)
            return nullptr;
        // A lookup that fails is no damage: the checks above read every entry of the file
        // and found none, and an address may lie where no rule reaches (a new thread's first
        // instructions, a module unmapped since the walk began).
        for (bool const fromDebugFrame : {false, true}) {
            if (fromDebugFrame && !IsDebugFileUsable(module, rules))
                break;
            Dwarf_Addr bias = 0;
            Dwarf_CFI* cfi = fromDebugFrame ? dwfl_module_dwarf_cfi(module, &bias) : dwfl_module_eh_cfi(module, &bias);
            if (cfi == nullptr)
                continue;
            Dwarf_Frame* frame = nullptr;
            if (dwarf_cfi_addrframe(cfi, pc - bias, &frame) == 0)
                return frame;
        }
        return nullptr;
    }

    // Checks, once, the rules of the file libdw reads .debug_frame from (mostly the separate
    // debug file), which is loaded only when .eh_frame has no rule for an address.
    bool IsDebugFileUsable(Dwfl_Module* module, ModuleRules& rules) {
        if (rules.debugChecked)
            return rules.debugUsable;
        rules.debugChecked = true;
        Dwarf_Addr bias = 0;
        Dwarf* dwarf = dwfl_module_getdwarf(module, &bias);
        if (dwarf == nullptr)
            return false;
        rules.debugUsable = HasSafeCallFrameRules(dwarf_getelf(dwarf));
        rules.debugDamaged = !rules.debugUsable;
        if (rules.debugDamaged)
            LogOnce(ProcessModulesLinux::GetFileName(module), "damaged",
                    "has damaged call-frame information; its frames are walked by frame records.");
        return rules.debugUsable;
    }

    // Checks, once, that the module is x86_64 code and has call-frame information at all,
    // safe to read.
    void CheckModule(Dwfl_Module* module, ModuleRules& rules) {
        rules.checked = true;
        String const name = ProcessModulesLinux::GetFileName(module);
        Dwarf_Addr bias = 0;
        Elf* elf = dwfl_module_getelf(module, &bias);
        GElf_Ehdr header{};
        if (elf == nullptr || gelf_getehdr(elf, &header) == nullptr) {
            LogOnce(name, "unreadable", "can't be read; its frames are walked by frame records.");
            return;
        }
        if (header.e_ident[EI_CLASS] != ELFCLASS64 || header.e_machine != EM_X86_64) {
            LogOnce(name, "machine", "is not x86_64 code; its frames are walked by frame records.");
            return;
        }
        if (!HasSafeCallFrameRules(elf)) {
            LogOnce(name, "damaged", "has damaged call-frame information; its frames are walked by frame records.");
            return;
        }
        if (dwfl_module_eh_cfi(module, &bias) == nullptr && !IsDebugFileUsable(module, rules)) {
            if (!rules.debugDamaged)
                LogOnce(name, "missing", "has no call-frame information; its frames are walked by frame records.");
            return;
        }
        rules.usable = true;
    }

    std::unique_ptr<ProcessModulesLinux> modules;
    std::unordered_map<uint64_t, Dwarf_Frame*> frames;
    std::unordered_map<Dwfl_Module*, ModuleRules> moduleRules;
    std::unordered_set<std::string> loggedFaults;
    bool missedModule = false;
    bool mappingsChanged = false;
    uint64_t numReports = 0;
};

CallFrameUnwinderLinux::CallFrameUnwinderLinux(std::unique_ptr<Pimpl> state) : pimpl(std::move(state)) {}

CallFrameUnwinderLinux::~CallFrameUnwinderLinux() = default;

std::unique_ptr<CallFrameUnwinderLinux> CallFrameUnwinderLinux::Create(uint64_t pid) {
    auto state = std::make_unique<Pimpl>();
    state->modules = ProcessModulesLinux::Create(pid);
    if (state->modules == nullptr)
        return nullptr;
    return std::unique_ptr<CallFrameUnwinderLinux>(new CallFrameUnwinderLinux(std::move(state)));
}

size_t CallFrameUnwinderLinux::Unwind(StackSnapshotLinux const& snapshot, uint64_t (&addresses)[kMaxStackDepth],
                                      size_t* bytesRead) {
    ProcessModulesLinux::Scope const scope(*pimpl->modules);
    pimpl->ReportIfDue();
    return WalkCallFrames(snapshot, *pimpl, addresses, bytesRead);
}

void CallFrameUnwinderLinux::NoteMappingsChanged() {
    pimpl->mappingsChanged = true;
}

uint64_t CallFrameUnwinderLinux::GetMappingsVersion() {
    ProcessModulesLinux::Scope const scope(*pimpl->modules);
    pimpl->ReportIfDue();
    return pimpl->numReports;
}

}  // namespace kesh
