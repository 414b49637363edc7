#include "VeApi/Internal/LogHook.h"
#include "VeApi/Internal/Sampling/Native/Linux/CallFrameUnwinderLinux.h"
#include "VeApi/Internal/Sampling/Native/Linux/CallFrameWalkLinux.h"
#include "VeApi/Internal/Sampling/Native/Linux/ProcessHandleLinux.h"
#include "VeApi/Internal/Sampling/Native/Linux/ThreadStopLinux.h"
#include "VeApi/Internal/Sampling/Sampler/Sample.h"
#include "VeApi/Internal/Sampling/Sampler/Sampler.h"
#include "VeApi/Internal/Sampling/Sampler/SymbolReader.h"

#include "VeApi/tests/ChildProcess.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <gelf.h>
#include <libelf.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cxxabi.h>
#include <map>
#include <chrono>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace kesh::callframewalktest {
namespace {

std::vector<Symbol> Copy(FixedVector<Symbol const*, kMaxStackDepth> const& symbols) {
    std::vector<Symbol> copy;
    for (Symbol const* symbol : symbols)
        copy.push_back(*symbol);
    return copy;
}

std::vector<std::string> Names(std::vector<Symbol> const& symbols) {
    std::vector<std::string> names;
    for (Symbol const& symbol : symbols)
        names.push_back(symbol.name.GetStdString());
    return names;
}

// The stacks of one thread in `passes` passes, outermost frame first, symbolicated.
std::vector<std::vector<Symbol>> SampleThread(Sampler& sampler, uint64_t tid, int passes) {
    std::vector<std::vector<Symbol>> stacks;
    sampler.AddThread(ThreadID(tid));
    // A pass on a loaded machine may leave the thread to a later one, which it says.
    for (int pass = 0; stacks.size() < static_cast<size_t>(passes) && pass < 100 * passes; ++pass) {
        std::unique_ptr<Sample> sample = sampler.SampleProcess();
        sample->Symbolicate(sampler.GetSymbolReader());
        if (sample->GetNumStacks() == 1)
            stacks.push_back(Copy(sample->GetSymbolStack(0)));
        else
            EXPECT_EQ(sampler.GetNumThreadsAwaitingStop(), 1u);
    }
    sampler.RemoveThread(ThreadID(tid));
    return stacks;
}

// Stacks taken both ways: by stops, and from the kernel's samples (where it allows them).
class CallFrameWalkTest : public ::testing::TestWithParam<Sampler::Way> {};
INSTANTIATE_TEST_SUITE_P(Ways, CallFrameWalkTest, ::testing::Values(Sampler::Way::Stops, Sampler::Way::PerfEvents),
                         [](::testing::TestParamInfo<Sampler::Way> const& way) {
                             return std::string(way.param == Sampler::Way::Stops ? "Stops" : "PerfEvents");
                         });

bool IsThreadStart(std::string const& name) {
    return name == "clone3" || name == "__clone3";
}

TEST_P(CallFrameWalkTest, WalksOptimizedCodeWithoutFramePointersUpToTheThreadsStart) {
    test::ChildProcess target({KESH_UNWIND_TARGET});
    std::istringstream ready(target.ReadLine());
    std::string word;
    uint64_t chainThread = 0;
    uint64_t deepThread = 0;
    uint64_t signalThread = 0;
    ready >> word >> chainThread >> deepThread >> signalThread;
    ASSERT_EQ(word, "ready");
    std::unique_ptr<Sampler> sampler = Sampler::Create(target.GetProcessInfo(), Sampler::StackWalk::CallFrames, GetParam());
    ASSERT_NE(sampler, nullptr);
    constexpr int kPasses = 200;

    // 1. Leaf makes no frame: its caller is found by its rules alone, and every sample
    //    holds the whole chain, from the C library's thread start down.
    std::vector<std::string> const chain = {"start_thread", "unwindtarget::ChainThreadMain(void*)",
                                            "unwindtarget::Outer(int)", "unwindtarget::Middle(int)",
                                            "unwindtarget::Leaf()"};
    std::vector<std::vector<Symbol>> const chainStacks = SampleThread(*sampler, chainThread, kPasses);
    ASSERT_EQ(chainStacks.size(), size_t(kPasses));
    for (auto const& stack : chainStacks) {
        std::vector<std::string> names = Names(stack);
        ASSERT_FALSE(names.empty());
        EXPECT_TRUE(IsThreadStart(names.front())) << names.front();
        names.erase(names.begin());
        ASSERT_EQ(names, chain);
        EXPECT_EQ(stack[0].module, "libc.so.6");
        EXPECT_EQ(stack[stack.size() - 1].module, "unwind-target");
    }

    // 2. A recursion of 100 that sleeps in the C library: all levels, then the library's
    //    frames, named (none when the sample catches it between its sleeps).
    std::vector<std::string> deep = {"start_thread", "unwindtarget::DeepThreadMain(void*)"};
    deep.insert(deep.end(), 100, "unwindtarget::Recurse(int)");
    std::vector<std::vector<Symbol>> const deepStacks = SampleThread(*sampler, deepThread, kPasses);
    ASSERT_EQ(deepStacks.size(), size_t(kPasses));
    for (auto const& stack : deepStacks) {
        std::vector<std::string> const names = Names(stack);
        ASSERT_GE(names.size(), deep.size() + 1);
        EXPECT_TRUE(IsThreadStart(names.front())) << names.front();
        ASSERT_EQ(std::vector<std::string>(names.begin() + 1, names.begin() + 1 + static_cast<long>(deep.size())), deep);
        std::string shown;
        for (std::string const& name : names)
            shown += name + "; ";
        SCOPED_TRACE(shown);
        for (size_t i = deep.size() + 1; i < stack.size(); ++i) {
            EXPECT_EQ(stack[i].module, "libc.so.6");
            EXPECT_EQ(names[i].find('+'), std::string::npos) << names[i];
        }
    }

    // 3. Through a signal handler to the frame the signal interrupted, whatever instruction
    //    that was: the C library's signal return has rules of expressions.
    std::vector<std::string> const beforeSignal = {"start_thread", "unwindtarget::SignalThreadMain(void*)",
                                                   "unwindtarget::Interrupted()"};
    std::vector<std::string> const inHandler = {"unwindtarget::OnSignal(int)", "unwindtarget::SleepInHandler()"};
    std::vector<std::vector<Symbol>> const signalStacks = SampleThread(*sampler, signalThread, 50);
    ASSERT_EQ(signalStacks.size(), 50u);
    for (auto const& stack : signalStacks) {
        std::vector<std::string> const names = Names(stack);
        ASSERT_EQ(names.size(), 1 + beforeSignal.size() + 1 + inHandler.size());
        EXPECT_TRUE(IsThreadStart(names.front())) << names.front();
        EXPECT_EQ(std::vector<std::string>(names.begin() + 1, names.begin() + 4), beforeSignal);
        EXPECT_EQ(stack[4].module, "libc.so.6");
        EXPECT_EQ(std::vector<std::string>(names.begin() + 5, names.end()), inHandler);
    }
}

std::vector<std::string> logged;

// A library mapped and unmapped over and over is no damage: its walks may end early, and
// nothing is logged of it.
TEST_P(CallFrameWalkTest, LibraryMappedAndUnmappedWhileSampledLeavesTheOtherStacksWhole) {
    logged.clear();
    LogHook::SetHook([](char, char const* text) { logged.emplace_back(text); });
    test::ChildProcess target({KESH_UNWIND_TARGET, "--churn", KESH_SAMPLING_TARGET_PLUGIN});
    std::istringstream ready(target.ReadLine());
    std::string word;
    uint64_t threads[4] = {};
    ready >> word >> threads[0] >> threads[1] >> threads[2] >> threads[3];
    ASSERT_EQ(word, "ready");
    std::unique_ptr<Sampler> sampler = Sampler::Create(target.GetProcessInfo(), Sampler::StackWalk::CallFrames, GetParam());
    ASSERT_NE(sampler, nullptr);
    ASSERT_TRUE(sampler->AddThread(ThreadID(threads[0])));
    ASSERT_TRUE(sampler->AddThread(ThreadID(threads[3])));

    // The loader's own stacks may end early when its library went between the stop and the
    // walk; the unwinder reads the maps again now and then and forgets the rules of the
    // library each time it finds it gone.
    std::vector<std::string> const chain = {"start_thread", "unwindtarget::ChainThreadMain(void*)",
                                            "unwindtarget::Outer(int)", "unwindtarget::Middle(int)",
                                            "unwindtarget::Leaf()"};
    // On a busy machine a thread may not stop within the sampler's wait; such a pass holds
    // one stack, or none, and is passed over. There a pass may take the whole of that wait,
    // a fifth of a second: the bound only guards against a hang, well past the three hundred
    // whole passes of two loaded cores under ThreadSanitizer (about a minute).
    int loaderInLibrary = 0;
    int wholePasses = 0;
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(240);
    while (wholePasses < 300 || loaderInLibrary < 3) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline);
        std::unique_ptr<Sample> sample = sampler->SampleProcess();
        ASSERT_LE(sample->GetNumStacks(), 2u);
        if (sample->GetNumStacks() < 2)
            continue;
        ++wholePasses;
        sample->Symbolicate(sampler->GetSymbolReader());
        for (size_t i = 0; i < 2; ++i) {
            std::vector<std::string> names = Names(Copy(sample->GetSymbolStack(i)));
            ASSERT_FALSE(names.empty());
            if (sample->GetStackThreadID(i) == ThreadID(threads[3])) {
                loaderInLibrary += names.back() == "SamplingPluginFunction";
                continue;
            }
            names.erase(names.begin());
            ASSERT_EQ(names, chain);
        }
        // Long enough for the mappings to be read again now and then.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    LogHook::SetHook(nullptr);
    EXPECT_GE(wholePasses, 300);
    EXPECT_GE(loaderInLibrary, 3);
    EXPECT_EQ(logged, std::vector<std::string>());
}

