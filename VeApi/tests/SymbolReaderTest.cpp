#include "VeApi/Internal/Sampling/Native/Linux/SymbolReaderELF.h"

#include "ChildProcess.h"
#include "SamplingTargetProcess.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <elfutils/libdw.h>
#include <fcntl.h>
#include <libelf.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cinttypes>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <thread>

namespace kesh::symbolreadertest {

__attribute__((noinline)) int KnownFunction(int value) {
    return value * 7 + *static_cast<int volatile*>(&value);
}

int volatile knownData[64] = {1};  // in .data, which the module spans (.bss lies after it)

namespace {

TEST(SymbolReaderELFTest, ResolvesFunctionsOfAProcessWithDemangledNamesAndModule) {
    std::unique_ptr<SymbolReaderELF> reader = SymbolReaderELF::Create(static_cast<uint64_t>(getpid()));
    ASSERT_NE(reader, nullptr);

    uint64_t const function = reinterpret_cast<uint64_t>(&KnownFunction);
    Symbol const symbol = reader->GetSymbol(function + 2);
    EXPECT_EQ(symbol.name, "kesh::symbolreadertest::KnownFunction(int)");
    EXPECT_EQ(symbol.module, "VeApi-sampling-tests");
    EXPECT_EQ(symbol.start, function);
    EXPECT_GT(symbol.end, function + 2);

    Symbol const library = reader->GetSymbol(reinterpret_cast<uint64_t>(&getppid));
    EXPECT_EQ(library.module, "libc.so.6");
    EXPECT_EQ(library.name, "getppid");

    for (uint64_t address : {uint64_t(0x10), uint64_t(0xFFFFFFFFFFFF0000)}) {
        Symbol const unresolved = reader->GetSymbol(address);
        EXPECT_EQ(unresolved.name, SymbolReader::FormatUnresolvedName(address));
        EXPECT_EQ(unresolved.start, 0u);
        EXPECT_EQ(unresolved.end, 1u);
        EXPECT_EQ(unresolved.module, "?");
    }
    EXPECT_EQ(SymbolReader::FormatUnresolvedName(0x10), "[0000000000000010]");
}

TEST(SymbolReaderELFTest, NamesAnAddressNoFunctionSpansByItsModuleAndFileAddress) {
    std::unique_ptr<SymbolReaderELF> reader = SymbolReaderELF::Create(static_cast<uint64_t>(getpid()));
    ASSERT_NE(reader, nullptr);
    // A data object has a symbol of its own, but no function lies there.
    uint64_t const data = reinterpret_cast<uint64_t>(&knownData[3]);
    Dl_info info{};
    ASSERT_NE(dladdr(const_cast<int*>(&knownData[3]), &info), 0);
    char expected[64];
    std::snprintf(expected, sizeof(expected), "VeApi-sampling-tests+0x%" PRIx64,
                  data - reinterpret_cast<uint64_t>(info.dli_fbase));
    Symbol const symbol = reader->GetSymbol(data);
    EXPECT_EQ(symbol.name, expected);
    EXPECT_EQ(symbol.module, "VeApi-sampling-tests");
    EXPECT_EQ(symbol.start, data);
    EXPECT_EQ(symbol.end, data + 1);
}

// A runtime may map part of its own file a second time, far from the rest (node does so
// with its built-in functions): an address there is named as the same place of the file.
TEST(SymbolReaderELFTest, NamesCodeOfAModulesFileMappedASecondTimeAsTheFirst) {
    uint64_t const function = reinterpret_cast<uint64_t>(&KnownFunction);
    uint64_t fileOffset = 0;
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);) {
        uint64_t start = 0;
        uint64_t end = 0;
        uint64_t offset = 0;
        if (std::sscanf(line.c_str(), "%" SCNx64 "-%" SCNx64 " %*s %" SCNx64, &start, &end, &offset) == 3 &&
            function >= start && function < end)
            fileOffset = offset + (function - start);
    }
    ASSERT_NE(fileOffset, 0u);
    int const file = open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(file, 0);
    auto const page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
    uint64_t const mappedOffset = fileOffset & ~(page - 1);
    void* const copy = mmap(nullptr, 2 * page, PROT_READ | PROT_EXEC, MAP_PRIVATE, file, static_cast<off_t>(mappedOffset));
    close(file);
    ASSERT_NE(copy, MAP_FAILED);
    uint64_t const again = reinterpret_cast<uint64_t>(copy) + (fileOffset - mappedOffset);

