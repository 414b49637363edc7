#include "VeApi/Internal/Sampling/Native/Linux/SampleTimerLinux.h"
#include "VeApi/Internal/Sampling/Sampler/Sample.h"
#include "VeApi/Internal/Sampling/Sampler/StackWalker.h"
#include "VeApi/Internal/Sampling/Sampler/SymbolReader.h"

#include <gtest/gtest.h>

#include <map>
#include <vector>

namespace kesh {
namespace {

// Frame records of a made-up stack, by address.
using FakeMemory = std::map<uint64_t, std::pair<uint64_t, uint64_t>>;

std::vector<uint64_t> Walk(FakeMemory const& memory, uint64_t pc, uint64_t fp) {
    uint64_t addresses[kMaxStackDepth];
    size_t reads = 0;
    auto read = [&](uint64_t address, uint64_t* record) {
        ++reads;
        auto found = memory.find(address);
        if (found == memory.end())
            return false;
        record[0] = found->second.first;
        record[1] = found->second.second;
        return true;
    };
    size_t const count = WalkFrameRecords(pc, fp, read, addresses);
    EXPECT_LE(reads, kMaxStackDepth - 1);
    return {addresses, addresses + count};
}

TEST(StackWalkerTest, WalksFrameRecordsAndEndsOnEveryKindOfBrokenChain) {
    struct Case {
        char const* what;
        FakeMemory memory;
        uint64_t fp;
        std::vector<uint64_t> expected;
    };
    Case const cases[] = {
        {"frame pointer 0: the program counter alone", {}, 0, {0x500}},
        {"unreadable frame pointer", {}, 0x1000, {0x500}},
        {"chain to a 0 frame pointer", {{0x1000, {0x1100, 0x601}}, {0x1100, {0, 0x701}}}, 0x1000, {0x500, 0x600, 0x700}},
        {"return address 0 adds nothing, the walk goes on",
         {{0x1000, {0x1100, 0}}, {0x1100, {0x1200, 0x701}}, {0x1200, {0, 0x801}}}, 0x1000, {0x500, 0x700, 0x800}},
        {"record pointing at itself", {{0x1000, {0x1000, 0x601}}}, 0x1000, {0x500, 0x600}},
        {"chain going backwards", {{0x2000, {0x1000, 0x601}}, {0x1000, {0x2000, 0x701}}}, 0x2000, {0x500, 0x600}},
        {"loop of records without return addresses", {{0x1000, {0x1000, 0}}}, 0x1000, {0x500}},
        {"unreadable record after good ones", {{0x1000, {0x1100, 0x601}}}, 0x1000, {0x500, 0x600}},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(Walk(c.memory, 0x500, c.fp), c.expected);
    }
}

// A chain of `records` frame records, the last with a frame pointer of 0.
FakeMemory Chain(uint64_t records) {
    FakeMemory memory;
    for (uint64_t i = 0; i < records; ++i)
        memory[0x10000 + 16 * i] = {i + 1 < records ? 0x10000 + 16 * (i + 1) : 0, 0x1001 + i};
    return memory;
}

// A chain that fills the stack exactly is whole; one longer keeps the program counter and the
// innermost return addresses, and ends in the frame that says it was cut.
TEST(StackWalkerTest, DeepChainKeepsTheInnermostFramesAndEndsInACut) {
    std::vector<uint64_t> const whole = Walk(Chain(kMaxStackDepth - 1), 0x500, 0x10000);
    ASSERT_EQ(whole.size(), kMaxStackDepth);
    EXPECT_EQ(whole.back(), 0x1000u + kMaxStackDepth - 2);

    std::vector<uint64_t> const cut = Walk(Chain(300), 0x500, 0x10000);
    ASSERT_EQ(cut.size(), kMaxStackDepth);
    EXPECT_EQ(cut.front(), 0x500u);
    EXPECT_EQ(cut[1], 0x1000u);
    EXPECT_EQ(cut[kMaxStackDepth - 2], 0x1000u + kMaxStackDepth - 3);
    EXPECT_EQ(cut.back(), kStackCutAddress);
}

// Resolves addresses from a fixed table of ranges and counts the lookups.
class TableSymbolReader : public SymbolReader {
public:
    explicit TableSymbolReader(std::vector<Symbol> table) : symbols(std::move(table)) {}

    Symbol LookupSymbol(uint64_t address) override {
        ++lookups;
        for (Symbol const& symbol : symbols) {
            if (address >= symbol.start && (address < symbol.end || address == symbol.start))
                return symbol;
        }
        return Symbol{0, 1, FormatUnresolvedName(address), "?"};
    }

