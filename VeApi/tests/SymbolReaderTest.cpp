#include "VeApi/Internal/Sampling/Native/Linux/SymbolReaderELF.h"

#include "SamplingTargetProcess.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <unistd.h>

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

TEST(SymbolReaderELFTest, CreateFailsForAProcessThatDoesNotExist) {
    EXPECT_EQ(SymbolReaderELF::Create(0x7FFFFFF0), nullptr);
}

}  // namespace
}  // namespace kesh::symbolreadertest