    std::unique_ptr<SymbolReaderELF> reader = SymbolReaderELF::Create(static_cast<uint64_t>(getpid()));
    ASSERT_NE(reader, nullptr);
    Symbol const symbol = reader->GetSymbol(again + 2);
    EXPECT_EQ(symbol.name, "kesh::symbolreadertest::KnownFunction(int)");
    EXPECT_EQ(symbol.module, "VeApi-sampling-tests");
    EXPECT_EQ(symbol.start, again);
    EXPECT_GT(symbol.end, again + 2);
    // The first mapping's addresses keep their own range.
    EXPECT_EQ(reader->GetSymbol(function + 2).start, function);
    munmap(copy, 2 * page);
}

TEST(SymbolReaderELFTest, FindsLibrariesLoadedAfterItWasMade) {
    test::SamplingTargetProcess target;
    ASSERT_TRUE(target.IsRunning());
    std::unique_ptr<SymbolReaderELF> reader = SymbolReaderELF::Create(target.GetPID());
    ASSERT_NE(reader, nullptr);

    std::string const answer = target.Ask("load");
    ASSERT_EQ(answer.rfind("loaded ", 0), 0u) << answer;
    uint64_t const function = std::stoull(answer.substr(7), nullptr, 16);
    ASSERT_NE(function, 0u);

    // The maps are read again at most every 100 ms; unresolved results aren't kept.
    Symbol symbol;
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while ((symbol = reader->GetSymbol(function)).start == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(symbol.name, "SamplingPluginFunction");
    EXPECT_EQ(symbol.module, "libsampling-target-plugin.so");
    EXPECT_EQ(symbol.start, function);
}

// Names follow what is mapped now: a library unloaded and another loaded at its place is
// named as the new one, not from what was cached of the old, once its sample is named.
TEST(SymbolReaderELFTest, NamesCodeLoadedWhereAnotherLibraryWasUnloadedAfterTheNewOne) {
    test::SamplingTargetProcess target;
    ASSERT_TRUE(target.IsRunning());
    std::unique_ptr<SymbolReaderELF> reader = SymbolReaderELF::Create(target.GetPID());
    ASSERT_NE(reader, nullptr);
    auto const load = [&](char const* path) {
        std::string const answer = target.Ask(std::string("load ") + path);
        EXPECT_EQ(answer.rfind("loaded ", 0), 0u) << answer;
        return answer.size() > 7 ? std::stoull(answer.substr(7), nullptr, 16) : 0;
    };
    // Changes are looked for at most every 100 ms, longer when the maps were slow to read.
    auto const moduleAt = [&](uint64_t address, std::string const& expected) {
        std::string module;
        auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while ((module = reader->GetSymbol(address).module.GetStdString()) != expected &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            reader->Refresh();
        }
        return module;
    };
    uint64_t const function = load(KESH_SAMPLING_TARGET_PLUGIN);
    ASSERT_NE(function, 0u);
    EXPECT_EQ(moduleAt(function, "libsampling-target-plugin.so"), "libsampling-target-plugin.so");
    Symbol const& old = reader->GetSymbol(function);
    std::string const oldName = old.name.GetStdString();

    ASSERT_EQ(target.Ask("unload"), "unloaded");
    ASSERT_EQ(load(KESH_SAMPLING_TARGET_PLUGIN_B), function) << "the loader placed the second library elsewhere";
    EXPECT_EQ(moduleAt(function, "libsampling-target-plugin-b.so"), "libsampling-target-plugin-b.so");
    EXPECT_EQ(reader->GetSymbol(function).name, "SamplingPluginFunction");
    // A symbol handed out before keeps its names.
    EXPECT_EQ(old.name, oldName);
    EXPECT_EQ(old.module, "libsampling-target-plugin.so");
}

// A program run by exec in the place of another, without address randomisation, has its code
// where the old program had its own: it is named as the new program once its sample is named,
// also when it runs from the old program's path, rebuilt since.
TEST(SymbolReaderELFTest, NamesAProgramRunByExecAtTheAddressesOfTheOldOneAfterTheNewOne) {
    char folderTemplate[] = "/tmp/kesh-exec-XXXXXX";
    ASSERT_NE(mkdtemp(folderTemplate), nullptr);
    std::filesystem::path const folder = folderTemplate;
    std::filesystem::path const rebuilt = folder / "exec-target";
    std::filesystem::copy_file(KESH_EXEC_TARGET_FIRST, rebuilt);
    struct Case {
        char const* what;
        std::string first;   // the program started, which runs
        std::string second;  // this one by exec
        char const* firstModule;
        char const* secondModule;
    };
    Case const cases[] = {
        {"another program", KESH_EXEC_TARGET_FIRST, KESH_EXEC_TARGET_SECOND, "exec-target-first",
         "exec-target-second"},
        {"the same path, rebuilt", rebuilt, rebuilt, "exec-target", "exec-target"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        test::ChildProcess program({"setarch", "-R", c.first, c.second});
        auto const readyAt = [&] {
            std::string const line = program.ReadLine();
            EXPECT_EQ(line.rfind("ready ", 0), 0u) << line;
            return line.size() > 6 ? std::stoull(line.substr(6), nullptr, 16) : 0;
        };
        uint64_t const function = readyAt();
        ASSERT_NE(function, 0u);
        std::unique_ptr<SymbolReaderELF> reader = SymbolReaderELF::Create(static_cast<uint64_t>(program.GetPID()));
        ASSERT_NE(reader, nullptr);
        Symbol const& old = reader->GetSymbol(function);
        EXPECT_EQ(old.name, "WaitInFirstProgram");
        EXPECT_EQ(old.module, c.firstModule);

        if (c.first == c.second) {
            std::filesystem::copy_file(KESH_EXEC_TARGET_SECOND, folder / "update");
            std::filesystem::rename(folder / "update", rebuilt);
        }
        ASSERT_TRUE(program.WriteLine("exec"));
        ASSERT_EQ(readyAt(), function) << "the second program's function lies elsewhere";
        // Changes are looked for at most every 100 ms, longer when the maps were slow to read.
        std::string name;
        auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while ((name = reader->GetSymbol(function).name.GetStdString()) != "WaitInSecondProgram" &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            reader->Refresh();
        }
        EXPECT_EQ(name, "WaitInSecondProgram");
        EXPECT_EQ(reader->GetSymbol(function).module, c.secondModule);
        EXPECT_EQ(reader->GetSymbol(function).start, function);
        // A symbol handed out before keeps its names.
        EXPECT_EQ(old.name, "WaitInFirstProgram");
        EXPECT_EQ(old.module, c.firstModule);
        ASSERT_TRUE(program.WriteLine("ping"));
        EXPECT_EQ(program.ReadLine(), "pong");
    }
    std::filesystem::remove_all(folder);
}

// Whether this process may open the links to other processes' mappings (root may).
bool CanOpenMappedFiles() {
    for (auto const& entry : std::filesystem::directory_iterator("/proc/self/map_files")) {
        std::ifstream file(entry.path());
        return file.is_open();
    }
    return false;
}

TEST(SymbolReaderELFTest, ReadsTheMappedFileAfterItsPathWasReplaced) {
    if (!CanOpenMappedFiles())
        GTEST_SKIP() << "reading another process's mapped files takes CAP_SYS_ADMIN";
    test::SamplingTargetProcess target;
    ASSERT_TRUE(target.IsRunning());
    char folderTemplate[] = "/tmp/kesh-symbols-XXXXXX";
    ASSERT_NE(mkdtemp(folderTemplate), nullptr);
    std::filesystem::path const folder = folderTemplate;
    std::filesystem::path const library = folder / "libsampling-target-plugin.so";
    std::filesystem::copy_file(KESH_SAMPLING_TARGET_PLUGIN, library);

    // 1. The target maps its copy of the plugin, which an update then replaces.
    std::istringstream answer(target.Ask("load " + library.string()));
    std::string loaded;
    uint64_t exported = 0;
    uint64_t hidden = 0;
    answer >> loaded >> std::hex >> exported >> hidden;
    ASSERT_EQ(loaded, "loaded");
    ASSERT_NE(hidden, 0u);
    std::ofstream(folder / "update") << "not the library any more";
    std::filesystem::rename(folder / "update", library);

    // 2. Its function known only to the file's symbol table is found all the same.
    std::unique_ptr<SymbolReaderELF> reader = SymbolReaderELF::Create(target.GetPID());
    ASSERT_NE(reader, nullptr);
    Symbol const symbol = reader->GetSymbol(hidden);
    EXPECT_EQ(symbol.name, "SamplingPluginHiddenFunction");
    EXPECT_EQ(symbol.module, "libsampling-target-plugin.so");
    EXPECT_EQ(symbol.start, hidden);
    std::filesystem::remove_all(folder);
}

// A runtime's generated code lies in anonymous memory, here between two mappings of one
// file, as a JIT compiler's code lies between the mappings of its executable. The runtime's
// map names it, when it is a file of the process's user and not a link.
TEST(SymbolReaderELFTest, NamesGeneratedCodeFromTheRuntimesMapElseAnonymous) {
    size_t const page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    int const fd = open(KESH_SAMPLING_TARGET_PLUGIN, O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    char* const base = static_cast<char*>(mmap(nullptr, 3 * page, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(base, MAP_FAILED);
    ASSERT_NE(mmap(base, page, PROT_READ, MAP_PRIVATE | MAP_FIXED, fd, 0), MAP_FAILED);
    ASSERT_NE(mmap(base + page, page, PROT_READ | PROT_WRITE | PROT_EXEC, MAP_PRIVATE | MAP_FIXED | MAP_ANONYMOUS, -1, 0),
              MAP_FAILED);
    ASSERT_NE(mmap(base + 2 * page, page, PROT_READ, MAP_PRIVATE | MAP_FIXED, fd, 0), MAP_FAILED);
    close(fd);
    uint64_t const code = reinterpret_cast<uint64_t>(base + page);

    std::string const mapPath = "/tmp/perf-" + std::to_string(getpid()) + ".map";
    std::string const otherPath = mapPath + ".elsewhere";
    char line[128];
    std::snprintf(line, sizeof(line), "%" PRIx64 " 40 LazyCompile:*hot file.js:3\n", code + 0x100);
    std::string const lines = "not a line\n" + std::string(line) + "0x" + line;
    auto const write = [](std::string const& path, std::string const& text) { std::ofstream(path) << text; };
    struct Case {
        char const* what;
        std::function<bool()> prepare;  // false when the case can't be staged here
        char const* expected;           // at code + 0x120
    };
    Case const cases[] = {
        {"no map", [] { return true; }, "[anonymous]"},
        {"the runtime's map", [&] { write(mapPath, lines); return true; }, "LazyCompile:*hot file.js:3"},
        {"a link to a map", [&] { write(otherPath, lines); return symlink(otherPath.c_str(), mapPath.c_str()) == 0; },
         "[anonymous]"},
        {"another user's map", [&] { write(mapPath, lines); return chown(mapPath.c_str(), getuid() + 1, getgid()) == 0; },
         "[anonymous]"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        std::remove(mapPath.c_str());
        std::remove(otherPath.c_str());
        if (!c.prepare()) {
            ADD_FAILURE() << "not staged: " << std::strerror(errno);
            continue;
        }
        std::unique_ptr<SymbolReaderELF> reader = SymbolReaderELF::Create(static_cast<uint64_t>(getpid()));
        ASSERT_NE(reader, nullptr);
        Symbol const symbol = reader->GetSymbol(code + 0x120);
        EXPECT_EQ(symbol.name, c.expected);
        EXPECT_EQ(symbol.module, "[anonymous]");
        EXPECT_EQ(reader->GetSymbol(code + 0x8).name, "[anonymous]");
        // The file's own mappings are still the module's.
        EXPECT_EQ(reader->GetSymbol(reinterpret_cast<uint64_t>(base + 2 * page + 8)).module,
                  "libsampling-target-plugin.so");
        if (symbol.name != "LazyCompile:*hot file.js:3")
            continue;
        EXPECT_EQ(symbol.start, code + 0x100);
        EXPECT_EQ(symbol.end, code + 0x140);
        // What the runtime appends later is read on a miss, after a short while.
        std::snprintf(line, sizeof(line), "%" PRIx64 " 10 LazyCompile:*later file.js:9\n", code + 0x200);
        std::ofstream(mapPath, std::ios::app) << line;
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        EXPECT_EQ(reader->GetSymbol(code + 0x204).name, "LazyCompile:*later file.js:9");
    }
    // A map written after the code was first met names it from then on.
    std::remove(mapPath.c_str());
    std::unique_ptr<SymbolReaderELF> reader = SymbolReaderELF::Create(static_cast<uint64_t>(getpid()));
    ASSERT_NE(reader, nullptr);
    EXPECT_EQ(reader->GetSymbol(code + 0x120).name, "[anonymous]");
    write(mapPath, lines);
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_EQ(reader->GetSymbol(code + 0x120).name, "LazyCompile:*hot file.js:3");
    // A line of 5 MB, longer than any a runtime writes, is skipped; those after it are read.
    write(mapPath, "1000 10 " + std::string(5 * 1024 * 1024, 'x') + "\n" + lines);
    reader = SymbolReaderELF::Create(static_cast<uint64_t>(getpid()));
    ASSERT_NE(reader, nullptr);
    EXPECT_EQ(reader->GetSymbol(code + 0x120).name, "LazyCompile:*hot file.js:3");
    std::remove(mapPath.c_str());
    std::remove(otherPath.c_str());
    munmap(base, 3 * page);
}

// The vDSO has one name in every process, and each of its functions one name: by its own
// symbols, else (its helpers have none) by the start of the function its call-frame rules
// cover, never one per address.
TEST(SymbolReaderELFTest, NamesTheVDSOsFunctionsOneWayEach) {
    std::unique_ptr<SymbolReaderELF> reader = SymbolReaderELF::Create(static_cast<uint64_t>(getpid()));
    ASSERT_NE(reader, nullptr);
    std::ifstream maps("/proc/self/maps");
    uint64_t start = 0;
    uint64_t end = 0;
    for (std::string line; std::getline(maps, line);) {
        if (line.ends_with("[vdso]"))
            std::sscanf(line.c_str(), "%" SCNx64 "-%" SCNx64, &start, &end);
    }
    ASSERT_LT(start, end);
    // Our own vDSO, read in place: where its call-frame rules say a function lies.
    elf_version(EV_CURRENT);
    Elf* elf = elf_memory(reinterpret_cast<char*>(start), end - start);
    ASSERT_NE(elf, nullptr);
    Dwarf_CFI* cfi = dwarf_getcfi_elf(elf);
    ASSERT_NE(cfi, nullptr);

    std::set<std::string> names;
    for (uint64_t address = start; address < end; ++address) {
        Symbol const symbol = reader->GetSymbol(address);
        EXPECT_EQ(symbol.module, "[vdso]");
        Dwarf_Frame* frame = nullptr;
        if (dwarf_cfi_addrframe(cfi, address - start, &frame) != 0)
            continue;  // no function here: a header, a table, padding
        std::free(frame);
        ASSERT_LE(symbol.start, address);
        ASSERT_LT(address, symbol.end);
        ASSERT_GT(symbol.end - symbol.start, 1u) << symbol.name;
        char byStart[48];
        std::snprintf(byStart, sizeof(byStart), "[vdso]+0x%" PRIx64, symbol.start - start);
        if (symbol.name.BeginsWith("[vdso]")) {
            ASSERT_EQ(symbol.name, byStart);
        }
        names.insert(symbol.name.GetStdString());
    }
    dwarf_cfi_end(cfi);
    elf_end(elf);
    EXPECT_TRUE(names.contains("__vdso_clock_gettime"));
}

TEST(SymbolReaderELFTest, CreateFailsForAProcessThatDoesNotExist) {
    EXPECT_EQ(SymbolReaderELF::Create(0x7FFFFFF0), nullptr);
}

// A process that has ended is read from a copy of its maps, as a crash report keeps them: its
// files are read while they are still the mapped ones, and a file rebuilt since is not.
TEST(SymbolReaderELFTest, ReadsAnEndedProcessFromACopyOfItsMaps) {
    std::ifstream in("/proc/self/maps");
    std::stringstream copy;
    copy << in.rdbuf();
    std::string const maps = copy.str();
    uint64_t const function = reinterpret_cast<uint64_t>(&KnownFunction);
    uint64_t const library = reinterpret_cast<uint64_t>(&getppid);

    std::unique_ptr<SymbolReaderELF> reader = SymbolReaderELF::CreateFromMaps(maps);
    ASSERT_NE(reader, nullptr);
    Symbol const symbol = reader->GetSymbol(function + 2);
    EXPECT_EQ(symbol.name, "kesh::symbolreadertest::KnownFunction(int)");
    EXPECT_EQ(symbol.module, "VeApi-sampling-tests");
    EXPECT_EQ(symbol.start, function);
    EXPECT_EQ(reader->GetSymbol(library).name, "getppid");
    EXPECT_EQ(reader->GetSymbol(0x10).start, 0u);

    // The test program's lines name another inode: a file rebuilt since the crash.
    std::istringstream lines(maps);
    std::string changed;
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::string range, permissions, offset, device, path;
        uint64_t inode = 0;
        fields >> range >> permissions >> offset >> device >> inode >> path;
        if (path.ends_with("/VeApi-sampling-tests"))
            line = range + " " + permissions + " " + offset + " " + device + " " + std::to_string(inode + 1) + " " + path;
        changed += line + "\n";
    }
    std::unique_ptr<SymbolReaderELF> rebuilt = SymbolReaderELF::CreateFromMaps(changed);
    ASSERT_NE(rebuilt, nullptr);
    EXPECT_EQ(rebuilt->GetSymbol(function + 2).start, 0u);
    EXPECT_EQ(rebuilt->GetSymbol(library).name, "getppid");

    EXPECT_EQ(SymbolReaderELF::CreateFromMaps(""), nullptr);
}

}  // namespace
}  // namespace kesh::symbolreadertest