    std::vector<Symbol> symbols;
    int lookups = 0;
};

TEST(SymbolReaderTest, CacheServesResolvedRangesOnly) {
    TableSymbolReader reader({{0x100, 0x200, "A", "app"}, {0x300, 0x300, "Sizeless", "app"}});
    struct Step {
        uint64_t address;
        char const* name;
        int lookupsAfter;
    };
    Step const steps[] = {
        {0x100, "A", 1},
        {0x1FF, "A", 1},            // inside a cached range
        {0x300, "Sizeless", 2},     // an empty range is never served from the cache
        {0x300, "Sizeless", 3},
        {0x50, "[0000000000000050]", 4},
        {0x50, "[0000000000000050]", 5},  // unresolved results don't serve later addresses
        {0x150, "A", 5},
    };
    for (Step const& step : steps) {
        SCOPED_TRACE(step.address);
        Symbol const symbol = reader.GetSymbol(step.address);
        EXPECT_EQ(symbol.name, step.name);
        EXPECT_EQ(reader.lookups, step.lookupsAfter);
    }
    Symbol const unresolved = reader.GetSymbol(0xABCDEF);
    EXPECT_EQ(unresolved.start, 0u);
    EXPECT_EQ(unresolved.end, 1u);
    EXPECT_EQ(unresolved.module, "?");
    EXPECT_EQ(unresolved.name, "[0000000000ABCDEF]");
}

std::vector<String> Names(Sample const& sample, size_t index) {
    std::vector<String> names;
    for (Symbol const* symbol : sample.GetSymbolStack(index))
        names.push_back(symbol->name);
    return names;
}

TEST(SampleTest, FoldRecursionsKeepsOutermostFrameOfEachRun) {
    TableSymbolReader reader({{0x100, 0x200, "A", "app"}, {0x200, 0x300, "B", "app"}, {0x300, 0x400, "C", "app"}});
    Sample sample;
    std::vector<std::vector<uint64_t>> const stacks = {
        {0x110, 0x210, 0x220, 0x230, 0x310}, {0x10, 0x20, 0x110, 0x30}, {0x110, 0x210, 0x120}};
    for (size_t i = 0; i < stacks.size(); ++i)
        sample.SetThreadAddresses(ThreadID(i + 1), stacks[i]);
    sample.Symbolicate(reader);
    sample.FoldRecursions();

    ASSERT_EQ(sample.GetNumStacks(), 3u);
    EXPECT_EQ(Names(sample, 0), (std::vector<String>{"A", "B", "C"}));
    EXPECT_EQ(std::vector<uint64_t>(sample.GetAddressStack(0).begin(), sample.GetAddressStack(0).end()),
              (std::vector<uint64_t>{0x110, 0x210, 0x310}));
    // Adjacent unresolved frames fold into one, keeping the outermost address's name.
    EXPECT_EQ(Names(sample, 1), (std::vector<String>{"[0000000000000010]", "A", "[0000000000000030]"}));
    EXPECT_EQ(Names(sample, 2), (std::vector<String>{"A", "B", "A"}));
}

// A sample's symbols are the reader's cached ones where it keeps them, and the sample's own
// where it doesn't: a later pass neither looks up again what was resolved nor changes what
// an earlier sample holds.
TEST(SampleTest, SymbolicatedSamplesKeepTheirOwnNamesAndLookUpOnlyWhatIsNotCached) {
    TableSymbolReader reader({{0x100, 0x200, "A", "app"}, {0x300, 0x300, "Sizeless", "app"}});
    std::vector<uint64_t> const addresses = {0x110, 0x50, 0x300, 0x60, 0x1F0};
    std::vector<String> const names = {"A", "[0000000000000050]", "Sizeless", "[0000000000000060]", "A"};
    Sample first;
    first.SetThreadAddresses(ThreadID(1), addresses);
    first.Symbolicate(reader);
    EXPECT_EQ(Names(first, 0), names);
    EXPECT_EQ(reader.lookups, 4);

    Sample second;
    second.SetThreadAddresses(ThreadID(1), addresses);
    second.SetThreadAddresses(ThreadID(2), std::vector<uint64_t>{0x70, 0x180});
    second.Symbolicate(reader);
    EXPECT_EQ(Names(second, 0), names);
    EXPECT_EQ(Names(second, 1), (std::vector<String>{"[0000000000000070]", "A"}));
    EXPECT_EQ(reader.lookups, 4 + 4);
    EXPECT_EQ(Names(first, 0), names);
}

TEST(SampleTest, SetThreadAddressesReplacesTheThreadsStack) {
    Sample sample;
    std::vector<uint64_t> const first = {1, 2, 3}, other = {4}, replacement = {5, 6};
    sample.SetThreadAddresses(ThreadID(7), first);
    sample.SetThreadAddresses(ThreadID(8), other);
    sample.SetThreadAddresses(ThreadID(7), replacement);
    ASSERT_EQ(sample.GetNumStacks(), 2u);
    EXPECT_EQ(sample.GetStackThreadID(0), ThreadID(7));
    EXPECT_EQ(sample.GetAddressStack(0).size(), 2u);
    EXPECT_EQ(sample.GetAddressStack(0)[0], 5u);
    EXPECT_TRUE(sample.ContainsStackFor(ThreadID(8)));
    EXPECT_FALSE(sample.ContainsStackFor(ThreadID(9)));
    // Folding before symbolication has nothing to compare and keeps the addresses.
    sample.FoldRecursions();
    EXPECT_EQ(sample.GetAddressStack(0).size(), 2u);
    sample.Clear();
    EXPECT_EQ(sample.GetNumStacks(), 0u);
}

TEST(SampleTimerTest, TicksStayOnTheGridAndSkipMissedPoints) {
    struct Case {
        uint64_t next, now, interval, expected;
    };
    Case const cases[] = {
        {0, 0, 100, 100},      // the first wait after creation is one interval
        {500, 250, 100, 500},  // a future grid point is kept
        {0, 250, 100, 300},    // cycles of 250 on a grid of 100 land on every third point
        {300, 300, 100, 400},
        {0, 1'000'000, 1, 1'000'001},
    };
    for (Case const& c : cases)
        EXPECT_EQ(SampleTimerLinux::NextTickAfter(c.next, c.now, c.interval), c.expected);

    EXPECT_EQ(SampleTimerLinux::IntervalForRate(10'000), 100'000u);
    EXPECT_EQ(SampleTimerLinux::IntervalForRate(0), 1'000'000'000u);
    EXPECT_EQ(SampleTimerLinux::IntervalForRate(4'000'000'000u), 1u);
}

}  // namespace
}  // namespace kesh
