#include "VeApi/Internal/Sampling/Native/Linux/SymbolReaderELF.h"

#include "SamplingTargetProcess.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace kesh::symbolreadertest {

__attribute__((noinline)) int KnownFunction(int value) {
    return value * 7 + *static_cast<int volatile*>(&value);
}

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