// Threads started and ended without pause, sampled as a session samples a whole process
// (its thread list read before each pass), catch new threads at their first instructions and
// threads ending: no walk of them is taken for damage of the C library's rules.
TEST_P(CallFrameWalkTest, ThreadsStartingAndEndingWhileSampledAreNoDamage) {
    test::ChildProcess target({KESH_UNWIND_TARGET, "--spawn"});
    std::istringstream ready(target.ReadLine());
    std::string word;
    ready >> word;
    ASSERT_EQ(word, "ready");
    std::unique_ptr<Sampler> sampler = Sampler::Create(target.GetProcessInfo(), Sampler::StackWalk::CallFrames, GetParam());
    ASSERT_NE(sampler, nullptr);
    std::unique_ptr<ProcessHandleLinux> process = ProcessHandleLinux::Open(target.GetProcessInfo().GetID());
    ASSERT_NE(process, nullptr);
    logged.clear();
    LogHook::SetHook([](char, char const* text) { logged.emplace_back(text); });
    std::vector<uint64_t> sampled;
    size_t stacks = 0;
    auto const start = std::chrono::steady_clock::now();
    // A few seconds, and enough stacks, which a loaded machine takes longer for.
    auto const elapsed = [&] { return std::chrono::steady_clock::now() - start; };
    while ((elapsed() < std::chrono::seconds(3) || stacks < 200) && elapsed() < std::chrono::seconds(30)) {
        std::vector<uint64_t> const listed = process->GetThreadIDs();
        for (uint64_t tid : sampled) {
            if (!std::binary_search(listed.begin(), listed.end(), tid))
                sampler->RemoveThread(ThreadID(tid));
        }
        for (uint64_t tid : listed)
            sampler->AddThread(ThreadID(tid));
        sampled = listed;
        std::unique_ptr<Sample> sample = sampler->SampleProcess();
        sample->Symbolicate(sampler->GetSymbolReader());
        stacks += sample->GetNumStacks();
    }
    LogHook::SetHook(nullptr);
    EXPECT_GE(stacks, 200u);
    EXPECT_EQ(logged, std::vector<std::string>());
}

