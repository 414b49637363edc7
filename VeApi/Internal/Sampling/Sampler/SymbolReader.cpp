#include "VeApi/Internal/Sampling/Sampler/SymbolReader.h"

#include <cinttypes>
#include <cstdio>

namespace kesh {

Symbol SymbolReader::GetSymbol(uint64_t address) {
    if (Symbol const* cached = cache.Find(address))
        return *cached;
    Symbol symbol = LookupSymbol(address);
    cache.Store(symbol);
    return symbol;
}

String SymbolReader::FormatUnresolvedName(uint64_t address) {
    char text[24];
    std::snprintf(text, sizeof(text), "[%016" PRIX64 "]", address);
    return String(text);
}

}  // namespace kesh
