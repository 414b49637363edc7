#include "VeApi/Internal/Sampling/Sampler/SymbolReader.h"

#include <cinttypes>
#include <cstdio>

namespace kesh {

Symbol const& SymbolReader::GetSymbol(uint64_t address) {
    if (address == kStackCutAddress)
        return stackCut;
    // Fibonacci hashing: the return addresses of one function differ in their low bits.
    RecentAddress& entry = recent[(address * 0x9E3779B97F4A7C15ull) >> (64 - kRecentAddressBits)];
    // A symbol stored again under its start replaces the one there, so the range is checked.
    if (entry.symbol != nullptr && entry.address == address && address >= entry.symbol->start &&
        address < entry.symbol->end)
        return *entry.symbol;
    Symbol const* cached = cache.Find(address);
    if (cached == nullptr) {
        Symbol symbol = LookupSymbol(address);
        if (address < symbol.start || address >= symbol.end) {
            uncached = std::move(symbol);
            return uncached;
        }
        cached = &cache.Store(std::move(symbol));
    }
    entry = {address, cached};
    return *cached;
}

bool SymbolReader::Refresh() {
    size_t retired = 0;
    for (auto const& [start, end] : TakeChangedRanges())
        retired += cache.Retire(start, end);
    if (retired > 0)
        recent.fill({});
    return retired == 0;
}

String SymbolReader::FormatUnresolvedName(uint64_t address) {
    char text[24];
    std::snprintf(text, sizeof(text), "[%016" PRIX64 "]", address);
    return String(text);
}

}  // namespace kesh