// The names of the data objects in the dynamic symbol table of an ELF file.
std::set<std::string> DataObjectNames(std::string const& path) {
    std::set<std::string> names;
    elf_version(EV_CURRENT);
    int const fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    Elf* elf = fd >= 0 ? elf_begin(fd, ELF_C_READ_MMAP, nullptr) : nullptr;
    for (Elf_Scn* section = nullptr; elf != nullptr && (section = elf_nextscn(elf, section)) != nullptr;) {
        GElf_Shdr header;
        if (gelf_getshdr(section, &header) == nullptr || header.sh_type != SHT_DYNSYM || header.sh_entsize == 0)
            continue;
        Elf_Data* data = elf_getdata(section, nullptr);
        for (size_t i = 0; data != nullptr && i < header.sh_size / header.sh_entsize; ++i) {
            GElf_Sym symbol;
            if (gelf_getsym(data, static_cast<int>(i), &symbol) != nullptr && GELF_ST_TYPE(symbol.st_info) == STT_OBJECT)
                names.insert(elf_strptr(elf, header.sh_link, symbol.st_name));
        }
    }
    if (elf != nullptr)
        elf_end(elf);
    if (fd >= 0)
        close(fd);
    return names;
}

// The start of each function of an ELF file's symbol table, by demangled name.
std::map<std::string, uint64_t> FunctionStarts(std::string const& path) {
    std::map<std::string, uint64_t> starts;
    elf_version(EV_CURRENT);
    int const fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    Elf* elf = fd >= 0 ? elf_begin(fd, ELF_C_READ_MMAP, nullptr) : nullptr;
    for (Elf_Scn* section = nullptr; elf != nullptr && (section = elf_nextscn(elf, section)) != nullptr;) {
        GElf_Shdr header;
        if (gelf_getshdr(section, &header) == nullptr || header.sh_type != SHT_SYMTAB || header.sh_entsize == 0)
            continue;
        Elf_Data* data = elf_getdata(section, nullptr);
        for (size_t i = 0; data != nullptr && i < header.sh_size / header.sh_entsize; ++i) {
            GElf_Sym symbol;
            if (gelf_getsym(data, static_cast<int>(i), &symbol) == nullptr || GELF_ST_TYPE(symbol.st_info) != STT_FUNC)
                continue;
            char const* name = elf_strptr(elf, header.sh_link, symbol.st_name);
            int status = 0;
            char* demangled = abi::__cxa_demangle(name, nullptr, nullptr, &status);
            starts[status == 0 && demangled != nullptr ? demangled : name] = symbol.st_value;
            std::free(demangled);
        }
    }
    if (elf != nullptr)
        elf_end(elf);
    if (fd >= 0)
        close(fd);
    return starts;
}

