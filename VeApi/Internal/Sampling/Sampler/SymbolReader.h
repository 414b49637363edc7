#pragma once

#include <array>
#include <cstdint>
#include <utility>
#include <vector>

#include "VeApi/Internal/Sampling/Sampler/StackWalker.h"
#include "VeApi/Internal/Sampling/Sampler/Symbol.h"
#include "VeApi/Internal/Sampling/Sampler/SymbolCache.h"

namespace kesh {

// Turns code addresses of one sampled process into symbols: from the cache of ranges
// already resolved, otherwise through the platform lookup. Used by the thread that owns the
// sampler, one at a time.
class SymbolReader {
public:
    virtual ~SymbolReader() = default;

    // Never fails: an address nothing is known about gets the unresolved form (see Symbol).
    // A symbol whose range holds the address is cached and lives as long as the reader; any
    // other (the unresolved form, a symbol of an empty range) is looked up anew each time,
    // since a module may be mapped there later, and lasts only until the next call.
    // kStackCutAddress is "[stack cut]".
    Symbol const& GetSymbol(uint64_t address);
    // Whether a symbol GetSymbol gave lasts as long as the reader.
    bool IsCached(Symbol const& symbol) const { return &symbol != &uncached; }
    // The platform lookup, without the cache.
    virtual Symbol LookupSymbol(uint64_t address) = 0;

    // Forgets the cached symbols of code that was unmapped or replaced since, as the
    // platform finds it; symbols handed out before stay valid. Called before each sample is
    // named. False when it forgot any: an address may then be given another symbol than
    // before.
    bool Refresh();

    // The name of an address that could not be resolved: "[" sixteen upper-case hexadecimal
    // digits "]".
    static String FormatUnresolvedName(uint64_t address);

protected:
    // The address ranges whose code changed since the last call; the platform may look at
    // most now and then.
    virtual std::vector<std::pair<uint64_t, uint64_t>> TakeChangedRanges() { return {}; }

private:
    // The cached symbol of an address looked up lately, by a hash of the address: a pass
    // over many threads asks for the same addresses as the pass before, and the cache's
    // search costs more than the rest of symbolicating them.
    struct RecentAddress {
        uint64_t address = 0;
        Symbol const* symbol = nullptr;
    };
    static constexpr unsigned kRecentAddressBits = 12;

    SymbolCache cache;
    Symbol uncached;
    Symbol const stackCut{kStackCutAddress, kStackCutAddress + 1, String("[stack cut]"), String("?")};
    std::array<RecentAddress, size_t(1) << kRecentAddressBits> recent{};
};

}  // namespace kesh