// A stripped program has no symbols for its functions: each is named once, after the module
// and the start of the function its call-frame rules cover, wherever in it the thread was.
TEST_P(CallFrameWalkTest, NamesAStrippedProgramsFunctionsByTheirStart) {
    test::ChildProcess target({KESH_UNWIND_TARGET_STRIPPED});
    std::istringstream ready(target.ReadLine());
    std::string word;
    uint64_t chainThread = 0;
    ready >> word >> chainThread;
    ASSERT_EQ(word, "ready");
    std::unique_ptr<Sampler> sampler = Sampler::Create(target.GetProcessInfo(), Sampler::StackWalk::CallFrames, GetParam());
    ASSERT_NE(sampler, nullptr);

    std::map<std::string, uint64_t> const starts = FunctionStarts(KESH_UNWIND_TARGET);
    std::vector<std::string> expected = {"start_thread"};
    for (char const* function : {"unwindtarget::ChainThreadMain(void*)", "unwindtarget::Outer(int)",
                                 "unwindtarget::Middle(int)", "unwindtarget::Leaf()"}) {
        ASSERT_EQ(starts.count(function), 1u) << function;
        char name[96];
        std::snprintf(name, sizeof(name), "unwind-target-stripped+0x%" PRIx64, starts.at(function));
        expected.push_back(name);
    }
    std::vector<std::vector<Symbol>> const stacks = SampleThread(*sampler, chainThread, 100);
    ASSERT_FALSE(stacks.empty());
    for (auto const& stack : stacks) {
        std::vector<std::string> names = Names(stack);
        ASSERT_FALSE(names.empty());
        names.erase(names.begin());
        ASSERT_EQ(names, expected);
        EXPECT_EQ(stack.back().module, "unwind-target-stripped");
    }
}

TEST_P(CallFrameWalkTest, WalksTheDistributionsPythonToItsMainFunctionsAndNamesNoData) {
    std::filesystem::path const python = std::filesystem::canonical("/usr/bin/python3");
    test::ChildProcess target({python.string(), "-c",
                         "import sys\nprint('ready', flush=True)\nwhile sys.stdin.readable():\n sum(range(1000))"});
    ASSERT_EQ(target.ReadLine(), "ready");
    std::unique_ptr<Sampler> sampler = Sampler::Create(target.GetProcessInfo(), Sampler::StackWalk::CallFrames, GetParam());
    ASSERT_NE(sampler, nullptr);
    std::set<std::string> const dataObjects = DataObjectNames(python.string());
    ASSERT_TRUE(dataObjects.contains("_PyRuntime"));

    constexpr int kPasses = 200;
    std::vector<std::vector<Symbol>> const stacks =
        SampleThread(*sampler, static_cast<uint64_t>(target.GetPID()), kPasses);
    ASSERT_EQ(stacks.size(), size_t(kPasses));
    int complete = 0;
    for (auto const& stack : stacks) {
        std::vector<std::string> const names = Names(stack);
        for (std::string const& name : names)
            EXPECT_FALSE(dataObjects.contains(name)) << name;
        auto const has = [&](char const* name) { return std::find(names.begin(), names.end(), name) != names.end(); };
        complete += has("Py_BytesMain") && has("Py_RunMain") && has("_PyEval_EvalFrameDefault");
    }
    // A sample may catch the interpreter between frames of its own; at most one in a hundred.
    EXPECT_GE(complete, kPasses * 99 / 100);
}

// A snapshot of garbage registers and stack, walked in this process with its real modules.
struct Garbage {
    char const* what;
    uint64_t programCounter;
    uint64_t stackPointer;
    std::vector<uint64_t> words;  // the copy, from the stack pointer up
    size_t maxAddresses;
};

TEST(CallFrameUnwinderTest, BadSnapshotsEndTheWalkWithWhatWasRead) {
    std::unique_ptr<CallFrameUnwinderLinux> unwinder = CallFrameUnwinderLinux::Create(static_cast<uint64_t>(getpid()));
    ASSERT_NE(unwinder, nullptr);
    uint64_t const code = reinterpret_cast<uint64_t>(&ThreadStopLinux::ReleaseAbandoned);
    uint64_t const stack = 0x7000'0000'0000;
    Garbage const cases[] = {
        {"stack pointer into unmapped memory", code, 0x10, {}, 1},
        {"empty copy at the top of the address space", code, ~uint64_t(0) - 3, {}, 1},
        {"program counter outside every module", 0x10, stack, {0, 0}, 1},
        {"return address to nowhere", code, stack, std::vector<uint64_t>(64, 0x20), 2},
        {"frame records that loop", 0x10, stack, {stack, 0x10, stack, 0x10}, 2},
        {"return addresses that climb forever", code, stack, std::vector<uint64_t>(4096, code), kMaxStackDepth},
    };
    for (Garbage const& c : cases) {
        SCOPED_TRACE(c.what);
        StackSnapshotLinux snapshot;
        std::fill(std::begin(snapshot.registers.values), std::end(snapshot.registers.values), stack);
        snapshot.registers.values[ThreadStopLinux::kProgramCounter] = c.programCounter;
        snapshot.registers.values[ThreadStopLinux::kStackPointer] = c.stackPointer;
        snapshot.base = c.stackPointer;
        snapshot.bytes = {reinterpret_cast<unsigned char const*>(c.words.data()), c.words.size() * sizeof(uint64_t)};
        uint64_t addresses[kMaxStackDepth];
        size_t const count = unwinder->Unwind(snapshot, addresses);
        EXPECT_GE(count, 1u);
        EXPECT_LE(count, c.maxAddresses);
        EXPECT_EQ(addresses[0], c.programCounter);
    }
}

// Three functions laid out as a compiler lays out code with frame pointers, whose rules say
// where the caller's frame pointer is saved also after the epilogue popped it: the rules of
// the return instruction of EpilogueProbe still place it under the stack pointer, as clang's
// do. EpilogueCaller calls it from a frame of its own, and EpilogueOuter, the outermost,
// calls that.
extern "C" void EpilogueProbe();
extern "C" char EpilogueProbeReturn[];
extern "C" char EpilogueCallerReturn[];
extern "C" char EpilogueOuterReturn[];
__asm__(R"(
    .text
    .globl EpilogueProbe, EpilogueProbeReturn, EpilogueCaller, EpilogueCallerReturn
    .globl EpilogueOuter, EpilogueOuterReturn
    .type EpilogueProbe, @function
EpilogueProbe:
    .cfi_startproc
    pushq %rbp
    .cfi_def_cfa_offset 16
    .cfi_offset %rbp, -16
    movq %rsp, %rbp
    .cfi_def_cfa_register %rbp
    popq %rbp
    .cfi_def_cfa %rsp, 8
EpilogueProbeReturn:
    ret
    .cfi_endproc
    .size EpilogueProbe, .-EpilogueProbe

    .type EpilogueCaller, @function
EpilogueCaller:
    .cfi_startproc
    pushq %rbp
    .cfi_def_cfa_offset 16
    .cfi_offset %rbp, -16
    movq %rsp, %rbp
    .cfi_def_cfa_register %rbp
    call EpilogueProbe
EpilogueCallerReturn:
    popq %rbp
    .cfi_def_cfa %rsp, 8
    ret
    .cfi_endproc
    .size EpilogueCaller, .-EpilogueCaller

    .type EpilogueOuter, @function
EpilogueOuter:
    .cfi_startproc
    .cfi_undefined %rip
    call EpilogueCaller
EpilogueOuterReturn:
    ud2
    .cfi_endproc
    .size EpilogueOuter, .-EpilogueOuter
)");

// A thread caught at the return instruction of a function that restored the caller's frame
// pointer already, as a sample of a thread that runs may catch it: the walk goes on through
// the callers, whose frames are found by that frame pointer.
TEST(CallFrameUnwinderTest, WalksOnFromAReturnAfterTheFramePointerWasRestored) {
    std::unique_ptr<CallFrameUnwinderLinux> unwinder = CallFrameUnwinderLinux::Create(static_cast<uint64_t>(getpid()));
    ASSERT_NE(unwinder, nullptr);
    uint64_t const stack = 0x7000'0000'0000;
    // From the stack pointer up: the return address into EpilogueCaller, then EpilogueCaller's
    // frame record (the frame pointer it saved, its return address into EpilogueOuter).
    uint64_t const words[] = {reinterpret_cast<uint64_t>(EpilogueCallerReturn), 0,
                              reinterpret_cast<uint64_t>(EpilogueOuterReturn), 0};
    StackSnapshotLinux snapshot;
    snapshot.registers.values[ThreadStopLinux::kProgramCounter] = reinterpret_cast<uint64_t>(EpilogueProbeReturn);
    snapshot.registers.values[ThreadStopLinux::kStackPointer] = stack;
    snapshot.registers.values[ThreadStopLinux::kFramePointer] = stack + 8;
    snapshot.base = stack;
    snapshot.bytes = {reinterpret_cast<unsigned char const*>(words), sizeof(words)};
    uint64_t addresses[kMaxStackDepth];
    size_t const count = unwinder->Unwind(snapshot, addresses);
    EXPECT_EQ(std::vector<uint64_t>(addresses, addresses + count),
              (std::vector<uint64_t>{reinterpret_cast<uint64_t>(EpilogueProbeReturn),
                                     reinterpret_cast<uint64_t>(EpilogueCallerReturn) - 1,
                                     reinterpret_cast<uint64_t>(EpilogueOuterReturn) - 1}));
}

// A stack of EpilogueCaller frames, `callers` of them, the outermost called by EpilogueOuter,
// walked from the innermost's return from its call. A stack that fills the walk exactly is
// whole; one deeper keeps the innermost frames and ends in the frame that says it was cut.
TEST(CallFrameUnwinderTest, AStackDeeperThanAWalkHoldsEndsInACut) {
    std::unique_ptr<CallFrameUnwinderLinux> unwinder = CallFrameUnwinderLinux::Create(static_cast<uint64_t>(getpid()));
    ASSERT_NE(unwinder, nullptr);
    uint64_t const callerReturn = reinterpret_cast<uint64_t>(EpilogueCallerReturn);
    uint64_t const outerReturn = reinterpret_cast<uint64_t>(EpilogueOuterReturn);
    uint64_t const stack = 0x7000'0000'0000;
    auto const walk = [&](size_t callers) {
        // Each frame's record: the next one's address, and the return address into its caller.
        std::vector<uint64_t> words;
        for (size_t i = 0; i < callers; ++i)
            words.insert(words.end(), {stack + 16 * (i + 1), i + 1 < callers ? callerReturn : outerReturn});
        StackSnapshotLinux snapshot;
        snapshot.registers.values[ThreadStopLinux::kProgramCounter] = callerReturn;
        snapshot.registers.values[ThreadStopLinux::kStackPointer] = stack;
        snapshot.registers.values[ThreadStopLinux::kFramePointer] = stack;
        snapshot.base = stack;
        snapshot.bytes = {reinterpret_cast<unsigned char const*>(words.data()), words.size() * sizeof(uint64_t)};
        uint64_t addresses[kMaxStackDepth];
        return std::vector<uint64_t>(addresses, addresses + unwinder->Unwind(snapshot, addresses));
    };

    std::vector<uint64_t> const whole = walk(kMaxStackDepth - 1);
    ASSERT_EQ(whole.size(), kMaxStackDepth);
    EXPECT_EQ(whole.front(), callerReturn);
    EXPECT_EQ(whole[kMaxStackDepth - 2], callerReturn - 1);
    EXPECT_EQ(whole.back(), outerReturn - 1);

    for (size_t const callers : {size_t(kMaxStackDepth), size_t(1004)}) {
        SCOPED_TRACE(callers);
        std::vector<uint64_t> const cut = walk(callers);
        ASSERT_EQ(cut.size(), kMaxStackDepth);
        EXPECT_EQ(cut.front(), callerReturn);
        EXPECT_EQ(cut[kMaxStackDepth - 2], callerReturn - 1);
        EXPECT_EQ(cut.back(), kStackCutAddress);
    }
}

// A copy of the tests' plugin library whose .eh_frame is overwritten with garbage.
std::filesystem::path MakeDamagedLibrary(std::filesystem::path const& folder) {
    std::filesystem::path const copy = folder / "libdamaged-rules.so";
    std::filesystem::copy_file(KESH_SAMPLING_TARGET_PLUGIN, copy);
    elf_version(EV_CURRENT);
    int const fd = open(copy.c_str(), O_RDWR | O_CLOEXEC);
    Elf* elf = fd >= 0 ? elf_begin(fd, ELF_C_READ, nullptr) : nullptr;
    size_t names = 0;
    GElf_Shdr damaged{};
    if (elf != nullptr && elf_getshdrstrndx(elf, &names) == 0) {
        for (Elf_Scn* section = nullptr; (section = elf_nextscn(elf, section)) != nullptr;) {
            GElf_Shdr header;
            char const* name = gelf_getshdr(section, &header) != nullptr ? elf_strptr(elf, names, header.sh_name) : nullptr;
            if (name != nullptr && std::string(name) == ".eh_frame")
                damaged = header;
        }
    }
    if (elf != nullptr)
        elf_end(elf);
    std::vector<char> const garbage(damaged.sh_size, '\xA5');
    bool const written = damaged.sh_size > 0 && pwrite(fd, garbage.data(), garbage.size(), static_cast<off_t>(damaged.sh_offset)) ==
                                                    static_cast<ssize_t>(garbage.size());
    if (fd >= 0)
        close(fd);
    return written ? copy : std::filesystem::path();
}

TEST(CallFrameUnwinderTest, DamagedRulesOfAModuleEndItsWalksWithOneLogLine) {
    char folderTemplate[] = "/tmp/kesh-rules-XXXXXX";
    ASSERT_NE(mkdtemp(folderTemplate), nullptr);
    std::filesystem::path const library = MakeDamagedLibrary(folderTemplate);
    ASSERT_FALSE(library.empty());
    void* handle = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle, nullptr) << dlerror();
    uint64_t const function = reinterpret_cast<uint64_t>(dlsym(handle, "SamplingPluginFunction"));
    ASSERT_NE(function, 0u);

    logged.clear();
    LogHook::SetHook([](char, char const* text) { logged.emplace_back(text); });
    std::unique_ptr<CallFrameUnwinderLinux> unwinder = CallFrameUnwinderLinux::Create(static_cast<uint64_t>(getpid()));
    ASSERT_NE(unwinder, nullptr);
    std::vector<uint64_t> const words(64, function);
    StackSnapshotLinux snapshot;
    snapshot.registers.values[ThreadStopLinux::kProgramCounter] = function + 1;
    snapshot.registers.values[ThreadStopLinux::kStackPointer] = 0x7000'0000'0000;
    snapshot.base = 0x7000'0000'0000;
    snapshot.bytes = {reinterpret_cast<unsigned char const*>(words.data()), words.size() * sizeof(uint64_t)};
    for (int walk = 0; walk < 3; ++walk) {
        uint64_t addresses[kMaxStackDepth];
        // No frame pointer: only the return address on top of the stack may be taken, and
        // it leads into the same damaged module.
        EXPECT_EQ(unwinder->Unwind(snapshot, addresses), 2u);
    }
    LogHook::SetHook(nullptr);
    EXPECT_EQ(logged, (std::vector<std::string>{"VeApi: Module 'libdamaged-rules.so' has damaged call-frame "
                                                "information; its frames are walked by frame records."}));
    dlclose(handle);
    std::filesystem::remove_all(folderTemplate);
}

}  // namespace
}  // namespace kesh::callframewalktest
